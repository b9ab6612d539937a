// The screen and cursor threads' send of one packet on their own connection, with the retries
// both share. A packet counts as sent when all of it went out and no reconnect was asked for
// (m_bDataReconnect or m_bCursorReconnect). Otherwise the retry count goes up and the packet is
// tried again 100 ms later; a count above 7 ends the thread (a packet is tried at most 8 times).
// The rest of a packet that stopped part way goes first, so the stream stays framed.
//
// Between tries:
// - a reconnect request reconnects the usbmuxd port;
// - with a USB tablet, from the third retry on, a usbmuxd tablet whose last error says the
//   connection was interrupted, would block or was aborted is reconnected; an adb tablet only
//   waits;
// - without one, a PC that lost its network ends the thread at once.
// A reconnect closes the replaced descriptor and sends the whole packet on the new one; when it
// fails the thread ends. The retry count runs on over packets and goes back to 0 after a
// packet that went out.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <span>

#include "srv_thread.h"
#include "srv_writer.h"

// The ports of the tablet's screen and cursor connections, reached again through usbmuxd.
inline constexpr uint16_t kSrvUsbmuxdDataPort = 5113;
inline constexpr uint16_t kSrvUsbmuxdCursorPort = 5116;

// What the send asks of the main dialog. The functions run on the sending thread.
struct SrvSendRetryLinks {
  const wchar_t* tag = L"DataThread";    // the log lines' "[tag]"
  const wchar_t* what = L"screen data";  // "error: send <what>, ..."
  uint16_t usbmuxdPort = kSrvUsbmuxdDataPort;
  std::function<bool()> takeReconnect;       // the one-shot request, cleared: true once per request
  std::function<bool()> usbDeviceConnected;  // m_fUSBDeviceConnected
  std::function<int()> activeDeviceType;     // m_active_device_type: 1 usbmuxd
  std::function<int()> activeDeviceId;       // m_active_device_id
  // GetUSBMUXDDeviceRecord: the index of the device's record, or -1 when there is none.
  std::function<int(int deviceId)> getUSBMUXDDeviceRecord;
  // A new usbmuxd connection to the port of the device: its descriptor, or -1.
  std::function<int(int deviceId)> connectUsbmuxdPort;
  std::function<bool()> online;  // InternetGetConnectedStateEx
  std::chrono::milliseconds gap{100};
};

class SrvRetryingSender {
 public:
  static constexpr int kMaxRetry = 7;

  // The writer holds the thread's connection; run gives the waits between tries an end.
  // A send that waits for room ends when the thread is asked to stop.
  SrvRetryingSender(SrvThreadRun& run, SrvConnectionWriter& writer, const SrvSendRetryLinks& links)
      : run_(run), writer_(writer), links_(links) {
    writer_.SetStopFd(run.StopFd());
  }

  // Sends the packet; false when the thread must end (the caller posts the disconnect, unless
  // the thread was asked to stop).
  bool Send(std::span<const uint8_t> packet);
  // After a rebuild of the stream the count starts again.
  void ResetRetries() { retry_ = 0; }

 private:
  bool Reconnect();

  SrvThreadRun& run_;
  SrvConnectionWriter& writer_;
  const SrvSendRetryLinks& links_;
  int retry_ = 0;
};
