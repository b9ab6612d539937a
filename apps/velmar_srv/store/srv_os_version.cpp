/*
 * Compares the reported major and minor numbers each with its own minimum, so 6.1 passes the first
 * test alone.
 */
#include "srv_os_version.h"

#include "sysinfo/sysinfo.h"

bool CheckOSVersion_Win7() {
  const zelnor::platform::WinVersionProfile v = zelnor::platform::GetSysInfo().Version();
  return v.reportedMajor >= 6 && v.reportedMinor >= 1;
}

bool CheckOSVersion_Win8() {
  const zelnor::platform::WinVersionProfile v = zelnor::platform::GetSysInfo().Version();
  return v.reportedMajor >= 6 && v.reportedMinor >= 2;
}
