// The display port: DxgkInitialize, dxgkrnl's dispatch routines, the DXGKRNL_INTERFACE
// callbacks and Windows' call sequences against the miniport.
#include "display_port.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "dbgout/dbgout.h"
#include "km_runtime.h"

namespace zelnor::displayport {

namespace km = zelnor::displayport::kernel;

namespace {

// DxgkInitialize answers with this when the table's Version is not exactly the Windows 7 one.
constexpr NTSTATUS kRevisionMismatch = static_cast<NTSTATUS>(0xC0000059u);
// Unload answers with this while the driver still owns a device object. Its top bits make it a
// warning, not a success, so comparing with STATUS_SUCCESS tells the caller that the driver stayed
// loaded.
constexpr NTSTATUS kDeviceBusy = static_cast<NTSTATUS>(0x80000011u);
// Doubles as the length of Allocation::priv, a fixed array, so CreatePrimaryLocked refuses a
// driver that asks for any other size.
constexpr ULONG kPrivateDataSize = NXVDRWDDM_ALLOCATION_PRIVATE_DATA_SIZE;
constexpr UINT kPageSize = 4096;

// The buffer holds "0x", eight digits and the terminator, 11 of its 16 bytes.
std::string Hex32(uint32_t v) {
  char b[16];
  snprintf(b, sizeof(b), "0x%08x", v);
  return b;
}

// True while this thread is inside a MonitorSink call. Such a call runs with portMutex held, and
// that mutex is not recursive, so ModeRequest tests the flag before locking and refuses instead of
// blocking for ever on its own thread.
thread_local bool t_inSinkCall = false;

// The destructor writes false and does not restore an earlier value, so two scopes must not be
// nested on one thread.
struct SinkCallScope {
  SinkCallScope() { t_inSinkCall = true; }
  ~SinkCallScope() { t_inSinkCall = false; }
};

}  // namespace

// One added adapter. Adapters live as long as their port, so a DPC or a callback that still
// names one after its removal finds a record that says so instead of freed memory.
struct Adapter {
  DisplayPort::Impl* port = nullptr;
  // The adapter's place in Impl::adapters. That vector only grows, so the index still names this
  // record after the adapter has been removed.
  int index = 0;
  // StartLocked moves an added or stopped adapter to kStarted, and a later failure in the same
  // start takes it to kStopped. A stopped adapter can be started again; kRemoved is final. If
  // DxgkDdiStartDevice itself fails, the phase stays what it was.
  enum class Phase { kAdded, kStarted, kStopped, kRemoved } phase = Phase::kAdded;

  // The pdo is created on the port's bus driver object and the fdo on the loaded driver's object.
  // AddAdapter makes both and RemoveAdapter deletes both.
  DEVICE_OBJECT* pdo = nullptr;
  DEVICE_OBJECT* fdo = nullptr;
  PVOID context = nullptr;  // MiniportDeviceContext
  HANDLE token = nullptr;   // DeviceHandle of the current start
  DXGKRNL_INTERFACE iface{};
  // Cleared at each start and then filled again from the driver's answers, so nothing from an
  // earlier start is carried over.
  AdapterInfo info;
  DXGK_START_INFO startInfo{};

  // The port's DPC for DxgkCbQueueDpc, and whether the driver's DpcRoutine may run.
  KDPC dpc{};
  // Guards dpcAllowed and dpcRunning. PortDpcRoutine tests the one and raises the other under a
  // single hold of this lock, which is what lets StopDpc rely on the count.
  std::mutex dpcMutex;  // innermost
  std::condition_variable dpcCv;
  bool dpcAllowed = false;
  int dpcRunning = 0;

  // Display state (port mutex).
  bool connected = false;
  bool visible = false;
  // Set once the driver has accepted the enable. ShowLocked skips ControlInterrupt while it is
  // true, so a mode change does not enable the interrupt a second time.
  bool vsyncOn = false;
  bool poweredDown = false;
  // A portrait desktop is kept as its landscape size plus a rotation: 1080x1920 is stored as
  // 1920x1080 with Rotate90. Visible turns it back for the sink and for State.
  vidpn::Size mode;  // landscape, as pinned
  Rotation rotation = Rotation::Identity;
  // Owned by the adapter from a successful commit in ApplyModeLocked until a newer VidPN replaces
  // it or the display is torn down. It is kept because Resume and UnplugLocked commit it again.
  D3DKMDT_HVIDPN committed = nullptr;
  // The sizes from the last hot-plug, in landscape form. ModeChangeLocked accepts only sizes found
  // here.
  std::vector<vidpn::Size> monitorModes;
  HANDLE sysDevice = nullptr;   // the driver's records
  HANDLE sysContext = nullptr;
  // One allocation under three names: the port's handle, which the driver can translate through
  // DxgkCbGetHandleData, the driver's adapter-wide handle, and the handle it gave for the system
  // device.
  struct Allocation {
    D3DKMT_HANDLE handle = 0;   // the port's
    HANDLE driver = nullptr;    // the driver's hAllocation
    HANDLE opened = nullptr;    // hDeviceSpecificAllocation from OpenAllocation
    // Written by DxgkDdiGetStandardAllocationDriverData, then passed unchanged to CreateAllocation
    // and OpenAllocation.
    std::array<uint8_t, kPrivateDataSize> priv{};
    SIZE_T size = 0;
  };
  std::optional<Allocation> primary;

  // Fences (fenceMutex, innermost).
  std::mutex fenceMutex;
  std::condition_variable fenceCv;
  // The last fence id handed out. Submit increments before use, so the first fence is 1 and a
  // lastCompleted of 0 means that none has finished. A restart does not reset it, so ids keep
  // rising over the adapter's life.
  uint32_t nextFence = 0;
  // Submitted fences that have not been reported yet, in submission order. The front is the one
  // the driver is expected to report next.
  std::deque<uint32_t> pending;
  uint32_t lastCompleted = 0;

  // Mutable because Record locks it through a pointer to a const Adapter.
  mutable std::mutex recordMutex;  // innermost
  PortRecord record;
  std::vector<ULONG> childUids;  // from QueryChildRelations (recordMutex): callbacks check against it

  // Called just before a DDI call so that the record shows the order of the sequence, including a
  // call that then fails. It takes recordMutex, so the caller must not hold that lock. At 8192
  // entries the oldest 4096 go, and the new step makes 4097.
  void Step(const char* name) {
    std::lock_guard lock(recordMutex);
    // A long-running host submits for ever: keep the recent steps only.
    if (record.steps.size() >= 8192) record.steps.erase(record.steps.begin(), record.steps.begin() + 4096);
    record.steps.push_back(name);
  }
  // The display sequences drive one target, the first child. The constant stands in until
  // QueryChildRelations has filled the descriptors.
  ULONG ChildUid() const {
    return info.childDescriptors.empty() ? NXVDRWDDM_CHILD_UID : info.childDescriptors.front().ChildUid;
  }
};

namespace {

// Process-wide tables: which port owns a driver object, which adapter a DeviceHandle names, and
// which driver allocation a port allocation handle stands for.
struct Registry {
  std::mutex mutex;  // taken alone, never while calling out
  // Load enters the driver object before it calls the driver's entry point, because DxgkInitialize
  // is given nothing but that object to find its port by.
  std::map<DRIVER_OBJECT*, DisplayPort::Impl*> drivers;
  // A token moves from here to deadTokens on a restart, on a failed StartDevice and on removal. A
  // plain stop leaves it live, so a late callback still finds the adapter and OnChildStatus checks
  // the phase itself.
  std::map<HANDLE, Adapter*> liveTokens;
  std::map<HANDLE, Adapter*> deadTokens;
  // Advanced by 0x100 for each start and not reused, so the first DeviceHandle is 0x7A000100 and
  // an old handle cannot come to mean a newer start.
  uintptr_t nextToken = 0x7A000000;
  // Filled after CreateAllocation and before OpenAllocation, and erased after DestroyAllocation
  // has returned, so the driver can translate the handle during its open, close and destroy calls.
  std::map<D3DKMT_HANDLE, HANDLE> allocations;
  D3DKMT_HANDLE nextAllocation = 0x40000000;
  std::set<DEVICE_OBJECT*> adapterDevices;  // dxgkrnl's device objects of live adapters
};

// The object is allocated once and not deleted, so callbacks that arrive while the process
// destroys its statics still find a usable mutex and tables.
Registry& R() {
  static auto* r = new Registry;
  return *r;
}

// Returns null for a token that is not live, after recording whether it was stale or unknown.
// RecordPortError runs here with the registry mutex held, so it must not come back into the
// registry.
Adapter* AdapterForCallback(HANDLE token, const char* callback) {
  std::lock_guard lock(R().mutex);
  auto it = R().liveTokens.find(token);
  if (it != R().liveTokens.end()) return it->second;
  bool stale = R().deadTokens.count(token) != 0;
  char b[32];
  snprintf(b, sizeof(b), "%p", token);
  RecordPortError(std::string(callback) + " with " + (stale ? "a stale" : "an unknown") +
                  " DeviceHandle " + b + (stale ? " (adapter removed or never started)" : ""));
  return nullptr;
}

}  // namespace

// The state behind DisplayPort. Public methods take portMutex and then call the functions whose
// names end in Locked, which expect it held and do not take it again. The driver's DDIs run under
// that lock too, so the callbacks they make may take only the inner locks.
struct DisplayPort::Impl {
  PortOptions options;
  // Not owned and may be null. It is read and replaced under portMutex.
  MonitorSink* sink = nullptr;

  // Outermost lock: one sequence at a time. Sink callbacks run under it.
  mutable std::mutex portMutex;

  DRIVER_OBJECT* driver = nullptr;
  DRIVER_OBJECT* bus = nullptr;  // owner of the physical device objects
  bool initialized = false;      // DxgkInitialize accepted the table
  DRIVER_INITIALIZATION_DATA init{};
  // A member and not a local of Load, because registryPathString points into its buffer and the
  // driver is handed that string.
  std::u16string registryPath = u"\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet\\Services\\nxvdrwddm";
  UNICODE_STRING registryPathString{};
  // Callbacks, queued jobs and the registry keep raw Adapter pointers. Holding the adapters by
  // unique_ptr keeps those addresses stable when the vector grows.
  std::vector<std::unique_ptr<Adapter>> adapters;

  // The port's thread for child-status indications.
  std::mutex jobMutex;  // innermost
  std::condition_variable jobCv;
  std::deque<std::function<void()>> jobs;
  // With jobsDone this lets a waiter cover running jobs as well as queued ones. At 3 posted and 2
  // done, one job is still queued or in progress even if the queue looks empty.
  uint64_t jobsPosted = 0;
  uint64_t jobsDone = 0;
  bool stopping = false;
  // The driver may indicate a child status from inside a DDI call, while this port's mutex is held
  // by the calling sequence. Handling it on a separate thread lets the callback return at once and
  // the hot-plug wait for its turn.
  std::thread worker;

  // The thread starts in the constructor body, when the mutex, condition variable and queue it
  // uses have all been constructed.
  Impl() {
    worker = std::thread([this] { WorkerBody(); });
  }

  ~Impl() {
    {
      std::lock_guard lock(jobMutex);
      stopping = true;
    }
    jobCv.notify_all();
    if (worker.joinable()) worker.join();
  }

  // The lock is dropped while a job runs, because the job takes portMutex and can make the driver
  // call back into Post. The loop ends only when stopping is set and the queue is empty, so jobs
  // queued before the stop still run.
  void WorkerBody() {
    pthread_setname_np(pthread_self(), "DxgPort");
    std::unique_lock lock(jobMutex);
    for (;;) {
      jobCv.wait(lock, [this] { return stopping || !jobs.empty(); });
      if (jobs.empty()) return;  // stopping
      auto job = std::move(jobs.front());
      jobs.pop_front();
      lock.unlock();
      // An exception leaving the thread function would end the process. A job that throws is
      // logged and still counted as done below, so that waiters do not hang on it.
      try {
        job();
      } catch (const std::exception& e) {
        DBGOUT(DBG_DISP, DBG_ERR, L"DxgPort job failed: %S", e.what());
      }
      lock.lock();
      ++jobsDone;
      // The worker and the waiters in WaitIdle and the destructor share this condition variable,
      // so all are woken and each checks its own condition.
      jobCv.notify_all();
    }
  }

  // Takes jobMutex only, so it can be called from inside a DDI while the port mutex is held.
  void Post(std::function<void()> job) {
    {
      std::lock_guard lock(jobMutex);
      jobs.push_back(std::move(job));
      ++jobsPosted;
    }
    jobCv.notify_all();
  }

  // The caller must hold portMutex. A removed adapter is still returned, so callers that need a
  // usable one check its phase.
  Adapter* Find(int index) const {
    if (index < 0 || index >= static_cast<int>(adapters.size())) return nullptr;
    return adapters[index].get();
  }
  // For what outlives the lookup: adapters are never freed before the port.
  Adapter* FindLocking(int index) const {
    std::lock_guard lock(portMutex);
    return Find(index);
  }
  // Runs fn on the adapter under the port lock; an unknown index is a bad parameter.
  template <typename Fn>
  NTSTATUS OnAdapter(int index, Fn&& fn) {
    std::lock_guard lock(portMutex);
    Adapter* a = Find(index);
    return a ? fn(*a) : STATUS_INVALID_PARAMETER;
  }

  // ---- Sink calls ----
  void SinkConnected(const Adapter& a) {
    if (!sink) return;
    // Marks the thread for the length of the call, so that a ModeRequest made by the sink gets
    // -EDEADLK.
    SinkCallScope scope;
    auto [w, h] = Visible(a);
    sink->Connected(w, h, a.rotation);
  }
  void SinkModeChanged(const Adapter& a) {
    if (!sink) return;
    SinkCallScope scope;
    auto [w, h] = Visible(a);
    sink->ModeChanged(w, h, a.rotation);
  }
  void SinkDisconnected() {
    if (!sink) return;
    SinkCallScope scope;
    sink->Disconnected();
  }
  // Turns the stored landscape mode into the size the user sees: 1920x1080 becomes 1080x1920 for a
  // portrait rotation and stays as it is otherwise.
  static std::pair<uint32_t, uint32_t> Visible(const Adapter& a) {
    if (IsPortrait(a.rotation)) return {a.mode.height, a.mode.width};
    return {a.mode.width, a.mode.height};
  }

  // ---- Sequences (port mutex held) ----
  NTSTATUS StartLocked(Adapter& a);
  NTSTATUS QueryAdapterLocked(Adapter& a);
  NTSTATUS InitialModesetLocked(Adapter& a);
  NTSTATUS HotPlugLocked(Adapter& a);
  NTSTATUS ApplyModeLocked(Adapter& a, vidpn::Size landscape, Rotation rotation);
  NTSTATUS EnumLocked(Adapter& a, D3DKMDT_HVIDPN v, D3DKMDT_ENUMCOFUNCMODALITY_PIVOT_TYPE pivot);
  NTSTATUS CreatePrimaryLocked(Adapter& a, vidpn::Size size, Adapter::Allocation* out);
  void DestroyAllocationLocked(Adapter& a, Adapter::Allocation& alloc);
  NTSTATUS CommitLocked(Adapter& a, D3DKMDT_HVIDPN v, HANDLE primary, bool poweredOff);
  NTSTATUS ShowLocked(Adapter& a);
  void UnplugLocked(Adapter& a, bool vsyncOff);
  void DestroySystemObjectsLocked(Adapter& a);
  void StopDpc(Adapter& a);
  NTSTATUS ModeChangeLocked(Adapter& a, uint32_t width, uint32_t height);
  void OnChildStatus(Adapter* a, bool connected);
};

// ---- Callbacks of DXGKRNL_INTERFACE --------------------------------------------------------------

namespace {

// Runs the driver's DPC routine unless the adapter is stopping. The test and the increment share
// one lock hold, so StopDpc either sees this run in dpcRunning and waits for it, or has already
// cleared dpcAllowed and the run ends here.
void PortDpcRoutine(KDPC*, PVOID context, PVOID, PVOID) {
  auto* a = static_cast<Adapter*>(context);
  {
    std::lock_guard lock(a->dpcMutex);
    if (!a->dpcAllowed) return;  // the adapter stopped meanwhile
    ++a->dpcRunning;
  }
  {
    std::lock_guard lock(a->recordMutex);
    ++a->record.dpcRoutineRuns;
  }
  // Called without dpcMutex and without the port mutex. The table can be read this way because it
  // is filled during Load, when no adapter of the port is started.
  a->port->init.DxgkDdiDpcRoutine(a->context);
  {
    std::lock_guard lock(a->dpcMutex);
    --a->dpcRunning;
  }
  a->dpcCv.notify_all();
}

// Checks and records the indication, then leaves the work to the port's thread. STATUS_SUCCESS
// therefore means that the indication was accepted, not that a hot-plug has happened or worked.
NTSTATUS CbIndicateChildStatus(HANDLE token, PDXGK_CHILD_STATUS status) {
  Adapter* a = AdapterForCallback(token, "DxgkCbIndicateChildStatus");
  if (!a) return STATUS_INVALID_PARAMETER;
  if (!status) {
    RecordPortError("DxgkCbIndicateChildStatus with a null status");
    return STATUS_INVALID_PARAMETER;
  }
  {
    // Recorded before the checks below, so a rejected indication shows up in the record as well.
    std::lock_guard lock(a->recordMutex);
    a->record.childStatus.push_back(*status);
  }
  if (status->Type != StatusConnection) {
    RecordPortError("DxgkCbIndicateChildStatus with type " + std::to_string(status->Type));
    return STATUS_INVALID_PARAMETER;
  }
  bool known;
  {
    // Before the start has asked for the children, any uid is taken; the hot-plug checks again.
    std::lock_guard lock(a->recordMutex);
    known = a->childUids.empty() ||
            std::find(a->childUids.begin(), a->childUids.end(), status->ChildUid) != a->childUids.end();
  }
  if (!known) {
    RecordPortError("DxgkCbIndicateChildStatus for unknown child " + Hex32(status->ChildUid));
    return STATUS_INVALID_PARAMETER;
  }
  bool connected = status->HotPlug.Connected != 0;
  DisplayPort::Impl* port = a->port;
  // The connected bit is captured by value, so the driver's status structure need not outlive the
  // callback. The raw pointers hold because the port's destructor waits for posted jobs before it
  // frees anything.
  port->Post([port, a, connected] { port->OnChildStatus(a, connected); });
  return STATUS_SUCCESS;
}

// The count goes up even when the DPC is already queued. KeInsertQueueDpc then returns FALSE and
// the two requests share one run, so queueDpcCalls can exceed dpcRoutineRuns.
BOOLEAN CbQueueDpc(HANDLE token) {
  Adapter* a = AdapterForCallback(token, "DxgkCbQueueDpc");
  if (!a) return FALSE;
  {
    std::lock_guard lock(a->recordMutex);
    ++a->record.queueDpcCalls;
  }
  return KeInsertQueueDpc(&a->dpc, nullptr, nullptr);
}

// Translates a port allocation handle into the hAllocation the driver returned from
// CreateAllocation. Allocations are the only handle type served; the failure cases are recorded
// and answered with null.
PVOID CbGetHandleData(const DXGKARGCB_GETHANDLEDATA* data) {
  if (!data) {
    RecordPortError("DxgkCbGetHandleData with null arguments");
    return nullptr;
  }
  if (data->Type != DXGK_HANDLE_ALLOCATION) {
    RecordPortError("DxgkCbGetHandleData for handle type " + std::to_string(data->Type));
    return nullptr;
  }
  std::lock_guard lock(R().mutex);
  auto it = R().allocations.find(data->hObject);
  if (it == R().allocations.end()) {
    RecordPortError("DxgkCbGetHandleData for unknown allocation " + Hex32(data->hObject));
    return nullptr;
  }
  return it->second;
}

// Records vsyncs and completed fences. A call at too low an IRQL is noted as an error but still
// processed, so a misbehaving driver does not also leave fence waiters hanging.
void CbNotifyInterrupt(HANDLE token, const DXGKARGCB_NOTIFY_INTERRUPT_DATA* data) {
  Adapter* a = AdapterForCallback(token, "DxgkCbNotifyInterrupt");
  if (!a) return;
  if (!data) {
    RecordPortError("DxgkCbNotifyInterrupt with null data");
    return;
  }
  // An interrupt is reported from the interrupt routine or a DPC, never from passive code.
  if (KeGetCurrentIrql() < DISPATCH_LEVEL)
    RecordPortError("DxgkCbNotifyInterrupt at IRQL " + std::to_string(KeGetCurrentIrql()));
  switch (data->InterruptType) {
    case DXGK_INTERRUPT_CRTC_VSYNC: {
      std::lock_guard lock(a->recordMutex);
      // Counted before the target is checked, so a vsync for an unknown target is both in the
      // record and among the errors.
      ++a->record.vsyncs;
      a->record.lastVsyncTarget = data->CrtcVsync.VidPnTargetId;
      a->record.lastVsyncAddress = data->CrtcVsync.PhysicalAddress.QuadPart;
      if (std::find(a->childUids.begin(), a->childUids.end(), data->CrtcVsync.VidPnTargetId) == a->childUids.end())
        RecordPortError("vsync for unknown target " + Hex32(data->CrtcVsync.VidPnTargetId));
      break;
    }
    case DXGK_INTERRUPT_DMA_COMPLETED: {
      uint32_t fence = data->DmaCompleted.SubmissionFenceId;
      {
        std::lock_guard lock(a->fenceMutex);
        // Take lastCompleted 2 and pending 3, 4, 5. Fence 3 is the normal case and is popped.
        // Fence 4 is an error, but 3 and 4 are dropped and lastCompleted becomes 4, leaving 5.
        // Fence 2 is an error that changes nothing.
        if (fence <= a->lastCompleted) {
          RecordPortError("fence " + std::to_string(fence) + " completed after fence " +
                          std::to_string(a->lastCompleted) + " (not monotonic)");
        } else if (a->pending.empty() || a->pending.front() != fence) {
          RecordPortError("fence " + std::to_string(fence) + " completed, expected " +
                          (a->pending.empty() ? std::string("none") : std::to_string(a->pending.front())));
          while (!a->pending.empty() && a->pending.front() <= fence) a->pending.pop_front();
          a->lastCompleted = fence;
        } else {
          a->pending.pop_front();
          a->lastCompleted = fence;
        }
      }
      // Sent on the error branches too, where waiters simply test their condition again. The fence
      // lock has been released by now, since it and recordMutex are both innermost and must not be
      // nested. A waiter can therefore wake before completedFences holds the fence.
      a->fenceCv.notify_all();
      std::lock_guard lock(a->recordMutex);
      a->record.completedFences.push_back(fence);
      break;
    }
    default:
      RecordPortError("DxgkCbNotifyInterrupt with interrupt type " + std::to_string(data->InterruptType));
  }
}

// Stricter than CbNotifyInterrupt: the level must be exactly DISPATCH_LEVEL, because this
// notification belongs in the DPC and not in the interrupt routine.
void CbNotifyDpc(HANDLE token) {
  Adapter* a = AdapterForCallback(token, "DxgkCbNotifyDpc");
  if (!a) return;
  if (KeGetCurrentIrql() != DISPATCH_LEVEL)
    RecordPortError("DxgkCbNotifyDpc outside a DPC (IRQL " + std::to_string(KeGetCurrentIrql()) + ")");
  std::lock_guard lock(a->recordMutex);
  ++a->record.notifyDpcs;
}

// There is no DeviceHandle in this call, so the VidPN handle itself is what gets validated. The
// result is nulled before the version and handle checks, so a driver that ignores the status finds
// a null interface and not leftover memory.
NTSTATUS CbQueryVidPnInterface(D3DKMDT_HVIDPN vidPn, DXGK_VIDPN_INTERFACE_VERSION version,
                               const DXGK_VIDPN_INTERFACE** out) {
  if (!out) {
    RecordPortError("DxgkCbQueryVidPnInterface with a null result pointer");
    return STATUS_INVALID_PARAMETER;
  }
  *out = nullptr;
  if (version != DXGK_VIDPN_INTERFACE_VERSION_V1) {
    RecordPortError("DxgkCbQueryVidPnInterface for version " + std::to_string(version));
    return STATUS_NOT_SUPPORTED;
  }
  if (!vidpn::VidPnExists(vidPn)) {
    char b[32];
    snprintf(b, sizeof(b), "%p", static_cast<void*>(vidPn));
    RecordPortError(std::string("DxgkCbQueryVidPnInterface for unknown VidPN ") + b);
    return STATUS_GRAPHICS_INVALID_VIDPN;
  }
  *out = vidpn::VidPnInterface();
  return STATUS_SUCCESS;
}

// The stand-ins of dxgkrnl's own dispatch routines: they serve the adapters' device objects.
NTSTATUS DxgkrnlDispatch(DEVICE_OBJECT* device, IRP* irp) {
  NTSTATUS status = STATUS_INVALID_DEVICE_REQUEST;
  IO_STACK_LOCATION* stack = IoGetCurrentIrpStackLocation(irp);
  bool ours = false;
  {
    std::lock_guard lock(R().mutex);
    // A driver that adds devices of its own must route their IRPs itself and pass on only those of
    // its adapters. An IRP for any other device is recorded and completed with
    // STATUS_INVALID_DEVICE_REQUEST.
    ours = R().adapterDevices.count(device) != 0;
  }
  if (!ours) {
    RecordPortError("dxgkrnl got IRP major " + std::to_string(stack ? stack->MajorFunction : -1) +
                    " for a device that is not an adapter of its driver");
  } else if (stack) {
    switch (stack->MajorFunction) {
      case IRP_MJ_CREATE:
      case IRP_MJ_CLOSE:
      case IRP_MJ_CLEANUP:
        // Opening and closing an adapter device keeps no state here. IRP_MJ_DEVICE_CONTROL is
        // hooked as well but falls to the default and is refused.
        status = STATUS_SUCCESS;
        break;
      default:
        status = STATUS_INVALID_DEVICE_REQUEST;
    }
  }
  irp->IoStatus.Status = status;
  irp->IoStatus.Information = 0;
  // The IRP must not be touched after this call, so the status returned below comes from the local
  // variable.
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

// Installed as DriverUnload by DxgkInitialize. It finds the port through the registry, which works
// because Unload erases the entry only after this has returned. The lock is released before the
// driver is called.
void DxgkrnlUnload(DRIVER_OBJECT* driver) {
  DisplayPort::Impl* port = nullptr;
  {
    std::lock_guard lock(R().mutex);
    auto it = R().drivers.find(driver);
    if (it != R().drivers.end()) port = it->second;
  }
  if (port && port->init.DxgkDdiUnload) port->init.DxgkDdiUnload();
}

// DxgkInitialize installs DxgkrnlDispatch for this list and Unload checks the same list, so a
// major added here is covered by both.
constexpr UCHAR kHookedMajors[] = {IRP_MJ_CREATE, IRP_MJ_CLOSE, IRP_MJ_CLEANUP, IRP_MJ_DEVICE_CONTROL};

}  // namespace

}  // namespace zelnor::displayport

// ---- DxgkInitialize ----------------------------------------------------------------------------------

extern "C" NTSTATUS DxgkInitialize(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath,
                                   PDRIVER_INITIALIZATION_DATA DriverInitializationData) {
  using namespace zelnor::displayport;
  // The driver calls this from its entry point, inside Load, which holds portMutex. Only the
  // registry lock may be taken here; locking the port would deadlock.
  if (!DriverObject || !RegistryPath || !DriverInitializationData) return STATUS_INVALID_PARAMETER;
  DisplayPort::Impl* port = nullptr;
  {
    std::lock_guard lock(R().mutex);
    auto it = R().drivers.find(DriverObject);
    if (it != R().drivers.end()) port = it->second;
  }
  if (!port) {
    RecordPortError("DxgkInitialize for a driver object no display port is loading");
    return STATUS_INVALID_PARAMETER;
  }
  const DRIVER_INITIALIZATION_DATA& d = *DriverInitializationData;
  // An exact match, not a minimum: a newer interface version is refused as well as an older one.
  if (d.Version != DXGKDDI_INTERFACE_VERSION_WIN7) {
    DBGOUT(DBG_DISP, DBG_ERR, L"DxgkInitialize: interface version 0x%x, expected 0x%x", d.Version,
           DXGKDDI_INTERFACE_VERSION_WIN7);
    return kRevisionMismatch;
  }
  // What the port cannot do without.
  if (!d.DxgkDdiAddDevice || !d.DxgkDdiStartDevice || !d.DxgkDdiStopDevice || !d.DxgkDdiRemoveDevice ||
      !d.DxgkDdiDpcRoutine || !d.DxgkDdiQueryAdapterInfo || !d.DxgkDdiQueryChildRelations ||
      !d.DxgkDdiQueryChildStatus || !d.DxgkDdiIsSupportedVidPn || !d.DxgkDdiEnumVidPnCofuncModality ||
      !d.DxgkDdiCommitVidPn || !d.DxgkDdiRecommendMonitorModes || !d.DxgkDdiSubmitCommand ||
      !d.DxgkDdiCreateAllocation || !d.DxgkDdiDestroyAllocation || !d.DxgkDdiGetStandardAllocationDriverData) {
    // The DDIs not listed are tested for null where they are called. CreateDevice and
    // CreateContext are among those, yet StartLocked fails with STATUS_NOT_SUPPORTED when either
    // is absent.
    DBGOUT(DBG_DISP, DBG_ERR, L"DxgkInitialize: a required DDI is missing");
    return STATUS_INVALID_PARAMETER;
  }
  // The table is copied, so the driver may build it on the stack of its entry point.
  port->init = d;
  port->initialized = true;
  // These replace whatever the driver set earlier. A driver that wants its own dispatch routine
  // must install it after this call and put ours back before it unloads, because Unload compares
  // the entries.
  for (UCHAR major : kHookedMajors) DriverObject->MajorFunction[major] = DxgkrnlDispatch;
  DriverObject->DriverUnload = DxgkrnlUnload;
  return STATUS_SUCCESS;
}

namespace zelnor::displayport {

// ---- Sequences ----------------------------------------------------------------------------------

NTSTATUS DisplayPort::Impl::QueryAdapterLocked(Adapter& a) {
  // Wraps one DxgkDdiQueryAdapterInfo call and records it as a step. Only the segment queries pass
  // an input buffer.
  auto query = [&](DXGK_QUERYADAPTERINFOTYPE type, void* out, UINT size, void* in, UINT inSize) {
    DXGKARG_QUERYADAPTERINFO q{};
    q.Type = type;
    q.pInputData = in;
    q.InputDataSize = inSize;
    q.pOutputData = out;
    q.OutputDataSize = size;
    a.Step("QueryAdapterInfo");
    return init.DxgkDdiQueryAdapterInfo(a.context, &q);
  };
  NTSTATUS st = query(DXGKQAITYPE_UMDRIVERPRIVATE, &a.info.umd, sizeof(a.info.umd), nullptr, 0);
  if (st != STATUS_SUCCESS) return st;
  st = query(DXGKQAITYPE_DRIVERCAPS, &a.info.caps, sizeof(a.info.caps), nullptr, 0);
  if (st != STATUS_SUCCESS) return st;
  DXGK_QUERYSEGMENTIN in{};
  DXGK_QUERYSEGMENTOUT out{};
  // Segments are queried twice. The first call has a null descriptor pointer and yields just
  // NbSegment; the second has room for that many descriptors and fills them.
  st = query(DXGKQAITYPE_QUERYSEGMENT, &out, sizeof(out), &in, sizeof(in));
  if (st != STATUS_SUCCESS) return st;
  // Bounds the driver's count before memory is sized by it. Zero is refused as well, since the
  // primary has to live in a segment.
  if (out.NbSegment == 0 || out.NbSegment > 32) {
    RecordPortError("QUERYSEGMENT reported " + std::to_string(out.NbSegment) + " segments");
    return STATUS_UNSUCCESSFUL;
  }
  a.info.segments.assign(out.NbSegment, DXGK_SEGMENTDESCRIPTOR{});
  out.pSegmentDescriptor = a.info.segments.data();
  st = query(DXGKQAITYPE_QUERYSEGMENT, &out, sizeof(out), &in, sizeof(in));
  if (st != STATUS_SUCCESS) return st;
  a.info.segmentOut = out;
  // The pointer leads into this adapter's own vector. Info hands out copies of the structure, and
  // those must not carry an address that the next start invalidates.
  a.info.segmentOut.pSegmentDescriptor = nullptr;
  return STATUS_SUCCESS;
}

// Brings an adapter up: new DeviceHandle and callback table, StartDevice, adapter and child
// queries, power to D0, the system device and context, an empty VidPN, and a hot-plug if a child
// is connected. Once StartDevice has succeeded, an error leaves through the fail lambda so that
// StopDevice balances it. Starting a started adapter does nothing.
NTSTATUS DisplayPort::Impl::StartLocked(Adapter& a) {
  if (a.phase == Adapter::Phase::kStarted) return STATUS_SUCCESS;
  if (a.phase == Adapter::Phase::kRemoved) return STATUS_NO_SUCH_DEVICE;
  // Each start gets its own DeviceHandle; the previous one is stale from now on.
  {
    std::lock_guard lock(R().mutex);
    if (a.token) {
      R().liveTokens.erase(a.token);
      R().deadTokens[a.token] = &a;
    }
    a.token = reinterpret_cast<HANDLE>(R().nextToken += 0x100);
    R().liveTokens[a.token] = &a;
  }
  a.iface = DXGKRNL_INTERFACE{};
  a.iface.Size = sizeof(DXGKRNL_INTERFACE);
  a.iface.Version = DXGKDDI_INTERFACE_VERSION_WIN7;
  a.iface.DeviceHandle = a.token;
  a.iface.DxgkCbIndicateChildStatus = CbIndicateChildStatus;
  a.iface.DxgkCbQueueDpc = CbQueueDpc;
  a.iface.DxgkCbGetHandleData = CbGetHandleData;
  a.iface.DxgkCbNotifyInterrupt = CbNotifyInterrupt;
  a.iface.DxgkCbNotifyDpc = CbNotifyDpc;
  a.iface.DxgkCbQueryVidPnInterface = CbQueryVidPnInterface;
  a.startInfo = DXGK_START_INFO{};
  a.startInfo.RequiredDmaQueueEntry = 0;
  // Gives each adapter its own byte run: 0x40 to 0x4F for index 0 and 0x50 to 0x5F for index 1.
  // The cast keeps the low byte, so index 16 would repeat index 0.
  for (int i = 0; i < 16; ++i) a.startInfo.AdapterGuid[i] = static_cast<UCHAR>(0x40 + a.index * 16 + i);
  a.info = AdapterInfo{};
  // The driver copies the interface; hand it a copy of ours so it cannot change the port's.
  DXGKRNL_INTERFACE given = a.iface;
  ULONG sources = 0, children = 0;
  a.Step("StartDevice");
  NTSTATUS st = init.DxgkDdiStartDevice(a.context, &a.startInfo, &given, &sources, &children);
  if (st != STATUS_SUCCESS) {
    DBGOUT(DBG_DISP, DBG_ERR, L"StartAdapter: DxgkDdiStartDevice failed 0x%08x", static_cast<uint32_t>(st));
    // A failed StartDevice is not followed by StopDevice. The handle just given out goes stale,
    // and the next attempt gets a new one.
    std::lock_guard lock(R().mutex);
    R().liveTokens.erase(a.token);
    R().deadTokens[a.token] = &a;
    return st;
  }
  a.phase = Adapter::Phase::kStarted;
  a.info.sources = sources;
  a.info.children = children;
  KeInitializeDpc(&a.dpc, PortDpcRoutine, &a);
  {
    std::lock_guard lock(a.dpcMutex);
    a.dpcAllowed = true;
  }
  // Undoes a start from whatever point it reached, in the order StopAdapter uses: system objects,
  // DPC, then StopDevice. DestroySystemObjectsLocked skips what was not made yet. It is for errors
  // after StartDevice has succeeded.
  auto fail = [&](NTSTATUS status, const char* what) {
    DBGOUT(DBG_DISP, DBG_ERR, L"StartAdapter: %S failed 0x%08x", what, static_cast<uint32_t>(status));
    DestroySystemObjectsLocked(a);
    StopDpc(a);
    a.Step("StopDevice");
    init.DxgkDdiStopDevice(a.context);
    a.phase = Adapter::Phase::kStopped;
    return status;
  };
  // The sequences use a single source id, so exactly one source is required. More than one child
  // is accepted, but only the first is driven.
  if (sources != 1 || children < 1) {
    RecordPortError("StartDevice reported " + std::to_string(sources) + " sources and " +
                    std::to_string(children) + " children");
    return fail(STATUS_UNSUCCESSFUL, "StartDevice counts");
  }
  st = QueryAdapterLocked(a);
  if (st != STATUS_SUCCESS) return fail(st, "QueryAdapterInfo");

  // Room for the children and the terminating empty entry, as dxgkrnl gives it.
  std::vector<DXGK_CHILD_DESCRIPTOR> rel(children + 1);
  // The fill makes an untouched entry visible. With one child the array has two entries, and the
  // driver must zero the second; if the fill pattern is still there, an error is recorded and the
  // start goes on.
  memset(rel.data(), 0xA5, rel.size() * sizeof(DXGK_CHILD_DESCRIPTOR));
  a.Step("QueryChildRelations");
  st = init.DxgkDdiQueryChildRelations(a.context, rel.data(), static_cast<ULONG>(rel.size() * sizeof(rel[0])));
  if (st != STATUS_SUCCESS) return fail(st, "QueryChildRelations");
  DXGK_CHILD_DESCRIPTOR zero{};
  if (memcmp(&rel[children], &zero, sizeof zero) != 0)
    RecordPortError("QueryChildRelations left the terminating entry unwritten");
  a.info.childDescriptors.assign(rel.begin(), rel.begin() + children);
  {
    std::lock_guard lock(a.recordMutex);
    a.childUids.clear();
    for (auto& c : a.info.childDescriptors) a.childUids.push_back(c.ChildUid);
  }

  bool connected = false;
  for (auto& c : a.info.childDescriptors) {
    DXGK_CHILD_STATUS cs{};
    cs.Type = StatusConnection;
    cs.ChildUid = c.ChildUid;
    a.Step("QueryChildStatus");
    st = init.DxgkDdiQueryChildStatus(a.context, &cs, FALSE);
    if (st != STATUS_SUCCESS) return fail(st, "QueryChildStatus");
    // A connected child of any position triggers the hot-plug below, which then asks the first
    // child again.
    connected |= cs.HotPlug.Connected != 0;
  }
  if (init.DxgkDdiSetPowerState) {
    a.Step("SetPowerState");
    st = init.DxgkDdiSetPowerState(a.context, kDisplayAdapterHwId, PowerDeviceD0, PowerActionNone);
    if (st != STATUS_SUCCESS) return fail(st, "SetPowerState");
  }
  a.poweredDown = false;

  // dxgkrnl's system device and context (paging and presents go through them).
  DXGKARG_CREATEDEVICE cd{};
  // In and out: the port's own value goes in and the driver replaces it with its device handle.
  // That handle, not the port's, is the first argument of later device calls. The context below
  // works the same way.
  cd.hDevice = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(0xD0000000u + a.index));
  a.Step("CreateDevice");
  st = init.DxgkDdiCreateDevice ? init.DxgkDdiCreateDevice(a.context, &cd) : STATUS_NOT_SUPPORTED;
  if (st != STATUS_SUCCESS) return fail(st, "CreateDevice");
  a.sysDevice = cd.hDevice;
  DXGKARG_CREATECONTEXT cc{};
  cc.hContext = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(0xC0000000u + a.index));
  cc.NodeOrdinal = 0;
  a.Step("CreateContext");
  st = init.DxgkDdiCreateContext ? init.DxgkDdiCreateContext(a.sysDevice, &cc) : STATUS_NOT_SUPPORTED;
  if (st != STATUS_SUCCESS) return fail(st, "CreateContext");
  a.sysContext = cc.hContext;
  // Submit sizes its DMA, private-data and patch-location buffers from this.
  a.info.systemContextInfo = cc.ContextInfo;

  st = InitialModesetLocked(a);
  if (st != STATUS_SUCCESS) return fail(st, "initial modeset");
  if (connected) {
    st = HotPlugLocked(a);
    if (st != STATUS_SUCCESS) return fail(st, "hot-plug at start");
  }
  return STATUS_SUCCESS;
}

NTSTATUS DisplayPort::Impl::InitialModesetLocked(Adapter& a) {
  // No monitor yet: ask for a recommendation (the driver has none) and commit an empty VidPN.
  if (init.DxgkDdiRecommendFunctionalVidPn) {
    // The recommendation is requested but its status is ignored, and the VidPN is thrown away
    // whatever the driver put in it.
    D3DKMDT_HVIDPN v = vidpn::CreateVidPn();
    DXGKARG_RECOMMENDFUNCTIONALVIDPN r{};
    r.hRecommendedFunctionalVidPn = v;
    a.Step("RecommendFunctionalVidPn");
    init.DxgkDdiRecommendFunctionalVidPn(a.context, &r);
    vidpn::DestroyVidPn(v);
  }
  D3DKMDT_HVIDPN empty = vidpn::CreateVidPn();
  NTSTATUS st = CommitLocked(a, empty, nullptr, false);
  vidpn::DestroyVidPn(empty);
  return st;
}

// Commits v with its primary, or with null when there is no picture. Anything vidpn::Outstanding
// lists after the call is recorded as an error; the returned status is still the driver's own.
NTSTATUS DisplayPort::Impl::CommitLocked(Adapter& a, D3DKMDT_HVIDPN v, HANDLE primary, bool poweredOff) {
  DXGKARG_COMMITVIDPN c{};
  c.hFunctionalVidPn = v;
  c.AffectedVidPnSourceId = NXVDRWDDM_SOURCE_ID;
  c.MonitorConnectivityChecks = D3DKMDT_MCC_ENFORCE;
  c.hPrimaryAllocation = primary;
  c.Flags.PathPoweredOff = poweredOff ? 1 : 0;
  a.Step("CommitVidPn");
  NTSTATUS st = init.DxgkDdiCommitVidPn(a.context, &c);
  for (auto& o : vidpn::Outstanding()) RecordPortError("after CommitVidPn: " + o);
  return st;
}

// Asks the driver to rework the mode sets and path support in v around what is already pinned.
// ApplyModeLocked calls it after each choice, naming that choice as the pivot. Leftover objects
// are recorded as in CommitLocked.
NTSTATUS DisplayPort::Impl::EnumLocked(Adapter& a, D3DKMDT_HVIDPN v, D3DKMDT_ENUMCOFUNCMODALITY_PIVOT_TYPE pivot) {
  DXGKARG_ENUMVIDPNCOFUNCMODALITY e{};
  e.hConstrainingVidPn = v;
  e.EnumPivotType = pivot;
  e.EnumPivot.VidPnSourceId = NXVDRWDDM_SOURCE_ID;
  e.EnumPivot.VidPnTargetId = a.ChildUid();
  a.Step("EnumVidPnCofuncModality");
  NTSTATUS st = init.DxgkDdiEnumVidPnCofuncModality(a.context, &e);
  for (auto& o : vidpn::Outstanding()) RecordPortError("after EnumVidPnCofuncModality: " + o);
  return st;
}

// Turns a connected child into a picture: ask its status, collect monitor modes, choose one, apply
// it, then tell the sink. It also returns STATUS_SUCCESS when the adapter is already connected or
// the child reports no monitor, so success alone does not prove a connection.
NTSTATUS DisplayPort::Impl::HotPlugLocked(Adapter& a) {
  if (a.phase != Adapter::Phase::kStarted) return STATUS_DEVICE_NOT_READY;
  if (a.connected) return STATUS_SUCCESS;
  ULONG uid = a.ChildUid();
  DXGK_CHILD_STATUS cs{};
  cs.Type = StatusConnection;
  cs.ChildUid = uid;
  a.Step("QueryChildStatus");
  NTSTATUS st = init.DxgkDdiQueryChildStatus(a.context, &cs, TRUE);
  if (st != STATUS_SUCCESS) return st;
  if (!cs.HotPlug.Connected) return STATUS_SUCCESS;  // gone again before we got here

  if (init.DxgkDdiQueryDeviceDescriptor) {
    uint8_t edid[128] = {};
    DXGK_DEVICE_DESCRIPTOR dd{0, sizeof(edid), edid};
    a.Step("QueryDeviceDescriptor");
    init.DxgkDdiQueryDeviceDescriptor(a.context, uid, &dd);  // no descriptor: the modes come below
  }

  D3DKMDT_HMONITORSOURCEMODESET ms = vidpn::CreateMonitorModeSet();
  // The seeded mode is marked not preferred, so it does not win over a mode the driver marks as
  // preferred.
  if (options.preseedMonitor640x480) vidpn::SeedMonitorMode(ms, {640, 480}, D3DKMDT_MP_NOTPREFERRED);
  DXGKARG_RECOMMENDMONITORMODES rm{};
  rm.VideoPresentTargetId = uid;
  rm.hMonitorSourceModeSet = ms;
  rm.pMonitorSourceModeSetInterface = vidpn::MonitorModeSetInterface();
  // The mode set is lent to the driver for this one call and taken back straight after it,
  // whatever the result.
  vidpn::LendMonitorModeSet(ms, true);
  a.Step("RecommendMonitorModes");
  st = init.DxgkDdiRecommendMonitorModes(a.context, &rm);
  vidpn::LendMonitorModeSet(ms, false);
  // The modes are copied out before the set is destroyed, and the status is looked at only
  // afterwards, so the error path does not leak the set.
  auto modes = vidpn::MonitorModes(ms);
  vidpn::DestroyMonitorModeSet(ms);
  if (st != STATUS_SUCCESS) return st;
  a.monitorModes.clear();
  const D3DKMDT_MONITOR_SOURCE_MODE* preferred = nullptr;
  for (auto& m : modes) {
    a.monitorModes.push_back({m.VideoSignalInfo.ActiveSize.cx, m.VideoSignalInfo.ActiveSize.cy});
    // The first preferred mode wins. If none is marked, the first mode of the list is used below.
    // The pointer leads into modes, which is not changed afterwards.
    if (!preferred && m.Preference == D3DKMDT_MP_PREFERRED) preferred = &m;
  }
  if (modes.empty()) {
    RecordPortError("the monitor offers no mode");
    return STATUS_UNSUCCESSFUL;
  }

  vidpn::Size size;
  Rotation rotation = Rotation::Identity;
  // Both options must be nonzero to override the monitor's preference. 1080x1920 becomes 1920x1080
  // with Rotate90, and a square size counts as landscape. The size is not compared with
  // monitorModes here; ApplyModeLocked fails if it cannot pin it.
  if (options.hotPlugWidth && options.hotPlugHeight) {
    bool portrait = options.hotPlugWidth < options.hotPlugHeight;
    size = portrait ? vidpn::Size{options.hotPlugHeight, options.hotPlugWidth}
                    : vidpn::Size{options.hotPlugWidth, options.hotPlugHeight};
    rotation = portrait ? Rotation::Rotate90 : Rotation::Identity;
  } else {
    const auto& m = preferred ? *preferred : modes.front();
    size = {m.VideoSignalInfo.ActiveSize.cx, m.VideoSignalInfo.ActiveSize.cy};
  }
  st = ApplyModeLocked(a, size, rotation);
  if (st != STATUS_SUCCESS) return st;
  // Set only after the mode has been applied, and before the sink is told, so a failed hot-plug
  // can be tried again.
  a.connected = true;
  SinkConnected(a);
  return STATUS_SUCCESS;
}

// Makes the shared primary for a landscape size, in the order dxgkrnl would: private data, create,
// open, describe. The result is written to out only on success, and a failed open destroys what
// had been created.
NTSTATUS DisplayPort::Impl::CreatePrimaryLocked(Adapter& a, vidpn::Size size, Adapter::Allocation* out) {
  D3DKMDT_SHAREDPRIMARYSURFACEDATA surf{};
  surf.Width = size.width;
  surf.Height = size.height;
  surf.Format = D3DDDIFMT_A8R8G8B8;
  // A fraction: 60004/1000 is 60.004 Hz.
  surf.RefreshRate = {60004, 1000};
  surf.VidPnSourceId = NXVDRWDDM_SOURCE_ID;
  DXGKARG_GETSTANDARDALLOCATIONDRIVERDATA g{};
  g.StandardAllocationType = D3DKMDT_STANDARDALLOCATION_SHAREDPRIMARYSURFACE;
  g.pCreateSharedPrimarySurfaceData = &surf;
  a.Step("GetStandardAllocationDriverData");
  NTSTATUS st = init.DxgkDdiGetStandardAllocationDriverData(a.context, &g);  // the size first
  if (st != STATUS_SUCCESS) return st;
  if (g.AllocationPrivateDriverDataSize != kPrivateDataSize) {
    RecordPortError("GetStandardAllocationDriverData asked for " + std::to_string(g.AllocationPrivateDriverDataSize) +
                    " bytes of private data");
    return STATUS_UNSUCCESSFUL;
  }
  Adapter::Allocation alloc;
  g.pAllocationPrivateDriverData = alloc.priv.data();
  a.Step("GetStandardAllocationDriverData");
  st = init.DxgkDdiGetStandardAllocationDriverData(a.context, &g);
  if (st != STATUS_SUCCESS) return st;

  DXGK_ALLOCATIONINFO info{};
  info.pPrivateDriverData = alloc.priv.data();
  info.PrivateDriverDataSize = kPrivateDataSize;
  DXGKARG_CREATEALLOCATION ca{};
  ca.NumAllocations = 1;
  ca.pAllocationInfo = &info;
  a.Step("CreateAllocation");
  st = init.DxgkDdiCreateAllocation(a.context, &ca);
  if (st != STATUS_SUCCESS) return st;
  alloc.driver = info.hAllocation;
  alloc.size = info.Size;
  // The cast comes first so that the product is computed in SIZE_T. For 1366x768 the need is
  // 4,196,352 bytes, and the next whole number of pages is 4,198,400; for 1920x1080 the need of
  // 8,294,400 is already 2025 pages. A size outside the limits is recorded, but the sequence goes
  // on.
  SIZE_T need = static_cast<SIZE_T>(size.width) * size.height * 4;
  SIZE_T segment = a.info.segments.empty() ? 0 : a.info.segments.front().Size;
  if (!alloc.driver || info.Size < need || info.Size % kPageSize != 0 || info.Size > segment) {
    RecordPortError("CreateAllocation of a " + std::to_string(size.width) + "x" + std::to_string(size.height) +
                    " primary gave size " + std::to_string(info.Size));
  }
  {
    std::lock_guard lock(R().mutex);
    // The handle must be in the table before OpenAllocation, which passes it to the driver.
    // Incrementing first makes 0x40000001 the first handle.
    alloc.handle = ++R().nextAllocation;
    R().allocations[alloc.handle] = alloc.driver;
  }
  if (init.DxgkDdiOpenAllocation && a.sysDevice) {
    DXGK_OPENALLOCATIONINFO oi{};
    oi.hAllocation = alloc.handle;
    oi.pPrivateDriverData = alloc.priv.data();
    oi.PrivateDriverDataSize = kPrivateDataSize;
    DXGKARG_OPENALLOCATION oa{};
    oa.NumAllocations = 1;
    oa.pOpenAllocation = &oi;
    a.Step("OpenAllocation");
    st = init.DxgkDdiOpenAllocation(a.sysDevice, &oa);
    alloc.opened = oi.hDeviceSpecificAllocation;
    if (st == STATUS_SUCCESS && alloc.opened != alloc.driver)
      RecordPortError("OpenAllocation answered a device-specific handle other than the allocation's");
    if (st != STATUS_SUCCESS) {
      DestroyAllocationLocked(a, alloc);
      return st;
    }
  }
  if (init.DxgkDdiDescribeAllocation) {
    DXGKARG_DESCRIBEALLOCATION da{};
    da.hAllocation = alloc.driver;
    a.Step("DescribeAllocation");
    init.DxgkDdiDescribeAllocation(a.context, &da);
    if (da.Format != D3DDDIFMT_A8R8G8B8)
      RecordPortError("DescribeAllocation of the primary gave format " + std::to_string(da.Format));
  }
  *out = alloc;
  return STATUS_SUCCESS;
}

// Undoes CreatePrimaryLocked in reverse: close, destroy, forget the port's handle. Closing needs
// the system device, so this must run before that device is destroyed. The driver handles are
// cleared as they go, so a second call makes no DDI calls.
void DisplayPort::Impl::DestroyAllocationLocked(Adapter& a, Adapter::Allocation& alloc) {
  if (alloc.opened && init.DxgkDdiCloseAllocation && a.sysDevice) {
    HANDLE h = alloc.opened;
    DXGKARG_CLOSEALLOCATION cl{1, &h};
    a.Step("CloseAllocation");
    init.DxgkDdiCloseAllocation(a.sysDevice, &cl);
    alloc.opened = nullptr;
  }
  if (alloc.driver) {
    HANDLE h = alloc.driver;
    DXGKARG_DESTROYALLOCATION d{};
    d.NumAllocations = 1;
    d.pAllocationList = &h;
    a.Step("DestroyAllocation");
    init.DxgkDdiDestroyAllocation(a.context, &d);
    alloc.driver = nullptr;
  }
  std::lock_guard lock(R().mutex);
  R().allocations.erase(alloc.handle);
}

// Puts the committed primary on screen: visibility, then the address, then the vsync interrupt. An
// error returns at once and keeps the flags of the steps that succeeded. Resume calls this too, to
// restore what Sleep switched off.
NTSTATUS DisplayPort::Impl::ShowLocked(Adapter& a) {
  NTSTATUS st = STATUS_SUCCESS;
  if (init.DxgkDdiSetVidPnSourceVisibility) {
    DXGKARG_SETVIDPNSOURCEVISIBILITY vis{NXVDRWDDM_SOURCE_ID, TRUE};
    a.Step("SetVidPnSourceVisibility");
    st = init.DxgkDdiSetVidPnSourceVisibility(a.context, &vis);
    if (st != STATUS_SUCCESS) return st;
    a.visible = true;
  }
  if (init.DxgkDdiSetVidPnSourceAddress && a.primary) {
    DXGKARG_SETVIDPNSOURCEADDRESS sa{};
    sa.VidPnSourceId = NXVDRWDDM_SOURCE_ID;
    // Segment ids count from one, so this is the segment whose descriptor is at the front of the
    // vector, and its base address is used just below.
    sa.PrimarySegment = 1;
    sa.PrimaryAddress = a.info.segments.empty() ? PHYSICAL_ADDRESS{} : a.info.segments.front().BaseAddress;
    sa.hAllocation = a.primary->driver;
    sa.Flags.ModeChange = 1;
    a.Step("SetVidPnSourceAddress");
    st = init.DxgkDdiSetVidPnSourceAddress(a.context, &sa);
    if (st != STATUS_SUCCESS) return st;
  }
  if (!a.vsyncOn && init.DxgkDdiControlInterrupt) {
    a.Step("ControlInterrupt");
    st = init.DxgkDdiControlInterrupt(a.context, DXGK_INTERRUPT_CRTC_VSYNC, TRUE);
    if (st != STATUS_SUCCESS) return st;
    a.vsyncOn = true;
  }
  return STATUS_SUCCESS;
}

// Builds a VidPN step by step, letting the driver narrow the choices after each pin, then commits
// it with a new primary. Until the commit succeeds, the adapter's current primary, VidPN and mode
// are untouched, so a failure leaves the old picture in place. The size is landscape; portrait
// comes from the rotation alone.
NTSTATUS DisplayPort::Impl::ApplyModeLocked(Adapter& a, vidpn::Size size, Rotation rotation) {
  const ULONG uid = a.ChildUid();
  const uint32_t src = NXVDRWDDM_SOURCE_ID;
  D3DKMDT_HVIDPN v = vidpn::CreateVidPn();
  // Frees the VidPN on the way out. A driver can return STATUS_SUCCESS and still say that the
  // VidPN is not supported; that is turned into STATUS_UNSUCCESSFUL so the caller does not take it
  // for a success.
  auto fail = [&](NTSTATUS st, const std::string& what) {
    DBGOUT(DBG_DISP, DBG_ERR, L"ApplyMode %ux%u: %S (0x%08x)", size.width, size.height, what.c_str(),
           static_cast<uint32_t>(st));
    vidpn::DestroyVidPn(v);
    return st == STATUS_SUCCESS ? STATUS_UNSUCCESSFUL : st;
  };
  vidpn::AddPath(v, vidpn::DefaultPath(src, uid));

  DXGKARG_ISSUPPORTEDVIDPN is{v, FALSE};
  a.Step("IsSupportedVidPn");
  NTSTATUS st = init.DxgkDdiIsSupportedVidPn(a.context, &is);
  if (st != STATUS_SUCCESS || !is.IsVidPnSupported) return fail(st, "the topology is not supported");

  st = EnumLocked(a, v, D3DKMDT_EPT_NOPIVOT);
  if (st != STATUS_SUCCESS) return fail(st, "EnumVidPnCofuncModality without a pivot");
  // The source mode sets exist only after the enumeration above, so pinning has to follow it. A
  // size the driver did not offer ends here.
  if (!vidpn::PinSourceMode(v, src, size)) return fail(STATUS_INVALID_PARAMETER, "no such source mode");
  st = EnumLocked(a, v, D3DKMDT_EPT_VIDPNSOURCE);
  if (st != STATUS_SUCCESS) return fail(st, "EnumVidPnCofuncModality on the source");
  // The driver may replace mode sets while enumerating, so the pin is read back before the target
  // is built on it.
  if (vidpn::SourceModeSet(v, src).pinned != std::optional<vidpn::Size>(size))
    return fail(STATUS_UNSUCCESSFUL, "the pinned source mode did not survive the enumeration");
  // The target gets the same size as the source, which is what makes identity scaling the right
  // choice below.
  if (!vidpn::PinTargetMode(v, uid, size)) return fail(STATUS_INVALID_PARAMETER, "no such target mode");
  st = EnumLocked(a, v, D3DKMDT_EPT_VIDPNTARGET);
  if (st != STATUS_SUCCESS) return fail(st, "EnumVidPnCofuncModality on the target");

  auto path = vidpn::GetPath(v, src, uid);
  if (!path || !path->ContentTransformation.ScalingSupport.Identity)
    return fail(STATUS_UNSUCCESSFUL, "identity scaling is not offered");
  // Scaling is fixed while rotation stays unpinned, so that the next enumeration can still report
  // which rotations are possible.
  vidpn::SetPathTransformation(v, src, uid, D3DKMDT_VPPS_IDENTITY, D3DKMDT_VPPR_UNPINNED);
  st = EnumLocked(a, v, D3DKMDT_EPT_SCALING);
  if (st != STATUS_SUCCESS) return fail(st, "EnumVidPnCofuncModality on the scaling");
  // Read again, because the enumeration may have changed the rotation support of the path.
  path = vidpn::GetPath(v, src, uid);
  const auto& rs = path->ContentTransformation.RotationSupport;
  bool offered = rotation == Rotation::Identity ? rs.Identity : rotation == Rotation::Rotate90 ? rs.Rotate90
                 : rotation == Rotation::Rotate180                 ? rs.Rotate180
                                                                   : rs.Rotate270;
  if (!offered) return fail(STATUS_GRAPHICS_INVALID_VIDPN, "the rotation is not offered");
  // The cast relies on the Rotation values being numerically equal to the D3DKMDT rotation
  // constants.
  vidpn::SetPathTransformation(v, src, uid, D3DKMDT_VPPS_IDENTITY,
                               static_cast<D3DKMDT_VIDPN_PRESENT_PATH_ROTATION>(rotation));
  st = EnumLocked(a, v, D3DKMDT_EPT_ROTATION);
  if (st != STATUS_SUCCESS) return fail(st, "EnumVidPnCofuncModality on the rotation");

  is = {v, FALSE};
  a.Step("IsSupportedVidPn");
  st = init.DxgkDdiIsSupportedVidPn(a.context, &is);
  if (st != STATUS_SUCCESS || !is.IsVidPnSupported) return fail(st, "the functional VidPN is not supported");

  Adapter::Allocation primary;
  // Created before the commit because CommitVidPn takes its handle. The old primary is still alive
  // at this point, so for a moment both exist.
  st = CreatePrimaryLocked(a, size, &primary);
  if (st != STATUS_SUCCESS) return fail(st, "the shared primary");
  st = CommitLocked(a, v, primary.driver, false);
  if (st != STATUS_SUCCESS) {
    DestroyAllocationLocked(a, primary);
    return fail(st, "CommitVidPn");
  }
  // The new primary is on screen: the old one and the old VidPN can go.
  if (a.primary) DestroyAllocationLocked(a, *a.primary);
  a.primary = primary;
  if (a.committed) vidpn::DestroyVidPn(a.committed);
  // From here the adapter owns v, so it must not go through the fail lambda any more.
  a.committed = v;
  a.mode = size;
  a.rotation = rotation;
  // Runs after the swap, so an error from here reaches the caller with the new primary and VidPN
  // already held by the adapter.
  return ShowLocked(a);
}

// Takes the picture down: vsync off, source hidden, path powered off, then an empty VidPN. The
// primary is destroyed only after the empty commit, when the driver no longer scans it out.
// Results of the DDIs are ignored, because a monitor that has gone cannot be refused.
void DisplayPort::Impl::UnplugLocked(Adapter& a, bool vsyncOff) {
  if (vsyncOff && a.vsyncOn && init.DxgkDdiControlInterrupt) {
    a.Step("ControlInterrupt");
    init.DxgkDdiControlInterrupt(a.context, DXGK_INTERRUPT_CRTC_VSYNC, FALSE);
    a.vsyncOn = false;
  }
  // The vsync interrupt is switched off even without a monitor; the rest applies only to a
  // connected one, so the sink gets one Disconnected for each connection.
  if (!a.connected) return;
  if (a.visible && init.DxgkDdiSetVidPnSourceVisibility) {
    DXGKARG_SETVIDPNSOURCEVISIBILITY vis{NXVDRWDDM_SOURCE_ID, FALSE};
    a.Step("SetVidPnSourceVisibility");
    init.DxgkDdiSetVidPnSourceVisibility(a.context, &vis);
    a.visible = false;
  }
  if (a.committed) CommitLocked(a, a.committed, a.primary ? a.primary->driver : nullptr, true);
  D3DKMDT_HVIDPN empty = vidpn::CreateVidPn();
  CommitLocked(a, empty, nullptr, false);
  vidpn::DestroyVidPn(empty);
  if (a.primary) DestroyAllocationLocked(a, *a.primary);
  a.primary.reset();
  if (a.committed) vidpn::DestroyVidPn(a.committed);
  a.committed = nullptr;
  a.connected = false;
  SinkDisconnected();
}

// Destroys what the port made through the driver, without committing an empty VidPN first. The
// primary goes before the system device because closing it needs that device. Fields are cleared
// as they go, so calling this after UnplugLocked or a partial start is fine.
void DisplayPort::Impl::DestroySystemObjectsLocked(Adapter& a) {
  if (a.primary) DestroyAllocationLocked(a, *a.primary);
  a.primary.reset();
  if (a.committed) vidpn::DestroyVidPn(a.committed);
  a.committed = nullptr;
  if (a.sysContext && init.DxgkDdiDestroyContext) {
    a.Step("DestroyContext");
    init.DxgkDdiDestroyContext(a.sysContext);
  }
  a.sysContext = nullptr;
  if (a.sysDevice && init.DxgkDdiDestroyDevice) {
    a.Step("DestroyDevice");
    init.DxgkDdiDestroyDevice(a.sysDevice);
  }
  a.sysDevice = nullptr;
}

// No DpcRoutine runs after this returns, and none is queued.
void DisplayPort::Impl::StopDpc(Adapter& a) {
  // New runs are barred first, then running ones are waited for, and only then is a queued DPC
  // removed. A DPC that fires in between finds dpcAllowed false and returns. This must not be
  // called from the driver's DPC routine, which would wait for itself.
  std::unique_lock lock(a.dpcMutex);
  a.dpcAllowed = false;
  a.dpcCv.wait(lock, [&] { return a.dpcRunning == 0; });
  lock.unlock();
  KeRemoveQueueDpc(&a.dpc);
}

// Takes the size as the user sees it. 1080x1920 is looked up in monitorModes as 1920x1080 and
// applied with Rotate90. A size the monitor did not offer is STATUS_INVALID_PARAMETER, and asking
// for the current mode succeeds without any DDI or sink call.
NTSTATUS DisplayPort::Impl::ModeChangeLocked(Adapter& a, uint32_t width, uint32_t height) {
  if (a.phase != Adapter::Phase::kStarted || !a.connected) return STATUS_DEVICE_NOT_READY;
  bool portrait = width < height;
  vidpn::Size size = portrait ? vidpn::Size{height, width} : vidpn::Size{width, height};
  Rotation rotation = portrait ? Rotation::Rotate90 : Rotation::Identity;
  if (std::find(a.monitorModes.begin(), a.monitorModes.end(), size) == a.monitorModes.end())
    return STATUS_INVALID_PARAMETER;
  if (size == a.mode && rotation == a.rotation) return STATUS_SUCCESS;
  NTSTATUS st = ApplyModeLocked(a, size, rotation);
  if (st != STATUS_SUCCESS) return st;
  SinkModeChanged(a);
  return STATUS_SUCCESS;
}

// Runs on the port's thread some time after the indication, so the phase is checked again here.
// The bit only picks the direction: HotPlugLocked asks the driver for the present status before it
// acts.
void DisplayPort::Impl::OnChildStatus(Adapter* a, bool connected) {
  std::lock_guard lock(portMutex);
  if (a->phase != Adapter::Phase::kStarted) {
    DBGOUT(DBG_DISP, DBG_WARN, L"child status for adapter %d, which is not started: ignored", a->index);
    return;
  }
  if (a->poweredDown) return;  // Resume looks at the child again
  if (connected) {
    NTSTATUS st = HotPlugLocked(*a);
    if (st != STATUS_SUCCESS)
      DBGOUT(DBG_DISP, DBG_ERR, L"hot-plug of adapter %d failed 0x%08x", a->index, static_cast<uint32_t>(st));
  } else {
    UnplugLocked(*a, true);
  }
}

// ---- DisplayPort -------------------------------------------------------------------------------------

DisplayPort::DisplayPort(PortOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->options = options;
  impl_->sink = options.sink;
}

DisplayPort::~DisplayPort() {
  // Indications still queued run first (the worker drains its queue), then nothing may reach
  // this port's adapters any more: their handles become unknown and their DPCs are dequeued.
  Impl& p = *impl_;
  {
    std::unique_lock lock(p.jobMutex);
    uint64_t target = p.jobsPosted;
    p.jobCv.wait(lock, [&] { return p.jobsDone >= target; });
  }
  // Done before the registry is cleaned, so no driver DPC routine is still running when the
  // handles become unknown.
  for (auto& a : p.adapters) p.StopDpc(*a);
  {
    std::lock_guard lock(R().mutex);
    for (auto it = R().drivers.begin(); it != R().drivers.end();)
      it = it->second == &p ? R().drivers.erase(it) : std::next(it);
    for (auto& a : p.adapters) {
      for (auto* table : {&R().liveTokens, &R().deadTokens})
        for (auto it = table->begin(); it != table->end();)
          it = it->second == a.get() ? table->erase(it) : std::next(it);
    }
  }
  impl_.reset();
}

// Waits for the port mutex, so no call to the old sink is in progress once this returns. For the
// same reason it must not be called from inside a sink call. The new sink is not told about a
// monitor that is already connected.
void DisplayPort::SetSink(MonitorSink* sink) {
  std::lock_guard lock(impl_->portMutex);
  impl_->sink = sink;
}

// Plays the I/O manager: creates the driver objects, registers the driver and calls its entry
// point under the port mutex. One driver can be loaded at a time, and a failure undoes everything
// so that Load can be tried again.
NTSTATUS DisplayPort::Load(PDRIVER_INITIALIZE entry) {
  Impl& p = *impl_;
  std::lock_guard lock(p.portMutex);
  if (p.driver) return STATUS_UNSUCCESSFUL;
  if (!entry) return STATUS_INVALID_PARAMETER;
  p.driver = km::CreateDriverObject(u"\\Driver\\nxvdrwddm");
  p.bus = km::CreateDriverObject(u"\\Driver\\NxVdrBus");
  {
    std::lock_guard rl(R().mutex);
    R().drivers[p.driver] = &p;
  }
  p.registryPathString.Buffer = p.registryPath.data();
  // UNICODE_STRING lengths count bytes, two for each UTF-16 unit, and leave out the terminator.
  p.registryPathString.Length = static_cast<USHORT>(p.registryPath.size() * 2);
  p.registryPathString.MaximumLength = p.registryPathString.Length;
  NTSTATUS st = entry(p.driver, &p.registryPathString);
  // An entry point that succeeds without getting its table through DxgkInitialize is a failure
  // too, reported as STATUS_UNSUCCESSFUL.
  if (st != STATUS_SUCCESS || !p.initialized) {
    DBGOUT(DBG_DISP, DBG_ERR, L"DisplayPort::Load: DriverEntry returned 0x%08x", static_cast<uint32_t>(st));
    {
      std::lock_guard rl(R().mutex);
      R().drivers.erase(p.driver);
    }
    km::DeleteDriverObject(p.driver);
    km::DeleteDriverObject(p.bus);
    p.driver = p.bus = nullptr;
    p.initialized = false;
    p.init = DRIVER_INITIALIZATION_DATA{};
    return st != STATUS_SUCCESS ? st : STATUS_UNSUCCESSFUL;
  }
  return STATUS_SUCCESS;
}

// Creates the device pair and calls AddDevice; nothing is started yet. If AddDevice fails, the
// record stays in the vector as removed, so its index is used up, and the caller's index is not
// written.
NTSTATUS DisplayPort::AddAdapter(int* index) {
  Impl& p = *impl_;
  std::lock_guard lock(p.portMutex);
  if (!p.initialized) return STATUS_DEVICE_NOT_READY;
  auto a = std::make_unique<Adapter>();
  a->port = &p;
  a->index = static_cast<int>(p.adapters.size());
  NTSTATUS st = IoCreateDevice(p.bus, 0, nullptr, FILE_DEVICE_VIDEO, 0, FALSE, &a->pdo);
  if (st != STATUS_SUCCESS) return st;
  // While this flag is set the I/O manager refuses to open the device.
  a->pdo->Flags &= ~DO_DEVICE_INITIALIZING;
  st = IoCreateDevice(p.driver, 0, nullptr, FILE_DEVICE_VIDEO, 0, FALSE, &a->fdo);
  if (st != STATUS_SUCCESS) {
    IoDeleteDevice(a->pdo);
    return st;
  }
  a->fdo->Flags &= ~DO_DEVICE_INITIALIZING;
  {
    std::lock_guard rl(R().mutex);
    R().adapterDevices.insert(a->fdo);
  }
  // The vector takes ownership on the next line and empties a, so the rest of the function works
  // through this pointer.
  Adapter* raw = a.get();
  p.adapters.push_back(std::move(a));
  PVOID ctx = nullptr;
  raw->Step("AddDevice");
  st = p.init.DxgkDdiAddDevice(raw->pdo, &ctx);
  if (st != STATUS_SUCCESS) {
    // dxgkrnl forgets an adapter whose AddDevice failed: no RemoveDevice follows.
    {
      std::lock_guard rl(R().mutex);
      R().adapterDevices.erase(raw->fdo);
    }
    IoDeleteDevice(raw->fdo);
    IoDeleteDevice(raw->pdo);
    raw->fdo = raw->pdo = nullptr;
    raw->phase = Adapter::Phase::kRemoved;
    return st;
  }
  raw->context = ctx;
  if (index) *index = raw->index;
  return STATUS_SUCCESS;
}

NTSTATUS DisplayPort::StartAdapter(int index) {
  return impl_->OnAdapter(index, [this](Adapter& a) { return impl_->StartLocked(a); });
}

// With quiesce the driver gets the full unplug sequence first. Without it only the sink is told,
// and the driver goes straight to losing its objects. Either way the DPC is stopped before
// StopDevice, so DpcRoutine cannot run on a stopped context.
NTSTATUS DisplayPort::StopAdapter(int index, bool quiesce) {
  Impl& p = *impl_;
  std::lock_guard lock(p.portMutex);
  Adapter* a = p.Find(index);
  if (!a) return STATUS_INVALID_PARAMETER;
  if (a->phase != Adapter::Phase::kStarted) return STATUS_INVALID_DEVICE_REQUEST;
  if (quiesce) {
    p.UnplugLocked(*a, true);
  } else if (a->connected) {
    a->connected = false;
    p.SinkDisconnected();
  }
  p.DestroySystemObjectsLocked(*a);
  p.StopDpc(*a);
  a->Step("StopDevice");
  NTSTATUS st = p.init.DxgkDdiStopDevice(a->context);
  // The adapter counts as stopped whatever StopDevice returned; the caller still gets that status.
  a->phase = Adapter::Phase::kStopped;
  // Cleared because ShowLocked enables vsync only when it is off. A stale true would leave the
  // next start without the interrupt.
  a->vsyncOn = a->visible = false;
  return st;
}

// Accepts an adapter in any phase but kRemoved. The record stays at its index for good; what goes
// are the device objects, the driver's context and the live DeviceHandle.
NTSTATUS DisplayPort::RemoveAdapter(int index) {
  Impl& p = *impl_;
  std::lock_guard lock(p.portMutex);
  Adapter* a = p.Find(index);
  if (!a || a->phase == Adapter::Phase::kRemoved) return STATUS_INVALID_PARAMETER;
  if (a->phase == Adapter::Phase::kStarted) {
    // Removed without a stop (surprise removal): what dxgkrnl made goes, the driver's timer is
    // the driver's business.
    if (a->connected) {
      a->connected = false;
      p.SinkDisconnected();
    }
    p.DestroySystemObjectsLocked(*a);
  }
  // Must come before RemoveDevice, after which the context that PortDpcRoutine passes to the
  // driver is no longer valid.
  p.StopDpc(*a);
  a->Step("RemoveDevice");
  NTSTATUS st = p.init.DxgkDdiRemoveDevice(a->context);
  a->context = nullptr;
  a->phase = Adapter::Phase::kRemoved;
  a->vsyncOn = a->visible = false;
  {
    std::lock_guard rl(R().mutex);
    if (a->token) {
      R().liveTokens.erase(a->token);
      R().deadTokens[a->token] = a;
    }
    R().adapterDevices.erase(a->fdo);
  }
  if (a->fdo) IoDeleteDevice(a->fdo);
  if (a->pdo) IoDeleteDevice(a->pdo);
  a->fdo = a->pdo = nullptr;
  return st;
}

// Needs the adapters removed and the driver's own devices gone; otherwise it changes nothing and
// can be called again later.
NTSTATUS DisplayPort::Unload() {
  Impl& p = *impl_;
  std::lock_guard lock(p.portMutex);
  if (!p.driver) return STATUS_UNSUCCESSFUL;
  for (auto& a : p.adapters) {
    if (a->phase != Adapter::Phase::kRemoved) {
      RecordPortError("Unload with adapter " + std::to_string(a->index) + " not removed");
      return STATUS_DEVICE_NOT_READY;
    }
  }
  // The I/O manager keeps a driver that still owns a device object (its control device waiting
  // for the last handle to close).
  for (DEVICE_OBJECT* d = p.driver->DeviceObject; d; d = d->NextDevice) {
    DBGOUT(DBG_DISP, DBG_WARN, L"Unload: the driver still has a device object; unload deferred");
    return kDeviceBusy;
  }
  // Called through the driver object, so a driver that replaced DxgkrnlUnload with its own routine
  // gets its own. The registry entry is erased further down because DxgkrnlUnload looks the port
  // up there.
  if (p.driver->DriverUnload) p.driver->DriverUnload(p.driver);
  for (UCHAR major : kHookedMajors) {
    if (p.driver->MajorFunction[major] != DxgkrnlDispatch)
      RecordPortError("the driver unloaded with its dispatch routine for major " + std::to_string(major) +
                      " still in place");
  }
  {
    std::lock_guard rl(R().mutex);
    R().drivers.erase(p.driver);
  }
  km::DeleteDriverObject(p.driver);
  km::DeleteDriverObject(p.bus);
  p.driver = p.bus = nullptr;
  // Blocks AddAdapter until the next Load. The table in init is left as it was, so InitData still
  // shows it.
  p.initialized = false;
  return STATUS_SUCCESS;
}

NTSTATUS DisplayPort::HotPlug(int index) {
  return impl_->OnAdapter(index, [this](Adapter& a) { return impl_->HotPlugLocked(a); });
}

// Succeeds on a started adapter even when no monitor was connected.
NTSTATUS DisplayPort::Unplug(int index) {
  return impl_->OnAdapter(index, [this](Adapter& a) {
    if (a.phase != Adapter::Phase::kStarted) return STATUS_DEVICE_NOT_READY;
    impl_->UnplugLocked(a, true);
    return STATUS_SUCCESS;
  });
}

NTSTATUS DisplayPort::ModeChange(uint32_t width, uint32_t height, int index) {
  return impl_->OnAdapter(index, [&](Adapter& a) { return impl_->ModeChangeLocked(a, width, height); });
}

// The sink side's way to ask for a mode on adapter 0, answering in errno values: -EDEADLK from
// inside a sink call, -ENODEV without a started and connected adapter, -EINVAL for a zero or
// unoffered size, -EIO for other failures.
int DisplayPort::ModeRequest(uint32_t width, uint32_t height) {
  if (t_inSinkCall) {
    DBGOUT(DBG_DISP, DBG_ERR, L"ModeRequest %ux%u from inside a MonitorSink call: refused", width, height);
    return -EDEADLK;
  }
  std::lock_guard lock(impl_->portMutex);
  Adapter* a = impl_->Find(0);
  if (!a || a->phase != Adapter::Phase::kStarted || !a->connected) return -ENODEV;
  if (width == 0 || height == 0) return -EINVAL;
  NTSTATUS st = impl_->ModeChangeLocked(*a, width, height);
  if (st == STATUS_INVALID_PARAMETER) return -EINVAL;
  if (st != STATUS_SUCCESS) {
    DBGOUT(DBG_DISP, DBG_ERR, L"ModeRequest %ux%u failed 0x%08x", width, height, static_cast<uint32_t>(st));
    return -EIO;
  }
  return 0;
}

// Switches vsync off, hides the source, then powers down the children before the adapter. The
// primary and the committed VidPN are kept, connected stays as it was, and Resume uses them to
// bring the picture back. Child indications are ignored while poweredDown is set.
NTSTATUS DisplayPort::Sleep(int index) {
  Impl& p = *impl_;
  std::lock_guard lock(p.portMutex);
  Adapter* a = p.Find(index);
  if (!a || a->phase != Adapter::Phase::kStarted) return STATUS_DEVICE_NOT_READY;
  if (a->poweredDown) return STATUS_SUCCESS;
  if (a->vsyncOn && p.init.DxgkDdiControlInterrupt) {
    a->Step("ControlInterrupt");
    p.init.DxgkDdiControlInterrupt(a->context, DXGK_INTERRUPT_CRTC_VSYNC, FALSE);
    a->vsyncOn = false;
  }
  if (a->visible && p.init.DxgkDdiSetVidPnSourceVisibility) {
    DXGKARG_SETVIDPNSOURCEVISIBILITY vis{NXVDRWDDM_SOURCE_ID, FALSE};
    a->Step("SetVidPnSourceVisibility");
    p.init.DxgkDdiSetVidPnSourceVisibility(a->context, &vis);
    a->visible = false;
  }
  NTSTATUS st = STATUS_SUCCESS;
  if (p.init.DxgkDdiSetPowerState) {
    for (auto& c : a->info.childDescriptors) {
      a->Step("SetPowerState");
      st = p.init.DxgkDdiSetPowerState(a->context, c.ChildUid, PowerDeviceD3, PowerActionSleep);
      if (st != STATUS_SUCCESS) return st;
    }
    a->Step("SetPowerState");
    st = p.init.DxgkDdiSetPowerState(a->context, kDisplayAdapterHwId, PowerDeviceD3, PowerActionSleep);
  }
  a->poweredDown = true;
  return st;
}

// Powers up in the reverse order of Sleep, adapter first and then children, and then compares the
// child's status with what the port remembers: gone means unplug, new means hot-plug, still there
// means showing the kept mode again.
NTSTATUS DisplayPort::Resume(int index) {
  Impl& p = *impl_;
  std::lock_guard lock(p.portMutex);
  Adapter* a = p.Find(index);
  if (!a || a->phase != Adapter::Phase::kStarted) return STATUS_DEVICE_NOT_READY;
  if (!a->poweredDown) return STATUS_SUCCESS;
  NTSTATUS st = STATUS_SUCCESS;
  if (p.init.DxgkDdiSetPowerState) {
    a->Step("SetPowerState");
    st = p.init.DxgkDdiSetPowerState(a->context, kDisplayAdapterHwId, PowerDeviceD0, PowerActionNone);
    if (st != STATUS_SUCCESS) return st;
    for (auto& c : a->info.childDescriptors) {
      a->Step("SetPowerState");
      st = p.init.DxgkDdiSetPowerState(a->context, c.ChildUid, PowerDeviceD0, PowerActionNone);
      if (st != STATUS_SUCCESS) return st;
    }
  }
  a->poweredDown = false;
  // The monitor may have come or gone while asleep.
  DXGK_CHILD_STATUS cs{};
  cs.Type = StatusConnection;
  cs.ChildUid = a->ChildUid();
  a->Step("QueryChildStatus");
  st = p.init.DxgkDdiQueryChildStatus(a->context, &cs, FALSE);
  if (st != STATUS_SUCCESS) return st;
  if (a->connected && !cs.HotPlug.Connected) {
    p.UnplugLocked(*a, true);
    return STATUS_SUCCESS;
  }
  if (!a->connected && cs.HotPlug.Connected) return p.HotPlugLocked(*a);
  if (a->connected && a->committed) {
    // Replays the kept VidPN and primary; no new mode is chosen and no allocation is made.
    // ShowLocked then restores the visibility and vsync that Sleep had turned off.
    st = p.CommitLocked(*a, a->committed, a->primary ? a->primary->driver : nullptr, false);
    if (st != STATUS_SUCCESS) return st;
    return p.ShowLocked(*a);
  }
  return STATUS_SUCCESS;
}

// Sends one piece of work through the driver: build the DMA buffer by present, render or paging,
// patch it, submit it. The buffers are locals and vanish on return, while the fence may complete
// later, so the driver must be done with their contents when SubmitCommand returns.
NTSTATUS DisplayPort::Submit(Work work, uint32_t* fenceOut, int index) {
  Impl& p = *impl_;
  std::lock_guard lock(p.portMutex);
  Adapter* a = p.Find(index);
  if (!a || a->phase != Adapter::Phase::kStarted || !a->sysContext) return STATUS_DEVICE_NOT_READY;
  const DXGK_CONTEXTINFO& ci = a->info.systemContextInfo;
  // The minimum sizes keep data() usable when the driver reports zero: a DmaBufferSize of 0 gives
  // 64 bytes, and the private data gets at least one.
  std::vector<uint8_t> dma(std::max<UINT>(ci.DmaBufferSize, 64), 0);
  std::vector<uint8_t> dmaPriv(std::max<UINT>(ci.DmaBufferPrivateDataSize, 1), 0);
  std::vector<DXGK_ALLOCATIONLIST> allocs(1);
  allocs[0].hDeviceSpecificAllocation = a->primary ? a->primary->opened : nullptr;
  UINT patchCount = std::max<UINT>(ci.PatchLocationListSize, 1);
  std::vector<D3DDDI_PATCHLOCATIONLIST> patches(patchCount);
  // Filled with a pattern so that the present case can tell whether the driver cleared the whole
  // list.
  memset(patches.data(), 0xCD, patches.size() * sizeof(patches[0]));

  uint32_t fence;
  {
    std::lock_guard fl(a->fenceMutex);
    // The id is taken before the work is built, so a failed build or patch leaves a gap: if 5
    // fails, the next submission is 6. That is harmless, as pending holds only ids that reached
    // SubmitCommand.
    fence = ++a->nextFence;
  }
  // Present and render take the same DMA buffer, allocation list and patch-location list.
  auto withBuffers = [&](auto& arg) {
    arg.pDmaBuffer = dma.data();
    arg.DmaSize = static_cast<UINT>(dma.size());
    arg.pDmaBufferPrivateData = dmaPriv.data();
    arg.DmaBufferPrivateDataSize = static_cast<UINT>(dmaPriv.size());
    arg.pAllocationList = allocs.data();
    arg.AllocationListSize = 1;
    arg.pPatchLocationListOut = patches.data();
    arg.PatchLocationListOutSize = patchCount;
  };
  NTSTATUS st = STATUS_SUCCESS;
  DXGK_SUBMITCOMMANDFLAGS flags{};
  switch (work) {
    case Work::kPresent: {
      if (!p.init.DxgkDdiPresent) return STATUS_NOT_SUPPORTED;
      DXGKARG_PRESENT pr{};
      withBuffers(pr);
      pr.SrcRect = {0, 0, static_cast<LONG>(a->mode.width), static_cast<LONG>(a->mode.height)};
      pr.DstRect = pr.SrcRect;
      a->Step("Present");
      st = p.init.DxgkDdiPresent(a->sysContext, &pr);
      std::vector<uint8_t> zero(patches.size() * sizeof(patches[0]), 0);
      if (st == STATUS_SUCCESS && memcmp(patches.data(), zero.data(), zero.size()) != 0)
        RecordPortError("Present left the patch-location list it was given unwritten");
      flags.Present = 1;
      break;
    }
    case Work::kRender: {
      if (!p.init.DxgkDdiRender) return STATUS_NOT_SUPPORTED;
      uint8_t command[16] = {1, 2, 3, 4};
      DXGKARG_RENDER r{};
      r.pCommand = command;
      r.CommandLength = sizeof(command);
      withBuffers(r);
      a->Step("Render");
      st = p.init.DxgkDdiRender(a->sysContext, &r);
      break;
    }
    case Work::kPaging: {
      if (!p.init.DxgkDdiBuildPagingBuffer) return STATUS_NOT_SUPPORTED;
      DXGKARG_BUILDPAGINGBUFFER b{};
      b.pDmaBuffer = dma.data();
      b.DmaSize = static_cast<UINT>(dma.size());
      b.pDmaBufferPrivateData = dmaPriv.data();
      b.DmaBufferPrivateDataSize = static_cast<UINT>(dmaPriv.size());
      b.Operation = DXGK_OPERATION_TRANSFER;
      // Paging works on the adapter and takes the driver's own allocation handle, whereas the
      // allocation list above carries the handle opened for the system device.
      b.hAllocation = a->primary ? a->primary->driver : nullptr;
      b.TransferSize = kPageSize;
      a->Step("BuildPagingBuffer");
      st = p.init.DxgkDdiBuildPagingBuffer(a->context, &b);
      flags.Paging = 1;
      break;
    }
  }
  if (st != STATUS_SUCCESS) return st;
  if (p.init.DxgkDdiPatch) {
    DXGKARG_PATCH pa{};
    pa.hDevice = a->sysDevice;
    pa.hContext = a->sysContext;
    pa.pDmaBuffer = dma.data();
    pa.DmaBufferSize = static_cast<UINT>(dma.size());
    pa.pDmaBufferPrivateData = dmaPriv.data();
    pa.DmaBufferPrivateDataSize = static_cast<UINT>(dmaPriv.size());
    pa.pAllocationList = allocs.data();
    pa.AllocationListSize = 1;
    pa.pPatchLocationList = patches.data();
    // The list is passed with a size of zero, so the driver has no entries to patch.
    pa.PatchLocationListSize = 0;
    pa.SubmissionFenceId = fence;
    a->Step("Patch");
    st = p.init.DxgkDdiPatch(a->context, &pa);
    if (st != STATUS_SUCCESS) return st;
  }
  DXGKARG_SUBMITCOMMAND sc{};
  sc.hContext = a->sysContext;
  sc.DmaBufferSize = static_cast<UINT>(dma.size());
  sc.DmaBufferSubmissionEndOffset = static_cast<UINT>(dma.size());
  sc.SubmissionFenceId = fence;
  sc.VidPnSourceId = NXVDRWDDM_SOURCE_ID;
  sc.Flags = flags;
  {
    // Before the call: the DPC may report the fence before SubmitCommand returns.
    std::lock_guard fl(a->fenceMutex);
    a->pending.push_back(fence);
  }
  a->Step("SubmitCommand");
  st = p.init.DxgkDdiSubmitCommand(a->context, &sc);
  if (st != STATUS_SUCCESS) {
    std::lock_guard fl(a->fenceMutex);
    // The fence is searched for because the driver may have reported it before it returned the
    // error, in which case it has already left the queue.
    auto it = std::find(a->pending.begin(), a->pending.end(), fence);
    if (it != a->pending.end()) a->pending.erase(it);
    return st;
  }
  if (fenceOut) *fenceOut = fence;
  return STATUS_SUCCESS;
}

// The port mutex is held for the lookup only, so other sequences and submissions can go on while
// this waits. A fence also counts as done when a later one has completed, fence 0 is done from the
// start, and a timeout returns false.
bool DisplayPort::WaitForFence(uint32_t fence, int timeoutMs, int index) {
  Adapter* a = impl_->FindLocking(index);
  if (!a) return false;
  std::unique_lock lock(a->fenceMutex);
  return a->fenceCv.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                             [&] { return a->lastCompleted >= fence; });
}

NTSTATUS DisplayPort::QueryCurrentFence(uint32_t* fence, int index) {
  std::lock_guard lock(impl_->portMutex);
  Adapter* a = impl_->Find(index);
  if (!a || a->phase != Adapter::Phase::kStarted || !impl_->init.DxgkDdiQueryCurrentFence)
    return STATUS_DEVICE_NOT_READY;
  DXGKARG_QUERYCURRENTFENCE q{};
  a->Step("QueryCurrentFence");
  NTSTATUS st = impl_->init.DxgkDdiQueryCurrentFence(a->context, &q);
  if (fence) *fence = q.CurrentFence;
  return st;
}

// Waits for the jobs posted before the call; later ones are not included. It must not be called
// from a sink call that the port's thread is making, since that job would wait for itself to
// finish.
void DisplayPort::WaitIdle() {
  Impl& p = *impl_;
  std::unique_lock lock(p.jobMutex);
  uint64_t target = p.jobsPosted;
  p.jobCv.wait(lock, [&] { return p.jobsDone >= target; });
}

// A reference into the port, read without a lock. It is valid as long as the port lives, but a
// later Load rewrites what it shows.
const DRIVER_INITIALIZATION_DATA& DisplayPort::InitData() const { return impl_->init; }
DRIVER_OBJECT* DisplayPort::DriverObject() const { return impl_->driver; }

int DisplayPort::AdapterCount() const {
  std::lock_guard lock(impl_->portMutex);
  return static_cast<int>(impl_->adapters.size());
}

// Expands to a whole getter body and needs a parameter called index. The value is copied while the
// port mutex is held, so these getters wait for a running sequence and must not be used from
// inside a sink call.
#define ADAPTER_FIELD(expr, fallback)            \
  std::lock_guard lock(impl_->portMutex);       \
  const Adapter* a = impl_->Find(index);        \
  return a ? (expr) : (fallback)

HANDLE DisplayPort::MiniportContext(int index) const { ADAPTER_FIELD(a->context, nullptr); }
DEVICE_OBJECT* DisplayPort::PhysicalDevice(int index) const { ADAPTER_FIELD(a->pdo, nullptr); }
DEVICE_OBJECT* DisplayPort::AdapterDevice(int index) const { ADAPTER_FIELD(a->fdo, nullptr); }
DXGKRNL_INTERFACE DisplayPort::Interface(int index) const { ADAPTER_FIELD(a->iface, DXGKRNL_INTERFACE{}); }
HANDLE DisplayPort::SystemDevice(int index) const { ADAPTER_FIELD(a->sysDevice, nullptr); }
HANDLE DisplayPort::SystemContext(int index) const { ADAPTER_FIELD(a->sysContext, nullptr); }
AdapterInfo DisplayPort::Info(int index) const { ADAPTER_FIELD(a->info, AdapterInfo{}); }
std::vector<vidpn::Size> DisplayPort::MonitorModes(int index) const {
  ADAPTER_FIELD(a->monitorModes, std::vector<vidpn::Size>{});
}

DisplayState DisplayPort::State(int index) const {
  std::lock_guard lock(impl_->portMutex);
  const Adapter* a = impl_->Find(index);
  DisplayState s;
  if (!a) return s;
  s.started = a->phase == Adapter::Phase::kStarted;
  s.connected = a->connected;
  s.visible = a->visible;
  s.vsyncOn = a->vsyncOn;
  s.poweredDown = a->poweredDown;
  auto [w, h] = Impl::Visible(*a);
  // The stored mode survives an unplug, so the size is reported as zero while no monitor is
  // connected.
  s.width = a->connected ? w : 0;
  s.height = a->connected ? h : 0;
  s.rotation = a->rotation;
  s.primarySize = a->primary ? a->primary->size : 0;
  return s;
}

// Returns a copy taken under recordMutex, because callbacks and DPCs go on changing the record
// without the port mutex.
PortRecord DisplayPort::Record(int index) const {
  const Adapter* a = impl_->FindLocking(index);
  if (!a) return {};
  std::lock_guard lock(a->recordMutex);
  return a->record;
}

// Meant to be empty after a full teardown, so it is called once the adapters are removed and the
// driver is unloaded. The VidPN objects and port errors are queried without naming this port, and
// after its mutex has been released.
std::vector<std::string> DisplayPort::Problems() const {
  std::vector<std::string> out;
  {
    std::lock_guard lock(impl_->portMutex);
    for (auto& a : impl_->adapters)
      if (a->phase != Adapter::Phase::kRemoved) out.push_back("adapter " + std::to_string(a->index) + " not removed");
    if (impl_->driver) out.push_back("driver not unloaded");
  }
  for (auto& o : vidpn::Outstanding()) out.push_back(o);
  if (size_t n = vidpn::LiveObjectCount()) out.push_back(std::to_string(n) + " VidPN object(s) left alive");
  for (auto& e : PortErrors()) out.push_back("port error: " + e);
  return out;
}

}  // namespace zelnor::displayport
