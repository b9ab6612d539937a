// The real nxvdrsvc ($ZELNOR_BIN_DIR/nxvdrsvc) for tests: started, asked over its socket,
// stopped.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "service/service.h"
#include "service/service_wire.h"

extern char** environ;

namespace nxvdrsvc_peer {

// One control the daemon accepted, with its time.
struct Control {
  uint32_t code = 0;
  std::chrono::steady_clock::time_point when;
};

// The daemon's answer to HISTORY: the accepted controls, oldest first.
inline std::vector<Control> ParseHistory(const std::string& reply) {
  std::istringstream in(reply);
  std::string ok;
  size_t count = 0;
  in >> ok >> count;
  EXPECT_EQ(ok, "OK");
  std::vector<Control> out;
  Control c;
  int64_t ns = 0;
  while (in >> c.code >> ns) {
    c.when = std::chrono::steady_clock::time_point(std::chrono::nanoseconds(ns));
    out.push_back(c);
  }
  EXPECT_EQ(out.size(), count);
  return out;
}

class ServiceProcess {
 public:
  ServiceProcess() = default;
  ~ServiceProcess() { Stop(); }
  ServiceProcess(const ServiceProcess&) = delete;
  ServiceProcess& operator=(const ServiceProcess&) = delete;

  // Starts the daemon and waits until it answers (its named objects exist by then).
  ::testing::AssertionResult Start() {
    namespace plat = zelnor::platform;
    const char* bin = std::getenv("ZELNOR_BIN_DIR");
    if (!bin) return ::testing::AssertionFailure() << "run through ctest";
    std::string path = std::string(bin) + "/nxvdrsvc";
    socket_ = plat::ServiceSocketPath("nxvdrsvc");
    char* argv[] = {path.data(), nullptr};
    if (posix_spawn(&pid_, path.c_str(), nullptr, nullptr, argv, environ) != 0) {
      pid_ = -1;
      return ::testing::AssertionFailure() << "cannot start " << path;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      plat::UniqueFd fd;
      if (plat::svcwire::ConnectUnix(socket_, 100, &fd) == 0) return ::testing::AssertionSuccess();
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
    namespace svcwire = zelnor::platform::svcwire;
    std::string reply;
    EXPECT_EQ(svcwire::Exchange(socket_, line + "\n", &reply, 5000), svcwire::ExchangeResult::Ok) << line;
    return reply;
  }

  // The controls the daemon accepted (HISTORY).
  std::vector<Control> History() { return ParseHistory(Ask("HISTORY")); }

  // An exchange's counters, as its status request reports them.
  struct Counts {
    uint64_t requests = 0, answered = 0, refused = 0;
  };
  Counts StatusOf(const std::string& request) {
    std::istringstream in(Ask(request));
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

}  // namespace nxvdrsvc_peer
