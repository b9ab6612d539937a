// The watch for changes of the PC's IP addresses: IpChangeCheckThread waits for one change
// (platform/net's address-change wait: netlink, or the sim backend), posts UM_SRV_IP_CHANGED
// and ends. The window restarts the watch after each change it handles.
#pragma once

#include <chrono>
#include <memory>

#include "net/addr_change.h"
#include "srv_post.h"
#include "srv_thread.h"

// The thread body: waits once on the armed wait.
void IpChangeCheckThread(SrvThreadRun& run, zelnor::platform::net::AddrChangeWait& wait, SrvWindowPoster& poster);

// The IP-change watch as the main dialog holds it (m_pThread_IPChangeNoti). Window thread only.
class SrvIpChangeWatch {
 public:
  static constexpr std::chrono::milliseconds kStopTimeout{5000};

  explicit SrvIpChangeWatch(std::shared_ptr<SrvWindowPoster> poster, CVelmar_SrvDlg* owner = nullptr,
                            std::chrono::milliseconds stopTimeout = kStopTimeout);

  // Stops a running watch, arms a new wait and starts the thread on it. false when the wait
  // cannot be armed (logged): no thread runs then. The dialog's own steps before it (the
  // network status, the Google login) are the dialog's.
  bool StartThread_IpChangeCheck();
  // signal: the wait is woken (a restart); otherwise it is cancelled (the program's end).
  // Both end the thread; only the log lines differ.
  SrvThread::StopResult StopThread_IpChangeCheck(bool signal);

  const SrvThread& Thread() const { return thread_; }

 private:
  const std::shared_ptr<SrvWindowPoster> poster_;
  std::shared_ptr<zelnor::platform::net::AddrChangeWait> wait_;  // shared with the thread
  SrvThread thread_;
};
