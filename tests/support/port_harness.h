// Scenario harness: a fresh kernel runtime, the display port with a recording monitor sink, and
// the real driver. Ends with the checks every scenario must pass.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "display_port.h"
#include "km_runtime.h"
#include "nxvdrwddm/nxvdrwddm_ioctl.h"
#include "vidpn_model.h"

namespace zelnor::displayport::testing {

namespace km = zelnor::displayport::kernel;

inline constexpr char16_t kControlLink[] = u"\\DosDevices\\NXVDRWDDM";
inline constexpr char16_t kControlDevice[] = u"\\Device\\NXVDRWDDM";
inline constexpr uint32_t kTag_ZELN = km::PoolTag("ZELN");

// Polls until pred holds; false after a generous deadline.
inline bool WaitUntil(const std::function<bool()>& pred,
                      std::chrono::milliseconds deadline = std::chrono::seconds(20)) {
  auto end = std::chrono::steady_clock::now() + deadline;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

class RecordingSink : public MonitorSink {
 public:
  void Connected(uint32_t w, uint32_t h, Rotation r) override { Add("Connected", w, h, r); }
  void ModeChanged(uint32_t w, uint32_t h, Rotation r) override { Add("ModeChanged", w, h, r); }
  void Disconnected() override {
    std::lock_guard lock(mutex_);
    events_.push_back("Disconnected");
  }
  std::vector<std::string> Events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  void Clear() {
    std::lock_guard lock(mutex_);
    events_.clear();
  }
  // Set to test what a sink that calls back into the port gets.
  std::function<void()> onConnected;

 private:
  void Add(const char* what, uint32_t w, uint32_t h, Rotation r) {
    {
      std::lock_guard lock(mutex_);
      events_.push_back(std::string(what) + " " + std::to_string(w) + "x" + std::to_string(h) +
                        (r == Rotation::Rotate90 ? " r90" : r == Rotation::Identity ? "" : " r?"));
    }
    if (onConnected && std::string(what) == "Connected") onConnected();
  }
  mutable std::mutex mutex_;
  std::vector<std::string> events_;
};

struct HarnessOptions {
  PortOptions port;
  km::Options kernel;
};

class Harness {
 public:
  explicit Harness(HarnessOptions o = {}) {
    km::Shutdown();
    km::Reset();
    vidpn::Reset();
    ClearPortErrors();
    EXPECT_EQ(km::Start(o.kernel), 0);
    o.port.sink = &sink;
    port = std::make_unique<DisplayPort>(o.port);
  }

  ~Harness() {
    // A scenario that failed half-way still leaves the driver unplugged and unloaded, so the
    // driver's globals do not leak into the next scenario.
    if (port && port->DriverObject()) {
      for (int i = 0; i < port->AdapterCount(); ++i) {
        if (port->State(i).started) {
          Control(NXVDRWDDM_IOCTL_DISABLE_DISPLAY, 0);
          port->WaitIdle();
          port->StopAdapter(i);
        }
        port->RemoveAdapter(i);
      }
      port->Unload();
    }
    port.reset();
    km::Shutdown();
    km::Reset();
    vidpn::Reset();
    ClearPortErrors();
  }

  NTSTATUS Load() { return port->Load(DriverEntry); }

  // Load, one adapter, start.
  void Bring() {
    ASSERT_EQ(Load(), STATUS_SUCCESS);
    int index = -1;
    ASSERT_EQ(port->AddAdapter(&index), STATUS_SUCCESS);
    ASSERT_EQ(index, 0);
    ASSERT_EQ(port->StartAdapter(0), STATUS_SUCCESS);
  }

  // Open the control device, send one request with a 4-byte state, close. The request's status.
  NTSTATUS Control(ULONG code, uint32_t state, ULONG inLen = 4) {
    FILE_OBJECT* f = nullptr;
    NTSTATUS st = km::IoOpen(kControlLink, &f);
    if (st != STATUS_SUCCESS) return st;
    km::IoResult r = km::IoControl(f, code, &state, inLen, 0);
    km::IoClose(f);
    return r.status;
  }

  // Plug the monitor in through the control device and wait for the port's hot-plug.
  void Plug() {
    ASSERT_EQ(Control(NXVDRWDDM_IOCTL_ENABLE_DISPLAY, 1), STATUS_SUCCESS);
    port->WaitIdle();
    ASSERT_TRUE(port->State().connected);
  }
  void UnplugMonitor() {
    ASSERT_EQ(Control(NXVDRWDDM_IOCTL_DISABLE_DISPLAY, 0), STATUS_SUCCESS);
    port->WaitIdle();
    ASSERT_FALSE(port->State().connected);
  }

  // Stop, remove, unload.
  void TearDown() {
    if (port->State().started) {
      EXPECT_EQ(port->StopAdapter(0), STATUS_SUCCESS);
    }
    EXPECT_EQ(port->RemoveAdapter(0), STATUS_SUCCESS);
    EXPECT_EQ(port->Unload(), STATUS_SUCCESS);
  }

  // The end-of-run checks: no pool left per tag, no timer armed nor DPC pending, no device or
  // link left, no open file, every IRP completed once, nothing held of the VidPN objects, no
  // recorded error anywhere.
  void ExpectClean() {
    km::CheckReport r = km::Checks();
    EXPECT_TRUE(r.Clean()) << r.Text();
    auto problems = port->Problems();
    std::string text;
    for (auto& p : problems) text += p + "\n";
    EXPECT_TRUE(problems.empty()) << text;
  }

  // Errors recorded by the port, and the kernel's, as one list.
  static std::vector<std::string> AllErrors() {
    auto e = PortErrors();
    for (auto& k : km::Errors()) e.push_back("kernel: " + k);
    return e;
  }
  static bool AnyErrorContains(const std::string& text) {
    for (auto& e : AllErrors())
      if (e.find(text) != std::string::npos) return true;
    return false;
  }

  RecordingSink sink;
  std::unique_ptr<DisplayPort> port;
};

}  // namespace zelnor::displayport::testing
