// (Being built: neutral bodies until then.)
#include "process/process.h"

#include <cerrno>

namespace zelnor::platform::process {

Child::Child(Child&& other) noexcept { *this = std::move(other); }
Child& Child::operator=(Child&& other) noexcept {
  pid_ = other.pid_;
  pidfd_ = other.pidfd_;
  reaped_ = other.reaped_;
  other.pid_ = -1;
  other.pidfd_ = -1;
  other.reaped_ = true;
  return *this;
}
Child::~Child() = default;
bool Child::Wait(std::chrono::milliseconds, int*) { return false; }
int Spawn(const SpawnOptions&, Child*) { return -ENOSYS; }
void ReapLeftovers() {}
std::vector<pid_t> FindProcesses(const std::string&, const std::string&) { return {}; }
int Kill(pid_t) { return -ENOSYS; }
std::string SelfExePath() { return {}; }
bool IsExecutable(const std::string&) { return false; }

}  // namespace zelnor::platform::process
