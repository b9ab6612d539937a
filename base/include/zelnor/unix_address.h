// Unix socket addresses from paths. A path either fits sockaddr_un.sun_path with its NUL or is
// refused with a text that names it and its length; it is never cut short, which would reach
// another file than the one meant.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>

namespace zelnor {

// Longest path a sockaddr_un holds: 107 bytes on Linux.
inline constexpr size_t kUnixPathMax = sizeof(sockaddr_un::sun_path) - 1;

// Empty when path can be a socket address; else why it cannot, for a log line or an error text.
inline std::string UnixPathError(std::string_view path) {
  if (path.empty()) return "Unix socket path is empty";
  if (path.find('\0') != std::string_view::npos) {
    return "Unix socket path holds a NUL byte (" + std::to_string(path.size()) + " bytes)";
  }
  if (path.size() > kUnixPathMax) {
    return "Unix socket path too long (" + std::to_string(path.size()) + " bytes, at most " +
           std::to_string(kUnixPathMax) + "): " + std::string(path);
  }
  return {};
}

// Fills *addr for bind or connect (sizeof *addr as its length). False, with *error set when
// error is given, when the path does not fit.
inline bool MakeUnixAddress(std::string_view path, sockaddr_un* addr, std::string* error = nullptr) {
  std::memset(addr, 0, sizeof *addr);
  addr->sun_family = AF_UNIX;
  std::string why = UnixPathError(path);
  if (!why.empty()) {
    if (error) *error = std::move(why);
    return false;
  }
  std::memcpy(addr->sun_path, path.data(), path.size());
  return true;
}

}  // namespace zelnor
