// The tablet_sim program's tunnel options: what it refuses before it signs in, and a server
// that is not there. The run against the PC is the end-to-end test of the tunnel.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <ostream>
#include <string>

#include "program_run.h"

namespace {

using tablet_sim_test::ProgramRun;
using tablet_sim_test::RunProgram;

// One run of the program: what is put into the environment, the shell words it gets, and the exit
// status and text it has to give back. The name serves twice, for PrintTo and, with its
// punctuation replaced, as the suffix of the test's name.
struct CliCase {
  const char* name;
  // gtest finds this by the argument's type; without it a failing case would be shown as the raw
  // bytes of the struct.
  friend void PrintTo(const CliCase& c, std::ostream* os) { *os << c.name; }
  const char* token;      // TABLET_SIM_TOKEN; null: unset
  const char* port;       // ZELNOR_XMPP_PORT; null: unset
  std::string arguments;  // shell words
  int status;
  // Searched with find, so a part of a line is enough, such as "usage:".
  const char* line;  // a line the output must hold
};

class TunnelCli : public ::testing::TestWithParam<CliCase> {};

// The settings travel through the environment of the test process itself. Both variables that
// differ between cases are set or unset each time, so that no value is left over from the case
// before.
TEST_P(TunnelCli, Runs) {
  const CliCase& c = GetParam();
  // Nothing of the machine's tunnel settings; a server that is not there.
  for (const char* name : {"ZELNOR_XMPP_CA_FILE", "ZELNOR_ICE_ADDRESSES", "ZELNOR_XMPP_CAPS_HOST"}) unsetenv(name);
  setenv("ZELNOR_XMPP_SERVER", "127.0.0.1", 1);
  if (c.token) setenv("TABLET_SIM_TOKEN", c.token, 1); else unsetenv("TABLET_SIM_TOKEN");
  if (c.port) setenv("ZELNOR_XMPP_PORT", c.port, 1); else unsetenv("ZELNOR_XMPP_PORT");
  const ProgramRun run = RunProgram(c.arguments);
  EXPECT_EQ(run.status, c.status) << run.output;
  EXPECT_NE(run.output.find(c.line), std::string::npos) << run.output;
  // The literal has to stay the same as kToken: if only one of them changed, this check would pass
  // whatever the program printed.
  EXPECT_EQ(run.output.find("secret-token"), std::string::npos) << "the token was printed:\n" << run.output;
}

constexpr const char* kToken = "secret-token";

// In this table status 2 goes with a command line that is refused as a whole, and status 1 with a
// step that failed, whose name stands before "FAILED".
INSTANTIATE_TEST_SUITE_P(
    Options, TunnelCli,
    ::testing::Values(
        CliCase{"no token", nullptr, "1", "--tunnel alice@localhost", 1,
                "tablet_sim: prepare: FAILED: TABLET_SIM_TOKEN holds no token"},
        CliCase{"a bad port", kToken, "x", "--tunnel alice@localhost", 1,
                "tablet_sim: prepare: FAILED: ZELNOR_XMPP_PORT 'x' is no port"},
        CliCase{"USB and tunnel at once", kToken, "1", "--tunnel alice@localhost --usb /tmp/x", 2,
                "--usb and --tunnel exclude each other"},
        CliCase{"a bad stream list", kToken, "1", "--tunnel alice@localhost --tunnel-streams 0,x", 2, "usage:"},
        CliCase{"no account", kToken, "1", "--tunnel localhost", 1,
                "connect: FAILED: TunnelLink::SignIn: the account 'localhost' is no user@domain"},
        CliCase{"discover is Wi-Fi's", kToken, "1", "--tunnel alice@localhost --steps discover", 1,
                "discover: FAILED: a tunnel tablet finds the PC by its presence"},
        CliCase{"show without the tunnel", kToken, "1", "--steps show:away", 1,
                "show:away: FAILED: show: is a presence of the tunnel"},
        CliCase{"a bad show", kToken, "1", "--tunnel alice@localhost --steps show:gone", 1,
                "show:gone: FAILED: bad show 'gone'"},
        CliCase{"no server", kToken, "1", "--tunnel alice@localhost", 1,
                "connect: FAILED: TunnelLink::SignIn: sign-in as alice@localhost failed: cannot connect to the server"}),
    [](const ::testing::TestParamInfo<CliCase>& info) {
      // gtest takes only letters, digits and underscores here: "discover is Wi-Fi's" becomes
      // "discover_is_Wi_Fi_s". Two names that differ only in punctuation would collide. The cast
      // is needed because isalnum is undefined for negative char values.
      std::string name;
      for (const char* p = info.param.name; *p; ++p) name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
      return name;
    });

}  // namespace
