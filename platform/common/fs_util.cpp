/*
 * Creates folders and reads or writes data in full with plain POSIX calls, repeating a read or
 * write that a signal interrupted.
 */
#include "common/fs_util.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "zelnor/unique_fd.h"

namespace zelnor::platform {

bool MakeDirs(const std::string& path, mode_t mode) {
  if (path.empty()) return false;
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode);

  // Missing parents are made first, by recursion on the part before the last slash: with only "/a"
  // there, "/a/b/c" makes "/a/b" and then itself.
  size_t slash = path.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    if (!MakeDirs(path.substr(0, slash), mode)) return false;
  }
  if (::mkdir(path.c_str(), mode) == 0) return true;
  // Another process may have made it meanwhile.
  return errno == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

int ReadFile(const std::string& path, size_t maxBytes, std::string* out) {
  out->clear();
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return -errno;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof(buf));
    if (n < 0) {
      if (errno == EINTR) continue;
      return -errno;
    }
    if (n == 0) return 0;
    // Checked before the append, so out never grows past maxBytes; a file of exactly maxBytes
    // still passes. After an error out keeps what was read so far.
    if (out->size() + static_cast<size_t>(n) > maxBytes) return -EFBIG;
    out->append(buf, static_cast<size_t>(n));
  }
}

}  // namespace zelnor::platform
