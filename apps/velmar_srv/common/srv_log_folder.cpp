// The log folder, apart from the writer: tests that keep the log in memory replace srv_log.cpp
// and still link this.
#include "dbgout/dbgout.h"
#include "srv_log.h"

std::string GetLogFolder() {
  std::string folder;
  if (DlGetLogFolder(&folder)) return folder;
  return "Quorvel/Zelnor Windows Server";
}
