// Small pieces the request files share; not part of the library's interface.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <type_traits>

#include "velmar/velmar_protocol.h"
#include "zelnor/utf16.h"

// A record read from a payload that may be shorter than it: the missing bytes read as 0.
template <class Record>
Record SrvReadPadded(const uint8_t* payload, size_t length) {
  static_assert(std::is_trivially_copyable_v<Record> && std::alignment_of_v<Record> == 1);
  Record record;
  std::memset(&record, 0, sizeof record);
  if (payload != nullptr) std::memcpy(&record, payload, std::min(length, sizeof record));
  return record;
}

// A length from the wire, in UTF-16 units, clamped to 0..64.
inline size_t SrvClampUnits(int64_t units) { return static_cast<size_t>(std::clamp<int64_t>(units, 0, 64)); }

// length units of a 64-unit text field, up to the first NUL.
template <class Record>
std::u16string SrvFieldText(const Record& record, size_t fieldOffset, size_t fieldUnits, int64_t length) {
  std::u16string text = VelmarGetText(record, fieldOffset, fieldUnits, SrvClampUnits(length));
  if (size_t nul = text.find(u'\0'); nul != std::u16string::npos) text.resize(nul);
  return text;
}

// The log's wide text ("%s" of WriteLog).
inline std::wstring SrvWide(std::u16string_view text) { return zelnor::Utf8ToWide(zelnor::Utf16ToUtf8(text)); }

// SET_DEVICE's fields in one line, logged by SetDeviceInfo and by the dumps.
void SrvLogClientInfo(const wchar_t* function, const REQUEST_CLIENT_INFO& info);
