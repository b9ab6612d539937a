// Load and unload of the library: its own copy of the debug log gets its names and levels.
#include <dbgout/dbgout.h>

namespace {

__attribute__((constructor)) void NxvdrDispAttach() {
  DlSetDebugParamProjectName("NXVDRDisp");
  DlSetDebugParamLogName("NXVDRDispLib");
  DlSetDebugParam(DBG_ALL, DBG_TRACE, DBG_TRACE);
}

// The names stay: a line written during the host's own teardown is filtered, not misnamed.
__attribute__((destructor)) void NxvdrDispDetach() { DlSetDebugParam(DBG_ALL, DBG_NONE, DBG_NONE); }

}  // namespace
