// Internals of devio shared by its backends.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "devio/devio.h"

namespace zelnor::platform::devio {

// One open handle's way to its host.
class Connection {
 public:
  virtual ~Connection() = default;
  // Sends the request and waits for the reply. kErrorSuccess when a reply came (its status
  // is the host's answer), else the error of the exchange itself.
  virtual uint32_t Call(const Request& request, Reply* reply) = 0;
};

// Real backend.
std::unique_ptr<Connection> OpenSocketConnection(const std::string& canonical, uint32_t* error);
std::unique_ptr<DeviceHost> CreateSocketHost(const std::string& canonical, Handler handler,
                                             uint32_t* error);
// Sim backend.
std::unique_ptr<Connection> OpenSimConnection(const std::string& canonical, uint32_t* error);
std::unique_ptr<DeviceHost> CreateSimHost(const std::string& canonical, Handler handler,
                                          uint32_t* error);

// Wire records of the real backend: one SOCK_SEQPACKET message each way, little-endian.
inline constexpr uint32_t kRequestMagic = 0x4F495644;  // "DVIO"
inline constexpr uint32_t kReplyMagic = 0x52495644;    // "DVIR"
inline constexpr uint32_t kReplyHasMemory = 0x1;

#pragma pack(push, 1)
struct WireRequest {
  uint32_t magic;
  uint32_t code;
  uint32_t inLen;   // bytes that follow
  uint32_t outLen;  // the caller's output room
};
struct WireReply {
  uint32_t magic;
  uint32_t status;
  uint32_t outLen;  // bytes that follow
  uint32_t flags;   // kReplyHasMemory: one descriptor rides along (SCM_RIGHTS)
  uint64_t memSize;
};
#pragma pack(pop)
static_assert(sizeof(WireRequest) == 16);
static_assert(sizeof(WireReply) == 24);

}  // namespace zelnor::platform::devio
