// adb's device list as the core reads it: a heading line, then SERIAL<TAB>STATE per device.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zelnorcore_adb.h"
#include "zelnorcore_usb.h"


namespace {

// Feeds whole adb device listings, as text, to the core's parser and checks its return code and
// the serials it yields. One parameterised body runs each row of the table below, so a new input
// shape needs only a new row.
struct ParseCase {
  const char* name;
  // A std::string, not a char pointer, so that SerialWithZeroByte keeps what follows its zero
  // byte.
  std::string text;
  // A code of -130 does not mean an empty list: OfflineBesideUsable expects it together with B.
  int result;
  // Compared in order, with a repeated serial expected once.
  std::vector<std::string> serials;
};

class DeviceList : public ::testing::TestWithParam<ParseCase> {};

TEST_P(DeviceList, YieldsTheUsableSerials) {
  const ParseCase& c = GetParam();
  // Starts non-empty so that a parser which only appends, or leaves the list alone on empty text,
  // fails.
  std::vector<std::string> serials = {"stale"};
  EXPECT_EQ(ZelnorCore_Adb_ParseDeviceList(c.text.data(), c.text.size(), &serials), c.result);
  EXPECT_EQ(serials, c.serials);
}

using namespace std::string_literals;

// In ServerMessages the first daemon line takes the heading's place; the next two lines hold no
// tab and yield nothing, leaving X1. Row names become test names, so they must be unique and
// alphanumeric.
INSTANTIATE_TEST_SUITE_P(
    Adb, DeviceList,
    ::testing::Values(
        ParseCase{"OneDevice", "List of devices attached\n0123456789ABCDEF\tdevice\n\n", 0, {"0123456789ABCDEF"}},
        ParseCase{"Unauthorized", "List of devices attached\n0123456789ABCDEF\tunauthorized\n\n", -130, {}},
        ParseCase{"OfflineBesideUsable", "List of devices attached\nA\toffline\nB\tdevice\n\n", -130, {"B"}},
        ParseCase{"Capitals", "List of devices attached\nX1\tDEVICE\nX2\tDeViCe\n", 0, {"X1", "X2"}},
        ParseCase{"CrLf", "List of devices attached\r\nX1\tdevice\r\nX2\tdevice\r\n\r\n", 0, {"X1", "X2"}},
        ParseCase{"NoFinalNewline", "List of devices attached\nX1\tdevice", 0, {"X1"}},
        ParseCase{"PrefixSerials", "List of devices attached\nABC\tdevice\nABC1\tdevice\n", 0, {"ABC", "ABC1"}},
        ParseCase{"ShellText", "List of devices attached\na;touch x\tdevice\n$(id)\tdevice\n", 0, {"a;touch x", "$(id)"}},
        // Only the first line is the heading, whatever it says.
        ParseCase{"HeadingOnly", "List of devices attached\n\n", 0, {}},
        ParseCase{"FirstLineIsSkipped", "X0\tdevice\nX1\tdevice\n", 0, {"X1"}},
        ParseCase{"Empty", "", 0, {}},
        ParseCase{"ServerMessages",
                  "* daemon not running; starting now at tcp:5037\n* daemon started successfully\n"
                  "List of devices attached\nX1\tdevice\n",
                  0,
                  {"X1"}},
        // Not two fields: ignored, as adb's -l form and junk are.
        ParseCase{"OtherShapes", "List\nX1\tdevice\textra\nX2 device\nX3\t\nX4\tdevice\n", -130, {"X4"}},
        ParseCase{"EmptySerial", "List\n\tdevice\nX1\tdevice\n", 0, {"X1"}},
        ParseCase{"SerialWithZeroByte", "List\nX\0Y\tdevice\nX1\tdevice\n"s, 0, {"X1"}},
        ParseCase{"ListedTwice", "List\nX1\tdevice\nX1\tdevice\n", 0, {"X1"}},
        ParseCase{"LoneCarriageReturnStays", "List\nX1\r\tdevice\n", 0, {"X1\r"}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
