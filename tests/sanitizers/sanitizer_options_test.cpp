// The sanitizers' options come with every test, not from test.sh: a program run through the
// test runner gets the same leak check (on, with tests/lsan.supp) whether ctest was started by
// test.sh or by hand from a shell that sets none of the options.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ostream>
#include <string>

#include "program_output.h"

namespace {

// leak_probe <kind>, run as ctest runs a test (cmake/run-test.sh), in this test's environment
// or in one without any sanitizer option, as a developer's shell has.
zelnor_test::ProgramRun RunProbe(const std::string& kind, bool without_options) {
  const std::string sandbox = std::string(std::getenv("ZELNOR_TEST_SANDBOX")) + "/probe";
  std::string command;
  if (without_options) {
    command = "env -u ASAN_OPTIONS -u LSAN_OPTIONS -u UBSAN_OPTIONS -u TSAN_OPTIONS ";
  }
  command += std::string(std::getenv("ZELNOR_RUN_TEST")) + " '" + sandbox + "' '" +
             std::getenv("ZELNOR_BIN_DIR") + "/leak_probe' " + kind + " </dev/null 2>&1";
  return zelnor_test::RunCommand(command);
}

struct LeakCase {
  const char* kind;
  friend void PrintTo(const LeakCase& c, std::ostream* os) { *os << c.kind; }
  bool reported;  // the leak check fails the program
};

class LeakCheck : public testing::TestWithParam<LeakCase> {};

TEST_P(LeakCheck, TheSameFromTestShAndByHand) {
  for (const bool by_hand : {false, true}) {
    SCOPED_TRACE(by_hand ? "no sanitizer option in the environment" : "this test's environment");
    const auto run = RunProbe(GetParam().kind, by_hand);
    EXPECT_EQ(run.status != 0, GetParam().reported) << run.output;
    EXPECT_EQ(run.output.find("detected memory leaks") != std::string::npos,
              GetParam().reported)
        << run.output;
  }
}

INSTANTIATE_TEST_SUITE_P(Blocks, LeakCheck,
                         testing::Values(LeakCase{"own", true},          // the check is on
                                         LeakCase{"fontconfig", false},  // its suppressions read
                                         LeakCase{"none", false}),
                         [](const auto& info) { return std::string(info.param.kind); });

}  // namespace
