// The server's screen stream: while a tablet is connected, DataThread captures the shown area,
// converts it to YUV 4:2:0, encodes it as MPEG-4 Part 2 and writes each frame as a
// VELMAR_DATA_SCREEN or VELMAR_DATA_SCREEN_EX packet on the tablet's data connection. It paces
// itself after every frame and keeps the statistics the engineering dialog and the main window
// show.
//
// The thread reads the main dialog's state through SrvScreenHost and writes its statistics into
// SrvScreenState; both are shared with the window by shared_ptr. It runs only while the frame
// gate (g_Screen_Encode_Event) is set and resets g_Screen_Encode_Done_Event while a frame is in
// work. Its body runs as a SrvThread; the data connection's descriptor comes in the record's
// hSocket and goes back there when the thread ends.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>

#include "srv_post.h"
#include "srv_thread.h"

namespace zelnor::platform {
class ScreenCapturer;
class SharedObjects;
}  // namespace zelnor::platform

// Room kept free in front of every encoded frame: the SCREEN_EX header and preamble.
inline constexpr size_t kSrvScreenHeadRoom = 38;

// Writes the packet head of an n-byte frame into the kSrvScreenHeadRoom bytes before it: for
// SCREEN_EX the 10-byte header (length n + 28), width, height, 16 zero bytes and n; otherwise
// the 10-byte header (length n) alone. Returns where in room the packet starts.
size_t SrvWriteScreenHead(uint8_t* room, bool screenEx, uint32_t n, uint32_t width, uint32_t height);

// The pacing after a sent frame.
struct SrvPacingSettings {
  bool useFixedDelay = false;
  int fixedDelay = 0;
  bool useFrameLimit = false;
  int frameLimit = 0;  // frames per second aimed at; not above 0 counts as no limit
};
struct SrvPacingState {
  int pacingSleep = 0;
  int extraDelay = 0;
  int extraDelayCount = 0;
};
// The milliseconds to sleep after a frame that took elapsedMs, with the tablet's queue count:
// the fixed delay alone, or what is left of the frame period plus the extra delay. Updates
// state as the frame's pacing does.
int SrvPaceFrame(const SrvPacingSettings& settings, int elapsedMs, int queueCount, SrvPacingState* state);

// The capture back-ends.
enum class SrvScreenBackend {
  kGdi,    // the desktop copy of the area (platform/capture's ScreenCapturer)
  kXpdm,   // the mirror driver's buffer, used as it is
  kKmdod,  // the display-only driver's 2560 x 2560 buffer, the area centred in it
};
// At a rebuild: the driver back-ends only for the virtual screen, by Windows version (the
// sysinfo profile's, read each time).
SrvScreenBackend SrvChooseScreenBackend(bool virtualScreen);

inline constexpr int kSrvKmdodSide = 2560;
// Copies the width x height area centred in the display-only driver's buffer (rows 2560 * 4
// bytes apart) into dst, row by row. false (logged) for an area wider or higher than 2560.
bool SrvCopyKmdodArea(const uint8_t* driverBuffer, int width, int height, uint8_t* dst);

// The largest area nxvdrsvc's screen buffer holds: 25 MiB.
inline constexpr size_t kSrvSvcScreenBufBytes = 0x1900000;
// The secure desktop's picture of (x, y, width, height), copied by nxvdrsvc through its named
// objects (2000 ms for the answer). FALSE (logged) when an object is missing, the wait fails or
// times out, or the area does not fit the service's buffer.
int QVSvcCopyScreenBuff(zelnor::platform::SharedObjects& objects, uint8_t* dst, int32_t x, int32_t y, int32_t width,
                        int32_t height);

// The area streamed: top-left on the virtual desktop (relative to the primary) and its size.
struct SrvScreenArea {
  int32_t x = 0, y = 0;
  uint16_t width = 0, height = 0;
};

// What the thread reads of the main dialog. Called on the data thread.
class SrvScreenHost {
 public:
  virtual ~SrvScreenHost() = default;
  // m_DeviceWidth/Height and m_DevicePosX/Y; when either size is 0, the first display's
  // (written back into the members).
  virtual SrvScreenArea Area() = 0;
  // m_bReset_DispPosition, cleared when it was set.
  virtual bool TakeResetRequest() = 0;
  virtual bool IsVirtualScreen() = 0;  // m_bIsVirtualScreen
  virtual bool SecureDesktop() = 0;    // m_bSecureDesktop
  virtual bool ScreenEx() = 0;         // bit 2 of the tablet's client_extra
  virtual int Qmin() = 0;              // m_qmin
  virtual int GopSize() = 0;           // m_gop_size
  virtual bool CursorFix() = 0;        // m_Opt_CursorFix
  virtual int ClientQueueCount() = 0;  // m_nClientQueueCount
  // m_bDataReconnect, cleared when it was set.
  virtual bool TakeDataReconnect() = 0;
  virtual bool UsbDeviceConnected() = 0;  // m_fUSBDeviceConnected
  virtual int ActiveDeviceType() = 0;     // m_active_device_type: 1 usbmuxd
  virtual int ActiveDeviceId() = 0;       // m_active_device_id
  // GetUSBMUXDDeviceRecord: the index of the usbmuxd device's record, or -1 when there is none.
  virtual int GetUSBMUXDDeviceRecord(int deviceId) = 0;
  // A new usbmuxd connection to port 5113 of the device: its descriptor, or -1.
  virtual int ConnectUsbmuxdDataPort(int deviceId) = 0;
  // InternetGetConnectedStateEx: the PC has a connection.
  virtual bool Online() = 0;
  // GetScreenBuff_XPDM, GetScreenBuff_KMDOD: the driver's frame buffer, null when there is none.
  virtual const uint8_t* ScreenBuffXpdm() = 0;
  virtual const uint8_t* ScreenBuffKmdod() = 0;
  // The root window's position of the virtual desktop's (0, 0): the primary's root position.
  virtual void RootOrigin(int32_t* x, int32_t* y) = 0;
};

// The engineering dialog's tunables and the thread's statistics, shared by the window and the
// thread.
struct SrvScreenState {
  std::atomic<bool> m_bUseFixedDelay{false};
  std::atomic<int> m_nFixedDelay{0};
  std::atomic<bool> m_bUseFrameLimit{false};
  std::atomic<int> m_nFrameLimit{0};

  std::atomic<int> m_nPacingSleep{0};
  std::atomic<int> m_nExtraDelay{0};
  std::atomic<int> m_nExtraDelayCount{0};
  std::atomic<int> m_nFrameElapsed{0};
  std::atomic<int> m_nLastFrameBytes{0};
  std::atomic<uint64_t> m_nFrameCount{0};

  // m_strDataSize; empty while no frame was sent.
  std::string DataSize() const;
  void SetDataSize(std::string text);

 private:
  mutable std::mutex mu_;  // a leaf lock
  std::string dataSize_;
};

// The program's two counters of the screen stream, never reset.
uint64_t SrvScreenTotalBytes();
uint64_t SrvScreenTotalFrames();

// The tunnel's stream 1 write: 1 when written.
using SrvScreenStreamWrite = std::function<int(std::span<const uint8_t> packet)>;

struct SrvScreenThreadSetup {
  std::shared_ptr<SrvScreenHost> host;
  std::shared_ptr<SrvScreenState> state;
  std::shared_ptr<SrvWindowPoster> poster;
  // Made on the thread at its start and after it lost its X connection; null: the platform's.
  std::function<std::unique_ptr<zelnor::platform::ScreenCapturer>()> makeCapturer;
  // The secure desktop's objects; null: the platform's.
  std::shared_ptr<zelnor::platform::SharedObjects> sharedObjects;
  SrvScreenStreamWrite streamWrite;  // set for a tunnel client
  // The clock of the frame timings, in milliseconds.
  std::function<double()> nowMs;
  std::chrono::milliseconds retryGap{100};
  // How long one send waits for the connection to take more bytes.
  std::chrono::milliseconds sendTimeout{15000};
  std::chrono::milliseconds rebuildPause{50};
};

// The thread body. Ends when the run flag is cleared, or after a failure with
// UM_SRV_CLOSESOCKET_FROM_WT posted.
void SrvDataThread(SrvThreadRun& run, const SrvScreenThreadSetup& setup);
