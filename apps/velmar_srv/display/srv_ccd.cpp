/*
 * Answers questions about the active display paths and rotates a display, working through the
 * provider's configuration functions. Nothing is kept between calls: each helper queries the paths
 * afresh, so its answer reflects the moment of the call. Every optional function is tested for
 * presence before it is used. The helpers that look for one display go through the path list and
 * compare source names with the GDI name, and they use a name only after the request for it has
 * succeeded.
 */
#include "srv_ccd.h"

#include <vector>

#include "display_paths.h"
#include "srv_log.h"

namespace plat = zelnor::platform;
using plat::DisplayConfigFunction;
using plat::DisplayConfigPath;
using plat::DisplayProvider;

namespace {

// DumpPathInfo's lines in the server's log, under the function's name.
void ToServerLog(const char* function, bool, const std::wstring& text) {
  // In a wide format string %S takes the narrow function name and %s the wide text.
  WriteLog(L"[%S] %s\n", function, text.c_str());
}

// The active paths, or the failing call's result (-1 when a function is missing), logged under
// the caller's name. An empty list is logged as such and answered 1.
int QueryActive(DisplayProvider& provider, const wchar_t* function, std::vector<DisplayConfigPath>* paths) {
  uint32_t pathCount = 0, modeCount = 0;
  if (!provider.HasConfigFunction(DisplayConfigFunction::GetBufferSizes)) return -1;
  // Called for its result: a failure here ends the query early, and the counts are not passed on.
  if (int r = provider.ConfigBufferSizes(true, &pathCount, &modeCount); r != 0) return r;
  if (!provider.HasConfigFunction(DisplayConfigFunction::Query)) {
    WriteLog(L"[%s] QueryDisplayConfig error, ret: %d\n", function, -1);
    return -1;
  }
  if (int r = provider.QueryConfig(true, paths); r != 0) {
    WriteLog(L"[%s] QueryDisplayConfig error, ret: %d\n", function, r);
    return r;
  }
  if (paths->empty()) {
    WriteLog(L"[%s] pathInfoCnt: %d\n", function, 0);
    // Not 0, so callers that test for 0 also stop on an empty list. QVCCDCheckTopologyMode answers
    // 0 in that case.
    return 1;
  }
  return 0;
}

bool HasDeviceInfo(DisplayProvider& provider) { return provider.HasConfigFunction(DisplayConfigFunction::GetDeviceInfo); }

// The source and target names of a path; false (logged under function with the path's index)
// when either cannot be had.
bool ReadNames(DisplayProvider& provider, const DisplayConfigPath& p, const wchar_t* function, size_t index) {
  if (provider.ConfigDeviceInfo(p, plat::kConfigGetSourceName) != 0) {
    WriteLog(L"[%s] failed to get source name, index: %d\n", function, static_cast<int>(index));
    return false;
  }
  if (provider.ConfigDeviceInfo(p, plat::kConfigGetTargetName) != 0) {
    WriteLog(L"[%s] failed to get target name, index: %d\n", function, static_cast<int>(index));
    return false;
  }
  return true;
}

}  // namespace

int QVCCDCheckTopologyMode(DisplayProvider& provider, int32_t* activePathsCnt, int32_t* topologyMode) {
  uint32_t pathCount = 0, modeCount = 0;
  if (!provider.HasConfigFunction(DisplayConfigFunction::GetBufferSizes)) {
    *topologyMode = -1;
    return -1;
  }
  if (int r = provider.ConfigBufferSizes(true, &pathCount, &modeCount); r != 0) {
    *topologyMode = -1;
    return r;
  }
  std::vector<DisplayConfigPath> paths;
  // A missing function becomes -1 and so takes the same path as a failed query.
  const int r = provider.HasConfigFunction(DisplayConfigFunction::Query) ? provider.QueryConfig(true, &paths) : -1;
  if (r != 0) {
    WriteLog(L"[QVCCDCheckTopologyMode] QueryDisplayConfig error, ret: %d\n", r);
    // Here, and for an empty list below, the outputs keep the caller's values; only the buffer
    // size failures above set the topology to -1.
    return r;
  }
  if (paths.empty()) {
    WriteLog(L"[QVCCDCheckTopologyMode] pathInfoCnt: %d\n", 0);
    return 0;
  }
  int32_t active = 0;
  bool sharedSource = false;
  for (size_t i = 0; i < paths.size(); ++i) {
    // The flags must equal kPathActive as a whole; a path with further bits set is not counted.
    if (paths[i].pathFlags == plat::kPathActive) ++active;
    // Two outputs fed by one source show the same picture, which is what marks a clone.
    if (i > 0 && paths[i].sourceId == paths[i - 1].sourceId) sharedSource = true;
    DumpPathInfo(provider, paths[i], ToServerLog);
  }
  int32_t topology = QVCCD_TOPOLOGY_INTERNAL;
  // Source ids 0, 0 give clone and 0, 1 give extend. With 0, 0, 1 clone wins, as one shared pair
  // is enough. With a single active path the result stays internal.
  if (active > 1) topology = sharedSource ? QVCCD_TOPOLOGY_CLONE : QVCCD_TOPOLOGY_EXTEND;
  *activePathsCnt = active;
  *topologyMode = topology;
  return 0;
}

BOOL QVCCDIsVirtualExtendDisplay(DisplayProvider& provider, const std::string& gdiName) {
  // Start values are needed because the check can return without writing them, and they are logged
  // below either way.
  int32_t activePaths = 0, topology = QVCCD_TOPOLOGY_INTERNAL;
  const int checked = QVCCDCheckTopologyMode(provider, &activePaths, &topology);
  WriteLog(L"[QVCCDIsVirtualExtendDisplay] QVCCDCheckTopologyMode, activePathsCnt: %d, topologyMode: %d\n",
           activePaths, topology);
  // Only a confirmed clone ends the search here. After a failed check the paths are still queried,
  // and that query decides.
  if (checked == 0 && topology == QVCCD_TOPOLOGY_CLONE) return FALSE;
  std::vector<DisplayConfigPath> paths;
  if (QueryActive(provider, L"QVCCDIsVirtualExtendDisplay", &paths) != 0 || !HasDeviceInfo(provider)) return FALSE;
  for (size_t i = 0; i < paths.size(); ++i) {
    const DisplayConfigPath& p = paths[i];
    // A path whose names cannot be read is skipped and does not end the search.
    if (!ReadNames(provider, p, L"QVCCDIsVirtualExtendDisplay", i) || p.sourceName != gdiName) continue;
    WriteLog(L"[QVCCDIsVirtualExtendDisplay] viewGdiDeviceName: %S, monitorFriendlyDeviceName: %S, "
             L"edidIdsValid: %d, edidManufactureId: 0x%04x, edidProductCodeId: 0x%04x, statusFlags: 0x%08x\n",
             p.sourceName.c_str(), p.monitorFriendlyName.c_str(),
             (p.targetNameFlags & plat::kTargetNameEdidIdsValid) ? 1 : 0, p.edidManufactureId, p.edidProductCodeId,
             p.targetStatusFlags);
    // All four conditions must hold: the target can be forced on, its EDID ids are not marked
    // valid, and both ids are 0. A path that fails them does not end the loop, as a later one may
    // carry the same source name.
    if ((p.targetStatusFlags & plat::kTargetForcible) && !(p.targetNameFlags & plat::kTargetNameEdidIdsValid) &&
        p.edidManufactureId == 0 && p.edidProductCodeId == 0) {
      WriteLog(L"[QVCCDIsVirtualExtendDisplay] %S, target is forcible and has invalid edids\n", gdiName.c_str());
      return TRUE;
    }
  }
  return FALSE;
}

// Width and height are not neighbours in the parameter list, and all four outputs have the same
// type, so a mixed-up order still compiles. The outputs are written only when the result is TRUE.
BOOL QVCCDGetDisplayTargetInfo(DisplayProvider& provider, int32_t* outputTechnology, int32_t* preferredWidth,
                               const std::string& gdiName, int32_t* scaling, int32_t* preferredHeight) {
  std::vector<DisplayConfigPath> paths;
  if (QueryActive(provider, L"QVCCDGetDisplayTargetInfo", &paths) != 0 || !HasDeviceInfo(provider)) return FALSE;
  for (size_t i = 0; i < paths.size(); ++i) {
    const DisplayConfigPath& p = paths[i];
    if (p.pathFlags != plat::kPathActive) continue;
    int32_t width = p.preferredWidth, height = p.preferredHeight;
    // Without a preferred mode the display is still reported, with a size of 0 x 0; callers must
    // expect that along with TRUE.
    if (provider.ConfigDeviceInfo(p, plat::kConfigGetTargetPreferredMode) != 0) {
      WriteLog(L"[QVCCDGetDisplayTargetInfo] failed to get target preferred mode, index: %d\n", static_cast<int>(i));
      width = height = 0;
    }
    if (!ReadNames(provider, p, L"QVCCDGetDisplayTargetInfo", i) || p.sourceName != gdiName) continue;
    *outputTechnology = p.outputTechnology;
    *scaling = p.scaling;
    *preferredWidth = width;
    *preferredHeight = height;
    return TRUE;
  }
  return FALSE;
}

void QVCCDRotateVirtualExtendDisplay(DisplayProvider& provider, const std::string& gdiName, int32_t rotation) {
  std::vector<DisplayConfigPath> paths;
  if (QueryActive(provider, L"QVCCDRotateVirtualExtendDisplay", &paths) != 0 || !HasDeviceInfo(provider)) return;
  for (DisplayConfigPath& p : paths) {
    if (provider.ConfigDeviceInfo(p, plat::kConfigGetSourceName) != 0) continue;
    WriteLog(L"[QVCCDRotateVirtualExtendDisplay] GET_SOURCE_NAME, viewGdiDeviceName:\t%S\n", p.sourceName.c_str());
    // There is no break: every path with this source name gets the rotation, and the change is
    // made in the local list only.
    if (p.sourceName == gdiName) p.rotation = rotation;
  }
  if (!provider.HasConfigFunction(DisplayConfigFunction::Set)) return;
  // The whole list goes back, including the paths that were not changed, because the supplied
  // configuration describes the complete set of active displays.
  provider.SetConfigPaths(paths, plat::kSdcApply | plat::kSdcUseSuppliedDisplayConfig);
}
