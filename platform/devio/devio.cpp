// devio's client side common to both backends: names, handles, last error, mapping of shared
// buffers.
#include "devio/devio.h"

#include <dbgout/dbgout.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include "common/platform_env.h"
#include "devio/devio_internal.h"
#include "zelnor/no_destructor.h"

namespace zelnor::platform::devio {
namespace {

// Gives callers numeric handles to named devices and hides which backend carries the exchange.
// Open validates the name, lets the backend connect and files the connection in a process-wide
// table; DeviceIoControl looks it up, makes one call and copies the reply out, mapping a shared
// buffer if one came along; Close takes it out again. The handle table's lock covers only lookups
// and updates, so a slow call on one handle does not block the others. Results are reported
// through a per-thread error value, so threads don't overwrite each other's.
thread_local uint32_t t_lastError = kErrorSuccess;

struct HandleTable {
  std::mutex mu;  // leaf; guards the map and next
  std::map<DevHandle, std::shared_ptr<Connection>> open;
  DevHandle next = 0x1000;
};

HandleTable& Handles() {
  static zelnor::NoDestructor<HandleTable> table;
  return table.Get();
}

// Returns a counted reference, not a bare pointer, so a Close on another thread can't destroy the
// connection while the caller is still using it. Null means the handle is not open.
std::shared_ptr<Connection> Find(DevHandle handle) {
  HandleTable& t = Handles();
  std::lock_guard<std::mutex> lock(t.mu);
  auto it = t.open.find(handle);
  return it == t.open.end() ? nullptr : it->second;
}

// Buffers mapped for callers. They stay mapped for the life of the process: callers keep the
// address (the display library caches it forever), so it must never dangle.
struct Mapping {
  // Device and inode identify the shared object, because its descriptor number can differ from one
  // reply to the next. The live mapping keeps the object in existence, so the pair can't pass to
  // another object meanwhile.
  dev_t dev;
  ino_t ino;
  uint64_t size;
  void* addr;
};
struct MappingTable {
  std::mutex mu;  // leaf; guards maps
  std::vector<Mapping> maps;
};

MappingTable& Mappings() {
  static zelnor::NoDestructor<MappingTable> table;
  return table.Get();
}

// 0 and the address, or a Windows error.
uint32_t MapShared(int fd, uint64_t size, void** addr) {
  struct stat st {};
  // The size comes from the reply, so it is checked against the real object first. Zero is refused
  // here too, as mmap does not accept an empty length.
  if (size == 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<uint64_t>(st.st_size) < size) {
    // Touching pages past the end of the object would kill the process with SIGBUS.
    DBGOUT(DBG_GENERAL, DBG_ERR, L"shared buffer of %I64u bytes does not fit its object (%I64d bytes)",
           static_cast<unsigned long long>(size), static_cast<long long>(st.st_size));
    return kErrorInvalidParameter;
  }
  MappingTable& t = Mappings();
  // Held from the search through the insertion, so two threads receiving the same buffer at once
  // end up with one mapping.
  std::lock_guard<std::mutex> lock(t.mu);
  for (const Mapping& m : t.maps) {
    // A mapping serves any request up to its own size. After 4096 bytes were mapped, asking for
    // 4096 returns the same address, while asking for 8192 adds a second mapping and leaves the
    // first in place.
    if (m.dev == st.st_dev && m.ino == st.st_ino && m.size >= size) {
      *addr = m.addr;
      return kErrorSuccess;
    }
  }
  void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (p == MAP_FAILED) {
    DBGOUT(DBG_GENERAL, DBG_ERR, L"mmap of %I64u bytes failed, errno %d",
           static_cast<unsigned long long>(size), errno);
    return kErrorNotEnoughMemory;
  }
  // The mapping outlives the descriptor, so the caller may close fd once this returns.
  t.maps.push_back({st.st_dev, st.st_ino, size, p});
  *addr = p;
  return kErrorSuccess;
}

bool Fail(uint32_t error) {
  t_lastError = error;
  return false;
}

}  // namespace

uint32_t LastError() { return t_lastError; }
void SetLastError(uint32_t error) { t_lastError = error; }

// Canonical names pass through unchanged, so applying this twice is harmless. The prefix is
// removed before the length check: "\\.\disp-0" becomes "DISP-0", and the 64 characters count only
// the name. Refusing slashes and dots also keeps a name from leaving the devices folder in
// SocketPath.
std::string CanonicalName(const std::string& name) {
  std::string n = name;
  if (n.rfind("\\\\.\\", 0) == 0) n = n.substr(4);
  if (n.empty() || n.size() > 64) return {};
  for (char& c : n) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '_' || c == '-';
    if (!ok) return {};
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return n;
}

std::string SocketPath(const std::string& name) {
  std::string canonical = CanonicalName(name);
  if (canonical.empty()) return {};
  std::string dir = RuntimeDir();
  if (dir.empty()) return {};
  return dir + "/devices/" + canonical + ".sock";
}

DevHandle Open(const std::string& name) {
  std::string canonical = CanonicalName(name);
  if (canonical.empty()) {
    DBGOUT(DBG_GENERAL, DBG_ERR, L"bad device name \"%S\"", name.c_str());
    t_lastError = kErrorInvalidName;
    return kInvalidDevHandle;
  }
  uint32_t error = kErrorGenFailure;
  std::unique_ptr<Connection> conn;
  try {
    conn = ChooseBackend("DEVIO") == Backend::Sim ? OpenSimConnection(canonical, &error)
                                                  : OpenSocketConnection(canonical, &error);
  } catch (const std::exception& e) {
    DBGOUT(DBG_GENERAL, DBG_ERR, L"%S: %S", canonical.c_str(), e.what());
    conn.reset();
    error = kErrorNotEnoughMemory;
  }
  // A backend reports an ordinary failure by returning null with error set; exceptions were turned
  // into the same form above.
  if (!conn) {
    t_lastError = error;
    return kInvalidDevHandle;
  }
  HandleTable& t = Handles();
  // Locked only now, since connecting may wait for the host or run its opened event.
  std::lock_guard<std::mutex> lock(t.mu);
  DevHandle h = t.next;
  // Handles run 0x1000, 0x1004, 0x1008 and are not reissued after Close, so a stale one fails the
  // lookup instead of reaching a newer connection.
  t.next += 4;
  t.open.emplace(h, std::shared_ptr<Connection>(std::move(conn)));
  t_lastError = kErrorSuccess;
  return h;
}

bool DeviceIoControl(DevHandle handle, uint32_t code, const void* in, uint32_t inLen, void* out,
                     uint32_t outLen, uint32_t* returned) {
  if (returned) *returned = 0;
  std::shared_ptr<Connection> conn = Find(handle);
  if (!conn) return Fail(kErrorInvalidHandle);
  // A null pointer is fine as long as its length is 0. A length of exactly 65536 passes and 65537
  // fails, which matches the message buffers of the socket backend.
  if ((inLen > 0 && !in) || (outLen > 0 && !out) || inLen > kMaxTransfer || outLen > kMaxTransfer) {
    return Fail(kErrorInvalidParameter);
  }
  Request request;
  request.code = code;
  if (inLen > 0) request.in.assign(static_cast<const uint8_t*>(in), static_cast<const uint8_t*>(in) + inLen);
  request.outLen = outLen;
  Reply reply;
  uint32_t error = conn->Call(&request, &reply);
  // Two separate failures: error means the exchange itself broke, while reply.status is the host's
  // own answer to a request that did get through.
  if (error != kErrorSuccess) return Fail(error);
  if (reply.status != kErrorSuccess) return Fail(reply.status);

  // The sim backend hands over the handler's output uncut, so it is trimmed here: 40 bytes for a
  // caller with room for 16 copies 16 and reports 16.
  size_t n = std::min<size_t>(reply.out.size(), outLen);
  if (n > 0) std::memcpy(out, reply.out.data(), n);
  if (reply.memFd.valid()) {
    if (outLen < 8) return Fail(kErrorInsufficientBuffer);
    void* addr = nullptr;
    error = MapShared(reply.memFd.get(), reply.memSize, &addr);
    if (error != kErrorSuccess) return Fail(error);
    uint64_t value = reinterpret_cast<uintptr_t>(addr);
    auto* bytes = static_cast<uint8_t*>(out);
    // The address replaces the first 8 bytes of the copied output. For example, 0x7f0012345000 is
    // stored as 00 50 34 12 00 7f 00 00.
    for (int i = 0; i < 8; ++i) bytes[i] = static_cast<uint8_t>(value >> (8 * i));
    // An empty reply with a buffer thus reports 8 bytes, and one of 24 bytes still reports 24.
    n = std::max<size_t>(n, 8);
  }
  if (returned) *returned = static_cast<uint32_t>(n);
  t_lastError = kErrorSuccess;
  return true;
}

bool Close(DevHandle handle) {
  std::shared_ptr<Connection> conn;
  {
    HandleTable& t = Handles();
    std::lock_guard<std::mutex> lock(t.mu);
    auto it = t.open.find(handle);
    if (it == t.open.end()) return Fail(kErrorInvalidHandle);
    conn = std::move(it->second);
    t.open.erase(it);
  }
  conn.reset();  // outside the table's lock: a call in flight may still hold it
  // Set after the reset, because destroying a sim connection runs the host's closed event on this
  // thread, and that may change the last error.
  t_lastError = kErrorSuccess;
  return true;
}

std::unique_ptr<DeviceHost> CreateDeviceHost(const std::string& name, Handler handler) {
  return CreateDeviceHost(name, std::move(handler), ConnectionEvents{});
}

std::unique_ptr<DeviceHost> CreateDeviceHost(const std::string& name, Handler handler, ConnectionEvents events) {
  std::string canonical = CanonicalName(name);
  if (canonical.empty() || !handler) {
    DBGOUT(DBG_GENERAL, DBG_ERR, L"bad device name \"%S\" or no handler", name.c_str());
    // When both are bad, the name's error wins.
    t_lastError = canonical.empty() ? kErrorInvalidName : kErrorInvalidParameter;
    return nullptr;
  }
  uint32_t error = kErrorGenFailure;
  std::unique_ptr<DeviceHost> host;
  try {
    host = ChooseBackend("DEVIO") == Backend::Sim
               ? CreateSimHost(canonical, std::move(handler), std::move(events), &error)
               : CreateSocketHost(canonical, std::move(handler), std::move(events), &error);
  } catch (const std::exception& e) {
    DBGOUT(DBG_GENERAL, DBG_ERR, L"%S: %S", canonical.c_str(), e.what());
    host.reset();
    error = kErrorNotEnoughMemory;
  }
  t_lastError = host ? kErrorSuccess : error;
  return host;
}

}  // namespace zelnor::platform::devio
