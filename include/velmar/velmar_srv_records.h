// Records of the standalone server's own wire forms, where they differ from the core's
// (velmar_protocol.h): the admission payload as the server reads it, the server information
// body of GET_SRV_INFO and its display records, the server-only notifications. Shared by the
// server and the tablet simulator; header-only, standard library only.
#pragma once

#include <cstddef>
#include <cstdint>

#include "velmar/velmar_protocol.h"

#pragma pack(push, 1)

// CONFIRMATION payload as the server reads it: the code field holds 28 bytes, followed by a
// 16-bit value kept with the copy (the core reads 30 bytes of code).
struct SRV_CONFIRMATION_INFO {
  int32_t certificationType;  // VELMAR_CERTIFICATION_TYPE_*
  int32_t nameLength;         // UTF-16 units, from the tablet: check before use
  char16_t deviceName[64];
  int32_t codeLength;         // UTF-16 units
  char16_t connectionCode[14];
  uint16_t trailing;
};

// One display of the server information.
struct __SRV_MONITOR_RECORD {
  uint16_t monitorIndex;  // 0 the primary, then in enumeration order
  uint16_t nameLength;    // UTF-16 units
  char16_t name[64];      // the adapter's device id, not terminated when full
  int32_t x;
  int32_t y;
  uint16_t width;
  uint16_t height;
};

inline constexpr int kSrvMaxMonitorRecords = 9;

// What the server keeps beside each display record (indexed by its monitor index); never sent.
struct __SRV_MONITOR_DEVICE {
  uint16_t monitorIndex;
  char16_t deviceName[512];  // the adapter's GDI device name, terminated
  int32_t scaling;           // the path's scaling (6.2 and later)
  int32_t outputTechnology;  // the target's (6.2 and later)
  int32_t preferredWidth;    // the target's preferred mode (6.2 and later)
  int32_t preferredHeight;
};

// The body of the GET_SRV_INFO response.
struct __SRV_SETTING_INFO {
  uint8_t tilt;
  uint8_t touch;          // the automatic update option ("touch")
  uint8_t displayMode;
  uint8_t streamingMode;  // 1 "ON(I)", 2 "ON(IP)", 0 "OFF"
  uint8_t imgQuality;
  uint16_t monitorCount;
  uint16_t totalWidth;
  uint16_t totalHeight;
  __SRV_MONITOR_RECORD monitors[kSrvMaxMonitorRecords];  // beyond the count all zero
  uint8_t OS_type;  // 0
  uint8_t OS_ver_major;
  uint8_t OS_ver_minor;
  uint8_t srvFlags;  // kSrvFlag*
};

// Payload of the server-only notifications PORT_NO_DATA and PORT_INVALID_DATA.
struct SRV_PORT_NOTIFY_INFO {
  uint32_t port;
  uint32_t type;  // VELMAR_PORT_TYPE_*
};

#pragma pack(pop)

static_assert(sizeof(SRV_CONFIRMATION_INFO) == 170 && offsetof(SRV_CONFIRMATION_INFO, connectionCode) == 140 &&
              offsetof(SRV_CONFIRMATION_INFO, trailing) == 168);
static_assert(sizeof(__SRV_MONITOR_RECORD) == 144 && offsetof(__SRV_MONITOR_RECORD, x) == 132);
static_assert(sizeof(__SRV_SETTING_INFO) == 1311 && offsetof(__SRV_SETTING_INFO, monitors) == 11 &&
              offsetof(__SRV_SETTING_INFO, OS_type) == 1307);
static_assert(sizeof(SRV_PORT_NOTIFY_INFO) == 8);

// The server's flags byte (discovery reply byte 37, server information's last byte).
inline constexpr uint8_t kSrvFlagNoVirtualDisplay = 0x01;
inline constexpr uint8_t kSrvFlagExtend2 = 0x02;
inline constexpr uint8_t kSrvFlagUsb = 0x04;
inline constexpr uint8_t kSrvFlagServerInfo = 0x08;

// Notification minors only the server's wire knows.
inline constexpr uint16_t VELMAR_NOTIFICATION_CURSOR_ENTERED = 8;
inline constexpr uint16_t VELMAR_NOTIFICATION_PORT_NO_DATA = 9;
inline constexpr uint16_t VELMAR_NOTIFICATION_PORT_INVALID_DATA = 11;

// The display mode (m_Opt_DispMode, "resolution") that streams the tablet's native size.
inline constexpr uint8_t OPTION_DISP_NATIVE = 3;

// A message longer than this is skipped by the server's receiver.
inline constexpr uint32_t kSrvMaxMessageLength = 8192;
