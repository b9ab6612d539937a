// Sim backend of display: a model that tests set, and change reports they fire.
#include <dbgout/dbgout.h>

#include <pthread.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "display/display.h"
#include "zelnor/no_destructor.h"

namespace zelnor::platform {
namespace {

// The one adapter of the sim's configuration.
constexpr uint32_t kSimAdapterIdLow = 0x0000D2A1;
// MakeSimPath and MakeSimMonitorlessPath stamp this path and the id above into every path they
// build, so those paths differ by source and target, not by adapter.
constexpr const char* kSimAdapterDevicePath =
    "\\\\?\\PCI#VEN_5A4C&DEV_0001&SUBSYS_00000000&REV_00#4&0&0&0008#{5b45201d-f2f2-4f3b-85bb-30ff1f953599}";

// One provider's change reports, delivered in order on a thread of its own ("DispSim"), as the
// real backend does: a caller holding its locks while it changes the model is never called back
// on its own thread.
class Listener {
 public:
  // Destroying a std::thread that is still joinable ends the process, so the thread is joined here
  // even if nobody called Stop before.
  ~Listener() { Stop(); }

  // Installs or replaces the callback. If the thread already runs, the callback alone changes, and
  // reports still pending go to the new one. After Stop a fresh thread starts with the count at
  // zero, so reports from before the stop are not delivered late.
  int Set(std::function<void()> cb) {
    std::lock_guard<std::mutex> lock(mu_);
    cb_ = std::move(cb);
    if (thread_.joinable()) return 0;
    stop_ = false;
    pending_ = 0;
    try {
      // Loop begins by taking mu_, which is still held here, so the new thread waits until Set has
      // returned.
      thread_ = std::thread([this] { Loop(); });
    } catch (const std::exception& e) {
      DBGOUT(DBG_DISP, DBG_ERR, L"cannot start the change thread: %S", e.what());
      // thread_ stays empty after a failed start, so Post drops reports and a later Set can try
      // again.
      cb_ = nullptr;
      return kDisplayError;
    }
    return 0;
  }
  // Drops reports still pending and waits for a callback that is already running. A second call
  // finds no thread and just clears cb_. It must not be called from the callback itself, as the
  // thread would then be joining itself.
  void Stop() {
    std::thread t;
    {
      std::lock_guard<std::mutex> lock(mu_);
      stop_ = true;
      cv_.notify_all();
      // The thread is moved out under the lock but joined without it: Loop needs mu_ to wake up
      // and see stop_, so joining with the lock held would never end.
      t = std::move(thread_);
    }
    if (t.joinable()) t.join();
    std::lock_guard<std::mutex> lock(mu_);
    // Cleared after the join, which also releases whatever the callback captured.
    cb_ = nullptr;
  }
  // Reports are counted, not merged: three posts during one slow callback lead to three more
  // calls. A post before the first Set or after Stop is dropped.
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
      // stop_ is tested before the count, so a stop wins over reports that are still waiting.
      if (stop_) return;
      --pending_;
      // The copy keeps the callback alive while it runs unlocked, so Set can replace cb_ meanwhile
      // and the callback may change the model and cause new posts.
      std::function<void()> cb = cb_;
      lock.unlock();
      try {
        if (cb) cb();
      } catch (...) {
        // An exception that left the thread function would end the process, so it is logged and
        // the loop goes on to the next report.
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

// One mutex guards all the fields, and the getters return copies, so callers work on their data
// with no lock held. The functions passed to Edit and WithAll run under that mutex and must not
// call back into the model, since it is not recursive. No setter here reports a change; that takes
// a separate FireAll.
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
      // An adapter without an output name is matched by device name alone; otherwise an empty name
      // would find it. The first match in list order wins.
      if (a.deviceName == name || (!a.outputName.empty() && a.outputName == name)) {
        f(a);
        return true;
      }
    }
    return false;
  }
  // Runs f on the snapshot and the configuration together.
  template <typename F>
  auto WithAll(F f) {
    std::lock_guard<std::mutex> lock(mu_);
    return f(snap_, config_);
  }
  bool Missing(DisplayConfigFunction fn) {
    std::lock_guard<std::mutex> lock(mu_);
    return missing_[static_cast<size_t>(fn)];
  }
  int Error(DisplayConfigFunction fn) {
    std::lock_guard<std::mutex> lock(mu_);
    return errors_[static_cast<size_t>(fn)];
  }
  void SetMissing(DisplayConfigFunction fn, bool missing) {
    std::lock_guard<std::mutex> lock(mu_);
    missing_[static_cast<size_t>(fn)] = missing;
  }
  void SetError(DisplayConfigFunction fn, int err) {
    std::lock_guard<std::mutex> lock(mu_);
    errors_[static_cast<size_t>(fn)] = err;
  }
  int DeviceInfoError(int request) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = deviceInfoErrors_.find(request);
    // A request with no entry succeeds, so storing 0 has the same effect as never setting an
    // error.
    return it == deviceInfoErrors_.end() ? 0 : it->second;
  }
  void SetDeviceInfoError(int request, int err) {
    std::lock_guard<std::mutex> lock(mu_);
    deviceInfoErrors_[request] = err;
  }
  void SetConfig(const std::vector<DisplayConfigPath>& paths) {
    std::lock_guard<std::mutex> lock(mu_);
    config_ = paths;
  }
  std::vector<DisplayConfigPath> Config() {
    std::lock_guard<std::mutex> lock(mu_);
    return config_;
  }
  // Clears the paths, injected errors and reset count, but leaves the snapshot and the listeners
  // as they are.
  void ResetConfig() {
    std::lock_guard<std::mutex> lock(mu_);
    config_.clear();
    missing_ = {};
    errors_ = {};
    deviceInfoErrors_.clear();
    resets_ = 0;
  }
  int CountReset() {
    std::lock_guard<std::mutex> lock(mu_);
    return ++resets_;
  }
  int Resets() {
    std::lock_guard<std::mutex> lock(mu_);
    return resets_;
  }
  void Add(const std::shared_ptr<Listener>& l) {
    std::lock_guard<std::mutex> lock(mu_);
    listeners_.push_back(l);
  }
  void Remove(const Listener* l) {
    std::lock_guard<std::mutex> lock(mu_);
    // Entries whose listener is already gone are swept out along with l.
    std::erase_if(listeners_, [l](const std::weak_ptr<Listener>& w) {
      auto s = w.lock();
      return !s || s.get() == l;
    });
  }
  // Strong references are collected under mu_ and posted to after it is released, so the model's
  // lock and a listener's lock are never held together. If a reference here turns out to be the
  // last one, the listener's thread is also joined outside mu_, which its callback may need.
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
  std::vector<DisplayConfigPath> config_;
  // This and errors_ are indexed by the enum's value, which must lie from 0 to 4.
  std::array<bool, 5> missing_{};
  std::array<int, 5> errors_{};
  std::map<int, int> deviceInfoErrors_;
  int resets_ = 0;
  std::vector<std::weak_ptr<Listener>> listeners_;
};

Model& TheModel() {
  static NoDestructor<Model> model;
  // This Get belongs to NoDestructor and yields the object itself; Model::Get would return a copy
  // of the snapshot.
  return model.Get();
}

// Each provider has its own listener but shares the one model, so a change made through one
// provider is reported to all that have a callback, itself included. Changes are made under the
// model's lock and FireAll follows once it is released.
class SimDisplayProvider final : public DisplayProvider {
 public:
  SimDisplayProvider() : listener_(std::make_shared<Listener>()) { TheModel().Add(listener_); }
  ~SimDisplayProvider() override {
    // The thread is stopped before the listener leaves the model. A FireAll that still holds a
    // reference then posts to a stopped listener, which ignores it.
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
      // The enumerated mode and the monitor rectangle move together; without setPosition both keep
      // their old position.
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
        // The adapter stays in the snapshot with its mode and position, so it can be enabled again
        // by the same name.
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

  // Moves the origin to the named display. With A at x 0 and B at x 1920, making B primary puts B
  // at 0 and A at -1920, and primaryRootX grows by 1920. The sum of primaryRootX and an adapter's
  // x therefore stays the same for every adapter.
  int SetPrimary(const std::string& name) override {
    const int rc = TheModel().WithAll([&name](DisplaySnapshot& snap, std::vector<DisplayConfigPath>&) {
      auto it = std::find_if(snap.adapters.begin(), snap.adapters.end(), [&name](const DisplayAdapter& a) {
        return a.deviceName == name || (!a.outputName.empty() && a.outputName == name);
      });
      if (it == snap.adapters.end() || !(it->stateFlags & kDisplayAttachedToDesktop)) return kDisplayNotFound;
      // Copied first, because the loop below also shifts the adapter that it points to.
      const int32_t dx = it->mode.x, dy = it->mode.y;
      for (DisplayAdapter& a : snap.adapters) {
        a.stateFlags &= ~kDisplayPrimaryDevice;
        a.mode.x -= dx;
        a.mode.y -= dy;
        a.monitor.x -= dx;
        a.monitor.y -= dy;
      }
      // Set before the rotation, after which it refers to whichever adapter has moved into that
      // slot.
      it->stateFlags |= kDisplayPrimaryDevice;
      // Primary first, the others keep their order.
      std::rotate(snap.adapters.begin(), it, it + 1);
      snap.primaryRootX += dx;
      snap.primaryRootY += dy;
      return 0;
    });
    if (rc != 0) {
      DBGOUT(DBG_DISP, DBG_ERR, L"no attached display %S", name.c_str());
      return rc;
    }
    TheModel().FireAll();
    return 0;
  }

  int OnChange(std::function<void()> cb) override {
    if (!cb) return kDisplayBadArgument;
    return listener_->Set(std::move(cb));
  }
  void StopChanges() override { listener_->Stop(); }

  // A function marked missing changes this answer alone; the config calls below look at the
  // injected error instead.
  bool HasConfigFunction(DisplayConfigFunction fn) override { return !TheModel().Missing(fn); }

  // With three paths, two of them active, activeOnly gives 2 paths and 4 modes, and otherwise 3
  // and 6.
  int ConfigBufferSizes(bool activeOnly, uint32_t* paths, uint32_t* modes) override {
    if (!paths || !modes) return kErrorInvalidParameter;
    if (int err = TheModel().Error(DisplayConfigFunction::GetBufferSizes)) return err;
    uint32_t n = 0;
    for (const DisplayConfigPath& p : TheModel().Config()) n += (!activeOnly || p.active) ? 1 : 0;
    *paths = n;
    *modes = n * 2;  // a source and a target mode each
    return 0;
  }

  int ConfigDeviceInfo(const DisplayConfigPath& path, int request) override {
    // The error for the whole function comes first, then the one for this request, and the path's
    // own preferredReadable last.
    if (int err = TheModel().Error(DisplayConfigFunction::GetDeviceInfo)) return err;
    if (int err = TheModel().DeviceInfoError(request)) return err;
    if (request == kConfigGetTargetPreferredMode && !path.preferredReadable) return kErrorGenFailure;
    return 0;
  }

  int QueryConfig(bool activeOnly, std::vector<DisplayConfigPath>* out) override {
    if (!out) return kErrorInvalidParameter;
    if (int err = TheModel().Error(DisplayConfigFunction::Query)) return err;
    // Reached after the error checks, so a failed query leaves the caller's vector untouched.
    out->clear();
    // One copy serves the whole pass, so the mode indexes agree with each other even if another
    // thread changes the model.
    const std::vector<DisplayConfigPath> all = TheModel().Config();
    for (size_t i = 0; i < all.size(); ++i) {
      if (activeOnly && !all[i].active) continue;
      // Status flags and mode indexes are worked out anew on this copy, whatever values the stored
      // path holds.
      DisplayConfigPath p = all[i];
      // A source is in use while any active path shows it; its mode is the first such path's.
      p.sourceStatusFlags = 0;
      p.sourceModeInfoIdx = kModeIdxInvalid;
      for (size_t k = 0; k < all.size(); ++k) {
        const DisplayConfigPath& o = all[k];
        if (!o.active || o.sourceId != p.sourceId || o.adapterIdLow != p.adapterIdLow ||
            o.adapterIdHigh != p.adapterIdHigh)
          continue;
        p.sourceStatusFlags = kSourceInUse;
        // Path k owns modes 2k for its source and 2k + 1 for its target. If paths 0 and 1 are
        // active and clone one source, both get source mode 0, with target modes 1 and 3.
        p.sourceModeInfoIdx = static_cast<uint32_t>(2 * k);
        break;
      }
      p.targetModeInfoIdx = p.active ? static_cast<uint32_t>(2 * i + 1) : kModeIdxInvalid;
      p.pathFlags = p.active ? kPathActive : 0;
      out->push_back(std::move(p));
    }
    return 0;
  }

  // Extend is tested first and wins if both topology flags are set. Either one needs a primary
  // adapter in the snapshot.
  int SetConfigTopology(uint32_t flags) override {
    if (int err = TheModel().Error(DisplayConfigFunction::Set)) return err;
    int rc = TheModel().WithAll([flags](DisplaySnapshot& snap, std::vector<DisplayConfigPath>& config) {
      auto primary = std::find_if(snap.adapters.begin(), snap.adapters.end(), [](const DisplayAdapter& a) {
        return (a.stateFlags & kDisplayPrimaryDevice) != 0;
      });
      if (primary == snap.adapters.end()) return kErrorGenFailure;
      // Copied as a string, because erasing adapters below invalidates the iterator.
      const std::string primaryName = primary->deviceName;
      if (flags & kSdcTopologyExtend) {
        // Each call turns on one path, the first inactive one, and fails when none is left.
        auto free = std::find_if(config.begin(), config.end(), [](const DisplayConfigPath& p) { return !p.active; });
        if (free == config.end()) return kErrorGenFailure;
        // One above the highest source in use: active sources 0 and 2 give 3, and no active path
        // gives 0.
        uint32_t source = 0;
        for (const DisplayConfigPath& p : config)
          if (p.active) source = std::max(source, p.sourceId + 1);
        free->active = true;
        free->sourceId = source;
        free->sourceName = "\\\\.\\DISPLAY" + std::to_string(snap.adapters.size() + 1);
        // Width and height fall back separately when the path has no preferred size.
        free->width = free->preferredWidth > 0 ? free->preferredWidth : 1024;
        free->height = free->preferredHeight > 0 ? free->preferredHeight : 768;
        free->refreshNumerator = 60;
        free->refreshDenominator = 1;
        free->scanLineOrdering = 1;
        // The new display sits directly right of the primary, top edges level: a primary 1920 wide
        // at x 0 puts it at x 1920.
        DisplayAdapter a = MakeSimAdapter(free->sourceName,
                                          {primary->mode.x + primary->mode.width, primary->mode.y, free->width,
                                           free->height},
                                          false);
        a.monitorAttached = false;
        a.outputName = free->outputName;
        snap.adapters.push_back(a);
        return 0;
      }
      if (flags & kSdcTopologyInternal) {
        for (DisplayConfigPath& p : config) {
          // Paths that show the primary's device stay on, clones of it included.
          if (!p.active || p.sourceName == primaryName) continue;
          std::erase_if(snap.adapters, [&p](const DisplayAdapter& a) { return a.deviceName == p.sourceName; });
          p.active = false;
          // Cleared after the erase, whose predicate reads this name through a reference.
          p.sourceName.clear();
          p.refreshNumerator = p.refreshDenominator = p.scanLineOrdering = 0;
        }
        return 0;
      }
      return kErrorInvalidParameter;
    });
    // FireAll takes the model's mutex, so it has to wait until WithAll has released it.
    if (rc == 0) TheModel().FireAll();
    return rc;
  }

  // Paths are matched by target id, and rotation is the one field taken over; the flags argument
  // is ignored.
  int SetConfigPaths(const std::vector<DisplayConfigPath>& paths, uint32_t) override {
    if (int err = TheModel().Error(DisplayConfigFunction::Set)) return err;
    int rc = TheModel().WithAll([&paths](DisplaySnapshot& snap, std::vector<DisplayConfigPath>& config) {
      for (const DisplayConfigPath& want : paths) {
        if (want.rotation < 1 || want.rotation > 4) return kErrorInvalidParameter;
        auto p = std::find_if(config.begin(), config.end(),
                              [&want](const DisplayConfigPath& c) { return c.targetId == want.targetId; });
        if (p == config.end()) return kErrorInvalidParameter;
        // Odd rotations (1, 3) keep the panel's own orientation and even ones (2, 4) are quarter
        // turns. Going from 1 to 2 turns 1920x1080 into 1080x1920, while 1 to 3 keeps the size.
        const bool turned = (p->rotation % 2) != (want.rotation % 2);
        p->rotation = want.rotation;
        if (!turned) continue;
        std::swap(p->width, p->height);
        for (DisplayAdapter& a : snap.adapters) {
          if (a.deviceName != p->sourceName) continue;
          std::swap(a.mode.width, a.mode.height);
          std::swap(a.monitor.width, a.monitor.height);
        }
      }
      return 0;
    });
    if (rc == 0) TheModel().FireAll();
    return rc;
  }

  // Neither the snapshot nor the paths change, and no report is fired.
  int ResetDisplaySettings() override {
    DBGOUT(DBG_DISP, DBG_TRACE, L"display settings re-applied (%d)", TheModel().CountReset());
    return 0;
  }

 private:
  // The config calls answer with Win32 error codes, while the snapshot and mode calls above use
  // the kDisplay codes; 0 is success in both.
  static constexpr int kErrorInvalidParameter = 87;  // ERROR_INVALID_PARAMETER
  static constexpr int kErrorGenFailure = 31;        // ERROR_GEN_FAILURE

  // Shared because the model keeps a weak reference, which FireAll turns into a strong one while
  // posting.
  std::shared_ptr<Listener> listener_;
};

}  // namespace

std::unique_ptr<DisplayProvider> CreateSimDisplayProvider() {
  return std::make_unique<SimDisplayProvider>();
}

// Replaces the whole snapshot silently; a test that wants the callbacks to run calls
// FireSimDisplayChange afterwards.
void SetSimDisplayModel(const DisplaySnapshot& snapshot) { TheModel().Set(snapshot); }
DisplaySnapshot GetSimDisplayModel() { return TheModel().Get(); }
// Returns once the reports are queued, so a test has to wait for the callback rather than expect
// it to have run.
void FireSimDisplayChange() { TheModel().FireAll(); }

void SetSimDisplayConfig(const std::vector<DisplayConfigPath>& paths) { TheModel().SetConfig(paths); }
std::vector<DisplayConfigPath> GetSimDisplayConfig() { return TheModel().Config(); }
void SetSimConfigFunctionMissing(DisplayConfigFunction fn, bool missing) { TheModel().SetMissing(fn, missing); }
void SetSimConfigError(DisplayConfigFunction fn, int err) { TheModel().SetError(fn, err); }
void SetSimDeviceInfoError(int request, int err) { TheModel().SetDeviceInfoError(request, err); }
int SimResetDisplaySettingsCount() { return TheModel().Resets(); }
void ResetSimDisplayConfig() { TheModel().ResetConfig(); }

// Builds an active path that agrees with the adapter: sourceName matches its deviceName, which is
// how the topology and rotation calls find the adapter again.
DisplayConfigPath MakeSimPath(const DisplayAdapter& adapter, uint32_t sourceId, uint32_t targetId) {
  DisplayConfigPath p;
  p.active = true;
  p.sourceId = sourceId;
  p.targetId = targetId;
  p.sourceName = adapter.deviceName;
  p.outputName = adapter.outputName;
  p.targetStatusFlags = kTargetInUse;
  p.targetNameFlags = kTargetNameEdidIdsValid;
  p.edidManufactureId = 0x4C2D;
  // Derived from the target so that monitors differ: target 3 gives 0x0103.
  p.edidProductCodeId = static_cast<uint16_t>(0x0100 + targetId);
  p.outputTechnology = 4;  // DVI
  p.preferredWidth = adapter.target.preferredWidth;
  p.preferredHeight = adapter.target.preferredHeight;
  // Taken from the mode, not from the monitor rectangle, which may hold the smaller logical size.
  p.width = adapter.mode.width;
  p.height = adapter.mode.height;
  p.adapterIdLow = kSimAdapterIdLow;
  p.adapterDevicePath = kSimAdapterDevicePath;
  p.monitorFriendlyName = "Sim Monitor " + std::to_string(targetId);
  // The sum is written in decimal, so target 1 gives SIM0257 and UID1.
  p.monitorDevicePath = "\\\\?\\DISPLAY#SIM0" + std::to_string(0x100 + targetId) + "#" + std::to_string(targetId) +
                        "&0&UID" + std::to_string(targetId) + "#{e6f07b5f-ee97-4a90-b076-33f57bf4eaa7}";
  p.connectorInstance = targetId;
  p.refreshNumerator = 60;
  p.refreshDenominator = 1;
  p.scanLineOrdering = 1;  // progressive
  return p;
}

// Builds an inactive path that the extend topology can turn on. Preferred sizes of 0 make it come
// up as 1024x768.
DisplayConfigPath MakeSimMonitorlessPath(uint32_t targetId, int32_t preferredWidth, int32_t preferredHeight) {
  DisplayConfigPath p;
  p.active = false;
  p.targetId = targetId;
  p.targetStatusFlags = kTargetForcible;
  p.targetNameFlags = 0;
  p.outputTechnology = 5;  // HDMI
  p.preferredWidth = preferredWidth;
  p.preferredHeight = preferredHeight;
  p.adapterIdLow = kSimAdapterIdLow;
  p.adapterDevicePath = kSimAdapterDevicePath;
  p.connectorInstance = targetId;
  return p;
}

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
  // At 150 percent, 1920x1080 is reported as 1280x720; the division rounds down and the position
  // is not scaled. Zero or negative percentages leave the full size, which also avoids dividing by
  // zero.
  if (scalingPercent > 0 && scalingPercent != 100) {
    a.monitor.width = rect.width * 100 / scalingPercent;
    a.monitor.height = rect.height * 100 / scalingPercent;
  }
  a.scalingPercent = scalingPercent;
  a.isVirtual = isVirtual;
  a.target.found = true;
  // The preferred size is the physical one, before scaling, and MakeSimPath copies it into the
  // path.
  a.target.preferredWidth = rect.width;
  a.target.preferredHeight = rect.height;
  return a;
}

}  // namespace zelnor::platform
