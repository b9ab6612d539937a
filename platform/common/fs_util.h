// Small file-system helpers shared by the platform services and our daemons.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

namespace zelnor::platform {

// Creates the folder and its missing parents; new folders get `mode`. True when the folder
// exists afterwards.
bool MakeDirs(const std::string& path, mode_t mode);

// Writes all of `data`, retrying short writes and EINTR. False with errno set on failure.
bool WriteAll(int fd, std::string_view data);

// Reads the whole file, at most maxBytes. 0, -ENOENT when it is missing, -EFBIG when it is
// larger than maxBytes, or another negative errno.
int ReadFile(const std::string& path, size_t maxBytes, std::string* out);

}  // namespace zelnor::platform
