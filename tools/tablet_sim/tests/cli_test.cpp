// The tablet_sim program as run.sh and people run it: one line per step, exit status 0 only
// when every step passed.
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <ostream>
#include <string>

#include "fake_pc.h"

namespace {

struct ProgramRun {
  int status = -1;
  std::string output;
};

ProgramRun RunProgram(const std::string& arguments) {
  const char* bin = std::getenv("ZELNOR_BIN_DIR");
  const std::string command = std::string(bin ? bin : ".") + "/tablet_sim " + arguments + " 2>&1";
  ProgramRun run;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return run;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) run.output.append(buffer, n);
  const int status = pclose(pipe);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

std::vector<uint8_t> GoodReply() {
  BROADCAST_DATA data;
  std::memset(&data, 0, sizeof data);
  data.magic0 = VELMAR_BROADCAST_MAGIC0;
  data.magic1 = VELMAR_BROADCAST_MAGIC1;
  std::memcpy(data.computerName, u"ZELNOR-PC", 9 * 2);
  data.OS_ver_major = 6;
  data.OS_ver_minor = 1;
  const auto* bytes = reinterpret_cast<const uint8_t*>(&data);
  return {bytes, bytes + sizeof data};
}

struct CliCase {
  const char* name;
  friend void PrintTo(const CliCase& c, std::ostream* os) { *os << c.name; }
  bool withPc;  // a discovery responder and the five listeners
  const char* arguments;
  int status;
  std::vector<const char*> lines;  // each must be in the output
};

class Cli : public testing::TestWithParam<CliCase> {};

TEST_P(Cli, ReportsEachStep) {
  std::optional<fake_pc::DiscoveryResponder> responder;
  std::optional<fake_pc::Listeners> listeners;
  if (GetParam().withPc) {
    responder.emplace(GoodReply());
    listeners.emplace();
  }
  const ProgramRun run = RunProgram(GetParam().arguments);
  EXPECT_EQ(run.status, GetParam().status) << run.output;
  for (const char* line : GetParam().lines) {
    EXPECT_NE(run.output.find(line), std::string::npos) << line << "\n" << run.output;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Tablet, Cli,
    testing::Values(
        CliCase{"DiscoverConnectWaitStop", true,
                "--discover-to 127.0.0.1 --source 127.0.0.2 --timeout 300 --steps discover,connect,wait:1,stop", 0,
                {"tablet_sim: discover: ok: \"ZELNOR-PC\" from 127.0.0.1:5111, OS 0 6.1",
                 "tablet_sim: connect: ok: control, data, sound, hid, cursor to 127.0.0.1 from 127.0.0.2",
                 "tablet_sim: wait:1: ok: 1 s, 5 connections open", "tablet_sim: stop: ok",
                 "tablet_sim: all 4 steps passed"}},
        CliCase{"RequestWithoutAnswer", true, "--server 127.0.0.1 --timeout 200 --steps connect,certify,stop", 1,
                {"tablet_sim: connect: ok",
                 "tablet_sim: certify: FAILED: TabletSim::Certify: no response to VELMAR_MINOR_CERTIFICATION within "
                 "200 ms"}},
        CliCase{"NoPc", false, "--discover-to 127.0.0.1 --timeout 200 --steps discover", 1,
                {"tablet_sim: discover: FAILED: TabletSim::Discover: no reply to the probe sent to 127.0.0.1:5111"}},
        CliCase{"UnknownStep", false, "--steps connect,fly", 2, {"unknown step 'fly'", "usage:"}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
