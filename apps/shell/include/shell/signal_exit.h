// SIGTERM, SIGINT and SIGHUP end the program in order: the handler only writes to a pipe,
// and the GUI thread reads it and runs the given action (the program's own end).
#pragma once

#include <functional>

// Installs the handlers (later calls replace the action; an empty one restores the default
// dispositions). Needs a QCoreApplication.
void InstallExitSignals(std::function<void()> action);
