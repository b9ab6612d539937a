// Threads of the core: named, exceptions caught and logged, joinable with a time limit.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

class ZelnorThread {
 public:
  ZelnorThread() = default;
  ZelnorThread(const ZelnorThread&) = delete;
  ZelnorThread& operator=(const ZelnorThread&) = delete;
  // A thread still running at destruction is joined, never left to std::terminate; a
  // thread destroying its own object is detached.
  ~ZelnorThread() {
    if (thread_.joinable() && IsCurrent())
      thread_.detach();
    else
      Join();
  }

  // Starts body on a new thread named name (15 characters at most). A previous thread of
  // this object must have been joined.
  void Start(const char* name, std::function<void()> body);
  bool Joinable() const { return thread_.joinable(); }
  bool IsCurrent() const { return thread_.get_id() == std::this_thread::get_id(); }
  bool Running() const;
  // Joins without limit; does nothing when there is no thread or when called on the thread
  // itself (its owner joins it later).
  void Join();
  // Joins when the body ends within timeout; false (thread left running) on time-out.
  bool TimedJoin(std::chrono::milliseconds timeout);

 private:
  struct Done {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
  };
  std::thread thread_;
  std::shared_ptr<Done> done_;
};

// A set of threads joined together (the I/O threads, the adb scan, the cursor thread).
class ZelnorThreadGroup {
 public:
  void Create(const char* name, std::function<void()> body);
  void JoinAll();
  size_t Size();

 private:
  std::mutex mutex_;  // innermost; guards threads_ only, never held while joining
  std::list<ZelnorThread> threads_;
};
