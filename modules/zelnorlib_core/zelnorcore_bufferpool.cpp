// Packet and read buffers: plain arrays, so that any thread may allocate and release them.
#include "zelnorcore_bufferpool.h"

#include <new>

#include "dbgout/dbgout.h"

uint8_t* BufferPool::malloc(size_t size) {
  uint8_t* buffer = new (std::nothrow) uint8_t[size];
  if (buffer == nullptr)
    DBGOUT_FN(DBG_GENERAL | DBG_SOCKET, DBG_ERR, "BufferPool::malloc", L"bad_alloc caught: %s", L"std::bad_alloc");
  return buffer;
}

void BufferPool::free(uint8_t* buffer) { delete[] buffer; }
