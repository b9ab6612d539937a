// The cursor thread: every m_nCursorRepeatRate ms, while the frame gate is open, it tells the
// tablet whether the PC's cursor lies in the shown area, where in it, and which of the 14
// standard shapes it has (VELMAR_DATA_CUR_POSITION on the cursor connection). The tablet draws
// the cursor itself; no images are sent.
//
// The cursor comes from platform/cursor. When that read fails (its X connection is lost: on the
// PC, the secure desktop), the thread asks nxvdrsvc (QVGetCursorInfo) and says so in
// m_bSecureDesktop, which the screen thread reads. When the cursor enters the area the thread
// posts UM_SRV_CURSOR_STATE_CHANGED; the window thread then sends CURSOR_ENTERED on the
// control connection (SendCursorEntered).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>

#include "cursor/cursor.h"
#include "shm/shm.h"
#include "srv_bool.h"
#include "srv_frame_gate.h"
#include "srv_post.h"
#include "srv_send_retry.h"
#include "srv_thread.h"
#include "srv_writer.h"
#include "velmar/velmar_protocol.h"

inline constexpr uint32_t kSrvCursorKindOther = 255;
inline constexpr size_t kSrvCursorPacketBytes = VELMAR_HEADER_SIZE + sizeof(VelmarCursorPosition);
static_assert(kSrvCursorPacketBytes == 23);
// How long QVGetCursorInfo waits for the service's answer.
inline constexpr uint32_t kSrvSvcCursorWaitMs = 2000;

// The shown area: {m_DevicePosX, m_DevicePosY, + m_DeviceWidth, + m_DeviceHeight}; right and
// bottom are outside.
struct SrvCursorArea {
  int32_t x = 0, y = 0;
  uint32_t width = 0, height = 0;
};

// CURSORINFO as the thread uses it: the hot spot's desktop position and the cursor handle.
struct SrvCursorInfo {
  uint32_t flags = 0;
  zelnor::platform::cursor::CursorHandle hCursor = 0;
  int32_t x = 0, y = 0;
};

// GetCursorIndex: the handle's place among the 14 standard cursors, 255 for any other (the
// null handle of a transparent cursor too).
uint32_t SrvGetCursorIndex(zelnor::platform::cursor::CursorHandle handle);

// The payload for one read: inside {1, x - left, y - top, kind}; outside, or without a read
// (info null), {0, 0, 0, 255}.
VelmarCursorPosition SrvCursorPayload(const SrvCursorInfo* info, const SrvCursorArea& area);
// The 23 bytes of VELMAR_DATA_CUR_POSITION.
void SrvWriteCursorPacket(std::span<uint8_t, kSrvCursorPacketBytes> out, const VelmarCursorPosition& payload);

// The secure desktop's cursor through nxvdrsvc's named objects. FALSE when an object is missing
// and when the answer did not come within waitMs (logged): the caller then sends "outside".
BOOL QVGetCursorInfo(zelnor::platform::SharedObjects& objects, SrvCursorInfo* info,
                     uint32_t waitMs = kSrvSvcCursorWaitMs);

// CURSOR_ENTERED on the control connection (ProcessCursorStateChanged). Only logged when it
// fails.
SrvConnectionWriter::Result SendCursorEntered(SrvConnectionWriter& writer);

// The send links with the cursor thread's log texts and port; the functions are left to set.
inline SrvSendRetryLinks CursorSendLinks() {
  SrvSendRetryLinks links;
  links.tag = L"CursorThread";
  links.what = L"cursor data";
  links.usbmuxdPort = kSrvUsbmuxdCursorPort;
  return links;
}

// What the thread reads and writes of the main dialog. The functions run on the cursor
// thread; what they touch must outlive it.
struct SrvCursorLinks {
  std::function<SrvCursorArea()> area;        // re-read before every packet
  std::function<int()> repeatRateMs;          // m_nCursorRepeatRate
  std::function<bool()> win7OrLater;          // CheckOSVersion_Win7: only then the service is asked
  std::shared_ptr<std::atomic<uint8_t>> secureDesktop;  // m_bSecureDesktop
  // The sends and their retries: m_bCursorReconnect, the USB tablet, port 5116 through usbmuxd,
  // the PC's network. tag, what and usbmuxdPort are the cursor's own.
  SrvSendRetryLinks send = CursorSendLinks();
  // Set for a tunnel client: the write on the tunnel's stream 0, 1 when written.
  std::function<int(std::span<const uint8_t> packet)> streamWrite;
  std::shared_ptr<SrvWindowPoster> poster;
  SrvManualResetEvent* gate = &g_Screen_Encode_Event;
  // The cursor source; called again (at most once a second) while it gives none.
  std::function<std::unique_ptr<zelnor::platform::cursor::CursorSource>()> makeSource;
  std::shared_ptr<zelnor::platform::SharedObjects> objects;  // for QVGetCursorInfo
  uint32_t svcWaitMs = kSrvSvcCursorWaitMs;
};

// The thread body. It takes the descriptor handed over in the record's hSocket and puts it
// back there when it ends. A send that fails for good posts UM_SRV_CLOSESOCKET_FROM_WT and
// ends the thread.
void CursorThread(SrvThreadRun& run, const SrvCursorLinks& links);
