// Shared by the client tests: a dispatcher thread (the caller's signalling thread), a recorder
// of what a client reports, and waiting with a generous deadline.
#pragma once

#include <openssl/evp.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "xmpp_client.h"

namespace zxmpp::testing {

// Signing in to a server on loopback as alice@localhost.
inline ClientSettings LocalSettings(uint16_t port, const std::string& caFile, ClientSettings::Auth auth,
                                    std::string secret, std::string resource = "zelnor") {
  // The client connects to the address but signs in to the domain "localhost", the name its
  // server's certificate has to carry. The two timeouts add up to 15 s, below PollUntil's default
  // of 30 s, so a client that runs into its own limit reports it before the test stops waiting.
  ClientSettings s;
  s.user = "alice";
  s.domain = "localhost";
  s.resource = std::move(resource);
  s.serverHost = "127.0.0.1";
  s.serverPort = port;
  s.auth = auth;
  s.secret = std::move(secret);
  s.caFile = caFile;
  s.connectTimeoutMs = 5000;
  s.handshakeTimeoutMs = 10000;
  return s;
}

// The condition is tested before the clock, so it runs at least once and returns without sleeping
// when already true. It runs on the calling thread, so whatever it shares with callbacks must be
// atomic or locked.
inline bool PollUntil(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(30)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

inline std::string Base64(const std::string& data) {
  // Four characters for each started group of three bytes, plus the NUL that EVP_EncodeBlock
  // writes: 4 bytes need 4 * 2 + 1 = 9. It returns 8, and the resize below cuts the NUL off.
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// Runs posted tasks one at a time on a thread of its own, like a main loop.
class SerialDispatcher {
 public:
  SerialDispatcher() : thread_([this] { Run(); }) {}
  // Tasks already queued still run before the join returns, because Run leaves only on an empty
  // queue. Must not be reached from a task, which would join its own thread.
  ~SerialDispatcher() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }
  void Post(std::function<void()> task) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      tasks_.push_back(std::move(task));
    }
    wake_.notify_all();
  }
  // The returned function holds a bare pointer to this object, so the dispatcher must outlive the
  // clients that use it.
  Client::Dispatch Dispatcher() {
    return [this](Client::Task task) { Post(std::move(task)); };
  }
  std::thread::id Id() const { return thread_.get_id(); }
  // Waits until everything posted so far has run.
  void Drain() {
    // The queue is first in, first out, so the marker task runs after all earlier ones; what those
    // tasks post themselves may land behind it. Calling this from a task would block forever.
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    Post([&] {
      // Held through the notify: Drain can't wake up, return and destroy m and cv while this task
      // still uses them.
      std::lock_guard<std::mutex> lock(m);
      done = true;
      cv.notify_all();
    });
    std::unique_lock<std::mutex> lock(m);
    cv.wait(lock, [&] { return done; });
  }

 private:
  void Run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      wake_.wait(lock, [&] { return stop_ || !tasks_.empty(); });
      // An empty queue gets past the wait only when stop_ is set.
      if (tasks_.empty()) return;
      auto task = std::move(tasks_.front());
      tasks_.pop_front();
      // Released while the task runs, so that the task can Post and other threads aren't held up
      // by it.
      lock.unlock();
      task();
      lock.lock();
    }
  }

  std::mutex mutex_;  // guards tasks_ and stop_
  std::condition_variable wake_;
  std::deque<std::function<void()>> tasks_;
  bool stop_ = false;
  // Declared last: the thread starts in the constructor and uses the members above at once.
  std::thread thread_;
};

// What one client reported, from whichever thread it came.
class Recorder {
 public:
  // Replaces the client's three callbacks with ones that point to this recorder, so attach before
  // Connect and keep the recorder alive longer than the client.
  void Attach(Client& client) {
    client.OnStateChange = [this](State s) {
      std::lock_guard<std::mutex> lock(mutex_);
      states_.push_back(s);
      threads_.push_back(std::this_thread::get_id());
    };
    client.OnLog = [this](int, const std::string& line) {
      std::lock_guard<std::mutex> lock(mutex_);
      logs_.push_back(line);
      threads_.push_back(std::this_thread::get_id());
    };
    client.OnStanza = [this](const Element& stanza) {
      std::lock_guard<std::mutex> lock(mutex_);
      stanzas_.push_back(stanza);
      threads_.push_back(std::this_thread::get_id());
    };
  }
  std::vector<State> States() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return states_;
  }
  State Last() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return states_.empty() ? State::None : states_.back();
  }
  // True once a sign-in has settled either way; it looks at the latest state only.
  bool Ended() const { return Last() == State::Open || Last() == State::Closed; }
  std::vector<std::string> Logs() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return logs_;
  }
  std::vector<Element> Stanzas() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return stanzas_;
  }
  std::vector<std::thread::id> Threads() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return threads_;
  }

 private:
  mutable std::mutex mutex_;  // guards everything below
  std::vector<State> states_;
  std::vector<std::string> logs_;
  std::vector<Element> stanzas_;
  std::vector<std::thread::id> threads_;
};

}  // namespace zxmpp::testing
