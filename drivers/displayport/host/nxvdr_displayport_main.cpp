// nxvdr_displayport: runs the virtual display driver in the display-port host until SIGTERM or
// SIGINT. Prints "ready" once "\\.\NXVDRWDDM" is served.
//   nxvdr_displayport [--display NAME] [--method auto|output|monitor] [--connect [WxH]]
//     --display  the X server that shows the monitor (default $DISPLAY; none: nothing shown)
//     --method   how it is shown: a free dummy output or a monitor over a wider screen (auto),
//                only an output, or only a monitor
//     --connect  plugs the monitor in at start, as the display library's enable would, and
//                asks for the mode WxH when given
// Exit status: 0, 1 when the host could not start, 2 for bad arguments, 3 when the end-of-run
// checks found something.
#include <dbgout/dbgout.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "displayport_host.h"

namespace {

using zelnor::displayport::BridgeMethod;
using zelnor::displayport::DisplayPortHost;
using zelnor::displayport::HostOptions;

// Asked for (--help): on stdout with status 0; after a bad argument: on stderr with status 2.
int Usage(bool asked = false) {
  std::fprintf(asked ? stdout : stderr,
               "usage: nxvdr_displayport [--display NAME] [--method auto|output|monitor] [--connect [WxH]]\n");
  return asked ? 0 : 2;
}

bool ParseSize(const char* s, uint32_t* w, uint32_t* h) {
  unsigned a = 0, b = 0;
  char tail = 0;
  if (std::sscanf(s, "%ux%u%c", &a, &b, &tail) != 2 || a == 0 || b == 0 || a > 32767 || b > 32767) return false;
  *w = a;
  *h = b;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  HostOptions options;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--help") return Usage(true);
    if (a == "--display" && i + 1 < argc) {
      options.bridge.display = argv[++i];
    } else if (a == "--method" && i + 1 < argc) {
      const std::string m = argv[++i];
      if (m == "auto") {
        options.bridge.method = BridgeMethod::kAuto;
      } else if (m == "output") {
        options.bridge.method = BridgeMethod::kOutput;
      } else if (m == "monitor") {
        options.bridge.method = BridgeMethod::kMonitorOnly;
      } else {
        return Usage();
      }
    } else if (a == "--connect") {
      options.connect = true;
      if (i + 1 < argc && argv[i + 1][0] != '-') {
        if (!ParseSize(argv[++i], &options.width, &options.height)) return Usage();
      }
    } else {
      return Usage();
    }
  }

  DlSetDebugParamProjectName("nxvdr_displayport");
  DlSetDebugParamLogName("nxvdr_displayport");
  DlSetDebugParam(DBG_ALL, DBG_WARN, DBG_VERB);

  // The signals are taken by sigwait below; block them before any thread starts so that every
  // thread inherits the mask.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  // A closed pipe to a caller must not end the host.
  signal(SIGPIPE, SIG_IGN);

  DisplayPortHost host;
  int rc = host.Start(options);
  if (rc != 0) {
    std::fprintf(stderr, "nxvdr_displayport: could not start (%d)\n", rc);
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);

  int sig = 0;
  while (sigwait(&stopSignals, &sig) != 0) {
  }
  DBGOUT(DBG_DISP, DBG_INFO, L"signal %d: stopping", sig);
  rc = host.Stop();
  if (rc != 0) {
    std::fprintf(stderr, "nxvdr_displayport: end-of-run checks:\n%s\n", host.CheckText().c_str());
    return 3;
  }
  return 0;
}
