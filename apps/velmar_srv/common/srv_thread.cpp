/*
 * Runs worker threads that are asked to end, not killed. SrvThread stays with the owner, while
 * each started thread shares one SrvThreadRun with it, so a thread can outlast the owner's wait.
 * Start makes the run and the thread, whose last step is Finish. Stop raises the stop flags, waits
 * on the run's condition variable for Finish, then joins the thread or detaches it. The run's
 * mutex settles whether the thread ended or was let go first.
 */
#include "srv_thread.h"

#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <system_error>

#include "srv_log.h"

namespace {

constexpr int kWaitObject0 = 0;
constexpr int kWaitTimeout = 258;

// WriteLog with "[function] " in front of the format.
template <class... Args>
void LogAs(const std::wstring& function, const wchar_t* format, Args... args) {
  // The function name becomes part of the format, so it must hold no percent sign.
  const std::wstring line = L"[" + function + L"] " + format;
  WriteLog(line.c_str(), args...);
}

}  // namespace

SrvThreadRun::SrvThreadRun(std::shared_ptr<__THREAD_PARAM_INFO> param, int stopFd)
    : param_(std::move(param)), stopFd_(stopFd) {}

SrvThreadRun::~SrvThreadRun() {
  // Runs when the last holder lets go of the run, so a detached thread can still poll the
  // descriptor.
  if (stopFd_ >= 0) ::close(stopFd_);
}

bool SrvThreadRun::Sleep(std::chrono::milliseconds period) {
  std::unique_lock<std::mutex> lock(mu_);
  // The predicate looks at the stop flag alone, so the notify of a pause or resume does not cut
  // the sleep short.
  changed_.wait_for(lock, period, [this] { return stopRequested_.load(); });
  lock.unlock();
  return KeepRunning();
}

void SrvThreadRun::PassGate() {
  std::unique_lock<std::mutex> lock(mu_);
  changed_.wait(lock, [this] { return !paused_ || stopRequested_.load(); });
}

void SrvThreadRun::RequestStop() {
  {
    // The flag is atomic but is still set under the mutex: a waiter that has tested it and not yet
    // blocked would otherwise miss the notify.
    std::lock_guard<std::mutex> lock(mu_);
    stopRequested_.store(true);
  }
  changed_.notify_all();
  const uint64_t one = 1;
  // Only fails when the counter is full, and then it is readable all the same.
  while (::write(stopFd_, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

void SrvThreadRun::SetPaused(bool paused) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    paused_ = paused;
  }
  changed_.notify_all();
}

void SrvThreadRun::Finish() {
  {
    // Stop sets letGo_ under this same mutex, so either it sees done_ and joins, or this sees
    // letGo_ and leaves the record alone.
    std::lock_guard<std::mutex> lock(mu_);
    done_ = true;
    // A thread that was let go no longer speaks for the record: a newer one may run.
    if (!letGo_) param_->bThreadFinished.store(1);
  }
  changed_.notify_all();
}

SrvThread::SrvThread(Names names, std::chrono::milliseconds timeout, CVelmar_SrvDlg* owner)
    : names_(std::move(names)), timeout_(timeout), param_(std::make_shared<__THREAD_PARAM_INFO>()) {
  param_->owner.store(owner);
}

SrvThread::~SrvThread() {
  if (thread_.joinable()) Stop();
}

bool SrvThread::Start(Body body) {
  if (thread_.joinable()) {
    LogAs(L"SrvThread::Start", L"%ls still exists, not started again\n", names_.member.c_str());
    return false;
  }
  const int stopFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (stopFd < 0) {
    LogAs(L"SrvThread::Start", L"eventfd, lastError: %d\n", errno);
    return false;
  }
  auto run = std::make_shared<SrvThreadRun>(param_, stopFd);
  // Both flags are set before the thread exists; set afterwards, they could overwrite the 1 that a
  // short body's Finish has already stored.
  param_->bRun.store(1);
  param_->bThreadFinished.store(0);
  try {
    thread_ = std::thread([run, body = std::move(body), name = names_.thread]() mutable {
      // An exception leaving a std::thread's function would end the whole process; caught here, it
      // still lets Finish run.
      try {
        body(*run);
      } catch (const std::exception& e) {
        LogAs(L"SrvThread", L"%ls: exception: %ls\n", std::wstring(name.begin(), name.end()).c_str(),
              std::wstring(e.what(), e.what() + std::char_traits<char>::length(e.what())).c_str());
      } catch (...) {
        LogAs(L"SrvThread", L"%ls: unknown exception\n", std::wstring(name.begin(), name.end()).c_str());
      }
      body = nullptr;  // what it captured goes before the thread counts as ended
      run->Finish();
    });
  } catch (const std::system_error& e) {
    LogAs(L"SrvThread::Start", L"%ls not started, error: %d\n", names_.member.c_str(), e.code().value());
    param_->bRun.store(0);
    param_->bThreadFinished.store(1);
    return false;
  }
  // Named before Start returns, so whoever started it finds it by its name at once.
  pthread_setname_np(thread_.native_handle(), names_.thread.c_str());
  run_ = std::move(run);
  return true;
}

SrvThread::StopResult SrvThread::Stop(const StopOptions& options) {
  const std::wstring& fn = names_.stopper;
  if (options.testFinished && param_->bThreadFinished.load() == 1) {
    LogAs(fn, L"thread not started or already closed, bThreadFinished: %d\n", 1);
    // Finish has already run or is about to return, so this join is short; without it the next
    // Start would refuse.
    if (thread_.joinable()) thread_.join();  // it has ended on its own
    run_.reset();
    return StopResult::kNotRunning;
  }
  if (!thread_.joinable()) {
    if (options.testFinished) {
      LogAs(fn, (L"thread not started or already closed, " + names_.member + L": %p\n").c_str(),
            static_cast<void*>(nullptr));
    }
    return StopResult::kNotRunning;
  }
  param_->bRun.store(0);
  run_->RequestStop();
  // Called after both stop flags are raised, so the woken thread finds them set.
  if (options.wake) options.wake();
  bool ended = false;
  {
    std::unique_lock<std::mutex> lock(run_->mu_);
    // A thread never waits for itself.
    if (thread_.get_id() != std::this_thread::get_id()) {
      ended = run_->changed_.wait_for(lock, timeout_, [this] { return run_->done_; });
    }
    if (!ended) run_->letGo_ = true;
  }
  if (options.logWaitResult) LogAs(fn, L"wfso: %d\n", ended ? kWaitObject0 : kWaitTimeout);
  if (ended) {
    thread_.join();
    LogAs(fn, L"thread closed\n");
  } else {
    LogAs(fn, L"thread not closed; terminate it\n");
    // A std::thread must not be destroyed or assigned to while joinable. The thread runs on by
    // itself; the "TerminateThread" line is only log text.
    thread_.detach();
    LogAs(fn, L"TerminateThread, fRet: %d\n", 1);
    // Set here because the Finish of a thread that was let go skips it.
    param_->bThreadFinished.store(1);
  }
  run_.reset();
  return ended ? StopResult::kClosed : StopResult::kLetGo;
}

void SrvThread::Suspend() {
  // The pause belongs to the run, so a newly started thread begins unpaused.
  if (run_) run_->SetPaused(true);
}

void SrvThread::Resume() {
  if (run_) run_->SetPaused(false);
}
