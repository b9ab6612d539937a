// Real backend of sysinfo: an emulated version profile and the host's name.
#include <dbgout/dbgout.h>
#include <sys/utsname.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "sysinfo/sysinfo_internal.h"

namespace zelnor::platform {
namespace {

// Holds no mutable state after construction, so both calls can run from several threads without a
// lock.
class LinuxSysInfo final : public SysInfo {
 public:
  // An unset ZELNOR_WINVER arrives as null and gives the 6.1 profile; later changes to the
  // variable do not reach this instance.
  LinuxSysInfo() : profile_(ProfileFromWinVer(std::getenv("ZELNOR_WINVER"))) {
    DBGOUT(DBG_GENERAL, DBG_INFO, L"sysinfo: emulating Windows %d.%d build %d", static_cast<int>(profile_.major),
           static_cast<int>(profile_.minor), static_cast<int>(profile_.build));
  }

  WinVersionProfile Version() override { return profile_; }

  std::string ComputerName() override {
    struct utsname u {};
    if (::uname(&u) != 0) {
      DBGOUT(DBG_GENERAL, DBG_ERR, L"uname: %S", strerror(errno));
      return "";
    }
    // A node name "my-desktop.lan" comes back as "MY-DESKTOP".
    return ComputerNameFromHost(u.nodename);
  }

 private:
  const WinVersionProfile profile_;
};

}  // namespace

std::unique_ptr<SysInfo> CreateLinuxSysInfo() { return std::make_unique<LinuxSysInfo>(); }

}  // namespace zelnor::platform
