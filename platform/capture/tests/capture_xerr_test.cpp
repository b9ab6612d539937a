// X errors and a lost X server while copying the screen: the copy fails with a result, the
// process goes on, and the next copy (or the next capturer) works again.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "capture/capture.h"
#include "capture/capture_seam.h"
#include "capture/damage_capture.h"
#include "xorg_dummy.h"

// Last: Xlib's macros (None, Above, Below) clash with names in the headers above.
#include "own_xorg.h"

namespace zelnor::platform {
namespace {

using namespace std::chrono_literals;
using zelnor::testing::XorgDummy;

enum class Kind { Shm, GetImage, Damage };

// One way of copying, behind one call.
class Copier {
 public:
  Copier(Kind kind, const char* display) {
    if (kind == Kind::Damage)
      damage_ = CreateXDamageCapturer(display);
    else
      screen_ = CreateXShmScreenCapturer(display, kind == Kind::Shm);
  }
  bool ok() const { return damage_ || screen_; }
  int Copy(const CaptureRect& r, std::vector<uint8_t>* dst) {
    dst->resize(size_t(r.width) * r.height * 4);
    if (damage_) {
      damage_->Invalidate();
      return damage_->CaptureIfChanged(r, dst->data(), dst->size(), 0ms);
    }
    return screen_->Capture(r, dst->data(), dst->size());
  }

 private:
  std::unique_ptr<ScreenCapturer> screen_;
  std::unique_ptr<DamageCapturer> damage_;
};

struct KindCase {
  const char* name;
  Kind kind;
};
const KindCase kKinds[] = {{"Shm", Kind::Shm}, {"GetImage", Kind::GetImage}, {"Damage", Kind::Damage}};
std::string KindName(const ::testing::TestParamInfo<KindCase>& info) { return info.param.name; }

class RootShrinksDuringACopy : public zelnor::testing::XorgDummyTest, public ::testing::WithParamInterface<KindCase> {
 protected:
  void TearDown() override { SetCaptureReadPauseForTest(0ms); }
};

// The root shrinks between the size check and the read (the seam widens that window): the read
// is an X error, which fails that copy only.
TEST_P(RootShrinksDuringACopy, FailsThatCopyAndTheNextReadsTheNewSize) {
  ASSERT_EQ(XorgDummy::SetMode("DUMMY0", 640, 480), 0);
  Copier copier(GetParam().kind, nullptr);
  ASSERT_TRUE(copier.ok());
  std::vector<uint8_t> dst;
  ASSERT_EQ(copier.Copy({0, 0, 640, 480}, &dst), 0);

  // Long enough for the change to land inside the pause on a loaded machine too.
  SetCaptureReadPauseForTest(3000ms);
  std::thread shrink([] {
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(XorgDummy::SetMode("DUMMY0", 320, 240), 0);
  });
  const int rc = copier.Copy({0, 0, 640, 480}, &dst);
  shrink.join();
  SetCaptureReadPauseForTest(0ms);
  EXPECT_EQ(rc, kCaptureOutsideRoot);
  // The change-driven copy first reports the layout change it was told of since.
  int next = copier.Copy({0, 0, 320, 240}, &dst);
  if (GetParam().kind == Kind::Damage && next == kCaptureOutsideRoot) next = copier.Copy({0, 0, 320, 240}, &dst);
  EXPECT_EQ(next, 0);
}

INSTANTIATE_TEST_SUITE_P(Kinds, RootShrinksDuringACopy, ::testing::ValuesIn(kKinds), KindName);

class ServerGoneDuringCopies : public ::testing::TestWithParam<KindCase> {};

// The X server dies under a capturer: its copies fail asking for a new capturer, and a new one
// copies once the server is back.
TEST_P(ServerGoneDuringCopies, CopiesFailAndANewCapturerWorksOnceTheServerIsBack) {
  core_test::OwnXorg xorg;
  ASSERT_EQ(xorg.Start(), 0);
  const std::string name = xorg.Name();
  Copier copier(GetParam().kind, name.c_str());
  ASSERT_TRUE(copier.ok());
  std::vector<uint8_t> dst;
  ASSERT_EQ(copier.Copy({0, 0, 320, 240}, &dst), 0);

  xorg.Kill();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(copier.Copy({0, 0, 320, 240}, &dst), kCaptureRecreate) << "copy " << i;
  EXPECT_FALSE(Copier(GetParam().kind, name.c_str()).ok());

  ASSERT_EQ(xorg.Start(), 0);
  EXPECT_EQ(copier.Copy({0, 0, 320, 240}, &dst), kCaptureRecreate);
  Copier again(GetParam().kind, name.c_str());
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again.Copy({0, 0, 320, 240}, &dst), 0);
}

INSTANTIATE_TEST_SUITE_P(Kinds, ServerGoneDuringCopies, ::testing::ValuesIn(kKinds), KindName);

// The X server dies while a change-driven capturer waits for drawing: the wait ends asking for a
// new capturer, and so does every later call.
TEST(ServerGoneDuringAWait, TheWaitEndsAskingForANewCapturer) {
  core_test::OwnXorg xorg;
  ASSERT_EQ(xorg.Start(), 0);
  const std::string name = xorg.Name();
  auto capturer = CreateXDamageCapturer(name.c_str());
  ASSERT_NE(capturer, nullptr);
  const CaptureRect r{0, 0, 320, 240};
  std::vector<uint8_t> dst(size_t(r.width) * r.height * 4);
  ASSERT_EQ(capturer->CaptureIfChanged(r, dst.data(), dst.size(), 0ms), 0);

  std::thread kill([&] {
    std::this_thread::sleep_for(200ms);
    xorg.Kill();
  });
  const int rc = capturer->WaitForChange(r, 60s, -1);
  kill.join();
  EXPECT_EQ(rc, kCaptureRecreate);
  EXPECT_EQ(capturer->WaitForChange(r, 60s, -1), kCaptureRecreate);
  EXPECT_EQ(capturer->CaptureIfChanged(r, dst.data(), dst.size(), 0ms), kCaptureRecreate);
}

// Capturers made and dropped on several threads at once, each using the X extensions as soon as
// its connection is open, while the others close theirs: libXext's one record of the
// generic-event extension, which the last connection to close frees, is never freed under a
// connection still registering in it (the sanitizers see no leak and no use after free).
TEST(CapturersOnSeveralThreads, OpenAndCloseTheirConnectionsAtOnce) {
  core_test::OwnXorg xorg;
  ASSERT_EQ(xorg.Start(), 0);
  const std::string name = xorg.Name();
  std::atomic<int> failed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 40; ++i) {
        if (!Copier(kKinds[(t + i) % 3].kind, name.c_str()).ok()) ++failed;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failed.load(), 0);
}

}  // namespace
}  // namespace zelnor::platform
