/*
 * Waits on a thread of its own for one address change and reports it to the window by a posted
 * message. Starting first stops the former watch, then arms a wait and hands it to the new thread.
 * Stopping cancels that same wait, which is why the object and the thread share its ownership.
 */
#include "srv_ip_watch.h"

#include "srv_log.h"

namespace net = zelnor::platform::net;

void IpChangeCheckThread(SrvThreadRun& run, net::AddrChangeWait& wait, SrvWindowPoster& poster) {
  WriteLog(L"[IpChangeCheckThread] ==>\n");
  // No flag test first: a stop cancels the wait for good, so a wait entered after it
  // returns at once.
  int error = 0;
  switch (wait.Wait(&error)) {
    case net::AddrChangeWait::Result::Changed:
      WriteLog(L"[IpChangeCheckThread] ip change signalled\n");
      // A watch that was stopped meanwhile reports nothing.
      if (run.KeepRunning()) poster.PostMessage(UM_SRV_IP_CHANGED, 0, 0);
      break;
    case net::AddrChangeWait::Result::Cancelled:
      WriteLog(L"[IpChangeCheckThread] wait cancelled (signalled by outside)\n");
      break;
    default:
      WriteLog(L"[IpChangeCheckThread] wait failed, lastError: %d\n", error);
      break;
  }
  WriteLog(L"[IpChangeCheckThread] <==\n");
}

SrvIpChangeWatch::SrvIpChangeWatch(std::shared_ptr<SrvWindowPoster> poster, CVelmar_SrvDlg* owner,
                                   std::chrono::milliseconds stopTimeout)
    : poster_(std::move(poster)),
      thread_({L"CVelmar_SrvDlg::StopThread_IpChangeCheck", L"m_pThread_IPChangeNoti", "IpChangeCheck"}, stopTimeout,
              owner) {}

bool SrvIpChangeWatch::StartThread_IpChangeCheck() {
  StopThread_IpChangeCheck(true);
  int error = 0;
  // Armed on the caller's thread, so that a failure can be returned from here before any thread
  // exists.
  std::shared_ptr<net::AddrChangeWait> wait = net::ArmAddrChangeWait(&error);
  if (!wait) {
    WriteLog(L"[CVelmar_SrvDlg::StartThread_IpChangeCheck] NotifyAddrChange, ret: %d\n", -1);
    WriteLog(L"[CVelmar_SrvDlg::StartThread_IpChangeCheck] WSAGetLastError, ret: %d\n", error);
    return false;
  }
  wait_ = wait;
  // The thread gets its own shares of the wait and the poster, because a stop drops wait_ whatever
  // the result.
  return thread_.Start([wait, poster = poster_](SrvThreadRun& run) { IpChangeCheckThread(run, *wait, *poster); });
}

SrvThread::StopResult SrvIpChangeWatch::StopThread_IpChangeCheck(bool signal) {
  SrvThread::StopOptions options;
  options.logWaitResult = true;
  options.wake = [this, signal] {
    // wait_ is empty before the first start, after a stop and when arming failed.
    if (!wait_) return;
    const int rc = wait_->Cancel();
    if (!signal) {
      // Cancel's 0 is logged as 1, any other result as 0.
      WriteLog(L"[CVelmar_SrvDlg::StopThread_IpChangeCheck] CancelIPChangeNotify, ret: %d\n", rc == 0 ? 1 : 0);
    }
  };
  // wake reads wait_, so the reset has to come after this call.
  const SrvThread::StopResult result = thread_.Stop(options);
  wait_.reset();  // the thread's own share closes it when the thread ends
  return result;
}
