// Frame buffers that a screen copy can fill without copying: the memory is a System V
// shared-memory segment, which the X server writes into directly (MIT-SHM). A capture into the
// start of such a buffer reads the picture straight into it; any other destination gets the
// picture copied from the capturer's own image.
//
// Threads: any. Buffers are allocated and freed from any thread; a capturer looks them up under
// the registry's lock.
//
// Ownership: the FrameBuffer owns its memory. When no segment can be made (no System V shared
// memory, a limit reached) the buffer is ordinary heap memory and captures into it copy.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace zelnor::platform {

// Frees a frame buffer: detaches a segment of the registry, deletes anything else as new[].
// Stateless, so a FrameBuffer may also be given memory from new uint8_t[].
struct FrameBufferDeleter {
  void operator()(uint8_t* p) const;
};
using FrameBuffer = std::unique_ptr<uint8_t[], FrameBufferDeleter>;

// size bytes, zeroed; null only when size is 0 or no memory of either kind can be had.
FrameBuffer AllocateFrameBuffer(size_t size);

// The segment behind p when p is the start of a frame buffer of at least need bytes. serial
// tells segments apart even when a freed buffer's address or id is used again.
struct FrameSegment {
  int shmid = -1;
  uint64_t serial = 0;
};
bool FindFrameSegment(const uint8_t* p, size_t need, FrameSegment* out);
// Whether the segment of that serial is still allocated.
bool FrameSegmentAlive(uint64_t serial);

}  // namespace zelnor::platform
