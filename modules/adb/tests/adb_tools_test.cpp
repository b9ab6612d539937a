// adb's device list as the standalone server reads it (the first word of every line after the
// heading, whatever the device's state), and where the adb program is found.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "adb_tools.h"
#include "scoped_env.h"

namespace {

using namespace std::string_literals;

struct EveryCase {
  const char* name;
  std::string text;
  std::vector<std::string> serials;
  std::vector<std::string> ignored;
};

class EveryListed : public ::testing::TestWithParam<EveryCase> {};

TEST_P(EveryListed, YieldsEveryListedSerial) {
  const EveryCase& c = GetParam();
  std::vector<std::string> serials = {"stale"};
  std::vector<std::string> ignored = {"stale"};
  EXPECT_EQ(ZelnorCore_Adb_ParseDeviceList(c.text.data(), c.text.size(), &serials, AdbDeviceListRule::kEveryListed,
                                           &ignored),
            0);
  EXPECT_EQ(serials, c.serials);
  EXPECT_EQ(ignored, c.ignored);
}

INSTANTIATE_TEST_SUITE_P(
    Adb, EveryListed,
    ::testing::Values(
        EveryCase{"OneDevice", "List of devices attached\n0123456789ABCDEF\tdevice\n\n", {"0123456789ABCDEF"}, {}},
        // adb's start-up lines come before its heading: the first is taken for the heading,
        // the second is skipped as adb's own, and the heading's word is ignored.
        EveryCase{"DaemonLines",
                  "* daemon not running; starting now at tcp:5037\n* daemon started successfully\n"
                  "List of devices attached\nX1\tdevice\n",
                  {"X1"},
                  {"List"}},
        EveryCase{"CrLf", "List of devices attached\r\nX1\tdevice\r\nX2\tdevice\r\n\r\n", {"X1", "X2"}, {}},
        EveryCase{"AnyState", "List of devices attached\nA\toffline\nB\tunauthorized\nC\tdevice\n", {"A", "B", "C"}, {}},
        EveryCase{"WordEnds", "List\nX1 device\nX2\0junk\nX3\rjunk\nX4\n"s, {"X1", "X2", "X3", "X4"}, {}},
        EveryCase{"EmptyWords", "List\n\n\tdevice\n device\n\r\n", {}, {}},
        EveryCase{"NoFinalNewline", "List of devices attached\nX1\tdevice", {"X1"}, {}},
        EveryCase{"ListInsideAWord", "heading\nmyListX\tdevice\nX1\tdevice\n", {"X1"}, {"myListX"}},
        EveryCase{"ShellText", "List\na;touch\tdevice\n$(id)\tdevice\n", {"a;touch", "$(id)"}, {}},
        EveryCase{"HeadingOnly", "List of devices attached\n", {}, {}},
        EveryCase{"Empty", "", {}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// An executable file at path.
void MakeProgram(const std::string& path) {
  std::ofstream(path) << "#!/bin/sh\nexit 0\n";
  chmod(path.c_str(), 0755);
}

class Locator : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/adblocXXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    unlink((dir_ + "/adb").c_str());
    unlink((dir_ + "/other").c_str());
    rmdir(dir_.c_str());
  }
  std::string dir_;
};

TEST_F(Locator, ConfiguredAdbIsTheOnlyChoice) {
  MakeProgram(dir_ + "/adb");
  MakeProgram(dir_ + "/other");
  zelnor_test::ScopedEnv path("PATH", dir_.c_str());
  {
    zelnor_test::ScopedEnv adb("ZELNOR_ADB", (dir_ + "/other").c_str());
    EXPECT_EQ(ZelnorAdb_Locate(), dir_ + "/other");
  }
  {
    // Set but missing: nothing else is run in its place.
    zelnor_test::ScopedEnv adb("ZELNOR_ADB", (dir_ + "/missing").c_str());
    EXPECT_EQ(ZelnorAdb_Locate(), "");
  }
}

TEST_F(Locator, FallsBackToPath) {
  MakeProgram(dir_ + "/adb");
  zelnor_test::ScopedEnv adb("ZELNOR_ADB", nullptr);
  zelnor_test::ScopedEnv path("PATH", dir_.c_str());
  if (!ZelnorAdb_Processes().empty()) GTEST_SKIP() << "an adb of this user runs";
  EXPECT_EQ(ZelnorAdb_Locate(), dir_ + "/adb");
  zelnor_test::ScopedEnv empty("PATH", "/nonexistent");
  EXPECT_EQ(ZelnorAdb_Locate(), "");
}

}  // namespace
