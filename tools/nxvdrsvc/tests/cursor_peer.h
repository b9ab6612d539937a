// The real nxvdrsvc ($ZELNOR_BIN_DIR/nxvdrsvc) for the cursor exchange's tests: started, asked
// over its socket, and asked for the cursor through its named objects as the core asks.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "service_peer.h"
#include "shm/shm.h"

namespace nxvdrsvc_test {

namespace plat = zelnor::platform;

struct CursorReply {
  int32_t x = 0, y = 0;
  uint32_t flags = 0, handle = 0;
};

// The daemon with its cursor exchange's counters.
class ServicePeer : public nxvdrsvc_peer::ServiceProcess {
 public:
  Counts Status() { return StatusOf("SECURE-CURSOR-STATUS"); }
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
