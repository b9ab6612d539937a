// The display port: dxgkrnl's side of the virtual display miniport, in user mode.
//
// DxgkInitialize (extern "C", nxvdr_dxgk.h) takes the driver's DDI table while DisplayPort::Load
// runs the driver's DriverEntry. DisplayPort then plays Windows' call sequences against the
// driver: add and start an adapter, query it, hot-plug its monitor (monitor modes, cofunctional
// modality with and without pivots, pinned mode, shared primary, commit, visibility, source
// address, vsync), change modes, submit work with fences, sleep and resume, unplug, stop, remove
// and unload. Everything the driver does through DXGKRNL_INTERFACE is checked and recorded; a
// broken rule is a recorded error (port_errors.h), never a crash.
//
// Needs the kernel runtime (km_runtime.h) started. Every sequence runs under one port mutex, so
// sequences never overlap. A child-status indication from the driver (its control device) is
// handled on the port's own thread ("DxgPort"), as dxgkrnl handles it asynchronously: WaitIdle()
// returns once every indication so far has been handled.
//
// NTSTATUS results: 0 success; failures are negative (NTSTATUS errors are negative as int32).
#pragma once

#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

#include "monitor_sink.h"
#include "nxvdr_dxgk.h"
#include "port_errors.h"
#include "vidpn_model.h"

namespace zelnor::displayport {

// Hardware id the power DDI uses for the adapter itself (children use their ChildUid).
inline constexpr ULONG kDisplayAdapterHwId = 0xFFFFFFFFu;

struct PortOptions {
  MonitorSink* sink = nullptr;  // not owned; may be null; see SetSink
  // Windows may put a mode of its own (640x480) into the monitor source mode set before it
  // asks the driver for the monitor's modes.
  bool preseedMonitor640x480 = false;
  // Mode set up at hot-plug: 0x0 takes the monitor's preferred mode, or its first one. A width
  // below the height is portrait (the landscape mode with the path rotated by 90 degrees).
  uint32_t hotPlugWidth = 0;
  uint32_t hotPlugHeight = 0;
};

// What start-up learned from the driver.
struct AdapterInfo {
  ULONG sources = 0;
  ULONG children = 0;
  NXVDRWDDM_UMDRIVERPRIVATE umd{};
  DXGK_DRIVERCAPS caps{};
  DXGK_QUERYSEGMENTOUT segmentOut{};  // after the second segment query
  std::vector<DXGK_SEGMENTDESCRIPTOR> segments;
  std::vector<DXGK_CHILD_DESCRIPTOR> childDescriptors;
  DXGK_CONTEXTINFO systemContextInfo{};
};

struct DisplayState {
  bool started = false;
  bool connected = false;  // a mode is committed and shown
  bool visible = false;
  bool vsyncOn = false;
  bool poweredDown = false;
  uint32_t width = 0;  // as the desktop shows it (portrait: width < height)
  uint32_t height = 0;
  Rotation rotation = Rotation::Identity;
  uint64_t primarySize = 0;  // Size the driver gave the shared primary
};

// What the driver did through DXGKRNL_INTERFACE (and a few results), for tests.
struct PortRecord {
  std::vector<DXGK_CHILD_STATUS> childStatus;  // every indication, in order
  uint64_t vsyncs = 0;
  uint32_t lastVsyncTarget = 0;
  int64_t lastVsyncAddress = 0;
  std::vector<uint32_t> completedFences;  // DMA_COMPLETED, in the order reported
  uint64_t queueDpcCalls = 0;
  uint64_t dpcRoutineRuns = 0;
  uint64_t notifyDpcs = 0;
  uint64_t getHandleDataCalls = 0;
  uint64_t queryVidPnInterfaceCalls = 0;
  std::vector<std::string> steps;  // DDIs called by the sequences, in order ("CommitVidPn", ...);
                                   // the oldest are dropped past 8192
};

class DisplayPort final : public ModeRequester {
 public:
  explicit DisplayPort(PortOptions options = {});
  ~DisplayPort() override;
  DisplayPort(const DisplayPort&) = delete;
  DisplayPort& operator=(const DisplayPort&) = delete;

  void SetSink(MonitorSink* sink);

  // ---- Sequences ----
  // Creates the driver object and calls entry (the driver's DriverEntry), which must call
  // DxgkInitialize. Returns entry's status.
  NTSTATUS Load(PDRIVER_INITIALIZE entry);
  // A physical device object and DxgkDdiAddDevice. *index: the adapter's index for the calls below.
  NTSTATUS AddAdapter(int* index = nullptr);
  // StartDevice, the adapter queries (private data, caps, segments twice), child relations and
  // status, power D0, the system device and context, the initial modeset, and a hot-plug when
  // the monitor is already connected. A failure after StartDevice stops the adapter again; the
  // caller then removes it, as Windows does.
  NTSTATUS StartAdapter(int index = 0);
  // quiesce: unplug, vsync off and the device and context gone before StopDevice, as a normal
  // stop. Without it StopDevice runs with vsync still on (the primary, context and device go
  // all the same).
  NTSTATUS StopAdapter(int index = 0, bool quiesce = true);
  // RemoveDevice, also for a started adapter (without StopDevice), then the device objects go.
  NTSTATUS RemoveAdapter(int index = 0);
  // DxgkDdiUnload and the driver object. Every adapter must have been removed.
  NTSTATUS Unload();

  NTSTATUS HotPlug(int index = 0);
  NTSTATUS Unplug(int index = 0);
  // Sizes as the desktop shows them; portrait becomes the landscape mode rotated by 90 degrees.
  NTSTATUS ModeChange(uint32_t width, uint32_t height, int index = 0);
  int ModeRequest(uint32_t width, uint32_t height) override;  // adapter 0
  NTSTATUS Sleep(int index = 0);
  NTSTATUS Resume(int index = 0);

  enum class Work { kPresent, kRender, kPaging };
  // Builds one DMA buffer (Present, Render or BuildPagingBuffer), patches it and submits it with
  // the next fence. The fence completes when the driver's DPC reports it.
  NTSTATUS Submit(Work work, uint32_t* fence = nullptr, int index = 0);
  // True once the fence (and every one before it) was reported complete.
  bool WaitForFence(uint32_t fence, int timeoutMs, int index = 0);
  NTSTATUS QueryCurrentFence(uint32_t* fence, int index = 0);

  // Returns once the port's thread has handled every child-status indication queued so far.
  void WaitIdle();

  // ---- Inspection ----
  const DRIVER_INITIALIZATION_DATA& InitData() const;  // zero before Load
  DRIVER_OBJECT* DriverObject() const;
  int AdapterCount() const;
  HANDLE MiniportContext(int index = 0) const;    // the driver's hAdapter
  DEVICE_OBJECT* PhysicalDevice(int index = 0) const;
  DEVICE_OBJECT* AdapterDevice(int index = 0) const;  // dxgkrnl's own device object of the adapter
  DXGKRNL_INTERFACE Interface(int index = 0) const;  // as handed to the last StartDevice
  HANDLE SystemDevice(int index = 0) const;       // the driver's hDevice / hContext of the
  HANDLE SystemContext(int index = 0) const;      // port's system device and context
  AdapterInfo Info(int index = 0) const;
  DisplayState State(int index = 0) const;
  PortRecord Record(int index = 0) const;
  std::vector<vidpn::Size> MonitorModes(int index = 0) const;  // from the last hot-plug

  // End-of-run problems: adapters not removed, a driver not unloaded, VidPN objects the driver
  // still holds, VidPNs left alive, recorded port errors. Empty when clean.
  std::vector<std::string> Problems() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace zelnor::displayport
