// SIGTERM, SIGINT and SIGHUP end the program in order: the handler only writes to a pipe,
// and the GUI thread reads it and runs the given action (ExitProgram(TRUE)).
#pragma once

#include <functional>

// Installs the handlers (once per process; later calls replace the action). Needs a
// QCoreApplication.
void InstallExitSignals(std::function<void()> action);
