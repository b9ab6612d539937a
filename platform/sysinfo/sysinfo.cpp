// Version profiles, the version check and the process's sysinfo.
#include "sysinfo/sysinfo.h"

#include <dbgout/dbgout.h>

#include <tuple>

#include "sysinfo/sysinfo_internal.h"

#include "zelnor/no_destructor.h"

namespace zelnor::platform {

bool ProfileForVersion(const std::string& name, WinVersionProfile* out) {
  struct Row {
    const char* name;
    uint32_t major, minor, build;
    uint16_t spMajor;
    uint32_t reportedMajor, reportedMinor;
    bool hasProductInfo;
  };
  // 8.1 and 10 report 6.2 to programs whose manifest does not name them. GetProductInfo came
  // with Vista.
  static constexpr Row kRows[] = {
      {"5.1", 5, 1, 2600, 3, 5, 1, false},    // XP SP3
      {"6.0", 6, 0, 6002, 2, 6, 0, true},     // Vista SP2
      {"6.1", 6, 1, 7601, 1, 6, 1, true},     // 7 SP1
      {"6.2", 6, 2, 9200, 0, 6, 2, true},     // 8
      {"6.3", 6, 3, 9600, 0, 6, 2, true},     // 8.1
      {"10.0", 10, 0, 19045, 0, 6, 2, true},  // 10 22H2
  };
  for (const Row& r : kRows) {
    if (name != r.name) continue;
    WinVersionProfile p;
    p.major = r.major;
    p.minor = r.minor;
    p.build = r.build;
    p.spMajor = r.spMajor;
    p.spMinor = 0;
    p.reportedMajor = r.reportedMajor;
    p.reportedMinor = r.reportedMinor;
    p.hasProductInfo = r.hasProductInfo;
    if (!r.hasProductInfo) p.productInfo = 0;
    *out = p;
    return true;
  }
  return false;
}

WinVersionProfile ProfileFromWinVer(const char* value) {
  WinVersionProfile p;
  ProfileForVersion("6.1", &p);
  if (value && *value && !ProfileForVersion(value, &p)) {
    DBGOUT(DBG_GENERAL, DBG_WARN, L"ZELNOR_WINVER=%S is not a known version; using 6.1", value);
  }
  return p;
}

std::string ComputerNameFromHost(std::string_view host) {
  constexpr size_t kNetBiosMax = 15;
  host = host.substr(0, host.find('.'));
  if (host.size() > kNetBiosMax) {
    size_t cut = kNetBiosMax;
    // Never split a UTF-8 sequence.
    while (cut > 0 && (static_cast<uint8_t>(host[cut]) & 0xC0) == 0x80) --cut;
    host = host.substr(0, cut);
  }
  std::string name(host);
  for (char& c : name) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return name;
}

bool SysInfo::IsAtLeast(uint32_t major, uint32_t minor, uint16_t spMajor, uint16_t spMinor) {
  // Like VerifyVersionInfo, this checks the true version, not the one the plain query reports.
  WinVersionProfile v = Version();
  return std::make_tuple(v.major, v.minor, uint32_t{v.spMajor}, uint32_t{v.spMinor}) >=
         std::make_tuple(major, minor, uint32_t{spMajor}, uint32_t{spMinor});
}

namespace {

// Follows a switch to the sim backend made after callers took the reference.
class ProcessSysInfo final : public SysInfo {
 public:
  WinVersionProfile Version() override { return Current().Version(); }
  std::string ComputerName() override { return Current().ComputerName(); }

 private:
  static SysInfo& Current() {
    if (SimSysInfoActive()) return SimSysInfo();
    static NoDestructor<std::unique_ptr<SysInfo>> real(CreateLinuxSysInfo());
    return *real.Get();
  }
};

}  // namespace

// Never destroyed: the core's unload still asks for the version after other statics are gone.
SysInfo& GetSysInfo() {
  static NoDestructor<ProcessSysInfo> instance;
  return instance.Get();
}

}  // namespace zelnor::platform
