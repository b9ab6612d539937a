// The extra monitor: the virtual display (the display control library's monitor) and the
// extend mode (the desktop extended onto an output without a monitor), and the
// display-configuration queries behind both, on the display service's configuration model.
//
// Enabling and disabling take the display lock themselves (through the display-change
// handling): never call them with it held. The resolution change is called without it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "display/display.h"
#include "zelnorlib/zelnorlib.h"

struct _DISP_INFO;

// The display control library's results as ZELNOR_ERROR: 0 and -1..-7 as they are, others -1.
int ZelnorCore_Convert_NXVDRDISP_ERROR_to_ZELNOR_ERROR(int dispError);

// 0, or the converted error of NXVDRDispEnable.
int ZelnorCore_Display_EnableVirtualDisplay(uint16_t width, uint16_t height);
// 0, or -1 when the topology was not switched back or the monitor not detached; the display
// settings are re-applied and the list rebuilt in every case.
int ZelnorCore_Display_DisableVirtualDisplay();
bool ZelnorCore_Display_IsEnabledVirtualDisplay();
// 0 once the list holds the extra monitor; -1 after 50 tries 100 ms apart.
int ZelnorCore_Display_FindVirtualDisplay();

// Fills the caller's record (nothing for null). The record that travels with the OPTION
// notification is the caller's malloc'ed one; the receiver frees it.
void ZelnorCore_Display_GetExtendMode(uint8_t virtualExtend, GET_EXTEND_MODE* record);
bool ZelnorCore_Display_IsPossibleUseVExtDisplay();
bool ZelnorCore_Display_IsSupportedOSUseVExtDisplay();
// on 1: single display to the extend topology; on 0: back to the internal one. 1 done, 0 not.
int ZelnorCore_Display_ProcessVExtDisplay(int on);

bool ZelnorCore_Display_IsVext(const std::shared_ptr<_DISP_INFO>& display, int count);
bool ZelnorCore_Display_IsVddm(const std::shared_ptr<_DISP_INFO>& display);
// The first virtual display of the list (under the list mutex), or empty.
std::shared_ptr<_DISP_INFO> ZelnorCore_Display_FindVddm();
// True when an adapter of the system's virtual display drivers is present and started.
bool ZelnorCore_Display_IsDisplayDriverAvailable();
// The monitor device interface of a display: false when it has none (no monitor attached).
bool ZelnorCore_Display_GetDeviceInterface(const char16_t* deviceName, std::u16string* out);

void ZelnorCore_Display_getWindowsOSVersion(uint32_t* major, uint32_t* minor, uint32_t* edition);
int ZelnorCore_Display_NXVDRDispCleanUp();
// At the core's end: the extend mode, when a tablet still has it on, is switched off (its
// output goes).
void ZelnorCore_Display_EndVExtDisplay();
// Re-applies the stored display settings (ChangeDisplaySettings with CDS_RESET_EX).
int ZelnorCore_Display_ResetDisplaySettings();
// 1 the first time (creates "reset_primary" = 1), else 0.
int ZelnorCore_Display_IsFirstConnect();

// Rotates the extend-mode display or sets the virtual display's mode, then waits for the
// display-change handling, at most kDisplayChangeWaitMs (it holds the processing lock).
// 0 once the change was handled, -1 on time-out.
inline constexpr int kDisplayChangeWaitMs = 5000;
int ZelnorCore_Display_MakeExtendedDisplayResolutionChange_and_WaitUntil_DISPLAYCHANGED(
    const std::shared_ptr<_DISP_INFO>& display, int extendMode, uint16_t width, uint16_t height);

// Display-configuration functions. Results: 0, a Windows error, or -1 when a function is missing.
int QVCCDCheckTopologyMode(int32_t* activePathsCnt, int32_t* topologyMode);
bool QVCCDGetDisplayTargetInfo(const char16_t* deviceName, int32_t* scaling, int32_t* outputTechnology,
                               int32_t* preferredWidth, int32_t* preferredHeight);
int QVCCDIsVirtualExtendDisplay(const char16_t* deviceName);
// rotation 1 landscape, 2 portrait.
void QVCCDRotateVirtualExtendDisplay(const char16_t* deviceName, int rotation);
int CCDQueryDisplayConfig(uint32_t* pathCount, std::vector<zelnor::platform::DisplayConfigPath>* paths,
                          uint32_t* modeCount);
