// xdg-open through platform/process, or the recorder of the sim backend.
#include "launcher/launcher.h"

#include <dbgout/dbgout.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <mutex>

#include "common/platform_env.h"
#include "process/process.h"
#include "zelnor/no_destructor.h"

namespace zelnor::platform::launcher {
namespace {

struct SimState {
  std::mutex mu;  // guards the fields below; a leaf lock
  bool active = false;
  std::vector<std::string> opened;
  int result = 0;
};

SimState& Sim() {
  static NoDestructor<SimState> state;
  return state.Get();
}

bool UseSim() {
  static const bool fromEnv = ChooseBackend("LAUNCHER") == Backend::Sim;
  SimState& s = Sim();
  std::lock_guard<std::mutex> lock(s.mu);
  if (fromEnv) s.active = true;
  return s.active;
}

}  // namespace

int Open(const std::string& target) {
  if (target.empty()) {
    DBGOUT(DBG_GENERAL, DBG_ERR, L"nothing to open");
    return -EINVAL;
  }
  if (UseSim()) {
    SimState& s = Sim();
    std::lock_guard<std::mutex> lock(s.mu);
    s.opened.push_back(target);
    return s.result;
  }
  // Openers started earlier that have ended since.
  process::ReapLeftovers();
  const std::string opener = process::FindOnPath("xdg-open");
  if (opener.empty()) {
    DBGOUT(DBG_GENERAL, DBG_ERR, L"xdg-open is not installed; cannot open %hs", target.c_str());
    return -ENOENT;
  }
  process::SpawnOptions options;
  options.program = opener;
  options.args = {target};
  process::Child child;
  const int r = process::Spawn(options, &child);
  if (r != 0) {
    DBGOUT(DBG_GENERAL, DBG_ERR, L"cannot start %hs for %hs: %d", opener.c_str(), target.c_str(), r);
    return r;
  }
  // Not waited for: xdg-open may stay until the program it started ends. A later Open or
  // ReapLeftovers reaps it.
  DBGOUT(DBG_GENERAL, DBG_INFO, L"opening %hs (pid %d)", target.c_str(), static_cast<int>(child.Pid()));
  return 0;
}

void UseSimLauncher() {
  SimState& s = Sim();
  std::lock_guard<std::mutex> lock(s.mu);
  s.active = true;
}

std::vector<std::string> SimOpened() {
  SimState& s = Sim();
  std::lock_guard<std::mutex> lock(s.mu);
  return s.opened;
}

void ClearSimOpened() {
  SimState& s = Sim();
  std::lock_guard<std::mutex> lock(s.mu);
  s.opened.clear();
}

void SetSimResult(int result) {
  SimState& s = Sim();
  std::lock_guard<std::mutex> lock(s.mu);
  s.active = true;
  s.result = result;
}

}  // namespace zelnor::platform::launcher
