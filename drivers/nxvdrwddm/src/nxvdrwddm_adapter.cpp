// Driver entry, the DDI table, the adapter's lifetime and queries, and the trace routine.
#include "nxvdrwddm_internal.h"

namespace nxvdrwddm {

// Implements a WDDM display miniport whose video memory is one contiguous block of system memory.
// At load it gives dxgkrnl a callback table; each adapter then runs through add, start, stop and
// remove. Adding allocates a small block that serves as the device context handle, and starting
// hangs a larger context with the frame buffer, vsync timer and completion queue on that block.
// The adapter queries describe that memory as a segment and report a video output child. The
// globals are shared by all adapters: the adapter count decides when the control device is created
// and destroyed, and a started flag and port interface copy are kept there too.
NXVDR_GLOBALS Globals;

// Formats into a 1024-byte stack buffer before deciding whether to print, so a message that cannot
// be formatted is reported even when its level would have been filtered out. A message longer than
// 1023 characters counts as a failure, and its text is then dropped rather than printed cut short.
// A null format is ignored.
void NxvdrTrace(ULONG Level, ULONG Area, const char* Format, ...) {
  if (!Format) return;
  char message[1024];
  va_list args;
  va_start(args, Format);
  NTSTATUS status = RtlStringCbVPrintfA(message, sizeof(message), Format, args);
  va_end(args);
  if (!NT_SUCCESS(status)) {
    DbgPrint("NXVDRWDDM: RtlStringCbVPrintfA failed 0x%x\n", status);
    return;
  }
  // Levels up to TRACE_LEVEL_ERROR skip both filters. Above that, the level must be within the
  // threshold and every area bit must lie inside the mask: with a mask of 0x3, an area of 0x5
  // leaves 0x4 over and is dropped, although bit 0x1 is enabled.
  if (Level > TRACE_LEVEL_ERROR &&
      (Level > NXVDR_TRACE_LEVEL_THRESHOLD || (Area & ~NXVDR_TRACE_AREA_MASK) != 0)) {
    return;
  }
  DbgPrint("%s[%02d-%02d] %s\n", "NXVDRWDDM", (int)KeGetCurrentIrql(), (int)Level, message);
}

// Clears the pointer after freeing, so a second call on the same context does nothing.
static void FreeFrameBuffer(NXVDR_ADAPTER_CONTEXT* context) {
  if (context->FrameBufferKA) {
    MmFreeContiguousMemory(context->FrameBufferKA);
    context->FrameBufferKA = nullptr;
  }
}

// Frees everything a successful start created, and the context itself. Callers first take the
// pointer out of the adapter block with an interlocked exchange, so each context arrives here once
// and can no longer be reached through the block. It has to run at PASSIVE_LEVEL, because
// KeFlushQueuedDpcs waits.
void NxvdrTeardownAdapterContext(NXVDR_ADAPTER_CONTEXT* context) {
  // A vsync DPC already queued or running on another processor still reads the context:
  // cancel the timer, then wait for DPCs before freeing anything.
  KeCancelTimer(&context->VsyncTimer);
  // Cancelling the timer does not recall a DPC it has already queued; this waits until such DPCs
  // have finished on every processor.
  KeFlushQueuedDpcs();
  // The completions are pool blocks owned by the queue, so each is freed as it is unlinked.
  // CompletionLock is not taken here, which relies on nothing adding entries any more.
  while (!IsListEmpty(&context->CompletionQueue)) {
    PLIST_ENTRY entry = RemoveHeadList(&context->CompletionQueue);
    ExFreePoolWithTag(CONTAINING_RECORD(entry, NXVDR_COMPLETION, Links), NXVDRWDDM_TAG_ADAPTER);
  }
  FreeFrameBuffer(context);
  ExFreePoolWithTag(context, NXVDRWDDM_TAG_ADAPTER);
}

// ---------------------------------------------------------------------------------------------
// Adapter lifetime

NTSTATUS DxgkDdiAddDevice(PDEVICE_OBJECT PhysicalDeviceObject, PVOID* MiniportDeviceContext) {
  if (!PhysicalDeviceObject || !MiniportDeviceContext) return STATUS_INVALID_PARAMETER;

  // The block lives from add to remove, while the context it points to lives from start to stop.
  // This lets an adapter be stopped and started again under the same device context handle.
  // Nonpaged pool keeps it readable at raised IRQL.
  auto* block = static_cast<NXVDR_ADAPTER_BLOCK*>(
      ExAllocatePoolWithTag(NonPagedPool, sizeof(NXVDR_ADAPTER_BLOCK), NXVDRWDDM_TAG_ADAPTER));
  if (!block) {
    NxvdrTrace(TRACE_LEVEL_ERROR, TRACE_AREA_ADAPTER, "DxgkDdiAddDevice-- %08x", STATUS_INSUFFICIENT_RESOURCES);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  // A null Context marks an adapter that is added but not started; stop and remove test for it
  // before tearing anything down.
  block->Context = nullptr;
  block->Reserved = nullptr;
  *MiniportDeviceContext = block;

  // The decision below uses the value returned by the increment, not a fresh read, so two adapters
  // added at the same moment cannot both see 1.
  LONG count = InterlockedIncrement(&Globals.TotalDeviceCnt);
  NXVDR_PRINT("DxgkDdiAddDevice", "Globals.TotalDeviceCnt: %d", count);
  // The control device is shared by all adapters. The one that raises the count from 0 to 1
  // creates it; a second adapter gets 2 and is done here.
  if (count != 1) return STATUS_SUCCESS;

  NTSTATUS status = NXVDRWDDM_CreateControlDevice(PhysicalDeviceObject);
  if (!NT_SUCCESS(status)) {
    // dxgkrnl does not call RemoveDevice for an adapter whose AddDevice failed: undo here so
    // the count drops back and the next AddDevice creates the control device again.
    *MiniportDeviceContext = nullptr;
    ExFreePoolWithTag(block, NXVDRWDDM_TAG_ADAPTER);
    count = InterlockedDecrement(&Globals.TotalDeviceCnt);
    NXVDR_PRINT("DxgkDdiAddDevice", "Globals.TotalDeviceCnt: %d", count);
  }
  return status;
}

// Builds a complete context first and publishes it last, so a failure on the way leaves the block,
// the output counts and the globals untouched.
NTSTATUS DxgkDdiStartDevice(PVOID MiniportDeviceContext, PDXGK_START_INFO DxgkStartInfo,
                            PDXGKRNL_INTERFACE DxgkInterface, PULONG NumberOfVideoPresentSources,
                            PULONG NumberOfChildren) {
  NxvdrTrace(TRACE_LEVEL_VERBOSE, TRACE_AREA_ADAPTER, "DxgkDdiStartDevice++");
  if (!MiniportDeviceContext || !DxgkInterface || !NumberOfVideoPresentSources || !NumberOfChildren) {
    return STATUS_INVALID_PARAMETER;
  }
  auto* block = static_cast<NXVDR_ADAPTER_BLOCK*>(MiniportDeviceContext);

  auto* context = static_cast<NXVDR_ADAPTER_CONTEXT*>(
      ExAllocatePoolWithTag(NonPagedPool, sizeof(NXVDR_ADAPTER_CONTEXT), NXVDRWDDM_TAG_ADAPTER));
  if (!context) {
    NxvdrTrace(TRACE_LEVEL_ERROR, TRACE_AREA_ADAPTER, "DxgkDdiStartDevice-- %08x", STATUS_INSUFFICIENT_RESOURCES);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  // Pool memory arrives with old contents; fields not set below must start as zero or null.
  memset(context, 0, sizeof(*context));

  context->NumberOfSources = 1;
  // The interface table is copied into the context by value, so later calls do not depend on the
  // caller's structure staying in place.
  context->Port = *DxgkInterface;
  InitializeListHead(&context->CompletionQueue);
  KeInitializeTimer(&context->VsyncTimer);
  // The DPC routine receives the context pointer as its argument, which is why teardown must wait
  // for queued DPCs before freeing the context. The timer is initialized here but not armed.
  KeInitializeDpc(&context->VsyncDpc, NxvdrVsyncDpcRoutine, context);
  KeInitializeSpinLock(&context->CompletionLock);
  context->NumberOfChildren = 1;

  context->FrameBufferSize = NXVDRWDDM_FRAME_BUFFER_SIZE;
  PHYSICAL_ADDRESS highest;
  // All bits set puts no upper limit on the physical address the allocation may use.
  highest.QuadPart = -1;
  context->FrameBufferKA = MmAllocateContiguousMemory(context->FrameBufferSize, highest);
  NxvdrTrace(TRACE_LEVEL_INFO, TRACE_AREA_ADAPTER, "DxgkDdiStartDevice DeviceContext->m_FrameBufferKA: %p",
             context->FrameBufferKA);
  if (!context->FrameBufferKA) {
    // Nothing is kept of a failed start: no timer or DPC was armed, so the context goes at once
    // and the started flag and the port interface copy stay as they were.
    ExFreePoolWithTag(context, NXVDRWDDM_TAG_ADAPTER);
    NxvdrTrace(TRACE_LEVEL_ERROR, TRACE_AREA_ADAPTER, "DxgkDdiStartDevice-- %08x", STATUS_UNSUCCESSFUL);
    return STATUS_UNSUCCESSFUL;
  }
  // The segment query reports a physical base address, so it is looked up once here. The
  // allocation is contiguous, so this one address plus the size describes the whole buffer.
  context->FrameBufferPA = MmGetPhysicalAddress(context->FrameBufferKA);
  NxvdrTrace(TRACE_LEVEL_INFO, TRACE_AREA_ADAPTER, "DxgkDdiStartDevice DeviceContext->m_FrameBufferPA: %p",
             (PVOID)(ULONG_PTR)context->FrameBufferPA.QuadPart);

  *NumberOfVideoPresentSources = context->NumberOfSources;
  *NumberOfChildren = context->NumberOfChildren;
  // The context is complete by now, so whoever reads the block finds null, the earlier context or
  // a fully set up one.
  PVOID previous = InterlockedExchangePointer(&block->Context, context);
  if (previous) {
    // A second start without a stop: the earlier context would otherwise be lost.
    NxvdrTeardownAdapterContext(static_cast<NXVDR_ADAPTER_CONTEXT*>(previous));
  }

  Globals.PortInterface = *DxgkInterface;
  // The flag goes up after the port interface has been copied, so on a first start it does not
  // announce an interface that is still empty.
  NxvdrWrite(Globals.Started, (UCHAR)1);
  NxvdrTrace(TRACE_LEVEL_VERBOSE, TRACE_AREA_ADAPTER, "DxgkDdiStartDevice-- %08x", STATUS_SUCCESS);
  return STATUS_SUCCESS;
}

// Safe to repeat: a second stop finds a null context and frees nothing. The block itself stays,
// since a later start or the remove still needs it.
NTSTATUS DxgkDdiStopDevice(PVOID MiniportDeviceContext) {
  NxvdrTrace(TRACE_LEVEL_VERBOSE, TRACE_AREA_ADAPTER, "DxgkDdiStopDevice++");
  // Lowered before the context is taken away, so that the flag does not still read as started
  // while teardown runs.
  NxvdrWrite(Globals.Started, (UCHAR)0);
  if (MiniportDeviceContext) {
    auto* block = static_cast<NXVDR_ADAPTER_BLOCK*>(MiniportDeviceContext);
    // The exchange hands the pointer to one caller. Stop, remove and a repeated start all take it
    // this way, so no context is torn down twice.
    auto* context = static_cast<NXVDR_ADAPTER_CONTEXT*>(InterlockedExchangePointer(&block->Context, nullptr));
    if (context) NxvdrTeardownAdapterContext(context);
  }
  NxvdrTrace(TRACE_LEVEL_VERBOSE, TRACE_AREA_ADAPTER, "DxgkDdiStopDevice-- %08x", STATUS_SUCCESS);
  return STATUS_SUCCESS;
}

NTSTATUS DxgkDdiRemoveDevice(PVOID MiniportDeviceContext) {
  if (MiniportDeviceContext) {
    auto* block = static_cast<NXVDR_ADAPTER_BLOCK*>(MiniportDeviceContext);
    auto* context = static_cast<NXVDR_ADAPTER_CONTEXT*>(InterlockedExchangePointer(&block->Context, nullptr));
    if (context) {
      // Removed without a stop: the same teardown, so no timer fires into freed memory and the
      // control device no longer calls an adapter that is going away.
      NxvdrWrite(Globals.Started, (UCHAR)0);
      NxvdrTeardownAdapterContext(context);
    }
    // The block goes last, after its context has been detached and torn down. The device context
    // handle is invalid from here on.
    ExFreePoolWithTag(block, NXVDRWDDM_TAG_ADAPTER);
  }
  LONG count = InterlockedDecrement(&Globals.TotalDeviceCnt);
  NXVDR_PRINT("DxgkDdiRemoveDevice", "Globals.TotalDeviceCnt: %d", count);
  // Mirrors DxgkDdiAddDevice: the removal that brings the count from 1 to 0 destroys the shared
  // control device. With two adapters, the first removal yields 1 and leaves it in place.
  if (count == 0) NXVDRWDDM_DestroyControlDevice();
  return STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------------------------
// Adapter queries

static NTSTATUS QueryUmDriverPrivate(const DXGKARG_QUERYADAPTERINFO* info) {
  if (info->OutputDataSize < sizeof(NXVDRWDDM_UMDRIVERPRIVATE)) return STATUS_INVALID_PARAMETER;
  NXVDRWDDM_UMDRIVERPRIVATE record;
  // Fields that are not set below, and any padding, go out as zeros instead of leftover stack
  // contents.
  memset(&record, 0, sizeof(record));
  record.Version = 1;
  record.SourceCount = 1;
  record.Reserved8 = 3;
  // The same constant sizes the allocation in DxgkDdiStartDevice, so this record and the segment
  // descriptor agree on the size.
  record.SegmentSize = NXVDRWDDM_FRAME_BUFFER_SIZE;
  record.Reserved20 = 8;
  record.Reserved64 = 2;
  memcpy(info->pOutputData, &record, sizeof(record));
  return STATUS_SUCCESS;
}

static NTSTATUS QueryDriverCaps(const DXGKARG_QUERYADAPTERINFO* info) {
  if (info->OutputDataSize < sizeof(DXGK_DRIVERCAPS)) return STATUS_INVALID_PARAMETER;
  auto* caps = static_cast<DXGK_DRIVERCAPS*>(info->pOutputData);
  // Any capability not named below is reported as absent. The explicit zeros that follow repeat
  // this for fields worth seeing.
  memset(caps, 0, sizeof(*caps));
  caps->HighestAcceptableAddress.QuadPart = -1;
  caps->MaxAllocationListSlotId = 16;
  caps->ApertureSegmentCommitLimit = 0;
  caps->InterruptMessageNumber = 0;
  caps->NumberOfSwizzlingRanges = 0;
  caps->PresentationCaps.NoScreenToScreenBlt = 1;
  caps->PresentationCaps.NoOverlapScreenBlt = 1;
  caps->MaxQueuedFlipOnVSync = 0;
  caps->SchedulingCaps.MultiEngineAware = 1;
  caps->Word76 = 2;
  caps->Word336 = 4096;
  return STATUS_SUCCESS;
}

static void TraceSegmentFlags(const char* which, DXGK_SEGMENTFLAGS flags) {
  NxvdrTrace(TRACE_LEVEL_VERBOSE, TRACE_AREA_ADAPTER,
             "DxgkDdiQueryAdapterInfo %s Aperture %d, Agp %d, CpuVisible %d, UseBanking %d, CacheCoherent %d, "
             "PitchAlignment %d, PopulatedFromSystemMemory %d",
             which, flags.Aperture, flags.Agp, flags.CpuVisible, flags.UseBanking, flags.CacheCoherent,
             flags.PitchAlignment, flags.PopulatedFromSystemMemory);
}

// Answers a query that dxgkrnl makes twice: first with a null descriptor pointer to learn the
// number of segments, then with an array of that length to be filled. The first pass works without
// a context; the second needs one for the frame buffer address.
static NTSTATUS QuerySegment(NXVDR_ADAPTER_CONTEXT* context, const DXGKARG_QUERYADAPTERINFO* info) {
  if (info->OutputDataSize < sizeof(DXGK_QUERYSEGMENTOUT)) return STATUS_INVALID_PARAMETER;
  // The AGP aperture input is just traced. If it is missing or too short, the query still goes on.
  if (info->pInputData && info->InputDataSize >= sizeof(DXGK_QUERYSEGMENTIN)) {
    const auto* in = static_cast<const DXGK_QUERYSEGMENTIN*>(info->pInputData);
    NxvdrTrace(TRACE_LEVEL_VERBOSE, TRACE_AREA_ADAPTER,
               "DxgkDdiQueryAdapterInfo AgpApertureBase 0x%I64x, AgpApertureSize 0x%I64x",
               (ULONGLONG)in->AgpApertureBase.QuadPart, (ULONGLONG)in->AgpApertureSize);
    TraceSegmentFlags("AgpFlags", in->AgpFlags);
  }
  auto* out = static_cast<DXGK_QUERYSEGMENTOUT*>(info->pOutputData);
  if (!out->pSegmentDescriptor) {
    out->NbSegment = 1;
  } else {
    if (!context) return STATUS_UNSUCCESSFUL;
    DXGK_SEGMENTDESCRIPTOR* segment = &out->pSegmentDescriptor[0];
    // Both addresses are the same because the segment is ordinary system memory: the processor
    // reaches it at the very address the segment starts from.
    segment->BaseAddress = context->FrameBufferPA;
    segment->CpuTranslatedAddress = context->FrameBufferPA;
    segment->Size = context->FrameBufferSize;
    // A limit equal to the size allows the whole segment to be committed.
    segment->CommitLimit = context->FrameBufferSize;
    segment->NbOfBanks = 0;
    segment->pBankRangeTable = nullptr;
    // Value overlays the individual flag bits, so it must be cleared before CpuVisible is set; the
    // other way round would wipe the bit.
    segment->Flags.Value = 0;
    segment->Flags.CpuVisible = 1;
    // Segment ids count from 1, so 0 names no segment and the paging buffer does not come out of
    // the frame buffer.
    out->PagingBufferSegmentId = 0;
    out->PagingBufferSize = 256;
    out->PagingBufferPrivateDataSize = 0;
    TraceSegmentFlags("Segment[0]", segment->Flags);
  }
  NxvdrTrace(TRACE_LEVEL_VERBOSE, TRACE_AREA_ADAPTER,
             "DxgkDdiQueryAdapterInfo NbSegment %d, PagingBufferSegmentId %d, PagingBufferSize %d",
             out->NbSegment, out->PagingBufferSegmentId, out->PagingBufferSize);
  return STATUS_SUCCESS;
}

NTSTATUS DxgkDdiQueryAdapterInfo(HANDLE hAdapter, const DXGKARG_QUERYADAPTERINFO* pQueryAdapterInfo) {
  NxvdrTrace(TRACE_LEVEL_VERBOSE, TRACE_AREA_ADAPTER, "DxgkDdiQueryAdapterInfo++");
  // The null check on the output buffer covers the helpers too; they check the size but not the
  // pointer.
  if (!pQueryAdapterInfo || !pQueryAdapterInfo->pOutputData) return STATUS_INVALID_PARAMETER;
  NTSTATUS status;
  switch (pQueryAdapterInfo->Type) {
    case DXGKQAITYPE_UMDRIVERPRIVATE:
      status = QueryUmDriverPrivate(pQueryAdapterInfo);
      break;
    case DXGKQAITYPE_DRIVERCAPS:
      status = QueryDriverCaps(pQueryAdapterInfo);
      break;
    case DXGKQAITYPE_QUERYSEGMENT:
      // NxvdrAdapterContext can yield null, for which QuerySegment has its own check.
      status = QuerySegment(NxvdrAdapterContext(hAdapter), pQueryAdapterInfo);
      break;
    default:
      status = STATUS_NOT_SUPPORTED;
      break;
  }
  NxvdrTrace(TRACE_LEVEL_VERBOSE, TRACE_AREA_ADAPTER, "DxgkDdiQueryAdapterInfo-- %08x", status);
  return status;
}

// Fills as many child entries as fit and leaves at least one zeroed entry behind them to end the
// list. An array too small for even one entry is left untouched, and the call still succeeds.
NTSTATUS DxgkDdiQueryChildRelations(PVOID MiniportDeviceContext, PDXGK_CHILD_DESCRIPTOR ChildRelations,
                                    ULONG ChildRelationsSize) {
  NxvdrTrace(TRACE_LEVEL_VERBOSE, TRACE_AREA_ADAPTER, "DxgkDdiQueryChildRelations++");
  if (!ChildRelations) return STATUS_INVALID_PARAMETER;
  NXVDR_ADAPTER_CONTEXT* context = NxvdrAdapterContext(MiniportDeviceContext);
  // Without a context the count falls back to 1, the same number DxgkDdiStartDevice reports.
  ULONG children = context ? context->NumberOfChildren : 1;
  ULONG n = ChildRelationsSize / sizeof(DXGK_CHILD_DESCRIPTOR);
  if (n >= 1) {
    // The last entry is the terminator; never write past the array, whatever its size.
    ULONG filled = n - 1 < children ? n - 1 : children;
    // With room for two entries and one child, filled is 1: entry 0 is the child and entry 1 the
    // terminator. With room for one, filled is 0 and just the terminator is written.
    for (ULONG i = 0; i < filled; ++i) {
      DXGK_CHILD_DESCRIPTOR* child = &ChildRelations[i];
      memset(child, 0, sizeof(*child));
      child->ChildDeviceType = TypeVideoOutput;
      child->ChildCapabilities.Type.VideoOutput.InterfaceTechnology = D3DKMDT_VOT_OTHER;
      child->ChildCapabilities.Type.VideoOutput.MonitorOrientationAwareness = D3DKMDT_MOA_NONE;
      child->ChildCapabilities.Type.VideoOutput.SupportsSdtvModes = FALSE;
      // Declares that connection changes are signalled by the driver, so dxgkrnl need not poll the
      // output.
      child->ChildCapabilities.HpdAwareness = HpdAwarenessInterruptible;
      child->AcpiUid = 0;
      // The uids run on from the base constant, so child 0 gets exactly NXVDRWDDM_CHILD_UID.
      child->ChildUid = NXVDRWDDM_CHILD_UID + i;
    }
    // Zeroes every entry after the children, not just the first, so no stale entry remains in a
    // larger array.
    memset(&ChildRelations[filled], 0, (n - filled) * sizeof(DXGK_CHILD_DESCRIPTOR));
  }
  NxvdrTrace(TRACE_LEVEL_VERBOSE, TRACE_AREA_ADAPTER, "DxgkDdiQueryChildRelations-- %08x", STATUS_SUCCESS);
  return STATUS_SUCCESS;
}

NTSTATUS DxgkDdiQueryChildStatus(PVOID MiniportDeviceContext, PDXGK_CHILD_STATUS ChildStatus,
                                 BOOLEAN NonDestructiveOnly) {
  if (!ChildStatus) return STATUS_INVALID_PARAMETER;
  NTSTATUS status = STATUS_SUCCESS;
  switch (ChildStatus->Type) {
    case StatusConnection:
      // The connection state comes from the globals, not from the adapter, so the query works
      // before a start and gives each adapter the same answer.
      ChildStatus->HotPlug.Connected = NxvdrRead(Globals.Connected);
      break;
    case StatusRotation:
      ChildStatus->Rotation.Angle = 0;
      break;
    default:
      status = STATUS_NOT_SUPPORTED;
      break;
  }
  NxvdrTrace(TRACE_LEVEL_VERBOSE, TRACE_AREA_ADAPTER, "DxgkDdiQueryChildStatus-- Type %d, %08x",
             (int)ChildStatus->Type, status);
  return status;
}

// Says that the monitor offers no descriptor, without touching the caller's buffer.
NTSTATUS DxgkDdiQueryDeviceDescriptor(PVOID, ULONG, PDXGK_DEVICE_DESCRIPTOR) {
  return STATUS_MONITOR_NO_DESCRIPTOR;
}

// Accepts every power transition without changing any state: the context, the frame buffer and the
// timer stay as they are.
NTSTATUS DxgkDdiSetPowerState(PVOID, ULONG HardwareUid, DEVICE_POWER_STATE DevicePowerState,
                              POWER_ACTION ActionType) {
  NxvdrTrace(TRACE_LEVEL_VERBOSE, TRACE_AREA_ADAPTER,
             "DxgkDdiSetPowerState++ HardwareUid %d, DevicePowerState %d, ActionType %d", (int)HardwareUid,
             (int)DevicePowerState, (int)ActionType);
  return STATUS_SUCCESS;
}

VOID DxgkDdiResetDevice(PVOID) {
  NxvdrTrace(TRACE_LEVEL_VERBOSE, TRACE_AREA_ADAPTER, "DxgkDdiResetDevice++");
  NxvdrTrace(TRACE_LEVEL_VERBOSE, TRACE_AREA_ADAPTER, "DxgkDdiResetDevice--");
}

// Releases nothing itself: contexts go in stop or remove, and the control device goes with the
// last removed adapter.
VOID DxgkDdiUnload(VOID) {
  NxvdrTrace(TRACE_LEVEL_VERBOSE, TRACE_AREA_ADAPTER, "DxgkDdiUnload++");
  NxvdrTrace(TRACE_LEVEL_VERBOSE, TRACE_AREA_ADAPTER, "DxgkDdiUnload--");
}

NTSTATUS DxgkDdiQueryInterface(PVOID, PQUERY_INTERFACE) { return STATUS_NOT_SUPPORTED; }

VOID DxgkDdiControlEtwLogging(BOOLEAN Enable, ULONG Flags, UCHAR Level) {
  NxvdrTrace(TRACE_LEVEL_VERBOSE, TRACE_AREA_ADAPTER, "DxgkDdiControlEtwLogging++ Enable %d, Flags %d, Level %d",
             (int)Enable, (int)Flags, (int)Level);
}

NTSTATUS DxgkDdiDispatchIoRequest(PVOID, ULONG, PVIDEO_REQUEST_PACKET) {
  NxvdrTrace(TRACE_LEVEL_VERBOSE, TRACE_AREA_ADAPTER, "DxgkDdiDispatchIoRequest++");
  NxvdrTrace(TRACE_LEVEL_VERBOSE, TRACE_AREA_ADAPTER, "DxgkDdiDispatchIoRequest-- %08x", STATUS_SUCCESS);
  return STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------------------------
// Entry

// A driver loaded again in the same process (the user-mode host unloads and reloads it) finds
// the globals as the last load left them; a freshly loaded image starts from zero. Put them back
// to their load values, unless something of an earlier load still lives (a control device kept
// for an open handle, an adapter, hooked dispatch routines): that state must not be forgotten.
static void ResetGlobalsForLoad() {
  // Any single condition is enough to keep the old state. If a live adapter's count of 1 were
  // reset to 0, for example, the next DxgkDdiAddDevice would reach 1 again and create a second
  // control device beside the first.
  if (NxvdrRead(Globals.ControlDevice) != nullptr || NxvdrRead(Globals.TotalDeviceCnt) != 0 ||
      NxvdrRead(Globals.OpenHandleCount) != 0 || Globals.Hooked) {
    NxvdrTrace(TRACE_LEVEL_WARNING, TRACE_AREA_ADAPTER, "DriverEntry: earlier load still alive, state kept");
    return;
  }
  Globals.DriverObject = nullptr;
  Globals.FirstPhysicalDeviceObject = nullptr;
  memset(&Globals.PortInterface, 0, sizeof(Globals.PortInterface));
  for (int i = 0; i < NXVDR_SAVED_COUNT; ++i) Globals.SavedDispatch[i] = nullptr;
  Globals.Hooked = FALSE;
  NxvdrWrite(Globals.Connected, (UCHAR)0);
  NxvdrWrite(Globals.Started, (UCHAR)0);
  NxvdrWrite(Globals.TotalDeviceCnt, (LONG)0);
  NxvdrWrite(Globals.OpenHandleCount, (LONG)0);
}

// Resets the globals before registering, because DxgkDdiAddDevice counts on them once dxgkrnl
// begins to add adapters. The status of the registration is passed back as the result of the load.
static NTSTATUS DriverEntryFullWddm(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath) {
  if (!DriverObject || !RegistryPath) return STATUS_INVALID_PARAMETER;
  ResetGlobalsForLoad();

  DRIVER_INITIALIZATION_DATA data;
  // Callbacks that are not assigned below stay null instead of holding stack contents that dxgkrnl
  // could take for function pointers.
  memset(&data, 0, sizeof(data));
  // Tells dxgkrnl which interface level the table is written for, and so which entries it may
  // expect. Raising it means reviewing the callbacks and the structures they fill.
  data.Version = DXGKDDI_INTERFACE_VERSION_WIN7;
  data.DxgkDdiAddDevice = DxgkDdiAddDevice;
  data.DxgkDdiStartDevice = DxgkDdiStartDevice;
  data.DxgkDdiStopDevice = DxgkDdiStopDevice;
  data.DxgkDdiRemoveDevice = DxgkDdiRemoveDevice;
  data.DxgkDdiDispatchIoRequest = DxgkDdiDispatchIoRequest;
  data.DxgkDdiInterruptRoutine = DxgkDdiInterruptRoutine;
  data.DxgkDdiDpcRoutine = DxgkDdiDpcRoutine;
  data.DxgkDdiQueryChildRelations = DxgkDdiQueryChildRelations;
  data.DxgkDdiQueryChildStatus = DxgkDdiQueryChildStatus;
  data.DxgkDdiQueryDeviceDescriptor = DxgkDdiQueryDeviceDescriptor;
  data.DxgkDdiSetPowerState = DxgkDdiSetPowerState;
  data.DxgkDdiResetDevice = DxgkDdiResetDevice;
  data.DxgkDdiUnload = DxgkDdiUnload;
  data.DxgkDdiQueryInterface = DxgkDdiQueryInterface;
  data.DxgkDdiControlEtwLogging = DxgkDdiControlEtwLogging;
  data.DxgkDdiQueryAdapterInfo = DxgkDdiQueryAdapterInfo;
  data.DxgkDdiCreateDevice = DxgkDdiCreateDevice;
  data.DxgkDdiCreateAllocation = DxgkDdiCreateAllocation;
  data.DxgkDdiDestroyAllocation = DxgkDdiDestroyAllocation;
  data.DxgkDdiDescribeAllocation = DxgkDdiDescribeAllocation;
  data.DxgkDdiGetStandardAllocationDriverData = DxgkDdiGetStandardAllocationDriverData;
  data.DxgkDdiAcquireSwizzlingRange = DxgkDdiAcquireSwizzlingRange;
  data.DxgkDdiReleaseSwizzlingRange = DxgkDdiReleaseSwizzlingRange;
  data.DxgkDdiPatch = DxgkDdiPatch;
  data.DxgkDdiSubmitCommand = DxgkDdiSubmitCommand;
  data.DxgkDdiPreemptCommand = DxgkDdiPreemptCommand;
  data.DxgkDdiBuildPagingBuffer = DxgkDdiBuildPagingBuffer;
  data.DxgkDdiSetPalette = DxgkDdiSetPalette;
  data.DxgkDdiSetPointerPosition = DxgkDdiSetPointerPosition;
  data.DxgkDdiSetPointerShape = DxgkDdiSetPointerShape;
  data.DxgkDdiResetFromTimeout = DxgkDdiResetFromTimeout;
  data.DxgkDdiRestartFromTimeout = DxgkDdiRestartFromTimeout;
  data.DxgkDdiEscape = DxgkDdiEscape;
  data.DxgkDdiCollectDbgInfo = DxgkDdiCollectDbgInfo;
  data.DxgkDdiQueryCurrentFence = DxgkDdiQueryCurrentFence;
  data.DxgkDdiIsSupportedVidPn = DxgkDdiIsSupportedVidPn;
  data.DxgkDdiRecommendFunctionalVidPn = DxgkDdiRecommendFunctionalVidPn;
  data.DxgkDdiEnumVidPnCofuncModality = DxgkDdiEnumVidPnCofuncModality;
  data.DxgkDdiSetVidPnSourceAddress = DxgkDdiSetVidPnSourceAddress;
  data.DxgkDdiSetVidPnSourceVisibility = DxgkDdiSetVidPnSourceVisibility;
  data.DxgkDdiCommitVidPn = DxgkDdiCommitVidPn;
  data.DxgkDdiUpdateActiveVidPnPresentPath = DxgkDdiUpdateActiveVidPnPresentPath;
  data.DxgkDdiRecommendMonitorModes = DxgkDdiRecommendMonitorModes;
  data.DxgkDdiRecommendVidPnTopology = DxgkDdiRecommendVidPnTopology;
  data.DxgkDdiGetScanLine = DxgkDdiGetScanLine;
  data.DxgkDdiControlInterrupt = DxgkDdiControlInterrupt;
  data.DxgkDdiDestroyDevice = DxgkDdiDestroyDevice;
  data.DxgkDdiOpenAllocation = DxgkDdiOpenAllocation;
  data.DxgkDdiCloseAllocation = DxgkDdiCloseAllocation;
  data.DxgkDdiRender = DxgkDdiRender;
  data.DxgkDdiPresent = DxgkDdiPresent;
  data.DxgkDdiCreateContext = DxgkDdiCreateContext;
  data.DxgkDdiDestroyContext = DxgkDdiDestroyContext;
  return DxgkInitialize(DriverObject, RegistryPath, &data);
}

}  // namespace nxvdrwddm

extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath) {
  NTSTATUS status = nxvdrwddm::DriverEntryFullWddm(DriverObject, RegistryPath);
  // Stored after the call because ResetGlobalsForLoad may clear this field; set earlier, it would
  // be lost. It is recorded whatever the status.
  nxvdrwddm::Globals.DriverObject = DriverObject;
  return status;
}
