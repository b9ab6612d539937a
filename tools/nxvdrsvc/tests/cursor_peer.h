// The real nxvdrsvc ($ZELNOR_BIN_DIR/nxvdrsvc) for the cursor exchange's tests: started, asked
// over its socket, and asked for the cursor through its named objects as the core asks.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "service/service.h"
#include "service/service_wire.h"
#include "shm/shm.h"

extern char** environ;

namespace nxvdrsvc_test {

namespace plat = zelnor::platform;

struct CursorReply {
  int32_t x = 0, y = 0;
  uint32_t flags = 0, handle = 0;
};

class ServicePeer {
 public:
  ~ServicePeer() { Stop(); }

  // Starts the daemon and waits until it answers (its named objects exist by then).
  ::testing::AssertionResult Start() {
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

  std::string Ask(const std::string& line) {
    std::string reply;
    EXPECT_EQ(plat::svcwire::Exchange(socket_, line + "\n", &reply, 5000), plat::svcwire::ExchangeResult::Ok)
        << line;
    return reply;
  }

  struct Counts {
    uint64_t requests = 0, answered = 0, refused = 0;
  };
  Counts Status() {
    std::istringstream in(Ask("SECURE-CURSOR-STATUS"));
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

// One cursor request as the core makes it: open the objects, set START, wait for END at most
// timeoutMs, read the 16 bytes. nullopt when no answer came (or an object is missing).
inline std::optional<CursorReply> AskCursor(uint32_t timeoutMs, std::string* why = nullptr) {
  auto objects = plat::CreatePosixSharedObjects();
  uint32_t err = 0;
  auto start = objects->OpenEvent("NXVDRSVC_CURSOR_START_EVENT", &err);
  auto end = start ? objects->OpenEvent("NXVDRSVC_CURSOR_END_EVENT", &err) : nullptr;
  auto map = end ? objects->OpenMapping("NXVDRSVC_MAP_CURSOR", &err) : nullptr;
  auto view = map ? map->Map(16, &err) : nullptr;
  if (!view) {
    if (why) *why = "cannot open the cursor objects, error " + std::to_string(err);
    return std::nullopt;
  }
  end->Reset(nullptr);  // a stale answer is not this request's
  if (!start->Set(&err)) {
    if (why) *why = "cannot set START, error " + std::to_string(err);
    return std::nullopt;
  }
  if (end->Wait(timeoutMs, &err) != plat::ShmWait::Signaled) {
    if (why) *why = "no END";
    return std::nullopt;
  }
  // Little-endian whatever the host.
  auto u32 = [&](size_t at) {
    const uint8_t* b = view->Data() + at;
    return static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 | static_cast<uint32_t>(b[2]) << 16 |
           static_cast<uint32_t>(b[3]) << 24;
  };
  CursorReply r;
  r.x = static_cast<int32_t>(u32(0));
  r.y = static_cast<int32_t>(u32(4));
  r.flags = u32(8);
  r.handle = u32(12);
  return r;
}

}  // namespace nxvdrsvc_test
