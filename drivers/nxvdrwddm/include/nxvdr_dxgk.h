// Display-driver types shared by the virtual display miniport (nxvdrwddm) and the display port
// that hosts it: the DDI table the driver hands over at load, the port's callback interface, the
// VidPN interfaces, and the argument records of every DDI the driver implements.
//
// Written for x86-64 with Windows' LLP64 sizes on top of the kernel types of nxvdr_km.h. Field
// names follow the public Windows names; layouts are ours except where a size is fixed (those are
// static_assert'ed below). Function pointers use the plain calling convention.
#ifndef NXVDR_DXGK_H
#define NXVDR_DXGK_H

#include "nxvdr_km.h"

// ---------------------------------------------------------------------------------------------
// Versions, identifiers and the driver's own constants

#define DXGKDDI_INTERFACE_VERSION_VISTA 0x1052
// The port accepts a DDI table only with this version. A table marked with the Vista value is
// refused with status 0xC0000059, which the port tests check.
#define DXGKDDI_INTERFACE_VERSION_WIN7  0x2005
#define DXGKDDI_INTERFACE_VERSION DXGKDDI_INTERFACE_VERSION_WIN7

// The virtual adapter's one child (also the video present target id) and its one source.
#define NXVDRWDDM_CHILD_UID 0xA0008000u
// Sources are numbered from 0, so this is the whole range. A VidPN whose paths do not include
// source 0 is answered with STATUS_GRAPHICS_SOURCE_NOT_IN_TOPOLOGY.
#define NXVDRWDDM_SOURCE_ID 0u
// Frame-buffer segment: 2560 x 2560 x 4 bytes.
#define NXVDRWDDM_FRAME_BUFFER_SIZE 0x1900000u
// Private data of a standard allocation (thirty 32-bit words).
#define NXVDRWDDM_ALLOCATION_PRIVATE_DATA_SIZE 120u
// Pool tags as ExAllocatePoolWithTag takes them (first character in the lowest byte).
#define NXVDRWDDM_TAG_ADAPTER    0x4E4C455Au  // "ZELN"
#define NXVDRWDDM_TAG_DEVICE     0x4E545845u  // "EXTN"
#define NXVDRWDDM_TAG_ALLOCATION 0x52325341u  // "AS2R"

// Graphics statuses.
#define STATUS_GRAPHICS_MODE_ALREADY_IN_MODESET        ((NTSTATUS)0xC01E0314u)
// The driver's way of declining to recommend something. The top two bits of an NTSTATUS give its
// severity, so values starting with 0xC are errors and fail NT_SUCCESS.
#define STATUS_GRAPHICS_NO_RECOMMENDED_VIDPN_TOPOLOGY  ((NTSTATUS)0xC01E031Au)
#define STATUS_GRAPHICS_NO_RECOMMENDED_FUNCTIONAL_VIDPN ((NTSTATUS)0xC01E0323u)
#define STATUS_GRAPHICS_SOURCE_NOT_IN_TOPOLOGY         ((NTSTATUS)0xC01E0339u)
// Ends a walk over a set. It starts with 0x4, an informational status, so NT_SUCCESS is true for
// it: a loop has to compare with this value itself, or it would go on with an info it did not get.
#define STATUS_GRAPHICS_NO_MORE_ELEMENTS_IN_SET        ((NTSTATUS)0x401E034Cu)
#define STATUS_MONITOR_NO_DESCRIPTOR                   ((NTSTATUS)0xC01E0401u)
// Further graphics statuses the port may answer with.
#define STATUS_GRAPHICS_INVALID_VIDPN_TOPOLOGY         ((NTSTATUS)0xC01E0304u)
// Also informational, so NT_SUCCESS is true although there is no pinned mode. Callers must test
// for it before they use the returned mode pointer.
#define STATUS_GRAPHICS_MODE_NOT_PINNED                ((NTSTATUS)0x401E0307u)
#define STATUS_GRAPHICS_INVALID_VIDPN                  ((NTSTATUS)0xC01E0303u)
#define STATUS_GRAPHICS_INVALID_VIDEO_PRESENT_SOURCE   ((NTSTATUS)0xC01E0310u)
#define STATUS_GRAPHICS_INVALID_VIDEO_PRESENT_TARGET   ((NTSTATUS)0xC01E0311u)
#define STATUS_GRAPHICS_PATH_NOT_IN_TOPOLOGY           ((NTSTATUS)0xC01E032Du)

// Source, target and mode ids are all plain UINT, so the compiler does not notice when a source id
// is passed where a target id belongs.
typedef UINT D3DDDI_VIDEO_PRESENT_SOURCE_ID;
typedef UINT D3DDDI_VIDEO_PRESENT_TARGET_ID;
// A 32-bit handle of the port, unlike the pointer-sized HANDLE. The driver turns it into its own
// record with DxgkCbGetHandleData.
typedef UINT D3DKMT_HANDLE;
typedef UINT D3DKMDT_VIDEO_PRESENT_SOURCE_MODE_ID;
typedef UINT D3DKMDT_VIDEO_PRESENT_TARGET_MODE_ID;
typedef UINT D3DKMDT_MONITOR_SOURCE_MODE_ID;

// Opaque handles of the port's VidPN objects.
typedef struct D3DKMDT_HVIDPN__* D3DKMDT_HVIDPN;
// Each handle points to its own struct type that is never defined here, so mixing up a source set
// and a target set is a compile error and the driver cannot look inside.
typedef struct D3DKMDT_HVIDPNTOPOLOGY__* D3DKMDT_HVIDPNTOPOLOGY;
typedef struct D3DKMDT_HVIDPNSOURCEMODESET__* D3DKMDT_HVIDPNSOURCEMODESET;
typedef struct D3DKMDT_HVIDPNTARGETMODESET__* D3DKMDT_HVIDPNTARGETMODESET;
typedef struct D3DKMDT_HMONITORSOURCEMODESET__* D3DKMDT_HMONITORSOURCEMODESET;

// Enumerations the port fills in end with a ...FORCE_UINT / ...ForceUint member, so that any 32-bit value the
// port passes is a valid value of the type (the driver refuses the ones it does not know).

// ---------------------------------------------------------------------------------------------
// Power

typedef enum _DEVICE_POWER_STATE {
  // The numbers are one higher than the names: D0 is 1 and D3 is 4. Zero means unspecified, not
  // powered on.
  PowerDeviceUnspecified = 0,
  PowerDeviceD0 = 1,
  PowerDeviceD1 = 2,
  PowerDeviceD2 = 3,
  PowerDeviceD3 = 4,
  PowerDeviceMaximum = 5,
  PowerDeviceForceUint = 0x7fffffff
} DEVICE_POWER_STATE;

typedef enum _POWER_ACTION {
  // Says why the power changes, while DEVICE_POWER_STATE says to what. DxgkDdiSetPowerState
  // receives both.
  PowerActionNone = 0,
  PowerActionReserved = 1,
  PowerActionSleep = 2,
  PowerActionHibernate = 3,
  PowerActionShutdown = 4,
  PowerActionShutdownReset = 5,
  PowerActionShutdownOff = 6,
  PowerActionWarmEject = 7,
  PowerActionForceUint = 0x7fffffff
} POWER_ACTION;

// ---------------------------------------------------------------------------------------------
// Common records

typedef enum _D3DDDIFORMAT {
  D3DDDIFMT_UNKNOWN = 0,
  D3DDDIFMT_R8G8B8 = 20,
  // A8R8G8B8 and X8R8G8B8 both take 4 bytes per pixel and differ only in whether the top byte is
  // alpha or unused. R8G8B8 takes 3 bytes and R5G6B5 takes 2.
  D3DDDIFMT_A8R8G8B8 = 21,
  D3DDDIFMT_X8R8G8B8 = 22,
  D3DDDIFMT_R5G6B5 = 23,
  D3DDDIFMT_FORCE_UINT = 0x7fffffff
} D3DDDIFORMAT;

typedef struct _D3DDDI_RATIONAL {
  // The value is Numerator / Denominator, so fractional rates stay exact: 60004 / 1000 is 60.004
  // Hz. Two records can differ in both members and still mean the same rate.
  UINT Numerator;
  UINT Denominator;
} D3DDDI_RATIONAL;

typedef struct _D3DKMDT_2DREGION {
  // Width in cx, height in cy.
  UINT cx;
  UINT cy;
} D3DKMDT_2DREGION;

typedef struct _D3DKMDT_GAMMA_RAMP_HEADER {
  UINT Type;
  SIZE_T DataSize;
  PVOID Data;
} D3DKMDT_GAMMA_RAMP_HEADER;

typedef struct _RECT {
  // By the Windows convention right and bottom lie one past the last pixel, so the width is right
  // - left. The members are signed.
  LONG left;
  LONG top;
  LONG right;
  LONG bottom;
} RECT;

// ---------------------------------------------------------------------------------------------
// Children

typedef enum _DXGK_CHILD_DEVICE_TYPE {
  // A zero-filled descriptor reads as uninitialized. The driver's one child is a TypeVideoOutput.
  TypeUninitialized = 0,
  TypeVideoOutput = 1,
  TypeOther = 2
} DXGK_CHILD_DEVICE_TYPE;

typedef enum _D3DKMDT_VIDEO_OUTPUT_TECHNOLOGY {
  D3DKMDT_VOT_UNINITIALIZED = -2,
  D3DKMDT_VOT_OTHER = -1,
  D3DKMDT_VOT_HD15 = 0,
  D3DKMDT_VOT_DVI = 4,
  D3DKMDT_VOT_HDMI = 5,
  D3DKMDT_VOT_DISPLAYPORT_EXTERNAL = 10,
  // This is the bit pattern 0x80000000. It is written as a subtraction because 2147483648 does not
  // fit an int, so negating it would not give an int constant.
  D3DKMDT_VOT_INTERNAL = -2147483647 - 1
} D3DKMDT_VIDEO_OUTPUT_TECHNOLOGY;

typedef enum _D3DKMDT_MONITOR_ORIENTATION_AWARENESS {
  D3DKMDT_MOA_UNINITIALIZED = 0,
  D3DKMDT_MOA_NONE = 1,
  D3DKMDT_MOA_POLLED = 2,
  D3DKMDT_MOA_INTERRUPTIBLE = 3
} D3DKMDT_MONITOR_ORIENTATION_AWARENESS;

typedef enum _DXGK_CHILD_DEVICE_HPD_AWARENESS {
  HpdAwarenessUninitialized = 0,
  // Tells the port how it learns of a plug or unplug: not at all for AlwaysConnected, by asking
  // with DxgkDdiQueryChildStatus for Polled, by the driver calling DxgkCbIndicateChildStatus for
  // Interruptible.
  HpdAwarenessAlwaysConnected = 1,
  HpdAwarenessNone = 2,
  HpdAwarenessPolled = 3,
  HpdAwarenessInterruptible = 4
} DXGK_CHILD_DEVICE_HPD_AWARENESS;

typedef struct _DXGK_VIDEO_OUTPUT_CAPABILITIES {
  D3DKMDT_VIDEO_OUTPUT_TECHNOLOGY InterfaceTechnology;
  D3DKMDT_MONITOR_ORIENTATION_AWARENESS MonitorOrientationAwareness;
  BOOLEAN SupportsSdtvModes;
} DXGK_VIDEO_OUTPUT_CAPABILITIES;

typedef struct _DXGK_CHILD_CAPABILITIES {
  // Which member is valid depends on ChildDeviceType in the enclosing descriptor; nothing in this
  // record itself tells.
  union {
    DXGK_VIDEO_OUTPUT_CAPABILITIES VideoOutput;
    struct {
      UINT MustBeZero;
    } Other;
  } Type;
  DXGK_CHILD_DEVICE_HPD_AWARENESS HpdAwareness;
} DXGK_CHILD_CAPABILITIES;

typedef struct _DXGK_CHILD_DESCRIPTOR {
  // The size is fixed at 28 bytes: 4 for the type, 12 for the video output capabilities (two
  // enums, one BOOLEAN and 3 bytes of padding), 4 for the hot-plug awareness and 4 for each of the
  // two ids.
  DXGK_CHILD_DEVICE_TYPE ChildDeviceType;
  DXGK_CHILD_CAPABILITIES ChildCapabilities;
  ULONG AcpiUid;
  // The same number serves as the video present target id, so for our child it is
  // NXVDRWDDM_CHILD_UID in paths, vsync reports and status calls alike.
  ULONG ChildUid;
} DXGK_CHILD_DESCRIPTOR, *PDXGK_CHILD_DESCRIPTOR;

typedef enum _DXGK_CHILD_STATUS_TYPE {
  StatusUninitialized = 0,
  StatusConnection = 1,
  StatusRotation = 2,
  StatusForceUint = 0x7fffffff
} DXGK_CHILD_STATUS_TYPE;

typedef struct _DXGK_CHILD_STATUS {
  // Selects the union member below: StatusConnection goes with HotPlug, StatusRotation with
  // Rotation.
  DXGK_CHILD_STATUS_TYPE Type;
  ULONG ChildUid;
  union {
    struct {
      BOOLEAN Connected;
    } HotPlug;
    struct {
      UCHAR Angle;
    } Rotation;
  };
} DXGK_CHILD_STATUS, *PDXGK_CHILD_STATUS;

typedef struct _DXGK_DEVICE_DESCRIPTOR {
  // Offset and length select a part of the monitor's descriptor, so the port can read it in
  // blocks. A driver without one answers STATUS_MONITOR_NO_DESCRIPTOR.
  ULONG DescriptorOffset;
  ULONG DescriptorLength;
  PVOID DescriptorBuffer;
} DXGK_DEVICE_DESCRIPTOR, *PDXGK_DEVICE_DESCRIPTOR;

// ---------------------------------------------------------------------------------------------
// Adapter start and queries

typedef struct _DXGK_START_INFO {
  ULONG RequiredDmaQueueEntry;
  UCHAR AdapterGuid[16];
} DXGK_START_INFO, *PDXGK_START_INFO;

typedef enum _DXGK_QUERYADAPTERINFOTYPE {
  // The type decides what the untyped buffers hold: NXVDRWDDM_UMDRIVERPRIVATE, DXGK_DRIVERCAPS, or
  // a DXGK_QUERYSEGMENTIN with a DXGK_QUERYSEGMENTOUT.
  DXGKQAITYPE_UMDRIVERPRIVATE = 0,
  DXGKQAITYPE_DRIVERCAPS = 1,
  DXGKQAITYPE_QUERYSEGMENT = 2,
  DXGKQAITYPE_FORCE_UINT = 0x7fffffff
} DXGK_QUERYADAPTERINFOTYPE;

typedef struct _DXGKARG_QUERYADAPTERINFO {
  DXGK_QUERYADAPTERINFOTYPE Type;
  VOID* pInputData;
  UINT InputDataSize;
  // The driver writes its answer through this pointer, although the record itself is passed as
  // const. The size next to it is in bytes and bounds what may be written; driver caps need 528.
  VOID* pOutputData;
  UINT OutputDataSize;
} DXGKARG_QUERYADAPTERINFO;

// The answer to DXGKQAITYPE_UMDRIVERPRIVATE, read only by a user-mode display driver (68 bytes).
typedef struct _NXVDRWDDM_UMDRIVERPRIVATE {
  // The numbers in the Reserved names are byte offsets. Each member falls on its natural
  // alignment, so there is no padding: 24 + 4 + 16 + 8 + 12 + 4 = 68 bytes. A changed member moves
  // the ones after it.
  UINT Version;          // 1
  UINT SourceCount;      // 1
  UINT Reserved8;        // 3
  UINT SegmentSize;      // the frame-buffer size
  UINT Reserved16;       // 0
  UINT Reserved20;       // 8
  USHORT Reserved24[2];  // 0
  UINT Reserved28[4];    // 0
  USHORT Reserved44[4];  // 0
  UINT Reserved52[3];    // 0
  UINT Reserved64;       // 2
} NXVDRWDDM_UMDRIVERPRIVATE;

typedef struct _DXGK_POINTERFLAGS {
  // The union gives the same 32 bits as named flags and as one word, so Value = 0 clears them all.
  // The first flag is the lowest bit: Monochrome is 0x1, Color 0x2, MaskedColor 0x4. The other
  // flag unions in this header work the same way.
  union {
    struct {
      UINT Monochrome : 1;
      UINT Color : 1;
      UINT MaskedColor : 1;
      UINT Reserved : 29;
    };
    UINT Value;
  };
} DXGK_POINTERFLAGS;

typedef struct _DXGK_GAMMARAMPCAPS {
  union {
    struct {
      UINT Gamma_Rgb256x3x16 : 1;
      UINT Reserved : 31;
    };
    UINT Value;
  };
} DXGK_GAMMARAMPCAPS;

typedef struct _DXGK_PRESENTATIONCAPS {
  union {
    struct {
      // Nine flags and 23 reserved bits fill the word. A new flag has to be taken out of Reserved,
      // or the record grows and moves the caps behind it.
      UINT NoScreenToScreenBlt : 1;
      UINT NoOverlapScreenBlt : 1;
      UINT SupportKernelModeCommandBuffer : 1;
      UINT NoSameBitmapAlphaBlt : 1;
      UINT NoSameBitmapStretchBlt : 1;
      UINT NoSameBitmapTransparentBlt : 1;
      UINT NoSameBitmapOverlappedAlphaBlt : 1;
      UINT NoSameBitmapOverlappedStretchBlt : 1;
      UINT DriverSupportsCddDwmInterop : 1;
      UINT Reserved : 23;
    };
    UINT Value;
  };
} DXGK_PRESENTATIONCAPS;

typedef struct _DXGK_FLIPCAPS {
  union {
    struct {
      // The FlipOnVSync flags describe flips that wait for the vertical blank.
      // MaxQueuedFlipOnVSync in the driver caps goes with them.
      UINT FlipOnVSyncWithNoWait : 1;
      UINT FlipOnVSyncMmIo : 1;
      UINT FlipInterval : 1;
      UINT FlipImmediateMmIo : 1;
      UINT Reserved : 28;
    };
    UINT Value;
  };
} DXGK_FLIPCAPS;

typedef struct _DXGK_SCHEDULINGCAPS {
  union {
    struct {
      // Capabilities the port's scheduler may rely on. A flag left at zero tells it that the
      // driver lacks the feature.
      UINT MultiEngineAware : 1;
      UINT VSyncPowerSaveAware : 1;
      UINT PreemptionAware : 1;
      UINT Reserved : 29;
    };
    UINT Value;
  };
} DXGK_SCHEDULINGCAPS;

typedef struct _DXGK_MEMORYMANAGEMENTCAPS {
  union {
    struct {
      UINT OutOfOrderLock : 1;
      UINT DedicatedPagingEngine : 1;
      UINT PagingEngineCanSwizzle : 1;
      UINT SectionBackedPrimary : 1;
      UINT CrossAdapterResource : 1;
      UINT Reserved : 27;
    };
    UINT Value;
  };
} DXGK_MEMORYMANAGEMENTCAPS;

typedef struct _DXGK_GPUENGINETOPOLOGY {
  // The last named member of the driver caps, at byte 72. It has to stay 4 bytes, since Word76
  // follows it directly.
  UINT NbAsymetricProcessingNodes;
} DXGK_GPUENGINETOPOLOGY;

// Driver capabilities. The driver clears the first 528 bytes and sets two words past the named
// members (Word76 = 2, Word336 = 4096) whose meaning depends on the interface version.
typedef struct _DXGK_DRIVERCAPS {
  // The layout is asserted at the end of this header. The address takes bytes 0 to 7 and the slot
  // id 8 to 11; 4 bytes of padding follow, so that the SIZE_T starts at 16. From 24 on the members
  // are 4 bytes each up to Word76.
  PHYSICAL_ADDRESS HighestAcceptableAddress;
  UINT MaxAllocationListSlotId;
  SIZE_T ApertureSegmentCommitLimit;
  UINT MaxPointerWidth;
  UINT MaxPointerHeight;
  DXGK_POINTERFLAGS PointerCaps;
  UINT InterruptMessageNumber;
  UINT NumberOfSwizzlingRanges;
  UINT MaxOverlays;
  DXGK_GAMMARAMPCAPS GammaRampCaps;
  DXGK_PRESENTATIONCAPS PresentationCaps;
  UINT MaxQueuedFlipOnVSync;
  DXGK_FLIPCAPS FlipCaps;
  DXGK_SCHEDULINGCAPS SchedulingCaps;
  DXGK_MEMORYMANAGEMENTCAPS MemoryManagementCaps;
  DXGK_GPUENGINETOPOLOGY GpuEngineTopology;
  UINT Word76;
  // Filler that keeps Word336 in place: 80 + 256 = 336. The last array does the same for the end,
  // 340 + 188 = 528.
  UCHAR Reserved80[256];
  UINT Word336;
  UCHAR Reserved340[188];
} DXGK_DRIVERCAPS;

typedef struct _DXGK_SEGMENTFLAGS {
  union {
    struct {
      UINT Aperture : 1;
      UINT Agp : 1;
      // Value 0x4. The frame-buffer segment sets it, and the port tests expect it on the one
      // segment the driver reports.
      UINT CpuVisible : 1;
      UINT UseBanking : 1;
      UINT CacheCoherent : 1;
      UINT PitchAlignment : 1;
      UINT PopulatedFromSystemMemory : 1;
      UINT Reserved : 25;
    };
    UINT Value;
  };
} DXGK_SEGMENTFLAGS;

typedef struct _DXGK_SEGMENTDESCRIPTOR {
  // Address of the segment as the adapter sees it, while CpuTranslatedAddress is where the CPU
  // reaches the same memory. Vsync reports name the adapter's address.
  PHYSICAL_ADDRESS BaseAddress;
  PHYSICAL_ADDRESS CpuTranslatedAddress;
  SIZE_T Size;
  UINT NbOfBanks;
  // Has a meaning only for a segment that uses banks, and then holds NbOfBanks entries.
  SIZE_T* pBankRangeTable;
  SIZE_T CommitLimit;
  DXGK_SEGMENTFLAGS Flags;
} DXGK_SEGMENTDESCRIPTOR;

typedef struct _DXGK_QUERYSEGMENTIN {
  PHYSICAL_ADDRESS AgpApertureBase;
  SIZE_T AgpApertureSize;
  DXGK_SEGMENTFLAGS AgpFlags;
} DXGK_QUERYSEGMENTIN;

typedef struct _DXGK_QUERYSEGMENTOUT {
  // Under WDDM the port asks twice: first with a null pSegmentDescriptor to learn the count, then
  // with an array of that many entries to fill. The driver must not write descriptors in the first
  // call.
  UINT NbSegment;
  DXGK_SEGMENTDESCRIPTOR* pSegmentDescriptor;
  // Segment ids count from 1 in WDDM, and 0 stands for system memory. The paging buffer size is in
  // bytes; this driver asks for 256.
  UINT PagingBufferSegmentId;
  UINT PagingBufferSize;
  UINT PagingBufferPrivateDataSize;
} DXGK_QUERYSEGMENTOUT;

// ---------------------------------------------------------------------------------------------
// Modes

typedef enum _D3DKMDT_VIDEO_SIGNAL_STANDARD {
  D3DKMDT_VSS_UNINITIALIZED = 0,
  D3DKMDT_VSS_VESA_DMT = 1,
  D3DKMDT_VSS_VESA_GTF = 2,
  D3DKMDT_VSS_VESA_CVT = 3,
  D3DKMDT_VSS_OTHER = 255
} D3DKMDT_VIDEO_SIGNAL_STANDARD;

typedef enum _D3DDDI_VIDEO_SIGNAL_SCANLINE_ORDERING {
  D3DDDI_VSSLO_UNINITIALIZED = 0,
  // For the interlaced orders one refresh carries only every other line, so the frequency alone
  // does not tell how often a full frame is shown.
  D3DDDI_VSSLO_PROGRESSIVE = 1,
  D3DDDI_VSSLO_INTERLACED_UPPERFIELDFIRST = 2,
  D3DDDI_VSSLO_INTERLACED_LOWERFIELDFIRST = 3,
  D3DDDI_VSSLO_OTHER = 255
} D3DDDI_VIDEO_SIGNAL_SCANLINE_ORDERING;

typedef struct _D3DKMDT_VIDEO_SIGNAL_INFO {
  D3DKMDT_VIDEO_SIGNAL_STANDARD VideoStandard;
  // The whole raster with its blanking, while ActiveSize is the visible part that counts as the
  // mode's size. With 800 x 525 in total at 60 Hz, HSyncFreq is 525 x 60 = 31,500 and PixelRate is
  // 800 x 525 x 60 = 25,200,000.
  D3DKMDT_2DREGION TotalSize;
  D3DKMDT_2DREGION ActiveSize;
  D3DDDI_RATIONAL VSyncFreq;
  D3DDDI_RATIONAL HSyncFreq;
  SIZE_T PixelRate;
  D3DDDI_VIDEO_SIGNAL_SCANLINE_ORDERING ScanLineOrdering;
} D3DKMDT_VIDEO_SIGNAL_INFO;

typedef enum _D3DKMDT_VIDPN_SOURCE_MODE_TYPE {
  D3DKMDT_RMT_UNINITIALIZED = 0,
  // Set Type before the mode is added; a graphics mode uses Format.Graphics.
  D3DKMDT_RMT_GRAPHICS = 1,
  D3DKMDT_RMT_TEXT = 2
} D3DKMDT_VIDPN_SOURCE_MODE_TYPE;

typedef enum _D3DKMDT_COLOR_BASIS {
  D3DKMDT_CB_UNINITIALIZED = 0,
  D3DKMDT_CB_INTENSITY = 1,
  D3DKMDT_CB_SRGB = 2,
  D3DKMDT_CB_SCRGB = 3,
  D3DKMDT_CB_YCBCR = 4,
  D3DKMDT_CB_YPBPR = 5
} D3DKMDT_COLOR_BASIS;

typedef enum _D3DKMDT_PIXEL_VALUE_ACCESS_MODE {
  D3DKMDT_PVAM_UNINITIALIZED = 0,
  // The pixel holds the colour itself. The other two kinds hold an index into a palette.
  D3DKMDT_PVAM_DIRECT = 1,
  D3DKMDT_PVAM_PRESETPALETTE = 2,
  D3DKMDT_PVAM_SETTABLEPALETTE = 3
} D3DKMDT_PIXEL_VALUE_ACCESS_MODE;

typedef struct _D3DKMDT_GRAPHICS_RENDERING_FORMAT {
  // Size of the surface in memory, which may be larger than the visible region cut from it.
  D3DKMDT_2DREGION PrimSurfSize;
  D3DKMDT_2DREGION VisibleRegionSize;
  // Bytes from one row to the next, not pixels: 1366 pixels at 4 bytes each need at least 5464.
  DWORD Stride;
  D3DDDIFORMAT PixelFormat;
  D3DKMDT_COLOR_BASIS ColorBasis;
  D3DKMDT_PIXEL_VALUE_ACCESS_MODE PixelValueAccessMode;
} D3DKMDT_GRAPHICS_RENDERING_FORMAT;

typedef struct _D3DKMDT_TEXT_RENDERING_FORMAT {
  UINT Reserved;
} D3DKMDT_TEXT_RENDERING_FORMAT;

typedef struct _D3DKMDT_VIDPN_SOURCE_MODE {
  // pfnPinMode chooses a mode by this number, not by its pointer or its size.
  D3DKMDT_VIDEO_PRESENT_SOURCE_MODE_ID Id;
  D3DKMDT_VIDPN_SOURCE_MODE_TYPE Type;
  union {
    D3DKMDT_GRAPHICS_RENDERING_FORMAT Graphics;
    D3DKMDT_TEXT_RENDERING_FORMAT Text;
  } Format;
} D3DKMDT_VIDPN_SOURCE_MODE;

typedef enum _D3DKMDT_MODE_PREFERENCE {
  // Target modes and monitor modes carry a preference, and pfnAcquirePreferredModeInfo finds a
  // mode by it. Source modes have none.
  D3DKMDT_MP_UNINITIALIZED = 0,
  D3DKMDT_MP_PREFERRED = 1,
  D3DKMDT_MP_NOTPREFERRED = 2
} D3DKMDT_MODE_PREFERENCE;

typedef struct _D3DKMDT_VIDPN_TARGET_MODE {
  D3DKMDT_VIDEO_PRESENT_TARGET_MODE_ID Id;
  D3DKMDT_VIDEO_SIGNAL_INFO VideoSignalInfo;
  D3DKMDT_MODE_PREFERENCE Preference;
} D3DKMDT_VIDPN_TARGET_MODE;

typedef struct _D3DKMDT_COLOR_COEFF_DYNAMIC_RANGES {
  UINT FirstChannel;
  UINT SecondChannel;
  UINT ThirdChannel;
  UINT FourthChannel;
} D3DKMDT_COLOR_COEFF_DYNAMIC_RANGES;

typedef enum _D3DKMDT_MONITOR_CAPABILITIES_ORIGIN {
  D3DKMDT_MCO_UNINITIALIZED = 0,
  D3DKMDT_MCO_DEFAULTMONITORPROFILE = 1,
  D3DKMDT_MCO_MONITORDESCRIPTOR = 2,
  D3DKMDT_MCO_MONITORDESCRIPTOR_REGISTRYOVERRIDE = 3,
  D3DKMDT_MCO_SPECIFICCAP_REGISTRYOVERRIDE = 4,
  // Marks modes that the driver itself supplies, as opposed to ones read from a monitor descriptor
  // or set in the registry.
  D3DKMDT_MCO_DRIVER = 5
} D3DKMDT_MONITOR_CAPABILITIES_ORIGIN;

typedef struct _D3DKMDT_MONITOR_SOURCE_MODE {
  // pfnRemoveMode takes this id.
  D3DKMDT_MONITOR_SOURCE_MODE_ID Id;
  D3DKMDT_VIDEO_SIGNAL_INFO VideoSignalInfo;
  D3DKMDT_COLOR_BASIS ColorBasis;
  D3DKMDT_COLOR_COEFF_DYNAMIC_RANGES ColorCoeffDynamicRanges;
  D3DKMDT_MONITOR_CAPABILITIES_ORIGIN Origin;
  D3DKMDT_MODE_PREFERENCE Preference;
} D3DKMDT_MONITOR_SOURCE_MODE;

// ---------------------------------------------------------------------------------------------
// Present paths

typedef enum _D3DKMDT_VIDPN_PRESENT_PATH_IMPORTANCE {
  D3DKMDT_VPPI_UNINITIALIZED = 0,
  D3DKMDT_VPPI_PRIMARY = 1,
  D3DKMDT_VPPI_SECONDARY = 2
} D3DKMDT_VIDPN_PRESENT_PATH_IMPORTANCE;

typedef enum _D3DKMDT_VIDPN_PRESENT_PATH_SCALING {
  D3DKMDT_VPPS_UNINITIALIZED = 0,
  D3DKMDT_VPPS_IDENTITY = 1,
  D3DKMDT_VPPS_CENTERED = 2,
  D3DKMDT_VPPS_STRETCHED = 3,
  D3DKMDT_VPPS_ASPECTRATIOCENTEREDMAX = 4,
  D3DKMDT_VPPS_CUSTOM = 5,
  D3DKMDT_VPPS_RESERVED1 = 253,
  // UNPINNED means that the choice is still open and the driver should say what it supports. It
  // differs from NOTSPECIFIED, and also from the zero of a cleared record, which is UNINITIALIZED.
  D3DKMDT_VPPS_UNPINNED = 254,
  D3DKMDT_VPPS_NOTSPECIFIED = 255
} D3DKMDT_VIDPN_PRESENT_PATH_SCALING;

typedef enum _D3DKMDT_VIDPN_PRESENT_PATH_ROTATION {
  D3DKMDT_VPPR_UNINITIALIZED = 0,
  D3DKMDT_VPPR_IDENTITY = 1,
  // The values are ordinals, not degrees or quarter turns: 90 degrees is 2 and identity is 1, not
  // 0.
  D3DKMDT_VPPR_ROTATE90 = 2,
  D3DKMDT_VPPR_ROTATE180 = 3,
  D3DKMDT_VPPR_ROTATE270 = 4,
  D3DKMDT_VPPR_UNPINNED = 254,
  D3DKMDT_VPPR_NOTSPECIFIED = 255
} D3DKMDT_VIDPN_PRESENT_PATH_ROTATION;

typedef struct _D3DKMDT_VIDPN_PRESENT_PATH_SCALING_SUPPORT {
  // The bits do not line up with the values of the scaling enumeration: Stretched is bit 2 (0x4)
  // while D3DKMDT_VPPS_STRETCHED is 3. Test the named bits instead of masking with an enum value.
  UINT Identity : 1;
  UINT Centered : 1;
  UINT Stretched : 1;
  UINT AspectRatioCenteredMax : 1;
  UINT Custom : 1;
} D3DKMDT_VIDPN_PRESENT_PATH_SCALING_SUPPORT;

typedef struct _D3DKMDT_VIDPN_PRESENT_PATH_ROTATION_SUPPORT {
  // Again one bit per choice, so several can be offered at once. The driver sets Identity and
  // Rotate90 and leaves the other two clear.
  UINT Identity : 1;
  UINT Rotate90 : 1;
  UINT Rotate180 : 1;
  UINT Rotate270 : 1;
} D3DKMDT_VIDPN_PRESENT_PATH_ROTATION_SUPPORT;

typedef struct _D3DKMDT_VIDPN_PRESENT_PATH_TRANSFORMATION {
  // Scaling and Rotation hold the one chosen value, and the Support members the choices on offer.
  // During an enumeration the driver fills a Support member only where the value is unpinned and
  // not the pivot.
  D3DKMDT_VIDPN_PRESENT_PATH_SCALING Scaling;
  D3DKMDT_VIDPN_PRESENT_PATH_SCALING_SUPPORT ScalingSupport;
  D3DKMDT_VIDPN_PRESENT_PATH_ROTATION Rotation;
  D3DKMDT_VIDPN_PRESENT_PATH_ROTATION_SUPPORT RotationSupport;
} D3DKMDT_VIDPN_PRESENT_PATH_TRANSFORMATION;

typedef enum _D3DKMDT_VIDPN_PRESENT_PATH_CONTENT {
  D3DKMDT_VPPC_UNINITIALIZED = 0,
  D3DKMDT_VPPC_GRAPHICS = 1,
  D3DKMDT_VPPC_VIDEO = 2,
  D3DKMDT_VPPC_NOTSPECIFIED = 255
} D3DKMDT_VIDPN_PRESENT_PATH_CONTENT;

typedef struct _D3DKMDT_VIDPN_PRESENT_PATH {
  // Source and target together identify a path; the topology calls look paths up and remove them
  // by this pair.
  D3DDDI_VIDEO_PRESENT_SOURCE_ID VidPnSourceId;
  D3DDDI_VIDEO_PRESENT_TARGET_ID VidPnTargetId;
  D3DKMDT_VIDPN_PRESENT_PATH_IMPORTANCE ImportanceOrdinal;
  D3DKMDT_VIDPN_PRESENT_PATH_TRANSFORMATION ContentTransformation;
  // Top-left and bottom-right offsets of the visible region inside the target's active region, for
  // content that does not cover all of it.
  D3DKMDT_2DREGION VisibleFromActiveTLOffset;
  D3DKMDT_2DREGION VisibleFromActiveBROffset;
  D3DKMDT_COLOR_BASIS VidPnTargetColorBasis;
  D3DKMDT_COLOR_COEFF_DYNAMIC_RANGES VidPnTargetColorCoeffDynamicRanges;
  D3DKMDT_VIDPN_PRESENT_PATH_CONTENT Content;
  // Holds a pointer to the ramp data, so copying a path record copies only the pointer and both
  // copies share the ramp.
  D3DKMDT_GAMMA_RAMP_HEADER GammaRamp;
} D3DKMDT_VIDPN_PRESENT_PATH;

// ---------------------------------------------------------------------------------------------
// VidPN interfaces handed out by the port. Every call returns an NTSTATUS. What an Acquire* call
// gives must be released with the matching Release*; a mode info from CreateNewModeInfo is either
// added (the set owns it then) or released.

typedef enum _DXGK_VIDPN_INTERFACE_VERSION {
  DXGK_VIDPN_INTERFACE_VERSION_UNINITIALIZED = 0,
  // The driver passes this to DxgkCbQueryVidPnInterface to say which version of the function table
  // it was built for.
  DXGK_VIDPN_INTERFACE_VERSION_V1 = 1
} DXGK_VIDPN_INTERFACE_VERSION;

typedef struct _DXGK_VIDPNSOURCEMODESET_INTERFACE {
  // The usual walk acquires the first info, acquires the next one from the current one and then
  // releases the current one, until STATUS_GRAPHICS_NO_MORE_ELEMENTS_IN_SET. Each step is paired
  // with a release, also when the walk stops early.
  NTSTATUS (*pfnGetNumModes)(D3DKMDT_HVIDPNSOURCEMODESET hSet, SIZE_T* pNumSourceModes);
  NTSTATUS (*pfnAcquireFirstModeInfo)(D3DKMDT_HVIDPNSOURCEMODESET hSet,
                                      const D3DKMDT_VIDPN_SOURCE_MODE** ppFirstModeInfo);
  NTSTATUS (*pfnAcquireNextModeInfo)(D3DKMDT_HVIDPNSOURCEMODESET hSet,
                                     const D3DKMDT_VIDPN_SOURCE_MODE* pModeInfo,
                                     const D3DKMDT_VIDPN_SOURCE_MODE** ppNextModeInfo);
  // With no pinned mode the answer can be STATUS_GRAPHICS_MODE_NOT_PINNED, which passes
  // NT_SUCCESS. There is no info to use or release then.
  NTSTATUS (*pfnAcquirePinnedModeInfo)(D3DKMDT_HVIDPNSOURCEMODESET hSet,
                                       const D3DKMDT_VIDPN_SOURCE_MODE** ppPinnedModeInfo);
  // Takes infos from the Acquire calls as well as created ones that were not added. The infos must
  // be released before the set is.
  NTSTATUS (*pfnReleaseModeInfo)(D3DKMDT_HVIDPNSOURCEMODESET hSet,
                                 const D3DKMDT_VIDPN_SOURCE_MODE* pModeInfo);
  NTSTATUS (*pfnCreateNewModeInfo)(D3DKMDT_HVIDPNSOURCEMODESET hSet,
                                   D3DKMDT_VIDPN_SOURCE_MODE** ppNewModeInfo);
  // Success hands the info to the set, and the caller must not release it any more. If the add is
  // refused, the caller still owns the info and has to release it.
  NTSTATUS (*pfnAddMode)(D3DKMDT_HVIDPNSOURCEMODESET hSet, const D3DKMDT_VIDPN_SOURCE_MODE* pModeInfo);
  // Works only with a mode that is in the set, so add before pinning.
  NTSTATUS (*pfnPinMode)(D3DKMDT_HVIDPNSOURCEMODESET hSet, D3DKMDT_VIDEO_PRESENT_SOURCE_MODE_ID ModeId);
} DXGK_VIDPNSOURCEMODESET_INTERFACE;

typedef struct _DXGK_VIDPNTARGETMODESET_INTERFACE {
  // Follows the same rules as the source mode set table, but with its own handle and mode types,
  // so the two cannot be swapped unnoticed.
  NTSTATUS (*pfnGetNumModes)(D3DKMDT_HVIDPNTARGETMODESET hSet, SIZE_T* pNumTargetModes);
  NTSTATUS (*pfnAcquireFirstModeInfo)(D3DKMDT_HVIDPNTARGETMODESET hSet,
                                      const D3DKMDT_VIDPN_TARGET_MODE** ppFirstModeInfo);
  NTSTATUS (*pfnAcquireNextModeInfo)(D3DKMDT_HVIDPNTARGETMODESET hSet,
                                     const D3DKMDT_VIDPN_TARGET_MODE* pModeInfo,
                                     const D3DKMDT_VIDPN_TARGET_MODE** ppNextModeInfo);
  // Source mode sets have no counterpart, because only target and monitor modes carry a
  // preference.
  NTSTATUS (*pfnAcquirePreferredModeInfo)(D3DKMDT_HVIDPNTARGETMODESET hSet,
                                          const D3DKMDT_VIDPN_TARGET_MODE** ppPreferredModeInfo);
  NTSTATUS (*pfnAcquirePinnedModeInfo)(D3DKMDT_HVIDPNTARGETMODESET hSet,
                                       const D3DKMDT_VIDPN_TARGET_MODE** ppPinnedModeInfo);
  NTSTATUS (*pfnReleaseModeInfo)(D3DKMDT_HVIDPNTARGETMODESET hSet,
                                 const D3DKMDT_VIDPN_TARGET_MODE* pModeInfo);
  NTSTATUS (*pfnCreateNewModeInfo)(D3DKMDT_HVIDPNTARGETMODESET hSet,
                                   D3DKMDT_VIDPN_TARGET_MODE** ppNewModeInfo);
  NTSTATUS (*pfnAddMode)(D3DKMDT_HVIDPNTARGETMODESET hSet, const D3DKMDT_VIDPN_TARGET_MODE* pModeInfo);
  NTSTATUS (*pfnPinMode)(D3DKMDT_HVIDPNTARGETMODESET hSet, D3DKMDT_VIDEO_PRESENT_TARGET_MODE_ID ModeId);
} DXGK_VIDPNTARGETMODESET_INTERFACE;

typedef struct _DXGK_MONITORSOURCEMODESET_INTERFACE {
  // The port hands this set to the driver in DxgkDdiRecommendMonitorModes, so there is no call to
  // acquire or release the set itself. Only the infos taken from it or created in it have to be
  // released.
  NTSTATUS (*pfnCreateNewModeInfo)(D3DKMDT_HMONITORSOURCEMODESET hSet,
                                   D3DKMDT_MONITOR_SOURCE_MODE** ppNewModeInfo);
  // Answers STATUS_GRAPHICS_MODE_ALREADY_IN_MODESET for a mode the set has, for example when
  // 640x480 was there before the driver added its table. The driver then releases the info and
  // goes on with the next size.
  NTSTATUS (*pfnAddMode)(D3DKMDT_HMONITORSOURCEMODESET hSet, const D3DKMDT_MONITOR_SOURCE_MODE* pModeInfo);
  NTSTATUS (*pfnReleaseModeInfo)(D3DKMDT_HMONITORSOURCEMODESET hSet,
                                 const D3DKMDT_MONITOR_SOURCE_MODE* pModeInfo);
  NTSTATUS (*pfnGetNumModes)(D3DKMDT_HMONITORSOURCEMODESET hSet, SIZE_T* pNumModes);
  NTSTATUS (*pfnAcquirePreferredModeInfo)(D3DKMDT_HMONITORSOURCEMODESET hSet,
                                          const D3DKMDT_MONITOR_SOURCE_MODE** ppPreferredModeInfo);
  NTSTATUS (*pfnAcquireFirstModeInfo)(D3DKMDT_HMONITORSOURCEMODESET hSet,
                                      const D3DKMDT_MONITOR_SOURCE_MODE** ppFirstModeInfo);
  NTSTATUS (*pfnAcquireNextModeInfo)(D3DKMDT_HMONITORSOURCEMODESET hSet,
                                     const D3DKMDT_MONITOR_SOURCE_MODE* pModeInfo,
                                     const D3DKMDT_MONITOR_SOURCE_MODE** ppNextModeInfo);
  NTSTATUS (*pfnRemoveMode)(D3DKMDT_HMONITORSOURCEMODESET hSet, D3DKMDT_MONITOR_SOURCE_MODE_ID ModeId);
} DXGK_MONITORSOURCEMODESET_INTERFACE;

typedef struct _DXGK_VIDPNTOPOLOGY_INTERFACE {
  // The topology handle comes from pfnGetTopology and has no release call; only path infos are
  // acquired and released.
  NTSTATUS (*pfnGetNumPaths)(D3DKMDT_HVIDPNTOPOLOGY hTopology, SIZE_T* pNumPaths);
  NTSTATUS (*pfnGetNumPathsFromSource)(D3DKMDT_HVIDPNTOPOLOGY hTopology,
                                       D3DDDI_VIDEO_PRESENT_SOURCE_ID VidPnSourceId,
                                       SIZE_T* pNumPathsFromSource);
  // VidPnPresentPathIndex runs from 0 to one less than the count from pfnGetNumPathsFromSource. A
  // source may drive several targets, hence the index.
  NTSTATUS (*pfnEnumPathTargetsFromSource)(D3DKMDT_HVIDPNTOPOLOGY hTopology,
                                           D3DDDI_VIDEO_PRESENT_SOURCE_ID VidPnSourceId,
                                           SIZE_T VidPnPresentPathIndex,
                                           D3DDDI_VIDEO_PRESENT_TARGET_ID* pVidPnTargetId);
  // Needs no index, since a target is fed by one source at most.
  NTSTATUS (*pfnGetPathSourceFromTarget)(D3DKMDT_HVIDPNTOPOLOGY hTopology,
                                         D3DDDI_VIDEO_PRESENT_TARGET_ID VidPnTargetId,
                                         D3DDDI_VIDEO_PRESENT_SOURCE_ID* pVidPnSourceId);
  NTSTATUS (*pfnAcquirePathInfo)(D3DKMDT_HVIDPNTOPOLOGY hTopology,
                                 D3DDDI_VIDEO_PRESENT_SOURCE_ID VidPnSourceId,
                                 D3DDDI_VIDEO_PRESENT_TARGET_ID VidPnTargetId,
                                 const D3DKMDT_VIDPN_PRESENT_PATH** ppVidPnPresentPathInfo);
  NTSTATUS (*pfnAcquireFirstPathInfo)(D3DKMDT_HVIDPNTOPOLOGY hTopology,
                                      const D3DKMDT_VIDPN_PRESENT_PATH** ppFirstVidPnPresentPathInfo);
  NTSTATUS (*pfnAcquireNextPathInfo)(D3DKMDT_HVIDPNTOPOLOGY hTopology,
                                     const D3DKMDT_VIDPN_PRESENT_PATH* pVidPnPresentPathInfo,
                                     const D3DKMDT_VIDPN_PRESENT_PATH** ppNextVidPnPresentPathInfo);
  // Acquired path infos are const, so the driver copies one, changes the support bits in the copy
  // and passes the copy here. This is how an enumeration's scaling and rotation offers reach the
  // VidPN.
  NTSTATUS (*pfnUpdatePathSupportInfo)(D3DKMDT_HVIDPNTOPOLOGY hTopology,
                                       const D3DKMDT_VIDPN_PRESENT_PATH* pVidPnPresentPathInfo);
  NTSTATUS (*pfnReleasePathInfo)(D3DKMDT_HVIDPNTOPOLOGY hTopology,
                                 const D3DKMDT_VIDPN_PRESENT_PATH* pVidPnPresentPathInfo);
  // As with modes, the new path is either added or released.
  NTSTATUS (*pfnCreateNewPathInfo)(D3DKMDT_HVIDPNTOPOLOGY hTopology,
                                   D3DKMDT_VIDPN_PRESENT_PATH** ppNewVidPnPresentPathInfo);
  NTSTATUS (*pfnAddPath)(D3DKMDT_HVIDPNTOPOLOGY hTopology,
                         const D3DKMDT_VIDPN_PRESENT_PATH* pVidPnPresentPathInfo);
  NTSTATUS (*pfnRemovePath)(D3DKMDT_HVIDPNTOPOLOGY hTopology,
                            D3DDDI_VIDEO_PRESENT_SOURCE_ID VidPnSourceId,
                            D3DDDI_VIDEO_PRESENT_TARGET_ID VidPnTargetId);
} DXGK_VIDPNTOPOLOGY_INTERFACE;

typedef struct _DXGK_VIDPN_INTERFACE {
  DXGK_VIDPN_INTERFACE_VERSION Version;
  // Gives the topology and its function table together; later topology calls go through that
  // table.
  NTSTATUS (*pfnGetTopology)(D3DKMDT_HVIDPN hVidPn, D3DKMDT_HVIDPNTOPOLOGY* phVidPnTopology,
                             const DXGK_VIDPNTOPOLOGY_INTERFACE** ppVidPnTopologyInterface);
  // Returns the source's current set and the table to use with it. The set is held until
  // pfnReleaseSourceModeSet, and its handle is dead after that.
  NTSTATUS (*pfnAcquireSourceModeSet)(D3DKMDT_HVIDPN hVidPn, D3DDDI_VIDEO_PRESENT_SOURCE_ID VidPnSourceId,
                                      D3DKMDT_HVIDPNSOURCEMODESET* phVidPnSourceModeSet,
                                      const DXGK_VIDPNSOURCEMODESET_INTERFACE** ppVidPnSourceModeSetInterface);
  NTSTATUS (*pfnReleaseSourceModeSet)(D3DKMDT_HVIDPN hVidPn, D3DKMDT_HVIDPNSOURCEMODESET hVidPnSourceModeSet);
  // The new set is separate from the VidPN until it is assigned, so a failure half-way leaves the
  // VidPN as it was. The driver builds a replacement here instead of editing the current set.
  NTSTATUS (*pfnCreateNewSourceModeSet)(D3DKMDT_HVIDPN hVidPn, D3DDDI_VIDEO_PRESENT_SOURCE_ID VidPnSourceId,
                                        D3DKMDT_HVIDPNSOURCEMODESET* phNewVidPnSourceModeSet,
                                        const DXGK_VIDPNSOURCEMODESET_INTERFACE** ppVidPnSourceModeSetInterface);
  // Replaces the source's set and hands the new one to the VidPN. The old set must have been
  // released before, or the port's model records an error.
  NTSTATUS (*pfnAssignSourceModeSet)(D3DKMDT_HVIDPN hVidPn, D3DDDI_VIDEO_PRESENT_SOURCE_ID VidPnSourceId,
                                     D3DKMDT_HVIDPNSOURCEMODESET hVidPnSourceModeSet);
  // The target calls mirror the source calls, but take a target id, which for this driver is
  // NXVDRWDDM_CHILD_UID and not 0.
  NTSTATUS (*pfnAcquireTargetModeSet)(D3DKMDT_HVIDPN hVidPn, D3DDDI_VIDEO_PRESENT_TARGET_ID VidPnTargetId,
                                      D3DKMDT_HVIDPNTARGETMODESET* phVidPnTargetModeSet,
                                      const DXGK_VIDPNTARGETMODESET_INTERFACE** ppVidPnTargetModeSetInterface);
  NTSTATUS (*pfnReleaseTargetModeSet)(D3DKMDT_HVIDPN hVidPn, D3DKMDT_HVIDPNTARGETMODESET hVidPnTargetModeSet);
  NTSTATUS (*pfnCreateNewTargetModeSet)(D3DKMDT_HVIDPN hVidPn, D3DDDI_VIDEO_PRESENT_TARGET_ID VidPnTargetId,
                                        D3DKMDT_HVIDPNTARGETMODESET* phNewVidPnTargetModeSet,
                                        const DXGK_VIDPNTARGETMODESET_INTERFACE** ppVidPnTargetModeSetInterface);
  NTSTATUS (*pfnAssignTargetModeSet)(D3DKMDT_HVIDPN hVidPn, D3DDDI_VIDEO_PRESENT_TARGET_ID VidPnTargetId,
                                     D3DKMDT_HVIDPNTARGETMODESET hVidPnTargetModeSet);
} DXGK_VIDPN_INTERFACE;

// ---------------------------------------------------------------------------------------------
// VidPN DDI arguments

typedef enum _D3DKMDT_ENUMCOFUNCMODALITY_PIVOT_TYPE {
  D3DKMDT_EPT_UNINITIALIZED = 0,
  // The pivot is what the driver must leave alone during an enumeration: a source or target pivot
  // protects that mode set, a scaling or rotation pivot that support. With NOPIVOT only pinned
  // items are protected.
  D3DKMDT_EPT_VIDPNSOURCE = 1,
  D3DKMDT_EPT_VIDPNTARGET = 2,
  D3DKMDT_EPT_SCALING = 3,
  D3DKMDT_EPT_ROTATION = 4,
  D3DKMDT_EPT_NOPIVOT = 5,
  D3DKMDT_EPT_FORCE_UINT = 0x7fffffff
} D3DKMDT_ENUMCOFUNCMODALITY_PIVOT_TYPE;

typedef struct _DXGK_ENUM_PIVOT {
  // Says which source and target the pivot is about; the pivot type decides which of the two
  // matters.
  D3DDDI_VIDEO_PRESENT_SOURCE_ID VidPnSourceId;
  D3DDDI_VIDEO_PRESENT_TARGET_ID VidPnTargetId;
} DXGK_ENUM_PIVOT;

typedef struct _DXGKARG_ENUMVIDPNCOFUNCMODALITY {
  // The driver changes this VidPN in place through the VidPN interface. The const on the argument
  // covers only this record, not the VidPN behind the handle.
  D3DKMDT_HVIDPN hConstrainingVidPn;
  D3DKMDT_ENUMCOFUNCMODALITY_PIVOT_TYPE EnumPivotType;
  DXGK_ENUM_PIVOT EnumPivot;
} DXGKARG_ENUMVIDPNCOFUNCMODALITY;

typedef struct _DXGKARG_ISSUPPORTEDVIDPN {
  // May be null, which the driver answers with success and supported.
  D3DKMDT_HVIDPN hDesiredVidPn;
  // Written by the driver, which is why DxgkDdiIsSupportedVidPn takes the record without const. It
  // is meaningful next to the returned status: a VidPN without source 0 gives false and an error.
  BOOLEAN IsVidPnSupported;
} DXGKARG_ISSUPPORTEDVIDPN;

typedef struct _DXGKARG_RECOMMENDFUNCTIONALVIDPN {
  UINT NumberOfVidPnTargets;
  // Holds NumberOfVidPnTargets ids, ordered by priority.
  const D3DDDI_VIDEO_PRESENT_TARGET_ID* pVidPnTargetPrioritizationVector;
  D3DKMDT_HVIDPN hRecommendedFunctionalVidPn;
  UINT PrivateDriverDataSize;
  VOID* pPrivateDriverData;
} DXGKARG_RECOMMENDFUNCTIONALVIDPN;

typedef struct _DXGKARG_RECOMMENDVIDPNTOPOLOGY {
  // The VidPN whose topology the driver would fill. A driver with nothing to suggest answers
  // STATUS_GRAPHICS_NO_RECOMMENDED_VIDPN_TOPOLOGY.
  D3DKMDT_HVIDPN hVidPn;
  D3DDDI_VIDEO_PRESENT_SOURCE_ID VidPnSourceId;
  UINT NumberOfVidPnTargets;
  const D3DDDI_VIDEO_PRESENT_TARGET_ID* pVidPnTargetPrioritizationVector;
} DXGKARG_RECOMMENDVIDPNTOPOLOGY;

typedef enum _D3DKMDT_MONITOR_CONNECTIVITY_CHECKS {
  D3DKMDT_MCC_UNINITIALIZED = 0,
  // Says whether a commit has to take into account if a monitor is really connected to the target.
  D3DKMDT_MCC_IGNORE = 1,
  D3DKMDT_MCC_ENFORCE = 2
} D3DKMDT_MONITOR_CONNECTIVITY_CHECKS;

typedef struct _DXGKARG_COMMITVIDPN_FLAGS {
  UINT PathPowerTransition : 1;
  // When set, the driver returns success without looking at hFunctionalVidPn, so that handle need
  // not be valid. Code that reads the VidPN has to come after the test of this flag.
  UINT PathPoweredOff : 1;
  UINT Reserved : 30;
} DXGKARG_COMMITVIDPN_FLAGS;

typedef struct _DXGKARG_COMMITVIDPN {
  // The driver reads the pinned modes from here and must have released everything it acquired by
  // the time it returns.
  D3DKMDT_HVIDPN hFunctionalVidPn;
  D3DDDI_VIDEO_PRESENT_SOURCE_ID AffectedVidPnSourceId;
  D3DKMDT_MONITOR_CONNECTIVITY_CHECKS MonitorConnectivityChecks;
  HANDLE hPrimaryAllocation;
  DXGKARG_COMMITVIDPN_FLAGS Flags;
} DXGKARG_COMMITVIDPN;

typedef struct _DXGKARG_UPDATEACTIVEVIDPNPRESENTPATH {
  // Carries the whole path by value, so the driver needs no acquire or release to read it.
  D3DKMDT_VIDPN_PRESENT_PATH VidPnPresentPathInfo;
} DXGKARG_UPDATEACTIVEVIDPNPRESENTPATH;

typedef struct _DXGKARG_RECOMMENDMONITORMODES {
  D3DDDI_VIDEO_PRESENT_TARGET_ID VideoPresentTargetId;
  // The driver adds its modes to this set with the interface below. The set may already contain
  // modes when the call is made.
  D3DKMDT_HMONITORSOURCEMODESET hMonitorSourceModeSet;
  const DXGK_MONITORSOURCEMODESET_INTERFACE* pMonitorSourceModeSetInterface;
} DXGKARG_RECOMMENDMONITORMODES;

#define DXGK_MAX_CONTEXTS_PER_SOURCE 8

typedef struct _DXGK_SETVIDPNSOURCEADDRESS_FLAGS {
  union {
    struct {
      // Tells an address set together with a new mode apart from a plain flip to another surface.
      UINT ModeChange : 1;
      UINT FlipImmediate : 1;
      UINT FlipOnNextVSync : 1;
      UINT Reserved : 29;
    };
    UINT Value;
  };
} DXGK_SETVIDPNSOURCEADDRESS_FLAGS;

typedef struct _DXGKARG_SETVIDPNSOURCEADDRESS {
  D3DDDI_VIDEO_PRESENT_SOURCE_ID VidPnSourceId;
  UINT PrimarySegment;
  PHYSICAL_ADDRESS PrimaryAddress;
  HANDLE hAllocation;
  UINT ContextCount;
  // Only the first ContextCount entries are filled; the array limits that count to 8.
  HANDLE Context[DXGK_MAX_CONTEXTS_PER_SOURCE];
  DXGK_SETVIDPNSOURCEADDRESS_FLAGS Flags;
} DXGKARG_SETVIDPNSOURCEADDRESS;

typedef struct _DXGKARG_SETVIDPNSOURCEVISIBILITY {
  D3DDDI_VIDEO_PRESENT_SOURCE_ID VidPnSourceId;
  // Separate from the mode: a source can have a committed mode and still be hidden.
  BOOLEAN Visible;
} DXGKARG_SETVIDPNSOURCEVISIBILITY;

// ---------------------------------------------------------------------------------------------
// Interrupts, submission and fences

typedef enum _DXGK_INTERRUPT_TYPE {
  // Used in two ways: in DxgkCbNotifyInterrupt to say what happened, and in
  // DxgkDdiControlInterrupt to say what to switch. The driver switches only CRTC_VSYNC and answers
  // STATUS_NOT_IMPLEMENTED for DMA_COMPLETED.
  DXGK_INTERRUPT_DMA_COMPLETED = 1,
  DXGK_INTERRUPT_DMA_PREEMPTED = 2,
  DXGK_INTERRUPT_CRTC_VSYNC = 3,
  DXGK_INTERRUPT_DMA_FAULTED = 4,
  DXGK_INTERRUPT_TYPE_FORCE_UINT = 0x7fffffff
} DXGK_INTERRUPT_TYPE;

typedef struct _DXGKARGCB_NOTIFY_INTERRUPT_DATA {
  // Selects the union member, so it has to be set together with the matching one.
  DXGK_INTERRUPT_TYPE InterruptType;
  union {
    struct {
      // Must be the fence of the oldest submission not yet completed. The port records an error
      // for a fence it did not expect and for one that goes backwards, such as 5 after 7.
      UINT SubmissionFenceId;
      UINT NodeOrdinal;
      UINT EngineOrdinal;
    } DmaCompleted;
    struct {
      UINT PreemptionFenceId;
      UINT LastCompletedFenceId;
      UINT NodeOrdinal;
      UINT EngineOrdinal;
    } DmaPreempted;
    struct {
      UINT FaultedFenceId;
      NTSTATUS Status;
      UINT NodeOrdinal;
      UINT EngineOrdinal;
    } DmaFaulted;
    struct {
      // Here the target id is the child's uid, and PhysicalAddress is the surface being shown.
      D3DDDI_VIDEO_PRESENT_TARGET_ID VidPnTargetId;
      PHYSICAL_ADDRESS PhysicalAddress;
    } CrtcVsync;
    struct {
      // 64 bytes, more than the other members need, so this array sets the size of the union and
      // keeps Flags at the same offset whichever member is used.
      UINT Reserved[16];
    } Reserved;
  };
  UINT Flags;
} DXGKARGCB_NOTIFY_INTERRUPT_DATA;

typedef struct _DXGK_SUBMITCOMMANDFLAGS {
  union {
    struct {
      // Present is 0x4 and Paging 0x2.
      UINT Null : 1;
      UINT Paging : 1;
      UINT Present : 1;
      UINT Reserved : 29;
    };
    UINT Value;
  };
} DXGK_SUBMITCOMMANDFLAGS;

typedef struct _DXGKARG_SUBMITCOMMAND {
  HANDLE hContext;
  UINT DmaBufferSegmentId;
  PHYSICAL_ADDRESS DmaBufferPhysicalAddress;
  UINT DmaBufferSize;
  // The part to execute runs from the start offset to the end offset, so its length is the
  // difference and not DmaBufferSize. The private data has its own pair of offsets.
  UINT DmaBufferSubmissionStartOffset;
  UINT DmaBufferSubmissionEndOffset;
  UINT DmaBufferPrivateDataSubmissionStartOffset;
  UINT DmaBufferPrivateDataSubmissionEndOffset;
  // Chosen by the port, strictly increasing from 1. The driver keeps it and reports it from its
  // DPC, which is how the port learns that the work is done.
  UINT SubmissionFenceId;
  D3DDDI_VIDEO_PRESENT_SOURCE_ID VidPnSourceId;
  UINT FlipInterval;
  DXGK_SUBMITCOMMANDFLAGS Flags;
  UINT EngineOrdinal;
  UINT NodeOrdinal;
} DXGKARG_SUBMITCOMMAND;

typedef struct _DXGKARG_PREEMPTCOMMAND {
  // A fence for the preemption request itself, reported back in DmaPreempted along with the last
  // completed fence.
  UINT PreemptionFenceId;
  UINT NodeOrdinal;
  UINT EngineOrdinal;
} DXGKARG_PREEMPTCOMMAND;

typedef struct _DXGKARG_QUERYCURRENTFENCE {
  UINT NodeOrdinal;
  UINT EngineOrdinal;
  // Written by the driver; node and engine are the question.
  UINT CurrentFence;
} DXGKARG_QUERYCURRENTFENCE;

typedef struct _DXGKARG_GETSCANLINE {
  D3DDDI_VIDEO_PRESENT_TARGET_ID VidPnTargetId;
  // InVerticalBlank and ScanLine are the driver's answer for the target named above.
  BOOLEAN InVerticalBlank;
  UINT ScanLine;
} DXGKARG_GETSCANLINE;

typedef struct _D3DDDI_PATCHLOCATIONLIST {
  UINT AllocationIndex;
  union {
    struct {
      // The slot takes the low 24 bits and goes up to 16,777,215; the reserved byte is on top.
      // With the union as one word the entry is six words, the 24 bytes asserted below.
      UINT SlotId : 24;
      UINT Reserved : 8;
    };
    UINT Value;
  };
  UINT DriverId;
  // AllocationOffset counts inside the allocation and PatchOffset inside the DMA buffer: the
  // address of the first is written at the second.
  UINT AllocationOffset;
  UINT PatchOffset;
  UINT SplitOffset;
} D3DDDI_PATCHLOCATIONLIST;

typedef struct _DXGK_ALLOCATIONLIST {
  // The driver's own value from DxgkDdiOpenAllocation, not the port's 32-bit handle and not the
  // record from DxgkDdiCreateAllocation.
  HANDLE hDeviceSpecificAllocation;
  UINT Flags;
  PHYSICAL_ADDRESS PhysicalAddress;
  UINT SegmentId;
} DXGK_ALLOCATIONLIST;

typedef struct _DXGKARG_PRESENT {
  // Under WDDM the driver moves this pointer past what it wrote, and the port takes the difference
  // as the used length. The record is therefore passed without const.
  VOID* pDmaBuffer;
  UINT DmaSize;
  VOID* pDmaBufferPrivateData;
  UINT DmaBufferPrivateDataSize;
  DXGK_ALLOCATIONLIST* pAllocationList;
  UINT AllocationListSize;
  D3DDDI_PATCHLOCATIONLIST* pPatchLocationListOut;
  UINT PatchLocationListOutSize;
  // Carries the progress of a job that does not fit one DMA buffer, so that the next call can go
  // on where this one stopped. It is zero in the first call.
  UINT MultipassOffset;
  UINT Color;
  RECT SrcRect;
  RECT DstRect;
  UINT SubRectCnt;
  // SubRectCnt rectangles, each a part of DstRect to be drawn.
  const RECT* pDstSubRects;
  UINT Flags;
} DXGKARG_PRESENT;

typedef struct _DXGKARG_RENDER {
  // The command buffer built by the user-mode driver, CommandLength bytes long. The driver turns
  // it into DMA buffer contents and does not write to it.
  const VOID* pCommand;
  UINT CommandLength;
  VOID* pDmaBuffer;
  UINT DmaSize;
  VOID* pDmaBufferPrivateData;
  UINT DmaBufferPrivateDataSize;
  DXGK_ALLOCATIONLIST* pAllocationList;
  UINT AllocationListSize;
  // The In list comes with the command, and the driver writes the Out list for the port. Both
  // belong to the caller, and their sizes count entries.
  D3DDDI_PATCHLOCATIONLIST* pPatchLocationListIn;
  UINT PatchLocationListInSize;
  D3DDDI_PATCHLOCATIONLIST* pPatchLocationListOut;
  UINT PatchLocationListOutSize;
  UINT MultipassOffset;
  UINT DmaBufferSegmentId;
  PHYSICAL_ADDRESS DmaBufferPhysicalAddress;
} DXGKARG_RENDER;

typedef struct _DXGKARG_PATCH {
  HANDLE hDevice;
  HANDLE hContext;
  UINT DmaBufferSegmentId;
  PHYSICAL_ADDRESS DmaBufferPhysicalAddress;
  VOID* pDmaBuffer;
  UINT DmaBufferSize;
  // Only the patch locations of this submission are to be applied, the range given by
  // PatchLocationListSubmissionStart and its length, not the whole list.
  UINT DmaBufferSubmissionStartOffset;
  UINT DmaBufferSubmissionEndOffset;
  VOID* pDmaBufferPrivateData;
  UINT DmaBufferPrivateDataSize;
  const DXGK_ALLOCATIONLIST* pAllocationList;
  UINT AllocationListSize;
  const D3DDDI_PATCHLOCATIONLIST* pPatchLocationList;
  UINT PatchLocationListSize;
  UINT PatchLocationListSubmissionStart;
  UINT PatchLocationListSubmissionLength;
  UINT SubmissionFenceId;
} DXGKARG_PATCH;

typedef enum _DXGK_BUILDPAGINGBUFFER_OPERATION {
  // TRANSFER is 0, so a cleared record asks for a transfer; there is no uninitialized value as in
  // the VidPN enumerations.
  DXGK_OPERATION_TRANSFER = 0,
  DXGK_OPERATION_FILL = 1,
  DXGK_OPERATION_DISCARD_CONTENT = 2,
  DXGK_OPERATION_READ_PHYSICAL = 3,
  DXGK_OPERATION_WRITE_PHYSICAL = 4,
  DXGK_OPERATION_MAP_APERTURE_SEGMENT = 5,
  DXGK_OPERATION_UNMAP_APERTURE_SEGMENT = 6,
  DXGK_OPERATION_SPECIAL_LOCK_TRANSFER = 7
} DXGK_BUILDPAGINGBUFFER_OPERATION;

typedef struct _DXGKARG_BUILDPAGINGBUFFER {
  VOID* pDmaBuffer;
  UINT DmaSize;
  VOID* pDmaBufferPrivateData;
  UINT DmaBufferPrivateDataSize;
  DXGK_BUILDPAGINGBUFFER_OPERATION Operation;
  // As in Present, this lets an operation be split over several paging buffers when one is too
  // small.
  UINT MultipassOffset;
  HANDLE hAllocation;
  SIZE_T TransferSize;
} DXGKARG_BUILDPAGINGBUFFER;

// ---------------------------------------------------------------------------------------------
// Devices and contexts

typedef struct _DXGKARG_CREATEDEVICE {
  HANDLE hDevice;  // in: the port's device handle; out: the driver's device record
  UINT Flags;
  VOID* pInfo;
} DXGKARG_CREATEDEVICE;

typedef struct _DXGK_CONTEXTINFO {
  // The driver fills this record in DxgkDdiCreateContext, and the port allocates the buffers and
  // lists by it. The driver asks for a 256-byte DMA buffer for the system context.
  UINT DmaBufferSize;
  // A bit mask, not an id: bit 0 stands for segment 1, and zero means system memory.
  UINT DmaBufferSegmentSet;
  UINT DmaBufferPrivateDataSize;
  UINT AllocationListSize;
  UINT PatchLocationListSize;
  UINT Reserved;
} DXGK_CONTEXTINFO;

typedef struct _DXGKARG_CREATECONTEXT {
  HANDLE hContext;  // in: the port's context handle; out: the driver's context record
  UINT NodeOrdinal;
  UINT EngineAffinity;
  UINT Flags;
  VOID* pPrivateDriverData;
  UINT PrivateDriverDataSize;
  DXGK_CONTEXTINFO ContextInfo;
} DXGKARG_CREATECONTEXT;

// ---------------------------------------------------------------------------------------------
// Allocations

typedef enum _D3DKMDT_STANDARDALLOCATION_TYPE {
  // Numbering starts at 1. The type selects one of the surface records below, which the driver
  // both reads and, for the pitch, writes.
  D3DKMDT_STANDARDALLOCATION_SHAREDPRIMARYSURFACE = 1,
  D3DKMDT_STANDARDALLOCATION_SHADOWSURFACE = 2,
  D3DKMDT_STANDARDALLOCATION_STAGINGSURFACE = 3,
  D3DKMDT_STANDARDALLOCATION_GDISURFACE = 4,
  D3DKMDT_STANDARDALLOCATION_FORCE_UINT = 0x7fffffff
} D3DKMDT_STANDARDALLOCATION_TYPE;

typedef struct _D3DKMDT_SHAREDPRIMARYSURFACEDATA {
  UINT Width;
  UINT Height;
  D3DDDIFORMAT Format;
  D3DDDI_RATIONAL RefreshRate;
  D3DDDI_VIDEO_PRESENT_SOURCE_ID VidPnSourceId;
} D3DKMDT_SHAREDPRIMARYSURFACEDATA;

typedef struct _D3DKMDT_SHADOWSURFACEDATA {
  UINT Width;
  UINT Height;
  D3DDDIFORMAT Format;
  // Bytes per row, worked out by the driver: at least the width times the bytes per pixel of
  // Format.
  UINT Pitch;  // out
} D3DKMDT_SHADOWSURFACEDATA;

typedef struct _D3DKMDT_STAGINGSURFACEDATA {
  UINT Width;
  UINT Height;
  // There is no Format member here, so the driver has to settle the bytes per pixel itself.
  UINT Pitch;  // out
} D3DKMDT_STAGINGSURFACEDATA;

typedef struct _DXGKARG_GETSTANDARDALLOCATIONDRIVERDATA {
  D3DKMDT_STANDARDALLOCATION_TYPE StandardAllocationType;
  union {
    // The three pointers share storage, so reading the wrong one for the type treats one surface
    // record as another. The first three allocation types each have a pointer here.
    D3DKMDT_SHAREDPRIMARYSURFACEDATA* pCreateSharedPrimarySurfaceData;
    D3DKMDT_SHADOWSURFACEDATA* pCreateShadowSurfaceData;
    D3DKMDT_STAGINGSURFACEDATA* pCreateStagingSurfaceData;
  };
  // Under WDDM the port calls once with a null buffer to get the size and again with a buffer of
  // that size. The bytes then come back to the driver in DxgkDdiCreateAllocation; for this driver
  // they are 120.
  VOID* pAllocationPrivateDriverData;
  UINT AllocationPrivateDriverDataSize;
  VOID* pResourcePrivateDriverData;
  UINT ResourcePrivateDriverDataSize;
} DXGKARG_GETSTANDARDALLOCATIONDRIVERDATA;

typedef struct _DXGK_ALLOCATIONUSAGEINFO1 {
  union {
    struct {
      UINT PrivateFormat : 1;
      UINT Swizzled : 1;
      UINT MipMap : 1;
      UINT Cube : 1;
      UINT Volume : 1;
      UINT Vertex : 1;
      UINT Index : 1;
      UINT Reserved : 25;
    };
    UINT Value;
  } Flags;
  D3DDDIFORMAT Format;
  D3DDDIFORMAT SwizzledFormat;
  UINT ByteOffset;
  UINT Width;
  UINT Height;
  UINT Pitch;
  UINT Depth;
  UINT SlicePitch;
} DXGK_ALLOCATIONUSAGEINFO1;

typedef struct _DXGK_ALLOCATIONUSAGEHINT {
  // One word of version and nine words of version 1 data make the ten words, or 40 bytes, that are
  // asserted at the end.
  UINT Version;
  DXGK_ALLOCATIONUSAGEINFO1 v1;
} DXGK_ALLOCATIONUSAGEHINT;

typedef struct _DXGK_SEGMENTPREFERENCE {
  union {
    struct {
      // Five pairs of a 5-bit segment id and a direction bit, in falling order of preference, plus
      // 2 bits make 32. An id of 0 names no segment, so a single preference for segment 1 is Value
      // 1.
      UINT SegmentId0 : 5;
      UINT Direction0 : 1;
      UINT SegmentId1 : 5;
      UINT Direction1 : 1;
      UINT SegmentId2 : 5;
      UINT Direction2 : 1;
      UINT SegmentId3 : 5;
      UINT Direction3 : 1;
      UINT SegmentId4 : 5;
      UINT Direction4 : 1;
      UINT Reserved : 2;
    };
    UINT Value;
  };
} DXGK_SEGMENTPREFERENCE;

typedef struct _DXGK_SEGMENTBANKPREFERENCE {
  union {
    struct {
      // Four pairs of 7 and 1 bits fill the word, so there are no reserved bits.
      UINT Bank0 : 7;
      UINT Direction0 : 1;
      UINT Bank1 : 7;
      UINT Direction1 : 1;
      UINT Bank2 : 7;
      UINT Direction2 : 1;
      UINT Bank3 : 7;
      UINT Direction3 : 1;
    };
    UINT Value;
  };
} DXGK_SEGMENTBANKPREFERENCE;

typedef struct _DXGK_ALLOCATIONINFOFLAGS {
  union {
    struct {
      // Lets the CPU map the allocation; value 0x1. Fifteen flags and 17 reserved bits fill the
      // word.
      UINT CpuVisible : 1;
      UINT PermanentSysMem : 1;
      UINT Cached : 1;
      UINT Protected : 1;
      UINT ExistingSysMem : 1;
      UINT ExistingKernelSysMem : 1;
      UINT FromEndOfSegment : 1;
      UINT Swizzled : 1;
      UINT Overlay : 1;
      UINT Capture : 1;
      UINT UseAlternateVA : 1;
      UINT SynchronousPaging : 1;
      UINT LinkMirrored : 1;
      UINT LinkInstanced : 1;
      UINT HistoryBuffer : 1;
      UINT Reserved : 17;
    };
    UINT Value;
  };
} DXGK_ALLOCATIONINFOFLAGS;

typedef struct _DXGK_ALLOCATIONINFO {
  // The bytes made by DxgkDdiGetStandardAllocationDriverData for a standard allocation. The driver
  // should check the size before it reads them as its own record.
  VOID* pPrivateDriverData;
  UINT PrivateDriverDataSize;
  UINT Alignment;
  // In bytes and set by the driver, rounded up to whole pages: 1366 x 768 x 4 = 4,196,352 is
  // 1024.5 pages of 4096 bytes, so the primary takes 1025 pages, 4,198,400 bytes.
  SIZE_T Size;
  SIZE_T PitchAlignedSize;
  DXGK_SEGMENTBANKPREFERENCE HintedBank;
  DXGK_SEGMENTPREFERENCE PreferredSegment;
  // Bit masks of segments, where bit 0 is segment 1, unlike PreferredSegment, which holds ids.
  UINT SupportedReadSegmentSet;
  UINT SupportedWriteSegmentSet;
  UINT EvictionSegmentSet;
  UINT MaximumRenamingListLength;
  HANDLE hAllocation;  // out: the driver's allocation record
  DXGK_ALLOCATIONINFOFLAGS Flags;
  // The port reads this after the call has returned, so it must not point to the driver's stack.
  DXGK_ALLOCATIONUSAGEHINT* pAllocationUsageHint;
  UINT AllocationPriority;
} DXGK_ALLOCATIONINFO;

typedef struct _DXGKARG_CREATEALLOCATION {
  const VOID* pPrivateDriverData;
  UINT PrivateDriverDataSize;
  // Number of entries in pAllocationInfo. If one fails, the driver has to undo the ones before it,
  // since the port gets a single status for the call.
  UINT NumAllocations;
  DXGK_ALLOCATIONINFO* pAllocationInfo;
  HANDLE hResource;
  UINT Flags;
} DXGKARG_CREATEALLOCATION;

typedef struct _DXGKARG_DESTROYALLOCATION {
  UINT NumAllocations;
  // The values the driver returned in hAllocation, so each is a driver record to be freed.
  const HANDLE* pAllocationList;
  HANDLE hResource;
  UINT Flags;
} DXGKARG_DESTROYALLOCATION;

typedef struct _DXGKARG_DESCRIBEALLOCATION {
  // The driver's allocation record is the input; it fills the members below from it.
  HANDLE hAllocation;
  UINT Width;
  UINT Height;
  D3DDDIFORMAT Format;
  UINT MultisampleMethod;
  D3DDDI_RATIONAL RefreshRate;
  UINT PrivateDriverFormatAttribute;
} DXGKARG_DESCRIBEALLOCATION;

typedef struct _DXGK_OPENALLOCATIONINFO {
  D3DKMT_HANDLE hAllocation;  // the port's handle of the allocation
  VOID* pPrivateDriverData;
  UINT PrivateDriverDataSize;
  HANDLE hDeviceSpecificAllocation;  // out
} DXGK_OPENALLOCATIONINFO;

typedef struct _DXGKARG_OPENALLOCATION {
  UINT NumAllocations;
  // Points to writable entries, so the driver can return hDeviceSpecificAllocation although the
  // outer record is const.
  DXGK_OPENALLOCATIONINFO* pOpenAllocation;
  VOID* pPrivateDriverData;
  UINT PrivateDriverSize;
  UINT Flags;
} DXGKARG_OPENALLOCATION;

typedef struct _DXGKARG_CLOSEALLOCATION {
  UINT NumAllocations;
  // The hDeviceSpecificAllocation values from the open, not the allocation records. Closing ends
  // one device's use, and the allocation lives on until it is destroyed.
  const HANDLE* pOpenHandleList;
} DXGKARG_CLOSEALLOCATION;

typedef enum _DXGK_HANDLE_TYPE {
  DXGK_HANDLE_ALLOCATION = 1,
  DXGK_HANDLE_RESOURCE = 2
} DXGK_HANDLE_TYPE;

typedef struct _DXGKARGCB_GETHANDLEDATA {
  D3DKMT_HANDLE hObject;
  // Must match what hObject is, since allocations and resources are looked up as different kinds.
  DXGK_HANDLE_TYPE Type;
  UINT Flags;
} DXGKARGCB_GETHANDLEDATA;

typedef struct _DXGKARG_ACQUIRESWIZZLINGRANGE {
  HANDLE hAllocation;
  UINT PrivateDriverData;
  UINT RangeId;
  UINT SegmentId;
  // The swizzling records belong to a feature that a driver announces with NumberOfSwizzlingRanges
  // in its caps.
  SIZE_T RangeSize;
  PHYSICAL_ADDRESS CPUTranslatedAddress;
} DXGKARG_ACQUIRESWIZZLINGRANGE;

typedef struct _DXGKARG_RELEASESWIZZLINGRANGE {
  HANDLE hAllocation;
  UINT PrivateDriverData;
  UINT RangeId;
} DXGKARG_RELEASESWIZZLINGRANGE;

// ---------------------------------------------------------------------------------------------
// Pointer, palette, escape, debug info, I/O requests, interfaces

typedef struct _DXGKARG_SETPOINTERPOSITION {
  D3DDDI_VIDEO_PRESENT_SOURCE_ID VidPnSourceId;
  // Signed, because the corner of the pointer image can lie left of or above the screen while its
  // hot spot is still on it.
  INT X;
  INT Y;
  UINT Flags;
} DXGKARG_SETPOINTERPOSITION;

typedef struct _DXGKARG_SETPOINTERSHAPE {
  UINT Flags;
  D3DDDI_VIDEO_PRESENT_SOURCE_ID VidPnSourceId;
  UINT Width;
  UINT Height;
  UINT Pitch;
  const VOID* pPixels;
  // The point of the image that marks the position, counted from its top left corner.
  UINT XHot;
  UINT YHot;
} DXGKARG_SETPOINTERSHAPE;

typedef struct _DXGKARG_SETPALETTE {
  D3DDDI_VIDEO_PRESENT_SOURCE_ID VidPnSourceId;
  // The entries changed are FirstEntry to FirstEntry + NumEntries - 1.
  UINT FirstEntry;
  UINT NumEntries;
  VOID* pLookupTable;
} DXGKARG_SETPALETTE;

typedef struct _DXGKARG_ESCAPE {
  HANDLE hDevice;
  UINT Flags;
  // A block private to the user-mode and kernel-mode sides. Its size comes with it and has to be
  // checked before the contents are read.
  VOID* pPrivateDriverData;
  UINT PrivateDriverDataSize;
  HANDLE hContext;
} DXGKARG_ESCAPE;

typedef struct _DXGKARG_COLLECTDBGINFO {
  ULONG Reason;
  VOID* pBuffer;
  SIZE_T BufferSize;
} DXGKARG_COLLECTDBGINFO;

typedef struct _VIDEO_REQUEST_PACKET {
  ULONG IoControlCode;
  PVOID StatusBlock;
  PVOID InputBuffer;
  ULONG InputBufferLength;
  PVOID OutputBuffer;
  ULONG OutputBufferLength;
} VIDEO_REQUEST_PACKET, *PVIDEO_REQUEST_PACKET;

typedef struct _QUERY_INTERFACE {
  // Points to the GUID of the wanted interface and is declared untyped. Size and Version narrow
  // down which form of it the caller expects.
  const VOID* InterfaceType;
  USHORT Size;
  USHORT Version;
  PVOID Interface;
  PVOID InterfaceSpecificData;
} QUERY_INTERFACE, *PQUERY_INTERFACE;

// ---------------------------------------------------------------------------------------------
// The port's callbacks (DXGKRNL_INTERFACE). DeviceHandle identifies the adapter in every call.

typedef struct _DXGKRNL_INTERFACE {
  // Filled by the port and passed to DxgkDdiStartDevice, so the driver cannot use a callback
  // before that, for instance in DxgkDdiAddDevice.
  ULONG Size;
  ULONG Version;
  HANDLE DeviceHandle;
  // How the driver reports a plug or an unplug. The port answers with its own sequence of DDI
  // calls, so the monitor comes up after this call and not through it alone.
  NTSTATUS (*DxgkCbIndicateChildStatus)(HANDLE DeviceHandle, PDXGK_CHILD_STATUS ChildStatus);
  // Asking again while the DPC is still queued does not queue it a second time: three submissions
  // in a row give one run. The DPC routine must therefore drain all finished work, not one item.
  BOOLEAN (*DxgkCbQueueDpc)(HANDLE DeviceHandle);
  // Takes no DeviceHandle; the object handle alone leads to the private record the driver returned
  // for it.
  PVOID (*DxgkCbGetHandleData)(const DXGKARGCB_GETHANDLEDATA* GetHandleData);
  // Called once for each completed fence, in order, and once for each vsync. The data is read
  // through a const pointer, so the driver can build it on its stack.
  VOID (*DxgkCbNotifyInterrupt)(HANDLE DeviceHandle, const DXGKARGCB_NOTIFY_INTERRUPT_DATA* NotifyInterruptData);
  // Called once at the end of each DPC run, after the fences were reported, and also when the
  // queue was empty.
  VOID (*DxgkCbNotifyDpc)(HANDLE DeviceHandle);
  // Also without DeviceHandle. The driver calls it with the VidPN it was given to get the table
  // for all further work on that VidPN.
  NTSTATUS (*DxgkCbQueryVidPnInterface)(D3DKMDT_HVIDPN hVidPn, DXGK_VIDPN_INTERFACE_VERSION VidPnInterfaceVersion,
                                        const DXGK_VIDPN_INTERFACE** ppVidPnInterface);
} DXGKRNL_INTERFACE, *PDXGKRNL_INTERFACE;

// ---------------------------------------------------------------------------------------------
// The DDI table the driver hands to DxgkInitialize. hAdapter is the MiniportDeviceContext that
// AddDevice returned; hDevice and hContext are the driver's own records.

typedef NTSTATUS (*PDXGKDDI_ADD_DEVICE)(PDEVICE_OBJECT PhysicalDeviceObject, PVOID* MiniportDeviceContext);
// The two counts are outputs. This driver reports one source and one child, and the port sizes its
// later queries by them.
typedef NTSTATUS (*PDXGKDDI_START_DEVICE)(PVOID MiniportDeviceContext, PDXGK_START_INFO DxgkStartInfo,
                                          PDXGKRNL_INTERFACE DxgkInterface, PULONG NumberOfVideoPresentSources,
                                          PULONG NumberOfChildren);
// Undoes a start but not the add: the same device context can be started again, so it has to stay
// valid until DxgkDdiRemoveDevice.
typedef NTSTATUS (*PDXGKDDI_STOP_DEVICE)(PVOID MiniportDeviceContext);
typedef NTSTATUS (*PDXGKDDI_REMOVE_DEVICE)(PVOID MiniportDeviceContext);
typedef NTSTATUS (*PDXGKDDI_DISPATCH_IO_REQUEST)(PVOID MiniportDeviceContext, ULONG VidPnSourceId,
                                                 PVIDEO_REQUEST_PACKET VideoRequestPacket);
typedef BOOLEAN (*PDXGKDDI_INTERRUPT_ROUTINE)(PVOID MiniportDeviceContext, ULONG MessageNumber);
// Returns nothing; its results reach the port through DxgkCbNotifyInterrupt and DxgkCbNotifyDpc.
// The port may run it when no submission is waiting.
typedef VOID (*PDXGKDDI_DPC_ROUTINE)(PVOID MiniportDeviceContext);
// ChildRelationsSize is in bytes, not entries, so the number of descriptors is the size divided by
// 28.
typedef NTSTATUS (*PDXGKDDI_QUERY_CHILD_RELATIONS)(PVOID MiniportDeviceContext, PDXGK_CHILD_DESCRIPTOR ChildRelations,
                                                   ULONG ChildRelationsSize);
// ChildStatus goes both ways: type and uid are the question, the union is the answer.
typedef NTSTATUS (*PDXGKDDI_QUERY_CHILD_STATUS)(PVOID MiniportDeviceContext, PDXGK_CHILD_STATUS ChildStatus,
                                                BOOLEAN NonDestructiveOnly);
typedef NTSTATUS (*PDXGKDDI_QUERY_DEVICE_DESCRIPTOR)(PVOID MiniportDeviceContext, ULONG ChildUid,
                                                     PDXGK_DEVICE_DESCRIPTOR DeviceDescriptor);
// HardwareUid tells a child from the adapter itself, so the driver has to look at it before acting
// on the power state.
typedef NTSTATUS (*PDXGKDDI_SET_POWER_STATE)(PVOID MiniportDeviceContext, ULONG HardwareUid,
                                             DEVICE_POWER_STATE DevicePowerState, POWER_ACTION ActionType);
typedef VOID (*PDXGKDDI_RESET_DEVICE)(PVOID MiniportDeviceContext);
typedef VOID (*PDXGKDDI_UNLOAD)(VOID);
typedef NTSTATUS (*PDXGKDDI_QUERY_INTERFACE)(PVOID MiniportDeviceContext, PQUERY_INTERFACE QueryInterface);
typedef VOID (*PDXGKDDI_CONTROL_ETW_LOGGING)(BOOLEAN Enable, ULONG Flags, UCHAR Level);
// Start of the calls whose first argument is hAdapter, the context from DxgkDdiAddDevice passed as
// a HANDLE. A const record is input only, though the driver may still write through pointers
// inside it.
typedef NTSTATUS (*PDXGKDDI_QUERYADAPTERINFO)(HANDLE hAdapter, const DXGKARG_QUERYADAPTERINFO* pQueryAdapterInfo);
typedef NTSTATUS (*PDXGKDDI_CREATEDEVICE)(HANDLE hAdapter, DXGKARG_CREATEDEVICE* pCreateDevice);
typedef NTSTATUS (*PDXGKDDI_CREATEALLOCATION)(HANDLE hAdapter, DXGKARG_CREATEALLOCATION* pCreateAllocation);
typedef NTSTATUS (*PDXGKDDI_DESTROYALLOCATION)(HANDLE hAdapter, const DXGKARG_DESTROYALLOCATION* pDestroyAllocation);
typedef NTSTATUS (*PDXGKDDI_DESCRIBEALLOCATION)(HANDLE hAdapter, DXGKARG_DESCRIBEALLOCATION* pDescribeAllocation);
typedef NTSTATUS (*PDXGKDDI_GETSTANDARDALLOCATIONDRIVERDATA)(HANDLE hAdapter,
                                                             DXGKARG_GETSTANDARDALLOCATIONDRIVERDATA* pData);
typedef NTSTATUS (*PDXGKDDI_ACQUIRESWIZZLINGRANGE)(HANDLE hAdapter, DXGKARG_ACQUIRESWIZZLINGRANGE* pRange);
typedef NTSTATUS (*PDXGKDDI_RELEASESWIZZLINGRANGE)(HANDLE hAdapter, const DXGKARG_RELEASESWIZZLINGRANGE* pRange);
typedef NTSTATUS (*PDXGKDDI_PATCH)(HANDLE hAdapter, const DXGKARG_PATCH* pPatch);
// Only queues the work: the fence is completed later in the DPC, so success here does not mean the
// work is done.
typedef NTSTATUS (*PDXGKDDI_SUBMITCOMMAND)(HANDLE hAdapter, const DXGKARG_SUBMITCOMMAND* pSubmitCommand);
typedef NTSTATUS (*PDXGKDDI_PREEMPTCOMMAND)(HANDLE hAdapter, const DXGKARG_PREEMPTCOMMAND* pPreemptCommand);
typedef NTSTATUS (*PDXGKDDI_BUILDPAGINGBUFFER)(HANDLE hAdapter, DXGKARG_BUILDPAGINGBUFFER* pBuildPagingBuffer);
typedef NTSTATUS (*PDXGKDDI_SETPALETTE)(HANDLE hAdapter, const DXGKARG_SETPALETTE* pSetPalette);
typedef NTSTATUS (*PDXGKDDI_SETPOINTERPOSITION)(HANDLE hAdapter, const DXGKARG_SETPOINTERPOSITION* pPosition);
typedef NTSTATUS (*PDXGKDDI_SETPOINTERSHAPE)(HANDLE hAdapter, const DXGKARG_SETPOINTERSHAPE* pShape);
typedef NTSTATUS (*PDXGKDDI_RESETFROMTIMEOUT)(HANDLE hAdapter);
typedef NTSTATUS (*PDXGKDDI_RESTARTFROMTIMEOUT)(HANDLE hAdapter);
typedef NTSTATUS (*PDXGKDDI_ESCAPE)(HANDLE hAdapter, const DXGKARG_ESCAPE* pEscape);
typedef NTSTATUS (*PDXGKDDI_COLLECTDBGINFO)(HANDLE hAdapter, const DXGKARG_COLLECTDBGINFO* pCollectDbgInfo);
typedef NTSTATUS (*PDXGKDDI_QUERYCURRENTFENCE)(HANDLE hAdapter, DXGKARG_QUERYCURRENTFENCE* pCurrentFence);
typedef NTSTATUS (*PDXGKDDI_ISSUPPORTEDVIDPN)(HANDLE hAdapter, DXGKARG_ISSUPPORTEDVIDPN* pIsSupportedVidPn);
typedef NTSTATUS (*PDXGKDDI_RECOMMENDFUNCTIONALVIDPN)(HANDLE hAdapter,
                                                      const DXGKARG_RECOMMENDFUNCTIONALVIDPN* pArg);
// Works on the VidPN named in the argument and answers only with a status; the offered modes are
// left in that VidPN.
typedef NTSTATUS (*PDXGKDDI_ENUMVIDPNCOFUNCMODALITY)(HANDLE hAdapter, const DXGKARG_ENUMVIDPNCOFUNCMODALITY* pArg);
typedef NTSTATUS (*PDXGKDDI_SETVIDPNSOURCEADDRESS)(HANDLE hAdapter, const DXGKARG_SETVIDPNSOURCEADDRESS* pArg);
typedef NTSTATUS (*PDXGKDDI_SETVIDPNSOURCEVISIBILITY)(HANDLE hAdapter, const DXGKARG_SETVIDPNSOURCEVISIBILITY* pArg);
typedef NTSTATUS (*PDXGKDDI_COMMITVIDPN)(HANDLE hAdapter, const DXGKARG_COMMITVIDPN* pArg);
typedef NTSTATUS (*PDXGKDDI_UPDATEACTIVEVIDPNPRESENTPATH)(HANDLE hAdapter,
                                                          const DXGKARG_UPDATEACTIVEVIDPNPRESENTPATH* pArg);
typedef NTSTATUS (*PDXGKDDI_RECOMMENDMONITORMODES)(HANDLE hAdapter, const DXGKARG_RECOMMENDMONITORMODES* pArg);
typedef NTSTATUS (*PDXGKDDI_RECOMMENDVIDPNTOPOLOGY)(HANDLE hAdapter, const DXGKARG_RECOMMENDVIDPNTOPOLOGY* pArg);
typedef NTSTATUS (*PDXGKDDI_GETSCANLINE)(HANDLE hAdapter, DXGKARG_GETSCANLINE* pGetScanLine);
// Switches one kind of interrupt on or off. For vsync, enabling twice re-arms the one timer and
// starts its wait afresh, and disabling cancels it, after which no vsync is reported.
typedef NTSTATUS (*PDXGKDDI_CONTROLINTERRUPT)(HANDLE hAdapter, DXGK_INTERRUPT_TYPE InterruptType,
                                              BOOLEAN EnableInterrupt);
// From here on the first argument is no longer the adapter but the record the driver returned in
// hDevice or hContext. All of these are HANDLE, so the compiler does not catch a mix-up.
typedef NTSTATUS (*PDXGKDDI_DESTROYDEVICE)(HANDLE hDevice);
typedef NTSTATUS (*PDXGKDDI_OPENALLOCATIONINFO)(HANDLE hDevice, const DXGKARG_OPENALLOCATION* pOpenAllocation);
typedef NTSTATUS (*PDXGKDDI_CLOSEALLOCATION)(HANDLE hDevice, const DXGKARG_CLOSEALLOCATION* pCloseAllocation);
typedef NTSTATUS (*PDXGKDDI_RENDER)(HANDLE hContext, DXGKARG_RENDER* pRender);
typedef NTSTATUS (*PDXGKDDI_PRESENT)(HANDLE hContext, DXGKARG_PRESENT* pPresent);
typedef NTSTATUS (*PDXGKDDI_CREATECONTEXT)(HANDLE hDevice, DXGKARG_CREATECONTEXT* pCreateContext);
typedef NTSTATUS (*PDXGKDDI_DESTROYCONTEXT)(HANDLE hContext);
// Entries this driver never sets.
typedef PVOID PDXGKDDI_UNUSED;

typedef struct _DRIVER_INITIALIZATION_DATA {
  // The driver fills this table in DriverEntry and passes it to DxgkInitialize. The port refuses
  // it with STATUS_INVALID_PARAMETER if, for example, DxgkDdiStartDevice or DxgkDdiDpcRoutine is
  // null.
  ULONG Version;
  PDXGKDDI_ADD_DEVICE DxgkDdiAddDevice;
  PDXGKDDI_START_DEVICE DxgkDdiStartDevice;
  PDXGKDDI_STOP_DEVICE DxgkDdiStopDevice;
  PDXGKDDI_REMOVE_DEVICE DxgkDdiRemoveDevice;
  PDXGKDDI_DISPATCH_IO_REQUEST DxgkDdiDispatchIoRequest;
  PDXGKDDI_INTERRUPT_ROUTINE DxgkDdiInterruptRoutine;
  PDXGKDDI_DPC_ROUTINE DxgkDdiDpcRoutine;
  PDXGKDDI_QUERY_CHILD_RELATIONS DxgkDdiQueryChildRelations;
  PDXGKDDI_QUERY_CHILD_STATUS DxgkDdiQueryChildStatus;
  PDXGKDDI_QUERY_DEVICE_DESCRIPTOR DxgkDdiQueryDeviceDescriptor;
  PDXGKDDI_SET_POWER_STATE DxgkDdiSetPowerState;
  // A place for an entry the driver leaves null. The table has to be cleared before it is filled,
  // so that such places do not hold stray pointers.
  PDXGKDDI_UNUSED DxgkDdiNotifyAcpiEvent;
  PDXGKDDI_RESET_DEVICE DxgkDdiResetDevice;
  // Takes no context, since it is called for the driver as a whole and not for an adapter.
  PDXGKDDI_UNLOAD DxgkDdiUnload;
  PDXGKDDI_QUERY_INTERFACE DxgkDdiQueryInterface;
  PDXGKDDI_CONTROL_ETW_LOGGING DxgkDdiControlEtwLogging;
  PDXGKDDI_QUERYADAPTERINFO DxgkDdiQueryAdapterInfo;
  PDXGKDDI_CREATEDEVICE DxgkDdiCreateDevice;
  PDXGKDDI_CREATEALLOCATION DxgkDdiCreateAllocation;
  PDXGKDDI_DESTROYALLOCATION DxgkDdiDestroyAllocation;
  PDXGKDDI_DESCRIBEALLOCATION DxgkDdiDescribeAllocation;
  PDXGKDDI_GETSTANDARDALLOCATIONDRIVERDATA DxgkDdiGetStandardAllocationDriverData;
  PDXGKDDI_ACQUIRESWIZZLINGRANGE DxgkDdiAcquireSwizzlingRange;
  PDXGKDDI_RELEASESWIZZLINGRANGE DxgkDdiReleaseSwizzlingRange;
  PDXGKDDI_PATCH DxgkDdiPatch;
  PDXGKDDI_SUBMITCOMMAND DxgkDdiSubmitCommand;
  PDXGKDDI_PREEMPTCOMMAND DxgkDdiPreemptCommand;
  PDXGKDDI_BUILDPAGINGBUFFER DxgkDdiBuildPagingBuffer;
  PDXGKDDI_SETPALETTE DxgkDdiSetPalette;
  PDXGKDDI_SETPOINTERPOSITION DxgkDdiSetPointerPosition;
  PDXGKDDI_SETPOINTERSHAPE DxgkDdiSetPointerShape;
  PDXGKDDI_RESETFROMTIMEOUT DxgkDdiResetFromTimeout;
  PDXGKDDI_RESTARTFROMTIMEOUT DxgkDdiRestartFromTimeout;
  PDXGKDDI_ESCAPE DxgkDdiEscape;
  PDXGKDDI_COLLECTDBGINFO DxgkDdiCollectDbgInfo;
  PDXGKDDI_QUERYCURRENTFENCE DxgkDdiQueryCurrentFence;
  PDXGKDDI_ISSUPPORTEDVIDPN DxgkDdiIsSupportedVidPn;
  PDXGKDDI_RECOMMENDFUNCTIONALVIDPN DxgkDdiRecommendFunctionalVidPn;
  PDXGKDDI_ENUMVIDPNCOFUNCMODALITY DxgkDdiEnumVidPnCofuncModality;
  PDXGKDDI_SETVIDPNSOURCEADDRESS DxgkDdiSetVidPnSourceAddress;
  PDXGKDDI_SETVIDPNSOURCEVISIBILITY DxgkDdiSetVidPnSourceVisibility;
  PDXGKDDI_COMMITVIDPN DxgkDdiCommitVidPn;
  PDXGKDDI_UPDATEACTIVEVIDPNPRESENTPATH DxgkDdiUpdateActiveVidPnPresentPath;
  PDXGKDDI_RECOMMENDMONITORMODES DxgkDdiRecommendMonitorModes;
  PDXGKDDI_RECOMMENDVIDPNTOPOLOGY DxgkDdiRecommendVidPnTopology;
  PDXGKDDI_GETSCANLINE DxgkDdiGetScanLine;
  PDXGKDDI_UNUSED DxgkDdiStopCapture;
  PDXGKDDI_CONTROLINTERRUPT DxgkDdiControlInterrupt;
  PDXGKDDI_UNUSED DxgkDdiCreateOverlay;
  PDXGKDDI_DESTROYDEVICE DxgkDdiDestroyDevice;
  PDXGKDDI_OPENALLOCATIONINFO DxgkDdiOpenAllocation;
  PDXGKDDI_CLOSEALLOCATION DxgkDdiCloseAllocation;
  PDXGKDDI_RENDER DxgkDdiRender;
  PDXGKDDI_PRESENT DxgkDdiPresent;
  PDXGKDDI_UNUSED DxgkDdiUpdateOverlay;
  PDXGKDDI_UNUSED DxgkDdiFlipOverlay;
  PDXGKDDI_UNUSED DxgkDdiDestroyOverlay;
  PDXGKDDI_CREATECONTEXT DxgkDdiCreateContext;
  PDXGKDDI_DESTROYCONTEXT DxgkDdiDestroyContext;
  PDXGKDDI_UNUSED DxgkDdiLinkDevice;
  PDXGKDDI_UNUSED DxgkDdiSetDisplayPrivateDriverFormat;
  PDXGKDDI_UNUSED DxgkDdiRenderKm;
} DRIVER_INITIALIZATION_DATA, *PDRIVER_INITIALIZATION_DATA;

// ---------------------------------------------------------------------------------------------
// Entry points

NXVDR_KM_EXTERN_C_BEGIN

// The port: takes the driver's DDI table (Version must be DXGKDDI_INTERFACE_VERSION_WIN7) and
// installs its own dispatch routines in the driver object.
NTSTATUS DxgkInitialize(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath,
                        PDRIVER_INITIALIZATION_DATA DriverInitializationData);

// The driver's one export: what the host calls to load it.
NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath);

// Both entry points have C linkage, so their names are not mangled and C and C++ code can link to
// the same symbols.
NXVDR_KM_EXTERN_C_END

// ---------------------------------------------------------------------------------------------
// Fixed sizes

#ifdef __cplusplus
#define NXVDR_DXGK_ASSERT(e, m) static_assert(e, m)
#else
#define NXVDR_DXGK_ASSERT(e, m) _Static_assert(e, m)
#endif
NXVDR_DXGK_ASSERT(sizeof(DXGK_CHILD_DESCRIPTOR) == 28, "child descriptor is 28 bytes");
NXVDR_DXGK_ASSERT(sizeof(D3DDDI_PATCHLOCATIONLIST) == 24, "patch location is 24 bytes");
NXVDR_DXGK_ASSERT(sizeof(NXVDRWDDM_UMDRIVERPRIVATE) == 68, "user-mode private record is 68 bytes");
// Ten words counted from word 9 end at word 18.
NXVDR_DXGK_ASSERT(sizeof(DXGK_ALLOCATIONUSAGEHINT) == 40, "usage hint fills words 9 to 18");
NXVDR_DXGK_ASSERT(sizeof(DXGK_DRIVERCAPS) >= 528, "driver caps cover 528 bytes");
// Together with the next two lines this pins the words the driver sets by position. An inserted or
// resized member would otherwise move them silently and the port would read other values.
NXVDR_DXGK_ASSERT(offsetof(DXGK_DRIVERCAPS, GpuEngineTopology) == 72, "caps layout");
NXVDR_DXGK_ASSERT(offsetof(DXGK_DRIVERCAPS, Word76) == 76, "caps word at byte 76");
NXVDR_DXGK_ASSERT(offsetof(DXGK_DRIVERCAPS, Word336) == 336, "caps word at byte 336");
// These three offsets are where the USHORT arrays begin and where the last word sits, the places
// where a wrong element type or count would show.
NXVDR_DXGK_ASSERT(offsetof(NXVDRWDDM_UMDRIVERPRIVATE, Reserved24) == 24, "private record layout");
NXVDR_DXGK_ASSERT(offsetof(NXVDRWDDM_UMDRIVERPRIVATE, Reserved44) == 44, "private record layout");
NXVDR_DXGK_ASSERT(offsetof(NXVDRWDDM_UMDRIVERPRIVATE, Reserved64) == 64, "private record layout");
// The support records have no Value member to fix their width, so the single word is checked here.
NXVDR_DXGK_ASSERT(sizeof(D3DKMDT_VIDPN_PRESENT_PATH_SCALING_SUPPORT) == 4, "support bits in one word");
NXVDR_DXGK_ASSERT(sizeof(D3DKMDT_VIDPN_PRESENT_PATH_ROTATION_SUPPORT) == 4, "support bits in one word");
#undef NXVDR_DXGK_ASSERT

#endif  // NXVDR_DXGK_H
