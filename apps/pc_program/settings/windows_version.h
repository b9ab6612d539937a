// The Windows version test the settings use, on platform/sysinfo's profile (ZELNOR_WINVER).
#pragma once

#include <cstdint>

// VerifyVersionInfo's "greater or equal" on major, minor and service pack major.
bool IsWindowsVersionOrGreater(uint16_t major, uint16_t minor, uint16_t spMajor);
