// The registry as the Win32 calls see it, for code written against RegCreateKeyExW and its
// kin: an open key, values queried into a caller's buffer, Windows error codes as results.
// A RegKey is a name, not a lock: another writer may change or remove the key meanwhile, and
// every call then answers as Windows does for a deleted key (ERROR_FILE_NOT_FOUND).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "registry/registry.h"

namespace zelnor::platform {

// Windows error codes the calls give.
inline constexpr long kErrorSuccess = 0;
inline constexpr long kErrorFileNotFound = 2;
inline constexpr long kErrorInvalidHandle = 6;
inline constexpr long kErrorInvalidParameter = 87;
inline constexpr long kErrorMoreData = 234;
inline constexpr long kErrorRegistryIoFailed = 1016;

// RegCreateKeyExW's disposition.
inline constexpr uint32_t kRegCreatedNewKey = 1;
inline constexpr uint32_t kRegOpenedExistingKey = 2;

class RegKey {
 public:
  explicit RegKey(Registry& registry = GetRegistry()) : registry_(registry) {}

  // RegCreateKeyExW: opens the key, creating it and its parents when missing;
  // `disposition` (may be null) tells which.
  long Create(RegRoot root, std::string_view key, uint32_t* disposition = nullptr);
  // RegOpenKeyExW: kErrorFileNotFound when the key is missing.
  long Open(RegRoot root, std::string_view key);
  // RegCloseKey; further calls give kErrorInvalidHandle.
  void Close() { open_ = false; }
  bool IsOpen() const { return open_; }

  // RegQueryValueExW. `type` and `data` may be null. With `data` null, *size becomes the
  // value's size; with a buffer of *size bytes too small, *size becomes the size needed and
  // the result is kErrorMoreData, the buffer untouched; else the bytes are copied and *size
  // is their count. kErrorFileNotFound when the value is missing.
  long QueryValue(std::string_view name, uint32_t* type, void* data, uint32_t* size) const;
  // RegSetValueExW: the bytes as given; REG_SZ gets no terminator added.
  long SetValue(std::string_view name, uint32_t type, const void* data, uint32_t size) const;
  // RegDeleteValueW: kErrorFileNotFound when the value is missing.
  long DeleteValue(std::string_view name) const;

 private:
  Registry& registry_;
  RegRoot root_ = RegRoot::CurrentUser;
  std::string key_;
  bool open_ = false;
};

// The first line of FormatMessageW's text for a code RegKey gives, or null for another code.
const char* RegErrorText(long code);

// The Run value "Velmar" (kAutostartValueName) as both PC programs keep it in the open Run key.
// Its presence, not its text, means the program starts with the session: kErrorSuccess when
// it is there, whatever its length, else the query's error.
long QueryRunValue(const RegKey& runKey);
// Its data for the program at programPath (UTF-8): the path, at most 1024 UTF-16 units, then
// " -startup", as REG_SZ bytes without a terminator.
std::vector<uint8_t> RunValueData(std::string_view programPath);

}  // namespace zelnor::platform
