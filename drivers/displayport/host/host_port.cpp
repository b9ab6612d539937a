// HostPort on the display port: one adapter of the virtual display driver, brought up and taken
// down in the order Windows uses.
#include <dbgout/dbgout.h>

#include <memory>
#include <string>

#include "display_port.h"
#include "host_port.h"
#include "km_runtime.h"
#include "nxvdrwddm/nxvdrwddm_ioctl.h"
#include "nxvdr_dxgk.h"
#include "vidpn_model.h"

namespace zelnor::displayport {
namespace {

namespace km = zelnor::displayport::kernel;

// The monitor is unplugged as the display library does it, through the control device: the
// driver's own state goes back to unplugged, so a driver loaded again in this process starts
// without a monitor, as a freshly loaded one does.
void UnplugThroughControlDevice() {
  FILE_OBJECT* file = nullptr;
  NTSTATUS st = km::IoOpen(u"\\DosDevices\\NXVDRWDDM", &file);
  if (st != STATUS_SUCCESS) {
    DBGOUT(DBG_DISP, DBG_ERR, L"cannot open the control device: 0x%08x", static_cast<uint32_t>(st));
    return;
  }
  const uint32_t off = 0;
  km::IoResult r = km::IoControl(file, NXVDRWDDM_IOCTL_DISABLE_DISPLAY, &off, sizeof off, 0);
  if (r.status != STATUS_SUCCESS)
    DBGOUT(DBG_DISP, DBG_ERR, L"the control device refused the unplug: 0x%08x", static_cast<uint32_t>(r.status));
  km::IoClose(file);
}

class PortHost final : public HostPort {
 public:
  explicit PortHost(MonitorSink* sink) : sink_(sink) {}

  ~PortHost() override { StopAndUnload(); }

  int LoadAndStart() override {
    if (port_) return -1;
    // The VidPN model and the port's error list are process-wide: start from nothing, so that
    // Findings speak of this run only.
    vidpn::Reset();
    ClearPortErrors();
    PortOptions options;
    options.sink = sink_;
    port_ = std::make_unique<DisplayPort>(options);

    NTSTATUS st = port_->Load(DriverEntry);
    if (st != STATUS_SUCCESS) {
      DBGOUT(DBG_DISP, DBG_ERR, L"LoadAndStart: DriverEntry failed 0x%08x", static_cast<uint32_t>(st));
      Discard();
      return -1;
    }
    loaded_ = true;
    int index = -1;
    st = port_->AddAdapter(&index);
    if (st != STATUS_SUCCESS) {
      DBGOUT(DBG_DISP, DBG_ERR, L"LoadAndStart: AddDevice failed 0x%08x", static_cast<uint32_t>(st));
      StopAndUnload();
      return -1;
    }
    added_ = true;
    st = port_->StartAdapter(index);
    if (st != STATUS_SUCCESS) {
      // The port stopped the adapter again; as Windows does, it is removed and the driver goes.
      DBGOUT(DBG_DISP, DBG_ERR, L"LoadAndStart: StartDevice failed 0x%08x", static_cast<uint32_t>(st));
      StopAndUnload();
      return -1;
    }
    started_ = true;
    return 0;
  }

  void StopAndUnload() override {
    if (!port_) return;
    // An indication the control device queued (an enable or disable) is handled first, so
    // that its hot-plug does not run against a stopped adapter.
    port_->WaitIdle();
    if (started_) {
      UnplugThroughControlDevice();
      port_->WaitIdle();
      // Visibility and vsync off are part of a quiescing stop.
      NTSTATUS st = port_->StopAdapter(0, true);
      if (st != STATUS_SUCCESS)
        DBGOUT(DBG_DISP, DBG_ERR, L"StopAndUnload: StopDevice returned 0x%08x", static_cast<uint32_t>(st));
      started_ = false;
      port_->WaitIdle();
    }
    if (added_) {
      NTSTATUS st = port_->RemoveAdapter(0);
      if (st != STATUS_SUCCESS)
        DBGOUT(DBG_DISP, DBG_ERR, L"StopAndUnload: RemoveDevice returned 0x%08x", static_cast<uint32_t>(st));
      added_ = false;
    }
    if (loaded_) {
      // With a handle of the control device still open the driver keeps its device object and
      // stays loaded; a later call unloads it once the handle is closed.
      NTSTATUS st = port_->Unload();
      if (st == STATUS_SUCCESS) {
        loaded_ = false;
      } else {
        DBGOUT(DBG_DISP, DBG_WARN, L"StopAndUnload: unload deferred (0x%08x)", static_cast<uint32_t>(st));
        return;
      }
    }
    Discard();
  }

  bool Unloaded() const override { return !loaded_; }

  ModeRequester* Requester() override { return started_ ? port_.get() : nullptr; }

  void WaitIdle() override {
    if (port_) port_->WaitIdle();
  }

  std::string Findings() override {
    std::string text;
    std::vector<std::string> problems;
    if (port_) {
      problems = port_->Problems();
    } else {
      for (auto& o : vidpn::Outstanding()) problems.push_back(o);
      if (size_t n = vidpn::LiveObjectCount()) problems.push_back(std::to_string(n) + " VidPN object(s) left alive");
      for (auto& e : PortErrors()) problems.push_back("port error: " + e);
    }
    for (auto& p : problems) text += p + "\n";
    return text;
  }

 private:
  // The port goes once the driver is unloaded (or never loaded): its thread has handled every
  // indication then.
  void Discard() { port_.reset(); }

  MonitorSink* sink_;
  std::unique_ptr<DisplayPort> port_;
  bool loaded_ = false;
  bool added_ = false;
  bool started_ = false;
};

}  // namespace

std::unique_ptr<HostPort> CreateHostPort(MonitorSink* sink) { return std::make_unique<PortHost>(sink); }

}  // namespace zelnor::displayport
