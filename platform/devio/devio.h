// Control devices ("\\.\NAME"): CreateFile / DeviceIoControl / CloseHandle. A device is served
// by the process that hosts it; callers exchange one request and one reply per control code.
//
// Backends (ZELNOR_DEVIO=real|sim, read at each Open and at each host's creation):
//   real: a Unix socket "<runtime dir>/devices/NAME.sock" of the hosting process.
//   sim:  an in-process table of hosts; no sockets (tests that host and call in one process).
//
// Client side: handles are process-wide; any thread may use any handle. Requests on one handle
// run one at a time. Failures return false / kInvalidDevHandle and set the calling thread's
// last error (Windows error codes below).
//
// Host side: a DeviceHost serves one device name with a handler. The handler runs on the
// host's own thread ("DevHost"), one request at a time, never on a caller's thread (sim: on
// the caller's thread, still one at a time, so it must not wait for that caller's locks).
// Destroying the host stops it: when Stop returns the handler runs no more; connected clients
// then get kErrorGenFailure. A handler may call Stop on its own host (serving ends after it
// returns) but must not destroy it (sim: a handler must not call Stop at all).
//
// Every Open reaches the host (one round trip) and is one connection there: a host made with
// ConnectionEvents sees its callers' opens and closes, may refuse an open, and learns which
// handle each request came through. Without events every open of a served name succeeds.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "zelnor/unique_fd.h"

namespace zelnor::platform::devio {

using DevHandle = intptr_t;
inline constexpr DevHandle kInvalidDevHandle = -1;  // INVALID_HANDLE_VALUE

// Windows error codes reported through LastError().
inline constexpr uint32_t kErrorSuccess = 0;
inline constexpr uint32_t kErrorInvalidFunction = 1;
inline constexpr uint32_t kErrorFileNotFound = 2;       // no host serves the name
inline constexpr uint32_t kErrorInvalidHandle = 6;
inline constexpr uint32_t kErrorNotEnoughMemory = 8;
inline constexpr uint32_t kErrorGenFailure = 31;        // the host went away or broke the exchange
inline constexpr uint32_t kErrorInvalidParameter = 87;
inline constexpr uint32_t kErrorSemTimeout = 121;       // no reply in time
inline constexpr uint32_t kErrorInsufficientBuffer = 122;
inline constexpr uint32_t kErrorInvalidName = 123;
inline constexpr uint32_t kErrorAlreadyExists = 183;    // a host already serves the name

// Largest input or output of one request.
inline constexpr uint32_t kMaxTransfer = 64 * 1024;
// A reply not received within this time fails the request with kErrorSemTimeout.
inline constexpr int kReplyTimeoutMs = 30000;

uint32_t LastError();
void SetLastError(uint32_t error);

// CreateFile(name, OPEN_EXISTING). name is "\\.\NAME" or NAME (letters, digits, '_' and '-',
// at most 64; compared without case). kInvalidDevHandle on failure: kErrorFileNotFound when
// no host serves it, kErrorInvalidName for a bad name, the host's error when it refuses the
// open, kErrorSemTimeout when it does not answer within kReplyTimeoutMs.
DevHandle Open(const std::string& name);

// DeviceIoControl. out receives at most outLen bytes (a longer reply is cut) and *returned
// the number written (may be null). A reply that carries a shared-memory buffer gets it
// mapped into this process for the rest of its life (the same buffer maps once) and its
// address written as 8 little-endian bytes at out[0] (outLen must be >= 8).
// False on failure: the host's error code, or one of the codes above.
bool DeviceIoControl(DevHandle handle, uint32_t code, const void* in, uint32_t inLen, void* out,
                     uint32_t outLen, uint32_t* returned);

// CloseHandle. False with kErrorInvalidHandle for a handle that is not open. The host's closed
// event has run when Close returns, unless a request on the handle is still in flight on
// another thread (then it runs once that request is done) or the handle's exchange broke
// (then it runs when the host sees the connection drop).
bool Close(DevHandle handle);

// "\\.\NAME" or "NAME" to the canonical upper-case "NAME"; empty when it is not a valid name.
std::string CanonicalName(const std::string& name);
// Where the real backend's host of this name listens (empty: no runtime folder / bad name).
std::string SocketPath(const std::string& name);

struct Request {
  uint64_t connection = 0;  // the handle it came through, as the host numbers them (never 0)
  uint32_t code = 0;
  std::vector<uint8_t> in;
  uint32_t outLen = 0;  // the caller's output room
};

struct Reply {
  uint32_t status = kErrorSuccess;  // 0, or a Windows error code for the caller
  std::vector<uint8_t> out;         // sent as is; the caller keeps at most outLen bytes
  // Optional shared memory for the caller to map (the host keeps its own descriptor; this is
  // a duplicate that the host side closes after sending). size bytes are mapped.
  UniqueFd memFd;
  uint64_t memSize = 0;
};

using Handler = std::function<void(const Request&, Reply*)>;

class DeviceHost {
 public:
  virtual ~DeviceHost() = default;
  virtual const std::string& Name() const = 0;
  // Stops serving and waits for the handler to return. Idempotent; only the owner calls it.
  virtual void Stop() = 0;
};

// The opens and closes of a host's callers. Each successful Open is one connection, numbered
// from 1 within the host. Both events run where the handler runs (the host's thread; sim: the
// caller's), one at a time with the requests, and in order within a connection: opened, its
// requests, closed.
struct ConnectionEvents {
  // A caller opens the name. 0 lets its Open succeed; anything else is the Windows error its
  // Open fails with: it gets no handle, and no closed follows. Null: every open succeeds.
  std::function<uint32_t(uint64_t connection)> opened;
  // Exactly once per connection that opened, at the first of: the caller's Close; the
  // connection dropping (the caller's process died, or sent something malformed); the host
  // stopping (all still open are closed before Stop returns). May be null.
  std::function<void(uint64_t connection)> closed;
};

// Starts serving name (backend from ZELNOR_DEVIO). Null on failure, with LastError() set
// (kErrorAlreadyExists when a live host serves the name).
std::unique_ptr<DeviceHost> CreateDeviceHost(const std::string& name, Handler handler);
std::unique_ptr<DeviceHost> CreateDeviceHost(const std::string& name, Handler handler, ConnectionEvents events);

}  // namespace zelnor::platform::devio
