// The named mutex: a lock file held with flock.
#include <dbgout/dbgout.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/platform_env.h"
#include "instance/instance.h"

namespace zelnor::platform::instance {

std::string InstancePath(const std::string& name, const char* suffix) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
      name.find('\0') != std::string::npos) {
    DBGOUT(DBG_GENERAL, DBG_ERR, L"'%hs' is not a plain file name", name.c_str());
    return "";
  }
  const std::string dir = RuntimeDir();
  if (dir.empty()) return "";
  return dir + "/" + name + suffix;
}

NamedMutex::~NamedMutex() { Release(); }

void NamedMutex::Release() {
  if (fd_ >= 0) {
    ::close(fd_);  // closing the only descriptor of the open file drops the lock
    fd_ = -1;
  }
}

MutexResult NamedMutex::Create(const std::string& name) {
  if (fd_ >= 0) {
    DBGOUT(DBG_GENERAL, DBG_ERR, L"already holds a mutex");
    return MutexResult::Failed;
  }
  const std::string path = InstancePath(name, ".lock");
  if (path.empty()) return MutexResult::Failed;
  // Close-on-exec: a child we start must not keep the lock after we are gone.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    DBGOUT(DBG_GENERAL, DBG_ERR, L"cannot open %hs: %hs", path.c_str(), strerror(errno));
    return MutexResult::Failed;
  }
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    const int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) return MutexResult::AlreadyExists;
    DBGOUT(DBG_GENERAL, DBG_ERR, L"cannot lock %hs: %hs", path.c_str(), strerror(err));
    return MutexResult::Failed;
  }
  fd_ = fd;
  return MutexResult::Created;
}

}  // namespace zelnor::platform::instance
