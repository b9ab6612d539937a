// The configuration dump on the sim's model: what is logged per path, which sources count as
// free, and how missing functions and failed queries end.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "display_dump/display_dump.h"
#include "dump_log.h"
#include "log_capture.h"
#include "zelnor/utf16.h"

namespace plat = zelnor::platform;

namespace {

// Runs QVCheckPrimaryHasFreeSources on a simulated display configuration and checks its four
// results together: the returned BOOL, the caller's name buffer, the global source and target
// arrays, and the log. A test builds paths, installs them with SetSimDisplayConfig, may inject a
// failure, and then calls RunDump, which captures the log and parses it into DumpLine records. The
// simulated configuration outlives a single test, so the fixture resets it before and after. The
// arrays hold what the latest run collected, so they are read after RunDump and before another
// run.
const std::string kSep56(56, '=');
// Two characters longer than kSep56 because the opening and closing separators add "[[" or "]]" to
// their 56 signs: 2 + 56 = 58, so the three rules of a block have the same width.
const std::string kSep58(58, '=');
const char* const kAdapterA = "\\\\?\\PCI#VEN_AAAA#{5b45201d-f2f2-4f3b-85bb-30ff1f953599}";
// Differs from kAdapterA so that the name returned in the buffer shows which path's adapter was
// picked.
const char* const kAdapterB = "\\\\?\\PCI#VEN_BBBB#{5b45201d-f2f2-4f3b-85bb-30ff1f953599}";

// Copies a zero-terminated field into a string, so EXPECT_EQ compares the text and not two
// pointers.
std::u16string Field(const char16_t* f) { return std::u16string(f); }

plat::DisplayAdapter Panel() { return plat::MakeSimAdapter("\\\\.\\DISPLAY1", {0, 0, 1920, 1080}, true); }
plat::DisplayAdapter Second() { return plat::MakeSimAdapter("\\\\.\\DISPLAY2", {1920, 0, 1280, 1024}, false); }

// Takes the path by value, so the caller's path stays as it was. The id is what ties paths to one
// adapter in these tests, and the device path is what a free source should report.
plat::DisplayConfigPath OnAdapter(plat::DisplayConfigPath p, uint32_t adapterId, const char* devicePath) {
  p.adapterIdLow = adapterId;
  p.adapterDevicePath = devicePath;
  return p;
}

struct RunResult {
  BOOL result = 0;
  std::u16string buffer;
  std::vector<DumpLine> lines;
};

// Does one complete run. The buffer is filled with 'x' and terminated in its last element, so an
// untouched buffer reads back as kQvNameChars - 1 times 'x', while an empty result reads back as
// "". That is how the tests tell "nothing written" from "empty name written".
RunResult RunDump() {
  auto provider = plat::CreateSimDisplayProvider();
  std::vector<char16_t> buf(kQvNameChars, u'x');
  buf.back() = 0;
  // Started after the provider is made and stopped right after the call, so the parsed lines come
  // from the dump alone.
  zelnor_test::LogCapture capture;
  RunResult r;
  r.result = QVCheckPrimaryHasFreeSources(*provider, buf.data());
  r.lines = ParseDumpLog(capture.Stop());
  r.buffer = buf.data();
  return r;
}

// rfind with position 0 can match at the start of the text and nowhere else, so this counts lines
// that begin with the prefix, not lines that merely contain it.
size_t Count(const std::vector<DumpLine>& lines, const std::string& prefix) {
  return std::count_if(lines.begin(), lines.end(), [&](const DumpLine& l) { return l.text.rfind(prefix, 0) == 0; });
}

class DisplayDump : public ::testing::Test {
 protected:
  void SetUp() override { plat::ResetSimDisplayConfig(); }
  void TearDown() override { plat::ResetSimDisplayConfig(); }
};

// One path, every line in order, exactly.
TEST_F(DisplayDump, OnePathIsLoggedLineByLineWithItsSeparators) {
  // Source id 0 and target id 3 differ on purpose: swapped ids would show up in the sourceInfo.id
  // and targetInfo.id lines.
  plat::DisplayConfigPath p = plat::MakeSimPath(Panel(), 0, 3);
  p.adapterIdLow = 0x00012345;
  p.adapterIdHigh = 7;
  p.adapterDevicePath = kAdapterA;
  p.monitorFriendlyName = "Moniteur \xC3\xA9 \xF0\x9F\x98\x80";  // é and an emoji (a surrogate pair)
  p.monitorDevicePath = "\\\\?\\DISPLAY#LGD0103#1";
  p.connectorInstance = 2;
  // 59940 / 1000 is 59.94 Hz. The log line carries the numerator alone, 59940 = 0x0000ea24, so the
  // denominator is checked further down in the target record.
  p.refreshNumerator = 59940;
  p.refreshDenominator = 1000;
  p.targetNameFlags = 0x5;
  p.preferredWidth = 1920;
  p.preferredHeight = 1080;
  plat::SetSimDisplayConfig({p});

  const RunResult r = RunDump();
  EXPECT_EQ(r.result, 0);  // its only source is in use
  // The order is part of the expectation. The closing separator ends in "\n" because the message
  // itself holds that newline; ParseDumpLog splits at "\r\n" and so leaves it in the text.
  const std::vector<std::string> want = {
      "[[" + kSep56,
      "sourceInfo.adapterId:\t0x00012345",
      "sourceInfo.id:\t\t\t0x00000000",
      "sourceInfo.modeInfoIdx:\t0x00000000",
      "sourceInfo.statusFlags:\t0x00000001",
      std::string("GET_ADAPTER_NAME, adapterDevicePath:\t") + "\\\\?\\PCI#VEN_AAAA#{5b45201d-f2f2-4f3b-85bb-30ff1f953599}",
      "GET_SOURCE_NAME, viewGdiDeviceName:\t\\\\.\\DISPLAY1",
      kSep58,
      "targetInfo.adapterId:\t0x00012345",
      "targetInfo.id:\t\t\t0x00000003",
      "targetInfo.modeInfoIdx:\t0x00000001",
      "targetInfo.outputTechnology:\t0x00000004",
      "targetInfo.rotation:\t\t0x00000001",
      "targetInfo.scaling:\t\t0x00000001",
      "targetInfo.refreshRate:\t0x0000ea24",
      "targetInfo.scanLineOrdering:\t0x00000001",
      "targetInfo.statusFlags:\t0x00000001",
      "targetInfo.targetAvailable:\t0x00000001",
      "GET_TARGET_NAME, flags.friendlyNameFromEdid:\t0x00000001",
      "GET_TARGET_NAME, flags.friendlyNameForced:\t0x00000000",
      "GET_TARGET_NAME, flags.edidIdsValid:\t0x00000001",
      "GET_TARGET_NAME, outputTechnology:\t0x00000004",
      "GET_TARGET_NAME, edidManufactureId:\t0x00004c2d",
      "GET_TARGET_NAME, edidProductCodeId:\t0x00000103",
      "GET_TARGET_NAME, connectorInstance:\t0x00000002",
      "GET_TARGET_NAME, monitorFriendlyDeviceName:\tMoniteur \xC3\xA9 \xF0\x9F\x98\x80",
      "GET_TARGET_NAME, monitorDevicePath:\t\\\\?\\DISPLAY#LGD0103#1",
      "GET_TARGET_PREFERRED_MODE, width:\t0x00000780 (1920)",
      "GET_TARGET_PREFERRED_MODE, height:\t0x00000438 (1080)",
      "flags: 0x00000001",
      kSep56 + "]]\n",
  };
  // Must stop the test on a mismatch, since the loop below indexes both vectors with the same i.
  ASSERT_EQ(r.lines.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(r.lines[i].text, want[i]) << "line " << i;
    // The path lines are logged by DumpPathInfo at info level, whereas the errors in the failure
    // cases below carry the name of the entry function and DBG_ERR.
    EXPECT_EQ(r.lines[i].function, "DumpPathInfo");
    EXPECT_EQ(r.lines[i].level, "DBG_INFO");
  }

  ASSERT_EQ(g_arrSourceModeInfo.size(), 1u);
  const __QV_SOURCE_MODE_INFO& s = g_arrSourceModeInfo[0];
  EXPECT_EQ(s.adapterId.LowPart, 0x00012345u);
  EXPECT_EQ(s.adapterId.HighPart, 7);
  EXPECT_EQ(Field(s.viewGdiDeviceName), u"\\\\.\\DISPLAY1");
  EXPECT_EQ(Field(s.adapterDevicePath), zelnor::Utf8ToUtf16(kAdapterA));
  ASSERT_EQ(g_arrTargetModeInfo.size(), 1u);
  const __QV_TARGET_MODE_INFO& t = g_arrTargetModeInfo[0];
  EXPECT_EQ(t.id, 3u);
  EXPECT_EQ(t.refreshRate.Numerator, 59940u);
  EXPECT_EQ(t.refreshRate.Denominator, 1000u);
  EXPECT_EQ(t.nameFlags, 0x5u);
  EXPECT_EQ(t.connectorInstance, 2u);
  // The emoji takes two UTF-16 units, so this also shows that the UTF-8 name was converted as a
  // surrogate pair and not unit by unit.
  EXPECT_EQ(Field(t.monitorFriendlyDeviceName), u"Moniteur \u00e9 \U0001F600");
}

// Edge cases: a free source, none free, two paths on one source, and the failed name queries.
struct EdgeCase {
  const char* name;
  std::vector<plat::DisplayConfigPath> paths;
  int failedRequest;  // a device-info request that fails for every path (0: none)
  BOOL result;
  std::string buffer;  // "" = untouched
  size_t sources, targets;
  size_t blocks;       // whole path blocks in the log
  size_t targetNameLines, preferredLines;
};

// Found by GoogleTest when it prints a parameter; without it a failing case would be shown as raw
// bytes instead of by its name.
void PrintTo(const EdgeCase& c, std::ostream* os) { *os << c.name; }

// The line counts follow from the block layout: a path logs 9 GET_TARGET_NAME lines and 2
// preferred-mode lines, so two paths give 18 and 4. When the name request fails, the 18 drops to 0
// and the 4 stays.
std::vector<EdgeCase> EdgeCases() {
  const plat::DisplayConfigPath active = OnAdapter(plat::MakeSimPath(Panel(), 0, 0), 0xA, kAdapterA);
  plat::DisplayConfigPath spare = OnAdapter(plat::MakeSimMonitorlessPath(1, 1280, 800), 0xB, kAdapterB);
  // Gives the spare path its own source id, so it counts as a second source beside the active
  // path's source 0.
  spare.sourceId = 1;
  const plat::DisplayConfigPath second = OnAdapter(plat::MakeSimPath(Second(), 1, 1), 0xA, kAdapterA);
  // Same adapter id and source id 0 as active but target 1. This is the pair that must be merged
  // into one source record while both targets are kept.
  const plat::DisplayConfigPath mirror = OnAdapter(plat::MakeSimPath(Panel(), 0, 1), 0xA, kAdapterA);
  return {
      {"InactiveSourceIsFreeAndNamesItsAdapter", {active, spare}, 0, 1, kAdapterB, 2, 2, 2, 18, 4},
      {"AllSourcesInUseLeaveTheBufferAlone", {active, second}, 0, 0, "", 2, 2, 2, 18, 4},
      {"TwoPathsSharingASourceAddOneSourceRecord", {active, mirror}, 0, 0, "", 1, 2, 2, 18, 4},
      {"FailedTargetNameKeepsThePreferredMode", {active, spare}, plat::kConfigGetTargetName, 1, kAdapterB, 2, 2, 2, 0, 4},
      // The free source's adapter path could not be had: it is found, its path is empty.
      {"FailedAdapterNameStoresAnEmptyPath", {active, spare}, plat::kConfigGetAdapterName, 1, "\x01", 2, 2, 2, 18, 4},
  };
}

// Inherits the simulator reset from DisplayDump, so an error injected by one case does not carry
// over into the next.
class DisplayDumpEdge : public DisplayDump, public ::testing::WithParamInterface<EdgeCase> {};

TEST_P(DisplayDumpEdge, Behaves) {
  const EdgeCase& c = GetParam();
  plat::SetSimDisplayConfig(c.paths);
  // Applied after the paths are installed and before the run; 0 stands for no injected failure.
  if (c.failedRequest) plat::SetSimDeviceInfoError(c.failedRequest, 31);

  const RunResult r = RunDump();
  EXPECT_EQ(r.result, c.result);
  // Three outcomes share one string: "" expects the 'x' filling to survive, "\x01" is a marker for
  // an empty name having been written, and other text is the expected name in UTF-8.
  if (c.buffer.empty())
    EXPECT_EQ(r.buffer, std::u16string(kQvNameChars - 1, u'x'));
  else if (c.buffer == "\x01")
    EXPECT_EQ(r.buffer, u"");
  else
    EXPECT_EQ(r.buffer, zelnor::Utf8ToUtf16(c.buffer));
  EXPECT_EQ(g_arrSourceModeInfo.size(), c.sources);
  EXPECT_EQ(g_arrTargetModeInfo.size(), c.targets);

  EXPECT_EQ(Count(r.lines, "[[" + kSep56), c.blocks);
  EXPECT_EQ(Count(r.lines, kSep58), c.blocks);
  EXPECT_EQ(Count(r.lines, kSep56 + "]]\n"), c.blocks);
  // A whole block has 4 sourceInfo lines and 10 targetInfo lines, so two paths must give 8 and 20.
  // A block cut short by a failed name query would miss these totals.
  EXPECT_EQ(Count(r.lines, "sourceInfo."), 4 * c.blocks);
  EXPECT_EQ(Count(r.lines, "targetInfo."), 10 * c.blocks);
  EXPECT_EQ(Count(r.lines, "flags: "), c.blocks);
  EXPECT_EQ(Count(r.lines, "GET_TARGET_NAME, "), c.targetNameLines);
  EXPECT_EQ(Count(r.lines, "GET_TARGET_PREFERRED_MODE, "), c.preferredLines);
  EXPECT_EQ(Count(r.lines, "GET_ADAPTER_NAME, "), c.failedRequest == plat::kConfigGetAdapterName ? 0 : c.blocks);
  EXPECT_EQ(Count(r.lines, "GET_SOURCE_NAME, "), c.blocks);

  // Each block runs from its opening to its closing separator; the preferred mode follows the
  // target's facts even without the name lines.
  for (size_t i = 0; i < r.lines.size(); ++i) {
    if (r.lines[i].text != "targetInfo.targetAvailable:\t0x00000001") continue;
    // targetAvailable is the last targetInfo line. Normally the 9 name lines follow it, so the
    // width line is 10 further on; with the name request failing it is the very next line.
    const size_t next = i + (c.failedRequest == plat::kConfigGetTargetName ? 1 : 10);
    ASSERT_LT(next, r.lines.size());
    EXPECT_EQ(r.lines[next].text.rfind("GET_TARGET_PREFERRED_MODE, width:", 0), 0u) << r.lines[next].text;
  }
  if (c.failedRequest == plat::kConfigGetTargetName) {
    // A failed name query must leave the name part of the record zeroed, not filled with values
    // from the path handled before it.
    for (const __QV_TARGET_MODE_INFO& t : g_arrTargetModeInfo) {
      EXPECT_EQ(t.nameFlags, 0u);
      EXPECT_EQ(t.edidManufactureId, 0);
      EXPECT_EQ(Field(t.monitorFriendlyDeviceName), u"");
      EXPECT_EQ(Field(t.monitorDevicePath), u"");
    }
  }
  if (c.failedRequest == plat::kConfigGetAdapterName) {
    for (const __QV_SOURCE_MODE_INFO& s : g_arrSourceModeInfo) EXPECT_EQ(Field(s.adapterDevicePath), u"");
  }
}

// The case name becomes part of the test name, so it has to be unique and made of letters and
// digits.
INSTANTIATE_TEST_SUITE_P(Sim, DisplayDumpEdge, ::testing::ValuesIn(EdgeCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// Without the configuration functions, or when the query fails, nothing is kept: the arrays of
// an earlier run are emptied and the result is FALSE with at most one error line.
struct FailCase {
  const char* name;
  plat::DisplayConfigFunction missing;  // Dwm = none missing
  plat::DisplayConfigFunction failing;  // Dwm = none failing
  int err;
  bool noPaths;
  std::string errorLine;  // "" = no line at all
};

void PrintTo(const FailCase& c, std::ostream* os) { *os << c.name; }

class DisplayDumpFail : public DisplayDump, public ::testing::WithParamInterface<FailCase> {};

TEST_P(DisplayDumpFail, EndsWithFalseAndEmptyArrays) {
  const FailCase& c = GetParam();
  // The first run uses a configuration known to give TRUE. Without it, empty arrays after the
  // second run could just mean that they had never been filled.
  plat::DisplayConfigPath spare = OnAdapter(plat::MakeSimMonitorlessPath(1, 1280, 800), 0xB, kAdapterB);
  spare.sourceId = 1;
  plat::SetSimDisplayConfig({OnAdapter(plat::MakeSimPath(Panel(), 0, 0), 0xA, kAdapterA), spare});
  ASSERT_EQ(RunDump().result, 1);  // an earlier run filled the arrays
  ASSERT_FALSE(g_arrSourceModeInfo.empty());

  // The fault is set up after the successful run, so the second run differs from the first by this
  // one change.
  if (c.noPaths) plat::SetSimDisplayConfig({});
  if (c.missing != plat::DisplayConfigFunction::Dwm) plat::SetSimConfigFunctionMissing(c.missing, true);
  if (c.failing != plat::DisplayConfigFunction::Dwm) plat::SetSimConfigError(c.failing, c.err);

  const RunResult r = RunDump();
  EXPECT_EQ(r.result, 0);
  EXPECT_EQ(r.buffer, std::u16string(kQvNameChars - 1, u'x'));
  EXPECT_TRUE(g_arrSourceModeInfo.empty());
  EXPECT_TRUE(g_arrTargetModeInfo.empty());
  if (c.errorLine.empty()) {
    // The message is built only when the check fails, that is when there is a line, so front() is
    // not reached on an empty vector.
    EXPECT_TRUE(r.lines.empty()) << r.lines.front().text;
  } else {
    ASSERT_EQ(r.lines.size(), 1u);
    EXPECT_EQ(r.lines[0].text, c.errorLine);
    EXPECT_EQ(r.lines[0].function, "QVCheckPrimaryHasFreeSources");
    EXPECT_EQ(r.lines[0].level, "DBG_ERR");
  }
}

using Fn = plat::DisplayConfigFunction;
INSTANTIATE_TEST_SUITE_P(
    Sim, DisplayDumpFail,
    ::testing::Values(FailCase{"BufferSizesMissing", Fn::GetBufferSizes, Fn::Dwm, 0, false, ""},
                      FailCase{"QueryMissing", Fn::Query, Fn::Dwm, 0, false, ""},
                      FailCase{"SetMissing", Fn::Set, Fn::Dwm, 0, false, ""},
                      // Every path is skipped: no source is collected.
                      FailCase{"DeviceInfoMissing", Fn::GetDeviceInfo, Fn::Dwm, 0, false, "g_arrSourceModeInfo : 0"},
                      FailCase{"BufferSizesFail", Fn::Dwm, Fn::GetBufferSizes, 31, false, ""},
                      FailCase{"QueryFails", Fn::Dwm, Fn::Query, 87, false, "QueryDisplayConfig error, ret: 87"},
                      FailCase{"NoPaths", Fn::Dwm, Fn::Dwm, 0, true, "pathInfoCnt: 0"}),
    [](const auto& info) { return std::string(info.param.name); });

// A name longer than the record's field is cut and stays terminated.
TEST_F(DisplayDump, LongNamesAreCutToTheField) {
  // The empty device path is a placeholder; the 3000-character one replaces it two lines below.
  plat::DisplayConfigPath p = OnAdapter(plat::MakeSimMonitorlessPath(1, 1280, 800), 0xB, "");
  p.sourceId = 1;
  p.adapterDevicePath = std::string(3000, 'a');
  // 1022 letters plus a two-unit pair make 1024 UTF-16 units. The expected name stops at 1022, so
  // the pair is dropped whole and no lone half of it is left at the end.
  p.monitorFriendlyName = std::string(1022, 'b') + "\xF0\x9F\x98\x80";  // the pair would not fit
  plat::SetSimDisplayConfig({p});

  const RunResult r = RunDump();
  EXPECT_EQ(r.result, 1);
  // The 3000 letters are cut to kQvNameChars - 1, which leaves the last element for the
  // terminator.
  EXPECT_EQ(r.buffer, std::u16string(kQvNameChars - 1, u'a'));
  ASSERT_EQ(g_arrTargetModeInfo.size(), 1u);
  EXPECT_EQ(Field(g_arrTargetModeInfo[0].monitorFriendlyDeviceName), std::u16string(1022, u'b'));
}

}  // namespace
