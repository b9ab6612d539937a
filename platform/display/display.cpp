// The process's choice of display backend.
#include "display/display.h"

#include <dbgout/dbgout.h>

#include "common/platform_env.h"

namespace zelnor::platform {

// Picks the display backend and maps virtual monitor names to an adapter id and a selection name.
// A null RandR provider is logged and passed on, so callers must check for it.
std::unique_ptr<DisplayProvider> CreateDisplayProvider() {
  if (ChooseBackend("DISPLAY") == Backend::Sim) return CreateSimDisplayProvider();
  auto p = CreateRandrDisplayProvider(nullptr);
  if (!p) DBGOUT(DBG_DISP, DBG_ERR, L"no X display for the display provider");
  return p;
}

// The comparison is exact and case-sensitive, so "nxvdrwddm" gives null.
const char* VirtualAdapterIdOf(const std::string& monitorName) {
  if (monitorName == kVirtualMonitorName) return kVirtualAdapterId;
  if (monitorName == "NXVDRKDOD") return "ACPI\\NXVDRKDOD";
  if (monitorName == "NXVDRXDisp") return "ACPI\\NXVDRXDisp";
  return nullptr;
}

std::string VirtualAdapterSelection(const std::string& monitorName) { return "_ZELNOR_ADAPTER_" + monitorName; }

}  // namespace zelnor::platform
