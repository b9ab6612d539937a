/*
 * Keeps one process-wide list of error strings that callers append to, copy out and clear. A mutex
 * guards each access to the list; a recorded error also goes to the debug log before the lock is
 * taken.
 */
#include "port_errors.h"

#include <mutex>

#include "dbgout/dbgout.h"

namespace zelnor::displayport {
namespace {

struct ErrorList {
  std::mutex mutex;  // innermost
  std::vector<std::string> errors;
};

ErrorList& L() {
  static auto* list = new ErrorList;
  return *list;
}

}  // namespace

void RecordPortError(const std::string& what) {
  DBGOUT(DBG_DISP, DBG_ERR, L"display port: %S", what.c_str());
  std::lock_guard lock(L().mutex);
  L().errors.push_back(what);
}

std::vector<std::string> PortErrors() {
  std::lock_guard lock(L().mutex);
  return L().errors;
}

void ClearPortErrors() {
  std::lock_guard lock(L().mutex);
  L().errors.clear();
}

}  // namespace zelnor::displayport
