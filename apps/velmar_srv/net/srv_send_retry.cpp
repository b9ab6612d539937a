/*
 * Sends one packet at a time for a worker thread, repeating it through
 * SrvConnectionWriter::SendRest until it is out, the retries run out or the thread is asked to
 * stop. Send keeps the offset already sent, so a retry continues where the last try stopped, and
 * calls Reconnect when the connection has to be replaced.
 */
#include "srv_send_retry.h"

#include <unistd.h>

#include <cerrno>

#include "srv_log.h"

bool SrvRetryingSender::Reconnect() {
  const int deviceId = links_.activeDeviceId();
  // The device is looked up before the old connection is touched, so a missing record leaves that
  // one attached.
  const int ret = links_.getUSBMUXDDeviceRecord(deviceId);
  if (ret < 0) {
    WriteLog(L"[%s] GetUSBMUXDDeviceRecord, ret: %d, device_id: %d\n", links_.tag, ret, deviceId);
    return false;
  }
  // Detached before it is closed, so the writer never holds a descriptor number the system may
  // hand out again. If the new connection fails, the writer stays without one.
  const int old = writer_.Detach();
  if (old >= 0) ::close(old);
  const int fd = links_.connectUsbmuxdPort(deviceId);
  if (fd < 0) {
    WriteLog(L"[%s] info: port: %d, reconnect error\n", links_.tag, links_.usbmuxdPort);
    return false;
  }
  WriteLog(L"[%s] info: port: %d, reconnect success\n", links_.tag, links_.usbmuxdPort);
  writer_.Attach(fd);
  return true;
}

bool SrvRetryingSender::Send(std::span<const uint8_t> packet) {
  size_t sent = 0;
  for (;;) {
    int err = 0;
    const SrvConnectionWriter::Result r = writer_.SendRest(packet, &sent, &err);
    // Taken on every pass, as taking clears the request. A packet that went out whole is still
    // sent again when a reconnect was asked for.
    const bool reconnect = links_.takeReconnect();
    if (r == SrvConnectionWriter::Result::kSent && !reconnect) {
      retry_ = 0;
      return true;
    }
    if (!run_.KeepRunning()) return false;  // asked to stop: no retry
    ++retry_;
    WriteLog(L"[%s] error: send %s, length: %d, ret: %d, lastError: 0x%08x (%d), retrycnt: %d, reconnect: %d\n",
             links_.tag, links_.what, static_cast<int>(packet.size()), static_cast<int>(sent), err, err, retry_,
             reconnect ? 1 : 0);
    // Seven failures in a row are followed by another try; the eighth makes retry_ 8 and ends the
    // sending.
    if (retry_ > kMaxRetry) {
      WriteLog(L"[%s] error: end of retry, retrycnt: %d, lastError: 0x%08x (%d)\n", links_.tag, retry_, err, err);
      return false;
    }
    bool reconnectNow = reconnect;
    if (!reconnect && links_.usbDeviceConnected()) {
      if (retry_ >= 3) {
        const int type = links_.activeDeviceType();
        WriteLog(L"[%s] m_active_device_type : %d\n", links_.tag, type);
        // The writer reports a connection that took no more bytes within its time-out as
        // ETIMEDOUT: the would-block of a send that cannot go on.
        const bool wouldBlock = err == EAGAIN || err == EWOULDBLOCK || err == ETIMEDOUT;
        // Other errors, and other device types, leave the connection in place and only wait for
        // the next try.
        reconnectNow = type == 1 && (err == EINTR || wouldBlock || err == ECONNABORTED);
      }
    } else if (!reconnect && !links_.online()) {
      WriteLog(L"[%s] error: InternetGetConnectedStateEx, fRet: %d, dwFlag: %d\n", links_.tag, 0, 0);
      return false;
    }
    if (reconnectNow) {
      if (!Reconnect()) return false;
      sent = 0;  // the whole packet goes on the new connection
    }
    if (!run_.Sleep(links_.gap)) return false;
  }
}
