// Resolution of the virtual adapter, through the display service: the adapter list stands in
// for EnumDisplayDevices, its current mode for EnumDisplaySettings and SetMode for
// ChangeDisplaySettingsEx.
#include <dbgout/dbgout.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "devtree/devtree.h"
#include "display/display.h"
#include "nxvdrdisp_internal.h"
#include "nxvdrwddm/nxvdrdisp.h"

namespace disp = zelnor::platform;
namespace devtree = zelnor::platform::devtree;

namespace nxvdrdisp {
namespace {

std::string Lower(const std::string& s, size_t limit) {
  // The id as an ANSI string of at most 128 bytes; anything outside ASCII becomes a space.
  std::string out;
  for (unsigned char c : s.substr(0, limit)) {
    out.push_back(c < 0x80 ? static_cast<char>(std::tolower(c)) : ' ');
  }
  return out;
}

// The first virtual adapter of the list; false when the list ends first (*index is then its
// length).
bool FindVirtualAdapter(const disp::DisplaySnapshot& snap, disp::DisplayAdapter* out, int* index) {
  for (size_t i = 0; i < snap.adapters.size(); ++i) {
    if (IsVirtualAdapterId(snap.adapters[i].deviceId)) {
      *out = snap.adapters[i];
      *index = static_cast<int>(i);
      return true;
    }
  }
  *index = static_cast<int>(snap.adapters.size());
  return false;
}

// The adapter's current mode, looked up again by its device name.
bool ReadMode(disp::DisplayProvider& provider, const disp::DisplayAdapter& adapter, disp::DisplayRect* mode) {
  disp::DisplaySnapshot snap;
  if (provider.Snapshot(&snap) != 0) return false;
  for (const disp::DisplayAdapter& a : snap.adapters) {
    if (a.deviceId == adapter.deviceId && a.outputName == adapter.outputName && a.monitorName == adapter.monitorName) {
      *mode = a.mode;
      return true;
    }
  }
  return false;
}

// The WDDM adapter's host counts, on the adapter's device node, the mode requests it decided
// ("mode_serial"); it moves the count only once the output shows the outcome. Windows decides a
// mode change in the driver before the display-settings call returns; here the request reaches
// the driver after the set, so a read-back waits for the count to move first.
constexpr const char* kModeSerialProperty = "mode_serial";
constexpr auto kDecisionWait = std::chrono::milliseconds(2000);
constexpr auto kDecisionPoll = std::chrono::milliseconds(10);

// The count on the adapter's node (instance id: the device id, a backslash and a number);
// false when there is no such node or it has no count (another host: nothing to wait for).
bool ReadModeSerial(const std::string& deviceId, uint64_t* serial) {
  std::vector<devtree::DevNode> nodes;
  if (deviceId.empty() || devtree::List(&nodes) != 0) return false;
  const std::string prefix = Lower(deviceId, deviceId.size()) + "\\";
  for (const devtree::DevNode& node : nodes) {
    if (!node.present || Lower(node.instanceId, node.instanceId.size()).compare(0, prefix.size(), prefix) != 0) {
      continue;
    }
    auto it = node.properties.find(kModeSerialProperty);
    if (it == node.properties.end() || it->second.empty()) continue;
    char* end = nullptr;
    errno = 0;
    unsigned long long v = std::strtoull(it->second.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || it->second[0] == '-') continue;
    *serial = v;
    return true;
  }
  return false;
}

// Waits, bounded, until the count moved past before; false when it did not in time.
bool WaitModeDecided(const std::string& deviceId, uint64_t before) {
  const auto deadline = std::chrono::steady_clock::now() + kDecisionWait;
  for (;;) {
    uint64_t now = 0;
    if (ReadModeSerial(deviceId, &now) && now > before) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kDecisionPoll);
  }
}

}  // namespace

bool IsVirtualAdapterId(const std::string& deviceId) {
  const std::string id = Lower(deviceId, 128);
  return id.find("acpi\\nxvdrxdisp") != std::string::npos || id.find("acpi\\nxvdrkdod") != std::string::npos ||
         id.find("acpi\\nxvdrwddm") != std::string::npos;
}

}  // namespace nxvdrdisp

extern "C" {

bool IsWddmExtendDisplay(const char* deviceId) {
  if (!deviceId) return false;
  std::string id(deviceId);
  std::transform(id.begin(), id.end(), id.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return id.find("nxvdrwddm") != std::string::npos;
}

int NXVDRDispChangeRes(intptr_t, uint32_t width, uint32_t height, uint32_t) {
  try {
    std::unique_ptr<disp::DisplayProvider> provider = disp::CreateDisplayProvider();
    disp::DisplaySnapshot snap;
    disp::DisplayAdapter adapter;
    int index = 0;
    if (!provider || provider->Snapshot(&snap) != 0 || !nxvdrdisp::FindVirtualAdapter(snap, &adapter, &index)) {
      DBGOUT(DBG_GENERAL, DBG_TRACE, L"EnumDisplayDevices(idx %d) failed.", index);
      return NXVDRDISP_ERR_GENERAL;
    }

    if (IsWddmExtendDisplay(adapter.deviceId.c_str())) {
      // Windows turns the WDDM monitor for portrait; a RandR monitor of ours simply takes the
      // portrait size, so the orientation is only recorded.
      DBGOUT(DBG_DISP, DBG_TRACE, L"orientation %S for %dx%d", width <= height ? "DMDO_90" : "DMDO_DEFAULT",
             static_cast<int>(width), static_cast<int>(height));
    }
    for (int retry = 1; retry <= 4; ++retry) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1000));
      // The adapter as it is now: a monitor that was still off (listed, not attached) may have
      // come on since.
      if (provider->Snapshot(&snap) == 0) nxvdrdisp::FindVirtualAdapter(snap, &adapter, &index);
      if (!(adapter.stateFlags & disp::kDisplayAttachedToDesktop)) {
        DBGOUT(DBG_DISP, DBG_ERR, L"[retry : %d] %S is not attached to the desktop yet. retry..", retry,
               adapter.deviceName.c_str());
        continue;
      }
      // The adapter list carries the current mode; its position stays.
      const disp::DisplayRect current = adapter.mode;
      disp::DisplayModeRequest request;
      request.width = static_cast<int32_t>(width);
      request.height = static_cast<int32_t>(height);
      request.setPosition = true;
      request.x = current.x;
      request.y = current.y;
      // A size already shown changes nothing, so no request reaches the driver to wait for.
      const bool awaitDecision = IsWddmExtendDisplay(adapter.deviceId.c_str()) &&
                                 (current.width != request.width || current.height != request.height);
      uint64_t serial = 0;
      const bool tracked = awaitDecision && nxvdrdisp::ReadModeSerial(adapter.deviceId, &serial);
      int rc = provider->SetMode(adapter.outputName.empty() ? adapter.deviceName : adapter.outputName, request);
      if (rc < 0) {
        DBGOUT(DBG_DISP, DBG_ERR, L"[retry : %d] ChangeDisplaySettingsEx error, ret: %d", retry, rc);
      } else if (tracked && !nxvdrdisp::WaitModeDecided(adapter.deviceId, serial)) {
        DBGOUT(DBG_DISP, DBG_WARN, L"[retry : %d] the driver has not answered the mode change yet", retry);
      }
      disp::DisplayRect now;
      if (!nxvdrdisp::ReadMode(*provider, adapter, &now)) {
        DBGOUT(DBG_DISP, DBG_ERR, L"[retry : %d] EnumDisplaySettings error, fRet: %d", retry, 0);
        continue;
      }
      if (now.width != request.width || now.height != request.height) {
        DBGOUT(DBG_DISP, DBG_ERR, L"[retry : %d] display is not changed yet. retry..", retry);
        continue;
      }
      DBGOUT(DBG_DISP, DBG_INFO, L"[retry : %d] display is changed successfully.", retry);
      return NXVDRDISP_OK;
    }
    return NXVDRDISP_ERR_GENERAL;
  } catch (const std::exception& e) {
    DBGOUT(DBG_DISP, DBG_ERR, L"mode change failed: %S", e.what());
    return NXVDRDISP_ERR_GENERAL;
  }
}

}  // extern "C"
