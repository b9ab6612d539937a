// The configuration dump on Xorg's dummy driver with a second output switched on.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "display_dump/display_dump.h"
#include "dump_log.h"
#include "log_capture.h"
#include "xorg_dummy.h"

namespace plat = zelnor::platform;
using zelnor::testing::Place;
using zelnor::testing::XorgDummy;

namespace {

class DisplayDumpX : public zelnor::testing::XorgDummyTest {};

// Compares the whole text of a log entry, so a longer entry that merely contains the text is not
// counted.
size_t Count(const std::vector<DumpLine>& lines, const std::string& text) {
  return std::count_if(lines.begin(), lines.end(), [&](const DumpLine& l) { return l.text == text; });
}

TEST_F(DisplayDumpX, TwoOutputsOnAndTheOthersOffgiveAFreeSource) {
  // Switched on before the provider is made and queried, so that the path list already includes
  // it.
  ASSERT_EQ(XorgDummy::AddOutput("DUMMY1", 1024, 768, Place::RightOf), 0);
  auto provider = plat::CreateRandrDisplayProvider();
  ASSERT_TRUE(provider);
  std::vector<plat::DisplayConfigPath> all;
  ASSERT_EQ(provider->QueryConfig(false, &all), 0);
  // Two outputs are on, so more than two paths means that the query also returned those that are
  // off.
  ASSERT_GT(all.size(), 2u);

  std::vector<char16_t> buf(kQvNameChars, 0);
  // The capture has to run before the call, whose log entries are the thing under test, and is
  // stopped before they are parsed.
  zelnor_test::LogCapture capture;
  const BOOL result = QVCheckPrimaryHasFreeSources(buf.data());  // the process's provider: $DISPLAY
  const std::vector<DumpLine> lines = ParseDumpLog(capture.Stop());

  // Every output is a path, logged whole.
  EXPECT_EQ(Count(lines, "[[" + std::string(56, '=')), all.size());
  EXPECT_EQ(Count(lines, std::string(58, '=')), all.size());
  EXPECT_EQ(Count(lines, std::string(56, '=') + "]]\n"), all.size());
  // Just the two outputs that are on carry this flag, although every path is logged.
  EXPECT_EQ(Count(lines, "flags: 0x00000001"), 2u);
  EXPECT_EQ(Count(lines, "GET_TARGET_NAME, monitorFriendlyDeviceName:\tDUMMY1"), 1u);
  EXPECT_EQ(Count(lines, "GET_SOURCE_NAME, viewGdiDeviceName:\t\\\\.\\DISPLAY2"), 1u);
  EXPECT_EQ(Count(lines, "GET_TARGET_PREFERRED_MODE, width:\t0x00000400 (1024)"), 1u);

  // The CRTCs the other outputs could take are free sources of the one adapter.
  EXPECT_EQ(result, 1);
  const std::u16string want = u"\\\\?\\X11#RANDR#";
  // Searching backwards from position 0 can match only at the start, so this is a prefix test; the
  // rest of the name is left open.
  EXPECT_EQ(std::u16string(buf.data()).rfind(want, 0), 0u);
  EXPECT_EQ(g_arrTargetModeInfo.size(), all.size());
  size_t inUse = 0;
  for (const __QV_SOURCE_MODE_INFO& s : g_arrSourceModeInfo) inUse += (s.statusFlags & plat::kSourceInUse) ? 1 : 0;
  EXPECT_EQ(inUse, 2u);
  // More sources than the two in use means at least one is free, which agrees with the result of
  // 1.
  EXPECT_GT(g_arrSourceModeInfo.size(), 2u);

  const auto dummy1 = std::find_if(all.begin(), all.end(), [](const plat::DisplayConfigPath& p) { return p.outputName == "DUMMY1"; });
  ASSERT_NE(dummy1, all.end());
  // The target id links the provider's path to the record filled by the call.
  const auto rec = std::find_if(g_arrTargetModeInfo.begin(), g_arrTargetModeInfo.end(),
                                [&](const __QV_TARGET_MODE_INFO& t) { return t.id == dummy1->targetId; });
  ASSERT_NE(rec, g_arrTargetModeInfo.end());
  EXPECT_EQ(std::u16string(rec->monitorFriendlyDeviceName), u"DUMMY1");
  EXPECT_EQ(rec->scanLineOrdering, 1u);
  // Stops the test before the division below when no rate was filled in.
  ASSERT_NE(rec->refreshRate.Denominator, 0u);
  const double hz = double(rec->refreshRate.Numerator) / rec->refreshRate.Denominator;
  EXPECT_GT(hz, 20.0);
  EXPECT_LT(hz, 200.0);
  // Comparing with the mask itself demands all of its bits, not just one of them.
  EXPECT_EQ(rec->nameFlags & plat::kTargetNameEdidIdsValid, plat::kTargetNameEdidIdsValid);
}

}  // namespace
