// Shared by the core's tests.
#pragma once

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "service/service.h"
#include "zelnorcore_uirequest.h"
#include "zelnorlib/zelnorlib.h"

namespace core_test {

// A TCP connection to the port on this host from the given source address; -1 when refused.
inline int ConnectFrom(const char* source, uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in src{};
  src.sin_family = AF_INET;
  inet_pton(AF_INET, source, &src.sin_addr);
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  dst.sin_port = htons(port);
  inet_pton(AF_INET, "127.0.0.1", &dst.sin_addr);
  if (bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0 ||
      connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}


// Polls until cond holds; the bound only keeps a broken test from hanging.
template <class Cond>
bool Eventually(Cond cond, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return cond();
}

// The helper service as not installed: start-up and shutdown skip its half-second pauses.
inline void WithoutHelperService() {
  setenv("ZELNOR_SERVICE", "sim", 1);
  zelnor::platform::SimServiceConfigure({.installed = false, .running = false});
}

// Tablets presenting the code 1234 are admitted without asking; screen mode 2 (30 frames a
// second). 0, or the UI request's error.
inline int AdmitWithCode1234() {
  ZELNOR_USER_SETTING s{};
  int err = ZelnorCore_UIRequest(ZELNOR_UI_REQUEST_TYPE_GET_USER_SETTING, &s);
  if (err != 0) return err;
  s.AutoConnect = 1;
  s.AutoConnectCodeLength = 4;
  std::memset(s.AutoConnectCode, 0, sizeof s.AutoConnectCode);
  std::memcpy(s.AutoConnectCode, u"1234", 8);
  s.ScreenMode = 2;
  return ZelnorCore_UIRequest(ZELNOR_UI_REQUEST_TYPE_SET_USER_SETTING, &s);
}

// Entries of a folder other than . and .. (open descriptors, threads under /proc/self).
inline int CountEntries(const char* dir) {
  int n = 0;
  if (DIR* d = opendir(dir)) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') ++n;
    closedir(d);
  }
  return n;
}

// The core's notifications, recorded by Record as the notification callback; an OPTION record
// is freed as the tray frees it.
struct Notification {
  int32_t client, type, subtype;
};
inline std::mutex notiMutex;
inline std::vector<Notification> notifications;

inline int Record(int32_t client, int32_t type, int32_t subtype, intptr_t param) {
  std::lock_guard<std::mutex> lock(notiMutex);
  notifications.push_back({client, type, subtype});
  if (param) std::free(reinterpret_cast<void*>(param));
  return 0;
}

// INITIALIZE/STOP notifications recorded for the client.
inline int CountStops(int32_t client) {
  std::lock_guard<std::mutex> lock(notiMutex);
  int n = 0;
  for (const Notification& e : notifications)
    n += e.client == client && e.type == ZELNOR_NOTI_TYPE_INITIALIZE && e.subtype == ZELNOR_NOTI_SUBTYPE_INITIALIZE_STOP;
  return n;
}

}  // namespace core_test
