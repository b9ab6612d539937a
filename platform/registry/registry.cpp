// Typed helpers and the process's registry.
#include "registry/registry.h"
#include "registry/registry_file_format.h"

#include <dbgout/dbgout.h>

#include "common/platform_env.h"
#include "registry/registry_files_internal.h"

namespace zelnor::platform {

std::optional<uint32_t> Registry::GetDword(RegRoot root, std::string_view key, std::string_view name) {
  RegValue v;
  // A value of another type counts as absent and is never converted: a REG_SZ holding "42" gives
  // nullopt here.
  if (GetValue(root, key, name, &v) != RegStatus::Ok || v.type != kRegDword) return std::nullopt;
  // A key file may hold hex(4):01,02, so the type alone doesn't promise the four bytes read below.
  if (v.data.size() != 4) {
    DBGOUT(DBG_GENERAL, DBG_WARN, L"\"%S\" is a REG_DWORD of %d bytes", std::string(name).c_str(),
           static_cast<int>(v.data.size()));
    return std::nullopt;
  }
  // Little-endian, so 2a 00 00 00 gives 42. The top byte is widened to uint32_t first, because
  // uint8_t promotes to int and a byte of 0x80 or more would shift into the sign bit.
  return v.data[0] | (v.data[1] << 8) | (v.data[2] << 16) | (static_cast<uint32_t>(v.data[3]) << 24);
}

std::optional<std::u16string> Registry::GetString(RegRoot root, std::string_view key, std::string_view name) {
  RegValue v;
  if (GetValue(root, key, name, &v) != RegStatus::Ok || v.type != kRegSz) return std::nullopt;
  std::u16string s;
  s.reserve(v.data.size() / 2);
  // The bound i + 1 leaves out a lone last byte, so 41 00 42 gives just "A".
  for (size_t i = 0; i + 1 < v.data.size(); i += 2) {
    s.push_back(static_cast<char16_t>(v.data[i] | (v.data[i + 1] << 8)));
  }
  // Data written by others may lack the terminator.
  if (!s.empty() && s.back() == u'\0') s.pop_back();
  return s;
}

std::optional<std::vector<uint8_t>> Registry::GetBinary(RegRoot root, std::string_view key, std::string_view name) {
  RegValue v;
  if (GetValue(root, key, name, &v) != RegStatus::Ok || v.type != kRegBinary) return std::nullopt;
  return std::move(v.data);
}

RegStatus Registry::SetDword(RegRoot root, std::string_view key, std::string_view name, uint32_t v) {
  RegValue value{kRegDword, {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
                             static_cast<uint8_t>(v >> 24)}};
  return SetValue(root, key, name, value);
}

RegStatus Registry::SetString(RegRoot root, std::string_view key, std::string_view name, std::u16string_view v) {
  // StringData appends the terminating zero that GetString takes off again: u"ab" is stored as six
  // bytes and read back as two units.
  return SetValue(root, key, name, RegValue{kRegSz, regfile::StringData(v)});
}

RegStatus Registry::SetBinary(RegRoot root, std::string_view key, std::string_view name, const std::vector<uint8_t>& v) {
  return SetValue(root, key, name, RegValue{kRegBinary, v});
}

namespace {

std::unique_ptr<Registry> CreateProcessRegistry() {
  if (ChooseBackend("REGISTRY") == Backend::Sim) {
    DBGOUT(DBG_GENERAL, DBG_INFO, L"registry: sim backend");
    return CreateSimRegistry();
  }
  std::string folder = ZelnorHome() + "/registry";
  DBGOUT(DBG_GENERAL, DBG_INFO, L"registry: files under %S", folder.c_str());
  return CreateFileRegistry(folder);
}

}  // namespace

Registry& GetRegistry() {
  // A function-local static is initialised once even when several threads arrive together, so they
  // share one backend, and the choice made then holds until the process ends.
  static const std::unique_ptr<Registry> registry = CreateProcessRegistry();
  return *registry;
}

}  // namespace zelnor::platform
