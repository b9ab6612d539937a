// Named file mappings and auto-reset events shared between processes (CreateFileMapping /
// OpenFileMapping, MapViewOfFile, CreateEvent / OpenEvent, SetEvent, WaitForSingleObject).
//
// Names: the same name reaches the same object in every process of one user and one runtime
// folder. Each name is placed under a prefix: $ZELNOR_SHM_PREFIX when set (letters, digits,
// '_', '-', '.'), otherwise "zelnor-<uid>-<hash of the runtime folder>" (RuntimeDir(), so
// $ZELNOR_RUNTIME_DIR), which keeps parallel tests and sessions apart.
//
// Lifetime: an object lives while its creator's handle is open. Closing the creator's handle
// (or the creator's death) makes later opens fail with kErrorFileNotFound; views and handles
// opened earlier stay usable. The creator is the helper service; the core only opens.
//
// Real backend: POSIX shared memory (shm_open + mmap) under /dev/shm. An event is a small
// shared object holding a process-shared semaphore kept at 0 or 1 (auto-reset). Sim backend
// (ZELNOR_SHM=sim): the same within one process.
//
// Threads: every call may be made from any thread; a handle may be used by several threads at
// once (waits on one event from several threads each consume one set, as on Windows).
//
// Failures answer null/false/kShmWaitFailed and put a Windows error code in *lastError (when
// lastError is not null).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace zelnor::platform {

// Windows error codes of these calls (kErrorAccessDenied, 5, is in service.h).
inline constexpr uint32_t kErrorFileNotFound = 2;      // no such object (or its creator is gone)
inline constexpr uint32_t kErrorNotEnoughMemory = 8;
inline constexpr uint32_t kErrorInvalidName = 123;
inline constexpr uint32_t kErrorAlreadyExists = 183;   // a live creator holds the name
inline constexpr uint32_t kShmErrorAccessDenied = 5;   // also: a view larger than the object
inline constexpr uint32_t kShmErrorInvalidParameter = 87;

// WaitForSingleObject's results.
enum class ShmWait : uint32_t { Signaled = 0, Timeout = 0x102, Failed = 0xFFFFFFFFu };
inline constexpr uint32_t kShmInfinite = 0xFFFFFFFFu;

// A mapped view (UnmapViewOfFile on destruction). Size() bytes from offset 0, read and write.
class ShmView {
 public:
  virtual ~ShmView() = default;
  virtual uint8_t* Data() const = 0;
  virtual size_t Size() const = 0;
};

// A file-mapping handle (CloseHandle on destruction). Views may outlive it.
class ShmMapping {
 public:
  virtual ~ShmMapping() = default;
  virtual size_t Size() const = 0;
  // MapViewOfFile from offset 0; bytes 0 maps the whole object. A view larger than the
  // object fails with kShmErrorAccessDenied.
  virtual std::unique_ptr<ShmView> Map(size_t bytes, uint32_t* lastError) = 0;
};

// An auto-reset event handle (CloseHandle on destruction): a set wakes one waiter, or stays
// set until the next wait; sets do not add up.
class ShmEvent {
 public:
  virtual ~ShmEvent() = default;
  virtual bool Set(uint32_t* lastError) = 0;
  virtual bool Reset(uint32_t* lastError) = 0;
  // Waits at most timeoutMs (kShmInfinite: no limit) on the monotonic clock.
  virtual ShmWait Wait(uint32_t timeoutMs, uint32_t* lastError) = 0;
};

class SharedObjects {
 public:
  virtual ~SharedObjects() = default;
  // New objects (zero-filled mapping, event not set). A name left by a creator that died is
  // taken over; one held by a live creator fails with kErrorAlreadyExists.
  virtual std::unique_ptr<ShmMapping> CreateMapping(std::string_view name, size_t size, uint32_t* lastError) = 0;
  virtual std::unique_ptr<ShmEvent> CreateEvent(std::string_view name, uint32_t* lastError) = 0;
  // Existing objects; kErrorFileNotFound when there is none.
  virtual std::unique_ptr<ShmMapping> OpenMapping(std::string_view name, uint32_t* lastError) = 0;
  virtual std::unique_ptr<ShmEvent> OpenEvent(std::string_view name, uint32_t* lastError) = 0;
};

// ZELNOR_SHM=real|sim (default real); logs its choice once.
std::unique_ptr<SharedObjects> CreateSharedObjects();
std::unique_ptr<SharedObjects> CreatePosixSharedObjects();
// Objects of the sim live in one table per process, shared by every sim instance.
std::unique_ptr<SharedObjects> CreateSimSharedObjects();

// The prefix of the real backend's names; empty when none can be made (no runtime folder,
// or a bad $ZELNOR_SHM_PREFIX).
std::string ShmPrefix();
// Object names: 1..200 characters of letters, digits, '_', '-' and '.'.
bool ShmNameValid(std::string_view name);

}  // namespace zelnor::platform
