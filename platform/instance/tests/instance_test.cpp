// The single-instance lock and the running instance's window socket, between this process and
// a peer program (instance_test_peer) as a first or second start.
#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/platform_env.h"
#include "fake_program.h"
#include "instance/instance.h"
#include "instance_test_peer.h"
#include "log_capture.h"

namespace inst = zelnor::platform::instance;
using inst::MutexResult;
using inst::WindowRequest;

namespace {

constexpr const char* kTitle = "Zelnor Windows Server";

std::string PeerPath() {
  const char* dir = std::getenv("ZELNOR_BIN_DIR");
  return std::string(dir ? dir : ".") + "/instance_test_peer";
}

// Starts the peer with args and returns its report line (empty when it gave none).
std::string RunPeer(zelnor_test::FakeProgram* peer, std::vector<std::string> args) {
  args.insert(args.begin(), PeerPath());
  std::string ready;
  if (peer->Start(args, &ready) != 0) return "";
  return ready;
}

// Ends the peer as a crash would: no destructor, no Stop.
void KillPeer(zelnor_test::FakeProgram* peer) {
  ASSERT_TRUE(peer->Running());
  ::kill(peer->Pid(), SIGKILL);
  peer->Stop();  // reaps it
}

// One raw line to the window socket of name; its answer, empty when none came.
std::string RawRequest(const std::string& name, const std::string& line) {
  return zelnor_test::ControlCommand(inst::InstancePath(name, ".sock"), line);
}

bool SameRequest(const WindowRequest& a, const WindowRequest& b) {
  return a.kind == b.kind && a.msg == b.msg && a.wParam == b.wParam && a.lParam == b.lParam;
}

// Records what the listener hands on; the callback runs on the listener's thread.
class Recorder {
 public:
  inst::WindowRequestCallback Callback() {
    return [this](const WindowRequest& r) {
      std::lock_guard<std::mutex> lock(mu_);
      seen_.push_back(r);
    };
  }
  std::vector<WindowRequest> Seen() {
    std::lock_guard<std::mutex> lock(mu_);
    return seen_;
  }

 private:
  std::mutex mu_;
  std::vector<WindowRequest> seen_;
};

TEST(NamedMutex, FirstAndSecondInstanceAcrossProcesses) {
  inst::NamedMutex first;
  ASSERT_EQ(first.Create("Velmar_Srv"), MutexResult::Created);
  EXPECT_TRUE(first.Held());
  {
    zelnor_test::FakeProgram second;
    EXPECT_EQ(RunPeer(&second, {"hold", "Velmar_Srv"}), "exists");
  }
  // Another name is another mutex.
  {
    zelnor_test::FakeProgram other;
    EXPECT_EQ(RunPeer(&other, {"hold", "Other_Srv"}), "created");
  }
  first.Release();
  EXPECT_FALSE(first.Held());

  zelnor_test::FakeProgram holder;
  ASSERT_EQ(RunPeer(&holder, {"hold", "Velmar_Srv"}), "created");
  EXPECT_EQ(first.Create("Velmar_Srv"), MutexResult::AlreadyExists);
  EXPECT_FALSE(first.Held());
  // The holder dies without releasing: the kernel drops its lock, no stale lock remains.
  KillPeer(&holder);
  EXPECT_EQ(first.Create("Velmar_Srv"), MutexResult::Created);
  // A held object refuses a second Create and keeps its lock.
  EXPECT_EQ(first.Create("Velmar_Srv"), MutexResult::Failed);
  EXPECT_TRUE(first.Held());
  zelnor_test::FakeProgram late;
  EXPECT_EQ(RunPeer(&late, {"hold", "Velmar_Srv"}), "exists");
}

// Failures leave nothing held: the program then starts as a first instance.
TEST(NamedMutex, FailsWithoutRuntimeFolderOrUsableFile) {
  const std::string runtime = zelnor::platform::RuntimeDir();
  ASSERT_FALSE(runtime.empty());
  ASSERT_EQ(::mkdir((runtime + "/Dir_Srv.lock").c_str(), 0700), 0);
  for (const char* name : {"", ".", "..", "a/b", "Dir_Srv"}) {
    SCOPED_TRACE(name);
    inst::NamedMutex m;
    EXPECT_EQ(m.Create(name), MutexResult::Failed);
    EXPECT_FALSE(m.Held());
  }
  // No runtime folder: ours cannot be created under a regular file.
  ASSERT_EQ(::setenv("ZELNOR_RUNTIME_DIR", "/dev/null/zelnor", 1), 0);
  inst::NamedMutex m;
  EXPECT_EQ(m.Create("Velmar_Srv"), MutexResult::Failed);
  EXPECT_FALSE(inst::FindWindowByTitle("Velmar_Srv", kTitle));
  inst::InstanceListener listener;
  EXPECT_EQ(listener.Start("Velmar_Srv", kTitle, [](const WindowRequest&) {}), inst::kInstanceErrNoPath);
  ASSERT_EQ(::setenv("ZELNOR_RUNTIME_DIR", runtime.c_str(), 1), 0);
  EXPECT_EQ(m.Create("Velmar_Srv"), MutexResult::Created);
}

class WindowSocket : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(listener_.Start("Velmar_Srv", kTitle, recorder_.Callback()), 0); }

  Recorder recorder_;
  inst::InstanceListener listener_;
};

struct FindCase {
  const char* name;
  const char* socketName;
  const char* title;
  bool found;
};

class FindByTitle : public WindowSocket, public ::testing::WithParamInterface<FindCase> {};

TEST_P(FindByTitle, AnswersOnlyForItsOwnTitle) {
  const FindCase& c = GetParam();
  EXPECT_EQ(inst::FindWindowByTitle(c.socketName, c.title), c.found);
  // Show and post go to the same window only.
  EXPECT_EQ(inst::ShowInstanceWindow(c.socketName, c.title), c.found);
  EXPECT_EQ(inst::PostInstanceMessage(c.socketName, c.title, 0x800, 0, 0), c.found);
  EXPECT_EQ(recorder_.Seen().size(), c.found ? 2u : 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Titles, FindByTitle,
    ::testing::Values(FindCase{"RightTitle", "Velmar_Srv", kTitle, true},
                      FindCase{"OtherTitle", "Velmar_Srv", "Zelnor PC Program", false},
                      FindCase{"TitlePrefix", "Velmar_Srv", "Zelnor Windows", false},
                      FindCase{"TitleWithTrailingSpace", "Velmar_Srv", "Zelnor Windows Server ", false},
                      FindCase{"EmptyTitle", "Velmar_Srv", "", false},
                      FindCase{"TitleWithLineEnd", "Velmar_Srv", "Zelnor Windows Server\nFIND x", false},
                      FindCase{"NoSocket", "Other_Srv", kTitle, false},
                      FindCase{"BadName", "../Velmar_Srv", kTitle, false}),
    [](const auto& info) { return std::string(info.param.name); });

// Step 3 of a second start, run by another process: it finds the window, has it shown, and its
// posts arrive in order with their parameters.
TEST_F(WindowSocket, SecondStartIsHandedToTheRunningInstanceInOrder) {
  inst::NamedMutex mutex;
  ASSERT_EQ(mutex.Create("Velmar_Srv"), MutexResult::Created);
  constexpr int kPosts = 20;
  zelnor_test::FakeProgram second;
  EXPECT_EQ(RunPeer(&second, {"second", "Velmar_Srv", kTitle, std::to_string(kPosts)}),
            "exists find=1 show=1 posted=20");

  std::vector<WindowRequest> expected(1);  // Show first
  for (int i = 0; i < kPosts; ++i) expected.push_back(zelnor_test::PeerPost(i));
  const std::vector<WindowRequest> seen = recorder_.Seen();
  ASSERT_EQ(seen.size(), expected.size());
  for (size_t i = 0; i < seen.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(SameRequest(seen[i], expected[i]))
        << static_cast<int>(seen[i].kind) << " " << seen[i].msg << " " << seen[i].wParam << " " << seen[i].lParam;
  }
}

// Lines that are not a request for our window change nothing, and the listener serves on.
TEST_F(WindowSocket, RefusesMalformedRequests) {
  const std::string title(kTitle);
  for (const std::string& line : std::vector<std::string>{"HELLO", "FIND", "SHOW", "show " + title, "POST 2048 0 " + title, "POST 2048 0 0",
        "POST x 0 0 " + title, "POST 2048 0 1.5 " + title, "POST 4294967296 0 0 " + title,
        "POST -1 0 0 " + title, "POST 2048 18446744073709551616 0 " + title, "POST 2048  0 0 " + title,
        "POST 2048 0 9223372036854775808 " + title}) {
    SCOPED_TRACE(line);
    EXPECT_EQ(RawRequest("Velmar_Srv", line), "NO");
  }
  // An over-long line without its end is dropped without an answer.
  EXPECT_EQ(RawRequest("Velmar_Srv", std::string(5000, 'F')), "");
  EXPECT_TRUE(recorder_.Seen().empty());

  EXPECT_EQ(RawRequest("Velmar_Srv", "POST 4294967295 0 -9223372036854775808 " + title), "OK");
  ASSERT_EQ(recorder_.Seen().size(), 1u);
  EXPECT_EQ(recorder_.Seen()[0].msg, 4294967295u);
  EXPECT_EQ(recorder_.Seen()[0].lParam, INT64_MIN);
}

// A program that crashed leaves its socket file: finding counts it as no window, and the next
// listener replaces it. A live listener is never replaced.
TEST(WindowSocketFile, StaleFileFromACrashIsNoWindowAndIsReplaced) {
  zelnor_test::FakeProgram crashed;
  ASSERT_EQ(RunPeer(&crashed, {"hold", "Velmar_Srv", kTitle}), "created listening");
  EXPECT_TRUE(inst::FindWindowByTitle("Velmar_Srv", kTitle));
  inst::InstanceListener second;
  EXPECT_EQ(second.Start("Velmar_Srv", kTitle, [](const WindowRequest&) {}), inst::kInstanceErrInUse);
  EXPECT_FALSE(second.Running());

  KillPeer(&crashed);
  struct stat st {};
  ASSERT_EQ(::lstat(inst::InstancePath("Velmar_Srv", ".sock").c_str(), &st), 0);
  EXPECT_FALSE(inst::FindWindowByTitle("Velmar_Srv", kTitle));
  EXPECT_FALSE(inst::ShowInstanceWindow("Velmar_Srv", kTitle));

  Recorder recorder;
  ASSERT_EQ(second.Start("Velmar_Srv", kTitle, recorder.Callback()), 0);
  EXPECT_TRUE(inst::FindWindowByTitle("Velmar_Srv", kTitle));
  EXPECT_TRUE(inst::ShowInstanceWindow("Velmar_Srv", kTitle));
  EXPECT_EQ(second.Start("Velmar_Srv", kTitle, recorder.Callback()), inst::kInstanceErrStarted);
  second.Stop();
  // Stop removes its own file, and a later Stop does nothing.
  EXPECT_NE(::lstat(inst::InstancePath("Velmar_Srv", ".sock").c_str(), &st), 0);
  second.Stop();
  EXPECT_FALSE(inst::FindWindowByTitle("Velmar_Srv", kTitle));
  EXPECT_EQ(recorder.Seen().size(), 1u);
}

// A running program that accepts but never answers (hung) is no window after the time-out.
TEST(WindowSocketFile, SilentPeerCountsAsNoWindow) {
  const std::string path = inst::InstancePath("Velmar_Srv", ".sock");
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  EXPECT_FALSE(inst::FindWindowByTitle("Velmar_Srv", kTitle));
  ::close(fd);
}

// Stop ends the thread while a client holds a connection and never sends its line.
TEST(WindowSocketStop, StopsWithASilentClientConnected) {
  inst::InstanceListener listener;
  ASSERT_EQ(listener.Start("Velmar_Srv", kTitle, [](const WindowRequest&) {}), 0);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", inst::InstancePath("Velmar_Srv", ".sock").c_str());
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Sent without its end: the listener is inside the request, waiting for the rest.
  ASSERT_EQ(::send(fd, "FIND ", 5, MSG_NOSIGNAL), 5);
  // Our send queue empties when the listener has taken the bytes.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  int queued = 5;
  while (::ioctl(fd, SIOCOUTQ, &queued) == 0 && queued > 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  ASSERT_EQ(queued, 0);
  listener.Stop();
  EXPECT_FALSE(listener.Running());
  // The client sees its connection closed, not an answer.
  char c;
  EXPECT_EQ(::recv(fd, &c, 1, 0), 0);
  ::close(fd);
}

// The callback runs on the listener's thread: a Stop from there is refused, not a self-join.
TEST(WindowSocketStop, StopFromTheCallbackIsRefused) {
  inst::InstanceListener listener;
  zelnor_test::LogCapture capture(DBG_ERR);
  ASSERT_EQ(listener.Start("Velmar_Srv", kTitle, [&listener](const WindowRequest&) { listener.Stop(); }), 0);
  EXPECT_TRUE(inst::ShowInstanceWindow("Velmar_Srv", kTitle));
  EXPECT_NE(capture.Stop().find("called from the listener's callback; not stopping"), std::string::npos);
  EXPECT_TRUE(inst::FindWindowByTitle("Velmar_Srv", kTitle));
  listener.Stop();
  EXPECT_FALSE(listener.Running());
}

}  // namespace
