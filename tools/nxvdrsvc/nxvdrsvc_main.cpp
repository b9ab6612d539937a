// nxvdrsvc [--socket PATH]
#include <dbgout/dbgout.h>
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <string>

#include "nxvdrsvc_server.h"
#include "service/service.h"

int main(int argc, char** argv) {
  // Its own log files beside the core's: warnings and errors also on stderr.
  DlSetDebugParamProjectName("nxvdrsvc");
  DlSetDebugParamLogName("nxvdrsvc");
  DlSetDebugParam(DBG_ALL, DBG_WARN, DBG_TRACE);
  try {
    std::string socketPath;
    for (int i = 1; i < argc; ++i) {
      if (std::strcmp(argv[i], "--socket") == 0 && i + 1 < argc) {
        socketPath = argv[++i];
      } else {
        // Asked for: on stdout with status 0.
        const bool asked = std::strcmp(argv[i], "--help") == 0;
        std::fprintf(asked ? stdout : stderr, "usage: %s [--socket PATH]\n", argv[0]);
        return asked ? 0 : 2;
      }
    }
    if (socketPath.empty()) socketPath = zelnor::platform::ServiceSocketPath("nxvdrsvc");

    // A client that hangs up early must not kill us.
    signal(SIGPIPE, SIG_IGN);
    nxvdrsvc::Server server;
    return server.Run(socketPath);
  } catch (const std::exception& e) {
    DBGOUT(DBG_GENERAL, DBG_ERR, L"nxvdrsvc: %S", e.what());
    std::fprintf(stderr, "nxvdrsvc: %s\n", e.what());
    return 1;
  }
}
