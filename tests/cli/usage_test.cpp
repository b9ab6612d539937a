// The command-line programs' usage: asked for with --help it goes to stdout and the program
// ends with status 0; after an argument it does not know, to stderr with status 2.
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "program_output.h"

namespace {

using zelnor_test::RunProgram;
using zelnor_test::Streams;

struct UsageCase {
  const char* program;
  friend void PrintTo(const UsageCase& c, std::ostream* os) { *os << c.program; }
  const char* usage;  // a part of its usage text
};

class Usage : public testing::TestWithParam<UsageCase> {};

TEST_P(Usage, AskedForOnStdoutAfterABadArgumentOnStderr) {
  const auto help = RunProgram(GetParam().program, "--help", Streams::kStdout);
  EXPECT_EQ(help.status, 0) << help.output;
  EXPECT_NE(help.output.find(GetParam().usage), std::string::npos) << help.output;
  EXPECT_EQ(RunProgram(GetParam().program, "--help", Streams::kStderr).output, "");

  const auto bad = RunProgram(GetParam().program, "--no-such-option", Streams::kStderr);
  EXPECT_EQ(bad.status, 2) << bad.output;
  EXPECT_NE(bad.output.find(GetParam().usage), std::string::npos) << bad.output;
  EXPECT_EQ(RunProgram(GetParam().program, "--no-such-option", Streams::kStdout).output, "");
}

INSTANTIATE_TEST_SUITE_P(
    Programs, Usage,
    testing::Values(UsageCase{"nxvdrsvc", "nxvdrsvc [--socket PATH]"},
                    UsageCase{"nxvdrbus", "nxvdrbus [--display NAME] [--no-x]"},
                    UsageCase{"nxvdr_displayport", "usage: nxvdr_displayport [--display NAME]"},
                    UsageCase{"zelnor_host", "usage: zelnor_host [--for SECONDS]"},
                    UsageCase{"zelnor_reg", "usage: zelnor_reg query KEY [VALUE]"},
                    UsageCase{"zelnor_art_skingen", "zelnor_art_skingen <symbol folder> <output folder>"}),
    [](const auto& info) { return std::string(info.param.program); });

}  // namespace
