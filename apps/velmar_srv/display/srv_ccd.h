// The server's display-configuration helpers: the Windows extend topology, the extend-mode
// output without a monitor, its rotation and a target's preferred size and scaling. Each asks
// the display provider's configuration functions anew; where one is missing (XP and Vista)
// the helper reports failure. Window thread only.
#pragma once

#include <cstdint>
#include <string>

#include "display/display.h"
#include "srv_monitors.h"


inline constexpr int32_t QVCCD_TOPOLOGY_INTERNAL = 0;
inline constexpr int32_t QVCCD_TOPOLOGY_CLONE = 1;
inline constexpr int32_t QVCCD_TOPOLOGY_EXTEND = 2;

// 0, or the failing call's result (-1 for a missing function; the topology is then -1 too
// when the buffer sizes could not be had). The outputs are written only when a path is active;
// callers start them at 0 and QVCCD_TOPOLOGY_INTERNAL.
int QVCCDCheckTopologyMode(zelnor::platform::DisplayProvider& provider, int32_t* activePathsCnt, int32_t* topologyMode);
// The display (GDI name) is an extend-mode output: a forcible target without valid EDID ids.
BOOL QVCCDIsVirtualExtendDisplay(zelnor::platform::DisplayProvider& provider, const std::string& gdiName);
// Output technology, scaling and preferred size of the active path of a display (GDI name).
BOOL QVCCDGetDisplayTargetInfo(zelnor::platform::DisplayProvider& provider, int32_t* outputTechnology,
                               int32_t* preferredWidth, const std::string& gdiName, int32_t* scaling,
                               int32_t* preferredHeight);
// Rotates the display's target (DISPLAYCONFIG_ROTATION: 1 identity, 2 90 degrees) and applies
// every active path with SDC_APPLY | SDC_USE_SUPPLIED_DISPLAY_CONFIG.
void QVCCDRotateVirtualExtendDisplay(zelnor::platform::DisplayProvider& provider, const std::string& gdiName,
                                     int32_t rotation);
