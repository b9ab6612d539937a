/*
 * Answers control requests for up to three named devices, each through its own devio host. Start
 * creates the shared frame buffer and then the hosts; from there a request goes to Handle, which
 * records it, waits while its code is held, applies a configured failure and otherwise acts on the
 * code. Handle lets go of mu_ before it reaches the device tree or a ShownMonitor, which has its
 * own mutex and drives a display bridge. Stop wakes held requests, ends the hosts, and then takes
 * down what the requests used.
 */
#include "fake_devhost.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "adapter_node.h"
#include "display_bridge.h"
#include "nxvdrwddm/nxvdrwddm_ioctl.h"

namespace zelnor::testing {

namespace dp = zelnor::displayport;

// One driver's monitor on the X server. Plug, Unplug and the bridge's mode requests run one at a
// time: a request that raced an unplug must not show the monitor again.
class FakeDevHost::ShownMonitor final : public dp::ModeRequester {
 public:
  ShownMonitor(const std::string& display, const char* name) {
    dp::BridgeOptions options;
    options.display = display;
    options.monitorName = name;
    bridge_ = dp::CreateDisplayBridge(options);
    bridge_->SetModeRequester(this);
  }
  ~ShownMonitor() override {
    // mu_ is not held here: a ModeRequest in progress needs it to finish, so waiting for one with
    // mu_ taken would deadlock.
    bridge_->SetModeRequester(nullptr);  // returns once a request in progress is over
    bridge_->Stop();
  }

  // Plugs the monitor in at width x height (0 x 0: at its mode), or gives it that size.
  void Plug(uint32_t width, uint32_t height) {
    std::lock_guard<std::mutex> lock(mu_);
    // A zero in either argument keeps the stored size, so a first Plug(0, 0) connects at 1024 x
    // 768.
    if (width != 0 && height != 0) {
      width_ = width;
      height_ = height;
    }
    if (plugged_) {
      bridge_->ModeChanged(width_, height_, dp::Rotation::Identity);
    } else {
      plugged_ = true;
      bridge_->Connected(width_, height_, dp::Rotation::Identity);
    }
  }
  void Unplug() {
    std::lock_guard<std::mutex> lock(mu_);
    // A repeated unplug does not reach the bridge. The size is kept, and a later Plug(0, 0) comes
    // back at it.
    if (!plugged_) return;
    plugged_ = false;
    bridge_->Disconnected();
  }
  MonitorState State() const {
    std::lock_guard<std::mutex> lock(mu_);
    return {plugged_, width_, height_};
  }

  // On the bridge's watcher, with no bridge lock held.
  int ModeRequest(uint32_t width, uint32_t height) override {
    std::lock_guard<std::mutex> lock(mu_);
    if (!plugged_) return -ENODEV;
    // Stored as well as passed on, so that the mode survives an unplug and State reports it.
    width_ = width;
    height_ = height;
    bridge_->ModeChanged(width_, height_, dp::Rotation::Identity);
    return 0;
  }

 private:
  mutable std::mutex mu_;  // taken before the bridge's locks; guards the state below
  bool plugged_ = false;
  uint32_t width_ = 1024, height_ = 768;
  std::unique_ptr<dp::DisplayBridge> bridge_;
};

FakeDevHost::FakeDevHost() = default;
FakeDevHost::~FakeDevHost() { Stop(); }

const char* FakeDevHost::InstanceId(Device device) {
  switch (device) {
    case kWddm: return "ACPI\\NXVDRWDDM\\0";
    case kKdod: return "ACPI\\NXVDRKDOD\\0";
    case kXdisp: return "ACPI\\NXVDRXDisp\\0";
  }
  return "";
}

size_t FakeDevHost::FrameBufferSize() const { return NXVDRKDOD_FRAME_BYTES; }

int FakeDevHost::Start(const FakeDevHostOptions& options) {
  // Refused while a device is served; Stop empties hosts_, after which Start may be called again.
  if (!hosts_.empty()) return -EBUSY;
  static std::atomic<int> counter{0};
  // The process id separates processes and the counter separates hosts within one: in process 4242
  // the first two names end in 4242-0 and 4242-1. O_EXCL makes a name that already exists an error
  // instead of sharing its memory.
  shmName_ = "/zelnor-fakefb-" + std::to_string(getpid()) + "-" + std::to_string(counter++);
  shmFd_ = shm_open(shmName_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (shmFd_ < 0) return -errno;
  if (ftruncate(shmFd_, NXVDRKDOD_FRAME_BYTES) != 0) {
    // Saved first, because the system calls in Stop can overwrite errno.
    int err = errno;
    Stop();
    return -err;
  }
  void* p = mmap(nullptr, NXVDRKDOD_FRAME_BYTES, PROT_READ | PROT_WRITE, MAP_SHARED, shmFd_, 0);
  if (p == MAP_FAILED) {
    int err = errno;
    Stop();
    return -err;
  }
  frame_ = static_cast<uint8_t*>(p);
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Stop leaves this true. Unless it is cleared before the hosts exist, a restarted host would
    // fail its requests.
    stopping_ = false;
  }

  struct Want {
    bool on;
    Device device;
    const char* name;
  } wants[] = {{options.wddm, kWddm, NXVDRWDDM_DEVICE_NAME},
               {options.kdod, kKdod, NXVDRKDOD_DEVICE_NAME},
               {options.xdisp, kXdisp, NXVDRXDISP_DEVICE_NAME}};
  for (const Want& w : wants) {
    if (!w.on) continue;
    Device device = w.device;
    // The monitor must exist before its host does: Handle reads monitors_ without mu_ and can run
    // as soon as the host serves.
    if (options.showMonitors && device != kWddm) {
      monitors_[device] = std::make_unique<ShownMonitor>(options.display, device == kKdod ? "NXVDRKDOD" : "NXVDRXDisp");
    }
    devio::ConnectionEvents events;
    events.opened = [this, device](uint64_t) {
      std::lock_guard<std::mutex> lock(mu_);
      ++open_[device];
      return devio::kErrorSuccess;
    };
    events.closed = [this, device](uint64_t) {
      std::lock_guard<std::mutex> lock(mu_);
      --open_[device];
    };
    auto host = devio::CreateDeviceHost(
        w.name, [this, device](const devio::Request& r, devio::Reply* reply) { Handle(device, r, reply); },
        std::move(events));
    if (!host) {
      // Read before Stop, whose own calls could replace it. Stop also ends the devices this loop
      // has already started.
      int err = -static_cast<int>(devio::LastError());
      Stop();
      return err;
    }
    hosts_.push_back(std::move(host));
    served_.push_back(device);
    // Stop does not reset enabled_, so a second Start publishes the state left by the first run.
    dp::PublishAdapterNode(dp::AdapterNodeState::kStarted, Enabled(device), InstanceId(device));
  }
  return 0;
}

void FakeDevHost::Stop() {
  {
    // Set under mu_, so that a request in Handle cannot test the old value and then sleep through
    // the notification.
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  // Has to come before the hosts stop, or a held request would keep its host from finishing.
  released_.notify_all();
  for (auto& h : hosts_) h->Stop();
  hosts_.clear();
  // No request runs any more: the monitors go off the server.
  for (auto& m : monitors_) m.reset();
  for (Device d : served_) dp::PublishAdapterNode(dp::AdapterNodeState::kRemoved, false, InstanceId(d));
  served_.clear();
  if (frame_) munmap(frame_, NXVDRKDOD_FRAME_BYTES);
  frame_ = nullptr;
  // Start also calls Stop when it fails halfway: after a failed ftruncate there is a descriptor
  // and a name to release, but no mapping.
  if (shmFd_ >= 0) {
    close(shmFd_);
    shm_unlink(shmName_.c_str());
  }
  shmFd_ = -1;
}

bool FakeDevHost::Enabled(Device device) const {
  std::lock_guard<std::mutex> lock(mu_);
  return enabled_[device];
}

int FakeDevHost::OpenHandles(Device device) const {
  std::lock_guard<std::mutex> lock(mu_);
  return open_[device];
}

FakeDevHost::Surface FakeDevHost::MirrorSurface() const {
  std::lock_guard<std::mutex> lock(mu_);
  return surface_;
}

FakeDevHost::MonitorState FakeDevHost::Monitor(Device device) const {
  // monitors_ is not guarded by mu_, so this must not overlap Start or Stop.
  return monitors_[device] ? monitors_[device]->State() : MonitorState{};
}

std::vector<FakeDevHost::Call> FakeDevHost::Calls() const {
  std::lock_guard<std::mutex> lock(mu_);
  return calls_;
}

void FakeDevHost::ClearCalls() {
  std::lock_guard<std::mutex> lock(mu_);
  calls_.clear();
}

// Keyed by code alone, so the failure applies to whichever device receives it.
void FakeDevHost::FailCode(uint32_t code, uint32_t winError) {
  std::lock_guard<std::mutex> lock(mu_);
  if (winError == 0) {
    failures_.erase(code);
  } else {
    failures_[code] = winError;
  }
}

void FakeDevHost::HoldCode(uint32_t code) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // One code is held at a time. Holding another releases the requests waiting on the former.
    holdCode_ = code;
  }
  released_.notify_all();
}

void FakeDevHost::Handle(Device device, const devio::Request& request, devio::Reply* reply) {
  std::unique_lock<std::mutex> lock(mu_);
  // Recorded before the wait, so Calls also shows requests that are held or will fail.
  calls_.push_back({device, request.code, request.in, request.outLen});
  // The wait gives up mu_ while it sleeps, so other requests and HoldCode can proceed.
  released_.wait(lock, [&] { return stopping_ || holdCode_ == 0 || holdCode_ != request.code; });
  if (stopping_) {
    reply->status = devio::kErrorGenFailure;
    return;
  }
  // Looked up after the wait: a FailCode made while the request was held still counts, and a
  // failed request changes no device state.
  auto failure = failures_.find(request.code);
  if (failure != failures_.end()) {
    reply->status = failure->second;
    return;
  }
  // A case returns once it has answered; a break, for a code the device does not take, ends in the
  // general failure below.
  switch (request.code) {
    case NXVDRWDDM_IOCTL_ENABLE_DISPLAY:
    case NXVDRWDDM_IOCTL_DISABLE_DISPLAY: {
      if (device == kXdisp) break;
      // The driver takes the state from the first byte, whichever of the two codes came.
      if (request.in.empty()) {
        reply->status = devio::kErrorInvalidParameter;
        return;
      }
      bool on = request.in[0] != 0;
      enabled_[device] = on;
      // mu_ is a leaf lock, so it is released before calls that take other locks.
      lock.unlock();
      dp::SetAdapterMonitorPlugged(on, InstanceId(device));
      if (ShownMonitor* m = monitors_[device].get()) {
        if (on) {
          m->Plug(0, 0);
        } else {
          m->Unplug();
        }
      }
      return;
    }
    case IOCTL_NXVDRXDISPX_SET_RESOLUTION: {
      if (device != kXdisp) break;
      // Three 32-bit values; bytes beyond the twelfth are ignored.
      if (request.in.size() < 12) {
        reply->status = devio::kErrorInvalidParameter;
        return;
      }
      int32_t v[3];
      std::memcpy(v, request.in.data(), sizeof v);
      surface_ = {v[0], v[1], v[2]};
      lock.unlock();
      if (ShownMonitor* m = monitors_[device].get()) {
        // Tested while still signed: a negative size unplugs instead of turning into a huge
        // unsigned one.
        if (v[0] > 0 && v[1] > 0) {
          m->Plug(static_cast<uint32_t>(v[0]), static_cast<uint32_t>(v[1]));
        } else {
          m->Unplug();
        }
      }
      return;
    }
    case IOCTL_NXVDRXDISPX_GET_SCREEN_BUFFER:
    case NXVDRKDOD_IOCTL_MAP_SCREEN_BUFF:
      if (device != (request.code == NXVDRKDOD_IOCTL_MAP_SCREEN_BUFF ? kKdod : kXdisp)) break;
      if (request.outLen < 8) {
        reply->status = devio::kErrorInsufficientBuffer;
        return;
      }
      // The reply gets a duplicate to own, while shmFd_ stays open for later requests and for
      // Stop.
      reply->memFd.reset(dup(shmFd_));
      if (!reply->memFd.valid()) {
        reply->status = devio::kErrorNotEnoughMemory;
        return;
      }
      reply->memSize = NXVDRKDOD_FRAME_BYTES;
      reply->out.assign(8, 0);
      return;
    default:
      break;
  }
  reply->status = devio::kErrorGenFailure;
}

}  // namespace zelnor::testing
