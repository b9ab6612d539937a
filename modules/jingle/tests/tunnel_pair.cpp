/*
 * Runs two tunnel clients against each other on one GLib loop thread, so a whole session can be
 * set up, used and torn down inside a test process. What one client sends is logged as a short
 * text and passed to the other's HandleStanza through the loop's context. Clients are created,
 * called and destroyed inside LoopThread::Run, which blocks the caller until the work is done.
 * Stream events are counted in an EventLog per side, and WriteAll and ReadExactly sleep on those
 * counts when a stream blocks. A test calls Open first, then WaitBothOpen, then moves data.
 */
#include "tunnel_pair.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <atomic>
#include <random>

#include "jingle_wire.h"

namespace zjingle::test {

constexpr const char* kInitiatorJid = "alice@localhost/tablet";
constexpr const char* kResponderJid = "alice@localhost/zelnor";

LoopThread::LoopThread() : context_(g_main_context_new()), loop_(g_main_loop_new(context_, FALSE)) {
  thread_ = std::thread([this] {
    // Makes this context the thread's default, so GLib sources that attach to the default context
    // are served by this loop.
    g_main_context_push_thread_default(context_);
    g_main_loop_run(loop_);
    g_main_context_pop_thread_default(context_);
  });
}

LoopThread::~LoopThread() {
  // Quitting as a task of the loop means it can't come before g_main_loop_run has started, where
  // it would be lost and join would hang.
  Run([this] { g_main_loop_quit(loop_); });
  thread_.join();
  // Tasks still queued (posted by streams after their session ended) are freed here.
  g_main_loop_unref(loop_);
  g_main_context_unref(context_);
}

void LoopThread::Run(const std::function<void()>& fn) {
  // GLib's locks are invisible to the thread sanitizer, so the call is handed over (and its
  // end reported) through a mutex of ours as well: the loop thread takes it only after we
  // filled in the call, and we see the end only after it let go for the last time.
  static std::mutex handoff;
  // Lives on the caller's stack. That works because Run doesn't return until done is set.
  struct Call {
    const std::function<void()>* fn;
    std::condition_variable cv;
    bool done = false;
  } call;
  call.fn = &fn;
  { std::lock_guard<std::mutex> lock(handoff); }
  g_main_context_invoke(
      context_,
      [](gpointer data) -> gboolean {
        auto* c = static_cast<Call*>(data);
        { std::lock_guard<std::mutex> lock(handoff); }
        (*c->fn)();
        // Held across the notify: the waiter can't wake, return and destroy the condition variable
        // while notify_all is still using it. It is not held while fn runs, so fn may take as long
        // as it needs.
        std::lock_guard<std::mutex> lock(handoff);
        c->done = true;
        c->cv.notify_all();
        return G_SOURCE_REMOVE;
      },
      &call);
  std::unique_lock<std::mutex> lock(handoff);
  call.cv.wait(lock, [&] { return call.done; });
}

// Maps an event bit to its counter. Whatever is not open, read or write shares the last slot with
// SE_CLOSE.
int EventLog::Index(int event) {
  switch (event) {
    case SE_OPEN: return 0;
    case SE_READ: return 1;
    case SE_WRITE: return 2;
    default: return 3;
  }
}

// events is a set of bits: SE_READ | SE_WRITE in one call raises both counters. The error is kept
// only when SE_CLOSE is among them.
void EventLog::Record(int events, int error) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (int e : {SE_OPEN, SE_READ, SE_WRITE, SE_CLOSE})
    if (events & e) ++counts_[Index(e)];
  if (events & SE_CLOSE) lastCloseError_ = error;
  cv_.notify_all();
}

int EventLog::Count(int event) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return counts_[Index(event)];
}

int EventLog::LastCloseError() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return lastCloseError_;
}

// pred runs with mutex_ held, so it must read the counters directly; calling Count or
// LastCloseError from it would lock the same mutex twice. Returns false if pred is still false at
// the deadline.
bool EventLog::WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds deadline) {
  std::unique_lock<std::mutex> lock(mutex_);
  return cv_.wait_for(lock, deadline, pred);
}

void EventLog::Reset() {
  std::lock_guard<std::mutex> lock(mutex_);
  for (int& c : counts_) c = 0;
  lastCloseError_ = 0;
}

// The handler keeps a pointer to this log, which must outlive the stream's events.
void EventLog::Attach(TunnelStream& stream) {
  stream.SignalEvent = [this](TunnelStream*, int events, int error) { Record(events, error); };
}

namespace {

// Gives "session-accept", "session-terminate/decline" and the like for a Jingle message, and the
// bare IQ type, such as "result", for anything ParseJingleIq refuses.
std::string Describe(const zxmpp::Element& stanza) {
  auto m = ParseJingleIq(stanza);
  if (!m) return stanza.Attr("type");
  // Both tables are indexed by the enum value, so their order must follow Action and Reason in the
  // header.
  static const char* kActions[] = {"session-initiate", "session-accept", "session-terminate", "transport-info"};
  static const char* kReasons[] = {"", "success", "decline", "gone", "failed-transport", "general-error"};
  std::string text = kActions[static_cast<int>(m->action)];
  if (m->action == Action::SessionTerminate) text += std::string("/") + kReasons[static_cast<int>(m->reason)];
  return text;
}

}  // namespace

TunnelPair::TunnelPair(Answer answer) : answer_(answer) {
  IceConfig ice;
  ice.localAddresses = {"127.0.0.1"};
  loop.Run([&] {
    // Each side's stanzas reach the other on a later turn of the loop, as from a socket.
    auto forward = [this](bool fromInitiator) {
      return [this, fromInitiator](const zxmpp::Element& stanza) {
        {
          // Released before the delivery is handed over: a client that answers from within
          // HandleStanza comes back here and takes the same mutex.
          std::lock_guard<std::mutex> lock(sentMutex_);
          (fromInitiator ? sentByInitiator_ : sentByResponder_).push_back(Describe(stanza));
        }
        struct Delivery {
          TunnelPair* pair;
          bool toResponder;
          zxmpp::Element stanza;
        };
        // GLib owns the delivery until the destroy notify.
        auto delivery = std::make_unique<Delivery>(Delivery{this, fromInitiator, stanza});
        g_main_context_invoke_full(
            loop.Context(), G_PRIORITY_DEFAULT,
            [](gpointer data) -> gboolean {
              auto* d = static_cast<Delivery*>(data);
              auto& target = d->toResponder ? d->pair->responder : d->pair->initiator;
              // The target is looked up at delivery time, so a stanza that arrives after
              // DestroyClients finds null and is dropped.
              if (target) target->HandleStanza(d->stanza);
              return G_SOURCE_REMOVE;
            },
            delivery.release(), [](gpointer data) { delete static_cast<Delivery*>(data); });
      };
    };
    initiator = std::make_unique<TunnelSessionClient>(loop.Context(), kInitiatorJid, forward(true), ice);
    responder = std::make_unique<TunnelSessionClient>(loop.Context(), kResponderJid, forward(false), ice);
    responder->SignalIncomingTunnel = [this](TunnelSessionClient* client, const std::string& peer,
                                             const std::string&, TunnelSession* session) {
      ++incoming;
      EXPECT_EQ(peer, kInitiatorJid);
      // With an answer other than Accept or Decline the session is left pending. On accept, the
      // log is attached within the same callback, before the loop can run its next task.
      if (answer_ == Answer::Accept) {
        responderStream = client->AcceptTunnel(session);
        if (responderStream) responderEvents.Attach(*responderStream);
      } else if (answer_ == Answer::Decline) {
        client->DeclineTunnel(session);
      }
    };
  });
}

TunnelPair::~TunnelPair() { DestroyClients(); }

void TunnelPair::Open(const std::string& description) {
  loop.Run([&] {
    initiatorStream = initiator->CreateTunnel(kResponderJid, description);
    // Attached in the same task that creates the stream, so events from later turns of the loop
    // are not missed. A null stream is left for WaitBothOpen to report.
    if (initiatorStream) initiatorEvents.Attach(*initiatorStream);
  });
}

// Fails at once if Open gave no stream. The counts run from the last Reset, so a log must not be
// reset between Open and this call.
bool TunnelPair::WaitBothOpen() {
  return initiatorStream && initiatorEvents.WaitCount(SE_OPEN, 1) && responderEvents.WaitCount(SE_OPEN, 1);
}

// Harmless when repeated, which lets a test call it early and the destructor call it again.
void TunnelPair::DestroyClients() {
  loop.Run([this] {
    initiator.reset();
    responder.reset();
  });
}

size_t TunnelPair::Sessions(bool initiatorSide) {
  size_t count = 0;
  // The client belongs to the loop thread, so the count is taken there. A destroyed client counts
  // as 0 sessions.
  loop.Run([&] {
    auto& client = initiatorSide ? initiator : responder;
    count = client ? client->SessionCount() : 0;
  });
  return count;
}

std::vector<std::string> TunnelPair::SentActions(bool initiatorSide) {
  std::lock_guard<std::mutex> lock(sentMutex_);
  return initiatorSide ? sentByInitiator_ : sentByResponder_;
}

// Writes pieces of up to 8192 bytes until all are taken: 20000 bytes go as 8192, 8192 and 3616 if
// each write is accepted in full. blocks and progress may be null; progress holds the total
// written so far. An error or a wait that times out returns false.
bool WriteAll(TunnelStream& stream, EventLog& events, const std::vector<uint8_t>& data, int* blocks,
              std::atomic<size_t>* progress) {
  size_t offset = 0;
  while (offset < data.size()) {
    // Read before the write. An SE_WRITE that fires between SR_BLOCK and the wait has then already
    // raised the count, and the wait returns at once instead of missing it.
    const int writable = events.Count(SE_WRITE);
    size_t written = 0;
    int error = 0;
    const size_t piece = std::min<size_t>(data.size() - offset, 8192);
    StreamResult r = stream.Write(data.data() + offset, piece, &written, &error);
    if (r == SR_SUCCESS) {
      offset += written;
      if (progress) progress->store(offset);
      continue;
    }
    if (r != SR_BLOCK) return false;
    if (blocks) ++*blocks;
    if (!events.WaitCount(SE_WRITE, writable + 1)) return false;
  }
  return true;
}

bool ReadExactly(TunnelStream& stream, EventLog& events, size_t length, std::vector<uint8_t>* out) {
  out->clear();
  std::vector<uint8_t> buffer(65536);
  while (out->size() < length) {
    // The peer's end comes without an SE_READ for what is left: it wakes the reader too.
    const int readable = events.Count(SE_READ);
    const int closes = events.Count(SE_CLOSE);
    size_t read = 0;
    int error = 0;
    // Asks for no more than is still missing, so bytes beyond length stay in the stream for the
    // next reader.
    StreamResult r = stream.Read(buffer.data(), std::min(buffer.size(), length - out->size()), &read, &error);
    if (r == SR_SUCCESS) {
      out->insert(out->end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(read));
      continue;
    }
    // End of stream or an error before length bytes. What arrived so far remains in out.
    if (r != SR_BLOCK) return false;
    if (!events.WaitEither(SE_READ, readable + 1, SE_CLOSE, closes + 1)) return false;
  }
  return true;
}

// The same seed gives the same bytes on any platform, since the output of mt19937 is fixed by the
// standard. A receiver can rebuild the expected data from length and seed.
std::vector<uint8_t> Pattern(size_t length, uint32_t seed) {
  std::mt19937 engine(seed);
  std::vector<uint8_t> data(length);
  for (auto& b : data) b = static_cast<uint8_t>(engine());
  return data;
}

// pred is tried before the clock is checked, so a condition that already holds succeeds even with
// a zero deadline. It runs on the calling thread, without a lock.
bool PollUntil(const std::function<bool()>& pred, std::chrono::milliseconds deadline) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// Counts entries of a directory under /proc/self, or gives -1 if it can't be opened. For "fd" the
// descriptor opened here is counted too, so compare two results instead of relying on one.
int CountEntries(const char* dir) {
  std::string path = std::string("/proc/self/") + dir;
  DIR* d = opendir(path.c_str());
  if (!d) return -1;
  int count = 0;
  while (dirent* e = readdir(d))
    if (e->d_name[0] != '.') ++count;
  closedir(d);
  return count;
}

}  // namespace zjingle::test
