// The allocator of packet and read buffers. A failed allocation gives null (logged), never an
// exception.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

class BufferPool {
 public:
  static uint8_t* malloc(size_t size);
  static void free(uint8_t* buffer);
};

struct BufferPoolDeleter {
  void operator()(uint8_t* buffer) const { BufferPool::free(buffer); }
};
using PoolBuffer = std::unique_ptr<uint8_t[], BufferPoolDeleter>;
