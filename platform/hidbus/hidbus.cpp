#include "hidbus/hidbus.h"

#include <dbgout/dbgout.h>

#include <cstring>

#include "devio/devio.h"
#include "zelnor/utf16.h"

namespace zelnor::platform::hidbus {
namespace {

constexpr char16_t kMonitorPrefix[] = u"\\\\?\\DISPLAY#RANDR#";
constexpr char16_t kMonitorClass[] = u"#{e6f07b5f-ee97-4a90-b076-33f57bf4eaa7}";

char16_t Upper(char16_t c) { return (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - u'a' + u'A') : c; }

bool StartsWithNoCase(const std::u16string& s, const std::u16string& prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i)
    if (Upper(s[i]) != Upper(prefix[i])) return false;
  return true;
}

bool OutputChar(char16_t c) {
  return (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') || c == u'-' || c == u'_' || c == u'.';
}

}  // namespace

std::u16string MonitorInterfacePath(const std::string& outputName) {
  return kMonitorPrefix + zelnor::Utf8ToUtf16(outputName) + kMonitorClass;
}

std::string OutputFromMonitorInterfacePath(const std::u16string& path) {
  if (!StartsWithNoCase(path, kMonitorPrefix)) return {};
  const size_t start = std::char_traits<char16_t>::length(kMonitorPrefix);
  const size_t end = path.find(u'#', start);
  if (end == std::u16string::npos || end == start) return {};
  if (!StartsWithNoCase(path.substr(end), kMonitorClass) ||
      path.size() != end + std::char_traits<char16_t>::length(kMonitorClass))
    return {};
  std::string out;
  for (size_t i = start; i < end; ++i) {
    const char16_t c = Upper(path[i]);
    if (!OutputChar(c)) return {};
    out += static_cast<char>(c);
  }
  return out;
}

NXVDRBUS_TOUCH_DEVICE MakeTouchDevice(const std::string& outputName) {
  NXVDRBUS_TOUCH_DEVICE rec;
  std::memset(&rec, 0, sizeof rec);
  const std::u16string touch = u"20-" + zelnor::Utf8ToUtf16(kTouchInterfacePath);
  const std::u16string monitor = MonitorInterfacePath(outputName);
  // Each field keeps at most 255 characters and its terminator.
  for (size_t i = 0; i < touch.size() && i < 255; ++i) rec.TouchInterface[i] = touch[i];
  for (size_t i = 0; i < monitor.size() && i < 255; ++i) rec.MonitorInterface[i] = monitor[i];
  return rec;
}

std::u16string FieldText(const NXVDRBUS_WCHAR (&field)[512]) {
  std::u16string out;
  for (size_t i = 0; i < 256 && field[i] != 0; ++i) out += field[i];
  return out;
}

bool ParseRecords(const uint8_t* data, size_t len, std::vector<RecordedReport>* out) {
  size_t at = 0;
  while (at < len) {
    NXVDRBUS_RECORD_HEADER h;
    if (len - at < sizeof h) return false;
    std::memcpy(&h, data + at, sizeof h);
    at += sizeof h;
    if (len - at < h.Length) return false;
    RecordedReport r;
    r.sequence = h.Sequence;
    r.timeNs = h.TimeNs;
    r.code = h.IoControlCode;
    r.bytes.assign(data + at, data + at + h.Length);
    at += h.Length;
    out->push_back(std::move(r));
  }
  return true;
}

int ReadReports(intptr_t handle, uint64_t from, std::vector<RecordedReport>* out) {
  out->clear();
  std::vector<uint8_t> buf(devio::kMaxTransfer);
  for (;;) {
    uint32_t got = 0;
    if (!devio::DeviceIoControl(handle, NXVDRBUS_IOCTL_READ_REPORTS, &from, sizeof from, buf.data(),
                                static_cast<uint32_t>(buf.size()), &got)) {
      const uint32_t err = devio::LastError();
      DBGOUT(DBG_HID, DBG_ERR, L"ReadReports: READ_REPORTS failed, error %u", err);
      return -static_cast<int>(err);
    }
    const size_t before = out->size();
    if (!ParseRecords(buf.data(), got, out)) {
      DBGOUT(DBG_HID, DBG_ERR, L"ReadReports: malformed reply of %u bytes", got);
      return -static_cast<int>(devio::kErrorGenFailure);
    }
    if (out->size() == before) return 0;
    from = out->back().sequence + 1;
  }
}

int GetStatus(intptr_t handle, NXVDRBUS_STATUS* out) {
  uint32_t got = 0;
  if (!devio::DeviceIoControl(handle, NXVDRBUS_IOCTL_GET_STATUS, nullptr, 0, out, sizeof *out, &got) ||
      got != sizeof *out) {
    const uint32_t err = got != sizeof *out ? devio::kErrorGenFailure : devio::LastError();
    DBGOUT(DBG_HID, DBG_ERR, L"GetStatus: GET_STATUS failed, error %u", err);
    return -static_cast<int>(err);
  }
  return 0;
}

}  // namespace zelnor::platform::hidbus
