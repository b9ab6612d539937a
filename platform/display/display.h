// The displays of the desktop as the Windows display APIs describe them: adapters with their
// state flags and current mode, monitor rectangles, the primary, scaling and the CCD target
// facts. Changes to the layout are reported through one callback.
//
// Threads: a provider may be used from any thread. Snapshot, SetMode and SetOutputEnabled
// serialise on the provider's own mutex, a leaf: the provider takes no lock of its caller, so
// callers may hold theirs. The change callback runs on the provider's change thread ("DispChange",
// real backend; "DispSim" in the sim), never on a caller's thread, so a caller may hold its
// locks while it changes the layout. Several changes in a row may come as one call. The callback
// may call Snapshot; it must not call OnChange or StopChanges or destroy the provider.
//
// Ownership: the caller owns the provider; the provider owns its X connections and its thread,
// all closed and joined by StopChanges or its destruction. Snapshots are plain values.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace zelnor::platform {

// StateFlags bits of a display device.
inline constexpr uint32_t kDisplayAttachedToDesktop = 0x1;
inline constexpr uint32_t kDisplayPrimaryDevice = 0x4;
inline constexpr uint32_t kDisplayMirroringDriver = 0x8;

// The RandR monitor name of our virtual display, and the adapter id it is reported with.
inline constexpr const char* kVirtualMonitorName = "NXVDRWDDM";
inline constexpr const char* kVirtualAdapterId = "ACPI\\NXVDRWDDM";
// The adapter id a RandR monitor named after one of the virtual display drivers is reported
// with: kVirtualAdapterId for kVirtualMonitorName, "ACPI\\NXVDRKDOD" for "NXVDRKDOD",
// "ACPI\\NXVDRXDisp" for "NXVDRXDisp"; null for any other name.
const char* VirtualAdapterIdOf(const std::string& monitorName);
// The virtual display drivers' monitor names, in the order their adapters are listed.
inline constexpr const char* kVirtualMonitorNames[] = {"NXVDRWDDM", "NXVDRKDOD", "NXVDRXDisp"};
// The X selection a virtual display's host owns while it serves that driver's adapter, lit or
// not ("_ZELNOR_ADAPTER_NXVDRWDDM"): the adapter stays in the list while its monitor is off, as
// Windows lists an adapter that is not attached to the desktop. The X server drops the
// selection with the host's connection, so a host that died leaves nothing behind.
std::string VirtualAdapterSelection(const std::string& monitorName);

struct DisplayRect {
  int32_t x = 0, y = 0;
  int32_t width = 0, height = 0;
  bool operator==(const DisplayRect&) const = default;
};

// What the display-configuration query tells about the target of a display's path.
struct DisplayTargetInfo {
  bool found = false;
  int32_t scaling = 1;               // DISPLAYCONFIG_SCALING_IDENTITY
  int32_t outputTechnology = -1;     // DISPLAYCONFIG_OUTPUT_TECHNOLOGY_OTHER
  int32_t preferredWidth = 0, preferredHeight = 0;
  bool operator==(const DisplayTargetInfo&) const = default;
};

struct DisplayAdapter {
  std::string deviceName;    // GDI device name, \\.\DISPLAY1 for the primary, then in output order
  std::string deviceId;      // adapter id; kVirtualAdapterId for our virtual display
  std::string deviceKey;     // registry-key form; its last 43 characters are "{guid}\0000"
  std::string deviceString;  // description
  std::string outputName;    // RandR output ("DUMMY1"); empty for a monitor without an output
  std::string monitorName;   // RandR monitor name; kVirtualMonitorName for the virtual display
  uint32_t stateFlags = 0;   // kDisplay* bits
  // Current mode. Positions are relative to the primary's top-left: left of or above the
  // primary is negative.
  DisplayRect mode;
  // Monitor rectangle as the monitor enumeration reports it (logical; same as the mode
  // while there is no scaling of the desktop for this process).
  DisplayRect monitor;
  int32_t scalingPercent = 100;  // DPI scaling of the monitor
  bool isVirtual = false;        // our virtual display
  // False for an output that was switched on without a monitor (the extend mode's output):
  // it has no monitor device interface.
  bool monitorAttached = true;
  DisplayTargetInfo target;
  bool operator==(const DisplayAdapter&) const = default;
};

struct DisplaySnapshot {
  // Primary first, then in a stable order; the displays attached to the desktop first, then the
  // virtual display hosts' adapters whose monitor is off: stateFlags without
  // kDisplayAttachedToDesktop, no output, a zero mode and monitor, no target.
  std::vector<DisplayAdapter> adapters;
  // Where the primary's top-left is on the X root window: capture, cursor and input add it
  // to the relative positions above.
  int32_t primaryRootX = 0, primaryRootY = 0;
  bool operator==(const DisplaySnapshot&) const = default;
};

// A mode to set on a display (ChangeDisplaySettingsEx). Position relative to the primary.
struct DisplayModeRequest {
  int32_t width = 0, height = 0;
  bool setPosition = false;
  int32_t x = 0, y = 0;
};

// The display-configuration (CCD) model: one path per display target, as QueryDisplayConfig
// reports it.
inline constexpr uint32_t kTargetInUse = 0x1;
inline constexpr uint32_t kTargetForcible = 0x2;        // DISPLAYCONFIG_TARGET_FORCIBLE
inline constexpr uint32_t kTargetNameEdidIdsValid = 0x4;  // DISPLAYCONFIG_TARGET_NAME_FLAGS
inline constexpr uint32_t kSourceInUse = 0x1;            // DISPLAYCONFIG_SOURCE_IN_USE
inline constexpr uint32_t kPathActive = 0x1;             // DISPLAYCONFIG_PATH_ACTIVE
inline constexpr uint32_t kModeIdxInvalid = 0xFFFFFFFFu;  // DISPLAYCONFIG_PATH_MODE_IDX_INVALID
// DisplayConfigGetDeviceInfo requests (DISPLAYCONFIG_DEVICE_INFO_TYPE).
inline constexpr int kConfigGetSourceName = 1;
inline constexpr int kConfigGetTargetName = 2;
inline constexpr int kConfigGetTargetPreferredMode = 3;
inline constexpr int kConfigGetAdapterName = 4;
// SetDisplayConfig flags.
inline constexpr uint32_t kSdcTopologyInternal = 0x1;
inline constexpr uint32_t kSdcTopologyExtend = 0x4;
inline constexpr uint32_t kSdcUseSuppliedDisplayConfig = 0x20;
inline constexpr uint32_t kSdcApply = 0x80;
inline constexpr uint32_t kSdcPathPersistIfRequired = 0x800;

struct DisplayConfigPath {
  bool active = false;
  uint32_t sourceId = 0;
  uint32_t targetId = 0;
  std::string sourceName;      // GDI device name of the source (\\.\DISPLAYn); empty when inactive
  std::string outputName;      // RandR output, where there is one
  int32_t rotation = 1;        // DISPLAYCONFIG_ROTATION: 1 identity, 2 90, 3 180, 4 270
  int32_t scaling = 1;         // DISPLAYCONFIG_SCALING
  int32_t outputTechnology = -1;
  uint32_t targetStatusFlags = kTargetInUse;
  uint32_t targetNameFlags = kTargetNameEdidIdsValid;
  uint16_t edidManufactureId = 0, edidProductCodeId = 0;
  bool preferredReadable = true;  // the preferred-mode request succeeds
  int32_t preferredWidth = 0, preferredHeight = 0;
  int32_t width = 0, height = 0;  // the source mode
  // The adapter (LUID) of source and target, and its device path (GET_ADAPTER_NAME).
  uint32_t adapterIdLow = 0;
  int32_t adapterIdHigh = 0;
  std::string adapterDevicePath;
  // The target's name (GET_TARGET_NAME): empty without a monitor.
  std::string monitorFriendlyName;
  std::string monitorDevicePath;
  uint32_t connectorInstance = 0;
  // The target's timing; zero while the path is inactive.
  uint32_t refreshNumerator = 0, refreshDenominator = 0;
  uint32_t scanLineOrdering = 0;  // DISPLAYCONFIG_SCANLINE_ORDERING: 1 progressive, 2 interlaced
  bool targetAvailable = true;
  // Set by QueryConfig from the whole configuration (what is stored in a model is ignored):
  // kSourceInUse while an active path uses the source, the mode indexes (kModeIdxInvalid
  // while inactive) and kPathActive.
  uint32_t sourceStatusFlags = 0;
  uint32_t sourceModeInfoIdx = 0xFFFFFFFFu;
  uint32_t targetModeInfoIdx = 0xFFFFFFFFu;
  uint32_t pathFlags = 0;
  bool operator==(const DisplayConfigPath&) const = default;
};

// The functions the configuration calls resolve at run time; each may be missing.
enum class DisplayConfigFunction {
  GetBufferSizes,  // GetDisplayConfigBufferSizes
  Query,           // QueryDisplayConfig
  Set,             // SetDisplayConfig
  GetDeviceInfo,   // DisplayConfigGetDeviceInfo
  Dwm,             // dwmapi's DwmEnableComposition
};

class DisplayProvider {
 public:
  virtual ~DisplayProvider() = default;

  // The current layout. 0, or negative when the display system cannot be asked.
  virtual int Snapshot(DisplaySnapshot* out) = 0;

  // Set the mode of a display named by device name (\\.\DISPLAYn) or output name.
  // 0, or negative; a backend that cannot do it answers kDisplayNotSupported.
  virtual int SetMode(const std::string& name, const DisplayModeRequest& mode) = 0;

  // Attach a display to the desktop (with its preferred mode) or detach it.
  virtual int SetOutputEnabled(const std::string& name, bool enabled) = 0;

  // Makes an attached display the primary (CDS_SET_PRIMARY): its top-left becomes the origin
  // the other positions are relative to. 0, or negative.
  virtual int SetPrimary(const std::string& name) = 0;

  // Starts reporting layout changes to cb (replacing an earlier callback). 0 or negative.
  virtual int OnChange(std::function<void()> cb) = 0;
  // Stops reporting; when it returns, the callback runs no more. Idempotent.
  virtual void StopChanges() = 0;

  // Display configuration. HasConfigFunction tells whether a function resolves. The others
  // answer 0 or a positive Windows error (the configuration functions' convention), or
  // kDisplayError when the backend cannot be asked.
  virtual bool HasConfigFunction(DisplayConfigFunction fn) = 0;
  // GetDisplayConfigBufferSizes: how many paths (and modes) a query would give.
  virtual int ConfigBufferSizes(bool activeOnly, uint32_t* paths, uint32_t* modes) = 0;
  // DisplayConfigGetDeviceInfo for a path from QueryConfig: 1 source name, 2 target name,
  // 3 target preferred mode, 4 adapter name (kConfigGet*). 0 when the request succeeds (the
  // facts are in the path).
  virtual int ConfigDeviceInfo(const DisplayConfigPath& path, int request) = 0;
  // The paths; inactive ones only when activeOnly is false.
  virtual int QueryConfig(bool activeOnly, std::vector<DisplayConfigPath>* out) = 0;
  // SetDisplayConfig without paths: a topology (kSdcTopologyExtend or kSdcTopologyInternal).
  virtual int SetConfigTopology(uint32_t flags) = 0;
  // SetDisplayConfig with supplied paths (kSdcUseSuppliedDisplayConfig): their rotations are
  // applied to the targets they name.
  virtual int SetConfigPaths(const std::vector<DisplayConfigPath>& paths, uint32_t flags) = 0;
  // Re-applies the display settings kept for the desktop (ChangeDisplaySettings with no mode).
  virtual int ResetDisplaySettings() = 0;
};

inline constexpr int kDisplayError = -1;
inline constexpr int kDisplayNotFound = -2;
inline constexpr int kDisplayNotSupported = -3;
inline constexpr int kDisplayBadArgument = -4;

// ZELNOR_DISPLAY=real|sim (default real). Null when the real backend cannot reach the X
// server ($DISPLAY).
std::unique_ptr<DisplayProvider> CreateDisplayProvider();
// The X server named by display (null: $DISPLAY); null when it cannot be opened or has no RandR.
std::unique_ptr<DisplayProvider> CreateRandrDisplayProvider(const char* display = nullptr);
std::unique_ptr<DisplayProvider> CreateSimDisplayProvider();

// The sim's model, one per process and shared by every sim provider: Snapshot returns it as
// set. SetMode and SetOutputEnabled change it and report the change.
// Replaces the model; does not report a change (call FireSimDisplayChange for that).
void SetSimDisplayModel(const DisplaySnapshot& snapshot);
DisplaySnapshot GetSimDisplayModel();
// Reports a change to every sim provider that reports changes (on their change threads).
void FireSimDisplayChange();
// The sim's configuration model (all paths, active or not). Extend activates the first inactive
// path right of the primary with a source of its own and adds its display; internal keeps
// only the primary's path. Both and rotations report a change.
void SetSimDisplayConfig(const std::vector<DisplayConfigPath>& paths);
std::vector<DisplayConfigPath> GetSimDisplayConfig();
// A configuration function that does not resolve (missing), or answers err (0: succeed).
void SetSimConfigFunctionMissing(DisplayConfigFunction fn, bool missing);
void SetSimConfigError(DisplayConfigFunction fn, int err);
// One DisplayConfigGetDeviceInfo request (kConfigGet*) answers err for every path (0: succeed).
void SetSimDeviceInfoError(int request, int err);
// How often the display settings were re-applied.
int SimResetDisplaySettingsCount();
// Back to an empty configuration with every function present and no errors.
void ResetSimDisplayConfig();
// A model path for a model adapter: active, its own source and target, EDID ids valid.
DisplayConfigPath MakeSimPath(const DisplayAdapter& adapter, uint32_t sourceId, uint32_t targetId);
// A target with no monitor (forcible, no EDID ids), inactive: what extend switches on.
DisplayConfigPath MakeSimMonitorlessPath(uint32_t targetId, int32_t preferredWidth, int32_t preferredHeight);

// A model adapter: an attached display with the given rectangle (mode and monitor).
DisplayAdapter MakeSimAdapter(const std::string& deviceName, DisplayRect rect, bool primary,
                              int32_t scalingPercent = 100, bool isVirtual = false,
                              bool mirroring = false);

}  // namespace zelnor::platform
