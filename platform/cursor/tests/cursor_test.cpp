// Cursor handles by name, the fitting of large images and the simulated source.
#include "cursor/cursor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <set>
#include <thread>

namespace zelnor::platform::cursor {
namespace {

// Every name of kStandardCursorNames gives its standard handle, every standard cursor has a
// name, and names that are not in it (case, blanks, other cursors) give none.
TEST(CursorNames, NamesMapToTheStandardHandles) {
  std::set<int> named;
  for (const CursorName& n : kStandardCursorNames) {
    SCOPED_TRACE(n.name);
    ASSERT_GE(n.index, 0);
    ASSERT_LT(n.index, kStandardCursorCount);
    const CursorHandle h = CursorHandleForName(n.name);
    EXPECT_EQ(h, kStandardCursorHandles[n.index]);
    EXPECT_EQ(StandardCursorIndex(h), n.index);
    named.insert(n.index);
  }
  EXPECT_EQ(named.size(), size_t(kStandardCursorCount)) << "a standard cursor without a name";
  for (const char* name : {"", "Left_ptr", "left_ptr ", "hand1", "X_cursor"}) {
    SCOPED_TRACE(name);
    const CursorHandle h = CursorHandleForName(name);
    EXPECT_EQ(h, kCustomCursorHandleBase);
    EXPECT_EQ(StandardCursorIndex(h), -1);
  }
  EXPECT_EQ(CursorHandleForName(nullptr), kCustomCursorHandleBase);
}

// The handles are distinct, never null, below the custom range, and fit the service's
// 32-bit field.
TEST(CursorNames, StandardHandlesAreDistinct) {
  std::set<CursorHandle> seen(std::begin(kStandardCursorHandles), std::end(kStandardCursorHandles));
  EXPECT_EQ(seen.size(), size_t(kStandardCursorCount));
  EXPECT_EQ(seen.count(kNullCursorHandle), 0u);
  EXPECT_LT(*seen.rbegin(), kCustomCursorHandleBase);
  EXPECT_EQ(StandardCursorIndex(kNullCursorHandle), -1);
  EXPECT_EQ(StandardCursorIndex(kCustomCursorHandleBase | 0x10003), -1);
}

std::vector<unsigned long> Pattern(int w, int h) {
  std::vector<unsigned long> px(size_t(w) * size_t(h));
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x)
      px[size_t(y) * size_t(w) + size_t(x)] = 0xFF000000ul | unsigned(y << 8) | unsigned(x);
  }
  return px;
}

TEST(CursorFit, SizesAndHotSpots) {
  const struct {
    int w, h, xhot, yhot;
    int ow, oh, oxhot, oyhot;
  } cases[] = {
      {32, 32, 31, 0, 32, 32, 31, 0},  // the largest kept as is
      {1, 1, 0, 0, 1, 1, 0, 0},
      {12, 19, 0, 0, 12, 19, 0, 0},
      {64, 64, 40, 20, 32, 32, 20, 10},  // halved with its hot spot
      {48, 48, 47, 24, 32, 32, 31, 16},
      {33, 33, 32, 32, 32, 32, 31, 31},  // the hot spot stays inside
      {48, 16, 12, 8, 32, 16, 8, 8},     // only the dimension over 32 shrinks
      {256, 256, 128, 255, 32, 32, 16, 31},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.w << "x" << c.h);
    CursorImage img = FitCursorImage(c.w, c.h, c.xhot, c.yhot, Pattern(c.w, c.h));
    EXPECT_EQ(img.width, c.ow);
    EXPECT_EQ(img.height, c.oh);
    EXPECT_EQ(img.xhot, c.oxhot);
    EXPECT_EQ(img.yhot, c.oyhot);
    EXPECT_EQ(img.pixels.size(), size_t(c.ow) * size_t(c.oh));
  }
}

TEST(CursorFit, PixelsKeptOrAveraged) {
  // Up to 32 x 32: unchanged.
  std::vector<unsigned long> px = Pattern(20, 10);
  EXPECT_EQ(FitCursorImage(20, 10, 0, 0, px).pixels, px);
  // 64 x 64 halves: each pixel the mean of its 2 x 2 block, channel by channel (premultiplied
  // half transparency stays valid).
  std::vector<unsigned long> big(64 * 64, 0);
  big[0] = 0xFFFFFFFFul;                               // block (0, 0): one opaque white, three transparent
  big[2] = big[3] = big[66] = big[67] = 0x80402010ul;  // block (1, 0) all alike
  CursorImage img = FitCursorImage(64, 64, 0, 0, big);
  ASSERT_EQ(img.pixels.size(), 32u * 32u);
  EXPECT_EQ(img.pixels[0], 0x40404040ul);
  EXPECT_EQ(img.pixels[1], 0x80402010ul);
  EXPECT_EQ(img.pixels[32], 0ul);
  // Bad input gives an empty image.
  EXPECT_EQ(FitCursorImage(0, 5, 0, 0, {}).width, 0);
  EXPECT_EQ(FitCursorImage(4, 4, 0, 0, std::vector<unsigned long>(15)).width, 0);
}

class CursorSim : public ::testing::Test {
 protected:
  void SetUp() override { ResetSimCursor(); }
  void TearDown() override { ResetSimCursor(); }
};

TEST_F(CursorSim, ChosenByEnvironment) {
  setenv("ZELNOR_CURSOR", "sim", 1);
  auto src = CreateCursorSource();
  ASSERT_NE(src, nullptr);
  SetSimCursorPosition(-7, 9);
  CursorState s;
  ASSERT_EQ(src->Read(&s), 0);
  EXPECT_EQ(s.x, -7);
  EXPECT_EQ(s.y, 9);
}

TEST_F(CursorSim, ScriptedShapes) {
  auto src = CreateSimCursorSource();
  CursorState s;
  int xhot = -1, yhot = -1;
  CursorImage img;
  EXPECT_EQ(src->Hotspot(&xhot, &yhot), kCursorNoImage);
  EXPECT_EQ(src->Image(&img), kCursorNoImage);
  EXPECT_EQ(src->Read(nullptr), kCursorBadArgument);

  // The starting arrow.
  ASSERT_EQ(src->Read(&s), 0);
  EXPECT_EQ(s, (CursorState{kCursorShowing, 0, 0, 0, 0, 0, 0, kStandardCursorHandles[0]}));
  ASSERT_EQ(src->Image(&img), 0);
  EXPECT_EQ(img.width, 12);
  EXPECT_EQ(img.height, 19);

  SetSimCursorPosition(100, 200);
  SetSimPrimaryRootOffset(1024, 0);
  SetSimCursorName("watch");
  SetSimCursorHotspot(8, 8);
  SetSimCursorImage(16, 16, std::vector<unsigned long>(256, 0xFF123456ul));
  ASSERT_EQ(src->Read(&s), 0);
  EXPECT_EQ(s, (CursorState{kCursorShowing, 100, 200, 1124, 200, 1024, 0, kStandardCursorHandles[2]}));
  ASSERT_EQ(src->Hotspot(&xhot, &yhot), 0);
  EXPECT_EQ(xhot, 8);
  EXPECT_EQ(yhot, 8);
  ASSERT_EQ(src->Image(&img), 0);
  EXPECT_EQ(img.pixels, std::vector<unsigned long>(256, 0xFF123456ul));

  // Shape changes are seen by the next read, not before.
  SetSimCursorName("no-such-name");
  ASSERT_EQ(src->Hotspot(&xhot, &yhot), 0);
  ASSERT_EQ(src->Read(&s), 0);
  EXPECT_EQ(s.handle, kCustomCursorHandleBase);
  SetSimCursorHandle(kStandardCursorHandles[13]);
  ASSERT_EQ(src->Read(&s), 0);
  EXPECT_EQ(s.handle, kStandardCursorHandles[13]);

  // Fully transparent: the null handle, read normally, not showing.
  SetSimCursorImage(16, 16, std::vector<unsigned long>(256, 0));
  ASSERT_EQ(src->Read(&s), 0);
  EXPECT_EQ(s.handle, kNullCursorHandle);
  EXPECT_EQ(s.flags, 0u);
  // A large image comes scaled, hot spot included.
  SetSimCursorImage(64, 64, std::vector<unsigned long>(64 * 64, 0xFF000000ul));
  SetSimCursorHotspot(40, 20);
  ASSERT_EQ(src->Read(&s), 0);
  EXPECT_EQ(s.handle, kStandardCursorHandles[13]);
  ASSERT_EQ(src->Hotspot(&xhot, &yhot), 0);
  EXPECT_EQ(xhot, 20);
  EXPECT_EQ(yhot, 10);

  // A failing read (the secure desktop) keeps the last shape.
  const uint64_t before = SimCursorReadCount();
  SetSimCursorReadFails(true);
  EXPECT_EQ(src->Read(&s), kCursorError);
  EXPECT_EQ(SimCursorReadCount(), before + 1);
  ASSERT_EQ(src->Hotspot(&xhot, &yhot), 0);
  EXPECT_EQ(xhot, 20);
  SetSimCursorReadFails(false);
  EXPECT_EQ(src->Read(&s), 0);
}

// Setters from one thread while sources read on others: every read sees one consistent model.
TEST_F(CursorSim, SettersRaceReads) {
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 2; ++t) {
    readers.emplace_back([&] {
      auto src = CreateSimCursorSource();
      while (!stop) {
        CursorState s;
        if (src->Read(&s) == 0) {
          if (s.rootX != s.x + s.primaryRootX) ++bad;
          CursorImage img;
          if (src->Image(&img) != 0 || img.pixels.size() != size_t(img.width) * size_t(img.height)) ++bad;
        }
      }
    });
  }
  for (int i = 0; i < 2000; ++i) {
    SetSimCursorPosition(i, -i);
    SetSimPrimaryRootOffset(i % 7, 0);
    SetSimCursorName(i % 2 ? "watch" : "left_ptr");
    SetSimCursorImage(1 + i % 40, 1 + i % 33,
                      std::vector<unsigned long>(size_t(1 + i % 40) * size_t(1 + i % 33), 0xFF000000ul));
    SetSimCursorReadFails(i % 5 == 0);
  }
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(bad, 0);
}

}  // namespace
}  // namespace zelnor::platform::cursor
