// Tablet protocol (Velmar): the packet header, the packet families, the response result, the
// error codes on the wire and the payloads of the control exchange. Shared by the core library,
// the standalone server and the tablet simulator; header-only, standard library only.
//
// Every record is packed and little-endian, exactly as on the wire. Fields of a packed record
// may sit at odd addresses: copy whole records, assign fields by name, and copy texts with
// VelmarPutText/VelmarGetText. Never keep a pointer or reference to a field.
// The media and input payloads and USBC_CON_INFO live with the parts that produce and consume
// them.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

// The records are used in place as the wire bytes.
static_assert(std::endian::native == std::endian::little, "Velmar records need a little-endian host");

// ---------------------------------------------------------------------------------------------
// Header and packet families

inline constexpr uint16_t VELMAR_PROTOCOL_VERSION = 0x0201;  // bytes 01 02 on the wire
inline constexpr size_t VELMAR_HEADER_SIZE = 10;

enum VELMAR_MAJOR_TYPE : uint16_t {
  VELMAR_MAJOR_REQUEST = 0,
  VELMAR_MAJOR_RESPONSE = 1,
  VELMAR_MAJOR_DATA = 2,
  VELMAR_MAJOR_NOTIFICATION = 3,
  VELMAR_MAJOR_MAX = 4,  // a bound, never sent
};

// Minor types of REQUEST packets; a RESPONSE carries the minor type of the request it answers.
enum VELMAR_MINOR_TYPE : uint16_t {
  VELMAR_MINOR_CERTIFICATION = 0,
  VELMAR_MINOR_CONFIRMATION = 1,
  VELMAR_MINOR_SET_DEVICE = 2,
  VELMAR_MINOR_SET_RESOLUTION = 3,
  VELMAR_MINOR_GET_SRV_INFO = 4,
  VELMAR_MINOR_START = 5,
  VELMAR_MINOR_STOP = 6,
  VELMAR_MINOR_CANCEL = 7,
  VELMAR_MINOR_CHKCONNECTION = 8,
  VELMAR_MINOR_SOUND = 9,
  VELMAR_MINOR_DISP_EXTEND = 10,
  VELMAR_MINOR_CONNECT_PORT = 11,
  VELMAR_MINOR_CONNECT_SETTINGS = 12,
};

enum VELMAR_DATA_TYPE : uint16_t {
  VELMAR_DATA_SCREEN = 0,
  VELMAR_DATA_SOUND = 1,
  VELMAR_DATA_CUR_POSITION = 2,
  VELMAR_DATA_AP_MOUSE_INPUT = 3,
  VELMAR_DATA_RP_MOUSE_INPUT = 4,
  VELMAR_DATA_PC_TOUCH_INPUT = 5,
  VELMAR_DATA_KEYBOARD_INPUT = 6,
  VELMAR_DATA_CURSOR_INPUT_EX = 7,
  VELMAR_DATA_SCREEN_EX = 8,
};

enum VELMAR_NOTIFICATION_TYPE : uint16_t {
  VELMAR_NOTIFICATION_MINIMIZED = 0,
  VELMAR_NOTIFICATION_MAXIMIZED = 1,
  VELMAR_NOTIFICATION_VIEW_CHANGED = 2,
  VELMAR_NOTIFICATION_SRV_STATUS_CHANGED = 3,
  VELMAR_NOTIFICATION_SRV_KEY_CHANGED = 4,
  VELMAR_NOTIFICATION_CLIENT_QUEUE_CNT = 5,
  VELMAR_NOTIFICATION_SRV_CHECKCONNECTION = 6,
  VELMAR_NOTIFICATION_USBC_STATUS = 7,
};

// Screen pages of VELMAR_NOTIFICATION_VIEW_CHANGED: 0 to 3, page 1 shows the PC's screen.
inline constexpr uint32_t VELMAR_SCREEN_DISPLAY_PAGE = 1;
inline constexpr uint32_t VELMAR_SCREEN_PAGE_MAX = 3;

// ---------------------------------------------------------------------------------------------
// Response result and error codes

enum VELMAR_RESULT : uint8_t {
  RESULT_FAILURE = 0,
  RESULT_SUCCESS = 1,
};

enum VELMAR_ERROR : int32_t {
  VELMAR_ERROR_NONE = 0,
  VELMAR_ERROR_CONNECTION_CODE_MISMATCH = 2,  // automatic admission with a wrong connection code
  VELMAR_ERROR_VIRTUAL_DISPLAY = 3,           // DISP_EXTEND: switching failed or unknown on/off flag
  VELMAR_ERROR_OTHER_DEVICE_CONNECTED = 9,    // USB: the maximum number of tablets is reached
  VELMAR_ERROR_ZELNOR_GENERAL = 12,           // first code of the converted ZELNOR_ERROR range
  VELMAR_ERROR_ZELNOR_LAST = 48,
};

inline constexpr size_t VELMAR_RESPONSE_PACKET_SIZE = 15;  // header + VELMAR_RESPONSE_RESULT

// ZelnorCore_Convert_ZELNOR_ERROR_to_VELMAR_ERROR: the core's negative codes to codes 12..48.
constexpr int32_t VelmarErrorFromZelnorError(int code) {
  if (code >= -7 && code <= -1) return 11 - code;
  if (code == -10) return 19;
  if (code >= -24 && code <= -20) return -code;
  if (code >= -32 && code <= -30) return -code - 5;
  if (code >= -100 && code <= -40 && code % 10 == 0) return -code / 10 + 24;
  if (code >= -133 && code <= -120) return -code - 85;
  return VELMAR_ERROR_ZELNOR_GENERAL;
}

// ---------------------------------------------------------------------------------------------
// Admission, ports, server flags

// First field of CONFIRMATION_INFO. The automatic type has no VELMAR_ prefix in this system.
enum VELMAR_CERTIFICATION_TYPE : uint32_t {
  VELMAR_CERTIFICATION_TYPE_PASSIVE = 0,  // the user admits the tablet in the tray program
  CERTIFICATION_TYPE_AUTO = 1,            // admitted when the connection code matches
  VELMAR_CERTIFICATION_TYPE_USB = 2,      // admitted at once
};

// Connection kinds of a client; the port is VELMAR_PORT_BASE + type.
enum VELMAR_PORT_TYPE : uint16_t {
  VELMAR_PORT_TYPE_USBC = 0,
  VELMAR_PORT_TYPE_BROADCAST = 1,
  VELMAR_PORT_TYPE_CONTROL = 2,
  VELMAR_PORT_TYPE_DATA = 3,
  VELMAR_PORT_TYPE_SOUND = 4,
  VELMAR_PORT_TYPE_HID = 5,
  VELMAR_PORT_TYPE_CURSOR = 6,
  VELMAR_PORT_TYPE_COUNT = 7,
};

inline constexpr uint16_t VELMAR_PORT_BASE = 5110;

constexpr uint16_t VelmarPortOfType(unsigned type) { return static_cast<uint16_t>(VELMAR_PORT_BASE + type); }

// Bits of OS_extra (discovery reply and PC_SET_INFO).
inline constexpr uint8_t VELMAR_SRV_OS_EXTRA_EXTEND_NOT_SUPPORT = 0x01;  // also: no virtual display exists
inline constexpr uint8_t VELMAR_SRV_OS_EXTRA_EXTEND_MONITOR = 0x02;      // a described display is the extend-mode monitor
inline constexpr uint8_t VELMAR_SRV_OS_EXTRA_EDITION_READ = 0x08;        // set whenever the edition was read

inline constexpr uint8_t VELMAR_OS_TYPE_WINDOWS = 0;

// REQUEST_CLIENT_INFO.client_extra: the tablet takes VELMAR_DATA_SCREEN_EX.
inline constexpr uint8_t VELMAR_CLIENT_EXTRA_SCREEN_EX = 0x04;

// Text fields, in UTF-16 code units.
inline constexpr size_t VELMAR_NAME_UNITS = 64;
inline constexpr size_t VELMAR_CONNECTION_CODE_UNITS = 15;
// "[VEXT]%s" went through a 64-unit buffer with its terminator, hence 63.
inline constexpr size_t VELMAR_VEXT_NAME_UNITS = 63;
inline constexpr std::u16string_view VELMAR_VEXT_PREFIX = u"[VEXT]";

inline constexpr size_t VELMAR_PC_SET_INFO_DISPLAYS = 9;
inline constexpr uint16_t VELMAR_TOTAL_SCREEN_INDEX = 100;  // MonitorIndex of the total-screen entry

// ---------------------------------------------------------------------------------------------
// Wire records

#pragma pack(push, 1)

struct VELMAR_HEADER {
  uint16_t protocol_ver;    // VELMAR_PROTOCOL_VERSION
  uint16_t major_type;      // VELMAR_MAJOR_*
  uint16_t minor_type;      // a value of the major type's family
  uint32_t message_length;  // payload bytes, the header not included
};

struct VELMAR_RESPONSE_RESULT {
  uint8_t result;  // RESULT_SUCCESS or RESULT_FAILURE
  int32_t error;   // VELMAR_ERROR, 0 when there is none
};

struct CONFIRMATION_INFO {
  uint32_t certificationType;  // VELMAR_CERTIFICATION_TYPE_*
  uint32_t nameLength;         // code units, from the tablet: check before use
  char16_t deviceName[VELMAR_NAME_UNITS];
  uint32_t codeLength;
  char16_t connectionCode[VELMAR_CONNECTION_CODE_UNITS];
};

struct RESOLUTION_INFO {
  uint16_t width;
  uint16_t height;
  uint8_t imgQuality;     // screen mode 1, 2 or 3
  uint16_t monitorIndex;  // VELMAR_TOTAL_SCREEN_INDEX for the total screen
};

struct SOUND_INFO {
  uint8_t OnOff;    // 0 off, 1 on
  uint8_t bitrate;  // not used by the core
};

struct DISP_EXTEND {
  uint8_t OnOff;  // 0 off, 1 on
  uint16_t width;
  uint16_t height;
};

struct REQUEST_CLIENT_INFO {
  uint8_t client_extra;  // VELMAR_CLIENT_EXTRA_*
  uint32_t nameLength;
  char16_t deviceName[VELMAR_NAME_UNITS];
  uint32_t typeLength;
  char16_t deviceType[VELMAR_NAME_UNITS];
  uint32_t infoLength;
  char16_t deviceOSInfo[VELMAR_NAME_UNITS];
  RESOLUTION_INFO resolution;
  SOUND_INFO sound;
  DISP_EXTEND dispExtend;  // width and height: the tablet's native resolution
};

// Display entry of PC_SET_INFO, short form.
struct PC_SET_DISPLAY_INFO {
  uint16_t monitorIndex;
  uint16_t nameLength;
  char16_t monitorName[VELMAR_NAME_UNITS];
  int32_t x;
  int32_t y;
  uint16_t width;
  uint16_t height;
};

// Display entry of PC_SET_INFO, long form.
struct PC_SET_DISPLAY_INFO_EX {
  uint32_t monitorIndex;
  uint32_t nameLength;
  char16_t monitorName[VELMAR_NAME_UNITS];
  int32_t x;
  int32_t y;
  uint32_t width;
  uint32_t height;
  uint32_t alwaysOne;  // 1 in every filled entry
  uint8_t reserved[100];
};

// Answer to VELMAR_MINOR_GET_SRV_INFO; every byte not named here is 0.
struct PC_SET_INFO {
  uint8_t AutoTilt;
  uint8_t reserved1[2];
  uint8_t alwaysOne;  // always 1
  uint8_t ScreenMode;
  uint16_t monitorCount;  // displays described, the total screen not counted
  uint16_t TotalWidth;
  uint16_t TotalHeight;
  PC_SET_DISPLAY_INFO displayInfo[VELMAR_PC_SET_INFO_DISPLAYS];
  uint8_t OS_type;  // VELMAR_OS_TYPE_WINDOWS
  uint8_t OS_ver_major;
  uint8_t OS_ver_minor;
  uint8_t OS_extra;  // VELMAR_SRV_OS_EXTRA_*
  uint8_t reserved2[104];
  PC_SET_DISPLAY_INFO_EX displayInfoEx[VELMAR_PC_SET_INFO_DISPLAYS];
};

// Wi-Fi discovery: a tablet sends VELMAR_DISCOVERY_PROBE (further bytes ignored) to UDP
// VELMAR_DISCOVERY_PORT and the PC answers the sender with BROADCAST_DATA.
struct BROADCAST_DATA {
  uint8_t magic0;  // 0x02
  uint8_t magic1;  // 0x01
  char16_t computerName[16];  // NetBIOS name, at most 15 units, zero-filled
  uint8_t OS_type;
  uint8_t OS_ver_major;
  uint8_t OS_ver_minor;
  uint8_t OS_extra;
};

// Payload head of VELMAR_DATA_SCREEN_EX; the encoded frame follows it.
struct VelmarScreenExInfo {
  uint32_t width;
  uint32_t height;
  uint8_t reserved[16];  // sent as zeros
  uint32_t frameSize;
};

// Payload of VELMAR_DATA_CUR_POSITION.
struct VelmarCursorPosition {
  uint8_t inside;  // 1 when the cursor is in the area the tablet shows
  int32_t x, y;    // relative to that area
  uint32_t kind;   // VelmarCursorKind
};
#pragma pack(pop)

inline constexpr uint16_t VELMAR_DISCOVERY_PORT = 5111;
inline constexpr char VELMAR_DISCOVERY_PROBE[] = "VELMAR";  // the first 6 bytes of a probe
inline constexpr size_t VELMAR_DISCOVERY_PROBE_SIZE = 6;
inline constexpr uint8_t VELMAR_BROADCAST_MAGIC0 = 0x02;
inline constexpr uint8_t VELMAR_BROADCAST_MAGIC1 = 0x01;

static_assert(sizeof(VELMAR_HEADER) == VELMAR_HEADER_SIZE);
static_assert(sizeof(VELMAR_RESPONSE_RESULT) == 5);
static_assert(VELMAR_HEADER_SIZE + sizeof(VELMAR_RESPONSE_RESULT) == VELMAR_RESPONSE_PACKET_SIZE);
static_assert(sizeof(CONFIRMATION_INFO) == 170);
static_assert(sizeof(RESOLUTION_INFO) == 7);
static_assert(sizeof(SOUND_INFO) == 2);
static_assert(sizeof(DISP_EXTEND) == 5);
static_assert(sizeof(REQUEST_CLIENT_INFO) == 411);
static_assert(sizeof(PC_SET_DISPLAY_INFO) == 144);
static_assert(sizeof(PC_SET_DISPLAY_INFO_EX) == 256);
static_assert(sizeof(PC_SET_INFO) == 3719);
static_assert(sizeof(VelmarCursorPosition) == 13);
static_assert(sizeof(VelmarScreenExInfo) == 28 && offsetof(VelmarScreenExInfo, frameSize) == 24);
static_assert(sizeof(BROADCAST_DATA) == 38 && offsetof(BROADCAST_DATA, OS_type) == 34);
static_assert(offsetof(PC_SET_INFO, OS_type) == 1307 && offsetof(PC_SET_INFO, displayInfoEx) == 1415);

// ---------------------------------------------------------------------------------------------
// Unaligned access

template <class T>
inline T VelmarLoad(const void* bytes) {
  static_assert(std::is_trivially_copyable_v<T>);
  T value;
  std::memcpy(&value, bytes, sizeof value);
  return value;
}

template <class T>
inline void VelmarStore(void* bytes, const T& value) {
  static_assert(std::is_trivially_copyable_v<T>);
  std::memcpy(bytes, &value, sizeof value);
}

// Offset and size in code units of a text field, for VelmarPutText/VelmarGetText:
//   VelmarGetText(info, VELMAR_TEXT(REQUEST_CLIENT_INFO, deviceName), info.nameLength)
#define VELMAR_TEXT(Record, member) offsetof(Record, member), (sizeof(Record::member) / sizeof(char16_t))

// Writes text into the field, cut at its first NUL and at the field size; the rest of the
// field is left as it was. Returns the number of code units written.
template <class Record>
inline size_t VelmarPutText(Record& record, size_t fieldOffset, size_t fieldUnits, std::u16string_view text) {
  static_assert(std::is_trivially_copyable_v<Record>);
  text = text.substr(0, std::min(text.find(u'\0'), fieldUnits));
  std::memcpy(reinterpret_cast<unsigned char*>(&record) + fieldOffset, text.data(), text.size() * sizeof(char16_t));
  return text.size();
}

// Reads length code units of the field; a length from the wire larger than the field is cut.
template <class Record>
inline std::u16string VelmarGetText(const Record& record, size_t fieldOffset, size_t fieldUnits, uint64_t length) {
  static_assert(std::is_trivially_copyable_v<Record>);
  std::u16string text(static_cast<size_t>(std::min<uint64_t>(length, fieldUnits)), u'\0');
  std::memcpy(text.data(), reinterpret_cast<const unsigned char*>(&record) + fieldOffset,
              text.size() * sizeof(char16_t));
  return text;
}

// ---------------------------------------------------------------------------------------------
// Packets

constexpr VELMAR_HEADER VelmarMakeHeader(uint16_t major, uint16_t minor, uint32_t length) {
  return VELMAR_HEADER{VELMAR_PROTOCOL_VERSION, major, minor, length};
}

// Writes a header into the first VELMAR_HEADER_SIZE bytes of dst.
inline void VelmarWriteHeader(void* dst, uint16_t major, uint16_t minor, uint32_t length) {
  VelmarStore(dst, VelmarMakeHeader(major, minor, length));
}

// Copies the header out of the first bytes of src; false when fewer than 10 bytes are there.
// Does not judge the header: see VelmarIsValidHeader.
inline bool VelmarReadHeader(const void* src, size_t available, VELMAR_HEADER* out) {
  if (src == nullptr || out == nullptr || available < VELMAR_HEADER_SIZE) return false;
  *out = VelmarLoad<VELMAR_HEADER>(src);
  return true;
}

constexpr bool VelmarIsValidHeader(const VELMAR_HEADER& header) {
  return header.protocol_ver == VELMAR_PROTOCOL_VERSION && header.major_type < VELMAR_MAJOR_MAX;
}

// The RESPONSE packet of ZelnorCore_Socket_MakeVelmarPacket: 15 bytes written to dst.
inline void VelmarWriteResponsePacket(void* dst, uint16_t minor, const VELMAR_RESPONSE_RESULT& result) {
  VelmarWriteHeader(dst, VELMAR_MAJOR_RESPONSE, minor, sizeof(VELMAR_RESPONSE_RESULT));
  VelmarStore(static_cast<unsigned char*>(dst) + VELMAR_HEADER_SIZE, result);
}

// A whole packet (header + payload) as bytes, for senders that do not pool their buffers.
inline std::vector<uint8_t> VelmarBuildPacket(uint16_t major, uint16_t minor, std::span<const uint8_t> payload) {
  std::vector<uint8_t> packet(VELMAR_HEADER_SIZE + payload.size());
  VelmarWriteHeader(packet.data(), major, minor, static_cast<uint32_t>(payload.size()));
  if (!payload.empty()) std::memcpy(packet.data() + VELMAR_HEADER_SIZE, payload.data(), payload.size());
  return packet;
}

template <class Record>
inline std::vector<uint8_t> VelmarBuildPacket(uint16_t major, uint16_t minor, const Record& record) {
  static_assert(std::is_trivially_copyable_v<Record> && std::alignment_of_v<Record> == 1,
                "only packed wire records");
  return VelmarBuildPacket(major, minor,
                           std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(&record), sizeof record));
}

// Copies a payload that must be exactly one record; false for any other length.
template <class Record>
inline bool VelmarReadRecordPayload(const uint8_t* payload, size_t length, Record* out) {
  static_assert(std::is_trivially_copyable_v<Record> && std::alignment_of_v<Record> == 1,
                "only packed wire records");
  if (payload == nullptr || out == nullptr || length != sizeof(Record)) return false;
  std::memcpy(out, payload, sizeof(Record));
  return true;
}

// The 32-bit payloads of VELMAR_NOTIFICATION_VIEW_CHANGED and VELMAR_NOTIFICATION_CLIENT_QUEUE_CNT.
// False when fewer than 4 bytes came: the caller logs and ignores the packet. Extra bytes are ignored.
inline bool VelmarReadU32Payload(const uint8_t* payload, size_t length, uint32_t* out) {
  if (payload == nullptr || out == nullptr || length < sizeof(uint32_t)) return false;
  *out = VelmarLoad<uint32_t>(payload);
  return true;
}

// Any page above 3 counts as 3.
constexpr uint32_t VelmarClampScreenPage(uint32_t page) { return std::min(page, VELMAR_SCREEN_PAGE_MAX); }

// ---------------------------------------------------------------------------------------------
// Names for the log

namespace velmar_detail {
inline constexpr const char* kMajorNames[] = {
    "VELMAR_MAJOR_REQUEST", "VELMAR_MAJOR_RESPONSE", "VELMAR_MAJOR_DATA", "VELMAR_MAJOR_NOTIFICATION",
    "VELMAR_MAJOR_MAX",
};
inline constexpr const char* kRequestNames[] = {
    "VELMAR_MINOR_CERTIFICATION", "VELMAR_MINOR_CONFIRMATION",  "VELMAR_MINOR_SET_DEVICE",
    "VELMAR_MINOR_SET_RESOLUTION", "VELMAR_MINOR_GET_SRV_INFO", "VELMAR_MINOR_START",
    "VELMAR_MINOR_STOP",          "VELMAR_MINOR_CANCEL",        "VELMAR_MINOR_CHKCONNECTION",
    "VELMAR_MINOR_SOUND",         "VELMAR_MINOR_DISP_EXTEND",   "VELMAR_MINOR_CONNECT_PORT",
    "VELMAR_MINOR_CONNECT_SETTINGS",
};
inline constexpr const char* kDataNames[] = {
    "VELMAR_DATA_SCREEN",         "VELMAR_DATA_SOUND",          "VELMAR_DATA_CUR_POSITION",
    "VELMAR_DATA_AP_MOUSE_INPUT", "VELMAR_DATA_RP_MOUSE_INPUT", "VELMAR_DATA_PC_TOUCH_INPUT",
    "VELMAR_DATA_KEYBOARD_INPUT", "VELMAR_DATA_CURSOR_INPUT_EX", "VELMAR_DATA_SCREEN_EX",
};
inline constexpr const char* kNotificationNames[] = {
    "VELMAR_NOTIFICATION_MINIMIZED",           "VELMAR_NOTIFICATION_MAXIMIZED",
    "VELMAR_NOTIFICATION_VIEW_CHANGED",        "VELMAR_NOTIFICATION_SRV_STATUS_CHANGED",
    "VELMAR_NOTIFICATION_SRV_KEY_CHANGED",     "VELMAR_NOTIFICATION_CLIENT_QUEUE_CNT",
    "VELMAR_NOTIFICATION_SRV_CHECKCONNECTION", "VELMAR_NOTIFICATION_USBC_STATUS",
};
static_assert(std::size(kRequestNames) == VELMAR_MINOR_CONNECT_SETTINGS + 1);
static_assert(std::size(kDataNames) == VELMAR_DATA_SCREEN_EX + 1);
static_assert(std::size(kNotificationNames) == VELMAR_NOTIFICATION_USBC_STATUS + 1);

template <size_t N>
constexpr const char* NameOr(const char* const (&names)[N], unsigned value, const char* other) {
  return value < N ? names[value] : other;
}
}  // namespace velmar_detail

inline constexpr const char* VELMAR_NO_MINOR_TYPE_NAME = "NO MINOR TYPE";

// Null for a major above VELMAR_MAJOR_MAX; the caller prints "INVALID_MAJOR_TYPE".
constexpr const char* VelmarMajorTypeName(unsigned major) {
  return velmar_detail::NameOr(velmar_detail::kMajorNames, major, nullptr);
}

// "NO MINOR TYPE" for a minor outside the major's family and for every minor of RESPONSE and MAX;
// null for a major above VELMAR_MAJOR_MAX (the caller warns and prints "INVALID_MINOR_TYPE").
constexpr const char* VelmarMinorTypeName(unsigned major, unsigned minor) {
  switch (major) {
    case VELMAR_MAJOR_REQUEST:
      return velmar_detail::NameOr(velmar_detail::kRequestNames, minor, VELMAR_NO_MINOR_TYPE_NAME);
    case VELMAR_MAJOR_DATA:
      return velmar_detail::NameOr(velmar_detail::kDataNames, minor, VELMAR_NO_MINOR_TYPE_NAME);
    case VELMAR_MAJOR_NOTIFICATION:
      return velmar_detail::NameOr(velmar_detail::kNotificationNames, minor, VELMAR_NO_MINOR_TYPE_NAME);
    case VELMAR_MAJOR_RESPONSE:
    case VELMAR_MAJOR_MAX:
      return VELMAR_NO_MINOR_TYPE_NAME;
    default:
      return nullptr;
  }
}

// ---------------------------------------------------------------------------------------------
// PC_SET_INFO

struct VelmarDisplayDesc {
  uint16_t monitorIndex = 0;  // VELMAR_TOTAL_SCREEN_INDEX for the total screen
  std::u16string_view name;   // up to its first NUL
  int32_t x = 0;
  int32_t y = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  bool isExtendModeMonitor = false;
};

struct VelmarPcSetInfoInput {
  uint8_t AutoTilt = 0;
  uint8_t ScreenMode = 0;
  uint16_t TotalWidth = 0;
  uint16_t TotalHeight = 0;
  uint8_t OS_type = VELMAR_OS_TYPE_WINDOWS;
  uint8_t OS_ver_major = 0;
  uint8_t OS_ver_minor = 0;
  uint8_t OS_extra = 0;  // the edition bits of the server OS information
  bool bNoExistVirtualDisplay = false;
  std::span<const VelmarDisplayDesc> displays;  // the display list in list order, total screen included
};

// Fills the whole record (ZelnorCore_Socket_GetPCSetInfo without the locks and the log).
// Only nine entries exist, so at most nine displays are counted and described. False for a
// null destination, which is left alone.
inline bool VelmarFillPcSetInfo(PC_SET_INFO* out, const VelmarPcSetInfoInput& in) {
  if (out == nullptr) return false;
  std::memset(out, 0, sizeof *out);
  out->AutoTilt = in.AutoTilt;
  out->alwaysOne = 1;
  out->ScreenMode = in.ScreenMode;
  const size_t listed = in.displays.size();
  out->monitorCount = static_cast<uint16_t>(listed == 0 ? 0 : std::min(listed - 1, VELMAR_PC_SET_INFO_DISPLAYS));
  out->TotalWidth = in.TotalWidth;
  out->TotalHeight = in.TotalHeight;
  out->OS_type = in.OS_type;
  out->OS_ver_major = in.OS_ver_major;
  out->OS_ver_minor = in.OS_ver_minor;

  uint8_t extra = in.OS_extra;
  if (in.bNoExistVirtualDisplay) extra |= VELMAR_SRV_OS_EXTRA_EXTEND_NOT_SUPPORT;

  const size_t described = std::min(listed, VELMAR_PC_SET_INFO_DISPLAYS);
  for (size_t i = 0; i < described; ++i) {
    const VelmarDisplayDesc& display = in.displays[i];
    if (display.monitorIndex == VELMAR_TOTAL_SCREEN_INDEX) continue;

    std::u16string_view name = display.name.substr(0, display.name.find(u'\0'));
    char16_t vext[VELMAR_VEXT_NAME_UNITS];
    if (display.isExtendModeMonitor) {
      const size_t prefix = VELMAR_VEXT_PREFIX.size();
      const size_t rest = std::min(name.size(), VELMAR_VEXT_NAME_UNITS - prefix);
      VELMAR_VEXT_PREFIX.copy(vext, prefix);
      name.copy(vext + prefix, rest);
      name = std::u16string_view(vext, prefix + rest);
      extra |= VELMAR_SRV_OS_EXTRA_EXTEND_MONITOR;
    }

    PC_SET_DISPLAY_INFO& entry = out->displayInfo[i];
    entry.monitorIndex = display.monitorIndex;
    entry.nameLength = static_cast<uint16_t>(VelmarPutText(entry, VELMAR_TEXT(PC_SET_DISPLAY_INFO, monitorName), name));
    entry.x = display.x;
    entry.y = display.y;
    entry.width = static_cast<uint16_t>(display.width);
    entry.height = static_cast<uint16_t>(display.height);

    PC_SET_DISPLAY_INFO_EX& entryEx = out->displayInfoEx[i];
    entryEx.monitorIndex = display.monitorIndex;
    entryEx.nameLength = static_cast<uint32_t>(VelmarPutText(entryEx, VELMAR_TEXT(PC_SET_DISPLAY_INFO_EX, monitorName), name));
    entryEx.x = display.x;
    entryEx.y = display.y;
    entryEx.width = display.width;
    entryEx.height = display.height;
    entryEx.alwaysOne = 1;
  }
  out->OS_extra = extra;
  return true;
}
