// Sim backend of sysinfo: whatever the tests set.
#include <dbgout/dbgout.h>

#include <mutex>

#include "common/platform_env.h"
#include "sysinfo/sysinfo_internal.h"

#include "zelnor/no_destructor.h"

namespace zelnor::platform {
namespace {

class SimSysInfoImpl final : public SysInfo {
 public:
  // The environment only picks the starting state; either setter can still switch the process to
  // sim later.
  SimSysInfoImpl() : active_(ChooseBackend("SYSINFO") == Backend::Sim) {
    ProfileForVersion("6.1", &profile_);
    if (active_) DBGOUT(DBG_GENERAL, DBG_INFO, L"sysinfo: sim backend");
  }

  WinVersionProfile Version() override {
    std::lock_guard<std::mutex> lock(mu_);
    return profile_;
  }
  std::string ComputerName() override {
    std::lock_guard<std::mutex> lock(mu_);
    // host_ is kept as given and shortened on each read; the default has 10 characters, so it
    // passes the limit of 15 uncut.
    return ComputerNameFromHost(host_);
  }

  bool Active() {
    std::lock_guard<std::mutex> lock(mu_);
    return active_;
  }
  // The profile and the switch change under one lock, so a caller that sees Active() return true
  // because of this call also gets the new profile.
  void SetProfile(const WinVersionProfile& p) {
    std::lock_guard<std::mutex> lock(mu_);
    profile_ = p;
    active_ = true;
  }
  void SetHost(const std::string& host) {
    std::lock_guard<std::mutex> lock(mu_);
    host_ = host;
    active_ = true;
  }

 private:
  std::mutex mu_;  // guards everything below; takes no other lock
  bool active_;
  WinVersionProfile profile_;
  std::string host_ = "ZELNOR-SIM";
};

SimSysInfoImpl& Instance() {
  static NoDestructor<SimSysInfoImpl> instance;
  return instance.Get();
}

}  // namespace

SysInfo& SimSysInfo() { return Instance(); }
// The first call builds the instance, so asking whether sim is active is also what reads the
// environment.
bool SimSysInfoActive() { return Instance().Active(); }

void SetSimProfile(const WinVersionProfile& profile) { Instance().SetProfile(profile); }
void SetSimComputerName(const std::string& name) { Instance().SetHost(name); }

}  // namespace zelnor::platform
