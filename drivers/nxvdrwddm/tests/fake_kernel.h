// A small stand-in for the kernel and dxgkrnl, enough to drive the miniport's DDIs directly from
// a test: pool with tags, contiguous memory, timers and DPCs run by hand, device objects and
// links, IRP completion counts, the port's callbacks (recorded), and a VidPN with acquire and
// release bookkeeping. The host's own runtime and port are tested with the driver elsewhere.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "nxvdr_dxgk.h"

namespace fake {

struct Timer {
  bool armed = false;
  PKDPC dpc = nullptr;
  LONGLONG due = 0;
  LONG period = 0;
};

struct Device {
  DEVICE_OBJECT object{};
  std::vector<unsigned char> extension;
};

struct SourceSet {
  std::vector<D3DKMDT_VIDPN_SOURCE_MODE> modes;
  int pinned = -1;
};

struct TargetSet {
  std::vector<D3DKMDT_VIDPN_TARGET_MODE> modes;
  int pinned = -1;
};

struct MonitorSet {
  std::vector<D3DKMDT_MONITOR_SOURCE_MODE> modes;
};

// One VidPN: a topology of paths and the mode sets of its sources and targets.
struct VidPn {
  std::vector<D3DKMDT_VIDPN_PRESENT_PATH> paths;
  std::map<UINT, std::shared_ptr<SourceSet>> sourceSets;
  std::map<UINT, std::shared_ptr<TargetSet>> targetSets;
  std::vector<D3DKMDT_VIDPN_PRESENT_PATH> supportUpdates;
  int sourceSetsAssigned = 0;
  int targetSetsAssigned = 0;
};

struct Kernel {
  // Pool: live blocks by address (tag, size); fail the Nth allocation (1-based; 0 = never).
  std::map<void*, std::pair<ULONG, size_t>> pool;
  int allocations = 0;
  int failAllocation = 0;
  bool failContiguous = false;
  std::map<void*, size_t> contiguous;
  std::vector<std::string> errors;
  std::vector<std::string> events;  // "cancel", "flush", "free:<tag>" in order

  std::map<PKTIMER, Timer> timers;
  std::deque<PKDPC> queuedDpcs;

  std::vector<std::string> dbgCalls;  // one entry per DbgPrint call
  std::string pendingLine;
  std::vector<std::string> lines;  // DbgPrint output split at newlines

  std::map<std::u16string, std::unique_ptr<Device>> devices;
  std::set<std::u16string> links;
  NTSTATUS failCreateDevice = 0;
  NTSTATUS failCreateLink = 0;
  std::map<PIRP, int> completions;

  // The port.
  DRIVER_INITIALIZATION_DATA ddi{};
  int initializeCalls = 0;
  std::vector<std::pair<HANDLE, DXGK_CHILD_STATUS>> childStatus;
  NTSTATUS indicateStatus = 0;
  int queueDpcCalls = 0;
  int notifyDpcCalls = 0;
  std::vector<DXGKARGCB_NOTIFY_INTERRUPT_DATA> interrupts;
  std::vector<std::pair<HANDLE, int>> callbackHandles;  // DeviceHandle of every callback
  std::map<D3DKMT_HANDLE, PVOID> handleData;
  int portDispatchCalls = 0;

  // VidPN objects handed to the driver and not given back.
  std::set<const void*> held;
  std::map<const void*, std::string> heldWhat;
  int vidpnErrors = 0;
};

extern Kernel* k;

// Runs the DPCs that are queued, as the DPC thread would.
void RunQueuedDpcs();
// Runs fn at DISPATCH_LEVEL, as the port runs the driver's DPC routine.
void AtDispatch(const std::function<void()>& fn);
// The timer expires: its DPC is queued (not yet run).
void ExpireTimer(PKTIMER timer);

// The port's callback interface, with the given DeviceHandle.
DXGKRNL_INTERFACE PortInterface(HANDLE deviceHandle);

// Sends one IRP to the device through the driver object's dispatch table; checks it is completed
// exactly once. Returns the dispatch routine's status; *completedStatus gets IoStatus.Status.
NTSTATUS SendIrp(PDRIVER_OBJECT driver, PDEVICE_OBJECT device, UCHAR major, ULONG code = 0,
                 const void* input = nullptr, ULONG inputLength = 0);

PDEVICE_OBJECT FindDevice(const std::u16string& name);

// VidPN handles and the monitor source mode set interface.
D3DKMDT_HVIDPN Handle(VidPn* vidpn);
D3DKMDT_HMONITORSOURCEMODESET Handle(MonitorSet* set);
const DXGK_MONITORSOURCEMODESET_INTERFACE* MonitorSetInterface();

}  // namespace fake
