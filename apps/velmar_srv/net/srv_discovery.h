// Discovery: BroadcastThread answers a tablet's probe on UDP 5111 with BROADCAST_DATA.
//
// The probe is the datagram read as a NUL-terminated string of at most 7 bytes: "VELMAR" and
// "VELMAR\0" are answered, anything else is logged and ignored, a longer datagram too. A reply
// that cannot be sent is logged and the thread goes on. Only a failing socket is made anew,
// three times at most; then the thread ends.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "srv_flags.h"
#include "srv_thread.h"
#include "velmar/velmar_protocol.h"

// What the reply tells about the server. The window thread keeps it up to date; the discovery
// thread reads it for each reply.
class SrvBroadcastInfo {
 public:
  static constexpr size_t kMaxNameUnits = 15;

  // flags: the cell of m_SrvFlags, read as it is for each reply.
  explicit SrvBroadcastInfo(std::shared_ptr<const SrvFlagsByte::Cell> flags);

  // The computer name; what lies beyond kMaxNameUnits units is cut.
  void SetComputerName(std::u16string_view name);
  void SetOsVersion(uint8_t major, uint8_t minor);

  BROADCAST_DATA Reply() const;

 private:
  const std::shared_ptr<const SrvFlagsByte::Cell> flags_;
  mutable std::mutex mu_;  // guards the fields below; a leaf lock
  std::u16string name_;
  uint8_t major_ = 0;
  uint8_t minor_ = 0;
};

// Writes a reply to the log before it is sent (the packet dump, verbose log only); called on
// the discovery thread.
using SrvReplyDump = std::function<void(const BROADCAST_DATA& reply)>;

// The thread body, with the thread's own UDP socket in the record's hSocket while it runs.
void BroadcastThread(SrvThreadRun& run, const std::shared_ptr<const SrvBroadcastInfo>& info, uint16_t port,
                     const SrvReplyDump& dump);

// The discovery thread as the main dialog holds it (m_pThread_BC). Window thread only.
class SrvDiscovery {
 public:
  static constexpr std::chrono::milliseconds kStopTimeout{5000};

  explicit SrvDiscovery(std::shared_ptr<const SrvBroadcastInfo> info, SrvReplyDump dump = {},
                        CVelmar_SrvDlg* owner = nullptr, uint16_t port = VELMAR_DISCOVERY_PORT,
                        std::chrono::milliseconds stopTimeout = kStopTimeout);

  // Stops a running thread, then starts one.
  void StartThread_Broadcast();
  SrvThread::StopResult StopThread_Broadcast();

  const SrvThread& Thread() const { return thread_; }

 private:
  const std::shared_ptr<const SrvBroadcastInfo> info_;
  const SrvReplyDump dump_;
  const uint16_t port_;
  SrvThread thread_;
};
