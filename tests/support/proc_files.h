// Reading files of the system in tests: a whole file, and a process's state from /proc.
#pragma once

#include <sys/types.h>

#include <fstream>
#include <sstream>
#include <string>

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

}  // namespace zelnor_test
