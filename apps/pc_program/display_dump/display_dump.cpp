#include "display_dump/display_dump.h"

#include "dbgout/dbgout.h"

namespace {

// The dump's lines in the debug log: the dump at DBG_INFO, the check's failures at DBG_ERR.
void ToDbgOut(const char* function, bool failure, const std::wstring& text) {
  DbgOut(DBG_UI, failure ? DBG_ERR : DBG_INFO, function, __LINE__, 0, L"%s", text.c_str());
}

}  // namespace

void DumpPathInfo(zelnor::platform::DisplayProvider& provider, const zelnor::platform::DisplayConfigPath& path) {
  DumpPathInfo(provider, path, ToDbgOut);
}

BOOL QVCheckPrimaryHasFreeSources(zelnor::platform::DisplayProvider& provider, char16_t* buffer) {
  return QVCheckPrimaryHasFreeSources(provider, buffer, ToDbgOut);
}

BOOL QVCheckPrimaryHasFreeSources(char16_t* buffer) {
  auto provider = zelnor::platform::CreateDisplayProvider();
  if (!provider) {
    // Nothing to dump and nothing to fill in, as without the configuration functions.
    g_arrSourceModeInfo.clear();
    g_arrTargetModeInfo.clear();
    return 0;
  }
  return QVCheckPrimaryHasFreeSources(*provider, buffer);
}
