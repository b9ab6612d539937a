// The VidPN object model of the display port: VidPNs with a topology of present paths, source and
// target mode sets with pinned modes, and monitor source mode sets, handed to the driver through
// the DXGK_*_INTERFACE tables.
//
// Everything the driver acquires must be released, every mode info it creates must be added or
// released exactly once, and it may use a mode set only while it holds it. Breaking a rule is
// a recorded error (PortErrors()), never a crash: handles are ids looked up in a table, so a
// stale or foreign handle is detected. One model per process, guarded by one mutex that is never
// held while calling out.
#pragma once

#include <stdint.h>

#include <optional>
#include <string>
#include <vector>

#include "nxvdr_dxgk.h"
#include "port_errors.h"

namespace zelnor::displayport::vidpn {

struct Size {
  uint32_t width = 0;
  uint32_t height = 0;
  bool operator==(const Size&) const = default;
};

struct ModeSetInfo {
  bool exists = false;
  uintptr_t handle = 0;             // changes when the driver assigns a new set
  std::vector<Size> modes;          // in the order added
  std::optional<Size> pinned;
};

// ---- Port side: building and inspecting VidPNs ------------------------------------------------

D3DKMDT_HVIDPN CreateVidPn();
// Destroys the VidPN and all it owns; what the driver still holds of it is a recorded error.
void DestroyVidPn(D3DKMDT_HVIDPN vidPn);
bool VidPnExists(D3DKMDT_HVIDPN vidPn);

// A path source -> target with scaling and rotation unpinned and nothing offered yet.
D3DKMDT_VIDPN_PRESENT_PATH DefaultPath(uint32_t source, uint32_t target);
NTSTATUS AddPath(D3DKMDT_HVIDPN vidPn, const D3DKMDT_VIDPN_PRESENT_PATH& path);
std::optional<D3DKMDT_VIDPN_PRESENT_PATH> GetPath(D3DKMDT_HVIDPN vidPn, uint32_t source, uint32_t target);
size_t PathCount(D3DKMDT_HVIDPN vidPn);
// Pins the path's scaling / rotation (or unpins with the _UNPINNED values).
bool SetPathTransformation(D3DKMDT_HVIDPN vidPn, uint32_t source, uint32_t target,
                           D3DKMDT_VIDPN_PRESENT_PATH_SCALING scaling,
                           D3DKMDT_VIDPN_PRESENT_PATH_ROTATION rotation);

// Replaces the source / target mode set with one holding these sizes (60.004 Hz targets).
void SetSourceModes(D3DKMDT_HVIDPN vidPn, uint32_t source, const std::vector<Size>& sizes);
void SetTargetModes(D3DKMDT_HVIDPN vidPn, uint32_t target, const std::vector<Size>& sizes);
ModeSetInfo SourceModeSet(D3DKMDT_HVIDPN vidPn, uint32_t source);
ModeSetInfo TargetModeSet(D3DKMDT_HVIDPN vidPn, uint32_t target);
// Pins the first mode of that size; false when the set has none.
bool PinSourceMode(D3DKMDT_HVIDPN vidPn, uint32_t source, Size size);
bool PinTargetMode(D3DKMDT_HVIDPN vidPn, uint32_t target, Size size);

// Monitor source mode sets (the argument of RecommendMonitorModes).
D3DKMDT_HMONITORSOURCEMODESET CreateMonitorModeSet();
// Adds a mode as Windows does from a monitor's own description (duplicates refused as for the driver).
NTSTATUS SeedMonitorMode(D3DKMDT_HMONITORSOURCEMODESET set, Size size, D3DKMDT_MODE_PREFERENCE pref);
std::vector<D3DKMDT_MONITOR_SOURCE_MODE> MonitorModes(D3DKMDT_HMONITORSOURCEMODESET set);
// The driver may use the set only while it is lent (for the one RecommendMonitorModes call).
void LendMonitorModeSet(D3DKMDT_HMONITORSOURCEMODESET set, bool lent);
void DestroyMonitorModeSet(D3DKMDT_HMONITORSOURCEMODESET set);

const DXGK_VIDPN_INTERFACE* VidPnInterface();
const DXGK_MONITORSOURCEMODESET_INTERFACE* MonitorModeSetInterface();

// What the driver holds right now (acquired sets, paths and mode infos; created sets and mode
// infos neither assigned/added nor released), one line each. Empty when nothing is held.
std::vector<std::string> Outstanding();
// Number of live VidPNs and monitor mode sets (a scenario that ends with objects alive leaks).
size_t LiveObjectCount();
// Forgets everything (tests, between cases).
void Reset();

}  // namespace zelnor::displayport::vidpn
