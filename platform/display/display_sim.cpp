// Sim backend of display: a model that tests set, and change reports they fire.
#include <dbgout/dbgout.h>

#include <pthread.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "display/display.h"
#include "zelnor/no_destructor.h"

namespace zelnor::platform {
namespace {

// One provider's change reports, delivered in order on a thread of its own ("DispSim"), as the
// real backend does: a caller holding its locks while it changes the model is never called back
// on its own thread.
class Listener {
 public:
  ~Listener() { Stop(); }

  int Set(std::function<void()> cb) {
    std::lock_guard<std::mutex> lock(mu_);
    cb_ = std::move(cb);
    if (thread_.joinable()) return 0;
    stop_ = false;
    pending_ = 0;
    try {
      thread_ = std::thread([this] { Loop(); });
    } catch (const std::exception& e) {
      DBGOUT(DBG_DISP, DBG_ERR, L"cannot start the change thread: %S", e.what());
      cb_ = nullptr;
      return kDisplayError;
    }
    return 0;
  }
  void Stop() {
    std::thread t;
    {
      std::lock_guard<std::mutex> lock(mu_);
      stop_ = true;
      cv_.notify_all();
      t = std::move(thread_);
    }
    if (t.joinable()) t.join();
    std::lock_guard<std::mutex> lock(mu_);
    cb_ = nullptr;
  }
  void Post() {
    std::lock_guard<std::mutex> lock(mu_);
    if (!thread_.joinable() || stop_) return;
    ++pending_;
    cv_.notify_all();
  }

 private:
  void Loop() {
    pthread_setname_np(pthread_self(), "DispSim");
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      cv_.wait(lock, [this] { return stop_ || pending_ > 0; });
      if (stop_) return;
      --pending_;
      std::function<void()> cb = cb_;
      lock.unlock();
      try {
        if (cb) cb();
      } catch (...) {
        DBGOUT(DBG_DISP, DBG_ERR, L"display change callback threw");
      }
      lock.lock();
    }
  }

  std::mutex mu_;  // leaf; never held while the callback runs
  std::condition_variable cv_;
  std::function<void()> cb_;
  std::thread thread_;
  bool stop_ = false;
  int pending_ = 0;
};

class Model {
 public:
  DisplaySnapshot Get() {
    std::lock_guard<std::mutex> lock(mu_);
    return snap_;
  }
  void Set(const DisplaySnapshot& s) {
    std::lock_guard<std::mutex> lock(mu_);
    snap_ = s;
  }
  // Applies f to the adapter named by device or output name; false when there is none.
  template <typename F>
  bool Edit(const std::string& name, F f) {
    std::lock_guard<std::mutex> lock(mu_);
    for (DisplayAdapter& a : snap_.adapters) {
      if (a.deviceName == name || (!a.outputName.empty() && a.outputName == name)) {
        f(a);
        return true;
      }
    }
    return false;
  }
  void Add(const std::shared_ptr<Listener>& l) {
    std::lock_guard<std::mutex> lock(mu_);
    listeners_.push_back(l);
  }
  void Remove(const Listener* l) {
    std::lock_guard<std::mutex> lock(mu_);
    std::erase_if(listeners_, [l](const std::weak_ptr<Listener>& w) {
      auto s = w.lock();
      return !s || s.get() == l;
    });
  }
  void FireAll() {
    std::vector<std::shared_ptr<Listener>> live;
    {
      std::lock_guard<std::mutex> lock(mu_);
      for (const auto& w : listeners_) {
        if (auto s = w.lock()) live.push_back(std::move(s));
      }
    }
    for (const auto& l : live) l->Post();
  }

 private:
  std::mutex mu_;  // leaf
  DisplaySnapshot snap_;
  std::vector<std::weak_ptr<Listener>> listeners_;
};

Model& TheModel() {
  static NoDestructor<Model> model;
  return model.Get();
}

class SimDisplayProvider final : public DisplayProvider {
 public:
  SimDisplayProvider() : listener_(std::make_shared<Listener>()) { TheModel().Add(listener_); }
  ~SimDisplayProvider() override {
    StopChanges();
    TheModel().Remove(listener_.get());
  }

  int Snapshot(DisplaySnapshot* out) override {
    if (!out) return kDisplayBadArgument;
    *out = TheModel().Get();
    return 0;
  }

  int SetMode(const std::string& name, const DisplayModeRequest& m) override {
    if (m.width <= 0 || m.height <= 0) {
      DBGOUT(DBG_DISP, DBG_ERR, L"bad mode %dx%d for %S", m.width, m.height, name.c_str());
      return kDisplayBadArgument;
    }
    bool found = TheModel().Edit(name, [&m](DisplayAdapter& a) {
      a.mode.width = a.monitor.width = m.width;
      a.mode.height = a.monitor.height = m.height;
      if (m.setPosition) {
        a.mode.x = a.monitor.x = m.x;
        a.mode.y = a.monitor.y = m.y;
      }
    });
    if (!found) {
      DBGOUT(DBG_DISP, DBG_ERR, L"no display %S", name.c_str());
      return kDisplayNotFound;
    }
    TheModel().FireAll();
    return 0;
  }

  int SetOutputEnabled(const std::string& name, bool enabled) override {
    bool found = TheModel().Edit(name, [enabled](DisplayAdapter& a) {
      if (enabled) {
        a.stateFlags |= kDisplayAttachedToDesktop;
      } else {
        a.stateFlags &= ~kDisplayAttachedToDesktop;
      }
    });
    if (!found) {
      DBGOUT(DBG_DISP, DBG_ERR, L"no display %S", name.c_str());
      return kDisplayNotFound;
    }
    TheModel().FireAll();
    return 0;
  }

  int OnChange(std::function<void()> cb) override {
    if (!cb) return kDisplayBadArgument;
    return listener_->Set(std::move(cb));
  }
  void StopChanges() override { listener_->Stop(); }

 private:
  std::shared_ptr<Listener> listener_;
};

}  // namespace

std::unique_ptr<DisplayProvider> CreateSimDisplayProvider() {
  return std::make_unique<SimDisplayProvider>();
}

void SetSimDisplayModel(const DisplaySnapshot& snapshot) { TheModel().Set(snapshot); }
DisplaySnapshot GetSimDisplayModel() { return TheModel().Get(); }
void FireSimDisplayChange() { TheModel().FireAll(); }

DisplayAdapter MakeSimAdapter(const std::string& deviceName, DisplayRect rect, bool primary,
                              int32_t scalingPercent, bool isVirtual, bool mirroring) {
  DisplayAdapter a;
  a.deviceName = deviceName;
  a.deviceId = isVirtual ? kVirtualAdapterId : "SIM\\DISPLAY";
  a.deviceKey = "\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Video\\"
                "{00000000-0000-0000-0000-000000000000}\\0000";
  a.deviceString = isVirtual ? "Virtual Display" : "Simulated Display";
  a.monitorName = isVirtual ? kVirtualMonitorName : deviceName;
  a.stateFlags = kDisplayAttachedToDesktop | (primary ? kDisplayPrimaryDevice : 0) |
                 (mirroring ? kDisplayMirroringDriver : 0);
  a.mode = rect;
  // Windows scales the desktop for programs that are not DPI aware: the monitor enumeration
  // then reports the logical size.
  a.monitor = rect;
  if (scalingPercent > 0 && scalingPercent != 100) {
    a.monitor.width = rect.width * 100 / scalingPercent;
    a.monitor.height = rect.height * 100 / scalingPercent;
  }
  a.scalingPercent = scalingPercent;
  a.isVirtual = isVirtual;
  a.target.found = true;
  a.target.preferredWidth = rect.width;
  a.target.preferredHeight = rect.height;
  return a;
}

}  // namespace zelnor::platform
