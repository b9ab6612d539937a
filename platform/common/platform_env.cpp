/*
 * Works out the settings home, the socket folder and a service's backend from environment
 * variables, where an empty variable counts as unset. Nothing is cached, so a changed environment
 * shows at the next call. Only the socket folder is created here; the settings path is returned
 * without touching the disk.
 */
#include "common/platform_env.h"

#include <dbgout/dbgout.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/fs_util.h"

namespace zelnor::platform {
namespace {

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

std::string UserHome() {
  std::string home = Env("HOME");
  if (!home.empty()) return home;
  struct passwd pw {};
  struct passwd* found = nullptr;
  std::vector<char> buf(16384);
  // getpwuid_r also returns 0 when the user has no entry, leaving found null, so both are checked.
  // pw_dir points into buf and is copied into the returned string before buf is freed.
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir) {
    return found->pw_dir;
  }
  return "";
}

}  // namespace

std::string ZelnorHome() {
  std::string home = Env("ZELNOR_HOME");
  if (!home.empty()) return home;
  std::string user = UserHome();
  if (user.empty()) {
    DBGOUT(DBG_GENERAL, DBG_ERR, L"no home folder (HOME unset, no passwd entry); using /tmp");
    user = "/tmp";
  }
  return user + "/.config/zelnor";
}

std::string RuntimeDir() {
  std::string dir = Env("ZELNOR_RUNTIME_DIR");
  bool shared = false;
  if (dir.empty()) {
    std::string xdg = Env("XDG_RUNTIME_DIR");
    if (!xdg.empty()) {
      dir = xdg + "/zelnor";
    } else {
      dir = "/tmp/zelnor-" + std::to_string(getuid());
      shared = true;
    }
  }

  if (!MakeDirs(dir, 0700)) {
    DBGOUT(DBG_GENERAL, DBG_ERR, L"cannot create %S: %S", dir.c_str(), strerror(errno));
    return "";
  }
  // In /tmp anyone could have made the folder first: only use it when it is ours.
  if (shared) {
    struct stat st {};
    // lstat does not follow a symbolic link, so a link under this name fails the folder test. Any
    // group or other permission bit refuses the folder too: 0750 leaves 050.
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != getuid() ||
        (st.st_mode & 077) != 0) {
      DBGOUT(DBG_GENERAL, DBG_ERR, L"%S is not a private folder of this user; not using it", dir.c_str());
      return "";
    }
  }
  return dir;
}

Backend ChooseBackend(const char* service) {
  // The service name is used as given, in upper case: "CURSOR" reads ZELNOR_CURSOR.
  std::string var = std::string("ZELNOR_") + service;
  std::string value = Env(var.c_str());
  if (value.empty() || value == "real") return Backend::Real;
  if (value == "sim") return Backend::Sim;
  std::fprintf(stderr, "zelnor: %s=%s is neither real nor sim; using real\n", var.c_str(), value.c_str());
  DBGOUT(DBG_GENERAL, DBG_WARN, L"%S=%S is neither real nor sim; using real", var.c_str(), value.c_str());
  return Backend::Real;
}

}  // namespace zelnor::platform
