// VidPN object model: VidPNs, topologies, source/target/monitor mode sets and the interface
// tables the driver calls through. See vidpn_model.h for the rules that are checked.
#include "vidpn_model.h"

#include <stdio.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>

namespace zelnor::displayport::vidpn {
namespace {

// As a signed NTSTATUS this value is positive, so NT_SUCCESS accepts it although nothing was
// found. Code that walks a set has to compare the status itself or test the returned pointer,
// which is null in that case.
constexpr NTSTATUS kDatasetIsEmpty = static_cast<NTSTATUS>(0x401E034Bu);
constexpr NTSTATUS kModeNotInModeSet = static_cast<NTSTATUS>(0xC01E0306u);

std::string Hex(uintptr_t v) {
  char b[32];
  snprintf(b, sizeof(b), "0x%llx", static_cast<unsigned long long>(v));
  return b;
}

// H and ToHandle convert between the opaque handle types and the integer ids used as map keys. A
// handle here is an id and not an address, so it must be looked up and cannot be dereferenced. H
// is also applied to real pointers, but only to print them in messages.
template <class T>
uintptr_t H(T h) {
  return reinterpret_cast<uintptr_t>(h);
}
template <class T>
T ToHandle(uintptr_t id) {
  return reinterpret_cast<T>(id);
}

Size SizeOf(const D3DKMDT_VIDPN_SOURCE_MODE& m) {
  return {m.Format.Graphics.PrimSurfSize.cx, m.Format.Graphics.PrimSurfSize.cy};
}
Size SizeOf(const D3DKMDT_VIDPN_TARGET_MODE& m) {
  return {m.VideoSignalInfo.ActiveSize.cx, m.VideoSignalInfo.ActiveSize.cy};
}

// Cross-multiplies instead of dividing, so equal rates in different terms match without rounding:
// 60/1 and 60000/1000 both give 60000, while 60/1 against 60000/1001 gives 60060 and 60000. The
// cast to 64 bits keeps the product of two 32-bit values from overflowing.
bool SameRate(const D3DDDI_RATIONAL& a, const D3DDDI_RATIONAL& b) {
  return static_cast<uint64_t>(a.Numerator) * b.Denominator ==
         static_cast<uint64_t>(b.Numerator) * a.Denominator;
}

// Two modes that describe the same thing: the set refuses the second.
bool SameMode(const D3DKMDT_VIDPN_SOURCE_MODE& a, const D3DKMDT_VIDPN_SOURCE_MODE& b) {
  return a.Type == b.Type && SizeOf(a) == SizeOf(b) &&
         a.Format.Graphics.VisibleRegionSize.cx == b.Format.Graphics.VisibleRegionSize.cx &&
         a.Format.Graphics.VisibleRegionSize.cy == b.Format.Graphics.VisibleRegionSize.cy &&
         a.Format.Graphics.PixelFormat == b.Format.Graphics.PixelFormat;
}
// Total size, horizontal frequency and pixel rate are ignored, and the callers compare nothing
// else. A target or monitor mode that differs from an existing one only in its Preference is
// therefore a duplicate too.
bool SameSignal(const D3DKMDT_VIDEO_SIGNAL_INFO& a, const D3DKMDT_VIDEO_SIGNAL_INFO& b) {
  return a.ActiveSize.cx == b.ActiveSize.cx && a.ActiveSize.cy == b.ActiveSize.cy &&
         SameRate(a.VSyncFreq, b.VSyncFreq) && a.ScanLineOrdering == b.ScanLineOrdering;
}
bool SameMode(const D3DKMDT_VIDPN_TARGET_MODE& a, const D3DKMDT_VIDPN_TARGET_MODE& b) {
  return SameSignal(a.VideoSignalInfo, b.VideoSignalInfo);
}
bool SameMode(const D3DKMDT_MONITOR_SOURCE_MODE& a, const D3DKMDT_MONITOR_SOURCE_MODE& b) {
  return SameSignal(a.VideoSignalInfo, b.VideoSignalInfo);
}

// One mode set of any of the three kinds. AssignSet clears created, AcquireSet and ReleaseSet move
// held up and down, and lent opens a monitor set for a while. SetForDriver reads these three to
// decide whether the driver may use the set.
template <class T>
struct ModeSet {
  uintptr_t id = 0;
  uintptr_t vidPn = 0;  // 0 for a monitor set
  uint32_t owner = 0;   // source or target id
  bool created = false; // made by the driver's Create*, neither assigned nor released yet
  int held = 0;         // driver acquisitions not yet released
  bool lent = false;    // monitor sets: usable during the port's call
  // Held by unique_ptr because the driver receives the raw addresses: the vector may reallocate
  // while the mode objects stay where they are.
  std::vector<std::unique_ptr<T>> modes;
  std::optional<uint32_t> pinnedId;
  // Open acquisitions per mode. An entry is erased when its count reaches zero, so empty() means
  // that the driver holds none of the modes.
  std::map<const T*, int> acquiredInfos;
  // Infos from CreateNewModeInfo that are not part of the set yet. They are owned here until
  // AddModeLocked moves them to modes, ReleaseModeInfo destroys them or AssignSet drops them.
  std::vector<std::unique_ptr<T>> newInfos;
  uint32_t nextId = 0;

  T* Find(const T* p) const {
    for (auto& m : modes)
      if (m.get() == p) return m.get();
    return nullptr;
  }
  const T* Pinned() const {
    if (!pinnedId) return nullptr;
    for (auto& m : modes)
      if (m->Id == *pinnedId) return m.get();
    return nullptr;
  }
};

using SourceSet = ModeSet<D3DKMDT_VIDPN_SOURCE_MODE>;
using TargetSet = ModeSet<D3DKMDT_VIDPN_TARGET_MODE>;
using MonitorSet = ModeSet<D3DKMDT_MONITOR_SOURCE_MODE>;

// A VidPN owns its paths and the path copies handed to the driver, but not its mode sets:
// sourceSets and targetSets hold only ids, and the sets live in Model. A set that is created but
// not yet assigned is tied to its VidPN only through ModeSet::vidPn.
struct VidPn {
  uintptr_t id = 0;
  uintptr_t topology = 0;
  std::vector<D3DKMDT_VIDPN_PRESENT_PATH> paths;
  std::map<const D3DKMDT_VIDPN_PRESENT_PATH*, std::unique_ptr<D3DKMDT_VIDPN_PRESENT_PATH>> acquiredPaths;
  std::map<uint32_t, uintptr_t> sourceSets;  // assigned set per source id
  std::map<uint32_t, uintptr_t> targetSets;
};

struct Model {
  std::mutex mutex;  // innermost: never held while calling out of the model
  // NewId adds before it returns, so the first id is 0x110 and zero stays free to mean no handle.
  // VidPNs, topologies and sets draw from this one counter, so a handle of the wrong kind is not
  // found in another kind's map.
  uintptr_t nextId = 0x100;
  std::map<uintptr_t, std::unique_ptr<VidPn>> vidPns;
  // Non-owning pointers into vidPns; an entry has to be erased together with its VidPN or it
  // dangles.
  std::map<uintptr_t, VidPn*> topologies;
  std::map<uintptr_t, std::unique_ptr<SourceSet>> sourceSets;
  std::map<uintptr_t, std::unique_ptr<TargetSet>> targetSets;
  std::map<uintptr_t, std::unique_ptr<MonitorSet>> monitorSets;
  // Removed sets and mode infos stay allocated until Reset, so a driver that keeps a pointer
  // past its release reads stale data instead of freed memory; the misuse is recorded.
  std::vector<std::unique_ptr<SourceSet>> deadSourceSets;
  std::vector<std::unique_ptr<TargetSet>> deadTargetSets;
  std::vector<std::unique_ptr<MonitorSet>> deadMonitorSets;

  uintptr_t NewId() {
    nextId += 0x10;
    return nextId;
  }
};

Model& M() {
  static Model* model = new Model;  // outlives every static destructor that might still log
  return *model;
}

// The parameter is only a tag that selects the overload and is never read, so templates can pass a
// null S* to reach the live map, the dead list and the printable name for their kind of set.
std::map<uintptr_t, std::unique_ptr<SourceSet>>& Sets(SourceSet*) { return M().sourceSets; }
std::map<uintptr_t, std::unique_ptr<TargetSet>>& Sets(TargetSet*) { return M().targetSets; }
std::map<uintptr_t, std::unique_ptr<MonitorSet>>& Sets(MonitorSet*) { return M().monitorSets; }
std::vector<std::unique_ptr<SourceSet>>& Dead(SourceSet*) { return M().deadSourceSets; }
std::vector<std::unique_ptr<TargetSet>>& Dead(TargetSet*) { return M().deadTargetSets; }
std::vector<std::unique_ptr<MonitorSet>>& Dead(MonitorSet*) { return M().deadMonitorSets; }
const char* KindName(SourceSet*) { return "source mode set"; }
const char* KindName(TargetSet*) { return "target mode set"; }
const char* KindName(MonitorSet*) { return "monitor source mode set"; }

// The callers hold the model mutex here, so the error list's lock nests inside it. Whatever runs
// below RecordPortError must not call back into the model, since std::mutex is not recursive.
void Error(const std::string& what) { RecordPortError(what); }

template <class S>
S* FindSet(uintptr_t id) {
  auto& sets = Sets(static_cast<S*>(nullptr));
  auto it = sets.find(id);
  return it == sets.end() ? nullptr : it->second.get();
}

// The set for a driver call: it must exist and the driver must hold it.
template <class S>
S* SetForDriver(uintptr_t id, const char* call) {
  S* s = FindSet<S>(id);
  if (!s) {
    Error(std::string(call) + ": unknown " + KindName(static_cast<S*>(nullptr)) + " " + Hex(id));
    return nullptr;
  }
  bool usable = s->created || s->held > 0 || s->lent;
  // Use after release is only recorded. The set is still returned and the call goes on, so callers
  // see null only for an unknown id.
  if (!usable)
    Error(std::string(call) + ": " + KindName(static_cast<S*>(nullptr)) + " " + Hex(id) +
          " used after it was released");
  return s;
}

// Takes the set out of the live map, so its handle no longer resolves, and parks the object in the
// dead list. The pointer must be moved out before the erase, which would otherwise destroy the
// set.
template <class S>
void Bury(S* s) {
  auto& sets = Sets(static_cast<S*>(nullptr));
  auto it = sets.find(s->id);
  if (it == sets.end()) return;
  Dead(static_cast<S*>(nullptr)).push_back(std::move(it->second));
  sets.erase(it);
}

template <class S>
void CheckSetEmptyOfDriverState(S* s, const std::string& when) {
  if (!s->acquiredInfos.empty())
    Error(std::string(KindName(s)) + " " + Hex(s->id) + " " + when + " with " +
          std::to_string(s->acquiredInfos.size()) + " mode info(s) still acquired");
  if (!s->newInfos.empty())
    Error(std::string(KindName(s)) + " " + Hex(s->id) + " " + when + " with " +
          std::to_string(s->newInfos.size()) + " created mode info(s) neither added nor released");
}

VidPn* FindVidPn(uintptr_t id) {
  auto it = M().vidPns.find(id);
  return it == M().vidPns.end() ? nullptr : it->second.get();
}

VidPn* TopologyForDriver(D3DKMDT_HVIDPNTOPOLOGY h, const char* call) {
  auto it = M().topologies.find(H(h));
  if (it == M().topologies.end()) {
    Error(std::string(call) + ": unknown topology " + Hex(H(h)));
    return nullptr;
  }
  return it->second;
}

bool HasSource(const VidPn& v, uint32_t source) {
  for (auto& p : v.paths)
    if (p.VidPnSourceId == source) return true;
  return false;
}
bool HasTarget(const VidPn& v, uint32_t target) {
  for (auto& p : v.paths)
    if (p.VidPnTargetId == target) return true;
  return false;
}

// Registers an empty set under a fresh id. It leaves created false and held at zero and fills no
// slot; the caller decides which of these to change. raw is read before the move, because s is
// empty after it.
template <class S>
S* NewSet(uintptr_t vidPn, uint32_t owner) {
  auto s = std::make_unique<S>();
  s->id = M().NewId();
  s->vidPn = vidPn;
  s->owner = owner;
  S* raw = s.get();
  Sets(static_cast<S*>(nullptr))[raw->id] = std::move(s);
  return raw;
}

// The VidPN's assigned set for a source/target, made empty on first use.
template <class S>
S* AssignedSet(VidPn& v, std::map<uint32_t, uintptr_t>& slots, uint32_t owner) {
  auto it = slots.find(owner);
  // A slot may hold an id that no longer resolves; it is then overwritten with a new set.
  if (it != slots.end()) {
    if (S* s = FindSet<S>(it->second)) return s;
  }
  S* s = NewSet<S>(v.id, owner);
  slots[owner] = s->id;
  return s;
}

// ---- Mode set interface functions, shared by the three kinds ----------------------------------

template <class S, class T>
NTSTATUS GetNumModes(uintptr_t h, SIZE_T* n, const char* call) {
  std::lock_guard lock(M().mutex);
  S* s = SetForDriver<S>(h, call);
  if (!s || !n) return STATUS_INVALID_PARAMETER;
  *n = s->modes.size();
  return STATUS_SUCCESS;
}

// Hands out the address of the set's own mode, not a copy, and counts it. Acquiring the same mode
// twice yields the same pointer with a count of two, which needs two releases. An empty set gives
// null and leaves nothing to release.
template <class S, class T>
NTSTATUS AcquireFirst(uintptr_t h, const T** out, const char* call) {
  std::lock_guard lock(M().mutex);
  S* s = SetForDriver<S>(h, call);
  if (!s || !out) return STATUS_INVALID_PARAMETER;
  if (s->modes.empty()) {
    *out = nullptr;
    return kDatasetIsEmpty;
  }
  *out = s->modes.front().get();
  s->acquiredInfos[*out]++;
  return STATUS_SUCCESS;
}

// Steps by position from cur and does not release it. With modes A and B, AcquireFirst gives A,
// AcquireNext(A) gives B, and AcquireNext(B) returns STATUS_GRAPHICS_NO_MORE_ELEMENTS_IN_SET with
// a null pointer, leaving both A and B to be released.
template <class S, class T>
NTSTATUS AcquireNext(uintptr_t h, const T* cur, const T** out, const char* call) {
  std::lock_guard lock(M().mutex);
  S* s = SetForDriver<S>(h, call);
  if (!s || !out) return STATUS_INVALID_PARAMETER;
  *out = nullptr;
  for (size_t i = 0; i < s->modes.size(); ++i) {
    if (s->modes[i].get() != cur) continue;
    if (!s->acquiredInfos.count(cur))
      Error(std::string(call) + ": the current mode info is not held");
    if (i + 1 == s->modes.size()) return STATUS_GRAPHICS_NO_MORE_ELEMENTS_IN_SET;
    *out = s->modes[i + 1].get();
    s->acquiredInfos[*out]++;
    return STATUS_SUCCESS;
  }
  Error(std::string(call) + ": mode info " + Hex(H(cur)) + " is not in the set");
  return STATUS_INVALID_PARAMETER;
}

template <class S, class T>
NTSTATUS AcquirePinned(uintptr_t h, const T** out, const char* call) {
  std::lock_guard lock(M().mutex);
  S* s = SetForDriver<S>(h, call);
  if (!s || !out) return STATUS_INVALID_PARAMETER;
  const T* p = s->Pinned();
  *out = p;
  if (!p) return STATUS_GRAPHICS_MODE_NOT_PINNED;
  s->acquiredInfos[p]++;
  return STATUS_SUCCESS;
}

// Takes the first mode marked preferred, in the order of adding. With none marked it returns
// kDatasetIsEmpty even if the set has modes, as in a set filled by SetTargetModes to which the
// driver added no preferred one.
template <class S, class T>
NTSTATUS AcquirePreferred(uintptr_t h, const T** out, const char* call) {
  std::lock_guard lock(M().mutex);
  S* s = SetForDriver<S>(h, call);
  if (!s || !out) return STATUS_INVALID_PARAMETER;
  *out = nullptr;
  for (auto& m : s->modes) {
    if (m->Preference == D3DKMDT_MP_PREFERRED) {
      *out = m.get();
      s->acquiredInfos[*out]++;
      return STATUS_SUCCESS;
    }
  }
  return kDatasetIsEmpty;
}

// Serves two kinds of info: an acquired mode loses one count and stays in the set, while an info
// that was created but not added is destroyed. The lookup uses FindSet and not SetForDriver, so a
// mode info can be given back after its set was released without a further error.
template <class S, class T>
NTSTATUS ReleaseModeInfo(uintptr_t h, const T* p, const char* call) {
  std::lock_guard lock(M().mutex);
  S* s = FindSet<S>(h);
  if (!s) {
    Error(std::string(call) + ": unknown " + KindName(static_cast<S*>(nullptr)) + " " + Hex(h));
    return STATUS_INVALID_PARAMETER;
  }
  auto a = s->acquiredInfos.find(p);
  if (a != s->acquiredInfos.end()) {
    if (--a->second == 0) s->acquiredInfos.erase(a);
    return STATUS_SUCCESS;
  }
  for (auto it = s->newInfos.begin(); it != s->newInfos.end(); ++it) {
    if (it->get() == p) {
      s->newInfos.erase(it);
      return STATUS_SUCCESS;
    }
  }
  Error(std::string(call) + ": mode info " + Hex(H(p)) + " released but not held (" +
        (s->Find(p) ? "added to the set, or released twice" : "not from this set") + ")");
  return STATUS_INVALID_PARAMETER;
}

template <class S, class T>
NTSTATUS CreateNewModeInfo(uintptr_t h, T** out, const char* call) {
  std::lock_guard lock(M().mutex);
  S* s = SetForDriver<S>(h, call);
  if (!s || !out) return STATUS_INVALID_PARAMETER;
  // Value-initialized, so the driver starts from zeroed fields. The set keeps ownership and the
  // driver fills the struct in place through the raw pointer.
  auto info = std::make_unique<T>();
  *out = info.get();
  s->newInfos.push_back(std::move(info));
  return STATUS_SUCCESS;
}

// Moves a created info into the set; the caller holds the mutex. Only pointers from newInfos are
// accepted, so a struct the driver built itself is refused with an error. A duplicate is refused
// without one, and its info stays in newInfos. Ids are given in the order of adding, starting at
// 0, whatever the driver wrote to Id.
template <class S, class T>
NTSTATUS AddModeLocked(S* s, const T* p, const char* call) {
  auto it = std::find_if(s->newInfos.begin(), s->newInfos.end(),
                         [p](const std::unique_ptr<T>& n) { return n.get() == p; });
  if (it == s->newInfos.end()) {
    Error(std::string(call) + ": mode info " + Hex(H(p)) + " was not created for this set" +
          (s->Find(p) ? " (added twice)" : ""));
    return STATUS_INVALID_PARAMETER;
  }
  for (auto& m : s->modes)
    if (SameMode(*m, *p)) return STATUS_GRAPHICS_MODE_ALREADY_IN_MODESET;  // still the caller's
  (*it)->Id = s->nextId++;
  // Moving the unique_ptr keeps the object's address, so p now denotes the mode inside the set;
  // this is how Find(p) recognises a second add.
  s->modes.push_back(std::move(*it));
  s->newInfos.erase(it);
  return STATUS_SUCCESS;
}

template <class S, class T>
NTSTATUS AddMode(uintptr_t h, const T* p, const char* call) {
  std::lock_guard lock(M().mutex);
  S* s = SetForDriver<S>(h, call);
  if (!s || !p) return STATUS_INVALID_PARAMETER;
  return AddModeLocked<S, T>(s, p, call);
}

template <class S>
NTSTATUS PinMode(uintptr_t h, uint32_t id, const char* call) {
  std::lock_guard lock(M().mutex);
  S* s = SetForDriver<S>(h, call);
  if (!s) return STATUS_INVALID_PARAMETER;
  for (auto& m : s->modes) {
    if (m->Id == id) {
      s->pinnedId = id;
      return STATUS_SUCCESS;
    }
  }
  return kModeNotInModeSet;
}

// ---- Source mode set interface ------------------------------------------------------------------

using SRC = D3DKMDT_VIDPN_SOURCE_MODE;
using TGT = D3DKMDT_VIDPN_TARGET_MODE;
using MON = D3DKMDT_MONITOR_SOURCE_MODE;

// Entries are matched to the struct's fields by position, so their order must follow its
// declaration. The lambdas capture nothing, which lets them convert to plain function pointers,
// and add the name that appears in recorded errors.
const DXGK_VIDPNSOURCEMODESET_INTERFACE kSourceIf = {
    [](D3DKMDT_HVIDPNSOURCEMODESET h, SIZE_T* n) { return GetNumModes<SourceSet, SRC>(H(h), n, "source pfnGetNumModes"); },
    [](D3DKMDT_HVIDPNSOURCEMODESET h, const SRC** p) { return AcquireFirst<SourceSet, SRC>(H(h), p, "source pfnAcquireFirstModeInfo"); },
    [](D3DKMDT_HVIDPNSOURCEMODESET h, const SRC* c, const SRC** p) { return AcquireNext<SourceSet, SRC>(H(h), c, p, "source pfnAcquireNextModeInfo"); },
    [](D3DKMDT_HVIDPNSOURCEMODESET h, const SRC** p) { return AcquirePinned<SourceSet, SRC>(H(h), p, "source pfnAcquirePinnedModeInfo"); },
    [](D3DKMDT_HVIDPNSOURCEMODESET h, const SRC* p) { return ReleaseModeInfo<SourceSet, SRC>(H(h), p, "source pfnReleaseModeInfo"); },
    [](D3DKMDT_HVIDPNSOURCEMODESET h, SRC** p) { return CreateNewModeInfo<SourceSet, SRC>(H(h), p, "source pfnCreateNewModeInfo"); },
    [](D3DKMDT_HVIDPNSOURCEMODESET h, const SRC* p) { return AddMode<SourceSet, SRC>(H(h), p, "source pfnAddMode"); },
    [](D3DKMDT_HVIDPNSOURCEMODESET h, D3DKMDT_VIDEO_PRESENT_SOURCE_MODE_ID id) { return PinMode<SourceSet>(H(h), id, "source pfnPinMode"); },
};

const DXGK_VIDPNTARGETMODESET_INTERFACE kTargetIf = {
    [](D3DKMDT_HVIDPNTARGETMODESET h, SIZE_T* n) { return GetNumModes<TargetSet, TGT>(H(h), n, "target pfnGetNumModes"); },
    [](D3DKMDT_HVIDPNTARGETMODESET h, const TGT** p) { return AcquireFirst<TargetSet, TGT>(H(h), p, "target pfnAcquireFirstModeInfo"); },
    [](D3DKMDT_HVIDPNTARGETMODESET h, const TGT* c, const TGT** p) { return AcquireNext<TargetSet, TGT>(H(h), c, p, "target pfnAcquireNextModeInfo"); },
    [](D3DKMDT_HVIDPNTARGETMODESET h, const TGT** p) { return AcquirePreferred<TargetSet, TGT>(H(h), p, "target pfnAcquirePreferredModeInfo"); },
    [](D3DKMDT_HVIDPNTARGETMODESET h, const TGT** p) { return AcquirePinned<TargetSet, TGT>(H(h), p, "target pfnAcquirePinnedModeInfo"); },
    [](D3DKMDT_HVIDPNTARGETMODESET h, const TGT* p) { return ReleaseModeInfo<TargetSet, TGT>(H(h), p, "target pfnReleaseModeInfo"); },
    [](D3DKMDT_HVIDPNTARGETMODESET h, TGT** p) { return CreateNewModeInfo<TargetSet, TGT>(H(h), p, "target pfnCreateNewModeInfo"); },
    [](D3DKMDT_HVIDPNTARGETMODESET h, const TGT* p) { return AddMode<TargetSet, TGT>(H(h), p, "target pfnAddMode"); },
    [](D3DKMDT_HVIDPNTARGETMODESET h, D3DKMDT_VIDEO_PRESENT_TARGET_MODE_ID id) { return PinMode<TargetSet>(H(h), id, "target pfnPinMode"); },
};

// Refuses to remove a mode the driver still holds, because the erase below frees the object at
// once instead of parking it in a dead list.
NTSTATUS MonitorRemoveMode(D3DKMDT_HMONITORSOURCEMODESET h, D3DKMDT_MONITOR_SOURCE_MODE_ID id) {
  std::lock_guard lock(M().mutex);
  MonitorSet* s = SetForDriver<MonitorSet>(H(h), "monitor pfnRemoveMode");
  if (!s) return STATUS_INVALID_PARAMETER;
  for (auto it = s->modes.begin(); it != s->modes.end(); ++it) {
    if ((*it)->Id != id) continue;
    if (s->acquiredInfos.count(it->get())) {
      Error("monitor pfnRemoveMode: mode " + std::to_string(id) + " is still acquired");
      return STATUS_INVALID_PARAMETER;
    }
    s->modes.erase(it);
    return STATUS_SUCCESS;
  }
  return kModeNotInModeSet;
}

const DXGK_MONITORSOURCEMODESET_INTERFACE kMonitorIf = {
    [](D3DKMDT_HMONITORSOURCEMODESET h, MON** p) { return CreateNewModeInfo<MonitorSet, MON>(H(h), p, "monitor pfnCreateNewModeInfo"); },
    [](D3DKMDT_HMONITORSOURCEMODESET h, const MON* p) { return AddMode<MonitorSet, MON>(H(h), p, "monitor pfnAddMode"); },
    [](D3DKMDT_HMONITORSOURCEMODESET h, const MON* p) { return ReleaseModeInfo<MonitorSet, MON>(H(h), p, "monitor pfnReleaseModeInfo"); },
    [](D3DKMDT_HMONITORSOURCEMODESET h, SIZE_T* n) { return GetNumModes<MonitorSet, MON>(H(h), n, "monitor pfnGetNumModes"); },
    [](D3DKMDT_HMONITORSOURCEMODESET h, const MON** p) { return AcquirePreferred<MonitorSet, MON>(H(h), p, "monitor pfnAcquirePreferredModeInfo"); },
    [](D3DKMDT_HMONITORSOURCEMODESET h, const MON** p) { return AcquireFirst<MonitorSet, MON>(H(h), p, "monitor pfnAcquireFirstModeInfo"); },
    [](D3DKMDT_HMONITORSOURCEMODESET h, const MON* c, const MON** p) { return AcquireNext<MonitorSet, MON>(H(h), c, p, "monitor pfnAcquireNextModeInfo"); },
    MonitorRemoveMode,
};

// ---- Topology interface -------------------------------------------------------------------------

using PATH = D3DKMDT_VIDPN_PRESENT_PATH;

NTSTATUS TopoGetNumPaths(D3DKMDT_HVIDPNTOPOLOGY h, SIZE_T* n) {
  std::lock_guard lock(M().mutex);
  VidPn* v = TopologyForDriver(h, "pfnGetNumPaths");
  if (!v || !n) return STATUS_INVALID_PARAMETER;
  *n = v->paths.size();
  return STATUS_SUCCESS;
}

NTSTATUS TopoGetNumPathsFromSource(D3DKMDT_HVIDPNTOPOLOGY h, D3DDDI_VIDEO_PRESENT_SOURCE_ID src, SIZE_T* n) {
  std::lock_guard lock(M().mutex);
  VidPn* v = TopologyForDriver(h, "pfnGetNumPathsFromSource");
  if (!v || !n) return STATUS_INVALID_PARAMETER;
  *n = std::count_if(v->paths.begin(), v->paths.end(), [src](const PATH& p) { return p.VidPnSourceId == src; });
  return *n ? STATUS_SUCCESS : STATUS_GRAPHICS_SOURCE_NOT_IN_TOPOLOGY;
}

NTSTATUS TopoEnumPathTargetsFromSource(D3DKMDT_HVIDPNTOPOLOGY h, D3DDDI_VIDEO_PRESENT_SOURCE_ID src,
                                       SIZE_T index, D3DDDI_VIDEO_PRESENT_TARGET_ID* tgt) {
  std::lock_guard lock(M().mutex);
  VidPn* v = TopologyForDriver(h, "pfnEnumPathTargetsFromSource");
  if (!v || !tgt) return STATUS_INVALID_PARAMETER;
  // i counts only the paths of this source. With paths 0 to 1, 1 to 5 and 0 to 2, source 0 and
  // index 1 skip the middle path and yield target 2.
  SIZE_T i = 0;
  for (auto& p : v->paths) {
    if (p.VidPnSourceId != src) continue;
    if (i++ == index) {
      *tgt = p.VidPnTargetId;
      return STATUS_SUCCESS;
    }
  }
  if (!HasSource(*v, src)) return STATUS_GRAPHICS_SOURCE_NOT_IN_TOPOLOGY;
  return STATUS_INVALID_PARAMETER;
}

NTSTATUS TopoGetPathSourceFromTarget(D3DKMDT_HVIDPNTOPOLOGY h, D3DDDI_VIDEO_PRESENT_TARGET_ID tgt,
                                     D3DDDI_VIDEO_PRESENT_SOURCE_ID* src) {
  std::lock_guard lock(M().mutex);
  VidPn* v = TopologyForDriver(h, "pfnGetPathSourceFromTarget");
  if (!v || !src) return STATUS_INVALID_PARAMETER;
  // The first match is the only one, since both AddPath and TopoAddPath refuse a second path to
  // the same target.
  for (auto& p : v->paths) {
    if (p.VidPnTargetId == tgt) {
      *src = p.VidPnSourceId;
      return STATUS_SUCCESS;
    }
  }
  return STATUS_GRAPHICS_PATH_NOT_IN_TOPOLOGY;
}

// The driver gets a separate heap copy for each acquisition, since paths are stored by value and a
// push or erase can move them. Later changes to the path do not show in the copy, and acquiring
// one path twice gives two pointers with a release due for each.
const PATH* AcquireCopy(VidPn& v, const PATH& p) {
  auto copy = std::make_unique<PATH>(p);
  const PATH* raw = copy.get();
  v.acquiredPaths[raw] = std::move(copy);
  return raw;
}

NTSTATUS TopoAcquirePathInfo(D3DKMDT_HVIDPNTOPOLOGY h, D3DDDI_VIDEO_PRESENT_SOURCE_ID src,
                             D3DDDI_VIDEO_PRESENT_TARGET_ID tgt, const PATH** out) {
  std::lock_guard lock(M().mutex);
  VidPn* v = TopologyForDriver(h, "pfnAcquirePathInfo");
  if (!v || !out) return STATUS_INVALID_PARAMETER;
  *out = nullptr;
  for (auto& p : v->paths) {
    if (p.VidPnSourceId == src && p.VidPnTargetId == tgt) {
      *out = AcquireCopy(*v, p);
      return STATUS_SUCCESS;
    }
  }
  return STATUS_GRAPHICS_PATH_NOT_IN_TOPOLOGY;
}

NTSTATUS TopoAcquireFirstPathInfo(D3DKMDT_HVIDPNTOPOLOGY h, const PATH** out) {
  std::lock_guard lock(M().mutex);
  VidPn* v = TopologyForDriver(h, "pfnAcquireFirstPathInfo");
  if (!v || !out) return STATUS_INVALID_PARAMETER;
  if (v->paths.empty()) {
    *out = nullptr;
    return kDatasetIsEmpty;
  }
  *out = AcquireCopy(*v, v->paths.front());
  return STATUS_SUCCESS;
}

NTSTATUS TopoAcquireNextPathInfo(D3DKMDT_HVIDPNTOPOLOGY h, const PATH* cur, const PATH** out) {
  std::lock_guard lock(M().mutex);
  VidPn* v = TopologyForDriver(h, "pfnAcquireNextPathInfo");
  if (!v || !out || !cur) return STATUS_INVALID_PARAMETER;
  *out = nullptr;
  // cur is looked up before it is read, because a released copy has been freed and its ids could
  // not be compared.
  if (!v->acquiredPaths.count(cur)) {
    Error("pfnAcquireNextPathInfo: the current path info " + Hex(H(cur)) + " is not held");
    return STATUS_INVALID_PARAMETER;
  }
  // cur is a copy, so its place is found by its source and target ids and not by its address. If
  // that path was removed in the meantime, the walk ends with
  // STATUS_GRAPHICS_PATH_NOT_IN_TOPOLOGY.
  for (size_t i = 0; i < v->paths.size(); ++i) {
    if (v->paths[i].VidPnSourceId != cur->VidPnSourceId || v->paths[i].VidPnTargetId != cur->VidPnTargetId)
      continue;
    if (i + 1 == v->paths.size()) return STATUS_GRAPHICS_NO_MORE_ELEMENTS_IN_SET;
    *out = AcquireCopy(*v, v->paths[i + 1]);
    return STATUS_SUCCESS;
  }
  return STATUS_GRAPHICS_PATH_NOT_IN_TOPOLOGY;
}

NTSTATUS TopoUpdatePathSupportInfo(D3DKMDT_HVIDPNTOPOLOGY h, const PATH* p) {
  std::lock_guard lock(M().mutex);
  VidPn* v = TopologyForDriver(h, "pfnUpdatePathSupportInfo");
  if (!v || !p) return STATUS_INVALID_PARAMETER;
  for (auto& path : v->paths) {
    if (path.VidPnSourceId != p->VidPnSourceId || path.VidPnTargetId != p->VidPnTargetId) continue;
    // Only the two support fields are taken; the scaling and rotation in use stay as they are, and
    // other edits the driver made to p have no effect.
    path.ContentTransformation.ScalingSupport = p->ContentTransformation.ScalingSupport;
    path.ContentTransformation.RotationSupport = p->ContentTransformation.RotationSupport;
    return STATUS_SUCCESS;
  }
  return STATUS_GRAPHICS_PATH_NOT_IN_TOPOLOGY;
}

NTSTATUS TopoReleasePathInfo(D3DKMDT_HVIDPNTOPOLOGY h, const PATH* p) {
  std::lock_guard lock(M().mutex);
  VidPn* v = TopologyForDriver(h, "pfnReleasePathInfo");
  if (!v) return STATUS_INVALID_PARAMETER;
  auto it = v->acquiredPaths.find(p);
  if (it == v->acquiredPaths.end()) {
    Error("pfnReleasePathInfo: path info " + Hex(H(p)) + " released but not held (released twice?)");
    return STATUS_INVALID_PARAMETER;
  }
  v->acquiredPaths.erase(it);
  return STATUS_SUCCESS;
}

// Path infos created but not added, kept for all topologies together and guarded by the model
// mutex. Unlike new mode infos they belong to no VidPN, so destroying one leaves them in place.
std::vector<std::unique_ptr<PATH>>& NewPaths() {
  static auto* paths = new std::vector<std::unique_ptr<PATH>>;
  return *paths;
}

NTSTATUS TopoCreateNewPathInfo(D3DKMDT_HVIDPNTOPOLOGY h, PATH** out) {
  std::lock_guard lock(M().mutex);
  VidPn* v = TopologyForDriver(h, "pfnCreateNewPathInfo");
  if (!v || !out) return STATUS_INVALID_PARAMETER;
  auto p = std::make_unique<PATH>();
  *out = p.get();
  NewPaths().push_back(std::move(p));
  return STATUS_SUCCESS;
}

// Copies the driver's info into the topology. A target can have only one path, while a source may
// feed several targets. A refused info remains in NewPaths, so it can be changed and tried again.
NTSTATUS TopoAddPath(D3DKMDT_HVIDPNTOPOLOGY h, const PATH* p) {
  std::lock_guard lock(M().mutex);
  VidPn* v = TopologyForDriver(h, "pfnAddPath");
  if (!v || !p) return STATUS_INVALID_PARAMETER;
  auto& fresh = NewPaths();
  auto it = std::find_if(fresh.begin(), fresh.end(), [p](const std::unique_ptr<PATH>& n) { return n.get() == p; });
  if (it == fresh.end()) {
    Error("pfnAddPath: path info " + Hex(H(p)) + " was not created by pfnCreateNewPathInfo");
    return STATUS_INVALID_PARAMETER;
  }
  if (HasTarget(*v, p->VidPnTargetId)) return STATUS_GRAPHICS_INVALID_VIDPN_TOPOLOGY;
  v->paths.push_back(*p);
  // Frees the object p points to, so this has to come after the copy above, and the driver must
  // not use p again.
  fresh.erase(it);
  return STATUS_SUCCESS;
}

NTSTATUS TopoRemovePath(D3DKMDT_HVIDPNTOPOLOGY h, D3DDDI_VIDEO_PRESENT_SOURCE_ID src,
                        D3DDDI_VIDEO_PRESENT_TARGET_ID tgt) {
  std::lock_guard lock(M().mutex);
  VidPn* v = TopologyForDriver(h, "pfnRemovePath");
  if (!v) return STATUS_INVALID_PARAMETER;
  for (auto it = v->paths.begin(); it != v->paths.end(); ++it) {
    if (it->VidPnSourceId == src && it->VidPnTargetId == tgt) {
      // Mode sets assigned to the source or target stay in their slots, so they are found again if
      // the path is added back.
      v->paths.erase(it);
      return STATUS_SUCCESS;
    }
  }
  return STATUS_GRAPHICS_PATH_NOT_IN_TOPOLOGY;
}

// The update, release and add entries share one signature, so the compiler would not notice them
// being swapped.
const DXGK_VIDPNTOPOLOGY_INTERFACE kTopologyIf = {
    TopoGetNumPaths,         TopoGetNumPathsFromSource, TopoEnumPathTargetsFromSource,
    TopoGetPathSourceFromTarget, TopoAcquirePathInfo,   TopoAcquireFirstPathInfo,
    TopoAcquireNextPathInfo, TopoUpdatePathSupportInfo, TopoReleasePathInfo,
    TopoCreateNewPathInfo,   TopoAddPath,               TopoRemovePath,
};

// ---- VidPN interface ------------------------------------------------------------------------------

VidPn* VidPnForDriver(D3DKMDT_HVIDPN h, const char* call) {
  VidPn* v = FindVidPn(H(h));
  if (!v) Error(std::string(call) + ": unknown VidPN " + Hex(H(h)));
  return v;
}

NTSTATUS VGetTopology(D3DKMDT_HVIDPN h, D3DKMDT_HVIDPNTOPOLOGY* ph, const DXGK_VIDPNTOPOLOGY_INTERFACE** pif) {
  std::lock_guard lock(M().mutex);
  VidPn* v = VidPnForDriver(h, "pfnGetTopology");
  if (!v || !ph || !pif) return STATUS_INVALID_PARAMETER;
  *ph = ToHandle<D3DKMDT_HVIDPNTOPOLOGY>(v->topology);
  *pif = &kTopologyIf;
  return STATUS_SUCCESS;
}

// source must agree with S: it selects the ids owner is checked against and the slot map. The
// first acquisition for an owner without a set makes an empty one and succeeds, so the driver can
// meet a set with no modes. Repeated acquisitions return the same handle and each adds one to
// held.
template <class S>
NTSTATUS AcquireSet(D3DKMDT_HVIDPN h, uint32_t owner, bool source, uintptr_t* out, const char* call) {
  std::lock_guard lock(M().mutex);
  VidPn* v = VidPnForDriver(h, call);
  if (!v || !out) return STATUS_INVALID_PARAMETER;
  if (source ? !HasSource(*v, owner) : !HasTarget(*v, owner))
    return source ? STATUS_GRAPHICS_INVALID_VIDEO_PRESENT_SOURCE : STATUS_GRAPHICS_INVALID_VIDEO_PRESENT_TARGET;
  S* s = AssignedSet<S>(*v, source ? v->sourceSets : v->targetSets, owner);
  s->held++;
  *out = s->id;
  return STATUS_SUCCESS;
}

template <class S>
NTSTATUS ReleaseSet(D3DKMDT_HVIDPN h, uintptr_t id, const char* call) {
  std::lock_guard lock(M().mutex);
  VidPn* v = VidPnForDriver(h, call);
  S* s = FindSet<S>(id);
  if (!v) return STATUS_INVALID_PARAMETER;
  // Replacing a set buries it, so a handle the driver still holds from before no longer resolves
  // and ends here. The VidPN check also stops a set from being released through another VidPN.
  if (!s || s->vidPn != v->id) {
    Error(std::string(call) + ": " + KindName(static_cast<S*>(nullptr)) + " " + Hex(id) +
          " is not a set of this VidPN (released twice after being replaced?)");
    return STATUS_INVALID_PARAMETER;
  }
  if (s->created) {
    // A new set given back instead of assigned: it dies with what it holds.
    CheckSetEmptyOfDriverState(s, "released");
    Bury(s);
    return STATUS_SUCCESS;
  }
  if (s->held <= 0) {
    Error(std::string(call) + ": " + KindName(s) + " " + Hex(id) + " released but not held");
    return STATUS_INVALID_PARAMETER;
  }
  // Only the last release checks for open mode infos: with held at 2, the first release brings it
  // to 1 silently and the second records the leftover. The release succeeds either way.
  if (--s->held == 0 && !s->acquiredInfos.empty())
    Error(std::string(call) + ": " + KindName(s) + " " + Hex(id) + " released while " +
          std::to_string(s->acquiredInfos.size()) + " of its mode info(s) are still acquired");
  return STATUS_SUCCESS;
}

// The new set is in no slot, so the VidPN keeps its current set until AssignSet is called. One
// given back through ReleaseSet leaves the VidPN's modes unchanged.
template <class S>
NTSTATUS CreateSet(D3DKMDT_HVIDPN h, uint32_t owner, bool source, uintptr_t* out, const char* call) {
  std::lock_guard lock(M().mutex);
  VidPn* v = VidPnForDriver(h, call);
  if (!v || !out) return STATUS_INVALID_PARAMETER;
  if (source ? !HasSource(*v, owner) : !HasTarget(*v, owner))
    return source ? STATUS_GRAPHICS_INVALID_VIDEO_PRESENT_SOURCE : STATUS_GRAPHICS_INVALID_VIDEO_PRESENT_TARGET;
  S* s = NewSet<S>(v->id, owner);
  s->created = true;
  *out = s->id;
  return STATUS_SUCCESS;
}

// Puts a created set in its owner's slot and buries the set that was there. It takes only a set
// that is still created, belongs to this VidPN and was made for the same owner, so assigning the
// same handle twice fails. Afterwards the driver must acquire the set again to use it.
template <class S>
NTSTATUS AssignSet(D3DKMDT_HVIDPN h, uint32_t owner, bool source, uintptr_t id, const char* call) {
  std::lock_guard lock(M().mutex);
  VidPn* v = VidPnForDriver(h, call);
  if (!v) return STATUS_INVALID_PARAMETER;
  S* s = FindSet<S>(id);
  if (!s || s->vidPn != v->id || !s->created || s->owner != owner) {
    Error(std::string(call) + ": " + KindName(static_cast<S*>(nullptr)) + " " + Hex(id) +
          " is not a new set of this VidPN for " + std::to_string(owner));
    return STATUS_INVALID_PARAMETER;
  }
  CheckSetEmptyOfDriverState(s, "assigned");
  auto& slots = source ? v->sourceSets : v->targetSets;
  auto old = slots.find(owner);
  // The old set cannot be s itself, because a set in a slot has created cleared and would have
  // been refused above.
  if (old != slots.end()) {
    if (S* o = FindSet<S>(old->second)) {
      if (o->held > 0)
        Error(std::string(call) + ": replaced " + KindName(o) + " " + Hex(o->id) +
              " while the driver still holds it");
      Bury(o);
    }
  }
  s->created = false;
  s->newInfos.clear();
  slots[owner] = s->id;
  return STATUS_SUCCESS;
}

// Acquire and create both hand out the set's handle and, when they worked, its interface.
using SetOp = NTSTATUS (*)(D3DKMDT_HVIDPN, uint32_t, bool, uintptr_t*, const char*);
// op is AcquireSet or CreateSet and does its own locking. id starts at zero and is written only on
// success, so a failed call gives the driver a null handle and a null interface.
template <class Handle, class Iface>
NTSTATUS HandOutSet(SetOp op, D3DKMDT_HVIDPN h, uint32_t owner, bool source, Handle* ph, const Iface* iface,
                    const Iface** pif, const char* call) {
  uintptr_t id = 0;
  NTSTATUS st = op(h, owner, source, &id, call);
  if (ph) *ph = ToHandle<Handle>(id);
  if (pif) *pif = st == STATUS_SUCCESS ? iface : nullptr;
  return st;
}

// The bool must match the set type: true with SourceSet, false with TargetSet. The compiler does
// not check the pairing, and a mismatch would file one kind of set in the other's slots.
const DXGK_VIDPN_INTERFACE kVidPnIf = {
    DXGK_VIDPN_INTERFACE_VERSION_V1,
    VGetTopology,
    [](D3DKMDT_HVIDPN h, D3DDDI_VIDEO_PRESENT_SOURCE_ID src, D3DKMDT_HVIDPNSOURCEMODESET* ph,
       const DXGK_VIDPNSOURCEMODESET_INTERFACE** pif) {
      return HandOutSet(AcquireSet<SourceSet>, h, src, true, ph, &kSourceIf, pif, "pfnAcquireSourceModeSet");
    },
    [](D3DKMDT_HVIDPN h, D3DKMDT_HVIDPNSOURCEMODESET s) {
      return ReleaseSet<SourceSet>(h, H(s), "pfnReleaseSourceModeSet");
    },
    [](D3DKMDT_HVIDPN h, D3DDDI_VIDEO_PRESENT_SOURCE_ID src, D3DKMDT_HVIDPNSOURCEMODESET* ph,
       const DXGK_VIDPNSOURCEMODESET_INTERFACE** pif) {
      return HandOutSet(CreateSet<SourceSet>, h, src, true, ph, &kSourceIf, pif, "pfnCreateNewSourceModeSet");
    },
    [](D3DKMDT_HVIDPN h, D3DDDI_VIDEO_PRESENT_SOURCE_ID src, D3DKMDT_HVIDPNSOURCEMODESET s) {
      return AssignSet<SourceSet>(h, src, true, H(s), "pfnAssignSourceModeSet");
    },
    [](D3DKMDT_HVIDPN h, D3DDDI_VIDEO_PRESENT_TARGET_ID tgt, D3DKMDT_HVIDPNTARGETMODESET* ph,
       const DXGK_VIDPNTARGETMODESET_INTERFACE** pif) {
      return HandOutSet(AcquireSet<TargetSet>, h, tgt, false, ph, &kTargetIf, pif, "pfnAcquireTargetModeSet");
    },
    [](D3DKMDT_HVIDPN h, D3DKMDT_HVIDPNTARGETMODESET s) {
      return ReleaseSet<TargetSet>(h, H(s), "pfnReleaseTargetModeSet");
    },
    [](D3DKMDT_HVIDPN h, D3DDDI_VIDEO_PRESENT_TARGET_ID tgt, D3DKMDT_HVIDPNTARGETMODESET* ph,
       const DXGK_VIDPNTARGETMODESET_INTERFACE** pif) {
      return HandOutSet(CreateSet<TargetSet>, h, tgt, false, ph, &kTargetIf, pif, "pfnCreateNewTargetModeSet");
    },
    [](D3DKMDT_HVIDPN h, D3DDDI_VIDEO_PRESENT_TARGET_ID tgt, D3DKMDT_HVIDPNTARGETMODESET s) {
      return AssignSet<TargetSet>(h, tgt, false, H(s), "pfnAssignTargetModeSet");
    },
};

// Appends one message for each kind of leftover, up to four per set, and changes nothing, so it
// serves both destruction and the snapshot in Outstanding.
template <class S>
void DescribeSet(const S& s, const std::string& where, std::vector<std::string>* out) {
  std::string name = std::string(KindName(static_cast<S*>(nullptr))) + " " + Hex(s.id) + where;
  if (s.held > 0) out->push_back(name + " acquired and not released");
  if (s.created) out->push_back(name + " created and neither assigned nor released");
  if (!s.acquiredInfos.empty())
    out->push_back(name + ": " + std::to_string(s.acquiredInfos.size()) + " mode info(s) acquired and not released");
  if (!s.newInfos.empty())
    out->push_back(name + ": " + std::to_string(s.newInfos.size()) + " created mode info(s) neither added nor released");
}

// slots is a pointer to member and not a map reference, so callers can pass an unresolved VidPN as
// null and it is tested before the map is touched. Unlike AssignedSet this makes no set; an owner
// without one gets the default info.
template <class S>
ModeSetInfo InfoOf(VidPn* v, std::map<uint32_t, uintptr_t> VidPn::*slots, uint32_t owner) {
  ModeSetInfo info;
  if (!v) return info;
  auto it = (v->*slots).find(owner);
  if (it == (v->*slots).end()) return info;
  S* s = FindSet<S>(it->second);
  if (!s) return info;
  info.exists = true;
  info.handle = s->id;
  for (auto& m : s->modes) info.modes.push_back(SizeOf(*m));
  if (const auto* p = s->Pinned()) info.pinned = SizeOf(*p);
  return info;
}

// Pins for the port without asking whether the driver holds the set. If several modes share the
// size, such as one size at two rates, the first one added is pinned. On failure an earlier pin
// stays.
template <class S>
bool PinBySize(VidPn* v, std::map<uint32_t, uintptr_t> VidPn::*slots, uint32_t owner, Size size) {
  if (!v) return false;
  auto it = (v->*slots).find(owner);
  if (it == (v->*slots).end()) return false;
  S* s = FindSet<S>(it->second);
  if (!s) return false;
  for (auto& m : s->modes) {
    if (SizeOf(*m) == size) {
      s->pinnedId = m->Id;
      return true;
    }
  }
  return false;
}

// Only the size varies: the timing values are fixed and the total size equals the active size. Id
// is left to the caller.
void FillTarget(D3DKMDT_VIDPN_TARGET_MODE* m, Size size) {
  m->VideoSignalInfo.VideoStandard = D3DKMDT_VSS_OTHER;
  m->VideoSignalInfo.TotalSize = {size.width, size.height};
  m->VideoSignalInfo.ActiveSize = {size.width, size.height};
  m->VideoSignalInfo.VSyncFreq = {60004, 1000};
  m->VideoSignalInfo.HSyncFreq = {48363, 1};
  m->VideoSignalInfo.PixelRate = 65000000;
  m->VideoSignalInfo.ScanLineOrdering = D3DDDI_VSSLO_PROGRESSIVE;
  m->Preference = D3DKMDT_MP_NOTPREFERRED;
}

}  // namespace

// ---- Port side ------------------------------------------------------------------------------------

D3DKMDT_HVIDPN CreateVidPn() {
  std::lock_guard lock(M().mutex);
  auto v = std::make_unique<VidPn>();
  v->id = M().NewId();
  v->topology = M().NewId();
  VidPn* raw = v.get();
  M().topologies[raw->topology] = raw;
  M().vidPns[raw->id] = std::move(v);
  return ToHandle<D3DKMDT_HVIDPN>(raw->id);
}

// Records what the driver still holds, then buries the sets and drops the VidPN. Sets are found by
// their vidPn field and not through the slots, so those created and never assigned go too.
// Acquired path copies are freed with the VidPN.
void DestroyVidPn(D3DKMDT_HVIDPN h) {
  std::lock_guard lock(M().mutex);
  VidPn* v = FindVidPn(H(h));
  if (!v) return;
  if (!v->acquiredPaths.empty())
    Error("VidPN " + Hex(v->id) + " destroyed with " + std::to_string(v->acquiredPaths.size()) +
          " path info(s) still acquired by the driver");
  auto bury = [&](auto* kind) {
    using S = std::remove_pointer_t<decltype(kind)>;
    // Collected first because Bury erases from the map this loop walks.
    std::vector<S*> mine;
    for (auto& [id, s] : Sets(kind))
      if (s->vidPn == v->id) mine.push_back(s.get());
    for (S* s : mine) {
      std::vector<std::string> left;
      DescribeSet(*s, " of a destroyed VidPN", &left);
      for (auto& l : left) Error(l);
      Bury(s);
    }
  };
  bury(static_cast<SourceSet*>(nullptr));
  bury(static_cast<TargetSet*>(nullptr));
  // Must precede the next line, which frees the object v points to.
  M().topologies.erase(v->topology);
  M().vidPns.erase(v->id);
}

bool VidPnExists(D3DKMDT_HVIDPN h) {
  std::lock_guard lock(M().mutex);
  return FindVidPn(H(h)) != nullptr;
}

// Builds a value only; nothing enters a topology until it is passed to AddPath. Fields not set
// here are zero from p{}.
D3DKMDT_VIDPN_PRESENT_PATH DefaultPath(uint32_t source, uint32_t target) {
  D3DKMDT_VIDPN_PRESENT_PATH p{};
  p.VidPnSourceId = source;
  p.VidPnTargetId = target;
  p.ImportanceOrdinal = D3DKMDT_VPPI_PRIMARY;
  p.ContentTransformation.Scaling = D3DKMDT_VPPS_UNPINNED;
  p.ContentTransformation.Rotation = D3DKMDT_VPPR_UNPINNED;
  p.VidPnTargetColorBasis = D3DKMDT_CB_SRGB;
  p.VidPnTargetColorCoeffDynamicRanges = {8, 8, 8, 0};
  p.Content = D3DKMDT_VPPC_GRAPHICS;
  return p;
}

NTSTATUS AddPath(D3DKMDT_HVIDPN h, const D3DKMDT_VIDPN_PRESENT_PATH& path) {
  std::lock_guard lock(M().mutex);
  VidPn* v = FindVidPn(H(h));
  if (!v) return STATUS_GRAPHICS_INVALID_VIDPN;
  // Same rule as in TopoAddPath: with a path from 0 to 1 present, 1 to 1 is refused and 0 to 2 is
  // accepted.
  if (HasTarget(*v, path.VidPnTargetId)) return STATUS_GRAPHICS_INVALID_VIDPN_TOPOLOGY;
  v->paths.push_back(path);
  return STATUS_SUCCESS;
}

std::optional<D3DKMDT_VIDPN_PRESENT_PATH> GetPath(D3DKMDT_HVIDPN h, uint32_t source, uint32_t target) {
  std::lock_guard lock(M().mutex);
  VidPn* v = FindVidPn(H(h));
  if (!v) return std::nullopt;
  for (auto& p : v->paths)
    if (p.VidPnSourceId == source && p.VidPnTargetId == target) return p;
  return std::nullopt;
}

size_t PathCount(D3DKMDT_HVIDPN h) {
  std::lock_guard lock(M().mutex);
  VidPn* v = FindVidPn(H(h));
  return v ? v->paths.size() : 0;
}

// Sets the values in use, which TopoUpdatePathSupportInfo leaves alone. Path infos the driver
// already acquired keep the old ones.
bool SetPathTransformation(D3DKMDT_HVIDPN h, uint32_t source, uint32_t target,
                           D3DKMDT_VIDPN_PRESENT_PATH_SCALING scaling,
                           D3DKMDT_VIDPN_PRESENT_PATH_ROTATION rotation) {
  std::lock_guard lock(M().mutex);
  VidPn* v = FindVidPn(H(h));
  if (!v) return false;
  for (auto& p : v->paths) {
    if (p.VidPnSourceId == source && p.VidPnTargetId == target) {
      p.ContentTransformation.Scaling = scaling;
      p.ContentTransformation.Rotation = rotation;
      return true;
    }
  }
  return false;
}

// Replaces the source's set with a new one, so an earlier pin is lost. The source need not be on a
// path yet. Unlike AssignSet, this buries a held set without recording it, and the sizes are not
// checked for duplicates.
void SetSourceModes(D3DKMDT_HVIDPN h, uint32_t source, const std::vector<Size>& sizes) {
  std::lock_guard lock(M().mutex);
  VidPn* v = FindVidPn(H(h));
  if (!v) return;
  auto old = v->sourceSets.find(source);
  if (old != v->sourceSets.end())
    if (SourceSet* o = FindSet<SourceSet>(old->second)) Bury(o);
  SourceSet* s = NewSet<SourceSet>(v->id, source);
  for (Size z : sizes) {
    auto m = std::make_unique<D3DKMDT_VIDPN_SOURCE_MODE>();
    m->Id = s->nextId++;
    m->Type = D3DKMDT_RMT_GRAPHICS;
    m->Format.Graphics.PrimSurfSize = {z.width, z.height};
    m->Format.Graphics.VisibleRegionSize = {z.width, z.height};
    // A8R8G8B8 takes four bytes per pixel: a width of 1024 gives 4096, with no padding at the end
    // of a row.
    m->Format.Graphics.Stride = z.width * 4;
    m->Format.Graphics.PixelFormat = D3DDDIFMT_A8R8G8B8;
    m->Format.Graphics.ColorBasis = D3DKMDT_CB_SRGB;
    m->Format.Graphics.PixelValueAccessMode = D3DKMDT_PVAM_DIRECT;
    s->modes.push_back(std::move(m));
  }
  v->sourceSets[source] = s->id;
}

void SetTargetModes(D3DKMDT_HVIDPN h, uint32_t target, const std::vector<Size>& sizes) {
  std::lock_guard lock(M().mutex);
  VidPn* v = FindVidPn(H(h));
  if (!v) return;
  auto old = v->targetSets.find(target);
  if (old != v->targetSets.end())
    if (TargetSet* o = FindSet<TargetSet>(old->second)) Bury(o);
  TargetSet* s = NewSet<TargetSet>(v->id, target);
  for (Size z : sizes) {
    auto m = std::make_unique<D3DKMDT_VIDPN_TARGET_MODE>();
    // Gives each mode the same timing, so the modes made here differ only in size and Id, and none
    // is marked preferred.
    FillTarget(m.get(), z);
    m->Id = s->nextId++;
    s->modes.push_back(std::move(m));
  }
  v->targetSets[target] = s->id;
}

ModeSetInfo SourceModeSet(D3DKMDT_HVIDPN h, uint32_t source) {
  std::lock_guard lock(M().mutex);
  return InfoOf<SourceSet>(FindVidPn(H(h)), &VidPn::sourceSets, source);
}

ModeSetInfo TargetModeSet(D3DKMDT_HVIDPN h, uint32_t target) {
  std::lock_guard lock(M().mutex);
  return InfoOf<TargetSet>(FindVidPn(H(h)), &VidPn::targetSets, target);
}

bool PinSourceMode(D3DKMDT_HVIDPN h, uint32_t source, Size size) {
  std::lock_guard lock(M().mutex);
  return PinBySize<SourceSet>(FindVidPn(H(h)), &VidPn::sourceSets, source, size);
}

bool PinTargetMode(D3DKMDT_HVIDPN h, uint32_t target, Size size) {
  std::lock_guard lock(M().mutex);
  return PinBySize<TargetSet>(FindVidPn(H(h)), &VidPn::targetSets, target, size);
}

D3DKMDT_HMONITORSOURCEMODESET CreateMonitorModeSet() {
  std::lock_guard lock(M().mutex);
  // Monitor sets belong to no VidPN, hence the zero. As neither created nor held is set, driver
  // calls that go through SetForDriver record an error until LendMonitorModeSet opens the set.
  return ToHandle<D3DKMDT_HMONITORSOURCEMODESET>(NewSet<MonitorSet>(0, 0)->id);
}

// Uses the driver's add step, so the duplicate rule and Id numbering match. Seeded modes share one
// rate, so size decides: seeding 1024x768 twice fails the second time. A driver mode of that size
// at 60/1 is no duplicate, as 60004 * 1 differs from 60 * 1000.
NTSTATUS SeedMonitorMode(D3DKMDT_HMONITORSOURCEMODESET h, Size size, D3DKMDT_MODE_PREFERENCE pref) {
  std::lock_guard lock(M().mutex);
  MonitorSet* s = FindSet<MonitorSet>(H(h));
  if (!s) return STATUS_INVALID_PARAMETER;
  auto m = std::make_unique<D3DKMDT_MONITOR_SOURCE_MODE>();
  m->VideoSignalInfo.VideoStandard = D3DKMDT_VSS_VESA_DMT;
  m->VideoSignalInfo.TotalSize = {size.width, size.height};
  m->VideoSignalInfo.ActiveSize = {size.width, size.height};
  m->VideoSignalInfo.VSyncFreq = {60004, 1000};
  m->VideoSignalInfo.HSyncFreq = {48363, 1};
  m->VideoSignalInfo.PixelRate = 25175000;
  m->VideoSignalInfo.ScanLineOrdering = D3DDDI_VSSLO_PROGRESSIVE;
  m->ColorBasis = D3DKMDT_CB_SRGB;
  m->ColorCoeffDynamicRanges = {8, 8, 8, 8};
  m->Origin = D3DKMDT_MCO_DEFAULTMONITORPROFILE;
  m->Preference = pref;
  const D3DKMDT_MONITOR_SOURCE_MODE* raw = m.get();
  s->newInfos.push_back(std::move(m));
  // AddMode would lock the mutex a second time and would record an error for a set not on loan.
  NTSTATUS st = AddModeLocked<MonitorSet, MON>(s, raw, "SeedMonitorMode");
  // A refused info is still last in newInfos; left there, it would later be reported as one the
  // driver had created.
  if (st != STATUS_SUCCESS) s->newInfos.pop_back();
  return st;
}

std::vector<D3DKMDT_MONITOR_SOURCE_MODE> MonitorModes(D3DKMDT_HMONITORSOURCEMODESET h) {
  std::lock_guard lock(M().mutex);
  std::vector<D3DKMDT_MONITOR_SOURCE_MODE> v;
  if (MonitorSet* s = FindSet<MonitorSet>(H(h)))
    for (auto& m : s->modes) v.push_back(*m);
  return v;
}

// Set this before the driver uses the set and clear it afterwards. Clearing does not release mode
// infos the driver still holds; they show up in Outstanding.
void LendMonitorModeSet(D3DKMDT_HMONITORSOURCEMODESET h, bool lent) {
  std::lock_guard lock(M().mutex);
  if (MonitorSet* s = FindSet<MonitorSet>(H(h))) s->lent = lent;
}

void DestroyMonitorModeSet(D3DKMDT_HMONITORSOURCEMODESET h) {
  std::lock_guard lock(M().mutex);
  MonitorSet* s = FindSet<MonitorSet>(H(h));
  if (!s) return;
  std::vector<std::string> left;
  DescribeSet(*s, "", &left);
  for (auto& l : left) Error(l);
  Bury(s);
}

const DXGK_VIDPN_INTERFACE* VidPnInterface() { return &kVidPnIf; }
const DXGK_MONITORSOURCEMODESET_INTERFACE* MonitorModeSetInterface() { return &kMonitorIf; }

// Takes a snapshot and records nothing in the error list, whereas the destroy functions do.
std::vector<std::string> Outstanding() {
  std::lock_guard lock(M().mutex);
  std::vector<std::string> out;
  for (auto& [id, v] : M().vidPns)
    if (!v->acquiredPaths.empty())
      out.push_back("VidPN " + Hex(id) + ": " + std::to_string(v->acquiredPaths.size()) +
                    " path info(s) acquired and not released");
  for (auto& [id, s] : M().sourceSets) DescribeSet(*s, "", &out);
  for (auto& [id, s] : M().targetSets) DescribeSet(*s, "", &out);
  for (auto& [id, s] : M().monitorSets) DescribeSet(*s, "", &out);
  // These belong to no VidPN or set, so they are reported once as a total.
  if (!NewPaths().empty())
    out.push_back(std::to_string(NewPaths().size()) + " created path info(s) never added");
  return out;
}

// Source and target sets are left out, since they go with their VidPN; dead sets are not counted
// either.
size_t LiveObjectCount() {
  std::lock_guard lock(M().mutex);
  return M().vidPns.size() + M().monitorSets.size();
}

// Frees the dead sets too and records no leftovers, so pointers kept from before are invalid
// afterwards. nextId is not wound back, so an old handle does not match an object made later. The
// error list is separate and stays.
void Reset() {
  std::lock_guard lock(M().mutex);
  Model& m = M();
  m.vidPns.clear();
  m.topologies.clear();
  m.sourceSets.clear();
  m.targetSets.clear();
  m.monitorSets.clear();
  m.deadSourceSets.clear();
  m.deadTargetSets.clear();
  m.deadMonitorSets.clear();
  NewPaths().clear();
}

}  // namespace zelnor::displayport::vidpn
