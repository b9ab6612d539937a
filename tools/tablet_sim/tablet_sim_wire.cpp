#include "tablet_sim_wire.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <utility>

namespace tablet_sim {

namespace {

constexpr uint8_t kSrvFlagsKnown = kSrvFlagNoVirtualDisplay | kSrvFlagExtend2 | kSrvFlagUsb | kSrvFlagServerInfo;

bool AllZero(const uint8_t* bytes, size_t size) {
  return std::all_of(bytes, bytes + size, [](uint8_t b) { return b == 0; });
}

template <class Record>
bool RecordIsZero(const Record& record) {
  return AllZero(reinterpret_cast<const uint8_t*>(&record), sizeof record);
}

std::string Format(const char* fmt, auto... args) {
  char text[512];
  std::snprintf(text, sizeof text, fmt, args...);
  return text;
}

// Why the bytes at a position cannot start a packet; empty when they can (so far).
std::string HeadProblem(const uint8_t* b, size_t avail) {
  if (avail >= 2 && (b[0] != 0x01 || b[1] != 0x02)) return Format("protocol bytes %02x %02x", b[0], b[1]);
  if (avail >= 1 && b[0] != 0x01) return Format("protocol byte %02x", b[0]);
  if (avail >= 4) {
    const uint16_t major = VelmarLoad<uint16_t>(b + 2);
    if (major >= VELMAR_MAJOR_MAX) return Format("major type %u", unsigned{major});
  }
  if (avail >= VELMAR_HEADER_SIZE) {
    const uint32_t length = VelmarLoad<uint32_t>(b + 6);
    if (length > Framer::kMaxPayload) return Format("length %u", length);
  }
  return {};
}

// The text of a name field: the code units before the first zero, and whether every unit
// after it is zero.
void CheckNameField(const char16_t* units, size_t fieldUnits, size_t nameLength, const std::string& what,
                    std::vector<std::string>* problems) {
  if (nameLength > fieldUnits) {
    problems->push_back(Format("%s: name length %zu is above the field's %zu units", what.c_str(), nameLength,
                               fieldUnits));
    return;
  }
  for (size_t i = nameLength; i < fieldUnits; ++i) {
    char16_t unit;
    std::memcpy(&unit, reinterpret_cast<const uint8_t*>(units) + i * 2, 2);
    if (unit != 0) {
      problems->push_back(Format("%s: unit %zu after the name of %zu units is not zero", what.c_str(), i,
                                 nameLength));
      return;
    }
  }
}

// Copies the whole record; false, with the problem, for any other size.
template <class Record>
bool ReadWhole(std::span<const uint8_t> bytes, const char* name, Record* out, std::vector<std::string>* problems) {
  if (bytes.size() != sizeof(Record)) {
    problems->push_back(Format("%s is %zu bytes, expected %zu", name, bytes.size(), sizeof(Record)));
    return false;
  }
  std::memcpy(out, bytes.data(), sizeof(Record));
  return true;
}

// A display record of either form as the tablet keeps it.
template <class Entry>
ServerDisplay DisplayOf(size_t index, const Entry& entry, std::u16string name) {
  ServerDisplay display;
  display.entry = index;
  display.monitorIndex = entry.monitorIndex;
  display.name = std::move(name);
  display.x = entry.x;
  display.y = entry.y;
  display.width = entry.width;
  display.height = entry.height;
  return display;
}

}  // namespace

const char* ProfileName(Profile profile) { return profile == Profile::kServer ? "srv" : "core"; }

std::string DiscoveryProbe(Profile profile) {
  std::string probe = VELMAR_DISCOVERY_PROBE;
  if (profile == Profile::kServer) probe.push_back('\0');
  return probe;
}

Framer::Head Framer::Judge(size_t at) const {
  const size_t avail = buffer_.size() - at;
  if (!HeadProblem(buffer_.data() + at, avail).empty()) return Head::kInvalid;
  return avail < VELMAR_HEADER_SIZE ? Head::kNeedMore : Head::kValid;
}

void Framer::Feed(std::span<const uint8_t> bytes, std::vector<Packet>* packets, std::vector<std::string>* problems) {
  // Consumed bytes are dropped only now and then, so that a large frame arriving in many
  // reads is not moved once per read.
  if (start_ == buffer_.size()) {
    buffer_.clear();
    start_ = 0;
  } else if (start_ > buffer_.size() / 2) {
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(start_));
    start_ = 0;
  }
  buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());

  while (Pending() > 0) {
    const Head head = Judge(start_);
    if (head == Head::kNeedMore) break;
    if (head == Head::kInvalid) {
      size_t next = start_ + 1;
      while (next < buffer_.size() && Judge(next) == Head::kInvalid) ++next;
      const std::span<const uint8_t> skipped(buffer_.data() + start_, next - start_);
      problems->push_back(Format("skipped %zu bytes that do not start a packet (%s): %s", skipped.size(),
                                 HeadProblem(skipped.data(), Pending()).c_str(), HexBytes(skipped).c_str()));
      start_ = next;
      continue;
    }
    VELMAR_HEADER header;
    VelmarReadHeader(buffer_.data() + start_, Pending(), &header);
    if (Pending() < VELMAR_HEADER_SIZE + header.message_length) break;
    Packet packet;
    packet.header = header;
    const uint8_t* payload = buffer_.data() + start_ + VELMAR_HEADER_SIZE;
    packet.payload.assign(payload, payload + header.message_length);
    packets->push_back(std::move(packet));
    start_ += VELMAR_HEADER_SIZE + header.message_length;
  }
}

std::vector<std::string> CheckBroadcastReply(std::span<const uint8_t> bytes, DiscoveryReply* out, Profile profile) {
  std::vector<std::string> problems;
  out->bytes.assign(bytes.begin(), bytes.end());
  if (bytes.size() != sizeof(BROADCAST_DATA)) {
    problems.push_back(Format("reply is %zu bytes, expected %zu", bytes.size(), sizeof(BROADCAST_DATA)));
  }
  if (bytes.size() >= 2 && (bytes[0] != VELMAR_BROADCAST_MAGIC0 || bytes[1] != VELMAR_BROADCAST_MAGIC1)) {
    problems.push_back(Format("reply starts %02x %02x, expected 02 01", bytes[0], bytes[1]));
  }
  if (bytes.size() >= offsetof(BROADCAST_DATA, OS_type)) {
    constexpr size_t kUnits = std::size(BROADCAST_DATA{}.computerName);
    const uint8_t* field = bytes.data() + offsetof(BROADCAST_DATA, computerName);
    std::u16string units(kUnits, u'\0');
    std::memcpy(units.data(), field, kUnits * sizeof(char16_t));
    const size_t length = units.find(u'\0');
    if (length == std::u16string::npos) {
      problems.push_back("computer name fills all 16 units; its last unit must be zero");
      out->computerName = units;
    } else {
      out->computerName = units.substr(0, length);
      for (size_t i = length; i < kUnits; ++i) {
        if (units[i] != 0) {
          problems.push_back(Format("computer name of %zu units is not zero-filled: unit %zu is %04x", length, i,
                                    unsigned{units[i]}));
          break;
        }
      }
    }
  }
  if (bytes.size() >= sizeof(BROADCAST_DATA)) {
    const auto data = VelmarLoad<BROADCAST_DATA>(bytes.data());
    out->osType = data.OS_type;
    out->osMajor = data.OS_ver_major;
    out->osMinor = data.OS_ver_minor;
    out->osExtra = data.OS_extra;
    if (data.OS_type != VELMAR_OS_TYPE_WINDOWS) {
      problems.push_back(Format("OS type %u, expected 0 (Windows)", unsigned{data.OS_type}));
    }
    if (profile == Profile::kServer && (data.OS_extra & ~kSrvFlagsKnown) != 0) {
      problems.push_back(Format("server flags %02x: bits above bit 3 are set", unsigned{data.OS_extra}));
    }
  }
  out->problems = problems;
  return problems;
}

std::vector<std::string> CheckResponseResult(const VELMAR_RESPONSE_RESULT& response, uint16_t minor, Profile profile) {
  std::vector<std::string> problems;
  const uint8_t result = response.result;
  const int32_t error = response.error;
  if (result != RESULT_SUCCESS && result != RESULT_FAILURE) problems.push_back(Format("result %u", unsigned{result}));
  if (result == RESULT_SUCCESS && error != VELMAR_ERROR_NONE) {
    problems.push_back(Format("success with error code %d", error));
  }
  if (profile == Profile::kCore) {
    const bool known = error == VELMAR_ERROR_NONE || error == VELMAR_ERROR_CONNECTION_CODE_MISMATCH ||
                       error == VELMAR_ERROR_VIRTUAL_DISPLAY || error == VELMAR_ERROR_OTHER_DEVICE_CONNECTED ||
                       (error >= VELMAR_ERROR_ZELNOR_GENERAL && error <= VELMAR_ERROR_ZELNOR_LAST);
    if (!known) problems.push_back(Format("error code %d is not one the PC sends", error));
    return problems;
  }
  if (result != RESULT_FAILURE) return problems;
  if (minor == VELMAR_MINOR_SET_DEVICE || minor == VELMAR_MINOR_STOP || minor == VELMAR_MINOR_CANCEL) {
    problems.push_back(Format("refused with error %d; the server always grants %s", error,
                              VelmarMinorTypeName(VELMAR_MAJOR_REQUEST, minor)));
  } else if (error != kSrvErrorRefused && !(minor == VELMAR_MINOR_CONFIRMATION && error == kSrvErrorUserRefused)) {
    problems.push_back(Format("error code %d is not one the server sends for %s", error,
                              VelmarMinorTypeName(VELMAR_MAJOR_REQUEST, minor)));
  }
  return problems;
}

std::string SrvFlagsText(uint8_t flags) {
  static constexpr std::pair<uint8_t, const char*> kNames[] = {{kSrvFlagNoVirtualDisplay, "no virtual display"},
                                                               {kSrvFlagExtend2, "extend2"},
                                                               {kSrvFlagUsb, "usb"},
                                                               {kSrvFlagServerInfo, "server information"}};
  std::string text;
  for (const auto& [bit, name] : kNames) {
    if ((flags & bit) != 0) text += (text.empty() ? "" : ", ") + std::string(name);
  }
  if ((flags & ~kSrvFlagsKnown) != 0) {
    text += (text.empty() ? "" : ", ") + Format("unknown %02x", flags & ~kSrvFlagsKnown);
  }
  return text.empty() ? "none" : text;
}

std::vector<std::string> CheckPcSetInfo(std::span<const uint8_t> bytes, ServerInfo* out) {
  std::vector<std::string> problems;
  *out = ServerInfo{};
  PC_SET_INFO info;
  if (!ReadWhole(bytes, "PC_SET_INFO", &info, &problems)) return problems;
  out->autoTilt = info.AutoTilt;
  out->screenMode = info.ScreenMode;
  out->monitorCount = info.monitorCount;
  out->totalWidth = info.TotalWidth;
  out->totalHeight = info.TotalHeight;
  out->osType = info.OS_type;
  out->osMajor = info.OS_ver_major;
  out->osMinor = info.OS_ver_minor;
  out->osExtra = info.OS_extra;

  if (info.alwaysOne != 1) problems.push_back(Format("byte 3 is %u, expected 1", unsigned{info.alwaysOne}));
  if (!RecordIsZero(info.reserved1)) problems.push_back("bytes 1 and 2 are not zero");
  if (!RecordIsZero(info.reserved2)) problems.push_back("bytes 1311 to 1414 are not zero");
  if (info.monitorCount > VELMAR_PC_SET_INFO_DISPLAYS) {
    problems.push_back(Format("display count %u is above %zu", unsigned{info.monitorCount},
                              VELMAR_PC_SET_INFO_DISPLAYS));
  }

  bool anyVext = false;
  for (size_t i = 0; i < VELMAR_PC_SET_INFO_DISPLAYS; ++i) {
    const PC_SET_DISPLAY_INFO entry = info.displayInfo[i];
    const PC_SET_DISPLAY_INFO_EX entryEx = info.displayInfoEx[i];
    const bool shortZero = RecordIsZero(entry);
    const bool longZero = RecordIsZero(entryEx);
    if (shortZero && longZero) continue;
    if (shortZero != longZero) {
      problems.push_back(Format("entry %zu: the %s form is empty, the other is not", i, shortZero ? "short" : "long"));
      continue;
    }
    if (i > info.monitorCount) {
      problems.push_back(Format("entry %zu is filled beyond the display count %u", i, unsigned{info.monitorCount}));
    }
    const std::string what = Format("entry %zu", i);
    CheckNameField(entry.monitorName, VELMAR_NAME_UNITS, entry.nameLength, what + " short", &problems);
    CheckNameField(entryEx.monitorName, VELMAR_NAME_UNITS, entryEx.nameLength, what + " long", &problems);

    ServerDisplay display = DisplayOf(
        i, entryEx, VelmarGetText(entryEx, VELMAR_TEXT(PC_SET_DISPLAY_INFO_EX, monitorName), entryEx.nameLength));

    const std::u16string shortName =
        VelmarGetText(entry, VELMAR_TEXT(PC_SET_DISPLAY_INFO, monitorName), entry.nameLength);
    if (entry.monitorIndex != entryEx.monitorIndex || entry.nameLength != entryEx.nameLength ||
        shortName != display.name || entry.x != entryEx.x || entry.y != entryEx.y ||
        entry.width != static_cast<uint16_t>(entryEx.width) || entry.height != static_cast<uint16_t>(entryEx.height)) {
      problems.push_back(what + ": the short and the long form differ");
    }
    if (entryEx.alwaysOne != 1) problems.push_back(Format("%s: long form's constant is %u, expected 1", what.c_str(),
                                                         entryEx.alwaysOne));
    if (!RecordIsZero(entryEx.reserved)) problems.push_back(what + ": the long form's last 100 bytes are not zero");
    if (entryEx.monitorIndex == VELMAR_TOTAL_SCREEN_INDEX) {
      problems.push_back(what + ": the total screen is described; its entry must stay zero");
    }
    if (display.name.starts_with(VELMAR_VEXT_PREFIX)) anyVext = true;
    out->displays.push_back(std::move(display));
  }

  // The total screen takes a place in the list but no entry: with ten displays or more it may
  // be among the first nine, leaving eight entries for a count of nine.
  const size_t filled = out->displays.size();
  const size_t count = info.monitorCount;
  if (filled > count || (filled < count && !(count == VELMAR_PC_SET_INFO_DISPLAYS && filled + 1 == count))) {
    problems.push_back(Format("display count %zu, but %zu entries are filled", count, filled));
  }
  if (anyVext != ((info.OS_extra & VELMAR_SRV_OS_EXTRA_EXTEND_MONITOR) != 0)) {
    problems.push_back(Format("OS_extra %02x: its extend-monitor bit does not match the [VEXT] names",
                              unsigned{info.OS_extra}));
  }
  return problems;
}

std::vector<std::string> CheckSrvSettingInfo(std::span<const uint8_t> bytes, ServerInfo* out) {
  std::vector<std::string> problems;
  *out = ServerInfo{};
  out->fromServer = true;
  __SRV_SETTING_INFO info;
  if (!ReadWhole(bytes, "__SRV_SETTING_INFO", &info, &problems)) return problems;
  out->autoTilt = info.tilt;
  out->touch = info.touch;
  out->displayMode = info.displayMode;
  out->streamingMode = info.streamingMode;
  out->imgQuality = info.imgQuality;
  out->monitorCount = info.monitorCount;
  out->totalWidth = info.totalWidth;
  out->totalHeight = info.totalHeight;
  out->osType = info.OS_type;
  out->osMajor = info.OS_ver_major;
  out->osMinor = info.OS_ver_minor;
  out->osExtra = info.srvFlags;

  if (info.displayMode > 3) problems.push_back(Format("display mode %u is above 3", unsigned{info.displayMode}));
  if (info.streamingMode > 2) problems.push_back(Format("streaming mode %u is above 2", unsigned{info.streamingMode}));
  if (info.imgQuality < 1 || info.imgQuality > 3) {
    problems.push_back(Format("image quality %u is not 1, 2 or 3", unsigned{info.imgQuality}));
  }
  if (info.OS_type != VELMAR_OS_TYPE_WINDOWS) {
    problems.push_back(Format("OS type %u, expected 0 (Windows)", unsigned{info.OS_type}));
  }
  if ((info.srvFlags & kSrvFlagServerInfo) == 0) {
    problems.push_back(Format("flags %02x: bit 3 is not set", unsigned{info.srvFlags}));
  }
  if ((info.srvFlags & ~kSrvFlagsKnown) != 0) {
    problems.push_back(Format("flags %02x: bits above bit 3 are set", unsigned{info.srvFlags}));
  }
  if (info.monitorCount > kSrvMaxMonitorRecords) {
    problems.push_back(Format("display count %u is above %d", unsigned{info.monitorCount}, kSrvMaxMonitorRecords));
  }
  for (size_t i = 0; i < static_cast<size_t>(kSrvMaxMonitorRecords); ++i) {
    const __SRV_MONITOR_RECORD record = info.monitors[i];
    if (i >= info.monitorCount) {
      if (!RecordIsZero(record)) {
        problems.push_back(
            Format("record %zu is beyond the display count %u and not zero", i, unsigned{info.monitorCount}));
      }
      continue;
    }
    CheckNameField(record.name, std::size(record.name), record.nameLength, Format("record %zu", i), &problems);
    out->displays.push_back(
        DisplayOf(i, record, VelmarGetText(record, VELMAR_TEXT(__SRV_MONITOR_RECORD, name), record.nameLength)));
  }
  // Each display has its own monitor index, below the count (the primary's 0 may sit in any
  // record when the virtual display was primary).
  std::vector<bool> indexSeen(kSrvMaxMonitorRecords, false);
  const size_t listed = std::min<size_t>(info.monitorCount, kSrvMaxMonitorRecords);
  for (size_t i = 0; i < listed; ++i) {
    const uint16_t index = info.monitors[i].monitorIndex;
    if (index >= info.monitorCount || index >= kSrvMaxMonitorRecords) {
      problems.push_back(Format("record %zu: monitor index %u is not below the display count %u", i, unsigned{index},
                                unsigned{info.monitorCount}));
    } else if (indexSeen[index]) {
      problems.push_back(Format("record %zu: monitor index %u is another record's too", i, unsigned{index}));
    } else {
      indexSeen[index] = true;
    }
  }
  return problems;
}

std::string HexBytes(std::span<const uint8_t> bytes, size_t maxBytes) {
  std::string out;
  const size_t shown = std::min(bytes.size(), maxBytes);
  for (size_t i = 0; i < shown; ++i) out += Format(i == 0 ? "%02x" : " %02x", unsigned{bytes[i]});
  if (shown < bytes.size()) out += " ...";
  return out;
}

std::string PacketTypeName(uint16_t major, uint16_t minor) {
  const char* majorName = VelmarMajorTypeName(major);
  if (majorName == nullptr) return Format("major %u minor %u", unsigned{major}, unsigned{minor});
  // A response carries the minor type of its request.
  const char* minorName =
      VelmarMinorTypeName(major == VELMAR_MAJOR_RESPONSE ? unsigned{VELMAR_MAJOR_REQUEST} : unsigned{major}, minor);
  if (minorName == nullptr || std::strcmp(minorName, VELMAR_NO_MINOR_TYPE_NAME) == 0) {
    return Format("%s minor %u", majorName, unsigned{minor});
  }
  return Format("%s %s", majorName, minorName);
}

const char* PortTypeName(unsigned type) {
  static constexpr const char* kNames[] = {"usbc", "broadcast", "control", "data", "sound", "hid", "cursor"};
  return type < std::size(kNames) ? kNames[type] : "unknown";
}

}  // namespace tablet_sim
