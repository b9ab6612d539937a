// VidPN negotiation: the mode table, the mode-set fillers, cofunctional modality, the support
// test, commit, and the small VidPN DDIs.
#include "nxvdrwddm_internal.h"

namespace nxvdrwddm {

namespace {

// One row of the mode table that the source, target and monitor fillers all share. Index repeats
// the row's position in kModes, while the fillers walk the table by array position.
struct ModeEntry {
  ULONG Index;
  ULONG Width;
  ULONG Height;
  ULONG VSyncNumerator;
};

// The refresh rate is kept as a fraction: 60004 / 1000 gives 60.004 Hz for every row of the table.
constexpr ULONG kRefreshNumerator = 60004;
constexpr ULONG kRefreshDenominator = 1000;
// Equals the largest width and the largest height in kModes. FillTargetMode uses it as the total
// signal size in both directions, so a row with a longer side would end up with an active area
// larger than its total unless this grows too.
constexpr ULONG kMaxSide = 2560;

// A row added here is offered in the source, target and monitor sets alike, because all three
// fillers loop over this table. Keep Index in step with the position.
const ModeEntry kModes[] = {
    {0, 640, 480, kRefreshNumerator},    {1, 800, 600, kRefreshNumerator},    {2, 1024, 768, kRefreshNumerator},
    {3, 1152, 864, kRefreshNumerator},   {4, 1400, 1050, kRefreshNumerator},  {5, 1600, 1200, kRefreshNumerator},
    {6, 800, 480, kRefreshNumerator},    {7, 854, 480, kRefreshNumerator},    {8, 1280, 768, kRefreshNumerator},
    {9, 1280, 1024, kRefreshNumerator},  {10, 960, 540, kRefreshNumerator},   {11, 1280, 720, kRefreshNumerator},
    {12, 1360, 768, kRefreshNumerator},  {13, 1366, 768, kRefreshNumerator},  {14, 1600, 900, kRefreshNumerator},
    {15, 1920, 1080, kRefreshNumerator}, {16, 2560, 1440, kRefreshNumerator}, {17, 1232, 800, kRefreshNumerator},
    {18, 1280, 752, kRefreshNumerator},  {19, 1280, 800, kRefreshNumerator},  {20, 1440, 900, kRefreshNumerator},
    {21, 1680, 1050, kRefreshNumerator}, {22, 1920, 1200, kRefreshNumerator}, {23, 2560, 1600, kRefreshNumerator},
    {24, 2048, 1536, kRefreshNumerator}, {25, 480, 320, kRefreshNumerator},   {26, 960, 640, kRefreshNumerator},
    {27, 568, 320, kRefreshNumerator},   {28, 1136, 640, kRefreshNumerator},  {29, 1334, 750, kRefreshNumerator},
    {30, 2208, 1242, kRefreshNumerator}, {31, 2560, 2560, kRefreshNumerator},
};
constexpr ULONG kModeCount = sizeof(kModes) / sizeof(kModes[0]);
// Stops the build when a row is added or dropped without updating the count here.
static_assert(kModeCount == 32, "the virtual monitor offers 32 modes");

// Widens a handle or pointer to 64 bits for the 0x%I64x trace formats. Those formats consume eight
// bytes from the variable arguments, so passing a bare 32-bit pointer would misalign the values
// after it.
inline ULONGLONG H(const void* handle) { return (ULONGLONG)(ULONG_PTR)handle; }

// Shared by the target and monitor fillers. The active size, refresh rate and scan order come out
// the same for both; total size and pixel rate differ, so the caller passes them in. For 1920x1080
// a target mode gets a total of 2560x2560, while a monitor mode gets 1920x1080.
void FillSignalInfo(D3DKMDT_VIDEO_SIGNAL_INFO* signal, const ModeEntry& mode, ULONG totalCx, ULONG totalCy,
                    SIZE_T pixelRate) {
  signal->VideoStandard = D3DKMDT_VSS_OTHER;
  signal->TotalSize.cx = totalCx;
  signal->TotalSize.cy = totalCy;
  signal->ActiveSize.cx = mode.Width;
  signal->ActiveSize.cy = mode.Height;
  signal->VSyncFreq.Numerator = mode.VSyncNumerator;
  signal->VSyncFreq.Denominator = kRefreshDenominator;
  signal->HSyncFreq.Numerator = 48363;
  signal->HSyncFreq.Denominator = 1;
  signal->PixelRate = pixelRate;
  signal->ScanLineOrdering = D3DDDI_VSSLO_PROGRESSIVE;
}

// Describes the primary surface for one table row. Surface and visible region have the same size,
// so no part of the desktop lies outside the view.
void FillSourceMode(D3DKMDT_VIDPN_SOURCE_MODE* mode, const ModeEntry& entry) {
  mode->Type = D3DKMDT_RMT_GRAPHICS;
  D3DKMDT_GRAPHICS_RENDERING_FORMAT* graphics = &mode->Format.Graphics;
  graphics->PrimSurfSize.cx = entry.Width;
  graphics->PrimSurfSize.cy = entry.Height;
  graphics->VisibleRegionSize.cx = entry.Width;
  graphics->VisibleRegionSize.cy = entry.Height;
  // Four bytes per pixel, matching the A8R8G8B8 format set below, with no padding at the end of a
  // row: a width of 1366 gives 5464 bytes. Change the factor together with the pixel format.
  graphics->Stride = entry.Width * 4;
  graphics->PixelFormat = D3DDDIFMT_A8R8G8B8;
  graphics->ColorBasis = D3DKMDT_CB_SRGB;
  graphics->PixelValueAccessMode = D3DKMDT_PVAM_DIRECT;
}

// Every target mode reports the same total size and pixel rate whatever its active size. None is
// marked as preferred, so the driver expresses no favourite here.
void FillTargetMode(D3DKMDT_VIDPN_TARGET_MODE* mode, const ModeEntry& entry) {
  FillSignalInfo(&mode->VideoSignalInfo, entry, kMaxSide, kMaxSide, 65000000);
  mode->Preference = D3DKMDT_MP_NOTPREFERRED;
}

// Unlike a target mode, a monitor mode has a total size equal to its active size, leaving no
// blanking area. All four channels are given 8 bits of dynamic range, in line with the 32-bit
// source format.
void FillMonitorMode(D3DKMDT_MONITOR_SOURCE_MODE* mode, const ModeEntry& entry) {
  FillSignalInfo(&mode->VideoSignalInfo, entry, entry.Width, entry.Height, 6500000);
  mode->ColorBasis = D3DKMDT_CB_SRGB;
  mode->ColorCoeffDynamicRanges.FirstChannel = 8;
  mode->ColorCoeffDynamicRanges.SecondChannel = 8;
  mode->ColorCoeffDynamicRanges.ThirdChannel = 8;
  mode->ColorCoeffDynamicRanges.FourthChannel = 8;
  mode->Origin = D3DKMDT_MCO_DRIVER;
  mode->Preference = D3DKMDT_MP_NOTPREFERRED;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Mode-set fillers. A mode already in the set is skipped and the filler goes on, so a set that
// the port pre-seeded still ends up with every size.

NTSTATUS AddSingleSourceMode(const DXGK_VIDPNSOURCEMODESET_INTERFACE* setIf, D3DKMDT_HVIDPNSOURCEMODESET hSet,
                             D3DDDI_VIDEO_PRESENT_SOURCE_ID sourceId) {
  // Each pass asks the set for a blank mode object, fills it from the table and hands it back with
  // pfnAddMode. Every object obtained this way must be either added or released.
  for (ULONG i = 0; i < kModeCount; ++i) {
    D3DKMDT_VIDPN_SOURCE_MODE* mode = nullptr;
    NTSTATUS status = setIf->pfnCreateNewModeInfo(hSet, &mode);
    if (!NT_SUCCESS(status)) {
      // The inner cast to ULONG keeps a negative NTSTATUS from being sign-extended: 0xC000000D
      // prints as 0xc000000d and not as 0xffffffffc000000d.
      NxvdrTrace(TRACE_LEVEL_ERROR, TRACE_AREA_VIDPN,
                 "AddSingleSourceModepfnCreateNewModeInfo failed with Status = 0x%I64x, hVidPnSourceModeSet = 0x%I64x",
                 (ULONGLONG)(ULONG)status, H(hSet));
      // Modes added on earlier passes stay in the set. The caller created the set and releases it
      // when this fails.
      return status;
    }
    FillSourceMode(mode, kModes[i]);
    // Once the add succeeds the object belongs to the set and must not be released here. Only the
    // failure branch gives it back.
    status = setIf->pfnAddMode(hSet, mode);
    if (!NT_SUCCESS(status)) {
      // A duplicate is an expected result and is not traced. Other add errors are traced but do
      // not end the loop either, so a success return means that every mode object could be
      // created, not that every size was accepted.
      if (status != STATUS_GRAPHICS_MODE_ALREADY_IN_MODESET) {
        NxvdrTrace(TRACE_LEVEL_ERROR, TRACE_AREA_VIDPN,
                   "AddSingleSourceModepfnAddMode failed with Status = 0x%I64x, hVidPnSourceModeSet = 0x%I64x, "
                   "pVidPnSourceModeInfo = 0x%I64x",
                   (ULONGLONG)(ULONG)status, H(hSet), H(mode));
      }
      setIf->pfnReleaseModeInfo(hSet, mode);
    }
  }
  return STATUS_SUCCESS;
}

// Target counterpart of AddSingleSourceMode, with the same ownership and error rules. Every size
// in kModes is offered whichever source mode is pinned.
NTSTATUS AddSingleTargetMode(const DXGK_VIDPNTARGETMODESET_INTERFACE* setIf, D3DKMDT_HVIDPNTARGETMODESET hSet,
                             const D3DKMDT_VIDPN_SOURCE_MODE* pinnedSourceMode,
                             D3DDDI_VIDEO_PRESENT_SOURCE_ID sourceId) {
  for (ULONG i = 0; i < kModeCount; ++i) {
    D3DKMDT_VIDPN_TARGET_MODE* mode = nullptr;
    NTSTATUS status = setIf->pfnCreateNewModeInfo(hSet, &mode);
    if (!NT_SUCCESS(status)) {
      NxvdrTrace(TRACE_LEVEL_ERROR, TRACE_AREA_VIDPN,
                 "AddSingleTargetModepfnCreateNewModeInfo failed with Status = 0x%I64x, hVidPnTargetModeSet = 0x%I64x",
                 (ULONGLONG)(ULONG)status, H(hSet));
      return status;
    }
    FillTargetMode(mode, kModes[i]);
    status = setIf->pfnAddMode(hSet, mode);
    if (!NT_SUCCESS(status)) {
      if (status != STATUS_GRAPHICS_MODE_ALREADY_IN_MODESET) {
        NxvdrTrace(TRACE_LEVEL_ERROR, TRACE_AREA_VIDPN,
                   "AddSingleTargetMode pfnAddMode[%04d] failed with Status = 0x%I64x, hVidPnTargetModeSet = 0x%I64x, "
                   "pVidPnTargetModeInfo = 0x%I64x",
                   (int)i, (ULONGLONG)(ULONG)status, H(hSet), H(mode));
      }
      // The set did not take the object, so it is still ours to release, whether the add failed on
      // a duplicate or on something else.
      setIf->pfnReleaseModeInfo(hSet, mode);
    }
  }
  return STATUS_SUCCESS;
}

// Fills the monitor mode set that the port passes in with the request. The set stays the port's
// property, so no path through here releases it, and modes added before a failure remain in it.
NTSTATUS AddSingleMonitorMode(const DXGKARG_RECOMMENDMONITORMODES* arg) {
  const DXGK_MONITORSOURCEMODESET_INTERFACE* setIf = arg->pMonitorSourceModeSetInterface;
  D3DKMDT_HMONITORSOURCEMODESET hSet = arg->hMonitorSourceModeSet;
  for (ULONG i = 0; i < kModeCount; ++i) {
    D3DKMDT_MONITOR_SOURCE_MODE* mode = nullptr;
    NTSTATUS status = setIf->pfnCreateNewModeInfo(hSet, &mode);
    if (!NT_SUCCESS(status)) {
      NxvdrTrace(TRACE_LEVEL_ERROR, TRACE_AREA_DEVICE,
                 "AddSingleMonitorModepfnCreateNewModeInfo failed with Status = 0x%I64x, hMonitorSourceModeSet = 0x%I64x",
                 (ULONGLONG)(ULONG)status, H(hSet));
      return status;
    }
    FillMonitorMode(mode, kModes[i]);
    status = setIf->pfnAddMode(hSet, mode);
    if (!NT_SUCCESS(status)) {
      // Stricter than the source and target fillers: a duplicate is skipped, but any other add
      // error ends the loop and becomes the result. The mode object has to be released before that
      // early return, or it would leak.
      if (status != STATUS_GRAPHICS_MODE_ALREADY_IN_MODESET) {
        NxvdrTrace(TRACE_LEVEL_ERROR, TRACE_AREA_DEVICE,
                   "AddSingleMonitorModepfnAddMode failed with Status = 0x%I64x, hMonitorSourceModeSet = 0x%I64x, "
                   "pMonitorSourceMode = 0x%I64x",
                   (ULONGLONG)(ULONG)status, H(hSet), H(mode));
        setIf->pfnReleaseModeInfo(hSet, mode);
        return status;
      }
      setIf->pfnReleaseModeInfo(hSet, mode);
    }
  }
  return STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------------------------
// Cofunctional modality

#define COFUNC_FAILED(call, fmt, ...)                                                                  \
  NxvdrTrace(TRACE_LEVEL_ERROR, TRACE_AREA_VIDPN, "EnumVidPnCofuncModality" call " failed with Status = 0x%I64x, " fmt, \
             (ULONGLONG)(ULONG)status, __VA_ARGS__)

// Walks the paths of the constraining VidPN one by one. For each path it replaces source and
// target mode sets that have no pinned mode, fills in open scaling and rotation support, then
// moves on. Errors inside the loop use break, not return, so that the shared cleanup after the
// loop runs. That cleanup relies on one rule: a handle or pointer is non-null only while it is
// still held.
static NTSTATUS EnumVidPnCofuncModality(NXVDR_ADAPTER_CONTEXT* context, const DXGKARG_ENUMVIDPNCOFUNCMODALITY* arg) {
  D3DKMDT_HVIDPN hVidPn = arg->hConstrainingVidPn;
  const DXGK_VIDPN_INTERFACE* vidpn = nullptr;
  NTSTATUS status = context->Port.DxgkCbQueryVidPnInterface(hVidPn, DXGK_VIDPN_INTERFACE_VERSION_V1, &vidpn);
  if (!NT_SUCCESS(status)) {
    // The macro reads the local variable named status, so the failing result must already be
    // stored there when it is used.
    COFUNC_FAILED("DxgkCbQueryVidPnInterface", "hFunctionalVidPn = 0x%I64x", H(hVidPn));
    return status;
  }
  D3DKMDT_HVIDPNTOPOLOGY hTopology = nullptr;
  const DXGK_VIDPNTOPOLOGY_INTERFACE* topology = nullptr;
  status = vidpn->pfnGetTopology(hVidPn, &hTopology, &topology);
  if (!NT_SUCCESS(status)) {
    COFUNC_FAILED("pfnGetTopology", "hFunctionalVidPn = 0x%I64x", H(hVidPn));
    return status;
  }
  const D3DKMDT_VIDPN_PRESENT_PATH* path = nullptr;
  // From here on a path is held and must be released. The returns above hold nothing that needs
  // giving back. If path comes back null, the loop is skipped.
  status = topology->pfnAcquireFirstPathInfo(hTopology, &path);
  if (!NT_SUCCESS(status)) {
    COFUNC_FAILED("pfnAcquireFirstPathInfo", "hVidPnTopology = 0x%I64x", H(hTopology));
    return status;
  }

  // Declared outside the loop so that the cleanup can see whatever an interrupted pass still
  // holds.
  const D3DKMDT_VIDPN_PRESENT_PATH* next = nullptr;
  D3DKMDT_HVIDPNSOURCEMODESET hSourceSet = nullptr;
  const DXGK_VIDPNSOURCEMODESET_INTERFACE* sourceSetIf = nullptr;
  const D3DKMDT_VIDPN_SOURCE_MODE* pinnedSource = nullptr;
  D3DKMDT_HVIDPNTARGETMODESET hTargetSet = nullptr;
  const DXGK_VIDPNTARGETMODESET_INTERFACE* targetSetIf = nullptr;
  const D3DKMDT_VIDPN_TARGET_MODE* pinnedTarget = nullptr;
  const D3DKMDT_ENUMCOFUNCMODALITY_PIVOT_TYPE pivot = arg->EnumPivotType;

  while (path) {
    const D3DDDI_VIDEO_PRESENT_SOURCE_ID sourceId = path->VidPnSourceId;
    const D3DDDI_VIDEO_PRESENT_TARGET_ID targetId = path->VidPnTargetId;

    // Source side.
    status = vidpn->pfnAcquireSourceModeSet(hVidPn, sourceId, &hSourceSet, &sourceSetIf);
    if (!NT_SUCCESS(status)) {
      // The acquire failed, so there is nothing to release; clearing the handle keeps the cleanup
      // away from it.
      hSourceSet = nullptr;
      COFUNC_FAILED("pfnAcquireSourceModeSet", "hConstrainingVidPn = 0x%I64x, SourceId = 0x%I64x", H(hVidPn),
                    (ULONGLONG)sourceId);
      break;
    }
    // This call can succeed and still leave pinnedSource null, which means that the set has no
    // pinned mode.
    status = sourceSetIf->pfnAcquirePinnedModeInfo(hSourceSet, &pinnedSource);
    if (!NT_SUCCESS(status)) {
      pinnedSource = nullptr;
      COFUNC_FAILED("pfnAcquirePinnedModeInfo", "hVidPnSourceModeSet = 0x%I64x", H(hSourceSet));
      break;
    }
    // The pivot is the part of the VidPN that the caller holds fixed during this enumeration, so
    // its mode set must not be replaced. With a source pivot on source 0, a path from source 0
    // keeps its source set, but its target set can still be rebuilt.
    const bool sourcePivot = pivot == D3DKMDT_EPT_VIDPNSOURCE && arg->EnumPivot.VidPnSourceId == sourceId;
    if (!sourcePivot && !pinnedSource) {
      // The old set is released before a new one is made, and the handle is cleared so that
      // neither the end of the pass nor the cleanup releases it a second time. No mode info is
      // outstanding, since pinnedSource is null in this branch.
      vidpn->pfnReleaseSourceModeSet(hVidPn, hSourceSet);
      hSourceSet = nullptr;
      D3DKMDT_HVIDPNSOURCEMODESET hNewSet = nullptr;
      const DXGK_VIDPNSOURCEMODESET_INTERFACE* newSetIf = nullptr;
      status = vidpn->pfnCreateNewSourceModeSet(hVidPn, sourceId, &hNewSet, &newSetIf);
      if (!NT_SUCCESS(status)) {
        COFUNC_FAILED("pfnCreateNewSourceModeSet", "hConstrainingVidPn = 0x%I64x, SourceId = 0x%I64x", H(hVidPn),
                      (ULONGLONG)sourceId);
        break;
      }
      status = AddSingleSourceMode(newSetIf, hNewSet, sourceId);
      if (NT_SUCCESS(status)) {
        // A successful assignment passes ownership of the new set to the VidPN. The new handle
        // lives only in hNewSet and is never copied to hSourceSet, so the cleanup cannot release a
        // set that was handed over.
        status = vidpn->pfnAssignSourceModeSet(hVidPn, sourceId, hNewSet);
        if (!NT_SUCCESS(status)) {
          COFUNC_FAILED("pfnAssignSourceModeSet", "hConstrainingVidPn = 0x%I64x, hVidPnSourceModeSet = 0x%I64x",
                        H(hVidPn), H(hNewSet));
        }
      } else {
        COFUNC_FAILED("AddSingleSourceMode", "hVidPnSourceModeSet = 0x%I64x", H(hNewSet));
      }
      if (!NT_SUCCESS(status)) {
        // A set that was never assigned still belongs to us.
        vidpn->pfnReleaseSourceModeSet(hVidPn, hNewSet);
        break;
      }
    }

    // Target side.
    const bool targetPivot = pivot == D3DKMDT_EPT_VIDPNTARGET && arg->EnumPivot.VidPnTargetId == targetId;
    // For a target pivot the target set is not even opened; hTargetSet and pinnedTarget stay null
    // for this path.
    if (!targetPivot) {
      status = vidpn->pfnAcquireTargetModeSet(hVidPn, targetId, &hTargetSet, &targetSetIf);
      if (!NT_SUCCESS(status)) {
        hTargetSet = nullptr;
        COFUNC_FAILED("pfnAcquireTargetModeSet", "hConstrainingVidPn = 0x%I64x, TargetId = 0x%I64x", H(hVidPn),
                      (ULONGLONG)targetId);
        break;
      }
      status = targetSetIf->pfnAcquirePinnedModeInfo(hTargetSet, &pinnedTarget);
      if (!NT_SUCCESS(status)) {
        pinnedTarget = nullptr;
        COFUNC_FAILED("pfnAcquirePinnedModeInfo", "hVidPnTargetModeSet = 0x%I64x", H(hTargetSet));
        break;
      }
      // A pinned target mode is a choice already made, so the set is left as it is. The mode info
      // goes back before the set it came from.
      if (pinnedTarget) {
        targetSetIf->pfnReleaseModeInfo(hTargetSet, pinnedTarget);
        pinnedTarget = nullptr;
        vidpn->pfnReleaseTargetModeSet(hVidPn, hTargetSet);
        hTargetSet = nullptr;
      } else {
        // Nothing is pinned, so the set is swapped for a freshly filled one in the same order as
        // on the source side: release the old, create, fill, assign.
        vidpn->pfnReleaseTargetModeSet(hVidPn, hTargetSet);
        hTargetSet = nullptr;
        D3DKMDT_HVIDPNTARGETMODESET hNewSet = nullptr;
        const DXGK_VIDPNTARGETMODESET_INTERFACE* newSetIf = nullptr;
        status = vidpn->pfnCreateNewTargetModeSet(hVidPn, targetId, &hNewSet, &newSetIf);
        if (!NT_SUCCESS(status)) {
          COFUNC_FAILED("pfnCreateNewTargetModeSet", "hConstrainingVidPn = 0x%I64x, TargetId = 0x%I64x", H(hVidPn),
                        (ULONGLONG)targetId);
          // The source set and its pinned mode may still be held at this point; the cleanup after
          // the loop releases them.
          break;
        }
        status = AddSingleTargetMode(newSetIf, hNewSet, pinnedSource, sourceId);
        if (NT_SUCCESS(status)) {
          status = vidpn->pfnAssignTargetModeSet(hVidPn, targetId, hNewSet);
          if (!NT_SUCCESS(status)) {
            COFUNC_FAILED("pfnAssignTargetModeSet", "hConstrainingVidPn = 0x%I64x, hVidPnTargetModeSet = 0x%I64x",
                          H(hVidPn), H(hNewSet));
          }
        } else {
          COFUNC_FAILED("AddSingleTargetMode", "hVidPnTargetModeSet = 0x%I64x", H(hNewSet));
        }
        // Filling or assigning failed, so the VidPN never took over the new set and it has to be
        // released here.
        if (!NT_SUCCESS(status)) {
          vidpn->pfnReleaseTargetModeSet(hVidPn, hNewSet);
          break;
        }
      }
    }

    // The pinned source mode is kept until now because AddSingleTargetMode receives it. Both
    // variables are null if the source set was replaced above; a pivot set without a pinned mode
    // leaves only the set to release.
    if (pinnedSource) {
      sourceSetIf->pfnReleaseModeInfo(hSourceSet, pinnedSource);
      pinnedSource = nullptr;
    }
    if (hSourceSet) {
      vidpn->pfnReleaseSourceModeSet(hVidPn, hSourceSet);
      hSourceSet = nullptr;
    }

    // Scaling and rotation that the path leaves open.
    D3DKMDT_VIDPN_PRESENT_PATH copy = *path;
    // The acquired path is read-only, so support flags are edited in the copy and written back
    // only if something changed.
    bool changed = false;
    // Scaling and rotation belong to a path, not to one end of it, so the pivot matches only when
    // both source and target ids agree.
    const bool samePath = arg->EnumPivot.VidPnSourceId == sourceId && arg->EnumPivot.VidPnTargetId == targetId;
    if (!(pivot == D3DKMDT_EPT_SCALING && samePath) &&
        copy.ContentTransformation.Scaling == D3DKMDT_VPPS_UNPINNED) {
      // Clearing the whole structure first leaves identity and centered as the only scaling modes
      // on offer, whatever the path reported before.
      memset(&copy.ContentTransformation.ScalingSupport, 0, sizeof(copy.ContentTransformation.ScalingSupport));
      copy.ContentTransformation.ScalingSupport.Identity = 1;
      copy.ContentTransformation.ScalingSupport.Centered = 1;
      changed = true;
    }
    if (!(pivot == D3DKMDT_EPT_ROTATION && samePath) &&
        copy.ContentTransformation.Rotation == D3DKMDT_VPPR_UNPINNED) {
      // There is no clearing step here, so each of the four rotation bits is written explicitly.
      // The copy starts with the path's earlier values, and a 180 or 270 degree bit would
      // otherwise survive.
      copy.ContentTransformation.RotationSupport.Identity = 1;
      copy.ContentTransformation.RotationSupport.Rotate90 = 1;
      copy.ContentTransformation.RotationSupport.Rotate180 = 0;
      copy.ContentTransformation.RotationSupport.Rotate270 = 0;
      changed = true;
    }
    if (changed) {
      status = topology->pfnUpdatePathSupportInfo(hTopology, &copy);
      if (!NT_SUCCESS(status)) {
        COFUNC_FAILED("pfnUpdatePathSupportInfo", "hVidPnTopology = 0x%I64x", H(hTopology));
        break;
      }
    }

    // The next path has to be fetched before the current one is released, because the current path
    // marks the position in the topology. After the last path the port answers
    // STATUS_GRAPHICS_NO_MORE_ELEMENTS_IN_SET, which counts as success for NT_SUCCESS and so
    // passes this check.
    status = topology->pfnAcquireNextPathInfo(hTopology, path, &next);
    if (!NT_SUCCESS(status)) {
      next = nullptr;
      COFUNC_FAILED("pfnAcquireNextPathInfo", "hVidPnTopology = 0x%I64x, pVidPnPresentPath = 0x%I64x", H(hTopology),
                    H(path));
      break;
    }
    // The release result gets its own variable so that an end-of-set answer in status survives
    // until it is tested below.
    NTSTATUS releaseStatus = topology->pfnReleasePathInfo(hTopology, path);
    // Advancing before the release result is checked means that, after a refused release, the
    // cleanup handles only the new path and does not release the old one again.
    path = next;
    next = nullptr;
    if (!NT_SUCCESS(releaseStatus)) {
      status = releaseStatus;
      COFUNC_FAILED("pfnReleasePathInfo", "hVidPnTopology = 0x%I64x", H(hTopology));
      break;
    }
    if (status == STATUS_GRAPHICS_NO_MORE_ELEMENTS_IN_SET) break;
  }
  // Reaching the end of the topology is the normal way out, so callers see plain success.
  if (status == STATUS_GRAPHICS_NO_MORE_ELEMENTS_IN_SET) status = STATUS_SUCCESS;

  // After a complete walk all of these are null. After a break they release what the interrupted
  // pass held, with mode infos ahead of the sets that own them.
  if (pinnedSource) sourceSetIf->pfnReleaseModeInfo(hSourceSet, pinnedSource);
  if (pinnedTarget) targetSetIf->pfnReleaseModeInfo(hTargetSet, pinnedTarget);
  if (next) topology->pfnReleasePathInfo(hTopology, next);
  if (path) topology->pfnReleasePathInfo(hTopology, path);
  if (hSourceSet) vidpn->pfnReleaseSourceModeSet(hVidPn, hSourceSet);
  if (hTargetSet) vidpn->pfnReleaseTargetModeSet(hVidPn, hTargetSet);
  return status;
}

#undef COFUNC_FAILED

// ---------------------------------------------------------------------------------------------
// DDIs

NTSTATUS DxgkDdiEnumVidPnCofuncModality(HANDLE hAdapter, const DXGKARG_ENUMVIDPNCOFUNCMODALITY* pArg) {
  NXVDR_ADAPTER_CONTEXT* context = NxvdrAdapterContext(hAdapter);
  if (!context || !pArg) return STATUS_INVALID_PARAMETER;
  return EnumVidPnCofuncModality(context, pArg);
}

// The verdict goes into IsVidPnSupported, separately from the returned status. A VidPN is accepted
// when the path count for the driver's source can be read from its topology; modes, targets and
// the count itself are not examined.
NTSTATUS DxgkDdiIsSupportedVidPn(HANDLE hAdapter, DXGKARG_ISSUPPORTEDVIDPN* pArg) {
  NXVDR_ADAPTER_CONTEXT* context = NxvdrAdapterContext(hAdapter);
  if (!pArg) return STATUS_INVALID_PARAMETER;
  // A null VidPN is reported as supported, and this is answered before the context is checked.
  if (!pArg->hDesiredVidPn) {
    pArg->IsVidPnSupported = TRUE;
    return STATUS_SUCCESS;
  }
  // Set to FALSE up front so that every early return below leaves a negative answer.
  pArg->IsVidPnSupported = FALSE;
  if (!context) return STATUS_INVALID_PARAMETER;

  const DXGK_VIDPN_INTERFACE* vidpn = nullptr;
  NTSTATUS status = context->Port.DxgkCbQueryVidPnInterface(pArg->hDesiredVidPn, DXGK_VIDPN_INTERFACE_VERSION_V1, &vidpn);
  if (!NT_SUCCESS(status)) {
    NxvdrTrace(TRACE_LEVEL_ERROR, TRACE_AREA_VIDPN,
               "DxgkDdiIsSupportedVidPn DxgkCbQueryVidPnInterface failed with Status = 0x%I64x, hDesiredVidPn = 0x%I64x",
               (ULONGLONG)(ULONG)status, H(pArg->hDesiredVidPn));
    return status;
  }
  D3DKMDT_HVIDPNTOPOLOGY hTopology = nullptr;
  const DXGK_VIDPNTOPOLOGY_INTERFACE* topology = nullptr;
  status = vidpn->pfnGetTopology(pArg->hDesiredVidPn, &hTopology, &topology);
  if (!NT_SUCCESS(status)) {
    NxvdrTrace(TRACE_LEVEL_ERROR, TRACE_AREA_VIDPN,
               "DxgkDdiIsSupportedVidPn pfnGetTopology failed with Status = 0x%I64x, hDesiredVidPn = 0x%I64x",
               (ULONGLONG)(ULONG)status, H(pArg->hDesiredVidPn));
    return status;
  }
  SIZE_T paths = 0;
  status = topology->pfnGetNumPathsFromSource(hTopology, NXVDRWDDM_SOURCE_ID, &paths);
  // The source being absent from the topology is passed back without an error trace, with the
  // answer still FALSE.
  if (status == STATUS_GRAPHICS_SOURCE_NOT_IN_TOPOLOGY) return status;
  if (!NT_SUCCESS(status)) {
    NxvdrTrace(TRACE_LEVEL_ERROR, TRACE_AREA_VIDPN,
               "DxgkDdiIsSupportedVidPn pfnGetNumPathsFromSource failed with Status = 0x%I64x. hVidPnTopology = "
               "0x%I64x, SourceId = 0x%I64x",
               (ULONGLONG)(ULONG)status, H(hTopology), (ULONGLONG)NXVDRWDDM_SOURCE_ID);
    return status;
  }
  pArg->IsVidPnSupported = TRUE;
  return STATUS_SUCCESS;
}

// Reports that the driver has no VidPN to recommend, whatever the arguments hold.
NTSTATUS DxgkDdiRecommendFunctionalVidPn(HANDLE, const DXGKARG_RECOMMENDFUNCTIONALVIDPN*) {
  NxvdrTrace(TRACE_LEVEL_VERBOSE, TRACE_AREA_VIDPN, "DxgkDdiRecommendFunctionalVidPn++");
  NTSTATUS status = STATUS_GRAPHICS_NO_RECOMMENDED_FUNCTIONAL_VIDPN;
  NxvdrTrace(TRACE_LEVEL_VERBOSE, TRACE_AREA_VIDPN, "DxgkDdiRecommendFunctionalVidPn-- %08x", status);
  return status;
}

// Likewise declines to recommend a topology.
NTSTATUS DxgkDdiRecommendVidPnTopology(HANDLE, const DXGKARG_RECOMMENDVIDPNTOPOLOGY*) {
  return STATUS_GRAPHICS_NO_RECOMMENDED_VIDPN_TOPOLOGY;
}

#define COMMIT_FAILED(call, fmt, ...)                                                                     \
  NxvdrTrace(TRACE_LEVEL_ERROR, TRACE_AREA_VIDPN, "DxgkDdiCommitVidPn" call " failed with Status = 0x%I64x, " fmt, \
             (ULONGLONG)(ULONG)status, __VA_ARGS__)

// Checks that the committed VidPN can be read: it opens the affected source's mode set, looks for
// a pinned mode and acquires and releases each path from that source. It stores nothing in the
// adapter context; the outcome is only the returned status.
static NTSTATUS CommitVidPn(NXVDR_ADAPTER_CONTEXT* context, const DXGKARG_COMMITVIDPN* arg) {
  // A commit that merely reports a powered-off path succeeds without the VidPN being opened.
  if (arg->Flags.PathPoweredOff) return STATUS_SUCCESS;
  D3DKMDT_HVIDPN hVidPn = arg->hFunctionalVidPn;
  const DXGK_VIDPN_INTERFACE* vidpn = nullptr;
  NTSTATUS status = context->Port.DxgkCbQueryVidPnInterface(hVidPn, DXGK_VIDPN_INTERFACE_VERSION_V1, &vidpn);
  if (!NT_SUCCESS(status)) {
    COMMIT_FAILED("DxgkCbQueryVidPnInterface", "hFunctionalVidPn = 0x%I64x", H(hVidPn));
    return status;
  }
  D3DKMDT_HVIDPNTOPOLOGY hTopology = nullptr;
  const DXGK_VIDPNTOPOLOGY_INTERFACE* topology = nullptr;
  status = vidpn->pfnGetTopology(hVidPn, &hTopology, &topology);
  if (!NT_SUCCESS(status)) {
    COMMIT_FAILED("pfnGetTopology", "hFunctionalVidPn = 0x%I64x", H(hVidPn));
    return status;
  }
  SIZE_T numPaths = 0;
  status = topology->pfnGetNumPaths(hTopology, &numPaths);
  if (!NT_SUCCESS(status)) {
    COMMIT_FAILED("pfnGetNumPaths", "hVidPnTopology = 0x%I64x", H(hTopology));
    return status;
  }

  const D3DDDI_VIDEO_PRESENT_SOURCE_ID sourceId = arg->AffectedVidPnSourceId;
  D3DKMDT_HVIDPNSOURCEMODESET hSourceSet = nullptr;
  const DXGK_VIDPNSOURCEMODESET_INTERFACE* sourceSetIf = nullptr;
  const D3DKMDT_VIDPN_SOURCE_MODE* pinned = nullptr;
  // With an empty topology there is no source mode set to open. pinned then stays null, the path
  // walk is skipped and the commit succeeds.
  if (numPaths >= 1) {
    status = vidpn->pfnAcquireSourceModeSet(hVidPn, sourceId, &hSourceSet, &sourceSetIf);
    if (!NT_SUCCESS(status)) {
      COMMIT_FAILED("pfnAcquireSourceModeSet", "hFunctionalVidPn = 0x%I64x, SourceId = 0x%I64x", H(hVidPn),
                    (ULONGLONG)sourceId);
      return status;
    }
    status = sourceSetIf->pfnAcquirePinnedModeInfo(hSourceSet, &pinned);
    if (!NT_SUCCESS(status)) {
      COMMIT_FAILED("pfnAcquirePinnedModeInfo", "hVidPnSourceModeSet = 0x%I64x", H(hSourceSet));
      // This return bypasses the common cleanup at the end, so the set must be released by hand.
      vidpn->pfnReleaseSourceModeSet(hVidPn, hSourceSet);
      return status;
    }
  }

  // The calls above may have left a success code other than STATUS_SUCCESS, for example when no
  // mode is pinned. Resetting it gives that case a plain success result.
  status = STATUS_SUCCESS;
  const D3DKMDT_VIDPN_PRESENT_PATH* path = nullptr;
  if (pinned) {
    SIZE_T pathsFromSource = 0;
    status = topology->pfnGetNumPathsFromSource(hTopology, sourceId, &pathsFromSource);
    if (!NT_SUCCESS(status)) {
      COMMIT_FAILED("pfnGetNumPathsFromSource", "hVidPnTopology = 0x%I64x, SourceId = 0x%I64x", H(hTopology),
                    (ULONGLONG)sourceId);
      // A zero count skips the loop while status keeps the error, so the cleanup still runs before
      // the failure is returned.
      pathsFromSource = 0;
    }
    // Each index is first turned into a target id, since a path is looked up by its source and
    // target pair. Every path is released before the next is acquired, so at most one is held at a
    // time.
    for (SIZE_T i = 0; i < pathsFromSource; ++i) {
      D3DDDI_VIDEO_PRESENT_TARGET_ID targetId = 0;
      status = topology->pfnEnumPathTargetsFromSource(hTopology, sourceId, i, &targetId);
      if (!NT_SUCCESS(status)) {
        COMMIT_FAILED("pfnEnumPathTargetsFromSource", "hVidPnTopology = 0x%I64x, SourceId = 0x%I64x, PathIndex = 0x%I64x",
                      H(hTopology), (ULONGLONG)sourceId, (ULONGLONG)i);
        break;
      }
      status = topology->pfnAcquirePathInfo(hTopology, sourceId, targetId, &path);
      if (!NT_SUCCESS(status)) {
        path = nullptr;
        COMMIT_FAILED("pfnAcquirePathInfo", "hVidPnTopology = 0x%I64x, SourceId = 0x%I64x, TargetId = 0x%I64x",
                      H(hTopology), (ULONGLONG)sourceId, (ULONGLONG)targetId);
        break;
      }
      status = topology->pfnReleasePathInfo(hTopology, path);
      if (!NT_SUCCESS(status)) {
        COMMIT_FAILED("pfnReleasePathInfo", "hVidPnTopoogy = 0x%I64x, pVidPnPresentPath = 0x%I64x", H(hTopology),
                      H(path));
        path = nullptr;  // the port refused it; releasing again would not help
        break;
      }
      path = nullptr;
    }
  }

  if (path) topology->pfnReleasePathInfo(hTopology, path);
  // The mode info is released before its set. When a mode was pinned, hSourceSet and sourceSetIf
  // are valid too, because they were obtained first.
  if (pinned) sourceSetIf->pfnReleaseModeInfo(hSourceSet, pinned);
  if (hSourceSet) vidpn->pfnReleaseSourceModeSet(hVidPn, hSourceSet);
  return status;
}

#undef COMMIT_FAILED

// Checks the arguments for CommitVidPn, which dereferences both without testing them. Keeping a
// single exit ensures that the closing trace is written for failures as well.
NTSTATUS DxgkDdiCommitVidPn(HANDLE hAdapter, const DXGKARG_COMMITVIDPN* pArg) {
  NxvdrTrace(TRACE_LEVEL_VERBOSE, TRACE_AREA_VIDPN, "DxgkDdiCommitVidPn++");
  NXVDR_ADAPTER_CONTEXT* context = NxvdrAdapterContext(hAdapter);
  NTSTATUS status = (context && pArg) ? CommitVidPn(context, pArg) : STATUS_INVALID_PARAMETER;
  NxvdrTrace(TRACE_LEVEL_VERBOSE, TRACE_AREA_VIDPN, "DxgkDdiCommitVidPn-- %08x", status);
  return status;
}

// Accepts any change to an active path without reading it or altering driver state.
NTSTATUS DxgkDdiUpdateActiveVidPnPresentPath(HANDLE, const DXGKARG_UPDATEACTIVEVIDPNPRESENTPATH*) {
  NxvdrTrace(TRACE_LEVEL_VERBOSE, TRACE_AREA_VIDPN, "DxgkDdiUpdateActiveVidPnPresentPath++");
  NxvdrTrace(TRACE_LEVEL_VERBOSE, TRACE_AREA_VIDPN, "DxgkDdiUpdateActiveVidPnPresentPath-- %08x", STATUS_SUCCESS);
  return STATUS_SUCCESS;
}

// AddSingleMonitorMode uses the request and its interface table unchecked, so both are tested here
// first. Its error status is returned unchanged.
NTSTATUS DxgkDdiRecommendMonitorModes(HANDLE, const DXGKARG_RECOMMENDMONITORMODES* pArg) {
  NxvdrTrace(TRACE_LEVEL_VERBOSE, TRACE_AREA_DEVICE, "DxgkDdiRecommendMonitorModes++");
  NTSTATUS status = (pArg && pArg->pMonitorSourceModeSetInterface) ? AddSingleMonitorMode(pArg)
                                                                   : STATUS_INVALID_PARAMETER;
  NxvdrTrace(TRACE_LEVEL_VERBOSE, TRACE_AREA_DEVICE, "DxgkDdiRecommendMonitorModes-- %08x", status);
  return status;
}

// Traces the requested primary address and its related arguments, then reports success. The
// adapter context is neither looked up nor changed.
NTSTATUS DxgkDdiSetVidPnSourceAddress(HANDLE, const DXGKARG_SETVIDPNSOURCEADDRESS* pArg) {
  NxvdrTrace(TRACE_LEVEL_VERBOSE, TRACE_AREA_VIDPN, "DxgkDdiSetVidPnSourceAddress++");
  if (!pArg) return STATUS_INVALID_PARAMETER;
  NxvdrTrace(TRACE_LEVEL_INFO, TRACE_AREA_VIDPN, "DxgkDdiSetVidPnSourceAddress VidPnSourceId %d", (int)pArg->VidPnSourceId);
  NxvdrTrace(TRACE_LEVEL_INFO, TRACE_AREA_VIDPN, "DxgkDdiSetVidPnSourceAddress PrimarySegment %d",
             (int)pArg->PrimarySegment);
  NxvdrTrace(TRACE_LEVEL_INFO, TRACE_AREA_VIDPN, "DxgkDdiSetVidPnSourceAddress PrimaryAddress 0x%I64x",
             (ULONGLONG)pArg->PrimaryAddress.QuadPart);
  // Only the low 32 bits of the allocation handle are traced, so on a 64-bit system the value may
  // not match the full pointer. The context handles below are shortened in the same way.
  NxvdrTrace(TRACE_LEVEL_INFO, TRACE_AREA_VIDPN, "DxgkDdiSetVidPnSourceAddress hAllocation 0x%08x",
             (ULONG)(ULONG_PTR)pArg->hAllocation);
  NxvdrTrace(TRACE_LEVEL_INFO, TRACE_AREA_VIDPN, "DxgkDdiSetVidPnSourceAddress ContextCount %d", (int)pArg->ContextCount);
  // The loop stops at the smaller of the reported count and the fixed maximum, so an oversized
  // count cannot run it beyond that maximum.
  for (UINT i = 0; i < pArg->ContextCount && i < DXGK_MAX_CONTEXTS_PER_SOURCE; ++i) {
    NxvdrTrace(TRACE_LEVEL_INFO, TRACE_AREA_VIDPN, "DxgkDdiSetVidPnSourceAddress %02d-Context %d", (int)i,
               (int)(ULONG_PTR)pArg->Context[i]);
  }
  NxvdrTrace(TRACE_LEVEL_INFO, TRACE_AREA_VIDPN, "DxgkDdiSetVidPnSourceAddress Flags %d", (int)pArg->Flags.Value);
  NxvdrTrace(TRACE_LEVEL_VERBOSE, TRACE_AREA_VIDPN, "DxgkDdiSetVidPnSourceAddress-- %08x", STATUS_SUCCESS);
  return STATUS_SUCCESS;
}

NTSTATUS DxgkDdiSetVidPnSourceVisibility(HANDLE hAdapter, const DXGKARG_SETVIDPNSOURCEVISIBILITY* pArg) {
  // This test has to come before the opening trace, which already reads from pArg.
  if (!pArg) return STATUS_INVALID_PARAMETER;
  NxvdrTrace(TRACE_LEVEL_VERBOSE, TRACE_AREA_VIDPN, "DxgkDdiSetVidPnSourceVisibility++ VidPnSourceId %d, Visible %d",
             (int)pArg->VidPnSourceId, (int)pArg->Visible);
  NXVDR_ADAPTER_CONTEXT* context = NxvdrAdapterContext(hAdapter);
  NTSTATUS status = STATUS_SUCCESS;
  // The id must be below both the adapter's source count and the compile-time maximum before it is
  // used as an index into Sources. A missing context gives the same error as a bad id.
  if (!context || pArg->VidPnSourceId >= context->NumberOfSources || pArg->VidPnSourceId >= NXVDR_MAX_SOURCES) {
    status = STATUS_GRAPHICS_INVALID_VIDEO_PRESENT_SOURCE;
  } else {
    NXVDR_SOURCE* source = &context->Sources[pArg->VidPnSourceId];
    // Bit 0 holds the visibility and all other bits are kept: flags of 0x06 become 0x07 when shown
    // and return to 0x06 when hidden. Visible is tested as a condition, so any non-zero value sets
    // just that one bit.
    source->Flags = (UCHAR)((source->Flags & ~1u) | (pArg->Visible ? 1u : 0u));
  }
  NxvdrTrace(TRACE_LEVEL_VERBOSE, TRACE_AREA_VIDPN, "DxgkDdiSetVidPnSourceVisibility-- %08x", status);
  return status;
}

}  // namespace nxvdrwddm
