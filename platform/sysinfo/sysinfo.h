// What the system asks Windows about itself: the version (as an emulated profile), the
// edition and the computer name.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace zelnor::platform {

struct WinVersionProfile {
  uint32_t major = 6, minor = 1, build = 7601;
  uint16_t spMajor = 1, spMinor = 0;
  // What the plain version query reports: Windows 8.1 and later report 6.2 to programs
  // that do not declare them, which is why the core probes upwards.
  uint32_t reportedMajor = 6, reportedMinor = 1;
  uint8_t productType = 1;          // VER_NT_WORKSTATION 1, DOMAIN_CONTROLLER 2, SERVER 3
  bool hasProductInfo = true;       // GetProductInfo exists (Vista and later)
  uint32_t productInfo = 0x30;      // GetProductInfo edition, PRODUCT_PROFESSIONAL
};

class SysInfo {
 public:
  virtual ~SysInfo() = default;
  virtual WinVersionProfile Version() = 0;
  // Upper-cased short host name, at most 15 characters; empty on failure.
  virtual std::string ComputerName() = 0;

  // VerifyVersionInfo on major, minor and service pack, each "greater or equal".
  bool IsAtLeast(uint32_t major, uint32_t minor, uint16_t spMajor = 0, uint16_t spMinor = 0);
};

// Real: the profile from ZELNOR_WINVER ("6.1" default, "5.1", "6.0", "6.2", "6.3", "10.0") and the
// host name from uname. Sim: whatever SetSimProfile/SetSimComputerName last set.
SysInfo& GetSysInfo();

// Sim backend controls (tests). They switch the process to the sim backend, which otherwise
// starts (ZELNOR_SYSINFO=sim) with the 6.1 profile and the name "ZELNOR-SIM". The name is
// taken as a host name: ComputerName() gives its short, upper-cased, cut form.
void SetSimProfile(const WinVersionProfile& profile);
void SetSimComputerName(const std::string& name);

// The profile for a version name such as "6.2"; false for an unknown name.
bool ProfileForVersion(const std::string& name, WinVersionProfile* out);

}  // namespace zelnor::platform
