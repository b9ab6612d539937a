// The real nxvdrsvc ($ZELNOR_BIN_DIR/nxvdrsvc) for the secure desktop's tests: started,
// asked over its socket, stopped.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>

#include "service/service.h"
#include "service/service_wire.h"

extern char** environ;

namespace svcscreen_test {

class ServicePeer {
 public:
  ~ServicePeer() { Stop(); }

  // Starts the daemon and waits until it answers (its screen objects exist by then).
  ::testing::AssertionResult Start() {
    const char* bin = std::getenv("ZELNOR_BIN_DIR");
    if (!bin) return ::testing::AssertionFailure() << "run through ctest";
    std::string path = std::string(bin) + "/nxvdrsvc";
    socket_ = zelnor::platform::ServiceSocketPath("nxvdrsvc");
    char* argv[] = {path.data(), nullptr};
    if (posix_spawn(&pid_, path.c_str(), nullptr, nullptr, argv, environ) != 0) {
      pid_ = -1;
      return ::testing::AssertionFailure() << "cannot start " << path;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      zelnor::platform::UniqueFd fd;
      if (zelnor::platform::svcwire::ConnectUnix(socket_, 100, &fd) == 0) return ::testing::AssertionSuccess();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return ::testing::AssertionFailure() << "nxvdrsvc did not come up";
  }

  void Stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  // One request line; the reply.
  std::string Ask(const std::string& line) {
    std::string reply;
    EXPECT_EQ(zelnor::platform::svcwire::Exchange(socket_, line + "\n", &reply, 5000),
              zelnor::platform::svcwire::ExchangeResult::Ok)
        << line;
    return reply;
  }

  struct Counts {
    uint64_t requests = 0, answered = 0, refused = 0;
  };
  Counts Status() {
    std::istringstream in(Ask("SECURE-STATUS"));
    std::string ok, w1, w2, w3;
    uint64_t first = 0;
    Counts c;
    in >> ok >> first >> w1 >> c.requests >> w2 >> c.answered >> w3 >> c.refused;
    EXPECT_EQ(ok, "OK");
    return c;
  }

 private:
  pid_t pid_ = -1;
  std::string socket_;
};

}  // namespace svcscreen_test
