/*
 * Answers the settings' Windows version test from the shared system profile.
 */
#include "settings/windows_version.h"

#include "sysinfo/sysinfo.h"

bool IsWindowsVersionOrGreater(uint16_t major, uint16_t minor, uint16_t spMajor) {
  return zelnor::platform::GetSysInfo().IsAtLeast(major, minor, spMajor);
}
