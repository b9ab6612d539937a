// Links of the test's own network namespace: `ip` commands, whether a link runs as this
// namespace sees it (sysfs would show the mounting namespace's links), and a namespace apart
// for the far end of a veth pair.
#pragma once

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace zelnor_test {

// `ip ARGS`, quietly; true when it succeeded.
inline bool Ip(const std::string& args) { return std::system(("ip " + args + " >/dev/null 2>&1").c_str()) == 0; }

// IFF_RUNNING: up with its carrier. A veth end has one only while its peer is up, and the
// kernel's link watch sets the flag a moment after the peer's change.
inline bool LinkRunning(const char* name) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ifreq request{};
  std::strncpy(request.ifr_name, name, IFNAMSIZ - 1);
  const bool running = ::ioctl(fd, SIOCGIFFLAGS, &request) == 0 && (request.ifr_flags & IFF_RUNNING) != 0;
  ::close(fd);
  return running;
}

// The network namespace of a child process that only waits, for the far end of a veth pair
// ("ip link add A type veth peer name B netns PID"): what is done to B there reaches this
// namespace only as A's carrier, as a cable's far end would. The namespace, and with it the
// pair, goes when this does.
class PeerNamespace {
 public:
  PeerNamespace() {
    int ready[2], hold[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) return;
    if (::pipe2(hold, O_CLOEXEC) != 0) {
      ::close(ready[0]);
      ::close(ready[1]);
      return;
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(hold[1]);
      char ok = ::unshare(CLONE_NEWNET) == 0 ? 1 : 0;
      (void)!::write(ready[1], &ok, 1);
      (void)!::read(hold[0], &ok, 1);  // until the test closes its end
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(hold[0]);
    char ok = 0;
    ok_ = pid_ > 0 && ::read(ready[0], &ok, 1) == 1 && ok == 1;
    ::close(ready[0]);
    hold_ = hold[1];
  }
  ~PeerNamespace() {
    if (hold_ >= 0) ::close(hold_);
    if (pid_ > 0) {
      while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
      }
    }
  }
  PeerNamespace(const PeerNamespace&) = delete;
  PeerNamespace& operator=(const PeerNamespace&) = delete;

  bool Ok() const { return ok_; }
  std::string Pid() const { return std::to_string(pid_); }
  // `ip ARGS` inside it.
  bool Ip(const std::string& args) const {
    return std::system(("nsenter -t " + Pid() + " -n ip " + args + " >/dev/null 2>&1").c_str()) == 0;
  }

 private:
  pid_t pid_ = -1;
  int hold_ = -1;
  bool ok_ = false;
};

}  // namespace zelnor_test
