// Internals of sysinfo shared by its backends and tests.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "sysinfo/sysinfo.h"

namespace zelnor::platform {

// The computer name Windows would show for a host name: the short name, upper-cased, at most
// 15 characters (the NetBIOS limit).
std::string ComputerNameFromHost(std::string_view host);

// The profile for a ZELNOR_WINVER value; null or empty gives the default (6.1), an unknown
// value is logged and gives the default.
WinVersionProfile ProfileFromWinVer(const char* value);

// Real backend: profile from ZELNOR_WINVER read once, host name from uname.
std::unique_ptr<SysInfo> CreateLinuxSysInfo();

// Sim backend: the process's one instance, and whether it is in use.
SysInfo& SimSysInfo();
bool SimSysInfoActive();

}  // namespace zelnor::platform
