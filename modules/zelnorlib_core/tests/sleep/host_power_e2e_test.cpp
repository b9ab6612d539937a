// zelnor_host following logind: a private bus with a fake logind, the host started on it, a
// simulated tablet streaming from the Xorg dummy server. The system's suspend takes the core
// to sleep (and lets the system go once that is done), its resume brings the tablet back.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fake_logind.h"
#include "net_test_util.h"
#include "tablet_sim.h"
#include "velmar/velmar_protocol.h"
#include "xorg_dummy.h"
#include "zelnorlib/zelnorlib.h"

// Starts zelnor_host as a child process and judges it from outside: by its printed lines, its
// ports, the inhibitors it holds at the fake logind and the tablet's connections. The fake logind
// must run before the host is spawned, because the host gets its address through the environment.
// The test then announces suspend and resume and polls for the effects of each, since nothing
// reports back directly. TearDown ends the host with SIGTERM and expects an orderly exit.
extern char** environ;

namespace {

using namespace std::chrono_literals;
using tablet_sim::TabletSim;

// Tries once more after the deadline, so a condition that came true during the last pause still
// counts.
template <class Cond>
bool Eventually(Cond cond, std::chrono::milliseconds limit = 20s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return cond();
}

using core_test::Accepts;
using core_test::DiscoveryAnswers;

class HostFollowsLogind : public zelnor::testing::XorgDummyTest {
 protected:
  void SetUp() override {
    XorgDummyTest::SetUp();
    ASSERT_EQ(logind_.Start(), 0);
    const char* sandbox = std::getenv("ZELNOR_TEST_SANDBOX");
    out_ = std::string(sandbox ? sandbox : "/tmp") + "/zelnor_host.out";
    const char* bin = std::getenv("ZELNOR_BIN_DIR");
    const std::string host = std::string(bin ? bin : ".") + "/zelnor_host";

    // These go into this process's environment, which posix_spawn hands to the host through
    // environ; set after the spawn they would have no effect on it.
    setenv("ZELNOR_POWER", "real", 1);
    setenv("ZELNOR_POWER_BUS", logind_.Address().c_str(), 1);
    setenv("XDG_SESSION_ID", zelnor::testing::FakeLogind::SessionId(), 1);
    setenv("ZELNOR_DISPLAY", "real", 1);
    setenv("ZELNOR_CAPTURE", "real", 1);
    setenv("ZELNOR_WINVER", "6.1", 1);
    setenv("ZELNOR_SERVICE", "sim", 1);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // O_TRUNC empties the file, so text left by an earlier run cannot satisfy Printed.
    posix_spawn_file_actions_addopen(&actions, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    char* argv[] = {const_cast<char*>(host.c_str()), const_cast<char*>("--auto-code"), const_cast<char*>("1234"),
                    nullptr};
    ASSERT_EQ(posix_spawn(&pid_, host.c_str(), &actions, nullptr, argv, environ), 0) << host;
    posix_spawn_file_actions_destroy(&actions);
    ASSERT_TRUE(Printed("core started")) << Output();
  }
  void TearDown() override {
    for (auto& sim : sims_) sim->Stop();
    // pid_ starts as -1, and kill with -1 would signal every process this one may signal.
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status = 0;
      waitpid(pid_, &status, 0);
      // The host has to handle SIGTERM and return 0; being killed by the signal fails here.
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "zelnor_host ended with " << status;
      EXPECT_TRUE(Printed("core stopped")) << Output();
    }
    logind_.Stop();
  }

  // Reads the whole file again on each call; a file that does not exist yet gives an empty string.
  std::string Output() const {
    std::ifstream in(out_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // Counts from the start of the host's output, so a line printed before the call counts too.
  bool Printed(const std::string& text, int times = 1) const {
    return Eventually([&] {
      const std::string out = Output();
      int n = 0;
      for (size_t at = out.find(text); at != std::string::npos; at = out.find(text, at + 1)) ++n;
      return n >= times;
    });
  }

  // Admitted with the host's code, started on the first display, pictures coming.
  TabletSim& StreamingTablet() {
    // The vector holds pointers, so the returned reference stays valid when another tablet is
    // added.
    auto& sim = *sims_.emplace_back(std::make_unique<TabletSim>());
    EXPECT_EQ(sim.EnableVideo(), 0);
    EXPECT_EQ(sim.Connect(tablet_sim::ConnectOptions{}), 0) << sim.LastError();
    uint32_t autoAdmission = 0;
    VELMAR_RESPONSE_RESULT result{};
    tablet_sim::ServerInfo info;
    EXPECT_EQ(sim.Certify(&autoAdmission), 0) << sim.LastError();
    EXPECT_EQ(sim.Confirm(CERTIFICATION_TYPE_AUTO, u"sleepy tablet", u"1234", &result), 0) << sim.LastError();
    EXPECT_EQ(result.result, RESULT_SUCCESS);
    EXPECT_EQ(sim.SetDevice(tablet_sim::DeviceInfo{}, &result), 0) << sim.LastError();
    EXPECT_EQ(sim.GetSrvInfo(&info), 0) << sim.LastError();
    // front() below needs at least one display.
    if (info.displays.empty()) {
      ADD_FAILURE() << "no display";
      return sim;
    }
    const auto monitor = static_cast<uint16_t>(info.displays.front().monitorIndex);
    EXPECT_EQ(sim.SetResolution(RESOLUTION_INFO{1280, 800, 2, monitor}, &result), 0) << sim.LastError();
    EXPECT_EQ(sim.Start(&result), 0) << sim.LastError();
    EXPECT_EQ(sim.ViewChanged(VELMAR_SCREEN_DISPLAY_PAGE), 0);
    EXPECT_EQ(sim.WaitFrames(3, 30000), 0) << sim.LastError();
    return sim;
  }

  zelnor::testing::FakeLogind logind_;
  std::string out_;
  pid_t pid_ = -1;
  std::vector<std::unique_ptr<TabletSim>> sims_;
};

TEST_F(HostFollowsLogind, SuspendSleepsTheCoreAndResumeWakesIt) {
  ASSERT_TRUE(Printed("following power and session events")) << Output();
  // The host must hold its inhibitor before the suspend is announced, or its release later would
  // prove nothing.
  ASSERT_TRUE(Eventually([&] { return logind_.InhibitorsHeld() == 1; }));
  TabletSim& first = StreamingTablet();

  ASSERT_EQ(logind_.EmitPrepareForSleep(true), 0);
  for (VELMAR_PORT_TYPE port : tablet_sim::kAllConnections)
    EXPECT_EQ(first.WaitClosed(port, 20000), 0) << "connection " << port << " still open";
  EXPECT_TRUE(Printed("Suspend event, request SLEEP")) << Output();
  // Without the virtual display's control device its switch-off fails, and sleep says so.
  EXPECT_TRUE(Printed("SLEEP result ")) << Output();
  EXPECT_TRUE(Printed("type " + std::to_string(ZELNOR_NOTI_TYPE_INITIALIZE) + ", subtype " +
                      std::to_string(ZELNOR_NOTI_SUBTYPE_INITIALIZE_STOP)))
      << Output();
  // The control port must refuse new connections as well, not just drop the old ones.
  EXPECT_FALSE(Accepts(VELMAR_PORT_BASE + VELMAR_PORT_TYPE_CONTROL));
  // The system may sleep now.
  EXPECT_TRUE(Eventually([&] { return logind_.InhibitorsHeld() == 0; }));

  ASSERT_EQ(logind_.EmitPrepareForSleep(false), 0);
  EXPECT_TRUE(Printed("WAKE result 0")) << Output();
  EXPECT_TRUE(Eventually([] { return DiscoveryAnswers(); }));
  // Held again, so that the next suspend also waits for the core.
  EXPECT_TRUE(Eventually([&] { return logind_.InhibitorsHeld() == 1; }));
  // A new tablet goes through the whole admission; the checks inside show that pictures flow
  // again.
  StreamingTablet();
}

}  // namespace
