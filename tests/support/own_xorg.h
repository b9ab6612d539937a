// An Xorg with the dummy driver that one test owns alone, for tests that take the server away:
// started on a free display number, killed, and started again on the same number (the server's
// death and return as its clients see them). Needs ZELNOR_XORG_DUMMY_CONF, the fixture's
// xorg.conf, defined by the test's target.
#pragma once

#include <X11/Xlib.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

extern char** environ;

namespace core_test {

class OwnXorg {
 public:
  OwnXorg() = default;
  ~OwnXorg() { Kill(); }
  OwnXorg(const OwnXorg&) = delete;
  OwnXorg& operator=(const OwnXorg&) = delete;

  // Starts the server (again on the number it had, when it ran before) and waits until it
  // answers. 0, or -1.
  int Start() {
    if (pid_ > 0) return 0;
    const bool again = number_ > 0;
    for (int tries = 0; tries < 40; ++tries) {
      if (!again) number_ = 500 + static_cast<int>((getpid() * 7 + tries * 13) % 400);
      if (!again && NumberTaken(number_)) continue;
      if (Spawn() == 0) return 0;
      if (again) return -1;
    }
    return -1;
  }

  // Kills the server at once (no goodbye to its clients) and waits for it.
  void Kill() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
    // A killed server leaves its lock and socket behind; on a machine that runs the suite
    // again and again they would fill every number.
    if (LockHolder(number_) == pid_) {
      std::error_code ec;
      std::filesystem::remove(LockPath(number_), ec);
      std::filesystem::remove(SocketPath(number_), ec);
    }
    pid_ = -1;
  }

  std::string Name() const { return ":" + std::to_string(number_); }

 private:
  static std::string LockPath(int n) { return "/tmp/.X" + std::to_string(n) + "-lock"; }
  static std::string SocketPath(int n) { return "/tmp/.X11-unix/X" + std::to_string(n); }

  // The pid a lock file names, or -1.
  static pid_t LockHolder(int n) {
    std::ifstream in(LockPath(n));
    long pid = -1;
    if (!(in >> pid) || pid <= 0) return -1;
    return static_cast<pid_t>(pid);
  }

  // A number is taken while a live process holds its lock. A lock whose process is gone is
  // stale (Xorg removes it and takes the number); a socket with no lock at all is left alone.
  static bool NumberTaken(int n) {
    std::error_code ec;
    if (!std::filesystem::exists(LockPath(n), ec)) return std::filesystem::exists(SocketPath(n), ec);
    const pid_t holder = LockHolder(n);
    return holder <= 0 || kill(holder, 0) == 0 || errno == EPERM;
  }

  int Spawn() {
    const char* sandbox = std::getenv("ZELNOR_TEST_SANDBOX");
    const std::string dir = sandbox && *sandbox ? sandbox : std::filesystem::temp_directory_path().string();
    const std::string display = Name();
    const std::string log = dir + "/own-xorg" + std::to_string(number_) + ".log";
    const char* argv[] = {"Xorg",     display.c_str(), "-config", ZELNOR_XORG_DUMMY_CONF, "-logfile", log.c_str(),
                          "-noreset", "-nolisten",     "tcp",     "-nolisten",
                          // the socket file only: see start_xorg_dummy.sh
                          "local", nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, "Xorg", &fa, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return -1;
    pid_ = pid;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (std::chrono::steady_clock::now() < end) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {  // another server took the number
        pid_ = -1;
        return -1;
      }
      if (::Display* d = XOpenDisplay(display.c_str())) {
        XCloseDisplay(d);
        return 0;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    Kill();
    return -1;
  }

  pid_t pid_ = -1;
  int number_ = 0;
};

}  // namespace core_test
