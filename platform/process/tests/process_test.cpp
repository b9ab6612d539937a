// Child processes: argument vectors, working folder, output file, descriptors, bounded waits,
// reaping of children that outlived their wait, and the scan of processes by executable.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "proc_files.h"
#include "process/process.h"

namespace {

namespace proc = zelnor::platform::process;
using namespace std::chrono_literals;

// Polls every 5 ms and asks once more after the deadline, so a condition that came true during the
// last sleep still counts, and a limit of zero still gets one check.
template <class Cond>
bool Eventually(Cond cond, std::chrono::milliseconds limit = 20s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return cond();
}

using zelnor_test::ProcState;
using zelnor_test::ReadAll;

class Process : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* base = std::getenv("ZELNOR_TEST_SANDBOX");
    std::string pattern = std::string(base ? base : "/tmp") + "/procXXXXXX";
    // mkdtemp writes the chosen letters over the X's in place, so it needs a writable buffer;
    // afterwards pattern holds the real path.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  // Reaps what a test left behind and has ended by now. It does not block, so a child that is
  // still running stays in the list.
  void TearDown() override { proc::ReapLeftovers(); }

  // Runs sh -c script with args and returns its exit code (or -1000 when it did not end).
  int RunShell(const std::string& script, const std::vector<std::string>& args, const std::string& out,
               const std::string& workingDir = "") {
    proc::SpawnOptions o;
    o.program = "/bin/sh";
    // sh -c takes the first word after the script as $0. The extra "sh" fills that place, so args
    // begin at $1 and "$@" is exactly args.
    o.args = {"-c", script, "sh"};
    o.args.insert(o.args.end(), args.begin(), args.end());
    o.stdoutFile = out;
    o.workingDir = workingDir;
    proc::Child child;
    // -2000 and -1000 lie outside what Wait reports for an ended child, so neither a failed start
    // nor a time-out can pass for an exit status.
    if (proc::Spawn(o, &child) != 0) return -2000;
    int code = -1;
    return child.Wait(20s, &code) ? code : -1000;
  }

  std::string dir_;
};

struct ExitCase {
  const char* name;
  const char* script;
  int code;
};

class ExitCodes : public Process, public ::testing::WithParamInterface<ExitCase> {};

TEST_P(ExitCodes, WaitGivesTheStatus) {
  EXPECT_EQ(RunShell(GetParam().script, {}, ""), GetParam().code);
}

// In the last case the shell kills itself through $$, and SIGKILL is 9, so Wait must report 128 +
// 9 = 137.
INSTANTIATE_TEST_SUITE_P(Process, ExitCodes,
                         ::testing::Values(ExitCase{"Zero", "exit 0", 0}, ExitCase{"Three", "exit 3", 3},
                                           ExitCase{"KilledBySignal", "kill -KILL $$", 128 + SIGKILL}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Process, ArgumentsReachTheChildUnchanged) {
  // Text a device supplies must stay one argument each and never reach a shell.
  const std::vector<std::string> args = {"a;touch " + dir_ + "/x", "$(id)", "two words", "", "\\`*?"};
  const std::string out = dir_ + "/out.txt";
  // One bracketed line for each argument makes splitting or loss visible: "two words" must give a
  // single <two words>, and the empty argument must still give <>.
  ASSERT_EQ(RunShell("for a in \"$@\"; do printf '<%s>\\n' \"$a\"; done", args, out), 0);
  std::string expected;
  for (const auto& a : args) expected += "<" + a + ">\n";
  EXPECT_EQ(ReadAll(out), expected);
  // x would exist if a shell had run the part after the semicolon in the first argument.
  EXPECT_NE(access((dir_ + "/x").c_str(), F_OK), 0);
}

TEST_F(Process, WorkingFolderAndOutputFile) {
  const std::string sub = dir_ + "/work";
  ASSERT_EQ(mkdir(sub.c_str(), 0700), 0);
  // A relative output file lands in the working folder; an old one is truncated.
  {
    std::ofstream(sub + "/out.txt") << "old old old old old old old old old old\n";
  }
  // cat copies stdin to the output, so any input would show after the line from pwd, as would the
  // echo if stderr shared the file.
  ASSERT_EQ(RunShell("pwd; echo on-stderr >&2; cat", {}, "out.txt", sub), 0);
  EXPECT_EQ(ReadAll(sub + "/out.txt"), sub + "\n") << "stdin must be empty and stderr go elsewhere";
}

TEST_F(Process, EmptyOutputFileMeansNothingWritten) {
  ASSERT_EQ(RunShell("echo hello", {}, "", dir_), 0);
  std::vector<std::string> entries;
  for (const char* name : {"out.txt", "hello"}) EXPECT_NE(access((dir_ + "/" + name).c_str(), F_OK), 0) << name;
}

TEST_F(Process, MissingProgramOrFolderFails) {
  proc::SpawnOptions o;
  o.program = dir_ + "/no-such-program";
  proc::Child child;
  EXPECT_EQ(proc::Spawn(o, &child), -ENOENT);
  o.program = "/bin/true";
  o.workingDir = dir_ + "/no-such-folder";
  // The folder change happens in the child before the program is run; posix_spawn hands its
  // failure back, so the caller sees an error although /bin/true exists.
  EXPECT_LT(proc::Spawn(o, &child), 0);
}

TEST_F(Process, ChildHoldsOnlyTheStandardDescriptors) {
  // A listening socket and a file opened without close-on-exec must not reach the child.
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port stays 0, so the kernel picks a free one and parallel runs do not collide.
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(listener, 1), 0);
  const int file = open((dir_ + "/held").c_str(), O_CREAT | O_RDWR, 0600);
  ASSERT_GE(file, 0);

  const std::string out = dir_ + "/fds.txt";
  // "; true" keeps the shell from replacing itself with ls: ls lists the shell's descriptors.
  const int code = RunShell("ls -l /proc/$$/fd; true", {}, out);
  // Closed before the assertion on code, which leaves the test at once when it fails.
  close(listener);
  close(file);
  ASSERT_EQ(code, 0);

  std::map<std::string, std::string> fds;
  std::istringstream lines(ReadAll(out));
  for (std::string line; std::getline(lines, line);) {
    // A line ends like "0 -> /dev/null". The last space before the arrow starts the number, and
    // arrow + 4 skips " -> ". The "total" line has no arrow and is passed over.
    const size_t arrow = line.find(" -> ");
    if (arrow == std::string::npos) continue;
    const size_t space = line.rfind(' ', arrow - 1);
    fds[line.substr(space + 1, arrow - space - 1)] = line.substr(arrow + 4);
  }
  // Counted before the lookups below, because operator[] adds an entry for a missing key.
  ASSERT_EQ(fds.size(), 3u) << ReadAll(out);
  EXPECT_EQ(fds["0"], "/dev/null");
  EXPECT_EQ(fds["1"], out);
  EXPECT_EQ(fds["2"], "/dev/null");
}

// A child that outlives its wait stays running; it is reaped once it has ended, by
// ReapLeftovers or by the next Spawn, and never left a zombie.
enum class Reaper { Explicit, NextSpawn };

class Leftover : public Process, public ::testing::WithParamInterface<Reaper> {};

TEST_P(Leftover, TimedOutChildRunsOnAndIsReapedLater) {
  const std::string go = dir_ + "/go";
  proc::SpawnOptions o;
  o.program = "/bin/sh";
  // The child loops until the file go exists, so the test alone decides when it ends.
  o.args = {"-c", "while [ ! -e \"$1\" ]; do sleep 0.02; done", "sh", go};
  pid_t pid;
  {
    // The inner scope destroys the Child while its process still runs; the destructor then puts
    // the pid on the leftover list, which both ways of reaping work from.
    proc::Child child;
    ASSERT_EQ(proc::Spawn(o, &child), 0);
    pid = child.Pid();
    // An arbitrary mark: a Wait that times out must leave the exit code untouched.
    int code = 12345;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(child.Wait(150ms, &code));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 150ms);
    EXPECT_EQ(code, 12345);
  }
  // Left running after its Child is gone.
  const char running = ProcState(pid);
  EXPECT_TRUE(running != 0 && running != 'Z') << running;

  std::ofstream(go) << "";
  // State Z shows that the child has ended and nobody has reaped it yet, so its disappearance
  // below is the work of the chosen reaper.
  ASSERT_TRUE(Eventually([&] { return ProcState(pid) == 'Z'; })) << "the child never ended";
  if (GetParam() == Reaper::Explicit) {
    proc::ReapLeftovers();
  } else {
    proc::SpawnOptions next;
    next.program = "/bin/true";
    proc::Child other;
    // Spawn reaps leftovers before it starts anything, so any program would do here.
    ASSERT_EQ(proc::Spawn(next, &other), 0);
    int code = -1;
    EXPECT_TRUE(other.Wait(20s, &code));
  }
  EXPECT_EQ(ProcState(pid), 0) << "not reaped";
}

INSTANTIATE_TEST_SUITE_P(Process, Leftover, ::testing::Values(Reaper::Explicit, Reaper::NextSpawn),
                         [](const auto& info) {
                           return std::string(info.param == Reaper::Explicit ? "ReapLeftovers" : "NextSpawn");
                         });

TEST_F(Process, FindAndKillByExecutable) {
  // A copy of sleep named adb, as the process scan looks for.
  const std::string adb = dir_ + "/adb";
  {
    // The inner scope closes the copy before it is started; Linux refuses to execute a file that
    // is open for writing (ETXTBSY).
    std::ifstream in("/bin/sleep", std::ios::binary);
    std::ofstream out(adb, std::ios::binary);
    out << in.rdbuf();
  }
  ASSERT_EQ(chmod(adb.c_str(), 0755), 0);
  EXPECT_TRUE(proc::IsExecutable(adb));
  // A folder may carry execute permission, but it is not a regular file.
  EXPECT_FALSE(proc::IsExecutable(dir_));
  EXPECT_FALSE(proc::IsExecutable(dir_ + "/missing"));

  proc::SpawnOptions o;
  o.program = adb;
  o.args = {"60"};
  proc::Child child;
  ASSERT_EQ(proc::Spawn(o, &child), 0);
  const pid_t pid = child.Pid();
  using ::testing::Contains;
  using ::testing::Not;
  ASSERT_TRUE(Eventually([&] { return proc::ExePath(pid) == adb; })) << proc::ExePath(pid);

  EXPECT_THAT(proc::FindProcesses("adb", ""), Contains(pid));
  EXPECT_THAT(proc::FindProcesses("", adb), Contains(pid));
  // A given path is compared whole, so another file called adb does not match; names are compared
  // whole too, so "adbd" does not find adb.
  EXPECT_THAT(proc::FindProcesses("", dir_ + "/other/adb"), Not(Contains(pid)));
  EXPECT_THAT(proc::FindProcesses("adbd", ""), Not(Contains(pid)));
  EXPECT_THAT(proc::FindProcesses("sleep", ""), Not(Contains(pid)));
  // The scan skips the calling process even when its own executable is asked for.
  EXPECT_THAT(proc::FindProcesses("", proc::SelfExePath()), Not(Contains(getpid())));
  EXPECT_EQ(proc::ExePath(getpid()), proc::SelfExePath());

  // Removed while running: the kernel marks the link "(deleted)"; it still counts.
  ASSERT_EQ(unlink(adb.c_str()), 0);
  // With the file gone, realpath fails and FindProcesses falls back to the path as passed. ExePath
  // cuts off the kernel's mark, so both sides are the old path again.
  EXPECT_THAT(proc::FindProcesses("adb", ""), Contains(pid));
  EXPECT_THAT(proc::FindProcesses("", adb), Contains(pid));

  EXPECT_EQ(proc::Kill(pid), 0);
  int code = -1;
  ASSERT_TRUE(child.Wait(20s, &code));
  EXPECT_EQ(code, 128 + SIGKILL);
  EXPECT_THAT(proc::FindProcesses("adb", ""), Not(Contains(pid)));
  // This needs the Wait above: until it is reaped, a killed child is a zombie whose pid still
  // accepts signals.
  EXPECT_EQ(proc::Kill(pid), -ESRCH);
}

}  // namespace
