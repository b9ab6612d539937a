// The Win32-shaped calls over the registry interface.
#include "registry/reg_api.h"

#include <cstring>

#include "zelnor/utf16.h"

namespace zelnor::platform {
namespace {

// Several statuses share one code: a missing key and a missing value both become
// kErrorFileNotFound, so callers cannot tell them apart. The return after the switch catches a
// value outside the listed ones.
long ToWin32(RegStatus s) {
  switch (s) {
    case RegStatus::Ok: return kErrorSuccess;
    case RegStatus::NoKey:
    case RegStatus::NoValue: return kErrorFileNotFound;
    case RegStatus::BadName:
    case RegStatus::WrongType: return kErrorInvalidParameter;
    case RegStatus::IoError: return kErrorRegistryIoFailed;
  }
  return kErrorRegistryIoFailed;
}

}  // namespace

// Closes first, so a failed call leaves the object closed instead of still naming its former key.
long RegKey::Create(RegRoot root, std::string_view key, uint32_t* disposition) {
  open_ = false;
  // Asked before CreateKey, since afterwards the key exists either way and the disposition could
  // not be told.
  const bool existed = registry_.KeyExists(root, key);
  if (long rc = ToWin32(registry_.CreateKey(root, key)); rc != kErrorSuccess) return rc;
  root_ = root;
  key_ = std::string(key);
  open_ = true;
  if (disposition) *disposition = existed ? kRegOpenedExistingKey : kRegCreatedNewKey;
  return kErrorSuccess;
}

long RegKey::Open(RegRoot root, std::string_view key) {
  open_ = false;
  if (!registry_.KeyExists(root, key)) return kErrorFileNotFound;
  root_ = root;
  key_ = std::string(key);
  open_ = true;
  return kErrorSuccess;
}

// Null data asks for type and size only. With a 10-byte value and *size 4, nothing is copied,
// *size becomes 10 and kErrorMoreData is returned, with *type already set; the caller can retry
// with a larger buffer.
long RegKey::QueryValue(std::string_view name, uint32_t* type, void* data, uint32_t* size) const {
  if (!open_) return kErrorInvalidHandle;
  if (data && !size) return kErrorInvalidParameter;
  RegValue v;
  if (long rc = ToWin32(registry_.GetValue(root_, key_, name, &v)); rc != kErrorSuccess) return rc;
  if (type) *type = v.type;
  const auto needed = static_cast<uint32_t>(v.data.size());
  if (data) {
    if (*size < needed) {
      *size = needed;
      return kErrorMoreData;
    }
    // An empty vector's data() may be null, which memcpy must not be given.
    if (needed) std::memcpy(data, v.data.data(), needed);
  }
  if (size) *size = needed;
  return kErrorSuccess;
}

long RegKey::SetValue(std::string_view name, uint32_t type, const void* data, uint32_t size) const {
  if (!open_) return kErrorInvalidHandle;
  // Null data is allowed with size 0 and stores an empty value of the given type.
  if (!data && size) return kErrorInvalidParameter;
  RegValue v{type, {}};
  if (size) {
    const auto* bytes = static_cast<const uint8_t*>(data);
    v.data.assign(bytes, bytes + size);
  }
  return ToWin32(registry_.SetValue(root_, key_, name, v));
}

long RegKey::DeleteValue(std::string_view name) const {
  if (!open_) return kErrorInvalidHandle;
  return ToWin32(registry_.DeleteValue(root_, key_, name));
}

// Null for a code not listed, so callers must check before printing. The texts are literals and
// are not to be freed.
const char* RegErrorText(long code) {
  switch (code) {
    case kErrorSuccess: return "The operation completed successfully.";
    case kErrorFileNotFound: return "The system cannot find the file specified.";
    case kErrorInvalidHandle: return "The handle is invalid.";
    case kErrorInvalidParameter: return "The parameter is incorrect.";
    case kErrorMoreData: return "More data is available.";
    case kErrorRegistryIoFailed:
      return "An I/O operation initiated by the registry failed unrecoverably. The registry could not read "
             "in, or write out, or flush, one of the files that contain the system's image of the registry.";
  }
  return nullptr;
}

// Passes no buffer, so success means just that the value exists; its content is not looked at.
long QueryRunValue(const RegKey& runKey) {
  uint32_t size = 0;
  return runKey.QueryValue(kAutostartValueName, nullptr, nullptr, &size);
}

// The path is cut to 1024 UTF-16 units before the switch is added, so " -startup" is never lost:
// at most 1024 + 9 = 1033 units.
std::vector<uint8_t> RunValueData(std::string_view programPath) {
  constexpr size_t kModulePathUnits = 1024;
  std::u16string command = zelnor::Utf8ToUtf16(programPath).substr(0, kModulePathUnits);
  command += u" -startup";
  return zelnor::Utf16LeBytes(command);
}

}  // namespace zelnor::platform
