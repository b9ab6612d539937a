/*
 * Chooses the backend for named shared objects and supplies the name rules and prefix. A prefix
 * from the environment must pass the same check as an object name; otherwise one is derived from
 * the user id and a hash of the runtime folder's path.
 */
#include "shm/shm.h"

#include <dbgout/dbgout.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "common/platform_env.h"

namespace zelnor::platform {
namespace {

bool NameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
         c == '.';
}

}  // namespace

bool ShmNameValid(std::string_view name) {
  if (name.empty() || name.size() > 200) return false;
  for (char c : name) {
    if (!NameChar(c)) return false;
  }
  return true;
}

std::string ShmPrefix() {
  const char* fixed = std::getenv("ZELNOR_SHM_PREFIX");
  if (fixed && *fixed) {
    if (!ShmNameValid(fixed)) {
      // A bad override fails outright instead of falling back to the derived prefix.
      DBGOUT(DBG_GENERAL, DBG_ERR, L"ZELNOR_SHM_PREFIX \"%S\" is not a usable name", fixed);
      return "";
    }
    return fixed;
  }
  const std::string dir = RuntimeDir();
  if (dir.empty()) return "";
  // FNV-1a: short and stable; the uid keeps users apart even on equal folder names.
  uint64_t h = 14695981039346656037ull;
  // Bytes are read as unsigned, since a negative char would be sign-extended and change the hash.
  // The multiplication wraps modulo 2^64.
  for (unsigned char c : dir) {
    h ^= c;
    h *= 1099511628211ull;
  }
  char buf[64];
  std::snprintf(buf, sizeof(buf), "zelnor-%u-%016llx", static_cast<unsigned>(getuid()),
                static_cast<unsigned long long>(h));
  return buf;
}

std::unique_ptr<SharedObjects> CreateSharedObjects() {
  const bool sim = ChooseBackend("SHM") == Backend::Sim;
  static std::once_flag logged;
  std::call_once(logged, [sim] {
    DBGOUT(DBG_GENERAL, DBG_TRACE, L"named shared objects: %S", sim ? "sim (in-process)" : "POSIX shared memory");
  });
  return sim ? CreateSimSharedObjects() : CreatePosixSharedObjects();
}

}  // namespace zelnor::platform
