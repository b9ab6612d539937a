// Internals shared by the kernel runtime's areas.
//
// Lock order (outer first): the I/O mutex (devices, links, files, IRPs, devio hosts), the timer
// mutex (timers, DPCs), the pool mutex, then the leaves (errors, print). No runtime lock is held
// while a driver routine (dispatch, DPC) or a devio host's Stop runs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "km_runtime.h"
#include "nxvdr_km.h"

namespace zelnor::displayport::kernel::detail {

// The calling thread's IRQL and the number of spin locks it holds.
KIRQL CurrentIrql();
void SetIrql(KIRQL irql);
int SpinLocksHeld();
void ResetThreadState();  // back to PASSIVE_LEVEL, no locks (after a recorded misuse)

// Records an error when the calling thread runs above max.
void RequireIrqlAtMost(KIRQL max, const char* function);

std::u16string Upper(std::u16string_view text);
std::u16string FromUnicodeString(const UNICODE_STRING* s);

// Freed pool or contiguous memory must not hold an armed timer or a queued/running DPC.
void CheckFreedRange(const void* base, size_t size, const char* function);

// Per area: threads, reset, counts for the checks.
void StartTimerThreads(const Options& options);
void StopTimerThreads();
void ResetTimers();
size_t RunningDpcCount();

void ResetPool();
void ResetPrint();
void ResetErrors();

void StartIoThreads(const Options& options);
void StopIoThreads();
void ResetIo();
size_t IrpsNotCompleted();
std::vector<std::string> LiveDeviceNames();

// The devio bridge: a link in the "\??\" namespace appeared or went away.
void LinkCreated(const std::u16string& dosName);
void LinkDeleted(const std::u16string& dosName);

}  // namespace zelnor::displayport::kernel::detail
