// Small things the Google tunnel's tests share.
#pragma once

#include <dirent.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "core_test_util.h"
#include "tablet_sim_wire.h"
#include "velmar/velmar_protocol.h"

namespace google_test {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

inline constexpr const char* kAccount = "alice@localhost";
inline constexpr const char* kToken = "zelnor-test-token";

inline std::string Description(int index) { return "zelnor_tunnel:1:" + std::to_string(index); }

// Takes the recorder's mutex, as notifications are delivered on another thread. Each match adds 1,
// since the comparison is a bool.
inline size_t CountNotifications(int32_t type, int32_t subtype) {
  std::lock_guard<std::mutex> lock(core_test::notiMutex);
  size_t n = 0;
  for (const auto& e : core_test::notifications) n += e.type == type && e.subtype == subtype;
  return n;
}

// Copies the record's memory as it is, padding included, so T must be a plain record without
// pointers.
template <class T>
Bytes RecordBytes(const T& record) {
  const auto* p = reinterpret_cast<const uint8_t*>(&record);
  return Bytes(p, p + sizeof record);
}

inline VELMAR_RESPONSE_RESULT ResultOf(const tablet_sim::Packet& packet) {
  VELMAR_RESPONSE_RESULT result{};
  VelmarReadRecordPayload(packet.payload.data(), packet.payload.size(), &result);
  return result;
}

// Threads of this process whose name starts with prefix (the tunnel's are "ZelnorG...").
inline int CountThreadsNamed(const char* prefix) {
  int n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    // A thread can end between readdir and fopen; its file then does not open and it is not
    // counted. The prefix "ZelnorG" also counts the "ZelnorGReader" threads.
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      char comm[64] = {};
      const std::string path = std::string("/proc/self/task/") + e->d_name + "/comm";
      if (FILE* f = std::fopen(path.c_str(), "r")) {
        if (std::fgets(comm, sizeof comm, f) && std::strncmp(comm, prefix, std::strlen(prefix)) == 0) ++n;
        std::fclose(f);
      }
    }
    closedir(d);
  }
  return n;
}

}  // namespace google_test
