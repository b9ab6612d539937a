// The keep-alive: CheckConnectionThread sends the keep-alive notification once a period
// while the tablet is off its display page, and ends at the first send that fails.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "srv_post.h"
#include "srv_thread.h"
#include "srv_writer.h"

// SendNoti_CheckConnection on a connection's writer: the 10-byte NOTIFICATION/SRV_CHECKCONNECTION.
// 0 when it went out whole; 3 otherwise, after posting UM_SRV_CLOSESOCKET_FROM_WT.
int SendNoti_CheckConnection(SrvConnectionWriter& writer, SrvWindowPoster& poster);

// The thread body: the first send one period after the start.
void CheckConnectionThread(SrvThreadRun& run, const std::function<int()>& send, std::chrono::milliseconds period);

// The keep-alive thread as the main dialog holds it (m_pThread_CheckConnection). Window
// thread only; `send` runs on the keep-alive thread and must own what it uses.
class SrvCheckConnection {
 public:
  static constexpr std::chrono::milliseconds kPeriod{1000};
  static constexpr std::chrono::milliseconds kStopTimeout{5000};

  // send: the dialog's SendNoti_CheckConnection, 0 sent, 3 failed.
  explicit SrvCheckConnection(std::function<int()> send, CVelmar_SrvDlg* owner = nullptr,
                              std::chrono::milliseconds period = kPeriod,
                              std::chrono::milliseconds stopTimeout = kStopTimeout);

  void StartThread_CheckConnection();
  SrvThread::StopResult StopThread_CheckConnection();
  // Whether a started thread still runs ("start it when it is not running").
  bool Running() const { return thread_.Running(); }

  const SrvThread& Thread() const { return thread_; }

 private:
  const std::function<int()> send_;
  const std::chrono::milliseconds period_;
  SrvThread thread_;
};
