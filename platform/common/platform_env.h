// Where this system keeps its files on this platform, and which backend a platform
// service uses.
#pragma once

#include <string>

namespace zelnor::platform {

// Settings home: $ZELNOR_HOME, else ~/.config/zelnor.
std::string ZelnorHome();

// Folder for sockets of our helper daemons and device hosts (created, mode 0700):
// $ZELNOR_RUNTIME_DIR, else $XDG_RUNTIME_DIR/zelnor, else /tmp/zelnor-<uid>.
// Empty when the folder cannot be created, or (in /tmp) is not a private folder of ours.
std::string RuntimeDir();

enum class Backend { Real, Sim };

// ZELNOR_<SERVICE>=real|sim picks a service's backend at run time (default real).
// An unknown value is reported on stderr and falls back to real.
Backend ChooseBackend(const char* service);

}  // namespace zelnor::platform
