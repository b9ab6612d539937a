// Kernel types and kernel functions the display miniport imports, as the display-port host
// provides them in user mode (displayport_kernel). Written for x86-64 with Windows' LLP64 sizes:
// ULONG/LONG are 32 bits, ULONG_PTR/SIZE_T pointer-sized, NTSTATUS a signed 32-bit.
//
// The header is valid C and C++ and needs no standard library beyond the freestanding headers,
// so the driver can be compiled freestanding against it. Objects the driver embeds (KTIMER,
// KDPC, KSPIN_LOCK) have fixed sizes; their bookkeeping lives in the runtime.
//
// Formats of DbgPrint and RtlStringCbVPrintfA follow the kernel: "%s" is a narrow string,
// "%S"/"%ws"/"%ls" a wide (16-bit) one, "%c" a narrow char, "%C"/"%wc" a wide one, "%l" is 32-bit,
// "%I64"/"%ll" 64-bit, "%I" pointer-sized, "%p" a pointer. "%n" is refused.
#ifndef NXVDR_KM_H
#define NXVDR_KM_H

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
#define NXVDR_KM_EXTERN_C_BEGIN extern "C" {
#define NXVDR_KM_EXTERN_C_END }
// The C library's own C++ declarations of memset, memcpy and memmove may be non-throwing, and a
// redeclaration with a different exception specification can be rejected, so the prototypes below
// carry this.
#define NXVDR_KM_NOEXCEPT noexcept
#else
#define NXVDR_KM_EXTERN_C_BEGIN
#define NXVDR_KM_EXTERN_C_END
#define NXVDR_KM_NOEXCEPT
#endif

// ---------------------------------------------------------------------------------------------
// Basic types

typedef void VOID;
typedef void* PVOID;
typedef const void* PCVOID;
typedef char CHAR;
typedef char* PCHAR;
typedef char* PSTR;
typedef const char* PCSTR;
typedef int8_t CCHAR;
typedef uint8_t UCHAR;
typedef uint8_t* PUCHAR;
typedef uint8_t BYTE;
// One byte wide, so converting a wider value keeps only its low 8 bits: a flag test that yields
// 0x100 becomes 0, which reads as FALSE. Store the result of a comparison, not a raw mask.
typedef uint8_t BOOLEAN;
typedef BOOLEAN* PBOOLEAN;
typedef int16_t SHORT;
typedef int16_t CSHORT;
typedef uint16_t USHORT;
typedef uint16_t* PUSHORT;
typedef int32_t INT;
typedef uint32_t UINT;
// Spelled through int32_t because a native long on x86-64 Linux is 64 bits, which would change the
// layout of the structures below.
typedef int32_t LONG;
typedef int32_t* PLONG;
typedef uint32_t ULONG;
typedef uint32_t* PULONG;
typedef uint32_t DWORD;
typedef int64_t LONGLONG;
typedef uint64_t ULONGLONG;
typedef int64_t LONG64;
typedef uint64_t ULONG64;
typedef intptr_t LONG_PTR;
typedef uintptr_t ULONG_PTR;
typedef ULONG_PTR* PULONG_PTR;
typedef size_t SIZE_T;
typedef SIZE_T* PSIZE_T;
typedef void* HANDLE;
typedef HANDLE* PHANDLE;
typedef int32_t NTSTATUS;

// UTF-16 code unit: char16_t in C++ so u"..." literals work, a 16-bit integer in C.
#ifdef __cplusplus
typedef char16_t WCHAR;
#else
// Not wchar_t, which is 32 bits on Linux, so L"..." literals do not fit this type.
typedef uint16_t WCHAR;
#endif
typedef WCHAR* PWCH;
typedef WCHAR* PWSTR;
typedef const WCHAR* PCWSTR;

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

// Both structs overlay QuadPart on a little-endian machine, so LowPart comes first. HighPart is
// signed and carries the sign: QuadPart = -10000000 (one second, relative) reads as LowPart
// 0xFF676980 and HighPart -1.
typedef union _LARGE_INTEGER {
  struct {
    ULONG LowPart;
    LONG HighPart;
  };
  struct {
    ULONG LowPart;
    LONG HighPart;
  } u;
  LONGLONG QuadPart;
} LARGE_INTEGER, *PLARGE_INTEGER;

typedef union _ULARGE_INTEGER {
  struct {
    ULONG LowPart;
    ULONG HighPart;
  };
  struct {
    ULONG LowPart;
    ULONG HighPart;
  } u;
  ULONGLONG QuadPart;
} ULARGE_INTEGER, *PULARGE_INTEGER;

typedef LARGE_INTEGER PHYSICAL_ADDRESS, *PPHYSICAL_ADDRESS;

#ifdef __cplusplus
// A build with other type sizes stops here instead of passing wrongly laid out structures to the
// driver. The C branch repeats these checks with _Static_assert; change both together.
static_assert(sizeof(ULONG) == 4 && sizeof(LONG) == 4, "LLP64 32-bit longs");
static_assert(sizeof(ULONG_PTR) == 8 && sizeof(SIZE_T) == 8, "64-bit pointers");
static_assert(sizeof(LARGE_INTEGER) == 8 && sizeof(WCHAR) == 2, "fixed sizes");
#else
_Static_assert(sizeof(ULONG) == 4 && sizeof(LONG) == 4, "LLP64 32-bit longs");
_Static_assert(sizeof(ULONG_PTR) == 8 && sizeof(SIZE_T) == 8, "64-bit pointers");
_Static_assert(sizeof(LARGE_INTEGER) == 8 && sizeof(WCHAR) == 2, "fixed sizes");
#endif

#ifndef CONTAINING_RECORD
// The cast to PCHAR makes the subtraction count bytes. DpcListEntry lies 8 bytes into KDPC, so an
// entry at 0x1008 gives the KDPC at 0x1000. Nothing checks that the address really lies in such a
// record; a bare list head gives a meaningless pointer.
#define CONTAINING_RECORD(address, type, field) \
  ((type*)((PCHAR)(address) - offsetof(type, field)))
#endif

// ---------------------------------------------------------------------------------------------
// Status values

#define NT_SUCCESS(Status) (((NTSTATUS)(Status)) >= 0)

#define STATUS_SUCCESS                 ((NTSTATUS)0x00000000)
// Positive (259), so NT_SUCCESS accepts it although the request is not finished. Compare for it
// explicitly before using any results.
#define STATUS_PENDING                 ((NTSTATUS)0x00000103)
// A warning rather than an error, but the cast makes it negative (-2147483643), so NT_SUCCESS
// rejects it just like the 0xC... codes.
#define STATUS_BUFFER_OVERFLOW         ((NTSTATUS)0x80000005u)
#define STATUS_UNSUCCESSFUL            ((NTSTATUS)0xC0000001u)
#define STATUS_NOT_IMPLEMENTED         ((NTSTATUS)0xC0000002u)
#define STATUS_INVALID_HANDLE          ((NTSTATUS)0xC0000008u)
#define STATUS_INVALID_PARAMETER       ((NTSTATUS)0xC000000Du)
#define STATUS_NO_SUCH_DEVICE          ((NTSTATUS)0xC000000Eu)
#define STATUS_INVALID_DEVICE_REQUEST  ((NTSTATUS)0xC0000010u)
#define STATUS_NO_MEMORY               ((NTSTATUS)0xC0000017u)
#define STATUS_ILLEGAL_INSTRUCTION     ((NTSTATUS)0xC000001Du)
#define STATUS_ACCESS_DENIED           ((NTSTATUS)0xC0000022u)
#define STATUS_BUFFER_TOO_SMALL        ((NTSTATUS)0xC0000023u)
#define STATUS_OBJECT_NAME_INVALID     ((NTSTATUS)0xC0000033u)
#define STATUS_OBJECT_NAME_NOT_FOUND   ((NTSTATUS)0xC0000034u)
#define STATUS_OBJECT_NAME_COLLISION   ((NTSTATUS)0xC0000035u)
#define STATUS_INSUFFICIENT_RESOURCES  ((NTSTATUS)0xC000009Au)
#define STATUS_NOT_SUPPORTED           ((NTSTATUS)0xC00000BBu)
#define STATUS_DEVICE_NOT_READY        ((NTSTATUS)0xC00000A3u)
#define STATUS_DELETE_PENDING          ((NTSTATUS)0xC0000056u)

// ---------------------------------------------------------------------------------------------
// IRQL and spin locks

typedef UCHAR KIRQL;
typedef KIRQL* PKIRQL;

#define PASSIVE_LEVEL  0
#define LOW_LEVEL      0
#define APC_LEVEL      1
#define DISPATCH_LEVEL 2
#define HIGH_LEVEL     15

typedef ULONG_PTR KSPIN_LOCK;
typedef KSPIN_LOCK* PKSPIN_LOCK;

// ---------------------------------------------------------------------------------------------
// Doubly linked lists (inline, as the kernel's own)

typedef struct _LIST_ENTRY {
  // The list is a ring through its head, with no null at either end, which is why the functions
  // below need no special case for the first or last entry. They take no lock; callers that share
  // a list must hold their own.
  struct _LIST_ENTRY* Flink;
  struct _LIST_ENTRY* Blink;
} LIST_ENTRY, *PLIST_ENTRY;

// Must run before any other list function. An empty list is a head that points at itself; a head
// that is merely zeroed does not count as empty, and inserting into it would follow a null
// pointer.
static inline void InitializeListHead(PLIST_ENTRY ListHead) {
  ListHead->Flink = ListHead->Blink = ListHead;
}

static inline BOOLEAN IsListEmpty(const LIST_ENTRY* ListHead) {
  return (BOOLEAN)(ListHead->Flink == ListHead);
}

// Returns TRUE when both neighbours are the same node, meaning the list is now empty: with head H
// and sole entry A, both are H. With A and B, removing A sees B and H and returns FALSE. The
// removed entry keeps its old links, so removing it again would write through stale pointers.
static inline BOOLEAN RemoveEntryList(PLIST_ENTRY Entry) {
  PLIST_ENTRY Flink = Entry->Flink;
  PLIST_ENTRY Blink = Entry->Blink;
  Blink->Flink = Flink;
  Flink->Blink = Blink;
  return (BOOLEAN)(Flink == Blink);
}

// On an empty list this returns the head itself, not null. Check IsListEmpty first, or
// CONTAINING_RECORD will turn the head into a record that does not exist.
static inline PLIST_ENTRY RemoveHeadList(PLIST_ENTRY ListHead) {
  PLIST_ENTRY Entry = ListHead->Flink;
  PLIST_ENTRY Flink = Entry->Flink;
  ListHead->Flink = Flink;
  Flink->Blink = ListHead;
  return Entry;
}

static inline PLIST_ENTRY RemoveTailList(PLIST_ENTRY ListHead) {
  PLIST_ENTRY Entry = ListHead->Blink;
  PLIST_ENTRY Blink = Entry->Blink;
  ListHead->Blink = Blink;
  Blink->Flink = ListHead;
  return Entry;
}

// Paired with RemoveHeadList this gives a first-in, first-out queue: insert A, B, C and A comes
// out first. The entry must not already be on a list, because its links are overwritten without
// being unhooked.
static inline void InsertTailList(PLIST_ENTRY ListHead, PLIST_ENTRY Entry) {
  PLIST_ENTRY Blink = ListHead->Blink;
  Entry->Flink = ListHead;
  Entry->Blink = Blink;
  // On an empty list Blink is the head itself, so this line also sets the head's Flink to the new
  // entry.
  Blink->Flink = Entry;
  ListHead->Blink = Entry;
}

// Paired with RemoveHeadList this gives a stack: insert A, B, C and C comes out first.
static inline void InsertHeadList(PLIST_ENTRY ListHead, PLIST_ENTRY Entry) {
  PLIST_ENTRY Flink = ListHead->Flink;
  Entry->Flink = Flink;
  Entry->Blink = ListHead;
  Flink->Blink = Entry;
  ListHead->Flink = Entry;
}

// ---------------------------------------------------------------------------------------------
// Timers and DPCs. Sizes as on x64; the runtime keeps their state in tables of its own, keyed by
// the object's address, so the fields here are informational.

struct _KDPC;
// DeferredContext is the pointer given to KeInitializeDpc; the two system arguments come from
// KeInsertQueueDpc. The routine runs at DISPATCH_LEVEL, so it must not block.
typedef void (*PKDEFERRED_ROUTINE)(struct _KDPC* Dpc, PVOID DeferredContext, PVOID SystemArgument1,
                                   PVOID SystemArgument2);

// The sizes add up to 64: 8 bytes up to Reserved0, 16 for the list entry and five pointers of 8.
// As the runtime knows the object by its address, a copied or moved KDPC is a different one to it.
typedef struct _KDPC {
  UCHAR Type;
  UCHAR Importance;
  USHORT Number;
  ULONG Reserved0;
  LIST_ENTRY DpcListEntry;
  PKDEFERRED_ROUTINE DeferredRoutine;
  PVOID DeferredContext;
  PVOID SystemArgument1;
  PVOID SystemArgument2;
  PVOID DpcData;
} KDPC, *PKDPC, *PRKDPC;

// Adds up to 64 as well: 24 + 8 + 16 + 8 + 4 + 4. Keep the timer in place, and its memory valid,
// while it is armed.
typedef struct _KTIMER {
  UCHAR Header[24];  // dispatcher header
  ULARGE_INTEGER DueTime;
  LIST_ENTRY TimerListEntry;
  PKDPC Dpc;
  ULONG Processor;
  ULONG Period;
} KTIMER, *PKTIMER;

#ifdef __cplusplus
static_assert(sizeof(KDPC) == 64 && sizeof(KTIMER) == 64, "x64 sizes");
#else
_Static_assert(sizeof(KDPC) == 64 && sizeof(KTIMER) == 64, "x64 sizes");
#endif

// ---------------------------------------------------------------------------------------------
// Pool

typedef enum _POOL_TYPE {
  // Bit 0 tells the two kinds apart: the odd values (1 and 5) are paged, the even ones, 512
  // included, are nonpaged.
  NonPagedPool = 0,
  PagedPool = 1,
  NonPagedPoolMustSucceed = 2,
  NonPagedPoolCacheAligned = 4,
  PagedPoolCacheAligned = 5,
  NonPagedPoolNx = 512
} POOL_TYPE;

// ---------------------------------------------------------------------------------------------
// Strings

typedef struct _UNICODE_STRING {
  // Divide by 2 for the number of characters: u"ABC" has Length 6, and 8 with its terminator. The
  // USHORT limits a string to 65535 bytes. Code that reads Buffer should stop at Length rather
  // than look for a terminator.
  USHORT Length;         // bytes, without the terminator
  USHORT MaximumLength;  // bytes
  PWSTR Buffer;
} UNICODE_STRING, *PUNICODE_STRING;
typedef const UNICODE_STRING* PCUNICODE_STRING;

// ---------------------------------------------------------------------------------------------
// Devices, drivers and IRPs

typedef ULONG DEVICE_TYPE;

#define FILE_DEVICE_UNKNOWN  0x00000022
#define FILE_DEVICE_VIDEO    0x00000023
#define FILE_DEVICE_SECURE_OPEN 0x00000100

#define METHOD_BUFFERED   0
#define METHOD_IN_DIRECT  1
#define METHOD_OUT_DIRECT 2
#define METHOD_NEITHER    3
#define FILE_ANY_ACCESS   0
#define FILE_READ_ACCESS  1
#define FILE_WRITE_ACCESS 2
// Packs the device type from bit 16 up, access in bits 14-15, function in bits 2-13 and method in
// bits 0-1. Type 0x23, function 0x800, METHOD_BUFFERED and FILE_ANY_ACCESS give 0x232000. A
// function above 0xFFF would spill into the access bits.
#define CTL_CODE(DeviceType, Function, Method, Access) \
  (((DeviceType) << 16) | ((Access) << 14) | ((Function) << 2) | (Method))

#define DO_VERIFY_VOLUME       0x00000002
#define DO_BUFFERED_IO         0x00000004
#define DO_EXCLUSIVE           0x00000008
#define DO_DIRECT_IO           0x00000010
#define DO_DEVICE_INITIALIZING 0x00000080

#define IRP_MJ_CREATE          0x00
#define IRP_MJ_CREATE_NAMED_PIPE 0x01
#define IRP_MJ_CLOSE           0x02
#define IRP_MJ_READ            0x03
#define IRP_MJ_WRITE           0x04
#define IRP_MJ_DEVICE_CONTROL  0x0e
#define IRP_MJ_INTERNAL_DEVICE_CONTROL 0x0f
#define IRP_MJ_SHUTDOWN        0x10
#define IRP_MJ_CLEANUP         0x12
#define IRP_MJ_POWER           0x16
#define IRP_MJ_SYSTEM_CONTROL  0x17
#define IRP_MJ_PNP             0x1b
#define IRP_MJ_MAXIMUM_FUNCTION 0x1b

#define IO_NO_INCREMENT 0

// Declared here because the function types below name these structs before they are defined. In C,
// a struct first named inside a parameter list is local to that prototype and would not match the
// later definition.
struct _DEVICE_OBJECT;
struct _DRIVER_OBJECT;
struct _IRP;

// A routine that returns STATUS_PENDING still owes the IRP a later IoCompleteRequest; the I/O
// manager waits for it up to a timeout and then records the IRP as never completed.
typedef NTSTATUS (*PDRIVER_DISPATCH)(struct _DEVICE_OBJECT* DeviceObject, struct _IRP* Irp);
typedef void (*PDRIVER_UNLOAD)(struct _DRIVER_OBJECT* DriverObject);
typedef NTSTATUS (*PDRIVER_ADD_DEVICE)(struct _DRIVER_OBJECT* DriverObject,
                                       struct _DEVICE_OBJECT* PhysicalDeviceObject);
typedef NTSTATUS (*PDRIVER_INITIALIZE)(struct _DRIVER_OBJECT* DriverObject,
                                       PUNICODE_STRING RegistryPath);

typedef struct _DRIVER_EXTENSION {
  struct _DRIVER_OBJECT* DriverObject;
  PDRIVER_ADD_DEVICE AddDevice;
  ULONG Count;
  UNICODE_STRING ServiceKeyName;
} DRIVER_EXTENSION, *PDRIVER_EXTENSION;

typedef struct _DEVICE_OBJECT {
  CSHORT Type;
  USHORT Size;
  LONG ReferenceCount;
  struct _DRIVER_OBJECT* DriverObject;
  struct _DEVICE_OBJECT* NextDevice;
  struct _DEVICE_OBJECT* AttachedDevice;
  struct _IRP* CurrentIrp;
  ULONG Flags;
  ULONG Characteristics;
  PVOID DeviceExtension;
  DEVICE_TYPE DeviceType;
  CCHAR StackSize;
  ULONG AlignmentRequirement;
} DEVICE_OBJECT, *PDEVICE_OBJECT;

typedef struct _DRIVER_OBJECT {
  CSHORT Type;
  CSHORT Size;
  PDEVICE_OBJECT DeviceObject;  // first of the driver's devices (NextDevice links the rest)
  ULONG Flags;
  PVOID DriverStart;
  ULONG DriverSize;
  PVOID DriverSection;
  PDRIVER_EXTENSION DriverExtension;
  UNICODE_STRING DriverName;
  PUNICODE_STRING HardwareDatabase;
  PVOID FastIoDispatch;
  PDRIVER_INITIALIZE DriverInit;
  PVOID DriverStartIo;
  PDRIVER_UNLOAD DriverUnload;
  // Indexed by the IRP_MJ_ codes. IRP_MJ_MAXIMUM_FUNCTION is the highest index (27), not a count,
  // hence the + 1 for 28 entries.
  PDRIVER_DISPATCH MajorFunction[IRP_MJ_MAXIMUM_FUNCTION + 1];
} DRIVER_OBJECT, *PDRIVER_OBJECT;

typedef struct _FILE_OBJECT {
  CSHORT Type;
  CSHORT Size;
  PDEVICE_OBJECT DeviceObject;
  PVOID FsContext;
  PVOID FsContext2;
  UNICODE_STRING FileName;
} FILE_OBJECT, *PFILE_OBJECT;

typedef struct _IO_STATUS_BLOCK {
  union {
    NTSTATUS Status;
    PVOID Pointer;
  };
  // For a device control this is the number of output bytes: the caller receives that many from
  // the system buffer, capped at its own output length. Set it to 0 when nothing is returned.
  ULONG_PTR Information;
} IO_STATUS_BLOCK, *PIO_STATUS_BLOCK;

typedef struct _IO_STACK_LOCATION {
  UCHAR MajorFunction;
  UCHAR MinorFunction;
  UCHAR Flags;
  UCHAR Control;
  // The members share storage, so MajorFunction decides which one is valid: DeviceIoControl for
  // IRP_MJ_DEVICE_CONTROL, Create for IRP_MJ_CREATE.
  union {
    struct {
      PVOID SecurityContext;
      ULONG Options;
      USHORT FileAttributes;
      USHORT ShareAccess;
      ULONG EaLength;
    } Create;
    struct {
      ULONG OutputBufferLength;
      ULONG InputBufferLength;
      ULONG IoControlCode;
      PVOID Type3InputBuffer;
    } DeviceIoControl;
    struct {
      PVOID Argument1;
      PVOID Argument2;
      PVOID Argument3;
      PVOID Argument4;
    } Others;
  } Parameters;
  PDEVICE_OBJECT DeviceObject;
  PFILE_OBJECT FileObject;
  PVOID CompletionRoutine;
  PVOID Context;
} IO_STACK_LOCATION, *PIO_STACK_LOCATION;

typedef struct _IRP {
  CSHORT Type;
  USHORT Size;
  PVOID MdlAddress;
  ULONG Flags;
  union {
    struct _IRP* MasterIrp;
    LONG IrpCount;
    // One block serves both directions of a METHOD_BUFFERED request. With 8 bytes in and 64 out,
    // it is 64 bytes long and its first 8 hold the input, so finish reading the input before
    // writing output over it.
    PVOID SystemBuffer;
  } AssociatedIrp;
  LIST_ENTRY ThreadListEntry;
  IO_STATUS_BLOCK IoStatus;
  CCHAR RequestorMode;
  BOOLEAN PendingReturned;
  CCHAR StackCount;
  CCHAR CurrentLocation;
  BOOLEAN Cancel;
  KIRQL CancelIrql;
  PIO_STATUS_BLOCK UserIosb;
  PVOID UserEvent;
  PVOID CancelRoutine;
  PVOID UserBuffer;
  struct {
    struct {
      PVOID DriverContext[4];
      PVOID Thread;
      PCHAR AuxiliaryBuffer;
      LIST_ENTRY ListEntry;
      PIO_STACK_LOCATION CurrentStackLocation;
      PFILE_OBJECT OriginalFileObject;
    } Overlay;
  } Tail;
} IRP, *PIRP;

// Call this before IoCompleteRequest and keep what is needed from it; after completion the IRP no
// longer belongs to the driver.
static inline PIO_STACK_LOCATION IoGetCurrentIrpStackLocation(PIRP Irp) {
  return Irp->Tail.Overlay.CurrentStackLocation;
}

// ---------------------------------------------------------------------------------------------
// Functions

NXVDR_KM_EXTERN_C_BEGIN

// The kernel's C runtime; the compiler emits calls to these for struct copies and clears.
void* memset(void* dest, int c, size_t count) NXVDR_KM_NOEXCEPT;
void* memcpy(void* dest, const void* src, size_t count) NXVDR_KM_NOEXCEPT;
void* memmove(void* dest, const void* src, size_t count) NXVDR_KM_NOEXCEPT;

// Pool. Tag: four characters, the first in the lowest byte (as a multi-character constant
// written in reverse, 'NLEZ' for "ZELN").
PVOID ExAllocatePoolWithTag(POOL_TYPE PoolType, SIZE_T NumberOfBytes, ULONG Tag);
// The tag must match the one used for the allocation; a mismatch or a second free is recorded as
// an error that the end-of-run checks report.
void ExFreePoolWithTag(PVOID P, ULONG Tag);
void ExFreePool(PVOID P);

// Physically contiguous memory (fake physical addresses).
PVOID MmAllocateContiguousMemory(SIZE_T NumberOfBytes, PHYSICAL_ADDRESS HighestAcceptableAddress);
void MmFreeContiguousMemory(PVOID BaseAddress);
PHYSICAL_ADDRESS MmGetPhysicalAddress(PVOID BaseAddress);

// IRQL.
KIRQL KeGetCurrentIrql(void);
void KeRaiseIrql(KIRQL NewIrql, PKIRQL OldIrql);
void KeLowerIrql(KIRQL NewIrql);

// Spin locks.
void KeInitializeSpinLock(PKSPIN_LOCK SpinLock);
// Returns the IRQL from before the raise, which must be handed back to KeReleaseSpinLock. The lock
// is not recursive: taking it twice is recorded as an error.
KIRQL KeAcquireSpinLockRaiseToDpc(PKSPIN_LOCK SpinLock);
void KeReleaseSpinLock(PKSPIN_LOCK SpinLock, KIRQL NewIrql);
// Leaves the IRQL alone, so the caller must already be at DISPATCH_LEVEL, as in a DPC. Pair it
// with KeReleaseSpinLockFromDpcLevel, which does not lower it either.
void KeAcquireSpinLockAtDpcLevel(PKSPIN_LOCK SpinLock);
void KeReleaseSpinLockFromDpcLevel(PKSPIN_LOCK SpinLock);
#define KeAcquireSpinLock(SpinLock, OldIrql) (*(OldIrql) = KeAcquireSpinLockRaiseToDpc(SpinLock))

// Timers and DPCs. DueTime: negative = relative, in 100 ns units; positive = absolute (the
// runtime's clock). Period in milliseconds, 0 for a one-shot timer.
void KeInitializeTimer(PKTIMER Timer);
BOOLEAN KeSetTimer(PKTIMER Timer, LARGE_INTEGER DueTime, PKDPC Dpc);
// The two times use different units: for a tick every 16 ms, starting 16 ms from now, pass DueTime
// -160000 and Period 16.
BOOLEAN KeSetTimerEx(PKTIMER Timer, LARGE_INTEGER DueTime, LONG Period, PKDPC Dpc);
// Stops future expiries, but a DPC that an earlier expiry queued may still run. Before freeing
// what the DPC uses, cancel the timer first and then call KeFlushQueuedDpcs.
BOOLEAN KeCancelTimer(PKTIMER Timer);
BOOLEAN KeReadStateTimer(PKTIMER Timer);
void KeInitializeDpc(PRKDPC Dpc, PKDEFERRED_ROUTINE DeferredRoutine, PVOID DeferredContext);
BOOLEAN KeInsertQueueDpc(PRKDPC Dpc, PVOID SystemArgument1, PVOID SystemArgument2);
BOOLEAN KeRemoveQueueDpc(PRKDPC Dpc);
void KeFlushQueuedDpcs(void);

// Interlocked operations (full barriers).
LONG InterlockedIncrement(LONG volatile* Addend);
LONG InterlockedDecrement(LONG volatile* Addend);
LONG InterlockedExchange(LONG volatile* Target, LONG Value);
// Returns the value from before the addition, unlike InterlockedIncrement, which returns the new
// one: adding 3 to 5 returns 5 and leaves 8.
LONG InterlockedExchangeAdd(LONG volatile* Addend, LONG Value);
// The new value comes before the expected one. The store took place if the returned old value
// equals Comparand.
LONG InterlockedCompareExchange(LONG volatile* Destination, LONG Exchange, LONG Comparand);
PVOID InterlockedExchangePointer(PVOID volatile* Target, PVOID Value);
PVOID InterlockedCompareExchangePointer(PVOID volatile* Destination, PVOID Exchange,
                                        PVOID Comparand);

// Debug output and safe formatting.
ULONG DbgPrint(PCSTR Format, ...);
NTSTATUS RtlStringCbVPrintfA(PSTR pszDest, size_t cbDest, PCSTR pszFormat, va_list argList);
NTSTATUS RtlStringCbPrintfA(PSTR pszDest, size_t cbDest, PCSTR pszFormat, ...);

// Strings.
void RtlInitUnicodeString(PUNICODE_STRING DestinationString, PCWSTR SourceString);

// Devices, links and IRPs.
NTSTATUS IoCreateDevice(PDRIVER_OBJECT DriverObject, ULONG DeviceExtensionSize,
                        PUNICODE_STRING DeviceName, DEVICE_TYPE DeviceType,
                        ULONG DeviceCharacteristics, BOOLEAN Exclusive,
                        PDEVICE_OBJECT* DeviceObject);
// Call this for each device before the driver object is deleted; devices still owned then are
// recorded as an error. Symbolic links are separate objects and need their own
// IoDeleteSymbolicLink.
void IoDeleteDevice(PDEVICE_OBJECT DeviceObject);
NTSTATUS IoCreateSymbolicLink(PUNICODE_STRING SymbolicLinkName, PUNICODE_STRING DeviceName);
NTSTATUS IoDeleteSymbolicLink(PUNICODE_STRING SymbolicLinkName);
// Fill in IoStatus before this call and do not touch the IRP after it. Completing the same IRP
// twice is recorded as an error.
void IoCompleteRequest(PIRP Irp, CCHAR PriorityBoost);
NTSTATUS IofCallDriver(PDEVICE_OBJECT DeviceObject, PIRP Irp);
#define IoCallDriver(DeviceObject, Irp) IofCallDriver((DeviceObject), (Irp))

NXVDR_KM_EXTERN_C_END

#endif  // NXVDR_KM_H
