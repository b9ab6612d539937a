// Vertical sync, command submission and its completion, devices, contexts and allocations.
#include "nxvdrwddm_internal.h"

namespace nxvdrwddm {

// Words of the allocation private data.
enum : ULONG {
  // Each value is an index into the private data seen as 32-bit words, so the byte offset is four
  // times the index: kWordFlags at 27 sits at byte 108. DxgkDdiGetStandardAllocationDriverData
  // writes these words and DxgkDdiCreateAllocation reads height, width and format back, so both
  // must change together.
  kWordHeight = 0,
  kWordWidth = 1,
  kWordSourceId = 3,
  kWordRefreshNumerator = 4,
  kWordRefreshDenominator = 5,
  // Start of a whole DXGK_ALLOCATIONUSAGEHINT, not a single word. DxgkDdiCreateAllocation fills it
  // in place; the standard allocation call leaves words 9 to 18 alone.
  kWordUsageHint = 9,
  kWordFormat = 19,
  kWordFlags = 27,
  kWordLast = 29,
  kPrivateWords = NXVDRWDDM_ALLOCATION_PRIVATE_DATA_SIZE / 4,
};
// 9 * 4 + 40 = 76 = 19 * 4, so the hint must be exactly 40 bytes. If the structure were larger,
// copying it in would overwrite the format word behind it.
static_assert(kWordUsageHint * 4 + sizeof(DXGK_ALLOCATIONUSAGEHINT) == kWordFormat * 4, "hint fills words 9 to 18");

// Must stay a power of two, because the rounding in DxgkDdiCreateAllocation masks with kPageSize -
// 1.
constexpr ULONG kPageSize = 4096;
// First vsync 16.67 ms after enabling (relative, 100 ns units), then every 16 ms.
constexpr LONGLONG kVsyncDueTime = -166666;
// KeSetTimerEx takes its period in whole milliseconds, so 16.67 cannot be expressed here; 16 gives
// a nominal 62.5 ticks a second.
constexpr LONG kVsyncPeriodMs = 16;

// ---------------------------------------------------------------------------------------------
// Vertical sync and interrupts

void NxvdrVsyncDpcRoutine(PKDPC, PVOID DeferredContext, PVOID, PVOID) {
  // The context is used without a check, so it must outlive the timer and any DPC the timer has
  // queued. That is why teardown stops both before it frees the context.
  auto* context = static_cast<NXVDR_ADAPTER_CONTEXT*>(DeferredContext);
  DXGKARGCB_NOTIFY_INTERRUPT_DATA data;
  memset(&data, 0, sizeof(data));
  data.InterruptType = DXGK_INTERRUPT_CRTC_VSYNC;
  // The same id that the control device passes as ChildUid when it reports a plug or unplug, so
  // vsync and hot plug refer to the same output.
  data.CrtcVsync.VidPnTargetId = NXVDRWDDM_CHILD_UID;
  // The address reported on each tick is the adapter's own frame buffer, read from the context at
  // that moment.
  data.CrtcVsync.PhysicalAddress = context->FrameBufferPA;
  context->Port.DxgkCbNotifyInterrupt(context->Port.DeviceHandle, &data);
}

// Turns the vsync interrupt on and off by starting and stopping a periodic timer, whose DPC then
// plays the part of the interrupt. Other interrupt types have no switch here and get
// STATUS_NOT_IMPLEMENTED.
NTSTATUS DxgkDdiControlInterrupt(HANDLE hAdapter, DXGK_INTERRUPT_TYPE InterruptType, BOOLEAN EnableInterrupt) {
  NxvdrTrace(TRACE_LEVEL_INFO, TRACE_AREA_DEVICE, "DxgkDdiControlInterrupt InterruptType %d, EnableInterrupt %d",
             (int)InterruptType, (int)EnableInterrupt);
  switch (InterruptType) {
    case DXGK_INTERRUPT_CRTC_VSYNC: {
      NXVDR_ADAPTER_CONTEXT* context = NxvdrAdapterContext(hAdapter);
      if (!context) return STATUS_INVALID_PARAMETER;
      if (EnableInterrupt) {
        LARGE_INTEGER due;
        due.QuadPart = kVsyncDueTime;
        // Setting a timer that is already running restarts it, so enabling twice leaves one timer,
        // with its phase starting anew. The negative due time makes it relative to now.
        KeSetTimerEx(&context->VsyncTimer, due, kVsyncPeriodMs, &context->VsyncDpc);
      } else {
        // Cancelling does not withdraw a DPC that is already queued, so one more vsync may be
        // reported after this returns.
        KeCancelTimer(&context->VsyncTimer);
      }
      return STATUS_SUCCESS;
    }
    // DMA completions do not depend on this call: DxgkDdiDpcRoutine reports them for each queued
    // record whether or not the port asked for them.
    case DXGK_INTERRUPT_DMA_COMPLETED:
    case DXGK_INTERRUPT_DMA_PREEMPTED:
    case DXGK_INTERRUPT_DMA_FAULTED:
      NxvdrTrace(TRACE_LEVEL_WARNING, TRACE_AREA_DEVICE, "DxgkDdiControlInterrupt Unexpected interrupt type! %d",
                 (int)InterruptType);
      return STATUS_NOT_IMPLEMENTED;
    default:
      NxvdrTrace(TRACE_LEVEL_WARNING, TRACE_AREA_DEVICE, "DxgkDdiControlInterrupt UNSUPPORTED interrupt type! %d",
                 (int)InterruptType);
      return STATUS_NOT_IMPLEMENTED;
  }
}

// FALSE says the interrupt was not ours. Vsync comes from the timer's DPC and completions from the
// DPC that DxgkDdiSubmitCommand requests, so neither relies on this routine.
BOOLEAN DxgkDdiInterruptRoutine(PVOID, ULONG) { return FALSE; }

// ---------------------------------------------------------------------------------------------
// Submission and completion

NTSTATUS DxgkDdiSubmitCommand(HANDLE hAdapter, const DXGKARG_SUBMITCOMMAND* pSubmitCommand) {
  // The DMA buffer is not read or run. Submitting means queueing a record with the fence id and
  // asking for a DPC, which then reports that fence as completed.
  NxvdrTrace(TRACE_LEVEL_VERBOSE, TRACE_AREA_SUBMIT, "DxgkDdiSubmitCommand++");
  NXVDR_ADAPTER_CONTEXT* context = NxvdrAdapterContext(hAdapter);
  if (!context || !pSubmitCommand) return STATUS_INVALID_PARAMETER;

  // Nonpaged memory is required: the record is linked under a spin lock and read in the DPC, both
  // at DISPATCH_LEVEL, where a page fault cannot be served. From here the queue owns it until the
  // DPC or the teardown frees it.
  auto* record = static_cast<NXVDR_COMPLETION*>(
      ExAllocatePoolWithTag(NonPagedPool, sizeof(NXVDR_COMPLETION), NXVDRWDDM_TAG_ADAPTER));
  if (!record) {
    NxvdrTrace(TRACE_LEVEL_ERROR, TRACE_AREA_SUBMIT, "DxgkDdiSubmitCommand-- %08x", STATUS_INSUFFICIENT_RESOURCES);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  record->InterruptType = DXGK_INTERRUPT_DMA_COMPLETED;
  record->NodeOrdinal = 0;
  record->SubmissionFenceId = pSubmitCommand->SubmissionFenceId;

  // The lock guards the list links against the DPC and other submitters. Adding at the tail while
  // the DPC takes from the head keeps fences in submission order.
  KIRQL irql = KeAcquireSpinLockRaiseToDpc(&context->CompletionLock);
  InsertTailList(&context->CompletionQueue, &record->Links);
  KeReleaseSpinLock(&context->CompletionLock, irql);

  // Requested after the record is in the queue. The other way round, the DPC could run first, find
  // nothing, and leave this fence unreported until a later DPC. Several requests may merge into
  // one run, which is fine because a run drains the whole queue.
  context->Port.DxgkCbQueueDpc(context->Port.DeviceHandle);
  NxvdrTrace(TRACE_LEVEL_VERBOSE, TRACE_AREA_SUBMIT, "DxgkDdiSubmitCommand-- %08x", STATUS_SUCCESS);
  return STATUS_SUCCESS;
}

// Drains the completion queue, one notification per record, then notifies the port once. With
// fences 7 and 8 queued it reports 7, then 8, then makes a single DxgkCbNotifyDpc call. Before a
// successful start the context is null and it does nothing.
VOID DxgkDdiDpcRoutine(PVOID MiniportDeviceContext) {
  NXVDR_ADAPTER_CONTEXT* context = NxvdrAdapterContext(MiniportDeviceContext);
  if (!context) return;
  for (;;) {
    // Taken anew for each record and released before the callback, so the port is not called with
    // the lock held and new submissions can join the queue while it drains.
    KIRQL irql = KeAcquireSpinLockRaiseToDpc(&context->CompletionLock);
    if (IsListEmpty(&context->CompletionQueue)) {
      KeReleaseSpinLock(&context->CompletionLock, irql);
      break;
    }
    // Valid because the list was found non-empty under this same hold of the lock; removing from
    // an empty list would yield the list head itself, not a record.
    auto* record = CONTAINING_RECORD(RemoveHeadList(&context->CompletionQueue), NXVDR_COMPLETION, Links);
    KeReleaseSpinLock(&context->CompletionLock, irql);

    DXGKARGCB_NOTIFY_INTERRUPT_DATA data;
    memset(&data, 0, sizeof(data));
    data.InterruptType = (DXGK_INTERRUPT_TYPE)record->InterruptType;
    data.DmaCompleted.SubmissionFenceId = record->SubmissionFenceId;
    data.DmaCompleted.NodeOrdinal = 0;
    data.DmaCompleted.EngineOrdinal = 0;
    // Everything needed has been copied into data by now, so the record can go before the port is
    // told. Do not read record below this line.
    ExFreePoolWithTag(record, NXVDRWDDM_TAG_ADAPTER);
    context->Port.DxgkCbNotifyInterrupt(context->Port.DeviceHandle, &data);
  }
  // Comes after the last notification so that one call covers the whole batch. It is also made
  // when the queue was empty.
  context->Port.DxgkCbNotifyDpc(context->Port.DeviceHandle);
}

NTSTATUS DxgkDdiQueryCurrentFence(HANDLE, DXGKARG_QUERYCURRENTFENCE* pCurrentFence) {
  if (!pCurrentFence) return STATUS_INVALID_PARAMETER;
  NxvdrTrace(TRACE_LEVEL_INFO, TRACE_AREA_SUBMIT, "DxgkDdiQueryCurrentFence pCurrentFence->CurrentFence 0x%08x",
             pCurrentFence->CurrentFence);
  NxvdrTrace(TRACE_LEVEL_INFO, TRACE_AREA_SUBMIT, "DxgkDdiQueryCurrentFence pCurrentFence->NodeOrdinal 0x%08x",
             pCurrentFence->NodeOrdinal);
  NxvdrTrace(TRACE_LEVEL_INFO, TRACE_AREA_SUBMIT, "DxgkDdiQueryCurrentFence pCurrentFence->EngineOrdinal 0x%08x",
             pCurrentFence->EngineOrdinal);
  pCurrentFence->CurrentFence = 1;
  NxvdrTrace(TRACE_LEVEL_VERBOSE, TRACE_AREA_SUBMIT, "DxgkDdiQueryCurrentFence-- %08x", STATUS_SUCCESS);
  return STATUS_SUCCESS;
}

NTSTATUS DxgkDdiPreemptCommand(HANDLE, const DXGKARG_PREEMPTCOMMAND*) { return STATUS_SUCCESS; }
// DxgkDdiSubmitCommand never looks into the DMA buffer, so there are no addresses in it that would
// need patching.
NTSTATUS DxgkDdiPatch(HANDLE, const DXGKARG_PATCH*) { return STATUS_SUCCESS; }
NTSTATUS DxgkDdiRender(HANDLE, DXGKARG_RENDER*) { return STATUS_SUCCESS; }
NTSTATUS DxgkDdiBuildPagingBuffer(HANDLE, DXGKARG_BUILDPAGINGBUFFER*) { return STATUS_SUCCESS; }

// Copies no pixels and writes no commands; its one effect is to clear the patch location list the
// port supplied.
NTSTATUS DxgkDdiPresent(HANDLE, DXGKARG_PRESENT* pPresent) {
  if (!pPresent) return STATUS_INVALID_PARAMETER;
  if (pPresent->pPatchLocationListOut && pPresent->PatchLocationListOutSize) {
    // PatchLocationListOutSize counts entries, not bytes. The cast widens the count before the
    // multiplication so the byte length is computed in 64 bits.
    memset(pPresent->pPatchLocationListOut, 0,
           (SIZE_T)pPresent->PatchLocationListOutSize * sizeof(D3DDDI_PATCHLOCATIONLIST));
  }
  return STATUS_SUCCESS;
}

// Gives a constant answer unrelated to the vsync timer: a caller polling for the vertical blank
// sees it at once.
NTSTATUS DxgkDdiGetScanLine(HANDLE, DXGKARG_GETSCANLINE* pGetScanLine) {
  if (!pGetScanLine) return STATUS_INVALID_PARAMETER;
  pGetScanLine->InVerticalBlank = TRUE;
  pGetScanLine->ScanLine = 1024;
  return STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------------------------
// Devices and contexts

NTSTATUS DxgkDdiCreateDevice(HANDLE hAdapter, DXGKARG_CREATEDEVICE* pCreateDevice) {
  NxvdrTrace(TRACE_LEVEL_VERBOSE, TRACE_AREA_DEVICE, "DxgkDdiCreateDevice++");
  if (!pCreateDevice) return STATUS_INVALID_PARAMETER;
  auto* device = static_cast<NXVDR_DEVICE*>(
      ExAllocatePoolWithTag(NonPagedPool, sizeof(NXVDR_DEVICE), NXVDRWDDM_TAG_DEVICE));
  if (!device) {
    NxvdrTrace(TRACE_LEVEL_ERROR, TRACE_AREA_DEVICE, "DxgkDdiCreateDevice-- %08x", STATUS_NO_MEMORY);
    return STATUS_NO_MEMORY;
  }
  // Clears the reserved members too, so the record holds no leftover pool contents.
  memset(device, 0, sizeof(*device));
  // hDevice carries values both ways: the port's handle comes in and our record goes out. It must
  // be saved before the assignment below replaces it.
  device->PortDevice = pCreateDevice->hDevice;
  // Null if the adapter has not started; creation still succeeds, and DxgkDdiOpenAllocation later
  // refuses such a device. The pointer is looked up once here, and the device does not own it.
  device->Adapter = NxvdrAdapterContext(hAdapter);
  pCreateDevice->hDevice = device;
  NxvdrTrace(TRACE_LEVEL_VERBOSE, TRACE_AREA_DEVICE, "DxgkDdiCreateDevice-- %08x", STATUS_SUCCESS);
  return STATUS_SUCCESS;
}

// Frees just the device record; the adapter context it points to belongs to the adapter. The tag
// must match the one used in DxgkDdiCreateDevice.
NTSTATUS DxgkDdiDestroyDevice(HANDLE hDevice) {
  if (hDevice) ExFreePoolWithTag(hDevice, NXVDRWDDM_TAG_DEVICE);
  return STATUS_SUCCESS;
}

// Allocates a small record that links the context to its device, and tells the port what buffer
// sizes to provide for it. The port gets the record back as hContext and returns it to
// DxgkDdiDestroyContext.
NTSTATUS DxgkDdiCreateContext(HANDLE hDevice, DXGKARG_CREATECONTEXT* pCreateContext) {
  if (!pCreateContext) return STATUS_INVALID_PARAMETER;
  NxvdrTrace(TRACE_LEVEL_VERBOSE, TRACE_AREA_DEVICE, "DxgkDdiCreateContext++ NodeOrdinal %d",
             (int)pCreateContext->NodeOrdinal);
  auto* context = static_cast<NXVDR_CONTEXT*>(
      ExAllocatePoolWithTag(NonPagedPool, sizeof(NXVDR_CONTEXT), NXVDRWDDM_TAG_DEVICE));
  if (!context) {
    NxvdrTrace(TRACE_LEVEL_ERROR, TRACE_AREA_DEVICE, "DxgkDdiCreateContext-- %08x", STATUS_NO_MEMORY);
    return STATUS_NO_MEMORY;
  }
  context->Reserved = nullptr;
  context->Device = static_cast<NXVDR_DEVICE*>(hDevice);
  pCreateContext->hContext = context;
  // The two DMA buffer sizes are in bytes, while the allocation and patch location lists are sized
  // in entries. A segment set of 0 puts the DMA buffers in system memory rather than in a memory
  // segment.
  pCreateContext->ContextInfo.DmaBufferSize = 256;
  pCreateContext->ContextInfo.DmaBufferSegmentSet = 0;
  pCreateContext->ContextInfo.DmaBufferPrivateDataSize = 96;
  pCreateContext->ContextInfo.AllocationListSize = 128;
  pCreateContext->ContextInfo.PatchLocationListSize = 128;
  NxvdrTrace(TRACE_LEVEL_VERBOSE, TRACE_AREA_DEVICE, "DxgkDdiCreateContext-- %08x", STATUS_SUCCESS);
  return STATUS_SUCCESS;
}

// Contexts share the pool tag of devices, so the tag alone does not tell the two apart in a pool
// dump.
NTSTATUS DxgkDdiDestroyContext(HANDLE hContext) {
  if (hContext) ExFreePoolWithTag(hContext, NXVDRWDDM_TAG_DEVICE);
  return STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------------------------
// Allocations

NTSTATUS DxgkDdiGetStandardAllocationDriverData(HANDLE hAdapter, DXGKARG_GETSTANDARDALLOCATIONDRIVERDATA* pData) {
  if (!pData) return STATUS_INVALID_PARAMETER;
  // The port calls twice: first without a buffer to learn the size, then with one to have it
  // filled. The first call returns before the surface type is looked at, so an unsupported type
  // fails only on the second.
  if (!pData->pAllocationPrivateDriverData) {
    pData->AllocationPrivateDriverDataSize = NXVDRWDDM_ALLOCATION_PRIVATE_DATA_SIZE;
    NxvdrTrace(TRACE_LEVEL_VERBOSE, TRACE_AREA_DEVICE, "DxgkDdiGetStandardAllocationDriverData-- [0]");
    return STATUS_SUCCESS;
  }
  // The size must match exactly, because the words below are written at fixed indexes up to 29
  // with no further bounds check.
  if (pData->AllocationPrivateDriverDataSize != NXVDRWDDM_ALLOCATION_PRIVATE_DATA_SIZE) {
    NxvdrTrace(TRACE_LEVEL_ERROR, TRACE_AREA_DEVICE, "DxgkDdiGetStandardAllocationDriverData-- [1] %08x",
               STATUS_INVALID_PARAMETER);
    return STATUS_INVALID_PARAMETER;
  }
  auto* words = static_cast<UINT*>(pData->pAllocationPrivateDriverData);

  UINT flags = 0;
  switch (pData->StandardAllocationType) {
    case D3DKMDT_STANDARDALLOCATION_SHAREDPRIMARYSURFACE: {
      D3DKMDT_SHAREDPRIMARYSURFACEDATA* primary = pData->pCreateSharedPrimarySurfaceData;
      NXVDR_ADAPTER_CONTEXT* context = NxvdrAdapterContext(hAdapter);
      // The source id indexes context->Sources below, so it is checked against the adapter's count
      // and also against the array size. With NXVDR_MAX_SOURCES at 1, only id 0 gets through. The
      // order matters: primary and context are tested before they are read.
      if (!primary || !context || primary->VidPnSourceId >= context->NumberOfSources ||
          primary->VidPnSourceId >= NXVDR_MAX_SOURCES) {
        return STATUS_INVALID_PARAMETER;
      }
      NxvdrTrace(TRACE_LEVEL_VERBOSE, TRACE_AREA_DEVICE,
                 "DxgkDdiGetStandardAllocationDriverData D3DKMDT_STANDARDALLOCATION_SHAREDPRIMARYSURFACE");
      NxvdrTrace(TRACE_LEVEL_VERBOSE, TRACE_AREA_DEVICE, "DxgkDdiGetStandardAllocationDriverData pPrimSurf->Width %d",
                 (int)primary->Width);
      NxvdrTrace(TRACE_LEVEL_VERBOSE, TRACE_AREA_DEVICE, "DxgkDdiGetStandardAllocationDriverData pPrimSurf->Height %d",
                 (int)primary->Height);
      NxvdrTrace(TRACE_LEVEL_VERBOSE, TRACE_AREA_DEVICE, "DxgkDdiGetStandardAllocationDriverData pPrimSurf->Format %d",
                 (int)primary->Format);
      NxvdrTrace(TRACE_LEVEL_VERBOSE, TRACE_AREA_DEVICE,
                 "DxgkDdiGetStandardAllocationDriverData pPrimSurf->VidPnSourceId %d", (int)primary->VidPnSourceId);
      words[kWordLast] = 1;
      words[kWordSourceId] = 0;
      words[kWordFormat] = (UINT)primary->Format;
      words[kWordSourceId] = primary->VidPnSourceId;
      // Only a primary surface fills the two refresh rate words; the shadow and staging cases
      // leave them as the port passed them.
      words[kWordRefreshNumerator] = primary->RefreshRate.Numerator;
      words[kWordRefreshDenominator] = primary->RefreshRate.Denominator;
      words[kWordHeight] = primary->Height;
      words[kWordWidth] = primary->Width;
      // A side effect beyond the private data: the adapter remembers the size of the latest
      // primary surface described for this source.
      context->Sources[primary->VidPnSourceId].Width = primary->Width;
      context->Sources[primary->VidPnSourceId].Height = primary->Height;
      flags = 0x8000;
      break;
    }
    case D3DKMDT_STANDARDALLOCATION_SHADOWSURFACE: {
      D3DKMDT_SHADOWSURFACEDATA* shadow = pData->pCreateShadowSurfaceData;
      if (!shadow) return STATUS_INVALID_PARAMETER;
      NxvdrTrace(TRACE_LEVEL_VERBOSE, TRACE_AREA_DEVICE,
                 "DxgkDdiGetStandardAllocationDriverData D3DKMDT_STANDARDALLOCATION_SHADOWSURFACE");
      NxvdrTrace(TRACE_LEVEL_VERBOSE, TRACE_AREA_DEVICE, "DxgkDdiGetStandardAllocationDriverData pShadowSurf->Width %d",
                 (int)shadow->Width);
      NxvdrTrace(TRACE_LEVEL_VERBOSE, TRACE_AREA_DEVICE, "DxgkDdiGetStandardAllocationDriverData pShadowSurf->Height %d",
                 (int)shadow->Height);
      words[kWordLast] = 1;
      words[kWordSourceId] = 0;
      // The pitch goes back to the port in its own structure. It must agree with the pitch
      // DxgkDdiCreateAllocation puts in the usage hint, which is also width times 4: 1920 pixels
      // give 7680 bytes in both.
      shadow->Pitch = shadow->Width * 4;
      words[kWordHeight] = shadow->Height;
      words[kWordWidth] = shadow->Width;
      // Our surfaces are all 32-bit ARGB; the usage hint copies this word.
      words[kWordFormat] = D3DDDIFMT_A8R8G8B8;
      break;
    }
    case D3DKMDT_STANDARDALLOCATION_STAGINGSURFACE: {
      D3DKMDT_STAGINGSURFACEDATA* staging = pData->pCreateStagingSurfaceData;
      if (!staging) return STATUS_INVALID_PARAMETER;
      NxvdrTrace(TRACE_LEVEL_VERBOSE, TRACE_AREA_DEVICE,
                 "DxgkDdiGetStandardAllocationDriverData D3DKMDT_STANDARDALLOCATION_STAGINGSURFACE");
      NxvdrTrace(TRACE_LEVEL_VERBOSE, TRACE_AREA_DEVICE, "DxgkDdiGetStandardAllocationDriverData pStagingSurf->Width %d",
                 (int)staging->Width);
      NxvdrTrace(TRACE_LEVEL_VERBOSE, TRACE_AREA_DEVICE,
                 "DxgkDdiGetStandardAllocationDriverData pStagingSurf->Height %d", (int)staging->Height);
      words[kWordLast] = 1;
      words[kWordSourceId] = 0;
      // CreateAllocation sizes every standard allocation from words 0 and 1.
      staging->Pitch = staging->Width * 4;
      words[kWordHeight] = staging->Height;
      words[kWordWidth] = staging->Width;
      words[kWordFormat] = D3DDDIFMT_A8R8G8B8;
      break;
    }
    default:
      NxvdrTrace(TRACE_LEVEL_ERROR, TRACE_AREA_DEVICE, "DxgkDdiGetStandardAllocationDriverData-- [2] %08x",
                 STATUS_INVALID_PARAMETER);
      return STATUS_INVALID_PARAMETER;
  }
  // From here on the words are the same for all three surface types, except for word 26 and the
  // flags.
  words[20] = 3;
  words[21] = 0;
  words[22] = 0;
  words[23] = 1;
  words[24] = 0;
  words[25] = 0;
  // Repeats the source id chosen in the switch, so this has to stay below it.
  words[26] = words[kWordSourceId];
  words[kWordFlags] = flags;
  words[28] = 0;
  return STATUS_SUCCESS;
}

// Undoes the first count entries of a failed creation. Each handle is cleared after the free so
// that no pointer to released memory goes back to the port.
static void FreeAllocations(DXGK_ALLOCATIONINFO* infos, UINT count) {
  for (UINT i = 0; i < count; ++i) {
    if (infos[i].hAllocation) {
      ExFreePoolWithTag(infos[i].hAllocation, NXVDRWDDM_TAG_ALLOCATION);
      infos[i].hAllocation = nullptr;
    }
  }
}

NTSTATUS DxgkDdiCreateAllocation(HANDLE, DXGKARG_CREATEALLOCATION* pCreateAllocation) {
  NxvdrTrace(TRACE_LEVEL_VERBOSE, TRACE_AREA_DEVICE, "DxgkDdiCreateAllocation++");
  // A request for zero allocations is accepted even with a null array: the loop does not run and
  // the call succeeds.
  if (!pCreateAllocation || (pCreateAllocation->NumAllocations && !pCreateAllocation->pAllocationInfo)) {
    return STATUS_INVALID_PARAMETER;
  }
  NTSTATUS status = STATUS_SUCCESS;
  // Counts the entries that are complete, and so is also the index of the one that failed. If the
  // second of three fails, made is 1: entry 0 is freed, entry 1 already has a null handle, and
  // entry 2 was never touched.
  UINT made = 0;
  for (; made < pCreateAllocation->NumAllocations; ++made) {
    DXGK_ALLOCATIONINFO* info = &pCreateAllocation->pAllocationInfo[made];
    // The size and the usage hint come from the private data: refuse anything that is not ours.
    if (!info->pPrivateDriverData || info->PrivateDriverDataSize != NXVDRWDDM_ALLOCATION_PRIVATE_DATA_SIZE) {
      info->hAllocation = nullptr;
      status = STATUS_INVALID_PARAMETER;
      NxvdrTrace(TRACE_LEVEL_ERROR, TRACE_AREA_DEVICE, "DxgkDdiCreateAllocation PrivateDriverDataSize %d",
                 (int)info->PrivateDriverDataSize);
      break;
    }
    // The record's address serves as the allocation's handle. It is paged memory, so it must not
    // be touched in a DPC or while the completion lock is held.
    PVOID record = ExAllocatePoolWithTag(PagedPool, NXVDR_ALLOCATION_RECORD_SIZE, NXVDRWDDM_TAG_ALLOCATION);
    // Stored before the null test, so an entry whose allocation failed is left with a null handle.
    info->hAllocation = record;
    if (!record) {
      status = STATUS_NO_MEMORY;
      break;
    }
    info->AllocationPriority = 0x78000000;
    memset(record, 0, NXVDR_ALLOCATION_RECORD_SIZE);
    info->PitchAlignedSize = 0;
    info->HintedBank.Value = 0;
    info->EvictionSegmentSet = 0;
    info->MaximumRenamingListLength = 0;
    // Value overlays the individual flag bits, so clearing it has to come before CpuVisible is
    // set.
    info->Flags.Value = 0;
    info->Flags.CpuVisible = 1;
    info->pAllocationUsageHint = nullptr;
    info->AllocationPriority = 0x78000000;

    auto* words = static_cast<UINT*>(info->pPrivateDriverData);
    // The cast makes this a 64-bit multiplication. In 32 bits, 32768 by 32768 at 4 bytes a pixel
    // would wrap to 0.
    SIZE_T size = (SIZE_T)words[kWordHeight] * words[kWordWidth] * 4;
    if (size % kPageSize != 0) {
      NxvdrTrace(TRACE_LEVEL_ERROR, TRACE_AREA_DEVICE,
                 "DxgkDdiCreateAllocation The allocation buffer is expaned to a multiple of page size. %d", (int)size);
      // Rounds up to the next page. 1366 by 768 needs 4196352 bytes, which is 1024.5 pages, and
      // becomes 4198400 or 1025 pages; 1920 by 1080 is exactly 2025 pages and skips this step.
      size = (size + kPageSize - 1) & ~(SIZE_T)(kPageSize - 1);
    }
    info->Size = size;
    info->Alignment = 0;
    info->PreferredSegment.Value = 0;
    // Segment sets are bit masks in which bit 0 stands for segment 1, so the allocation may be
    // read and written in that segment alone.
    info->SupportedReadSegmentSet = 1;
    info->SupportedWriteSegmentSet = 1;
    info->EvictionSegmentSet = 0;

    DXGK_ALLOCATIONUSAGEHINT hint;
    memset(&hint, 0, sizeof(hint));
    hint.Version = 0;
    hint.v1.Flags.Value = 0;
    // Read from word 19, just past the hint's own space, so copying the hint in below does not
    // disturb it.
    hint.v1.Format = (D3DDDIFORMAT)words[kWordFormat];
    hint.v1.SwizzledFormat = D3DDDIFMT_UNKNOWN;
    hint.v1.ByteOffset = 0;
    hint.v1.Width = words[kWordWidth];
    hint.v1.Height = words[kWordHeight];
    hint.v1.Pitch = words[kWordWidth] * 4;
    hint.v1.Depth = 0;
    hint.v1.SlicePitch = 0;
    memcpy(&words[kWordUsageHint], &hint, sizeof(hint));
    // The hint lives inside the private data buffer and has no memory of its own. The pointer is
    // therefore good only as long as that buffer, and nothing has to free it.
    info->pAllocationUsageHint = reinterpret_cast<DXGK_ALLOCATIONUSAGEHINT*>(&words[kWordUsageHint]);

    NxvdrTrace(TRACE_LEVEL_INFO, TRACE_AREA_DEVICE,
               "DxgkDdiCreateAllocation pDrvAllocInfo 0x%08x, pPrivateDriverData 0x%08x, Size %d, page size %d",
               (ULONG)(ULONG_PTR)info, (ULONG)(ULONG_PTR)info->pPrivateDriverData, (int)info->Size, (int)kPageSize);
  }
  // All or nothing: one bad entry releases those made before it, so a failed call leaves no
  // records behind.
  if (!NT_SUCCESS(status)) FreeAllocations(pCreateAllocation->pAllocationInfo, made);
  NxvdrTrace(TRACE_LEVEL_VERBOSE, TRACE_AREA_DEVICE, "DxgkDdiCreateAllocation-- %08x", status);
  return status;
}

// Frees the records made by DxgkDdiCreateAllocation, skipping null handles. The list holds our own
// handles, so each can go straight to the pool with the allocation tag.
NTSTATUS DxgkDdiDestroyAllocation(HANDLE, const DXGKARG_DESTROYALLOCATION* pDestroyAllocation) {
  if (!pDestroyAllocation) return STATUS_INVALID_PARAMETER;
  for (UINT i = 0; i < pDestroyAllocation->NumAllocations; ++i) {
    HANDLE allocation = pDestroyAllocation->pAllocationList[i];
    if (allocation) ExFreePoolWithTag(allocation, NXVDRWDDM_TAG_ALLOCATION);
  }
  return STATUS_SUCCESS;
}

NTSTATUS DxgkDdiDescribeAllocation(HANDLE, DXGKARG_DESCRIBEALLOCATION* pDescribeAllocation) {
  if (!pDescribeAllocation) return STATUS_INVALID_PARAMETER;
  pDescribeAllocation->Format = D3DDDIFMT_A8R8G8B8;
  return STATUS_SUCCESS;
}

NTSTATUS DxgkDdiOpenAllocation(HANDLE hDevice, const DXGKARG_OPENALLOCATION* pOpenAllocation) {
  auto* device = static_cast<NXVDR_DEVICE*>(hDevice);
  // The adapter is needed for its port callback, so a device created before a successful start
  // cannot open allocations.
  if (!device || !device->Adapter || !pOpenAllocation) return STATUS_INVALID_PARAMETER;
  for (UINT i = 0; i < pOpenAllocation->NumAllocations; ++i) {
    DXGK_OPENALLOCATIONINFO* info = &pOpenAllocation->pOpenAllocation[i];
    DXGKARGCB_GETHANDLEDATA query;
    query.hObject = info->hAllocation;
    query.Type = DXGK_HANDLE_ALLOCATION;
    query.Flags = 0;
    // Translates the port's handle into the one DxgkDdiCreateAllocation returned. Every open of an
    // allocation thus shares that one record instead of getting its own.
    info->hDeviceSpecificAllocation = device->Adapter->Port.DxgkCbGetHandleData(&query);
    NxvdrTrace(TRACE_LEVEL_INFO, TRACE_AREA_DEVICE, "DxgkDdiOpenAllocation pAllocInfo %08x, hAllocation 0x%08x",
               (ULONG)(ULONG_PTR)info, (ULONG)info->hAllocation);
  }
  return STATUS_SUCCESS;
}

// Opening allocated nothing, so there is nothing to release; the shared record stays until
// DxgkDdiDestroyAllocation.
NTSTATUS DxgkDdiCloseAllocation(HANDLE, const DXGKARG_CLOSEALLOCATION*) { return STATUS_SUCCESS; }
NTSTATUS DxgkDdiAcquireSwizzlingRange(HANDLE, DXGKARG_ACQUIRESWIZZLINGRANGE*) { return STATUS_SUCCESS; }
NTSTATUS DxgkDdiReleaseSwizzlingRange(HANDLE, const DXGKARG_RELEASESWIZZLINGRANGE*) { return STATUS_SUCCESS; }

// ---------------------------------------------------------------------------------------------
// Pointer, palette, timeouts, escapes

NTSTATUS DxgkDdiSetPointerPosition(HANDLE, const DXGKARG_SETPOINTERPOSITION*) { return STATUS_SUCCESS; }
// Shapes are refused, so no pointer image is held here and the position call above has nothing to
// move.
NTSTATUS DxgkDdiSetPointerShape(HANDLE, const DXGKARG_SETPOINTERSHAPE*) { return STATUS_NOT_IMPLEMENTED; }
NTSTATUS DxgkDdiSetPalette(HANDLE, const DXGKARG_SETPALETTE*) { return STATUS_SUCCESS; }
// Neither timeout call touches the completion queue or the vsync timer; records still queued wait
// for the next DPC.
NTSTATUS DxgkDdiResetFromTimeout(HANDLE) { return STATUS_SUCCESS; }
NTSTATUS DxgkDdiRestartFromTimeout(HANDLE) { return STATUS_SUCCESS; }
NTSTATUS DxgkDdiCollectDbgInfo(HANDLE, const DXGKARG_COLLECTDBGINFO*) { return STATUS_SUCCESS; }
// Every escape is refused. User mode plugs the monitor in and out through the control device's
// IOCTLs instead.
NTSTATUS DxgkDdiEscape(HANDLE, const DXGKARG_ESCAPE*) { return STATUS_ILLEGAL_INSTRUCTION; }

}  // namespace nxvdrwddm
