// nxvdrbus [--display NAME] [--no-x]: hosts the virtual HID bus until SIGTERM or SIGINT.
// Prints "READY" on stdout once "\\.\NXVDRBUS" is served.
#include <dbgout/dbgout.h>
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <string>

#include "nxvdrbus_host.h"

int main(int argc, char** argv) {
  DlSetDebugParamProjectName("nxvdrbus");
  DlSetDebugParamLogName("nxvdrbus");
  DlSetDebugParam(DBG_ALL, DBG_WARN, DBG_TRACE);
  try {
    nxvdrbus::HostOptions options;
    for (int i = 1; i < argc; ++i) {
      if (std::strcmp(argv[i], "--display") == 0 && i + 1 < argc) {
        options.display = argv[++i];
      } else if (std::strcmp(argv[i], "--no-x") == 0) {
        options.useX = false;
      } else {
        // Asked for: on stdout with status 0.
        const bool asked = std::strcmp(argv[i], "--help") == 0;
        std::fprintf(asked ? stdout : stderr, "usage: %s [--display NAME] [--no-x]\n", argv[0]);
        return asked ? 0 : 2;
      }
    }
    // Taken by sigwait below, before any thread exists, so no thread gets them.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    signal(SIGPIPE, SIG_IGN);

    auto host = nxvdrbus::BusHost::Start(options);
    if (!host) {
      std::fprintf(stderr, "nxvdrbus: cannot serve the bus (see the log)\n");
      return 1;
    }
    std::printf("READY\n");
    std::fflush(stdout);
    int sig = 0;
    sigwait(&stop, &sig);
    host->Stop();
    return 0;
  } catch (const std::exception& e) {
    DBGOUT(DBG_HID, DBG_ERR, L"nxvdrbus: %S", e.what());
    std::fprintf(stderr, "nxvdrbus: %s\n", e.what());
    return 1;
  }
}
