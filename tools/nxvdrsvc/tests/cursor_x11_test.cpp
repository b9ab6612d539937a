// nxvdrsvc's cursor exchange answering from the real X pointer: the position relative to the
// primary display, whichever output that is.
#include <gtest/gtest.h>

#include "cursor_peer.h"
#include "xorg_dummy.h"

namespace nxvdrsvc_test {
bool WarpPointer(int rootX, int rootY);
}

namespace {

using nxvdrsvc_test::AskCursor;
using nxvdrsvc_test::ServicePeer;
using zelnor::testing::Place;
using zelnor::testing::XorgDummy;

class SvcCursorX11 : public zelnor::testing::XorgDummyTest {
 protected:
  void SetUp() override {
    XorgDummyTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(svc_.Start());  // after the fixture: it inherits $DISPLAY
  }
  void TearDown() override {
    svc_.Stop();
  }
  void Warp(int rootX, int rootY) { ASSERT_TRUE(nxvdrsvc_test::WarpPointer(rootX, rootY)); }

  ServicePeer svc_;
};

TEST_F(SvcCursorX11, AnswersThePointerRelativeToThePrimaryWithTheArrow) {
  struct Case {
    int rootX, rootY;
    int32_t wantX, wantY;
  };
  // The pointer moved to the case's root position, then one request: its position, the arrow,
  // showing.
  auto check = [&](const Case& c) {
    SCOPED_TRACE(testing::Message() << c.rootX << "," << c.rootY);
    Warp(c.rootX, c.rootY);
    std::string why;
    const auto got = AskCursor(5000, &why);
    ASSERT_TRUE(got) << why;
    EXPECT_EQ(got->x, c.wantX);
    EXPECT_EQ(got->y, c.wantY);
    EXPECT_EQ(got->flags, 1u);
    EXPECT_EQ(got->handle, 0x00010003u);
  };
  // DUMMY0 alone at 0,0.
  const Case alone[] = {{300, 400, 300, 400}, {0, 0, 0, 0}, {2047, 1535, 2047, 1535}};
  for (const Case& c : alone) ASSERT_NO_FATAL_FAILURE(check(c));

  // DUMMY1 right of DUMMY0 (at 2048,0) and primary: positions left of it are negative.
  ASSERT_EQ(XorgDummy::AddOutput("DUMMY1", 1024, 768, Place::RightOf), 0);
  ASSERT_EQ(XorgDummy::SetPrimary("DUMMY1"), 0);
  const Case primaryRight[] = {{2100, 30, 52, 30}, {10, 10, -2038, 10}};
  for (const Case& c : primaryRight) ASSERT_NO_FATAL_FAILURE(check(c));
}

// Scripted values win over the pointer; OFF gives the pointer back.
TEST_F(SvcCursorX11, ScriptedValuesOverrideThePointerUntilOff) {
  Warp(500, 600);
  ASSERT_EQ(svc_.Ask("SECURE-CURSOR 1 2 0x10004"), "OK 0\n");
  auto got = AskCursor(5000);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->x, 1);
  EXPECT_EQ(got->handle, 0x10004u);
  ASSERT_EQ(svc_.Ask("SECURE-CURSOR-OFF"), "OK 0\n");
  got = AskCursor(5000);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->x, 500);
  EXPECT_EQ(got->y, 600);
  EXPECT_EQ(got->handle, 0x00010003u);
}

}  // namespace
