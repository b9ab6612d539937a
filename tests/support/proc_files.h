// Reading files of the system in tests: a whole file, a process's state from /proc, and this
// process's open descriptors, TCP sockets and threads.
#pragma once

#include <dirent.h>
#include <unistd.h>
#include <sys/types.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <utility>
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

// One socket of the network namespace's TCP tables (/proc/net/tcp and tcp6).
struct TcpEntry {
  uint16_t port;      // the local one
  std::string state;  // as the table writes it: "0A" listening, "01" established, ...
  std::string inode;  // "0" for a socket no descriptor holds (TIME_WAIT)
};
inline std::vector<TcpEntry> TcpTable() {
  std::vector<TcpEntry> entries;
  for (const char* table : {"/proc/self/net/tcp", "/proc/self/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
      const size_t colon = local.rfind(':');
      if (colon == std::string::npos) continue;
      entries.push_back({static_cast<uint16_t>(std::stoul(local.substr(colon + 1), nullptr, 16)), state, inode});
    }
  }
  return entries;
}

// This process's TCP sockets whose local port is in [first, last], each as its port and state,
// in order. Sockets on other ports (short-lived ones of the program's other threads) are left
// out, so a before/after comparison is not disturbed by them.
inline std::vector<std::pair<uint16_t, std::string>> OwnTcpSockets(uint16_t first, uint16_t last) {
  std::set<std::string> inodes;
  for (const std::string& fd : Entries("/proc/self/fd")) {
    char target[64] = {};
    const ssize_t n = ::readlink(("/proc/self/fd/" + fd).c_str(), target, sizeof target - 1);
    const std::string link(target, n > 0 ? static_cast<size_t>(n) : 0);
    if (link.rfind("socket:[", 0) == 0 && link.back() == ']') inodes.insert(link.substr(8, link.size() - 9));
  }
  std::vector<std::pair<uint16_t, std::string>> found;
  for (const TcpEntry& e : TcpTable()) {
    if (inodes.count(e.inode) != 0 && e.port >= first && e.port <= last) found.emplace_back(e.port, e.state);
  }
  std::sort(found.begin(), found.end());
  return found;
}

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
