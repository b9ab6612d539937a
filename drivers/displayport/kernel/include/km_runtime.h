// Host side of the user-mode kernel runtime (displayport_kernel): the clocks and the DPC thread,
// pool accounting and fault injection, the debug-print sink, driver objects, the I/O manager and
// its bridge to platform/devio, and the end-of-run checks.
//
// The kernel is one per process, like the real one: the functions of nxvdr_km.h and these share
// one state. Tests call Reset() between cases (with no thread of the runtime running, i.e. after
// Shutdown()). Everything here may be called from any thread unless its comment says otherwise.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "nxvdr_km.h"

namespace zelnor::displayport::kernel {

// ---- Life and clocks -------------------------------------------------------------------------

enum class Clock {
  kVirtual,  // time moves only by AdvanceTime; due timers queue their DPCs then
  kReal,     // a timer thread queues DPCs at their due time (steady clock)
};

struct Options {
  Clock clock = Clock::kVirtual;
  // A DPC thread ("KmDpc", at DISPATCH_LEVEL) runs queued DPCs. Always on with the real clock;
  // with the virtual clock, off means queued DPCs wait for RunQueuedDpcs (or KeFlushQueuedDpcs).
  bool dpcThread = false;
  // Serve "\\.\NAME" through platform/devio while the link "\DosDevices\NAME" exists. Each
  // caller's handle is one file object: its Open is IRP_MJ_CREATE (a refused create fails the
  // Open with the status's Windows error), its requests IRP_MJ_DEVICE_CONTROL, and its Close (or
  // its process's death, or Shutdown) IRP_MJ_CLEANUP then IRP_MJ_CLOSE. Once the link is
  // deleted new opens fail with ERROR_FILE_NOT_FOUND while open handles keep working.
  // IoOpen/IoControl/IoClose below do the same for in-process callers.
  bool serveDevio = false;
};

// Applies options and starts the runtime's threads. 0, or -1 when already started.
int Start(const Options& options);
// Stops the threads and the devio hosts; the tables stay for Checks(). Idempotent.
void Shutdown();
// Forgets every table, error, fault and capture (after Shutdown). Memory the driver still holds
// is released; pointers into it must not be used afterwards.
void Reset();

// The runtime's clock in 100 ns units (virtual: starts at 0 at Reset).
int64_t Now();
// Virtual clock: moves time forward; every expiry on the way queues its timer's DPC (once per
// expiry; a DPC already queued stays queued once). -1 with the real clock.
int AdvanceTime(int64_t units100ns);
// Virtual clock: like AdvanceTime, but runs the queued DPCs on the calling thread after each
// expiry, so a periodic timer's DPC runs once per period. Returns the number of DPCs run.
size_t AdvanceAndRun(int64_t units100ns);
// Runs queued DPCs on the calling thread at DISPATCH_LEVEL until the queue is empty (DPCs
// queued meanwhile included). Returns how many ran. Must be called at PASSIVE_LEVEL.
size_t RunQueuedDpcs();
size_t QueuedDpcCount();
size_t ArmedTimerCount();

// ---- Pool and contiguous memory --------------------------------------------------------------

// "ZELN" -> the tag value whose first byte is 'Z' (what 'NLEZ' gives in the driver's source).
constexpr uint32_t PoolTag(const char (&s)[5]) {
  return static_cast<uint32_t>(static_cast<uint8_t>(s[0])) |
         static_cast<uint32_t>(static_cast<uint8_t>(s[1])) << 8 |
         static_cast<uint32_t>(static_cast<uint8_t>(s[2])) << 16 |
         static_cast<uint32_t>(static_cast<uint8_t>(s[3])) << 24;
}
std::string TagText(uint32_t tag);

struct TagUsage {
  uint32_t tag = 0;
  std::string name;  // the four characters
  size_t blocks = 0;
  size_t bytes = 0;
};
// What is still allocated, per tag (sorted by name).
std::vector<TagUsage> PoolInUse();
// One line per tag still holding memory ("ZELN: 2 blocks, 48 bytes"); empty when none.
std::string PoolLeakReport();
// Pool allocation calls so far (failed ones included).
uint64_t PoolAllocationCount();
// The nth pool allocation call from now fails (1 = the next one); 0 disarms.
void FailPoolAllocation(uint64_t nth);
// Every allocation with this tag fails while set.
void FailPoolTag(uint32_t tag, bool fail);
// The nth contiguous allocation call from now fails; 0 disarms.
void FailContiguousAllocation(uint64_t nth);
void ClearFaults();
size_t ContiguousBlocksInUse();

// ---- Debug print -----------------------------------------------------------------------------

// DbgPrint output is cut into lines (a line may be built by several DbgPrint calls on one
// thread); each complete line, without its "\n", goes to the sink. Null sink: DBGOUT. The sink
// runs on the printing thread (a DPC's too) and must not print through DbgPrint itself.
using PrintSink = std::function<void(const std::string& line)>;
void SetPrintSink(PrintSink sink);

// Captures printed lines while it lives (in addition to the sink). One at a time.
class PrintCapture {
 public:
  PrintCapture();
  ~PrintCapture();
  PrintCapture(const PrintCapture&) = delete;
  PrintCapture& operator=(const PrintCapture&) = delete;
  std::vector<std::string> Lines() const;
  bool Contains(std::string_view text) const;
};

// ---- Recorded errors -------------------------------------------------------------------------

// Misuse of the kernel's rules (double free, wrong tag, spin lock taken twice, IRP completed
// twice, ...). Each is also logged through DBGOUT.
void RecordError(const std::string& what);
std::vector<std::string> Errors();

// ---- Drivers, devices, links -----------------------------------------------------------------

// A driver object as the I/O manager makes it before DriverEntry: every MajorFunction entry
// completes the IRP with STATUS_INVALID_DEVICE_REQUEST. Owned by the runtime.
DRIVER_OBJECT* CreateDriverObject(std::u16string_view name);
// Records an error when the driver still owns device objects.
void DeleteDriverObject(DRIVER_OBJECT* driver);
// The default routine above, for a port that chains to it.
NTSTATUS InvalidDeviceRequest(DEVICE_OBJECT* device, IRP* irp);

// Names compare without case. Null / false when absent (deleted devices are absent).
DEVICE_OBJECT* FindDevice(std::u16string_view name);
bool LinkExists(std::u16string_view link);
std::vector<std::string> DeviceNames();  // named devices (UTF-8)
std::vector<std::string> LinkNames();

// ---- I/O manager -----------------------------------------------------------------------------

struct IoResult {
  NTSTATUS status = STATUS_UNSUCCESSFUL;
  ULONG_PTR information = 0;
  std::vector<uint8_t> out;  // device control: the first min(Information, outLen) bytes
};

// Opens a device by its name or through a link ("\DosDevices\NAME", "\??\NAME"): a file
// object and an IRP_MJ_CREATE. On failure *file is null and the IRP's status is returned.
NTSTATUS IoOpen(std::u16string_view name, FILE_OBJECT** file);
// IRP_MJ_DEVICE_CONTROL, METHOD_BUFFERED: a system buffer of max(inLen, outLen) bytes (null
// when both are 0).
IoResult IoControl(FILE_OBJECT* file, ULONG code, const void* in, ULONG inLen, ULONG outLen);
// IRP_MJ_CLEANUP then IRP_MJ_CLOSE; the file object is gone afterwards. Returns the close's
// status. STATUS_INVALID_HANDLE for a file object that is not open.
NTSTATUS IoClose(FILE_OBJECT* file);
size_t OpenFileCount();

// IRP status -> the Windows error a user-mode caller sees (0 for success).
uint32_t WinErrorFromStatus(NTSTATUS status);

// How long the I/O manager waits for an IRP its dispatch routine returned STATUS_PENDING for
// before it records the IRP as never completed (default 5000 ms).
void SetPendingIrpTimeoutMs(int ms);

// ---- End-of-run checks -----------------------------------------------------------------------

struct CheckReport {
  std::vector<TagUsage> pool;
  size_t contiguousBlocks = 0;
  size_t armedTimers = 0;
  size_t queuedDpcs = 0;
  size_t runningDpcs = 0;
  std::vector<std::string> devices;  // device objects not deleted (named or not)
  std::vector<std::string> links;
  size_t openFiles = 0;
  size_t irpsNotCompleted = 0;
  std::vector<std::string> errors;

  bool Clean() const;
  std::string Text() const;  // one line per finding; empty when clean
};
CheckReport Checks();

}  // namespace zelnor::displayport::kernel
