// The main dialog's worker threads: their parameter record and the way every one of them is
// started and stopped.
//
// Start: the starter stops the thread first, then Start sets bRun and runs the body on a new
// thread. Stop: when bThreadFinished says the thread is not running, only a log line; else bRun
// is cleared, the thread is woken (its sleep, its pause, its stop descriptor, and what the
// stopper adds) and waited for up to the thread's time-out. A thread that does not end in time
// is let go ("thread not closed; terminate it"): it keeps what it holds (the record, its run
// state, what its body captured), ends at its next flag test and frees them then. A thread is
// never killed. Either way the thread object is gone afterwards.
//
// One SrvThread per thread kind, used by its owner's thread only (the window thread); the body
// runs on the new thread and must own, by value or shared_ptr, everything it touches.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

class CVelmar_SrvDlg;

// The parameter record of one thread kind, shared by the dialog and each thread it starts.
// The thread and its stopper read it at the same time: every field is atomic.
struct __THREAD_PARAM_INFO {
  std::atomic<CVelmar_SrvDlg*> owner{nullptr};
  std::atomic<int> hSocket{-1};  // a descriptor handed to the thread, -1 for none
  std::atomic<uint8_t> bRun{0};  // set by the starter, cleared by the stopper
  // 1 while no thread runs. Cleared when a thread is started (before it runs, so a stop that
  // follows the start at once still finds it), set when it ends.
  std::atomic<uint8_t> bThreadFinished{1};
};

// What one started thread shares with its starter. Its members are for the body.
class SrvThreadRun {
 public:
  SrvThreadRun(std::shared_ptr<__THREAD_PARAM_INFO> param, int stopFd);
  ~SrvThreadRun();
  SrvThreadRun(const SrvThreadRun&) = delete;
  SrvThreadRun& operator=(const SrvThreadRun&) = delete;

  __THREAD_PARAM_INFO& Param() const { return *param_; }

  // The flag test: bRun is set and this thread was not asked to stop. A thread that was let
  // go sees false here even when a newer thread has set bRun again.
  bool KeepRunning() const { return param_->bRun.load() != 0 && !stopRequested_.load(); }
  bool StopRequested() const { return stopRequested_.load(); }

  // Sleeps for the period, or less when the thread is asked to stop. Returns KeepRunning().
  bool Sleep(std::chrono::milliseconds period);

  // Becomes readable when the thread is asked to stop (an eventfd, for poll); never read.
  int StopFd() const { return stopFd_; }

  // Waits while the thread is suspended; returns at once once it is asked to stop.
  void PassGate();

 private:
  friend class SrvThread;

  void RequestStop();
  void SetPaused(bool paused);
  // The body has returned: bThreadFinished is set unless the thread was let go.
  void Finish();

  const std::shared_ptr<__THREAD_PARAM_INFO> param_;
  const int stopFd_;
  std::atomic<bool> stopRequested_{false};
  std::mutex mu_;  // guards the fields below; a leaf lock
  std::condition_variable changed_;
  bool paused_ = false;
  bool done_ = false;
  bool letGo_ = false;
};

class SrvThread {
 public:
  struct Names {
    std::wstring stopper;  // the stop function for the log, e.g. L"CVelmar_SrvDlg::StopThread_CheckConnection"
    std::wstring member;   // the thread object's member, e.g. L"m_pThread_CheckConnection"
    std::string thread;    // the system's thread name, 15 characters at most
  };
  using Body = std::function<void(SrvThreadRun& run)>;

  enum class StopResult {
    kNotRunning,  // nothing to stop
    kClosed,      // the thread ended within the time-out and was joined
    kLetGo,       // it did not end in time and was let go
  };

  struct StopOptions {
    // Read bThreadFinished first and do nothing more when it is 1 (every stopper but the
    // stop-watch's).
    bool testFinished = true;
    // Log the wait's result as "wfso: %d" (0 ended, 258 timed out).
    bool logWaitResult = false;
    // Wakes the thread where the run state cannot: called after bRun is cleared.
    std::function<void()> wake;
  };

  // owner goes into the record. timeout: how long Stop waits for the thread.
  SrvThread(Names names, std::chrono::milliseconds timeout, CVelmar_SrvDlg* owner = nullptr);
  // Stops a thread still running, as Stop does.
  ~SrvThread();
  SrvThread(const SrvThread&) = delete;
  SrvThread& operator=(const SrvThread&) = delete;

  const std::shared_ptr<__THREAD_PARAM_INFO>& Param() const { return param_; }

  // Whether a thread object exists (the m_pThread_* member is not null).
  bool HasThread() const { return thread_.joinable(); }
  // Whether a started thread still runs.
  bool Running() const { return HasThread() && param_->bThreadFinished.load() == 0; }

  // Sets bRun and runs body on a new thread. The caller stops a thread still running first;
  // Start refuses (false, logged) while a thread object exists, and when the thread cannot
  // be made.
  bool Start(Body body);

  // Stops with the convention's log lines, prefixed with the stopper's name.
  StopResult Stop(const StopOptions& options);
  StopResult Stop() { return Stop(StopOptions{}); }

  // Pause gate of the running thread, for bodies that call PassGate. Both are idempotent:
  // one Resume ends any number of Suspends. Stop resumes the thread.
  void Suspend();
  void Resume();

 private:
  const Names names_;
  const std::chrono::milliseconds timeout_;
  const std::shared_ptr<__THREAD_PARAM_INFO> param_;
  std::shared_ptr<SrvThreadRun> run_;
  std::thread thread_;
};
