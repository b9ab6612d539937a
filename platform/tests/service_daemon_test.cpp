// The real service backend against the real nxvdrsvc ($ZELNOR_BIN_DIR/nxvdrsvc).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "service/service.h"
#include "service/service_wire.h"
#include "service_peer.h"
#include "zelnor/unique_fd.h"

// Spawn hands this to posix_spawn, so the daemon starts with the test process's own environment.
extern char** environ;

namespace zelnor::platform {
namespace {

using namespace std::chrono_literals;

using Recorded = nxvdrsvc_peer::Control;

// Runs the daemon as a child process and talks to it both through ServiceManager and with raw
// requests on its socket. pids_ holds the children that have not been reaped yet: Spawn adds a
// pid, and WaitExit and Start remove it once waitpid has collected it.
class ServiceDaemonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* bin = getenv("ZELNOR_BIN_DIR");
    ASSERT_NE(bin, nullptr) << "run through ctest";
    bin_ = std::string(bin) + "/nxvdrsvc";
    ASSERT_EQ(access(bin_.c_str(), X_OK), 0) << bin_;
    path_ = ServiceSocketPath("nxvdrsvc");
    ASSERT_FALSE(path_.empty());
    const char* sandbox = getenv("ZELNOR_TEST_SANDBOX");
    // The test name keeps the captured output of different tests apart. Without a sandbox folder
    // the file goes to /tmp.
    out_ = std::string(sandbox ? sandbox : "/tmp") + "/nxvdrsvc-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".out";
  }

  void TearDown() override {
    // The pids left here are unreaped, so each number still belongs to our child. A reaped pid
    // could have been reused by another process. The blocking waitpid makes sure that the old
    // daemon is gone before the next test starts.
    for (pid_t pid : pids_) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
  }

  pid_t Spawn() {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Append mode lets two daemons of one test share the file without overwriting each other.
    // Standard error is not redirected.
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    // argv must end with a null pointer, and posix_spawn wants non-const strings, hence
    // bin_.data().
    std::vector<char*> argv = {bin_.data(), nullptr};
    pid_t pid = -1;
    int rc = posix_spawn(&pid, bin_.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns the error number instead of setting errno. A failed start must not reach
    // pids_, because kill with pid -1 in TearDown would signal all processes we may signal.
    if (rc != 0) return -1;
    pids_.push_back(pid);
    return pid;
  }

  // Exit status, or -1 when it is still running after the wait.
  int WaitExit(pid_t pid, std::chrono::seconds limit = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      // With WNOHANG, waitpid returns 0 while the child runs, so the loop polls every 10 ms. The
      // pid comes back once, when the child is reaped, and it has to leave pids_ at that moment.
      if (waitpid(pid, &status, WNOHANG) == pid) {
        std::erase(pids_, pid);
        // Death by a signal is reported as a shell does it: SIGKILL is 9, so the result is 137. A
        // normal exit gives the plain status.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(10ms);
    }
    // On a timeout the pid stays in pids_, so TearDown still ends the process.
    return -1;
  }

  // Starts the daemon and waits until it answers on its socket.
  pid_t Start() {
    pid_t pid = Spawn();
    if (pid < 0) return -1;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
      UniqueFd fd;
      // A successful connect is the sign of readiness; the probe connection is closed again when
      // fd leaves scope. This can't tell which process answered: with another daemon already
      // listening it would succeed at once.
      if (svcwire::ConnectUnix(path_, 100, &fd) == 0) return pid;
      int status = 0;
      // A daemon that exits during startup ends the wait early instead of using up the ten
      // seconds.
      if (waitpid(pid, &status, WNOHANG) == pid) {
        std::erase(pids_, pid);
        return -1;
      }
      std::this_thread::sleep_for(10ms);
    }
    return -1;
  }

  std::string Ask(const std::string& request) {
    std::string reply;
    // EXPECT rather than ASSERT, because the ASSERT macros return without a value and this
    // function returns a string. After a failure the caller therefore goes on with whatever reply
    // holds.
    EXPECT_EQ(svcwire::Exchange(path_, request, &reply, 5000), svcwire::ExchangeResult::Ok) << request;
    return reply;
  }

  std::vector<Recorded> History() { return nxvdrsvc_peer::ParseHistory(Ask("HISTORY\n")); }

  std::string Output() const {
    std::ifstream in(out_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  std::string bin_, path_, out_;
  std::vector<pid_t> pids_;
  std::unique_ptr<ServiceManager> scm_ = CreateServiceManager();
};

// With no socket present, Connect still succeeds, as it does not depend on the service.
// OpenService reports that the service does not exist, while Control reports that it is not
// active.
TEST_F(ServiceDaemonTest, NotInstalledWithoutDaemon) {
  EXPECT_EQ(scm_->Connect(), 0u);
  EXPECT_EQ(scm_->OpenService("nxvdrsvc"), kErrorServiceDoesNotExist);
  ServiceControlResult r = scm_->Control("nxvdrsvc", 129);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.lastError, kErrorServiceNotActive);
  EXPECT_EQ(r.currentState, kServiceStopped);
}

TEST_F(ServiceDaemonTest, ControlsAreAcceptedAndRecordedInOrder) {
  ASSERT_GT(Start(), 0);
  EXPECT_EQ(scm_->OpenService("nxvdrsvc"), 0u);

  // The daemon's times can be compared with ours because the steady clock on Linux is shared by
  // all processes. The two readings bracket the four controls: before <= first, and last <= after.
  const auto before = std::chrono::steady_clock::now();
  for (uint32_t code : {129u, 128u, 132u, 133u}) {
    ServiceControlResult r = scm_->Control("nxvdrsvc", code);
    EXPECT_TRUE(r.ok) << code;
    EXPECT_EQ(r.currentState, kServiceRunning);
  }
  const auto after = std::chrono::steady_clock::now();

  std::vector<Recorded> history = History();
  ASSERT_EQ(history.size(), 4u);
  EXPECT_EQ(history[0].code, 129u);
  EXPECT_EQ(history[1].code, 128u);
  EXPECT_EQ(history[2].code, 132u);
  EXPECT_EQ(history[3].code, 133u);
  EXPECT_GE(history[0].when, before);
  // Equal times are allowed, since two controls may fall on the same clock reading.
  for (size_t i = 1; i < history.size(); ++i) EXPECT_GE(history[i].when, history[i - 1].when);
  EXPECT_LE(history[3].when, after);

  // Its log is flushed per control, so it can be followed live.
  std::string out = Output();
  EXPECT_NE(out.find("control 129"), std::string::npos) << out;
  EXPECT_NE(out.find("control 128"), std::string::npos) << out;
}

TEST_F(ServiceDaemonTest, UnknownCodesAndRequestsAreRefused) {
  ASSERT_GT(Start(), 0);
  // The refused codes lie close around the accepted ones: 127 below 128, 130 and 131 in the gap
  // between 129 and 132, 134 above 133. 0 and 255 are further out.
  for (uint32_t code : {0u, 127u, 130u, 131u, 134u, 255u}) {
    ServiceControlResult r = scm_->Control("nxvdrsvc", code);
    EXPECT_FALSE(r.ok) << code;
    EXPECT_EQ(r.lastError, kErrorInvalidServiceControl) << code;
    // A refusal says nothing against the service itself, so the state stays running.
    EXPECT_EQ(r.currentState, kServiceRunning);
  }
  // An unknown verb gets error 1. A CONTROL whose number is missing, has a trailing letter or does
  // not fit in 32 bits gets 87, so a bad number is not cut down to a valid code.
  EXPECT_EQ(Ask("BOGUS\n"), "ERR 1 4\n");
  EXPECT_EQ(Ask("CONTROL\n"), "ERR 87 4\n");
  EXPECT_EQ(Ask("CONTROL 12x\n"), "ERR 87 4\n");
  EXPECT_EQ(Ask("CONTROL 99999999999\n"), "ERR 87 4\n");
  EXPECT_TRUE(History().empty()) << "refused controls are not recorded";
  // The daemon must still serve after all the bad requests.
  EXPECT_TRUE(scm_->Control("nxvdrsvc", 128).ok);
}

TEST_F(ServiceDaemonTest, KilledDaemonIsNotActiveAndANewOneTakesOver) {
  pid_t pid = Start();
  ASSERT_GT(pid, 0);
  kill(pid, SIGKILL);
  // Waiting for the death first matters: until then the old daemon could still answer. SIGKILL
  // also gives it no chance to remove its socket file.
  ASSERT_EQ(WaitExit(pid), 128 + SIGKILL);

  // The stale socket still says "installed", but nobody answers.
  EXPECT_EQ(scm_->OpenService("nxvdrsvc"), 0u);
  ServiceControlResult r = scm_->Control("nxvdrsvc", 129);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.lastError, kErrorServiceNotActive);
  EXPECT_EQ(r.currentState, kServiceStopped);

  ASSERT_GT(Start(), 0) << "a new daemon must replace the stale socket";
  EXPECT_TRUE(scm_->Control("nxvdrsvc", 129).ok);
}

TEST_F(ServiceDaemonTest, SecondDaemonRefusesToStart) {
  ASSERT_GT(Start(), 0);
  // Spawn and not Start, because Start's connect probe would be answered by the first daemon and
  // hide the exit of the second.
  pid_t second = Spawn();
  ASSERT_GT(second, 0);
  EXPECT_EQ(WaitExit(second), 1);
  EXPECT_TRUE(scm_->Control("nxvdrsvc", 128).ok) << "the first one must keep serving";
}

TEST_F(ServiceDaemonTest, SigtermStopsCleanlyAndRemovesTheSocket) {
  pid_t pid = Start();
  ASSERT_GT(pid, 0);
  kill(pid, SIGTERM);
  EXPECT_EQ(WaitExit(pid), 0);
  // A leftover socket file would still count as installed, so this answer shows that the daemon
  // removed it on its way out.
  EXPECT_EQ(scm_->OpenService("nxvdrsvc"), kErrorServiceDoesNotExist);
}

// A service that takes the connection but never answers must not hang the caller.
TEST_F(ServiceDaemonTest, SilentServiceTimesOut) {
  // No daemon runs in this test, so the socket's folder may not exist yet.
  std::filesystem::create_directories(std::filesystem::path(path_).parent_path());
  UniqueFd listener(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(listener.valid());
  struct sockaddr_un addr {};
  addr.sun_family = AF_UNIX;
  // Strictly less leaves room for the terminating zero, which comes from the zeroed addr and is
  // not copied by memcpy.
  ASSERT_LT(path_.size(), sizeof(addr.sun_path));
  std::memcpy(addr.sun_path, path_.data(), path_.size());
  ASSERT_EQ(bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0) << strerror(errno);
  // The kernel completes connections into the backlog without an accept call. The client therefore
  // connects, sends its request and waits for a reply that does not come.
  ASSERT_EQ(listen(listener.get(), 4), 0);

  ServiceControlResult r = scm_->Control("nxvdrsvc", 128);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.lastError, kErrorServiceRequestTimeout);
  // Closing a listening socket leaves its file behind, and that file would make the service look
  // installed to later tests.
  unlink(path_.c_str());
}

TEST_F(ServiceDaemonTest, UnusableRuntimeFolderIsAccessDenied) {
  // A copy is needed, because setenv may invalidate the pointer that getenv returned.
  const std::string saved = getenv("ZELNOR_RUNTIME_DIR") ? getenv("ZELNOR_RUNTIME_DIR") : "";
  // Folders can't be created under /proc, not even by root, so this also fails in a container.
  // scm_ already exists at this point, so the test also requires that the variable is looked up
  // again on later calls.
  setenv("ZELNOR_RUNTIME_DIR", "/proc/zelnor-no-such-folder", 1);
  EXPECT_EQ(scm_->Connect(), kErrorAccessDenied);
  EXPECT_EQ(scm_->OpenService("nxvdrsvc"), kErrorServiceDoesNotExist);
  setenv("ZELNOR_RUNTIME_DIR", saved.c_str(), 1);
  EXPECT_EQ(scm_->Connect(), 0u);
}

}  // namespace
}  // namespace zelnor::platform
