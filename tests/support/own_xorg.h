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

#include <chrono>
#include <cstdlib>
#include <filesystem>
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
      if (!again && (std::filesystem::exists("/tmp/.X11-unix/X" + std::to_string(number_)) ||
                     std::filesystem::exists("/tmp/.X" + std::to_string(number_) + "-lock")))
        continue;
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
    pid_ = -1;
  }

  std::string Name() const { return ":" + std::to_string(number_); }

 private:
  int Spawn() {
    const char* sandbox = std::getenv("ZELNOR_TEST_SANDBOX");
    const std::string dir = sandbox && *sandbox ? sandbox : std::filesystem::temp_directory_path().string();
    const std::string display = Name();
    const std::string log = dir + "/own-xorg" + std::to_string(number_) + ".log";
    const char* argv[] = {"Xorg",     display.c_str(), "-config", ZELNOR_XORG_DUMMY_CONF, "-logfile", log.c_str(),
                          "-noreset", "-nolisten",     "tcp",     nullptr};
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
