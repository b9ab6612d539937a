// The fake adb as a test's peer: a private copy of the program with its state folder, its argv
// log and forwards, and a tablet's socket folder whose port-N sockets the forwards reach. Used
// by the core's adb tests and the standalone server's.
#pragma once

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "process/process.h"
#include "zelnor/unix_address.h"

namespace fake_adb_peer {

inline std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Written whole: readers never see half a file.
inline void WriteAtomically(const std::string& path, const std::string& text) {
  const std::string temp = path + ".test-tmp";  // the fake rewrites its files through ".tmp"
  { std::ofstream(temp, std::ios::binary) << text; }
  std::rename(temp.c_str(), path.c_str());
}

// Under the runtime folder: these folders hold Unix sockets (the fake's daemon.sock, a tablet's
// ports), whose paths must fit 107 bytes wherever the build lies.
inline std::string MakeTempDir(const char* name) {
  const char* base = std::getenv("ZELNOR_RUNTIME_DIR");
  std::string pattern = std::string(base ? base : "/tmp") + "/" + name + "XXXXXX";
  return mkdtemp(pattern.data()) ? pattern : std::string();
}

// One line of the argv log, unescaped.
inline std::vector<std::string> SplitLogLine(const std::string& line) {
  std::vector<std::string> args(1);
  for (size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (c == '\t') {
      args.emplace_back();
    } else if (c == '\\' && i + 1 < line.size()) {
      const char e = line[++i];
      args.back() += e == 't' ? '\t' : e == 'n' ? '\n' : e;
    } else {
      args.back() += c;
    }
  }
  return args;
}

inline std::vector<std::vector<std::string>> ReadArgvLog(const std::string& path) {
  std::vector<std::vector<std::string>> lines;
  std::istringstream in(ReadAll(path));
  for (std::string line; std::getline(in, line);) lines.push_back(SplitLogLine(line));
  return lines;
}

// A listening Unix socket: one port of a simulated tablet.
class UnixListener {
 public:
  explicit UnixListener(const std::string& path) {
    sockaddr_un a{};
    if (!zelnor::MakeUnixAddress(path, &a, &error_)) return;
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    unlink(path.c_str());
    if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd_, 8) != 0) {
      close(fd_);
      fd_ = -1;
    }
  }
  ~UnixListener() {
    if (fd_ >= 0) close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  // Why it does not listen, when its path cannot be a socket.
  const std::string& error() const { return error_; }
  // The next connection, or -1 when none comes within the limit.
  int Accept(int limitMs = 20000) {
    // A wait bounded by SO_RCVTIMEO ends with EINTR at any signal, SA_RESTART or not: the end
    // of an adb run the core started is none of the tablet's business.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
    for (;;) {
      using std::chrono::microseconds;
      const auto left = std::chrono::duration_cast<microseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return -1;
      timeval tv{static_cast<time_t>(left.count() / 1000000), static_cast<suseconds_t>(left.count() % 1000000)};
      setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      const int fd = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0 || errno != EINTR) return fd;
    }
  }

 private:
  int fd_ = -1;
  std::string error_;
};

// A private copy of the fake adb, still named adb, in folder: the core's restart kills every
// process of $ZELNOR_ADB, and other tests run the fake at the same time. Its daemon listens on
// a port of this test alone. Empty when the fake is not built.
inline std::string PrivateFakeAdb(const std::string& folder) {
  namespace proc = zelnor::platform::process;
  const char* bin = std::getenv("ZELNOR_BIN_DIR");
  const std::string built = std::string(bin ? bin : "") + "/fakes/adb/adb";
  if (!proc::IsExecutable(built)) return {};
  const std::string dir = folder + "/bin";
  mkdir(dir.c_str(), 0700);
  const std::string copy = dir + "/adb";
  {
    std::ifstream in(built, std::ios::binary);
    std::ofstream out(copy, std::ios::binary);
    out << in.rdbuf();
  }
  chmod(copy.c_str(), 0755);
  static int nextPort = 15037;
  setenv("ANDROID_ADB_SERVER_PORT", std::to_string(nextPort++).c_str(), 1);
  return copy;
}

// Stops the fake's daemon and whatever else of that copy still runs.
inline void StopFakeAdb(const std::string& fake);

// Runs the adb program of $ZELNOR_ADB with args; its stdout, or "<failed>".
inline std::string RunAdb(const std::vector<std::string>& args) {
  namespace proc = zelnor::platform::process;
  const std::string out = MakeTempDir("out") + "/stdout";
  proc::SpawnOptions o;
  o.program = std::getenv("ZELNOR_ADB");
  o.args = args;
  o.stdoutFile = out;
  proc::Child child;
  int code = -1;
  if (proc::Spawn(o, &child) != 0 || !child.Wait(std::chrono::seconds(20), &code)) return "<failed>";
  return ReadAll(out);
}

inline void StopFakeAdb(const std::string& fake) {
  namespace proc = zelnor::platform::process;
  setenv("ZELNOR_ADB", fake.c_str(), 1);
  RunAdb({"kill-server"});
  for (pid_t pid : proc::FindProcesses("", fake)) proc::Kill(pid);
  proc::ReapLeftovers();
}

// A private copy of the fake adb with its state folder (home_), named by ZELNOR_ADB, and a
// tablet's socket folder. Skips when the fake is not built; a derived SetUp calls this one
// first and returns when the test skipped or failed. home_ stays empty when there is nothing
// to clean up.
class FakeAdbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = MakeTempDir("adbhome");
    ASSERT_FALSE(home_.empty());
    fake_ = PrivateFakeAdb(home_);
    if (fake_.empty()) {
      home_.clear();
      GTEST_SKIP() << "the fake adb is not built";
    }
    tablet_ = MakeTempDir("tablet");
    ASSERT_FALSE(tablet_.empty());
    setenv("FAKE_ADB_HOME", home_.c_str(), 1);
    setenv("ZELNOR_ADB", fake_.c_str(), 1);
  }
  // The daemon's forwards, one "SERIAL tcp:L tcp:R" line each.
  std::vector<std::string> Forwards() {
    std::vector<std::string> lines;
    std::istringstream in(RunAdb({"forward", "--list"}));
    for (std::string line; std::getline(in, line);)
      if (!line.empty()) lines.push_back(line);
    return lines;
  }

  std::string fake_, home_, tablet_;
};

}  // namespace fake_adb_peer
