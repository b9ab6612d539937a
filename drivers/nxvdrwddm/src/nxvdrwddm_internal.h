// Driver-wide state, the adapter records and the trace routine shared by the driver's files.
#pragma once

#include "nxvdr_dxgk.h"

namespace nxvdrwddm {

// Trace levels and areas.
#define TRACE_LEVEL_ERROR   2
#define TRACE_LEVEL_WARNING 3
#define TRACE_LEVEL_INFO    4
#define TRACE_LEVEL_VERBOSE 5

#define TRACE_AREA_ADAPTER  0x01  // adapter and child DDIs
#define TRACE_AREA_VIDPN    0x02  // VidPN, source and present DDIs
#define TRACE_AREA_DEVICE   0x08  // device, context, allocation, interrupt control, monitor modes
#define TRACE_AREA_SUBMIT   0x10  // submission, fences, patch, interrupt and DPC routines

#define NXVDR_TRACE_LEVEL_THRESHOLD 3u
#define NXVDR_TRACE_AREA_MASK 0xFFFu

// Kernel format conventions ("%I64x" is 64-bit), so no printf format checking.
void NxvdrTrace(ULONG Level, ULONG Area, const char* Format, ...);

// Unfiltered lines: four debugger prints, so each piece reaches the debugger even when the
// formatted text is long.
#define NXVDR_PRINT(routine, ...)      \
  do {                                 \
    DbgPrint("[nxvdrwddm]");           \
    DbgPrint("[" routine "] ");        \
    DbgPrint(__VA_ARGS__);             \
    DbgPrint("\n");                    \
  } while (0)

// Index of a saved dispatch routine.
enum { NXVDR_SAVED_CREATE = 0, NXVDR_SAVED_CLOSE, NXVDR_SAVED_CLEANUP, NXVDR_SAVED_DEVICE_CONTROL, NXVDR_SAVED_COUNT };

struct NXVDR_GLOBALS {
  PDRIVER_OBJECT DriverObject;
  PDEVICE_OBJECT FirstPhysicalDeviceObject;
  PVOID volatile ControlDevice;  // PDEVICE_OBJECT; claimed with an exchange by whoever deletes it
  LONG volatile TotalDeviceCnt;
  DXGKRNL_INTERFACE PortInterface;  // of the last adapter whose start succeeded
  PDRIVER_DISPATCH SavedDispatch[NXVDR_SAVED_COUNT];
  BOOLEAN Hooked;
  UCHAR volatile Connected;
  LONG volatile OpenHandleCount;  // open handles of the control device
  UCHAR volatile Started;
};

extern NXVDR_GLOBALS Globals;

// The flags are single bytes read and written from several threads (dispatch, DDIs, DPCs)
// without a lock; these keep each access whole and visible to the other threads.
template <typename T>
static inline T NxvdrRead(const volatile T& value) {
  return __atomic_load_n(&value, __ATOMIC_SEQ_CST);
}
template <typename T>
static inline void NxvdrWrite(volatile T& target, T value) {
  __atomic_store_n(&target, value, __ATOMIC_SEQ_CST);
}

struct NXVDR_SOURCE {
  ULONG Width;
  ULONG Height;
  UCHAR Flags;  // bit 0: visible
};

#define NXVDR_MAX_SOURCES 1

struct NXVDR_ADAPTER_CONTEXT {
  DXGKRNL_INTERFACE Port;
  ULONG NumberOfChildren;
  ULONG NumberOfSources;
  LIST_ENTRY CompletionQueue;
  KSPIN_LOCK CompletionLock;
  KTIMER VsyncTimer;
  KDPC VsyncDpc;
  NXVDR_SOURCE Sources[NXVDR_MAX_SOURCES];
  PVOID FrameBufferKA;
  PHYSICAL_ADDRESS FrameBufferPA;
  ULONG FrameBufferSize;
};

// MiniportDeviceContext handed to the port by AddDevice.
struct NXVDR_ADAPTER_BLOCK {
  PVOID volatile Context;  // NXVDR_ADAPTER_CONTEXT*, null until a start succeeds
  PVOID Reserved;
};

// One submitted DMA buffer, queued until the next DPC reports it complete.
struct NXVDR_COMPLETION {
  LIST_ENTRY Links;
  ULONG NodeOrdinal;
  ULONG SubmissionFenceId;
  ULONG InterruptType;
};
static_assert(offsetof(NXVDR_COMPLETION, NodeOrdinal) == 16 && offsetof(NXVDR_COMPLETION, InterruptType) == 24,
              "completion record layout");

struct NXVDR_DEVICE {
  PVOID Reserved0;
  HANDLE PortDevice;
  PVOID Reserved2;
  NXVDR_ADAPTER_CONTEXT* Adapter;
};

struct NXVDR_CONTEXT {
  PVOID Reserved;
  NXVDR_DEVICE* Device;
};

#define NXVDR_ALLOCATION_RECORD_SIZE 36

static inline NXVDR_ADAPTER_CONTEXT* NxvdrAdapterContext(HANDLE hAdapter) {
  if (!hAdapter) return nullptr;
  return static_cast<NXVDR_ADAPTER_CONTEXT*>(NxvdrRead(static_cast<NXVDR_ADAPTER_BLOCK*>(hAdapter)->Context));
}

// Stops what a started adapter runs and frees its context: the vsync timer and any DPC it queued
// first, then the completion records still queued, the frame buffer and the context itself.
void NxvdrTeardownAdapterContext(NXVDR_ADAPTER_CONTEXT* Context);

// Control device (created with the first adapter, deleted with the last).
NTSTATUS NXVDRWDDM_CreateControlDevice(PDEVICE_OBJECT PhysicalDeviceObject);
NTSTATUS NXVDRWDDM_DestroyControlDevice();
NTSTATUS NXVDRWDDM_DriverDispatch(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS NXVDRWDDM_DriverDispatchDeviceControl(PDEVICE_OBJECT DeviceObject, PIRP Irp);

// The vsync timer's DPC routine.
void NxvdrVsyncDpcRoutine(PKDPC Dpc, PVOID DeferredContext, PVOID SystemArgument1, PVOID SystemArgument2);

// DDIs, by file.
NTSTATUS DxgkDdiAddDevice(PDEVICE_OBJECT PhysicalDeviceObject, PVOID* MiniportDeviceContext);
NTSTATUS DxgkDdiStartDevice(PVOID MiniportDeviceContext, PDXGK_START_INFO DxgkStartInfo,
                            PDXGKRNL_INTERFACE DxgkInterface, PULONG NumberOfVideoPresentSources,
                            PULONG NumberOfChildren);
NTSTATUS DxgkDdiStopDevice(PVOID MiniportDeviceContext);
NTSTATUS DxgkDdiRemoveDevice(PVOID MiniportDeviceContext);
NTSTATUS DxgkDdiDispatchIoRequest(PVOID MiniportDeviceContext, ULONG VidPnSourceId,
                                  PVIDEO_REQUEST_PACKET VideoRequestPacket);
NTSTATUS DxgkDdiQueryChildRelations(PVOID MiniportDeviceContext, PDXGK_CHILD_DESCRIPTOR ChildRelations,
                                    ULONG ChildRelationsSize);
NTSTATUS DxgkDdiQueryChildStatus(PVOID MiniportDeviceContext, PDXGK_CHILD_STATUS ChildStatus,
                                 BOOLEAN NonDestructiveOnly);
NTSTATUS DxgkDdiQueryDeviceDescriptor(PVOID MiniportDeviceContext, ULONG ChildUid,
                                      PDXGK_DEVICE_DESCRIPTOR DeviceDescriptor);
NTSTATUS DxgkDdiSetPowerState(PVOID MiniportDeviceContext, ULONG HardwareUid, DEVICE_POWER_STATE DevicePowerState,
                              POWER_ACTION ActionType);
VOID DxgkDdiResetDevice(PVOID MiniportDeviceContext);
VOID DxgkDdiUnload(VOID);
NTSTATUS DxgkDdiQueryInterface(PVOID MiniportDeviceContext, PQUERY_INTERFACE QueryInterface);
VOID DxgkDdiControlEtwLogging(BOOLEAN Enable, ULONG Flags, UCHAR Level);
NTSTATUS DxgkDdiQueryAdapterInfo(HANDLE hAdapter, const DXGKARG_QUERYADAPTERINFO* pQueryAdapterInfo);

NTSTATUS DxgkDdiIsSupportedVidPn(HANDLE hAdapter, DXGKARG_ISSUPPORTEDVIDPN* pIsSupportedVidPn);
NTSTATUS DxgkDdiRecommendFunctionalVidPn(HANDLE hAdapter, const DXGKARG_RECOMMENDFUNCTIONALVIDPN* pArg);
NTSTATUS DxgkDdiEnumVidPnCofuncModality(HANDLE hAdapter, const DXGKARG_ENUMVIDPNCOFUNCMODALITY* pArg);
NTSTATUS DxgkDdiSetVidPnSourceAddress(HANDLE hAdapter, const DXGKARG_SETVIDPNSOURCEADDRESS* pArg);
NTSTATUS DxgkDdiSetVidPnSourceVisibility(HANDLE hAdapter, const DXGKARG_SETVIDPNSOURCEVISIBILITY* pArg);
NTSTATUS DxgkDdiCommitVidPn(HANDLE hAdapter, const DXGKARG_COMMITVIDPN* pArg);
NTSTATUS DxgkDdiUpdateActiveVidPnPresentPath(HANDLE hAdapter, const DXGKARG_UPDATEACTIVEVIDPNPRESENTPATH* pArg);
NTSTATUS DxgkDdiRecommendMonitorModes(HANDLE hAdapter, const DXGKARG_RECOMMENDMONITORMODES* pArg);
NTSTATUS DxgkDdiRecommendVidPnTopology(HANDLE hAdapter, const DXGKARG_RECOMMENDVIDPNTOPOLOGY* pArg);

BOOLEAN DxgkDdiInterruptRoutine(PVOID MiniportDeviceContext, ULONG MessageNumber);
VOID DxgkDdiDpcRoutine(PVOID MiniportDeviceContext);
NTSTATUS DxgkDdiControlInterrupt(HANDLE hAdapter, DXGK_INTERRUPT_TYPE InterruptType, BOOLEAN EnableInterrupt);
NTSTATUS DxgkDdiSubmitCommand(HANDLE hAdapter, const DXGKARG_SUBMITCOMMAND* pSubmitCommand);
NTSTATUS DxgkDdiQueryCurrentFence(HANDLE hAdapter, DXGKARG_QUERYCURRENTFENCE* pCurrentFence);
NTSTATUS DxgkDdiPreemptCommand(HANDLE hAdapter, const DXGKARG_PREEMPTCOMMAND* pPreemptCommand);
NTSTATUS DxgkDdiPatch(HANDLE hAdapter, const DXGKARG_PATCH* pPatch);
NTSTATUS DxgkDdiRender(HANDLE hContext, DXGKARG_RENDER* pRender);
NTSTATUS DxgkDdiBuildPagingBuffer(HANDLE hAdapter, DXGKARG_BUILDPAGINGBUFFER* pBuildPagingBuffer);
NTSTATUS DxgkDdiPresent(HANDLE hContext, DXGKARG_PRESENT* pPresent);
NTSTATUS DxgkDdiGetScanLine(HANDLE hAdapter, DXGKARG_GETSCANLINE* pGetScanLine);
NTSTATUS DxgkDdiCreateDevice(HANDLE hAdapter, DXGKARG_CREATEDEVICE* pCreateDevice);
NTSTATUS DxgkDdiDestroyDevice(HANDLE hDevice);
NTSTATUS DxgkDdiCreateContext(HANDLE hDevice, DXGKARG_CREATECONTEXT* pCreateContext);
NTSTATUS DxgkDdiDestroyContext(HANDLE hContext);
NTSTATUS DxgkDdiGetStandardAllocationDriverData(HANDLE hAdapter, DXGKARG_GETSTANDARDALLOCATIONDRIVERDATA* pData);
NTSTATUS DxgkDdiCreateAllocation(HANDLE hAdapter, DXGKARG_CREATEALLOCATION* pCreateAllocation);
NTSTATUS DxgkDdiDestroyAllocation(HANDLE hAdapter, const DXGKARG_DESTROYALLOCATION* pDestroyAllocation);
NTSTATUS DxgkDdiDescribeAllocation(HANDLE hAdapter, DXGKARG_DESCRIBEALLOCATION* pDescribeAllocation);
NTSTATUS DxgkDdiOpenAllocation(HANDLE hDevice, const DXGKARG_OPENALLOCATION* pOpenAllocation);
NTSTATUS DxgkDdiCloseAllocation(HANDLE hDevice, const DXGKARG_CLOSEALLOCATION* pCloseAllocation);
NTSTATUS DxgkDdiAcquireSwizzlingRange(HANDLE hAdapter, DXGKARG_ACQUIRESWIZZLINGRANGE* pRange);
NTSTATUS DxgkDdiReleaseSwizzlingRange(HANDLE hAdapter, const DXGKARG_RELEASESWIZZLINGRANGE* pRange);
NTSTATUS DxgkDdiSetPalette(HANDLE hAdapter, const DXGKARG_SETPALETTE* pSetPalette);
NTSTATUS DxgkDdiSetPointerPosition(HANDLE hAdapter, const DXGKARG_SETPOINTERPOSITION* pPosition);
NTSTATUS DxgkDdiSetPointerShape(HANDLE hAdapter, const DXGKARG_SETPOINTERSHAPE* pShape);
NTSTATUS DxgkDdiResetFromTimeout(HANDLE hAdapter);
NTSTATUS DxgkDdiRestartFromTimeout(HANDLE hAdapter);
NTSTATUS DxgkDdiEscape(HANDLE hAdapter, const DXGKARG_ESCAPE* pEscape);
NTSTATUS DxgkDdiCollectDbgInfo(HANDLE hAdapter, const DXGKARG_COLLECTDBGINFO* pCollectDbgInfo);

}  // namespace nxvdrwddm
