// The runtime's life (start, shutdown, reset), the end-of-run checks and string helpers.
#include <dbgout/dbgout.h>

#include <mutex>

#include "km_internal.h"
#include "zelnor/no_destructor.h"

namespace zelnor::displayport::kernel {
namespace detail {
namespace {

// Starts, stops and resets the emulated kernel and collects what a run left behind. Start brings
// up the timer threads and then the I/O threads under one mutex and flag; Shutdown stops them in
// the opposite order, and Reset shuts down before it clears the state they used. Checks gathers
// leftovers and errors into a CheckReport, which Clean judges and Text prints.
struct Life {
  std::mutex mu;  // guards started; taken only by Start/Shutdown/Reset
  bool started = false;
};

Life& TheLife() {
  static zelnor::NoDestructor<Life> life;
  return life.Get();
}

}  // namespace

// Maps a to z only; other UTF-16 units pass through unchanged, whatever the locale.
std::u16string Upper(std::u16string_view text) {
  std::u16string out(text);
  for (char16_t& c : out) {
    if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - u'a' + u'A');
  }
  return out;
}

// Length counts bytes, not characters: 14 gives 7 units. A terminator is not needed, and a null
// string or buffer gives an empty result.
std::u16string FromUnicodeString(const UNICODE_STRING* s) {
  if (!s || !s->Buffer) return {};
  return std::u16string(s->Buffer, s->Length / 2);
}

}  // namespace detail

int Start(const Options& options) {
  detail::Life& life = detail::TheLife();
  std::lock_guard<std::mutex> lock(life.mu);
  if (life.started) return -1;
  detail::StartTimerThreads(options);
  detail::StartIoThreads(options);
  life.started = true;
  return 0;
}

void Shutdown() {
  detail::Life& life = detail::TheLife();
  std::lock_guard<std::mutex> lock(life.mu);
  // Makes a second Shutdown do nothing, and lets Reset call it when nothing was started.
  if (!life.started) return;
  // devio first: its handlers reach the driver, which may still queue DPCs.
  detail::StopIoThreads();
  detail::StopTimerThreads();
  life.started = false;
}

void Reset() {
  // Takes life.mu itself, so Reset must not hold it here. The timer and DPC threads are joined
  // before their tables are cleared.
  Shutdown();
  detail::ResetIo();
  detail::ResetTimers();
  detail::ResetPool();
  detail::ResetPrint();
  detail::ResetErrors();
  // Resets the calling thread only, since the IRQL and lock count are thread-local.
  detail::ResetThreadState();
}

bool CheckReport::Clean() const {
  return pool.empty() && contiguousBlocks == 0 && armedTimers == 0 && queuedDpcs == 0 && runningDpcs == 0 &&
         devices.empty() && links.empty() && openFiles == 0 && irpsNotCompleted == 0 && errors.empty();
}

std::string CheckReport::Text() const {
  std::string t;
  for (const TagUsage& u : pool) {
    t += "pool left: " + u.name + " " + std::to_string(u.blocks) + " blocks, " + std::to_string(u.bytes) + " bytes\n";
  }
  if (contiguousBlocks) t += "contiguous blocks left: " + std::to_string(contiguousBlocks) + "\n";
  if (armedTimers) t += "timers armed: " + std::to_string(armedTimers) + "\n";
  if (queuedDpcs) t += "DPCs queued: " + std::to_string(queuedDpcs) + "\n";
  if (runningDpcs) t += "DPCs running: " + std::to_string(runningDpcs) + "\n";
  for (const std::string& d : devices) t += "device left: " + d + "\n";
  for (const std::string& l : links) t += "link left: " + l + "\n";
  if (openFiles) t += "files open: " + std::to_string(openFiles) + "\n";
  if (irpsNotCompleted) t += "IRPs never completed: " + std::to_string(irpsNotCompleted) + "\n";
  for (const std::string& e : errors) t += "error: " + e + "\n";
  return t;
}

// The timer and DPC counts are read under separate lock holds, so they describe one moment only
// when nothing else is running.
CheckReport Checks() {
  CheckReport r;
  r.pool = PoolInUse();
  r.contiguousBlocks = ContiguousBlocksInUse();
  r.armedTimers = ArmedTimerCount();
  r.queuedDpcs = QueuedDpcCount();
  r.runningDpcs = detail::RunningDpcCount();
  r.devices = detail::LiveDeviceNames();
  r.links = LinkNames();
  r.openFiles = OpenFileCount();
  r.irpsNotCompleted = detail::IrpsNotCompleted();
  r.errors = Errors();
  return r;
}

}  // namespace zelnor::displayport::kernel
