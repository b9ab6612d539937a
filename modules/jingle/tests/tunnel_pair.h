// Two tunnel clients on one GLib main loop thread, wired to each other without XMPP: what
// one sends is handed to the other's HandleStanza on the loop. ICE runs over 127.0.0.1.
#pragma once

#include <glib.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "tunnel_session.h"

namespace zjingle::test {

using namespace std::chrono_literals;
constexpr auto kDeadline = 30s;

// A GMainContext run by its own thread.
class LoopThread {
 public:
  LoopThread();
  ~LoopThread();
  GMainContext* Context() const { return context_; }
  // Runs fn on the loop thread and waits for it.
  void Run(const std::function<void()>& fn);

 private:
  GMainContext* context_;
  GMainLoop* loop_;
  std::thread thread_;
};

// What one stream raised.
class EventLog {
 public:
  void Record(int events, int error);
  int Count(int event) const;
  int LastCloseError() const;
  // Polls pred under the log's lock until it holds or the deadline passes.
  bool WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds deadline = kDeadline);
  bool WaitCount(int event, int atLeast, std::chrono::milliseconds deadline = kDeadline) {
    return WaitFor([&] { return counts_[Index(event)] >= atLeast; }, deadline);
  }
  // Until either event has come often enough.
  bool WaitEither(int event, int atLeast, int other, int otherAtLeast, std::chrono::milliseconds deadline = kDeadline) {
    return WaitFor([&] { return counts_[Index(event)] >= atLeast || counts_[Index(other)] >= otherAtLeast; },
                   deadline);
  }
  void Attach(TunnelStream& stream);
  void Reset();

 private:
  static int Index(int event);
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  int counts_[4] = {};
  int lastCloseError_ = 0;
};

enum class Answer { Accept, Decline, Ignore };

class TunnelPair {
 public:
  explicit TunnelPair(Answer answer = Answer::Accept);
  ~TunnelPair();

  // The initiator opens a tunnel to the responder.
  void Open(const std::string& description = "zelnor_tunnel:1:0");
  bool WaitBothOpen();
  // Ends both clients (on the loop thread).
  void DestroyClients();
  size_t Sessions(bool initiatorSide);
  // Jingle actions (and reasons) one side sent, in order, e.g. "session-terminate/decline".
  std::vector<std::string> SentActions(bool initiatorSide);

  LoopThread loop;
  EventLog initiatorEvents, responderEvents;  // outlive the streams that report to them
  std::shared_ptr<TunnelStream> initiatorStream, responderStream;
  std::unique_ptr<TunnelSessionClient> initiator, responder;
  int incoming = 0;  // loop thread

 private:
  Answer answer_;
  std::mutex sentMutex_;
  std::vector<std::string> sentByInitiator_, sentByResponder_;
};

// Writes all of data, going on after each SE_WRITE; counts SR_BLOCK answers.
bool WriteAll(TunnelStream& stream, EventLog& events, const std::vector<uint8_t>& data, int* blocks = nullptr,
              std::atomic<size_t>* progress = nullptr);
// Reads exactly length bytes, waiting for SE_READ whenever the stream would block.
bool ReadExactly(TunnelStream& stream, EventLog& events, size_t length, std::vector<uint8_t>* out);
std::vector<uint8_t> Pattern(size_t length, uint32_t seed);
// Checks pred every few milliseconds until it holds or the deadline passes.
bool PollUntil(const std::function<bool()>& pred, std::chrono::milliseconds deadline = kDeadline);
// Entries of /proc/self/<dir> (task: threads, fd: descriptors).
int CountEntries(const char* dir);

}  // namespace zjingle::test
