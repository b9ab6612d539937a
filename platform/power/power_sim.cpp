// Simulated power source: injected events, delivered on a thread of its own with the same
// inhibitor bookkeeping as logind's.
#include <dbgout/dbgout.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "power/power.h"

namespace zelnor::platform::power {
namespace {

// Queues injected power events and hands them one at a time, in order, to the callback on a worker
// thread. Inject only appends and wakes that thread, so it returns before the event is handled.
// Start and Stop bracket each run, and a stopped source can be started again. Two atomic flags
// stand in for the sleep and shutdown locks.
class SimSource final : public PowerSource {
 public:
  ~SimSource() override { Stop(); }

  int Start(PowerCallback cb) override {
    std::lock_guard<std::mutex> control(control_);
    if (thread_.joinable()) {
      DBGOUT(DBG_GENERAL, DBG_ERR, L"already started");
      return kPowerErrStarted;
    }
    {
      std::lock_guard<std::mutex> lock(mu_);
      queue_.clear();
      stop_ = false;
      running_ = true;  // injections are accepted from now on
    }
    cb_ = std::move(cb);
    loggedOff_ = false;
    held_ = true;
    shutdownHeld_ = true;
    thread_ = std::thread([this] { Run(); });
    return 0;
  }

  int Stop() override {
    // Checked before control_ is taken: a callback that got further would join its own thread, or
    // block on a Stop that is already joining it.
    if (std::this_thread::get_id() == worker_.load()) {
      DBGOUT(DBG_GENERAL, DBG_ERR, L"called from the power callback; not stopping");
      return kPowerErrFromCallback;
    }
    std::lock_guard<std::mutex> control(control_);
    if (!thread_.joinable()) return 0;
    {
      std::lock_guard<std::mutex> lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
    // Cleared only after the join, since an event still in progress may set these flags or use
    // cb_.
    held_ = false;
    shutdownHeld_ = false;
    cb_ = nullptr;
    return 0;
  }

  using PowerSource::InhibitorHeld;
  bool InhibitorHeld(Inhibitor kind) const override {
    return kind == Inhibitor::Sleep ? held_.load() : shutdownHeld_.load();
  }
  void ShutdownHandled() override { shutdownHeld_ = false; }
  bool SessionWatched() const override {
    std::lock_guard<std::mutex> lock(mu_);
    return !stop_ && running_;
  }

  int Inject(PowerEvent event) override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (!running_ || stop_) return -ESRCH;
      queue_.push_back(event);
    }
    cv_.notify_all();
    return 0;
  }

 private:
  void Run() {
    worker_ = std::this_thread::get_id();
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      cv_.wait(lock, [this] { return stop_ || !queue_.empty(); });
      // Stop wins over queued events: with three queued and Stop called during the first, the
      // other two are never delivered.
      if (stop_) break;
      PowerEvent event = queue_.front();
      queue_.pop_front();
      // Unlocked so that the callback may call Inject or SessionWatched, which take mu_.
      lock.unlock();
      // Retaken before the callback, so a Resume handler already sees the lock held.
      if (event == PowerEvent::Resume) held_ = true;
      if (event == PowerEvent::ShutdownCancelled) shutdownHeld_ = true;
      // The session closes once; a second report of it is the same log-off.
      bool deliver = !(event == PowerEvent::LogOff && loggedOff_);
      if (event == PowerEvent::LogOff) loggedOff_ = true;
      if (deliver && cb_) cb_(event);
      // Dropped only once the handler has returned. Shutdown has no such step; its flag stays
      // until ShutdownHandled or Stop.
      if (event == PowerEvent::Suspend) held_ = false;
      lock.lock();
    }
    running_ = false;
    worker_ = std::thread::id();
  }

  std::mutex control_;  // Start/Stop against each other; taken before mu_
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<PowerEvent> queue_;
  bool stop_ = false;
  bool running_ = false;
  PowerCallback cb_;  // written only while no thread runs
  bool loggedOff_ = false;  // the source's thread (Start's before it runs)
  std::atomic<bool> held_{false};
  std::atomic<bool> shutdownHeld_{false};
  std::atomic<std::thread::id> worker_{};
  std::thread thread_;
};

}  // namespace

std::unique_ptr<PowerSource> CreateSim() { return std::make_unique<SimSource>(); }

}  // namespace zelnor::platform::power
