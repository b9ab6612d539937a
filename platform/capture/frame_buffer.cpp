// Frame buffers in System V shared memory, kept in a process-wide registry so that a capturer can
// tell a segment's start from any other destination.
#include "capture/frame_buffer.h"

#include <dbgout/dbgout.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <atomic>
#include <cerrno>
#include <map>
#include <mutex>
#include <new>

namespace zelnor::platform {
namespace {

struct Segment {
  int shmid;
  size_t size;
  uint64_t serial;
};

// Never destroyed: buffers may be freed while the process exits.
struct FrameSegments {
  std::mutex mu;  // leaf
  std::map<const uint8_t*, Segment> segments;
  uint64_t nextSerial = 1;
};
FrameSegments& Segs() {
  static FrameSegments* s = new FrameSegments;
  return *s;
}

}  // namespace

void FrameBufferDeleter::operator()(uint8_t* p) const {
  if (p == nullptr) return;
  bool shm = false;
  {
    std::lock_guard<std::mutex> lock(Segs().mu);
    auto it = Segs().segments.find(p);
    if (it != Segs().segments.end()) {
      shm = true;
      Segs().segments.erase(it);
    }
  }
  if (shm)
    shmdt(p);
  else
    delete[] p;
}

FrameBuffer AllocateFrameBuffer(size_t size) {
  if (size == 0) return nullptr;
  const int shmid = shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
  if (shmid >= 0) {
    void* addr = shmat(shmid, nullptr, 0);
    // Marked for removal at once: the segment goes with its last detach, even when this process
    // dies. Linux still lets the X server attach a removed segment while it is mapped somewhere,
    // which it is for as long as the buffer lives.
    shmctl(shmid, IPC_RMID, nullptr);
    if (addr != reinterpret_cast<void*>(-1)) {
      auto* p = static_cast<uint8_t*>(addr);
      std::lock_guard<std::mutex> lock(Segs().mu);
      Segs().segments[p] = Segment{shmid, size, Segs().nextSerial++};
      return FrameBuffer(p);
    }
    DBGOUT(DBG_DISP, DBG_WARN, L"AllocateFrameBuffer: shmat of %zu bytes failed, errno %d", size, errno);
  } else {
    DBGOUT(DBG_DISP, DBG_WARN, L"AllocateFrameBuffer: shmget of %zu bytes failed, errno %d; captures copy", size,
           errno);
  }
  return FrameBuffer(new (std::nothrow) uint8_t[size]());
}

bool FindFrameSegment(const uint8_t* p, size_t need, FrameSegment* out) {
  std::lock_guard<std::mutex> lock(Segs().mu);
  auto it = Segs().segments.find(p);
  if (it == Segs().segments.end() || it->second.size < need) return false;
  out->shmid = it->second.shmid;
  out->serial = it->second.serial;
  return true;
}

bool FrameSegmentAlive(uint64_t serial) {
  std::lock_guard<std::mutex> lock(Segs().mu);
  for (const auto& [addr, seg] : Segs().segments)
    if (seg.serial == serial) return true;
  return false;
}

}  // namespace zelnor::platform
