// One running program per session, and a way for a second start to reach the first: our
// stand-in for a named mutex plus FindWindowW by title, ShowWindow and PostMessage to the
// running instance's main window. Qt-free: the tray program and the standalone server share it.
//
// The mutex is a lock file <RuntimeDir()>/<name>.lock held with flock for the process's life;
// the kernel drops the lock when the holder dies, so a crash leaves no stale lock. Beside it,
// <RuntimeDir()>/<name>.sock is served by the running program's InstanceListener, which answers
// for the title of its main window and hands show requests and posted messages to a callback.
//
// Wire format, one request per connection, one line each way:
//   "FIND <title>"                        -> "YES" | "NO"
//   "SHOW <title>"                        -> "OK"  | "NO"
//   "POST <msg> <wParam> <lParam> <title>" -> "OK"  | "NO"    (decimal numbers)
// The answer is written after the callback returned, so one client's posts arrive in order.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace zelnor::platform::instance {

enum class MutexResult {
  Created,        // we are the first instance; the lock is held until Release or destruction
  AlreadyExists,  // another process holds it (ERROR_ALREADY_EXISTS); nothing is held
  Failed,         // no runtime folder, a bad name or the file cannot be opened; nothing is held
};

// The named mutex. Not copyable; the lock goes with the object.
class NamedMutex {
 public:
  NamedMutex() = default;
  ~NamedMutex();
  NamedMutex(const NamedMutex&) = delete;
  NamedMutex& operator=(const NamedMutex&) = delete;

  // name: a plain file name ("Velmar_Srv"), no '/'. A second Create on a held object fails.
  MutexResult Create(const std::string& name);
  bool Held() const { return fd_ >= 0; }
  void Release();

 private:
  int fd_ = -1;
};

// What a second instance asked of the running one's main window.
struct WindowRequest {
  enum class Kind {
    Show,  // show it, bring it to the foreground, restore it when minimised
    Post,  // PostMessage(msg, wParam, lParam)
  };
  Kind kind = Kind::Show;
  uint32_t msg = 0;
  uint64_t wParam = 0;
  int64_t lParam = 0;
};

// Runs on the listener's thread; the GUI posts the request on to its own thread. It must not
// call Stop of its own listener.
using WindowRequestCallback = std::function<void(const WindowRequest&)>;

// Error codes of Start.
inline constexpr int kInstanceErrStarted = -1;  // already started
inline constexpr int kInstanceErrNoPath = -2;   // no runtime folder, bad name or path too long
inline constexpr int kInstanceErrInUse = -3;    // a live listener already serves the path

// Serves <RuntimeDir()>/<name>.sock on a thread of its own while started. Only the owner calls
// Start and Stop; Stop can be called again, and the destructor stops.
class InstanceListener {
 public:
  InstanceListener();
  ~InstanceListener();
  InstanceListener(const InstanceListener&) = delete;
  InstanceListener& operator=(const InstanceListener&) = delete;

  // 0, or a negative code above or errno, logged. A socket file left by a crashed program
  // (nobody accepts on it) is replaced.
  int Start(const std::string& name, const std::string& windowTitle, WindowRequestCallback callback);
  // Ends the thread in bounded time, even with a client connected that never sends a line,
  // and removes the socket file.
  void Stop();
  bool Running() const;

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

// The second instance's side. Each call connects to <RuntimeDir()>/<name>.sock and waits at
// most about a second for connect and answer. No socket file, a stale one nobody serves, a
// silent or wrong answer and another title all count as "no such window".
bool FindWindowByTitle(const std::string& name, const std::string& title);
bool ShowInstanceWindow(const std::string& name, const std::string& title);
bool PostInstanceMessage(const std::string& name, const std::string& title, uint32_t msg, uint64_t wParam,
                         int64_t lParam);

// <RuntimeDir()>/<name><suffix>, or empty when there is no runtime folder or the name is not
// a plain file name.
std::string InstancePath(const std::string& name, const char* suffix);

}  // namespace zelnor::platform::instance
