// fake_devhost: serves the virtual display's control devices until SIGTERM or SIGINT.
//   fake_devhost [--no-wddm] [--no-kdod] [--show-monitors] [--fail CODE=ERROR]... [--hold CODE]
// --show-monitors shows the KDOD and mirror drivers' monitors on the X server of $DISPLAY.
// Prints "ready shm=<name> pid=<pid>" once serving; the frame buffer can be painted or read
// by opening that POSIX shared-memory name (2560 x 2560 x 4 bytes).
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fake_devhost.h"

namespace {

bool ParseU32(const char* s, uint32_t* out) {
  char* end = nullptr;
  unsigned long v = std::strtoul(s, &end, 0);
  if (!s[0] || *end || v > 0xFFFFFFFFul) return false;
  *out = static_cast<uint32_t>(v);
  return true;
}

int Usage() {
  std::fprintf(stderr, "usage: fake_devhost [--no-wddm] [--no-kdod] [--show-monitors] [--fail CODE=ERROR]... "
                       "[--hold CODE]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  zelnor::testing::FakeDevHostOptions options;
  std::vector<std::pair<uint32_t, uint32_t>> failures;
  uint32_t hold = 0;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--no-wddm") {
      options.wddm = false;
    } else if (a == "--no-kdod") {
      options.kdod = false;
    } else if (a == "--show-monitors") {
      options.showMonitors = true;
    } else if (a == "--fail" && i + 1 < argc) {
      std::string v = argv[++i];
      size_t eq = v.find('=');
      uint32_t code = 0, err = 0;
      if (eq == std::string::npos || !ParseU32(v.substr(0, eq).c_str(), &code) ||
          !ParseU32(v.substr(eq + 1).c_str(), &err)) {
        return Usage();
      }
      failures.emplace_back(code, err);
    } else if (a == "--hold" && i + 1 < argc) {
      if (!ParseU32(argv[++i], &hold)) return Usage();
    } else {
      return Usage();
    }
  }

  // Blocked before any thread starts, so only sigwait below takes them.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  zelnor::testing::FakeDevHost host;
  for (auto [code, err] : failures) host.FailCode(code, err);
  host.HoldCode(hold);
  int rc = host.Start(options);
  if (rc != 0) {
    std::fprintf(stderr, "fake_devhost: cannot serve (%d)\n", rc);
    return 1;
  }
  std::printf("ready shm=%s pid=%d\n", host.ShmName().c_str(), static_cast<int>(getpid()));
  std::fflush(stdout);
  int sig = 0;
  sigwait(&stopSignals, &sig);
  host.Stop();
  return 0;
}
