// The command-line programs' usage: asked for with --help it goes to stdout and the program
// ends with status 0; after an argument it does not know, to stderr with status 2.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <ostream>
#include <sstream>
#include <string>

namespace {

struct ProgramRun {
  int status = -1;  // -1 when it did not exit normally
  std::string out;
  std::string err;
};

// $ZELNOR_BIN_DIR/<program> with one argument.
ProgramRun RunProgram(const std::string& program, const std::string& argument) {
  const char* bin = std::getenv("ZELNOR_BIN_DIR");
  const std::string errPath = testing::TempDir() + "/" + program + ".err";
  const std::string command =
      std::string(bin ? bin : ".") + "/" + program + " " + argument + " </dev/null 2>" + errPath;
  ProgramRun run;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return run;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) run.out.append(buffer, n);
  const int status = pclose(pipe);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  std::ostringstream err;
  err << std::ifstream(errPath).rdbuf();
  run.err = err.str();
  return run;
}

struct UsageCase {
  const char* program;
  friend void PrintTo(const UsageCase& c, std::ostream* os) { *os << c.program; }
  const char* usage;  // a part of its usage text
};

class Usage : public testing::TestWithParam<UsageCase> {};

TEST_P(Usage, AskedForOnStdoutAfterABadArgumentOnStderr) {
  const ProgramRun help = RunProgram(GetParam().program, "--help");
  EXPECT_EQ(help.status, 0) << help.err;
  EXPECT_NE(help.out.find(GetParam().usage), std::string::npos) << help.out;
  EXPECT_EQ(help.err, "");

  const ProgramRun bad = RunProgram(GetParam().program, "--no-such-option");
  EXPECT_EQ(bad.status, 2) << bad.err;
  EXPECT_NE(bad.err.find(GetParam().usage), std::string::npos) << bad.err;
  EXPECT_EQ(bad.out, "");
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
