// Reading files of the system in tests: a whole file, a process's state from /proc, and this
// process's open descriptors and threads.
#pragma once

#include <dirent.h>
#include <sys/types.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace zelnor_test {

// The whole file; empty when it cannot be read.
inline std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The state letter of /proc/PID/stat ('R', 'S', 'Z' for an ended, unreaped child, ...); 0 when
// there is no such process.
inline char ProcState(pid_t pid) {
  const std::string stat = ReadAll("/proc/" + std::to_string(pid) + "/stat");
  const size_t paren = stat.rfind(')');
  return paren == std::string::npos || paren + 2 >= stat.size() ? 0 : stat[paren + 2];
}

// The names in a folder, without "." and "..", nor other hidden ones.
inline std::vector<std::string> Entries(const char* dir) {
  std::vector<std::string> names;
  if (DIR* d = ::opendir(dir)) {
    while (const dirent* e = ::readdir(d)) {
      if (e->d_name[0] != '.') names.push_back(e->d_name);
    }
    ::closedir(d);
  }
  return names;
}

inline size_t OpenDescriptors() { return Entries("/proc/self/fd").size(); }
inline size_t Threads() { return Entries("/proc/self/task").size(); }

// This process's threads with the given name (/proc/self/task/N/comm).
inline size_t ThreadsNamed(const std::string& name) {
  size_t n = 0;
  for (const std::string& task : Entries("/proc/self/task")) {
    std::string comm;
    std::getline(std::ifstream("/proc/self/task/" + task + "/comm"), comm);
    if (comm == name) ++n;
  }
  return n;
}

}  // namespace zelnor_test
