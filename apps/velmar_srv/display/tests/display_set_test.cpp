// The display arrangement dialog's work without the window: the box fitting, the corner
// search, the alignment and packing after a drop, the position resolution, the resolution
// list, the right-most position and OK's display change, on the sim's display model and
// registry.
#include <gtest/gtest.h>

#include "display_test_util.h"
#include "srv_display_set.h"

// Found by argument lookup: SrvBoxRect is a global type.
void PrintTo(const SrvBoxRect& r, std::ostream* os) {
  *os << "{" << r.left << ", " << r.top << ", " << r.width << ", " << r.height << "}";
}

namespace srv_display_set_test {

using srv_display_test::DisplayTest;
using srv_display_test::FindById;
using srv_display_test::ModelAdapters;
using srv_display_test::Real;
using srv_display_test::SetModel;
using srv_display_test::StoredDword;
using srv_display_test::Virtual;
namespace plat = zelnor::platform;

namespace {

struct Rec {
  plat::DisplayRect desk;       // x, y, width, height
  plat::DisplayRect arranged;   // ax, ay, aw, ah
  SrvBoxRect box;
};

SrvDispList MakeList(const std::vector<Rec>& recs) {
  SrvDispList list;
  int box = 0;
  for (const Rec& r : recs) {
    auto info = std::make_unique<_DISP_INFO>();
    info->x = r.desk.x;
    info->y = r.desk.y;
    info->width = r.desk.width;
    info->height = r.desk.height;
    info->ax = r.arranged.x;
    info->ay = r.arranged.y;
    info->aw = r.arranged.width;
    info->ah = r.arranged.height;
    info->box = box++;
    info->boxRect = r.box;
    list.push_back(std::move(info));
  }
  return list;
}

// A record whose arrangement is its desktop geometry.
Rec At(plat::DisplayRect desk, SrvBoxRect box = {}) { return {desk, desk, box}; }

std::vector<SrvBoxRect> Boxes(const SrvDispList& list) {
  std::vector<SrvBoxRect> out;
  for (const auto& info : list) out.push_back(info->boxRect);
  return out;
}

// The dialog's frame: (20, 38) to (381, 192) in a 400 x 290 window.
constexpr SrvBoxRect kFrame{20, 38, 361, 154};

struct FitCase {
  const char* name;
  std::vector<plat::DisplayRect> arrangement;
  SrvBoxRect target;
  int divisor;
  std::vector<SrvBoxRect> boxes;
};

class FitBoxesTest : public ::testing::TestWithParam<FitCase> {};

TEST_P(FitBoxesTest, ScalesAndCentresTheArrangement) {
  const FitCase& c = GetParam();
  std::vector<Rec> recs;
  for (const auto& r : c.arrangement) recs.push_back(At(r));
  SrvDispList list = MakeList(recs);
  EXPECT_EQ(DisplaySetFitBoxes(list, c.target), c.divisor);
  EXPECT_EQ(Boxes(list), c.boxes);
}

INSTANTIATE_TEST_SUITE_P(
    Arrangements, FitBoxesTest,
    ::testing::Values(
        // 1.6 x max(1024 / 361, 768 / 154) = 6.4: a 170 x 128 area centred in the frame.
        FitCase{"OneDisplay", {{0, 0, 1024, 768}}, kFrame, 6, {{115, 51, 170, 128}}},
        // A display left of the primary: the bounding rectangle starts at -1024.
        FitCase{"LeftOfPrimary",
                {{0, 0, 1024, 768}, {-1024, 0, 1024, 768}},
                kFrame,
                8,
                {{200, 67, 128, 96}, {72, 67, 128, 96}}},
        // Above the primary: 1.6 x 9 = 14.4, truncated to 14.
        FitCase{"AbovePrimary",
                {{0, 0, 1024, 768}, {0, -768, 1024, 768}},
                kFrame,
                14,
                {{164, 115, 73, 54}, {164, 61, 73, 54}}},
        // Smaller than the frame: the divisor 0 becomes 1, drawn at full size.
        FitCase{"SmallerThanTheFrame", {{0, 0, 200, 100}}, kFrame, 1, {{100, 65, 200, 100}}},
        // A frame of no size is not divided by.
        FitCase{"EmptyFrame", {{0, 0, 1024, 768}}, {0, 0, 0, 0}, 1638, {{0, 0, 0, 0}}}),
    [](const auto& info) { return std::string(info.param.name); });

struct CornerCase {
  const char* name;
  std::vector<SrvBoxRect> earlier;
  SrvBoxRect box;
  SrvBoxRect expected;
};

class CornerSearchTest : public ::testing::TestWithParam<CornerCase> {};

TEST_P(CornerSearchTest, NearestFreeCorner) {
  const CornerCase& c = GetParam();
  const SrvBoxRect placed = DisplaySetCornerSearch(c.box, c.earlier);
  EXPECT_EQ(placed, c.expected);
  for (const SrvBoxRect& other : c.earlier) EXPECT_FALSE(DisplaySetOverlap(placed, other));
}

INSTANTIATE_TEST_SUITE_P(
    Boxes, CornerSearchTest,
    ::testing::Values(
        // Dropped far away: its top-left goes onto the primary's top-right (the nearest pair).
        CornerCase{"FarBoxPackedBack", {{0, 0, 100, 75}}, {300, 10, 50, 40}, {100, 0, 50, 40}},
        // The two nearest pairs overlap the primary; the third only touches it.
        CornerCase{"OverlappingPlacesSkipped", {{0, 0, 100, 75}}, {60, 20, 50, 40}, {100, 35, 50, 40}},
        // Of two equally near pairs, the box's top-left is tried first.
        CornerCase{"TiesInCornerOrder", {{10, 50, 100, 75}}, {200, 60, 100, 75}, {110, 50, 100, 75}},
        // Against two boxes: the place beside the first is taken by the second.
        CornerCase{"SecondBoxInTheWay",
                   {{0, 0, 100, 75}, {100, 0, 50, 75}},
                   {105, 5, 40, 40},
                   {150, 0, 40, 40}},
        CornerCase{"NoEarlierBoxes", {}, {7, 8, 9, 10}, {7, 8, 9, 10}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DisplaySetBoxes, OverlapIsStrict) {
  const SrvBoxRect a{0, 0, 100, 75};
  struct {
    SrvBoxRect b;
    bool overlap;
  } cases[] = {{{100, 0, 10, 10}, false}, {{0, 75, 10, 10}, false}, {{99, 74, 10, 10}, true},
               {{-10, -10, 10, 10}, false}, {{10, 10, 5, 5}, true}};
  for (const auto& c : cases) {
    EXPECT_EQ(DisplaySetOverlap(a, c.b), c.overlap) << ::testing::PrintToString(c.b);
    EXPECT_EQ(DisplaySetOverlap(c.b, a), c.overlap) << ::testing::PrintToString(c.b);
  }
}

struct AlignCase {
  const char* name;
  std::vector<SrvBoxRect> boxes;  // list order
  int ours;                       // index of the virtual display's record, -1 none
  std::vector<SrvBoxRect> expected;
};

class AlignTest : public ::testing::TestWithParam<AlignCase> {};

TEST_P(AlignTest, BoxesAfterTheDrop) {
  const AlignCase& c = GetParam();
  std::vector<Rec> recs;
  for (const SrvBoxRect& b : c.boxes) recs.push_back({{}, {}, b});
  SrvDispList list = MakeList(recs);
  DisplaySetAlignAfterVirtualDisplay(list, c.ours >= 0 ? list[c.ours].get() : nullptr);
  EXPECT_EQ(Boxes(list), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Drops, AlignTest,
    ::testing::Values(
        // The virtual display covers the primary's box: the primary goes right of it and the
        // rest follow in a chain, each keeping its top.
        AlignCase{"CoveredBoxStartsAChain",
                  {{100, 50, 100, 75}, {95, 50, 110, 75}, {200, 60, 80, 60}},
                  1,
                  {{205, 50, 100, 75}, {95, 50, 110, 75}, {305, 60, 80, 60}}},
        // The virtual display first, the next box not covered: it is placed by the corner
        // search and every later box is moved by the same offset, as a group.
        AlignCase{"GroupFollowsTheFirstPlacedBox",
                  {{10, 50, 100, 75}, {150, 40, 100, 75}, {300, 0, 80, 60}},
                  0,
                  {{10, 50, 100, 75}, {110, 50, 100, 75}, {260, 10, 80, 60}}},
        // Another display first: each box by the corner search against those before it.
        AlignCase{"CornerSearchOtherwise",
                  {{200, 60, 100, 75}, {10, 50, 100, 75}},
                  0,
                  {{110, 50, 100, 75}, {10, 50, 100, 75}}},
        AlignCase{"NoVirtualDisplay",
                  {{10, 50, 100, 75}, {400, 300, 50, 40}},
                  -1,
                  {{10, 50, 100, 75}, {110, 125, 50, 40}}}),
    [](const auto& info) { return std::string(info.param.name); });

// A box dropped far from the others is packed back against the nearest corner, without
// overlapping any earlier box.
TEST(DisplaySetBoxes, PackBoxesPlacesEachAgainstTheBoxesBefore) {
  SrvDispList list = MakeList({{{}, {}, {400, 300, 50, 40}}, {{}, {}, {10, 50, 100, 75}}, {{}, {}, {111, 52, 30, 20}}});
  DisplaySetPackBoxes(list);
  // Sorted: the primary at 10, then the box at 111 (onto the primary's top-right), then the far
  // one, whose nearest free corner is the primary's bottom-right.
  EXPECT_EQ(Boxes(list), (std::vector<SrvBoxRect>{{110, 125, 50, 40}, {10, 50, 100, 75}, {110, 50, 30, 20}}));
}

struct ResolveCase {
  const char* name;
  std::vector<Rec> recs;
  bool resolved;
  std::vector<std::pair<int32_t, int32_t>> expected;  // (ax, ay) of each record
};

class ResolveTest : public ::testing::TestWithParam<ResolveCase> {};

TEST_P(ResolveTest, PositionsFromTheBoxes) {
  const ResolveCase& c = GetParam();
  SrvDispList list = MakeList(c.recs);
  EXPECT_EQ(DisplaySetResolvePositions(list), c.resolved);
  std::vector<std::pair<int32_t, int32_t>> got;
  for (const auto& info : list) got.emplace_back(info->ax, info->ay);
  EXPECT_EQ(got, c.expected);
}

// The primary: 1024 x 768 at the origin, its box (100, 50) 100 x 75.
const Rec kPrimary = At({0, 0, 1024, 768}, {100, 50, 100, 75});

INSTANTIATE_TEST_SUITE_P(
    Layouts, ResolveTest,
    ::testing::Values(
        // Right edge at the primary's left edge: minus its width; tops equal: 0.
        ResolveCase{"LeftOfPrimary",
                    {kPrimary, {{1024, 0, 800, 600}, {1024, 0, 800, 600}, {20, 50, 80, 60}}},
                    true,
                    {{0, 0}, {-800, 0}}},
        // Bottom at the primary's top: minus its height.
        ResolveCase{"AbovePrimary",
                    {kPrimary, {{1024, 0, 800, 600}, {1024, 0, 800, 600}, {100, -10, 80, 60}}},
                    true,
                    {{0, 0}, {0, -600}}},
        // Left at the primary's right, top at its bottom; four pixels off still counts.
        ResolveCase{"BelowRightWithinFourPixels",
                    {kPrimary, {{1, 1, 800, 600}, {5, 5, 800, 600}, {204, 129, 80, 60}}},
                    true,
                    {{0, 0}, {1024, 768}}},
        // Five pixels off is no edge: the position stays.
        ResolveCase{"FivePixelsOffStays",
                    {kPrimary, {{1, 1, 800, 600}, {5, 5, 800, 600}, {205, 130, 80, 60}}},
                    true,
                    {{0, 0}, {5, 5}}},
        // Right edges and bottom edges equal.
        ResolveCase{"RightAndBottomEdgesEqual",
                    {kPrimary, {{1, 1, 512, 384}, {9, 9, 512, 384}, {150, 88, 50, 37}}},
                    true,
                    {{0, 0}, {512, 384}}},
        // B is below the primary and touches no side of it; A, listed before B, sits below B
        // and resolves through it. C is left of D, which is left of the primary.
        ResolveCase{"ChainsThroughTheDisplayTheyTouch",
                    {kPrimary,
                     {{50, 1368, 400, 300}, {50, 999, 400, 300}, {131, 185, 40, 30}},
                     {{0, 768, 800, 600}, {0, 111, 800, 600}, {130, 125, 80, 60}},
                     {{-1400, 0, 600, 400}, {7, 7, 600, 400}, {-40, 50, 60, 40}},
                     {{-800, 0, 800, 600}, {3, 3, 800, 600}, {20, 50, 80, 60}}},
                    true,
                    {{0, 0}, {50, 1368}, {0, 768}, {-1400, 0}, {-800, 0}}},
        // Without a display at (0, 0) nothing is resolved and nothing moves.
        ResolveCase{"NoPrimaryKeepsPositions",
                    {{{5, 5, 1024, 768}, {9, 9, 1024, 768}, {100, 50, 100, 75}},
                     {{1024, 0, 800, 600}, {20, 30, 800, 600}, {20, 50, 80, 60}}},
                    false,
                    {{9, 9}, {20, 30}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DisplaySetBoxes, DraggedBoxStaysInsideTheFrame) {
  const SrvBoxRect box{100, 60, 50, 40};
  struct {
    int dx, dy;
    SrvBoxRect expected;
  } cases[] = {{10, -5, {110, 55, 50, 40}},   {1000, 0, {331, 60, 50, 40}},  {-1000, 0, {20, 60, 50, 40}},
               {0, -1000, {100, 38, 50, 40}}, {0, 1000, {100, 152, 50, 40}}, {500, 500, {331, 152, 50, 40}}};
  for (const auto& c : cases) EXPECT_EQ(DisplaySetDragBox(box, c.dx, c.dy, kFrame), c.expected) << c.dx << "," << c.dy;
  // A box larger than the frame keeps its top-left at the frame's.
  EXPECT_EQ(DisplaySetDragBox({0, 0, 500, 300}, 40, 40, kFrame), (SrvBoxRect{20, 38, 500, 300}));
}

struct ResolutionCase {
  const char* name;
  int deviceType;
  bool landscape;
  int nativeW, nativeH, currentW, currentH;
  std::vector<std::string> entries;
};

class ResolutionListTest : public ::testing::TestWithParam<ResolutionCase> {};

TEST_P(ResolutionListTest, EntriesByTypeAndOrientation) {
  const ResolutionCase& c = GetParam();
  EXPECT_EQ(DisplaySetResolutionList(c.deviceType, c.landscape, c.nativeW, c.nativeH, c.currentW, c.currentH),
            c.entries);
}

using Entries = std::vector<std::string>;
INSTANTIATE_TEST_SUITE_P(
    DeviceTypes, ResolutionListTest,
    ::testing::Values(
        ResolutionCase{"Type11Landscape", 11, true, 480, 320, 480, 320, Entries{"480x320"}},
        ResolutionCase{"Type11Portrait", 11, false, 480, 320, 320, 480, Entries{"320x480"}},
        ResolutionCase{"Type12Landscape", 12, true, 960, 640, 960, 640, Entries{"960x640", "480x320"}},
        ResolutionCase{"Type12Portrait", 12, false, 960, 640, 640, 960, Entries{"640x960", "320x480"}},
        ResolutionCase{"Type13Landscape", 13, true, 1136, 640, 1136, 640, Entries{"1136x640", "568x320"}},
        ResolutionCase{"Type13Portrait", 13, false, 1136, 640, 640, 1136, Entries{"640x1136", "320x568"}},
        // The 1024 x 768 slot shows the native size, turned for portrait.
        ResolutionCase{"Type101Landscape", 101, true, 2048, 1536, 1024, 768,
                       Entries{"2048x1536", "800x600", "640x480"}},
        ResolutionCase{"Type101Portrait", 101, false, 2048, 1536, 768, 1024,
                       Entries{"1536x2048", "600x800", "480x640"}},
        ResolutionCase{"Type102Landscape", 102, true, 1024, 768, 1024, 768,
                       Entries{"2048x1536", "1024x768", "800x600", "640x480"}},
        ResolutionCase{"Type102Portrait", 102, false, 1280, 800, 800, 1280,
                       Entries{"1536x2048", "800x1280", "600x800", "480x640"}},
        // Type 200: the virtual display's own size, placed by its width.
        ResolutionCase{"Type200WideFirst", 200, true, 1280, 800, 1280, 800, Entries{"1280x800", "800x600", "640x480"}},
        ResolutionCase{"Type200NarrowLast", 200, true, 1280, 800, 600, 400, Entries{"800x600", "640x480", "600x400"}},
        ResolutionCase{"Type200Between", 200, true, 1280, 800, 720, 480, Entries{"800x600", "720x480", "640x480"}},
        // 800 x 600 and 640 x 480 stand for the native size, longer side first.
        ResolutionCase{"Type200FixedSizeIsNative", 200, true, 1200, 1920, 640, 480,
                       Entries{"1920x1200", "800x600", "640x480"}},
        ResolutionCase{"Type200PortraitNative", 200, false, 1920, 1200, 480, 640,
                       Entries{"1200x1920", "600x800", "480x640"}},
        ResolutionCase{"Type200PortraitBetween", 200, false, 1920, 1200, 540, 960,
                       Entries{"600x800", "540x960", "480x640"}},
        ResolutionCase{"Type200PortraitNarrow", 200, false, 1920, 1200, 320, 480,
                       Entries{"600x800", "480x640", "320x480"}},
        ResolutionCase{"UnknownTypeEmpty", 7, true, 1024, 768, 1024, 768, Entries{}}),
    [](const auto& info) { return std::string(info.param.name); });

// --- On the sim's display model and registry ---

plat::DisplayAdapter Keyed(plat::DisplayAdapter a, const char* key) {
  a.deviceKey = key;
  return a;
}

TEST_F(DisplayTest, DisplaySetRightMostPosition) {
  int32_t x = -1, y = -1;
  SetModel({Real("\\\\.\\DISPLAY1", {0, 0, 1024, 768}, true)});
  auto display = plat::CreateSimDisplayProvider();
  DisplaySetRightMostPosition(display.get(), &x, &y);
  EXPECT_EQ(std::make_pair(x, y), std::make_pair(1024, 0));
  // A display that starts where the primary ends is further right; one on the left is not.
  SetModel({Real("\\\\.\\DISPLAY1", {0, 0, 1024, 768}, true), Real("\\\\.\\DISPLAY2", {-800, 0, 800, 600}, false),
            Real("\\\\.\\DISPLAY3", {1024, 100, 1280, 1024}, false)});
  DisplaySetRightMostPosition(display.get(), &x, &y);
  EXPECT_EQ(std::make_pair(x, y), std::make_pair(2304, 100));
  EXPECT_TRUE(LogHas("[CDlgDisplaySet::GetRightMostPosition] DisplaySet ::GetRightMostPosition => x = 2304"));
}

TEST_F(DisplayTest, DisplaySetListBoxesAndVirtualDisplay) {
  auto display = plat::CreateSimDisplayProvider();
  // The primary listed third still gets box 0; the others follow in order. A detached display
  // has no record.
  SetModel({Real("\\\\.\\DISPLAY2", {1024, 0, 800, 600}, false),
            Virtual("\\\\.\\DISPLAY9", "acpi\\nxvdrkdod\\1", {1824, 0, 1024, 768}, true),
            Real("\\\\.\\DISPLAY1", {0, 0, 1024, 768}, true), Virtual("\\\\.\\DISPLAY8", "ACPI\\NXVDRWDDM")});
  SrvDispList list = DisplaySetBuildList(display.get());
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ((std::vector<int>{list[0]->box, list[1]->box, list[2]->box}), (std::vector<int>{1, 2, 0}));
  EXPECT_EQ((std::vector<int32_t>{list[1]->ax, list[1]->ay, list[1]->aw, list[1]->ah}),
            (std::vector<int32_t>{1824, 0, 1024, 768}));
  // Compared in upper case.
  EXPECT_EQ(DisplaySetOurDisp(list), list[1].get());
  EXPECT_TRUE(LogHas("[CDlgDisplaySet::GetOurDisp] found acpi\\nxvdrkdod\\1"));

  // Seven displays: the seventh gets no box and no record.
  std::vector<plat::DisplayAdapter> seven{Real("\\\\.\\DISPLAY1", {0, 0, 1024, 768}, true)};
  for (int i = 1; i < 7; ++i) seven.push_back(Real("\\\\.\\DISPLAYn", {1024 * i, 0, 1024, 768}, false));
  SetModel(seven);
  list = DisplaySetBuildList(display.get());
  ASSERT_EQ(list.size(), 6u);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(list[i]->box, i);
  EXPECT_EQ(list[5]->x, 5 * 1024);
  EXPECT_EQ(DisplaySetOurDisp(list), nullptr);
  EXPECT_TRUE(LogHas("[CDlgDisplaySet::GetOurDisp] ERROR: virtual display not found!"));
  // The six boxes fit the frame.
  DisplaySetFitBoxes(list, kFrame);
  for (const auto& info : list) {
    EXPECT_GE(info->boxRect.left, kFrame.left);
    EXPECT_LE(info->boxRect.right(), kFrame.right());
  }
}

TEST_F(DisplayTest, DisplaySetApplyChangesTheVirtualDisplay) {
  auto display = plat::CreateSimDisplayProvider();
  SetModel({Keyed(Real("\\\\.\\DISPLAY1", {0, 0, 1024, 768}, true), "key1"),
            Keyed(Virtual("\\\\.\\DISPLAY2", "ACPI\\NXVDRWDDM", {1024, 0, 1024, 768}, true), "key2")});
  SrvDispList list = DisplaySetBuildList(display.get());
  _DISP_INFO* ours = DisplaySetOurDisp(list);
  ASSERT_NE(ours, nullptr);
  struct {
    int32_t ax, ay;
    int chosenW, chosenH;
    plat::DisplayRect mode;
    uint32_t storedX, storedY;
  } cases[] = {
      // Left of the primary at the chosen size.
      {-1024, 0, 800, 600, {-1024, 0, 800, 600}, static_cast<uint32_t>(-1024), 0},
      // Nothing chosen: the arrangement size.
      {0, 768, 0, 0, {0, 768, 1024, 768}, 0, 768},
      // A stored (0, 0) becomes the right-most position (the virtual display is still at
      // 1024 in this case's model).
      {0, 0, 0, 600, {0, 0, 1024, 768}, 2048, 0},
  };
  for (const auto& c : cases) {
    SetModel({Keyed(Real("\\\\.\\DISPLAY1", {0, 0, 1024, 768}, true), "key1"),
              Keyed(Virtual("\\\\.\\DISPLAY2", "ACPI\\NXVDRWDDM", {1024, 0, 1024, 768}, true), "key2")});
    ours->ax = c.ax;
    ours->ay = c.ay;
    const int resets = plat::SimResetDisplaySettingsCount();
    EXPECT_TRUE(DisplaySetApply(display.get(), list, *ours, c.chosenW, c.chosenH));
    const std::vector<plat::DisplayAdapter> model = ModelAdapters();
    const plat::DisplayAdapter* v = FindById(model, "ACPI\\NXVDRWDDM");
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->mode, c.mode);
    EXPECT_EQ(FindById(model, "PCI\\VEN_TEST")->mode, (plat::DisplayRect{0, 0, 1024, 768}));
    EXPECT_EQ(StoredDword("xpos_attach"), c.storedX);
    EXPECT_EQ(StoredDword("ypos_attach"), c.storedY);
    EXPECT_EQ(plat::SimResetDisplaySettingsCount(), resets + 1);
  }
  // A list without the virtual display's device changes nothing.
  SetModel({Keyed(Real("\\\\.\\DISPLAY1", {0, 0, 1024, 768}, true), "key1")});
  const int resets = plat::SimResetDisplaySettingsCount();
  EXPECT_FALSE(DisplaySetApply(display.get(), list, *ours, 800, 600));
  EXPECT_EQ(plat::SimResetDisplaySettingsCount(), resets);
}

TEST(DisplaySetWatch, TicksUntilStoppedAndJoins) {
  SrvDisplaySetWatch watch;
  std::mutex m;
  std::condition_variable cv;
  int ticks = 0;
  watch.Start(std::chrono::milliseconds(1), [&] {
    std::lock_guard<std::mutex> lock(m);
    ++ticks;
    cv.notify_all();
  });
  EXPECT_TRUE(watch.Running());
  {
    std::unique_lock<std::mutex> lock(m);
    cv.wait(lock, [&] { return ticks >= 3; });
  }
  watch.Stop();
  EXPECT_FALSE(watch.Running());
  const int after = ticks;
  watch.Stop();  // again: nothing
  EXPECT_EQ(ticks, after);
  // A long period does not hold Stop up: it wakes the thread.
  watch.Start(std::chrono::hours(1), [] {});
  watch.Stop();
  EXPECT_FALSE(watch.Running());
}

}  // namespace
}  // namespace srv_display_set_test
