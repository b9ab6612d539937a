/*
 * Each call opens the option key for itself and closes it before returning, so no handle is shared
 * between calls.
 */
#include "srv_option_store.h"

#include "registry/reg_api.h"
#include "srv_options.h"

using zelnor::platform::kErrorSuccess;
using zelnor::platform::RegKey;
using zelnor::platform::RegRoot;

bool SrvReadCursorFix(std::optional<uint32_t>* value) {
  RegKey key;
  // On failure the caller's *value is left as it was.
  if (key.Create(RegRoot::CurrentUser, kSrvOptionKey) != kErrorSuccess) return false;
  *value = SrvReadDword(key, "adv_cursor_fix");
  key.Close();
  return true;
}

bool SrvWriteCursorFix(uint32_t value) {
  RegKey key;
  if (key.Create(RegRoot::CurrentUser, kSrvOptionKey) != kErrorSuccess) return false;
  SrvWriteDword(key, "adv_cursor_fix", value);
  key.Close();
  return true;
}
