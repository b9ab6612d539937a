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
  // is the host's answer), else the error of the exchange itself. The backend may fill in
  // request->connection.
  virtual uint32_t Call(Request* request, Reply* reply) = 0;
  // Destroying a connection closes the handle: the host's closed event runs (or, for a broken
  // exchange, the host sees the drop).
};

// Real backend.
std::unique_ptr<Connection> OpenSocketConnection(const std::string& canonical, uint32_t* error);
std::unique_ptr<DeviceHost> CreateSocketHost(const std::string& canonical, Handler handler,
                                             ConnectionEvents events, uint32_t* error);
// Sim backend.
std::unique_ptr<Connection> OpenSimConnection(const std::string& canonical, uint32_t* error);
std::unique_ptr<DeviceHost> CreateSimHost(const std::string& canonical, Handler handler,
                                          ConnectionEvents events, uint32_t* error);

// Wire records of the real backend: one SOCK_SEQPACKET message each way, little-endian.
// A connection starts with an open (answered with its status), then carries requests, and
// may end with a close (answered once the host's closed event ran). Open and close are
// WireRequest heads with no input; every answer is a WireReply.
inline constexpr uint32_t kRequestMagic = 0x4F495644;  // "DVIO"
inline constexpr uint32_t kOpenMagic = 0x4E4F5644;     // "DVON"
inline constexpr uint32_t kCloseMagic = 0x4C435644;    // "DVCL"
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
