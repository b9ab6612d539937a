// The in-process display-port host: kernel runtime, port and driver, control device, bridge
// and device-tree node, started and stopped in the order Windows would.
#include "displayport_host.h"

#include <dbgout/dbgout.h>

#include <atomic>
#include <functional>
#include <mutex>

#include "adapter_node.h"
#include "devio/devio.h"
#include "host_port.h"
#include "km_runtime.h"
#include "nxvdrwddm/nxvdrwddm_ioctl.h"

namespace zelnor::displayport {
namespace {

namespace km = zelnor::displayport::kernel;
namespace devio = zelnor::platform::devio;

// One host per process: the kernel runtime is process-wide.
std::mutex g_hostMu;
bool g_hostRunning = false;

// The adapter's node as this host publishes it. Every change writes the whole node under one
// lock: the port's thread (plug state, commits) and the bridge's watcher (mode outcomes) both
// write it, and read-modify-writes of single properties from two threads could undo each other.
class AdapterNode {
 public:
  int Publish(AdapterNodeState state, bool plugged) {
    std::lock_guard<std::mutex> lock(mu_);
    state_ = state;
    plugged_ = plugged;
    return PublishLocked();
  }
  // The port's reports: plugged in or out, a mode committed (0x0: none known).
  int SetMonitor(bool plugged, uint32_t width, uint32_t height) {
    std::lock_guard<std::mutex> lock(mu_);
    plugged_ = plugged;
    mode_.width = width;
    mode_.height = height;
    // Before the start is published there is no node of this run to keep in step.
    return state_ == AdapterNodeState::kStarted ? PublishLocked() : 0;
  }
  // A user's mode request was decided and the server shows the outcome: the serial moves
  // together with the mode shown, in one write.
  int RequestDone(uint32_t width, uint32_t height) {
    std::lock_guard<std::mutex> lock(mu_);
    ++mode_.serial;
    mode_.width = width;
    mode_.height = height;
    return state_ == AdapterNodeState::kStarted ? PublishLocked() : 0;
  }

 private:
  int PublishLocked() { return PublishAdapterNode(state_, plugged_, mode_); }

  std::mutex mu_;  // leaf
  AdapterNodeState state_ = AdapterNodeState::kRemoved;
  bool plugged_ = false;
  AdapterModeOutcome mode_;
};

// Passes the monitor's changes to the bridge and keeps the adapter's node in step.
class HostSink final : public MonitorSink {
 public:
  explicit HostSink(AdapterNode* node) : node_(node) {}
  void SetBridge(DisplayBridge* bridge) { bridge_ = bridge; }
  bool Plugged() const { return plugged_; }
  void Connected(uint32_t w, uint32_t h, Rotation r) override {
    plugged_ = true;
    node_->SetMonitor(true, w, h);
    if (bridge_) bridge_->Connected(w, h, r);
  }
  void ModeChanged(uint32_t w, uint32_t h, Rotation r) override {
    node_->SetMonitor(true, w, h);
    if (bridge_) bridge_->ModeChanged(w, h, r);
  }
  // The node changes before the X server does, both ways: whoever sees the monitor come or
  // go on the server finds the node already saying so.
  void Disconnected() override {
    plugged_ = false;
    node_->SetMonitor(false, 0, 0);
    if (bridge_) bridge_->Disconnected();
  }

 private:
  AdapterNode* node_;
  DisplayBridge* bridge_ = nullptr;  // set before the port starts, cleared after it stops
  std::atomic<bool> plugged_{false};
};

// The display library's enable: the control device's ENABLE code with the state 1.
int PlugInThroughControlDevice() {
  devio::DevHandle h = devio::Open("\\\\.\\NXVDRWDDM");
  if (h == devio::kInvalidDevHandle) {
    DBGOUT(DBG_DISP, DBG_ERR, L"cannot open \\\\.\\NXVDRWDDM, error %u", devio::LastError());
    return kHostError;
  }
  const uint32_t on = 1;
  bool ok = devio::DeviceIoControl(h, NXVDRWDDM_IOCTL_ENABLE_DISPLAY, &on, sizeof on, nullptr, 0, nullptr);
  uint32_t err = devio::LastError();
  devio::Close(h);
  if (!ok) {
    DBGOUT(DBG_DISP, DBG_ERR, L"enable refused, error %u", err);
    return kHostError;
  }
  return 0;
}

}  // namespace

struct DisplayPortHost::Impl {
  bool running = false;
  AdapterNode node;  // outlives the bridge, whose watcher reports to it
  HostSink sink{&node};
  std::unique_ptr<DisplayBridge> bridge;
  std::unique_ptr<HostPort> port;
  std::string checkText;
};

DisplayPortHost::DisplayPortHost() : impl_(std::make_unique<Impl>()) {}
DisplayPortHost::~DisplayPortHost() { Stop(); }

bool DisplayPortHost::Running() const { return impl_->running; }
std::string DisplayPortHost::CheckText() const { return impl_->checkText; }
DisplayBridge* DisplayPortHost::Bridge() { return impl_->running ? impl_->bridge.get() : nullptr; }

int DisplayPortHost::Start(const HostOptions& options) {
  if (impl_->running) return kHostAlreadyRunning;
  {
    std::lock_guard<std::mutex> lock(g_hostMu);
    if (g_hostRunning) {
      DBGOUT(DBG_DISP, DBG_ERR, L"a display-port host already runs in this process");
      return kHostAlreadyRunning;
    }
    g_hostRunning = true;
  }
  auto release = [] {
    std::lock_guard<std::mutex> lock(g_hostMu);
    g_hostRunning = false;
  };
  impl_->checkText.clear();

  km::Reset();
  km::Options kmOptions;
  kmOptions.clock = km::Clock::kReal;
  kmOptions.dpcThread = true;
  kmOptions.serveDevio = true;
  if (km::Start(kmOptions) != 0) {
    DBGOUT(DBG_DISP, DBG_ERR, L"the kernel runtime did not start");
    release();
    return kHostError;
  }
  // The driver's debug lines go to our log.
  km::SetPrintSink([](const std::string& line) { DBGOUT(DBG_DISP, DBG_TRACE, L"%S", line.c_str()); });

  BridgeOptions bridgeOptions = options.bridge;
  AdapterNode* node = &impl_->node;
  std::function<void(const ModeRequestOutcome&)> callerDone = std::move(bridgeOptions.requestDone);
  bridgeOptions.requestDone = [node, callerDone](const ModeRequestOutcome& outcome) {
    node->RequestDone(outcome.width, outcome.height);
    if (callerDone) callerDone(outcome);
  };
  impl_->bridge = CreateDisplayBridge(bridgeOptions);
  impl_->sink.SetBridge(impl_->bridge.get());
  impl_->port = CreateHostPort(&impl_->sink);
  int rc = impl_->port->LoadAndStart();
  if (rc != 0) {
    DBGOUT(DBG_DISP, DBG_ERR, L"the virtual display driver did not start (%d)", rc);
    impl_->node.Publish(AdapterNodeState::kFailedStart, false);
    impl_->port.reset();
    impl_->bridge->Stop();
    impl_->sink.SetBridge(nullptr);
    impl_->bridge.reset();
    km::Shutdown();
    impl_->checkText = km::Checks().Text();
    km::Reset();
    release();
    return kHostDriverFailed;
  }
  // The start may already have plugged a monitor in (one the driver still had connected).
  impl_->node.Publish(AdapterNodeState::kStarted, impl_->sink.Plugged());
  impl_->bridge->SetModeRequester(impl_->port->Requester());
  impl_->running = true;
  DBGOUT(DBG_DISP, DBG_INFO, L"the virtual display adapter is started; \\\\.\\NXVDRWDDM is served");

  if (options.connect) {
    rc = PlugInThroughControlDevice();
    // The port plugs the monitor in on its own thread: wait for it before asking for a mode.
    impl_->port->WaitIdle();
    if (rc == 0 && options.width != 0 && options.height != 0) {
      rc = impl_->port->Requester()->ModeRequest(options.width, options.height);
      if (rc != 0) DBGOUT(DBG_DISP, DBG_ERR, L"the mode %ux%u was refused (%d)", options.width, options.height, rc);
    }
    if (rc != 0) {
      Stop();
      return kHostError;
    }
  }
  return 0;
}

int DisplayPortHost::Stop() {
  if (!impl_->running) return impl_->checkText.empty() ? 0 : kHostChecksFailed;
  // No user request may reach the port while it goes down.
  impl_->bridge->SetModeRequester(nullptr);
  impl_->port->StopAndUnload();
  impl_->node.Publish(AdapterNodeState::kStopped, false);
  // Shutting the runtime down closes the handles callers still hold (their cleanup and close
  // reach the driver), which lets a driver that kept its control device for them unload.
  km::Shutdown();
  if (!impl_->port->Unloaded()) impl_->port->StopAndUnload();
  std::string findings = impl_->port->Findings();
  impl_->port.reset();
  impl_->bridge->Stop();
  impl_->sink.SetBridge(nullptr);
  impl_->bridge.reset();
  km::CheckReport report = km::Checks();
  km::Reset();
  impl_->node.Publish(AdapterNodeState::kRemoved, false);
  impl_->checkText = report.Text();
  if (!findings.empty()) impl_->checkText += findings;
  impl_->running = false;
  {
    std::lock_guard<std::mutex> lock(g_hostMu);
    g_hostRunning = false;
  }
  if (!impl_->checkText.empty()) {
    DBGOUT(DBG_DISP, DBG_ERR, L"end-of-run checks: %S", impl_->checkText.c_str());
    return kHostChecksFailed;
  }
  DBGOUT(DBG_DISP, DBG_INFO, L"the virtual display adapter is removed; the end-of-run checks are clean");
  return 0;
}

}  // namespace zelnor::displayport
