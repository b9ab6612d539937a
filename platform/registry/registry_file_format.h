// Text form of one registry key's values, as in a .reg file:
//   "log_area"=dword:ffffffff        REG_DWORD
//   "name"="text"                    REG_SZ, UTF-8 with \\ \" \n \r \t \uXXXX escapes
//   "blob"=hex:01,02                 REG_BINARY
//   "other"=hex(7):61,00,00,00       any other type, or data the forms above can't hold
//   @="..."                          the key's unnamed value
// Blank lines and lines starting with ';' or '[' are ignored. The file is outside bytes
// (users edit it): a line that can't be read is reported and left out, never trusted.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "registry/registry.h"

namespace zelnor::platform::regfile {

struct NamedValue {
  std::string name;  // UTF-8
  RegValue value;
  bool operator==(const NamedValue&) const = default;
};

struct KeyValues {
  std::vector<NamedValue> values;  // in file order; names unique

  const NamedValue* Find(std::string_view name) const;
  // Replaces a value of that name in place, else appends.
  void Set(std::string_view name, const RegValue& value);
  bool Erase(std::string_view name);
};

struct SkippedLine {
  size_t line;         // 1-based
  const char* reason;  // static text
};

// A later line of the same name replaces an earlier one, as a .reg import does.
KeyValues ParseKeyFile(std::string_view text, std::vector<SkippedLine>* skipped);

// `title` (the key's full name) goes into the [..] line; it is not read back.
std::string SerializeKeyFile(const KeyValues& key, std::string_view title);

// True when the name can be written to and read back from a key file (valid UTF-8).
bool IsValidValueName(std::string_view name);

// REG_SZ data as Windows keeps it: UTF-16LE with a terminating zero.
std::vector<uint8_t> StringData(std::u16string_view text);

}  // namespace zelnor::platform::regfile
