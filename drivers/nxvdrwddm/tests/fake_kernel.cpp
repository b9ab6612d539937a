/*
 * Lets a test act as kernel, display port and VidPN owner for the driver, with state held in
 * ordinary memory. The driver's calls land in the extern "C" functions and the port callbacks,
 * which update the Kernel behind k. Misuse goes into k->errors rather than stopping the run, so a
 * test has to look there afterwards. Time does not pass by itself: expiring a timer only queues
 * its DPC, and running the queue is a separate step. VidPN objects are tracked by address from the
 * moment they are handed out until they are released, added or assigned.
 */
#include "fake_kernel.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace fake {

// Starts null and is not allocated here; a test must point it at a Kernel before it calls anything
// that records or looks up state.
Kernel* k = nullptr;

namespace {

// Each thread has its own level, starting at PASSIVE_LEVEL. Spin locks, AtDispatch and
// RunQueuedDpcs raise it, and each path has to put the old value back or later level checks judge
// the wrong state.
thread_local KIRQL currentIrql = PASSIVE_LEVEL;

// The low byte comes first, which is the order a tag has in little-endian memory: 0x64636261 gives
// "abcd".
std::string TagName(ULONG tag) {
  std::string s(4, ' ');
  for (int i = 0; i < 4; ++i) s[i] = static_cast<char>((tag >> (8 * i)) & 0xFF);
  return s;
}

// Kernel formats take "%I64" for 64-bit values; glibc spells that "%ll".
std::string Translate(const char* format) {
  std::string out;
  for (const char* p = format; *p; ++p) {
    out += *p;
    if (*p != '%') continue;
    // Flags, width and precision are copied first, because the size prefix comes after them. For
    // "%5I64u" the output is "%5", then "ll"; p is left on the '4', and the outer loop steps on to
    // copy the 'u' as plain text, giving "%5llu".
    ++p;
    while (*p && std::strchr("-+ #0123456789.", *p)) out += *p++;
    if (std::strncmp(p, "I64", 3) == 0) {
      out += "ll";
      p += 2;
    } else if (*p) {
      // Taking the conversion character here also consumes the second '%' of "%%", so it is not
      // mistaken for the start of another conversion.
      out += *p;
    } else {
      // The format ended inside a conversion. p is already on the terminator, and the loop's own
      // increment would step past it.
      break;
    }
  }
  return out;
}

// Records that the driver now holds p. An address can be held once only: a second hand-out before
// the release counts as an error, and a single Unhold still clears it.
void Hold(const void* p, const char* what) {
  if (!k->held.insert(p).second) {
    ++k->vidpnErrors;
    k->errors.push_back(std::string("handed out twice: ") + what);
  }
  k->heldWhat[p] = what;
}

// Ends a hold. Callers free or drop the object only when this returns true, so a repeated release
// is reported and does not become a double delete.
bool Unhold(const void* p, const char* what) {
  if (k->held.erase(p) == 0) {
    ++k->vidpnErrors;
    k->errors.push_back(std::string("released what was not held: ") + what);
    return false;
  }
  k->heldWhat.erase(p);
  return true;
}

void RecordHandle(HANDLE h) { k->callbackHandles.push_back({h, 0}); }

// The status is copied, so the record outlives the caller's structure. The result is whatever the
// test put in indicateStatus, which lets it play a failing port.
NTSTATUS PortIndicateChildStatus(HANDLE h, PDXGK_CHILD_STATUS status) {
  RecordHandle(h);
  k->childStatus.push_back({h, *status});
  return k->indicateStatus;
}

// Only counts the request; nothing goes into queuedDpcs. A test that wants the driver's DPC
// routine to run calls it itself, through AtDispatch.
BOOLEAN PortQueueDpc(HANDLE h) {
  RecordHandle(h);
  ++k->queueDpcCalls;
  return TRUE;
}

// Finds allocation handles the test registered in handleData; another handle type or an unknown
// handle gives null.
PVOID PortGetHandleData(const DXGKARGCB_GETHANDLEDATA* data) {
  if (data->Type != DXGK_HANDLE_ALLOCATION) return nullptr;
  auto it = k->handleData.find(data->hObject);
  return it == k->handleData.end() ? nullptr : it->second;
}

VOID PortNotifyInterrupt(HANDLE h, const DXGKARGCB_NOTIFY_INTERRUPT_DATA* data) {
  RecordHandle(h);
  // A call at too low a level is reported but still recorded, so the test can examine the
  // interrupt data as well.
  if (currentIrql < DISPATCH_LEVEL) k->errors.push_back("DxgkCbNotifyInterrupt below DISPATCH_LEVEL");
  k->interrupts.push_back(*data);
}

VOID PortNotifyDpc(HANDLE h) {
  RecordHandle(h);
  ++k->notifyDpcCalls;
}

// ---- VidPN ---------------------------------------------------------------------------------

VidPn* AsVidPn(const void* h) { return static_cast<VidPn*>(const_cast<void*>(h)); }

// Sets created by the driver but not yet assigned to a VidPN. The shared_ptr here is what keeps
// such a set alive between CreateSet and AssignSet or ReleaseSet. These maps and createdModes live
// outside Kernel, so pointing k at a new one does not empty them.
std::map<const void*, std::shared_ptr<SourceSet>> newSourceSets;
std::map<const void*, std::shared_ptr<TargetSet>> newTargetSets;
// Addresses that came from CreateMode. They tell modes that must be deleted from pinned modes,
// which are elements of a set's vector.
std::set<const void*> createdModes;

// The mode-set interfaces of all three kinds: Set is the kind behind the handle.
template <typename Handle, typename Mode>
NTSTATUS CreateMode(Handle, Mode** out) {
  // The new mode is value-initialized and belongs to the driver until it passes it to AddMode or
  // ReleaseMode.
  auto* mode = new Mode();
  createdModes.insert(mode);
  Hold(mode, "mode info");
  *out = mode;
  return STATUS_SUCCESS;
}

template <typename Handle, typename Mode>
NTSTATUS ReleaseMode(Handle, const Mode* mode) {
  if (!Unhold(mode, "mode info")) return STATUS_INVALID_PARAMETER;
  // Both created and pinned modes are released through here. Only a created one is deleted; a
  // pinned one points into its set's vector and must stay.
  if (createdModes.erase(mode)) delete mode;
  return STATUS_SUCCESS;
}

// Being a plain function, this overload wins over the template below for source modes, which carry
// their size in Format.Graphics instead of VideoSignalInfo.
bool SameSize(const D3DKMDT_VIDPN_SOURCE_MODE& a, const D3DKMDT_VIDPN_SOURCE_MODE& b) {
  return a.Format.Graphics.PrimSurfSize.cx == b.Format.Graphics.PrimSurfSize.cx &&
         a.Format.Graphics.PrimSurfSize.cy == b.Format.Graphics.PrimSurfSize.cy;
}
template <typename Mode>
bool SameSize(const Mode& a, const Mode& b) {
  return a.VideoSignalInfo.ActiveSize.cx == b.VideoSignalInfo.ActiveSize.cx &&
         a.VideoSignalInfo.ActiveSize.cy == b.VideoSignalInfo.ActiveSize.cy;
}

// Moves a created mode into the set. On success the set holds a copy and the driver's pointer is
// gone; on either failure the ownership is unchanged, so after a duplicate the driver still has to
// release the mode.
template <typename Set, typename Handle, typename Mode>
NTSTATUS AddMode(Handle h, const Mode* mode) {
  Set* set = reinterpret_cast<Set*>(h);
  // A pinned mode is held too, but was never created, so both lists must know the address.
  if (!k->held.count(mode) || !createdModes.count(mode)) {
    ++k->vidpnErrors;
    k->errors.push_back("pfnAddMode with a mode info that was not created");
    return STATUS_INVALID_PARAMETER;
  }
  for (const Mode& m : set->modes) {
    // Only the size decides what a duplicate is: two modes of 1920x1080 that differ in other
    // fields still collide.
    if (SameSize(m, *mode)) return STATUS_GRAPHICS_MODE_ALREADY_IN_MODESET;
  }
  Mode copy = *mode;
  // The Id is the index the copy is about to get, so the first mode added to an empty set gets 0
  // and the next 1.
  copy.Id = static_cast<UINT>(set->modes.size());
  set->modes.push_back(copy);
  Unhold(mode, "mode info");
  createdModes.erase(mode);
  delete mode;
  return STATUS_SUCCESS;
}

template <typename Set, typename Handle, typename Mode>
NTSTATUS AcquirePinned(Handle h, const Mode** out) {
  Set* set = reinterpret_cast<Set*>(h);
  // pinned is an index into modes, and a negative value means that none is pinned. The pointer
  // handed out refers to the set's own element, not to a copy.
  if (set->pinned < 0) {
    *out = nullptr;
    return STATUS_GRAPHICS_MODE_NOT_PINNED;
  }
  *out = &set->modes[set->pinned];
  Hold(*out, "pinned mode");
  return STATUS_SUCCESS;
}

const DXGK_VIDPNSOURCEMODESET_INTERFACE kSourceSetIf = {
    .pfnAcquirePinnedModeInfo = AcquirePinned<SourceSet>,
    .pfnReleaseModeInfo = ReleaseMode,
    .pfnCreateNewModeInfo = CreateMode,
    .pfnAddMode = AddMode<SourceSet>,
};
const DXGK_VIDPNTARGETMODESET_INTERFACE kTargetSetIf = {
    .pfnAcquirePinnedModeInfo = AcquirePinned<TargetSet>,
    .pfnReleaseModeInfo = ReleaseMode,
    .pfnCreateNewModeInfo = CreateMode,
    .pfnAddMode = AddMode<TargetSet>,
};
// There is no pinned-mode entry because MonitorSet has no pinned index for AcquirePinned to read.
const DXGK_MONITORSOURCEMODESET_INTERFACE kMonitorSetIf = {
    .pfnCreateNewModeInfo = CreateMode,
    .pfnAddMode = AddMode<MonitorSet>,
    .pfnReleaseModeInfo = ReleaseMode,
};

NTSTATUS TopoNumPaths(D3DKMDT_HVIDPNTOPOLOGY h, SIZE_T* n) {
  *n = AsVidPn(h)->paths.size();
  return STATUS_SUCCESS;
}
NTSTATUS TopoNumPathsFromSource(D3DKMDT_HVIDPNTOPOLOGY h, D3DDDI_VIDEO_PRESENT_SOURCE_ID src, SIZE_T* n) {
  *n = 0;
  // The comparison adds 1 for each matching path. A source without paths leaves 0, which is
  // returned as an error status and not as a successful zero.
  for (auto& p : AsVidPn(h)->paths) *n += p.VidPnSourceId == src;
  return *n ? STATUS_SUCCESS : STATUS_GRAPHICS_SOURCE_NOT_IN_TOPOLOGY;
}
NTSTATUS TopoEnumTargets(D3DKMDT_HVIDPNTOPOLOGY h, D3DDDI_VIDEO_PRESENT_SOURCE_ID src, SIZE_T index,
                         D3DDDI_VIDEO_PRESENT_TARGET_ID* tgt) {
  for (auto& p : AsVidPn(h)->paths) {
    // index counts down only on paths of this source, since && skips the decrement for others.
    // With paths 0-10, 1-11 and 0-12, source 0 and index 1, the first path lowers index to 0, the
    // second is skipped and the third yields target 12.
    if (p.VidPnSourceId == src && index-- == 0) {
      *tgt = p.VidPnTargetId;
      return STATUS_SUCCESS;
    }
  }
  return STATUS_INVALID_PARAMETER;
}
// Each acquire gets its own heap copy. The same path can therefore be held twice without Hold
// objecting, and every copy needs its own release, where TopoRelease deletes it.
const D3DKMDT_VIDPN_PRESENT_PATH* HandOut(const D3DKMDT_VIDPN_PRESENT_PATH& path) {
  auto* copy = new D3DKMDT_VIDPN_PRESENT_PATH(path);
  Hold(copy, "path info");
  return copy;
}
NTSTATUS TopoAcquirePath(D3DKMDT_HVIDPNTOPOLOGY h, D3DDDI_VIDEO_PRESENT_SOURCE_ID src,
                         D3DDDI_VIDEO_PRESENT_TARGET_ID tgt, const D3DKMDT_VIDPN_PRESENT_PATH** out) {
  for (auto& p : AsVidPn(h)->paths) {
    if (p.VidPnSourceId == src && p.VidPnTargetId == tgt) {
      *out = HandOut(p);
      return STATUS_SUCCESS;
    }
  }
  return STATUS_GRAPHICS_PATH_NOT_IN_TOPOLOGY;
}
NTSTATUS TopoFirst(D3DKMDT_HVIDPNTOPOLOGY h, const D3DKMDT_VIDPN_PRESENT_PATH** out) {
  VidPn* v = AsVidPn(h);
  *out = v->paths.empty() ? nullptr : HandOut(v->paths[0]);
  return v->paths.empty() ? STATUS_GRAPHICS_NO_MORE_ELEMENTS_IN_SET : STATUS_SUCCESS;
}
NTSTATUS TopoNext(D3DKMDT_HVIDPNTOPOLOGY h, const D3DKMDT_VIDPN_PRESENT_PATH* cur,
                  const D3DKMDT_VIDPN_PRESENT_PATH** out) {
  VidPn* v = AsVidPn(h);
  *out = nullptr;
  // Checked before cur is read, because a released path has already been deleted. The call does
  // not release cur; the driver must still do that.
  if (!k->held.count(cur)) {
    ++k->vidpnErrors;
    k->errors.push_back("pfnAcquireNextPathInfo with a released path");
    return STATUS_INVALID_PARAMETER;
  }
  for (size_t i = 0; i < v->paths.size(); ++i) {
    // cur is a copy, so its place is found by its source and target pair rather than by address.
    // With two paths, the first leads to a copy of the second, and the second ends the walk with a
    // null result.
    if (v->paths[i].VidPnSourceId == cur->VidPnSourceId && v->paths[i].VidPnTargetId == cur->VidPnTargetId) {
      if (i + 1 == v->paths.size()) return STATUS_GRAPHICS_NO_MORE_ELEMENTS_IN_SET;
      *out = HandOut(v->paths[i + 1]);
      return STATUS_SUCCESS;
    }
  }
  return STATUS_INVALID_PARAMETER;
}
NTSTATUS TopoUpdate(D3DKMDT_HVIDPNTOPOLOGY h, const D3DKMDT_VIDPN_PRESENT_PATH* path) {
  // The update is only recorded for the test to inspect; the topology's own path keeps its old
  // support values.
  AsVidPn(h)->supportUpdates.push_back(*path);
  return STATUS_SUCCESS;
}
NTSTATUS TopoRelease(D3DKMDT_HVIDPNTOPOLOGY, const D3DKMDT_VIDPN_PRESENT_PATH* path) {
  if (!Unhold(path, "path info")) return STATUS_INVALID_PARAMETER;
  delete path;
  return STATUS_SUCCESS;
}

const DXGK_VIDPNTOPOLOGY_INTERFACE kTopologyIf = {
    .pfnGetNumPaths = TopoNumPaths,
    .pfnGetNumPathsFromSource = TopoNumPathsFromSource,
    .pfnEnumPathTargetsFromSource = TopoEnumTargets,
    .pfnAcquirePathInfo = TopoAcquirePath,
    .pfnAcquireFirstPathInfo = TopoFirst,
    .pfnAcquireNextPathInfo = TopoNext,
    .pfnUpdatePathSupportInfo = TopoUpdate,
    .pfnReleasePathInfo = TopoRelease,
};

// The topology handle is the VidPN pointer itself, so the Topo functions can use AsVidPn on it. It
// is not tracked as held and needs no release.
NTSTATUS VpGetTopology(D3DKMDT_HVIDPN h, D3DKMDT_HVIDPNTOPOLOGY* topo, const DXGK_VIDPNTOPOLOGY_INTERFACE** i) {
  *topo = reinterpret_cast<D3DKMDT_HVIDPNTOPOLOGY>(h);
  *i = &kTopologyIf;
  return STATUS_SUCCESS;
}
// Source and target mode sets go through the same four steps; what names the kind in errors.
template <typename Set, typename Handle, typename Iface>
NTSTATUS HandOutSet(Set* s, const char* what, const Iface& iface, Handle* set, const Iface** i) {
  Hold(s, what);
  *set = reinterpret_cast<Handle>(s);
  *i = &iface;
  return STATUS_SUCCESS;
}
template <typename Set, typename Handle, typename Iface>
NTSTATUS AcquireSet(std::map<UINT, std::shared_ptr<Set>>& sets, UINT id, const char* what, const Iface& iface,
                    Handle* set, const Iface** i) {
  // An id without a set gets an empty one, which stays in the VidPN. Acquiring the same id again
  // before releasing it yields the same address, which Hold reports.
  auto& s = sets[id];
  if (!s) s = std::make_shared<Set>();
  return HandOutSet(s.get(), what, iface, set, i);
}
template <typename Set, typename Handle, typename Iface>
NTSTATUS CreateSet(std::map<const void*, std::shared_ptr<Set>>& fresh, const char* what, const Iface& iface,
                   Handle* set, const Iface** i) {
  auto s = std::make_shared<Set>();
  fresh[s.get()] = s;
  return HandOutSet(s.get(), what, iface, set, i);
}
template <typename Set>
NTSTATUS ReleaseSet(std::map<const void*, std::shared_ptr<Set>>& fresh, const void* set, const char* what) {
  if (!Unhold(set, what)) return STATUS_INVALID_PARAMETER;
  // For a set the driver created this drops the last reference and frees it. For an acquired set
  // nothing is found here, and the VidPN goes on owning it.
  fresh.erase(set);
  return STATUS_SUCCESS;
}
template <typename Set>
NTSTATUS AssignSet(std::map<const void*, std::shared_ptr<Set>>& fresh, std::map<UINT, std::shared_ptr<Set>>& sets,
                   int& assigned, UINT id, const void* set, const char* what) {
  auto it = fresh.find(set);
  // Only a set from CreateSet can be assigned. Looking it up first means that an acquired set is
  // refused while its hold stays in place.
  if (it == fresh.end() || !Unhold(set, what)) return STATUS_INVALID_PARAMETER;
  // The VidPN takes its reference before the fresh entry goes, so the set survives the erase.
  // Assigning also ends the hold: a later release of the same handle is an error.
  sets[id] = it->second;
  ++assigned;
  fresh.erase(it);
  return STATUS_SUCCESS;
}

NTSTATUS VpAcquireSource(D3DKMDT_HVIDPN h, D3DDDI_VIDEO_PRESENT_SOURCE_ID src, D3DKMDT_HVIDPNSOURCEMODESET* set,
                         const DXGK_VIDPNSOURCEMODESET_INTERFACE** i) {
  return AcquireSet(AsVidPn(h)->sourceSets, src, "source mode set", kSourceSetIf, set, i);
}
NTSTATUS VpReleaseSource(D3DKMDT_HVIDPN, D3DKMDT_HVIDPNSOURCEMODESET set) {
  return ReleaseSet(newSourceSets, set, "source mode set");
}
NTSTATUS VpCreateSource(D3DKMDT_HVIDPN, D3DDDI_VIDEO_PRESENT_SOURCE_ID, D3DKMDT_HVIDPNSOURCEMODESET* set,
                        const DXGK_VIDPNSOURCEMODESET_INTERFACE** i) {
  return CreateSet(newSourceSets, "source mode set", kSourceSetIf, set, i);
}
NTSTATUS VpAssignSource(D3DKMDT_HVIDPN h, D3DDDI_VIDEO_PRESENT_SOURCE_ID src, D3DKMDT_HVIDPNSOURCEMODESET set) {
  VidPn* v = AsVidPn(h);
  return AssignSet(newSourceSets, v->sourceSets, v->sourceSetsAssigned, src, set, "source mode set");
}
NTSTATUS VpAcquireTarget(D3DKMDT_HVIDPN h, D3DDDI_VIDEO_PRESENT_TARGET_ID tgt, D3DKMDT_HVIDPNTARGETMODESET* set,
                         const DXGK_VIDPNTARGETMODESET_INTERFACE** i) {
  return AcquireSet(AsVidPn(h)->targetSets, tgt, "target mode set", kTargetSetIf, set, i);
}
NTSTATUS VpReleaseTarget(D3DKMDT_HVIDPN, D3DKMDT_HVIDPNTARGETMODESET set) {
  return ReleaseSet(newTargetSets, set, "target mode set");
}
NTSTATUS VpCreateTarget(D3DKMDT_HVIDPN, D3DDDI_VIDEO_PRESENT_TARGET_ID, D3DKMDT_HVIDPNTARGETMODESET* set,
                        const DXGK_VIDPNTARGETMODESET_INTERFACE** i) {
  return CreateSet(newTargetSets, "target mode set", kTargetSetIf, set, i);
}
NTSTATUS VpAssignTarget(D3DKMDT_HVIDPN h, D3DDDI_VIDEO_PRESENT_TARGET_ID tgt, D3DKMDT_HVIDPNTARGETMODESET set) {
  VidPn* v = AsVidPn(h);
  return AssignSet(newTargetSets, v->targetSets, v->targetSetsAssigned, tgt, set, "target mode set");
}

const DXGK_VIDPN_INTERFACE kVidPnIf = {
    .Version = DXGK_VIDPN_INTERFACE_VERSION_V1,
    .pfnGetTopology = VpGetTopology,
    .pfnAcquireSourceModeSet = VpAcquireSource,
    .pfnReleaseSourceModeSet = VpReleaseSource,
    .pfnCreateNewSourceModeSet = VpCreateSource,
    .pfnAssignSourceModeSet = VpAssignSource,
    .pfnAcquireTargetModeSet = VpAcquireTarget,
    .pfnReleaseTargetModeSet = VpReleaseTarget,
    .pfnCreateNewTargetModeSet = VpCreateTarget,
    .pfnAssignTargetModeSet = VpAssignTarget,
};

NTSTATUS PortQueryVidPnInterface(D3DKMDT_HVIDPN, DXGK_VIDPN_INTERFACE_VERSION version,
                                 const DXGK_VIDPN_INTERFACE** out) {
  if (version != DXGK_VIDPN_INTERFACE_VERSION_V1) return STATUS_NOT_SUPPORTED;
  *out = &kVidPnIf;
  return STATUS_SUCCESS;
}

// Stands for the port's own dispatch routine. It completes the IRP with the same status it
// returns, which SendIrp compares.
NTSTATUS PortDispatch(PDEVICE_OBJECT, PIRP irp) {
  ++k->portDispatchCalls;
  irp->IoStatus.Status = STATUS_INVALID_DEVICE_REQUEST;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return STATUS_INVALID_DEVICE_REQUEST;
}

}  // namespace

D3DKMDT_HVIDPN Handle(VidPn* vidpn) { return reinterpret_cast<D3DKMDT_HVIDPN>(vidpn); }
D3DKMDT_HMONITORSOURCEMODESET Handle(MonitorSet* set) { return reinterpret_cast<D3DKMDT_HMONITORSOURCEMODESET>(set); }
const DXGK_MONITORSOURCEMODESET_INTERFACE* MonitorSetInterface() { return &kMonitorSetIf; }

DXGKRNL_INTERFACE PortInterface(HANDLE deviceHandle) {
  // Callbacks not filled in below stay null, so a driver that starts using another one needs it
  // added here.
  DXGKRNL_INTERFACE port{};
  port.Size = sizeof(port);
  port.Version = DXGKDDI_INTERFACE_VERSION_WIN7;
  port.DeviceHandle = deviceHandle;
  port.DxgkCbIndicateChildStatus = PortIndicateChildStatus;
  port.DxgkCbQueueDpc = PortQueueDpc;
  port.DxgkCbGetHandleData = PortGetHandleData;
  port.DxgkCbNotifyInterrupt = PortNotifyInterrupt;
  port.DxgkCbNotifyDpc = PortNotifyDpc;
  port.DxgkCbQueryVidPnInterface = PortQueryVidPnInterface;
  return port;
}

void RunQueuedDpcs() {
  while (!k->queuedDpcs.empty()) {
    PKDPC dpc = k->queuedDpcs.front();
    // The DPC leaves the queue before it runs, so its routine may queue or flush others without
    // running this entry again. Whatever it queues is run by this same loop.
    k->queuedDpcs.pop_front();
    KIRQL old = currentIrql;
    currentIrql = DISPATCH_LEVEL;
    dpc->DeferredRoutine(dpc, dpc->DeferredContext, nullptr, nullptr);
    currentIrql = old;
  }
}

void AtDispatch(const std::function<void()>& fn) {
  KIRQL old = currentIrql;
  currentIrql = DISPATCH_LEVEL;
  fn();
  currentIrql = old;
}

void ExpireTimer(PKTIMER timer) {
  // A timer that was never set gets a default, unarmed entry here and is ignored.
  Timer& t = k->timers[timer];
  if (!t.armed) return;
  // A one-shot timer is spent after one expiry; a periodic one stays armed and can be expired
  // again.
  if (t.period == 0) t.armed = false;
  k->queuedDpcs.push_back(t.dpc);
}

PDEVICE_OBJECT FindDevice(const std::u16string& name) {
  auto it = k->devices.find(name);
  return it == k->devices.end() ? nullptr : &it->second->object;
}

NTSTATUS SendIrp(PDRIVER_OBJECT driver, PDEVICE_OBJECT device, UCHAR major, ULONG code, const void* input,
                 ULONG inputLength) {
  IO_STACK_LOCATION stack{};
  stack.MajorFunction = major;
  stack.DeviceObject = device;
  stack.Parameters.DeviceIoControl.IoControlCode = code;
  stack.Parameters.DeviceIoControl.InputBufferLength = inputLength;
  const auto* bytes = static_cast<const unsigned char*>(input);
  // A null input gives an empty buffer and a null SystemBuffer, yet InputBufferLength above keeps
  // the caller's value. Otherwise the driver gets a copy and cannot alter the caller's input.
  std::vector<unsigned char> buffer(bytes, bytes + (bytes ? inputLength : 0));
  IRP irp{};
  irp.AssociatedIrp.SystemBuffer = buffer.empty() ? nullptr : buffer.data();
  irp.Tail.Overlay.CurrentStackLocation = &stack;
  irp.IoStatus.Status = STATUS_PENDING;
  // The IRP must be registered before the dispatch, since IoCompleteRequest rejects addresses it
  // does not know. The entry is removed afterwards because the IRP lives on this stack frame.
  k->completions[&irp] = 0;
  NTSTATUS status = driver->MajorFunction[major](device, &irp);
  int completed = k->completions[&irp];
  k->completions.erase(&irp);
  // Catches both a forgotten completion (0) and a repeated one (2 or more).
  if (completed != 1) k->errors.push_back("IRP completed " + std::to_string(completed) + " times");
  if (irp.IoStatus.Status != status) k->errors.push_back("IRP status differs from the dispatch result");
  return status;
}

}  // namespace fake

using fake::k;

// ---- kernel functions the driver imports ----------------------------------------------------

extern "C" {

PVOID ExAllocatePoolWithTag(POOL_TYPE, SIZE_T size, ULONG tag) {
  // The count is raised before the comparison, so it is at least 1 and a failAllocation of 0 never
  // matches. With 3, the third call fails and the fourth succeeds again; the failed call counts
  // too.
  if (++k->allocations == k->failAllocation) return nullptr;
  // A request for zero bytes still takes one, so that it gets an address of its own to serve as
  // the key in the pool map.
  void* p = std::malloc(size ? size : 1);
  std::memset(p, 0xCD, size);  // pool is not zeroed
  k->pool[p] = {tag, size};
  return p;
}

void ExFreePoolWithTag(PVOID p, ULONG tag) {
  auto it = k->pool.find(p);
  if (it == k->pool.end()) {
    k->errors.push_back("free of unknown pool block, tag " + fake::TagName(tag));
    return;
  }
  // A wrong tag is reported, but the block is freed all the same; an unknown address above is left
  // alone.
  if (it->second.first != tag) k->errors.push_back("free with the wrong tag " + fake::TagName(tag));
  k->events.push_back("free:" + fake::TagName(tag));
  k->pool.erase(it);
  std::free(p);
}

PVOID MmAllocateContiguousMemory(SIZE_T size, PHYSICAL_ADDRESS) {
  if (k->failContiguous) return nullptr;
  void* p = std::malloc(size);
  k->contiguous[p] = size;
  return p;
}

void MmFreeContiguousMemory(PVOID p) {
  if (!k->contiguous.erase(p)) k->errors.push_back("free of unknown contiguous memory");
  std::free(p);
}

PHYSICAL_ADDRESS MmGetPhysicalAddress(PVOID p) {
  PHYSICAL_ADDRESS pa;
  // Only the start address of a block is recognized, and every block gets the same answer. The
  // value needs 33 bits, so code that cuts it to 32 would see 0.
  pa.QuadPart = k->contiguous.count(p) ? 0x1'0000'0000LL : 0;
  return pa;
}

KIRQL KeGetCurrentIrql(void) { return fake::currentIrql; }

void KeInitializeSpinLock(PKSPIN_LOCK lock) { *lock = 0; }

KIRQL KeAcquireSpinLockRaiseToDpc(PKSPIN_LOCK lock) {
  // Nothing spins here: taking a held lock is reported and execution goes on, where waiting would
  // hang a test running on one thread.
  if (*lock) k->errors.push_back("spin lock taken twice");
  *lock = 1;
  KIRQL old = fake::currentIrql;
  fake::currentIrql = DISPATCH_LEVEL;
  return old;
}

void KeReleaseSpinLock(PKSPIN_LOCK lock, KIRQL irql) {
  if (!*lock) k->errors.push_back("release of a spin lock not held");
  *lock = 0;
  // The level comes from the caller, so the driver must pass back what the acquire returned.
  fake::currentIrql = irql;
}

void KeInitializeTimer(PKTIMER timer) { k->timers[timer] = fake::Timer{}; }

BOOLEAN KeSetTimerEx(PKTIMER timer, LARGE_INTEGER due, LONG period, PKDPC dpc) {
  fake::Timer& t = k->timers[timer];
  BOOLEAN was = t.armed;
  // Setting an armed timer replaces its DPC, due time and period. The due time is only stored;
  // expiry comes from ExpireTimer.
  t = fake::Timer{true, dpc, due.QuadPart, period};
  return was;
}

BOOLEAN KeCancelTimer(PKTIMER timer) {
  k->events.push_back("cancel");
  fake::Timer& t = k->timers[timer];
  BOOLEAN was = t.armed;
  // A DPC that an earlier expiry has queued stays in the queue, so the driver still has to flush
  // before it frees what the DPC uses. The "cancel" and "flush" events let a test check that
  // order.
  t.armed = false;
  return was;
}

void KeInitializeDpc(PRKDPC dpc, PKDEFERRED_ROUTINE routine, PVOID context) {
  std::memset(dpc, 0, sizeof(*dpc));
  dpc->DeferredRoutine = routine;
  dpc->DeferredContext = context;
}

void KeFlushQueuedDpcs(void) {
  // Recorded before the queue runs, so anything a DPC frees appears after "flush" in the events.
  k->events.push_back("flush");
  fake::RunQueuedDpcs();
}

// Both return the new value, as the Windows functions do: a count of 1 decrements to 0 and returns
// 0.
LONG InterlockedIncrement(LONG volatile* p) { return __atomic_add_fetch(p, 1, __ATOMIC_SEQ_CST); }
LONG InterlockedDecrement(LONG volatile* p) { return __atomic_sub_fetch(p, 1, __ATOMIC_SEQ_CST); }
PVOID InterlockedExchangePointer(PVOID volatile* p, PVOID v) { return __atomic_exchange_n(p, v, __ATOMIC_SEQ_CST); }

ULONG DbgPrint(PCSTR format, ...) {
  char text[2048];
  va_list args;
  va_start(args, format);
  // Output beyond 2047 characters is cut off, in dbgCalls as well as in lines.
  std::vsnprintf(text, sizeof(text), fake::Translate(format).c_str(), args);
  va_end(args);
  k->dbgCalls.push_back(text);
  k->pendingLine += text;
  size_t nl;
  // A line may be built from several calls, and one call may end several lines. "a" followed by
  // "b\nc" stores the line "ab" and leaves "c" pending until a newline arrives.
  while ((nl = k->pendingLine.find('\n')) != std::string::npos) {
    k->lines.push_back(k->pendingLine.substr(0, nl));
    k->pendingLine.erase(0, nl + 1);
  }
  return 0;
}

NTSTATUS RtlStringCbVPrintfA(PSTR dest, size_t size, PCSTR format, va_list args) {
  int n = std::vsnprintf(dest, size, fake::Translate(format).c_str(), args);
  if (n < 0) return STATUS_INVALID_PARAMETER;
  // n is the full length without the terminator. With a size of 4, "abc" (3) fits, while "abcd"
  // (4) is cut to "abc" and reported as an overflow.
  return static_cast<size_t>(n) >= size ? STATUS_BUFFER_OVERFLOW : STATUS_SUCCESS;
}

void RtlInitUnicodeString(PUNICODE_STRING s, PCWSTR text) {
  size_t n = 0;
  while (text[n]) ++n;
  s->Buffer = const_cast<PWSTR>(text);
  // Lengths are in bytes and leave out the terminator: "ab" gives Length 4 and MaximumLength 6.
  // Buffer points at the caller's text, which must outlive the string.
  s->Length = static_cast<USHORT>(n * 2);
  s->MaximumLength = static_cast<USHORT>(n * 2 + 2);
}

NTSTATUS IoCreateDevice(PDRIVER_OBJECT driver, ULONG extensionSize, PUNICODE_STRING name, DEVICE_TYPE type,
                        ULONG characteristics, BOOLEAN, PDEVICE_OBJECT* out) {
  if (k->failCreateDevice) return k->failCreateDevice;
  // Length counts bytes, so half of it is the number of UTF-16 units.
  std::u16string key(name->Buffer, name->Length / 2);
  if (k->devices.count(key)) return STATUS_OBJECT_NAME_COLLISION;
  auto device = std::make_unique<fake::Device>();
  // resize fills the extension with zeros. The vector is not resized again, so DeviceExtension
  // stays valid for the device's lifetime.
  device->extension.resize(extensionSize);
  device->object.DriverObject = driver;
  device->object.DeviceType = type;
  device->object.Characteristics = characteristics;
  device->object.Flags = DO_DEVICE_INITIALIZING;
  device->object.DeviceExtension = device->extension.data();
  *out = &device->object;
  // Moving the unique_ptr does not move the Device, so the pointer already given to the caller
  // stays good.
  k->devices[key] = std::move(device);
  return STATUS_SUCCESS;
}

void IoDeleteDevice(PDEVICE_OBJECT device) {
  for (auto it = k->devices.begin(); it != k->devices.end(); ++it) {
    // Devices are keyed by name, so the object has to be searched for by address. Erasing the
    // entry frees the extension along with it.
    if (&it->second->object == device) {
      k->devices.erase(it);
      return;
    }
  }
  k->errors.push_back("IoDeleteDevice of an unknown device");
}

NTSTATUS IoCreateSymbolicLink(PUNICODE_STRING link, PUNICODE_STRING) {
  if (k->failCreateLink) return k->failCreateLink;
  std::u16string key(link->Buffer, link->Length / 2);
  // Only the link's own name is kept; the target is ignored, and a name that already exists is a
  // collision.
  return k->links.insert(key).second ? STATUS_SUCCESS : STATUS_OBJECT_NAME_COLLISION;
}

NTSTATUS IoDeleteSymbolicLink(PUNICODE_STRING link) {
  std::u16string key(link->Buffer, link->Length / 2);
  return k->links.erase(key) ? STATUS_SUCCESS : STATUS_OBJECT_NAME_NOT_FOUND;
}

void IoCompleteRequest(PIRP irp, CCHAR) {
  auto it = k->completions.find(irp);
  if (it == k->completions.end()) {
    k->errors.push_back("completion of an unknown IRP");
    return;
  }
  // Completion only counts. The IRP stays intact, so SendIrp can read its status after the
  // dispatch returns.
  ++it->second;
}

NTSTATUS DxgkInitialize(PDRIVER_OBJECT driver, PUNICODE_STRING, PDRIVER_INITIALIZATION_DATA data) {
  ++k->initializeCalls;
  if (data->Version != DXGKDDI_INTERFACE_VERSION_WIN7) return STATUS_NOT_SUPPORTED;
  // The table is copied, so a test can call the driver's DDIs through k->ddi after the driver's
  // own structure is gone.
  k->ddi = *data;
  for (UCHAR major : {IRP_MJ_CREATE, IRP_MJ_CLOSE, IRP_MJ_CLEANUP, IRP_MJ_DEVICE_CONTROL}) {
    // These four entries are overwritten, so a driver that wants its own handler has to install it
    // after this call, and can save the port's routine to pass IRPs on.
    driver->MajorFunction[major] = fake::PortDispatch;
  }
  return STATUS_SUCCESS;
}

}  // extern "C"
