// The virtual HID bus: a keyboard, an absolute mouse, a relative mouse and a two-contact touch
// digitizer. The functions below are the bus library the core calls; they talk to the bus
// device "\\.\NXVDRBUS", served by tools/nxvdrbus, through platform/devio.
//
// Every record is packed and little-endian and begins with its 32-bit report kind. The library
// copies a record during the call and keeps no pointer to it. Any thread may call; calls on
// one handle run one at a time.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#ifdef __cplusplus
typedef char16_t NXVDRBUS_WCHAR;
#else
typedef uint16_t NXVDRBUS_WCHAR;
#endif

#pragma pack(push, 1)

// Report kinds (the first 32 bits of each report).
#define NXVDRBUS_KIND_RPMOUSE 1u
#define NXVDRBUS_KIND_APMOUSE 2u
#define NXVDRBUS_KIND_KEYBOARD 3u
#define NXVDRBUS_KIND_TOUCH 4u

// Modifier bits of the keyboard report.
#define NXVDRBUS_MOD_CTRL 0x01u
#define NXVDRBUS_MOD_SHIFT 0x02u
#define NXVDRBUS_MOD_ALT 0x04u
#define NXVDRBUS_MOD_GUI 0x08u

typedef struct _NXVDRBUS_KEYBOARD_DATA {
  uint32_t Kind;       // NXVDRBUS_KIND_KEYBOARD
  uint8_t Modifiers;   // NXVDRBUS_MOD_* bits; bits 4-7 zero
  uint8_t Reserved;    // 0
  uint8_t Keys[6];     // USB HID keyboard usages (page 7) held down, 0 = none
} NXVDRBUS_KEYBOARD_DATA;

typedef struct _NXVDRBUS_APMOUSE_DATA {
  uint32_t Kind;      // NXVDRBUS_KIND_APMOUSE
  uint8_t ReportId;   // 3
  uint8_t Buttons;    // bit 0 left, bit 1 right
  uint16_t X;         // 0..32767 over the whole desktop
  uint16_t Y;
} NXVDRBUS_APMOUSE_DATA;

// The three movement bytes are, in this order: dx, dy and wheel, each a signed byte. dx grows
// to the right, dy downwards; a positive wheel turns up (button 4), a negative one down (5),
// one click per unit.
typedef struct _NXVDRBUS_RPMOUSE_DATA {
  uint32_t Kind;     // NXVDRBUS_KIND_RPMOUSE
  uint8_t Buttons;   // bit 0 left, bit 1 right
  int8_t Dx;
  int8_t Dy;
  int8_t Wheel;
} NXVDRBUS_RPMOUSE_DATA;

typedef struct _NXVDRBUS_TOUCH_CONTACT {
  uint8_t Pass0;  // two bytes the digitizer keeps as they are
  uint8_t Pass1;
  uint16_t X;     // 0..32767 over the bound monitor
  uint16_t Y;
} NXVDRBUS_TOUCH_CONTACT;

// A contact slot that is all zero is empty. Contact 1 drives the pointer (button 1 held while
// it is there); contact 2 and the pass-through bytes are recorded only.
typedef struct _NXVDRBUS_TOUCH_DATA {
  uint32_t Kind;      // NXVDRBUS_KIND_TOUCH
  uint8_t ReportId;   // 1
  NXVDRBUS_TOUCH_CONTACT Contact[2];
  uint8_t ContactCount;
} NXVDRBUS_TOUCH_DATA;

// Binds the digitizer to a monitor. Both fields are UTF-16, NUL-terminated within their first
// 512 bytes, the rest zero. The monitor path names a RandR output:
//   \\?\DISPLAY#RANDR#<output>#{e6f07b5f-ee97-4a90-b076-33f57bf4eaa7}
// (case is not significant; platform/hidbus/hidbus.h builds and reads it).
typedef struct _NXVDRBUS_TOUCH_DEVICE {
  NXVDRBUS_WCHAR TouchInterface[512];    // "20-" + the touch collection's interface path
  NXVDRBUS_WCHAR MonitorInterface[512];  // the monitor's device interface path
} NXVDRBUS_TOUCH_DEVICE;

// One recorded report as NXVDRBUS_IOCTL_READ_REPORTS returns it; Length bytes of the report
// follow the header.
typedef struct _NXVDRBUS_RECORD_HEADER {
  uint64_t Sequence;       // 1, 2, ... in arrival order over the life of the host
  uint64_t TimeNs;         // CLOCK_MONOTONIC when the host received it
  uint32_t IoControlCode;  // the Set code it came with
  uint32_t Length;
} NXVDRBUS_RECORD_HEADER;

typedef struct _NXVDRBUS_STATUS {
  uint32_t Injecting;       // 1: reports become X input; 0: recorded only (no X server)
  uint32_t OpenHandles;
  uint64_t NextSequence;    // the Sequence the next report will get
  uint64_t OldestSequence;  // the oldest one still kept (== NextSequence when none)
  uint32_t TouchBound;      // 1 when a touch-device record names a monitor
  uint32_t HeldButtons;     // X buttons held by the bus (bit n-1 = button n)
} NXVDRBUS_STATUS;

#pragma pack(pop)

// Control codes of "\\.\NXVDRBUS" (device type 0x2A, buffered, any access). The Set codes take
// exactly one report of their kind (else ERROR_INVALID_PARAMETER) and return nothing.
// The Set codes are the bus driver's own (0x2A000C-0x2A001C), the ones both the core and the
// standalone server send.
#define NXVDRBUS_CTL_CODE(fn) ((0x2Au << 16) | ((uint32_t)(fn) << 2))
#define NXVDRBUS_IOCTL_SET_RPMOUSE NXVDRBUS_CTL_CODE(3)
#define NXVDRBUS_IOCTL_SET_APMOUSE NXVDRBUS_CTL_CODE(4)
#define NXVDRBUS_IOCTL_SET_KEYBOARD NXVDRBUS_CTL_CODE(5)
#define NXVDRBUS_IOCTL_SET_TOUCH NXVDRBUS_CTL_CODE(6)
// Fails with ERROR_FILE_NOT_FOUND when the monitor path is malformed or names no active output.
#define NXVDRBUS_IOCTL_SET_TOUCH_DEVICE NXVDRBUS_CTL_CODE(7)
// In: uint64_t, the first Sequence wanted. Out: the kept records from there on, oldest first,
// as many whole ones as fit.
#define NXVDRBUS_IOCTL_READ_REPORTS NXVDRBUS_CTL_CODE(0x810)
// Out: NXVDRBUS_STATUS.
#define NXVDRBUS_IOCTL_GET_STATUS NXVDRBUS_CTL_CODE(0x811)

#define NXVDRBUS_DEVICE_NAME "\\\\.\\NXVDRBUS"

// Opens the bus. A handle (never 0), or -1 when the bus cannot be opened (no host).
intptr_t NXVDRBusOpenDevice(void);
// Closes it; the host lets go of every key and button held through it. 0, or negative.
int NXVDRBusCloseDevice(intptr_t handle);
// The Set functions return 0, or minus a Windows error code: -6 a handle that is not open,
// -87 a null or malformed record, -31 the host went away, -2 (touch device) no such monitor.
int NXVDRBusSetKeyboardData(intptr_t handle, const NXVDRBUS_KEYBOARD_DATA* data);
int NXVDRBusSetAPMouseData(intptr_t handle, const NXVDRBUS_APMOUSE_DATA* data);
int NXVDRBusSetRPMouseData(intptr_t handle, const NXVDRBUS_RPMOUSE_DATA* data);
int NXVDRBusSetTouchData(intptr_t handle, const NXVDRBUS_TOUCH_DATA* data);
// Negative: the digitizer was not bound.
int NXVDRBusSetTouchDevice(intptr_t handle, const NXVDRBUS_TOUCH_DEVICE* data);

#ifdef __cplusplus
}  // extern "C"

static_assert(sizeof(NXVDRBUS_KEYBOARD_DATA) == 12);
static_assert(sizeof(NXVDRBUS_APMOUSE_DATA) == 10);
static_assert(sizeof(NXVDRBUS_RPMOUSE_DATA) == 8);
static_assert(sizeof(NXVDRBUS_TOUCH_DATA) == 18);
static_assert(sizeof(NXVDRBUS_TOUCH_DEVICE) == 2048);
static_assert(sizeof(NXVDRBUS_RECORD_HEADER) == 24);
static_assert(sizeof(NXVDRBUS_STATUS) == 32);
static_assert(NXVDRBUS_IOCTL_SET_RPMOUSE == 0x2A000C && NXVDRBUS_IOCTL_SET_APMOUSE == 0x2A0010 &&
              NXVDRBUS_IOCTL_SET_KEYBOARD == 0x2A0014 && NXVDRBUS_IOCTL_SET_TOUCH == 0x2A0018 &&
              NXVDRBUS_IOCTL_SET_TOUCH_DEVICE == 0x2A001C);
#endif
