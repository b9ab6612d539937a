// The virtual display drivers and the placement of the virtual monitor, without the window:
// opening the driver's device, switching the monitor on and off, its frame buffer, the start-up
// clean-up, the primary role, desktop composition; the display records of the server
// information, the arrangement list, the stored attach position and the attach itself.
//
// The main dialog inherits SrvDisplayMembers, so the members keep their names there. What the
// display code reads of the dialog's other parts (options, the tablet's description, the USB
// state, the "Display" button) comes through SrvDisplayLinks. Window thread only; the frame
// buffer queries also run on the screen thread, one at a time with the window's requests.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "devio/devio.h"
#include "display/display.h"
#include "srv_flags.h"
#include "srv_monitors.h"
#include "velmar/velmar_protocol.h"


struct SrvOptionMembers;
struct SrvRequestMembers;

// The driver classes by the Windows version the server runs on.
enum class SrvDriverClass {
  Xddm,  // 5.x and 6.0: the mirror driver
  Wddm,  // 6.1: nxvdrwddm
  Kdod,  // 6.2 and later: the display-only driver
};

inline constexpr const char* kSrvXddmDeviceId = "ACPI\\NXVDRXDisp";
inline constexpr const char* kSrvWddmDeviceId = "ACPI\\NXVDRWDDM";
inline constexpr const char* kSrvKdodDeviceId = "ACPI\\NXVDRKDOD";

// ChangeDisplaySettingsEx's results.
inline constexpr int DISP_CHANGE_SUCCESSFUL = 0;
inline constexpr int DISP_CHANGE_FAILED = -1;

// The mirror driver's surface: the 12-byte SET_RESOLUTION input.
struct SrvSurfaceInfo {
  int32_t width = 0;
  int32_t height = 0;
  int32_t bitsPerPixel = 0;
};
static_assert(sizeof(SrvSurfaceInfo) == 12);

// A monitor box of the arrangement dialog, in the dialog's coordinates.
struct SrvBoxRect {
  int32_t left = 0, top = 0, width = 0, height = 0;
  int32_t right() const { return left + width; }
  int32_t bottom() const { return top + height; }
  bool operator==(const SrvBoxRect&) const = default;
};

// One display of the arrangement list. The arrangement geometry (ax, ay, aw, ah) starts equal
// to the first; the arrangement dialog edits it.
struct _DISP_INFO {
  int32_t x = 0, y = 0, width = 0, height = 0;
  int32_t bitsPerPixel = 32;
  std::string deviceKey;
  std::string deviceId;
  // Work flags of the arrangement dialog's position resolution.
  int32_t xPlaced = 0, yPlaced = 0;
  int32_t ax = 0, ay = 0, aw = 0, ah = 0;
  // The arrangement dialog's monitor box (0 to 5) and where it is drawn; -1 in the main
  // dialog's list.
  int box = -1;
  SrvBoxRect boxRect;
};

// The list's record of an adapter on the desktop: its current mode, the arrangement geometry
// the same, 32 bits per pixel.
std::unique_ptr<_DISP_INFO> SrvDispInfoOf(const zelnor::platform::DisplayAdapter& adapter);

// The result of ReadyToExtendDisp: ok 1, or 0 with 4 (no device), 5 (no surface), 7 (no attach).
struct SrvExtendResult {
  uint8_t ok = 0;
  int32_t error = 0;
};

struct SrvDisplayLinks {
  SrvOptionMembers* options = nullptr;
  SrvRequestMembers* tablet = nullptr;
  // A USB tablet holds the connection (m_fUSBDeviceConnected).
  std::function<bool()> usbConnected;
  // The main dialog's "Display" button enabled after an attach. May be empty.
  std::function<void()> enableDisplayButton;
  // The pause between attach tries and after a detach.
  std::function<void(int ms)> sleep;
  // The screen thread runs (m_pThread_Data). May be empty: it does not.
  std::function<bool()> dataThreadRunning;
  // Waits up to the period for g_Screen_Encode_Done_Event; true when it is set. Empty: the
  // program's event.
  std::function<bool(std::chrono::milliseconds)> waitFrameDone;
  // SendNoti_ChangeDisp: SRV_STATUS_CHANGED to the tablet. May be empty.
  std::function<int()> sendNotiChangeDisp;
  // Posts UM_SRV_EXTEND2_FALLBACK to the main window. May be empty.
  std::function<void()> postExtend2Fallback;
};

struct SrvDisplayMembers : SrvMonitorMembers {
  SrvDisplayMembers();
  ~SrvDisplayMembers();
  SrvDisplayMembers(const SrvDisplayMembers&) = delete;
  SrvDisplayMembers& operator=(const SrvDisplayMembers&) = delete;

  // The Windows version (Get_OS_Version) and the flags byte.
  uint32_t m_OS_Ver_major = 0;
  uint32_t m_OS_Ver_minor = 0;
  uint32_t m_OS_Ver_edition = 0;
  SrvFlagsByte m_SrvFlags;
  int m_fExtend2Enabled = 0;

  // The driver's device: 0 until opened, kInvalidDevHandle after a failed open.
  zelnor::platform::devio::DevHandle m_hDispDev = 0;
  SrvSurfaceInfo m_SurfaceInfo;
  // The driver's frame buffer, mapped into this process; null until the driver told it.
  uint8_t* m_pScreenBuff = nullptr;
  int m_fDisplayDriverAvailable = 0;
  int m_bEnableDwm = 0;
  int32_t m_nAttachPosX = 0;
  int32_t m_nAttachPosY = 0;
  std::vector<std::unique_ptr<_DISP_INFO>> m_arrDispInfo;

  // The streamed area. The screen thread reads it while the frame gate is open and clears
  // m_bReset_DispPosition once it has read it again; m_DeviceMonitorIndex is the tablet's.
  std::atomic<uint16_t> m_DeviceWidth{0};
  std::atomic<uint16_t> m_DeviceHeight{0};
  std::atomic<int32_t> m_DevicePosX{0};
  std::atomic<int32_t> m_DevicePosY{0};
  std::atomic<int> m_bIsVirtualScreen{0};
  std::atomic<int> m_bReset_DispPosition{0};
  // Display changes are not handled while a SET_RESOLUTION or DISP_EXTEND is answered, nor
  // before START.
  int m_bIsSendResp_SetResol = 0;
  int m_bBlock_WM_ChangeDisp = 1;

  SrvDisplayLinks m_links;

  // The display system; created on first use (null when there is none: no display then).
  zelnor::platform::DisplayProvider* Display();
  // Replaces the display system (tests).
  void SetDisplayProvider(std::unique_ptr<zelnor::platform::DisplayProvider> provider);

  // --- The driver ---
  SrvDriverClass DriverClass() const;
  bool IsStarterEdition() const;
  BOOL CreateMiniHandle();
  BOOL SetSurface();
  BOOL DispDevDevloctl(uint32_t* returned, zelnor::platform::devio::DevHandle device, uint32_t code, const void* in,
                       uint32_t inSize, void* out, uint32_t outSize);
  uint8_t* GetScreenBuff_KMDOD();
  uint8_t* GetScreenBuff_XPDM();
  BOOL DetachDevice();
  void CheckAttachedDevice();
  BOOL ResetPrimaryDisplayUsingDeviceID(const std::string& deviceId);
  void Disable_dwm();
  void Enable_dwm();
  int ResetDisplay();
  static void CheckRetCode_AttachDevice(int code);
  std::string GetOurDeviceID() const;
  static BOOL IsVirtualDisplay(const std::string& text);
  BOOL IsDisplayDriverAvailable();
  static BOOL IsKdodDeviceID(const std::string& id);
  static BOOL IsWddmDeviceID(const std::string& id);
  BOOL IsPrimaryDisplayDevice(const std::string& id);
  // Closes the device when it is open and forgets it (STOP, CloseProgram).
  void CloseDispDev();

  // --- Records and placement ---
  int GetServerMonitorInfo();
  // The GET_SRV_INFO body; streamingMode is the engineering dialog's.
  __SRV_SETTING_INFO GetServerSetting(uint8_t streamingMode);
  // Marks the extend-mode outputs of a GET_SRV_INFO body ("[VEXT]" before the name).
  void ChangeDispDeviceID(__SRV_SETTING_INFO& body);
  // An output of the PC that Windows drives in extend mode without a monitor.
  BOOL IsVirtualExtendDisplay(const std::string& deviceId, const std::string& gdiName, int count);
  void GetMonitorInfo_DisplaySet();
  _DISP_INFO* GetOurDisp();
  int GetOurMonitorIndex() const;
  BOOL IsMonitorLayoutChanged();
  void GetRightMostPosition(int32_t* x, int32_t* y);
  void AttachPosition_CheckReg(int32_t* x, int32_t* y);
  // Stores the position; a failed write puts the right-most position into x and y.
  void AttachPosition_SetReg(int32_t* x, int32_t* y);
  void SaveExtendDisplayPosition();
  BOOL IsSafePosition();
  int Check_ExtendStatus();
  BOOL AttachDevice();
  SrvExtendResult ReadyToExtendDisp();

  // --- The tablet's extend requests and display changes (srv_extend.cpp) ---
  // Resets g_Screen_Encode_Event and, while the screen thread runs, waits up to 1500 ms for the
  // frame in work; the wait is logged under the routine's name, a time-out does not stop the
  // change. Returns the wait's result (0 done, 258 timed out, -1 no wait).
  int CloseScreenGate(const wchar_t* routine);
  void OpenScreenGate();
  // DISP_EXTEND and SET_RESOLUTION: {1, 0} or {0, 3}.
  VELMAR_RESPONSE_RESULT SetExtendScreen(const DISP_EXTEND& request);
  VELMAR_RESPONSE_RESULT SetResolution(const RESOLUTION_INFO& request);
  // WM_DISPLAYCHANGE: 1 when the change was handled (the tablet told), else 0.
  int OnChangeDisplay();
  void UpdateScreenPosition();
  // Windows' extend topology on or off; TRUE when it was switched.
  BOOL ProcessExtend2(int on);
  // The display steps after a CONFIRMATION answered {1, 0}: the driver check, extend mode and
  // the virtual monitor.
  void AdmissionExtendStep();
  // At a disconnect: Windows' extend mode left when it was in use, the display settings reset.
  void LeaveExtend2();
  // The virtual monitor attached at a new extend and streamed size; FALSE with both sizes as
  // they were when the attach fails.
  BOOL AttachAtSize(int width, int height);
  // A size the display mode setting knows for the kind (landscape: width at least height).
  BOOL CheckInvalidDispMode(int deviceType, int width, int height, bool landscape) const;

 private:
  std::unique_ptr<zelnor::platform::DisplayProvider> m_pDisplay;
  bool m_bDisplayAsked = false;
};
