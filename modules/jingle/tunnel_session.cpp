// Tunnel sessions: Jingle signalling on the signalling thread; per session one libnice agent
// (ICE over UDP, datagrams only) and our own pseudo-TCP socket on top of it.
//
// The byte stream is libnice's pseudo-TCP (the protocol of its reliable agents), driven here
// rather than inside the agent: the agent's receive callback stays attached for the whole
// session, so every datagram (data, acknowledgements, window updates) reaches pseudo-TCP at
// once, while received bytes stay in pseudo-TCP's receive buffer until a Read takes them.
// A reader that stops reading therefore closes the advertised window and holds the peer's
// writer back. (A reliable agent only dequeues pseudo-TCP while a receive callback is
// attached, and with the callback detached it stops reading the socket altogether, our own
// acknowledgements included; that is why the stream is not left to it.)
//
// Threads: pseudo-TCP belongs to the stream's mutex; Read and Write use it from any thread,
// the signalling thread feeds it datagrams and its clock. Its callbacks run inside those
// calls, under the mutex: they send through the agent (nice_agent_send takes libnice's own
// lock inside ours; libnice never calls us with its lock held) or post to the signalling
// thread. libnice may emit its signals on whichever thread calls into the agent, so their
// handlers only post too; all other agent work is done on the signalling thread.
#include "tunnel_session.h"

#include <agent.h>
#include <gio/gio.h>
#include <glib.h>
#include <pseudotcp.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <random>
#include <utility>

#include "dbgout/dbgout.h"
#include "glib_task.h"

namespace zjingle {
namespace {

constexpr guint kComponent = 1;
// Received bytes taken out of pseudo-TCP ahead of Read; the rest waits in its window.
constexpr size_t kStageBytes = 32 * 1024;
// pseudo-TCP's segment header: conversation, sequence, acknowledgement (32 bits each, big
// endian), control, flags, window, two timestamps.
constexpr size_t kTcpHeader = 24;
constexpr uint8_t kTcpFlagControl = 0x02;
// What libnice's reliable agents tell their pseudo-TCP, so that both ends cut alike.
constexpr guint16 kPseudoTcpMtu = 1400;
// Datagrams that come before ICE is ready wait for pseudo-TCP to be started; more are dropped
// (pseudo-TCP sends them again).
constexpr size_t kEarlyDatagrams = 64;
// A close waits this long for the peer to acknowledge what was written before it. Only the
// terminate waits (nothing blocks meanwhile); a loaded machine's retransmissions back off past
// a second or two.
constexpr gint64 kDrainMicros = 5 * G_USEC_PER_SEC;
constexpr guint kDrainPollMs = 10;

// Socket-style error codes carried by SE_CLOSE.
constexpr int kErrDeclined = ECONNREFUSED;
constexpr int kErrFailed = ECONNABORTED;
constexpr int kErrIce = ETIMEDOUT;

using Task = std::function<void()>;

// Runs task on the thread of ctx, later.
void Post(GMainContext* ctx, Task task) { PostTask(ctx, std::move(task)); }

std::string RandomHex(size_t length) {
  static std::mutex mutex;
  static std::mt19937_64 engine{std::random_device{}()};
  std::lock_guard<std::mutex> lock(mutex);
  static const char kHex[] = "0123456789abcdef";
  std::string text;
  for (size_t i = 0; i < length; ++i) text += kHex[engine() & 15];
  return text;
}

const char* CandidateTypeText(NiceCandidateType type) {
  switch (type) {
    case NICE_CANDIDATE_TYPE_SERVER_REFLEXIVE: return "srflx";
    case NICE_CANDIDATE_TYPE_PEER_REFLEXIVE: return "prflx";
    case NICE_CANDIDATE_TYPE_RELAYED: return "relay";
    default: return "host";
  }
}

NiceCandidateType CandidateType(const std::string& text) {
  if (text == "srflx") return NICE_CANDIDATE_TYPE_SERVER_REFLEXIVE;
  if (text == "prflx") return NICE_CANDIDATE_TYPE_PEER_REFLEXIVE;
  if (text == "relay") return NICE_CANDIDATE_TYPE_RELAYED;
  return NICE_CANDIDATE_TYPE_HOST;
}

int ReasonError(Reason reason) {
  switch (reason) {
    case Reason::None:
    case Reason::Success:
    case Reason::Gone: return 0;
    case Reason::Decline: return kErrDeclined;
    default: return kErrFailed;
  }
}

// "host:port", "[v6]:port"; the host may be a name.
bool SplitHostPort(const std::string& text, std::string* host, unsigned* port) {
  const size_t colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0) return false;
  std::string name = text.substr(0, colon);
  if (name.size() > 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
  const std::string portText = text.substr(colon + 1);
  if (portText.empty() || portText.size() > 5 || portText.find_first_not_of("0123456789") != std::string::npos)
    return false;
  const unsigned value = static_cast<unsigned>(std::stoul(portText));
  if (value == 0 || value > 65535 || name.empty()) return false;
  *host = name;
  *port = value;
  return true;
}

bool IsNumericAddress(const std::string& host) {
  NiceAddress address;
  nice_address_init(&address);
  return nice_address_set_from_string(&address, host.c_str());
}

}  // namespace

class StreamImpl;
class SessionHub;

// One Jingle session and its agent. Lives on the signalling thread; held by the client's
// table (and briefly by running tasks), reached from elsewhere only through weak pointers.
struct TunnelSession : std::enable_shared_from_this<TunnelSession> {
  enum class Phase { Offered, Gathering, Signalled, Ended };

  SessionHub* client = nullptr;
  bool initiator = false;
  std::string sid, peer, description;
  Phase phase = Phase::Offered;
  bool decided = false;  // the responder's handler accepted or declined
  bool gathered = false;
  bool remoteKnown = false;  // credentials (and first candidates) of the peer are in
  bool remoteApplied = false;
  std::string remoteUfrag, remotePwd;
  std::vector<Candidate> pendingCandidates;  // not yet handed to the agent

  NiceAgent* agent = nullptr;
  guint streamId = 0;
  // Given to libnice as user data of its signals and callback; freed at teardown.
  std::unique_ptr<std::weak_ptr<TunnelSession>> self;

  std::shared_ptr<StreamImpl> stream;
};

class StreamImpl final : public TunnelStream, public std::enable_shared_from_this<StreamImpl> {
 public:
  explicit StreamImpl(GMainContext* context) : context_(g_main_context_ref(context)) {}
  ~StreamImpl() override {
    DropTransport();
    g_main_context_unref(context_);
  }

  StreamResult Read(void* buffer, size_t length, size_t* read, int* error) override;
  StreamResult Write(const void* data, size_t length, size_t* written, int* error) override;
  void Close() override;
  StreamState GetState() const override {
    std::lock_guard<std::mutex> lock(mutex_);
    return state_;
  }

  // Signalling thread only from here on.
  void Raise(int events, int error) {
    if (closeRaised_) return;
    if (events & SE_CLOSE) closeRaised_ = true;
    auto handler = SignalEvent;
    if (handler) handler(this, events, error);
  }
  // The agent is made: pseudo-TCP waits (listening) for ICE, its clock runs on our context.
  void Attach(NiceAgent* agent, guint streamId);
  // ICE is ready: pseudo-TCP connects and takes the datagrams that came before.
  void IceReady();
  // A datagram from the agent.
  void Deliver(const uint8_t* data, size_t length);
  // Bytes we wrote that the peer has not acknowledged yet (sent or still queued).
  bool Unacknowledged() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return tcp_ && (firstSent_ < written_ || (seqKnown_ && SeqBefore(acked_, sentEnd_)));
  }
  // Ends the transport: writers are out of the agent when this returns; what was received
  // and not read yet stays readable (unless we closed the stream ourselves).
  void Detach() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!closedByUs_) PullLocked(true);
    DropTransport();
  }
  bool MarkOpen() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (state_ != SS_OPENING) return false;
    state_ = SS_OPEN;
    return true;
  }
  // Ends the stream; true when it was not closed before.
  bool MarkClosed() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (state_ == SS_CLOSED) return false;
    state_ = SS_CLOSED;
    return true;
  }
  // SE_READ when it is due: the stream is open and bytes are waiting.
  void RaiseReadable() {
    bool due = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      readQueued_ = false;
      due = state_ == SS_OPEN && ReadableLocked() > 0;
    }
    if (due) Raise(SE_READ, 0);
  }
  void SetSession(std::weak_ptr<TunnelSession> session) { session_ = std::move(session); }

  GMainContext* Context() const { return context_; }

 private:
  GMainContext* const context_;
  std::weak_ptr<TunnelSession> session_;  // set before the stream is handed out
  bool closeRaised_ = false;  // signalling thread

  // Guards all below. Innermost lock of ours; held across pseudo-TCP calls and so across
  // nice_agent_send (libnice's agent lock is taken inside it).
  mutable std::mutex mutex_;
  StreamState state_ = SS_OPENING;
  bool closedByUs_ = false;
  NiceAgent* agent_ = nullptr;
  guint streamId_ = 0;
  PseudoTcpSocket* tcp_ = nullptr;
  GSource* clock_ = nullptr;  // pseudo-TCP's timers, on the signalling thread
  bool iceReady_ = false;
  std::vector<std::vector<uint8_t>> early_;  // datagrams from before ICE was ready
  bool readQueued_ = false;                  // an SE_READ task is on its way
  // Received and not read yet: at most kStageBytes while the transport runs, all that
  // pseudo-TCP held once it ended.
  std::vector<uint8_t> staged_;
  size_t stagedOffset_ = 0;
  // What the peer acknowledged of what we wrote, read off the segments going each way
  // (libnice does not export pseudo-TCP's own counters).
  size_t written_ = 0;    // bytes pseudo-TCP took from Write
  size_t firstSent_ = 0;  // of those, bytes sent at least once
  bool seqKnown_ = false;
  guint32 sentEnd_ = 0;  // sequence number after the last byte sent
  guint32 acked_ = 0;    // the peer's acknowledgement

  static bool SeqBefore(guint32 a, guint32 b) { return static_cast<gint32>(a - b) < 0; }
  static guint32 Be32(const uint8_t* p) {
    return guint32{p[0]} << 24 | guint32{p[1]} << 16 | guint32{p[2]} << 8 | guint32{p[3]};
  }
  size_t ReadableLocked() const { return staged_.size() - stagedOffset_; }
  // Moves received bytes out of pseudo-TCP: up to kStageBytes staged, or all of them.
  void PullLocked(bool all) {
    if (!tcp_) return;
    if (stagedOffset_ > 0) {
      staged_.erase(staged_.begin(), staged_.begin() + static_cast<std::ptrdiff_t>(stagedOffset_));
      stagedOffset_ = 0;
    }
    while (all || staged_.size() < kStageBytes) {
      const size_t want = all ? kStageBytes : kStageBytes - staged_.size();
      const size_t had = staged_.size();
      staged_.resize(had + want);
      const gint n = pseudo_tcp_socket_recv(tcp_, reinterpret_cast<char*>(staged_.data() + had), want);
      staged_.resize(had + static_cast<size_t>(std::max(n, 0)));
      if (n <= 0) break;
    }
  }
  void DropTransport() {
    if (clock_) {
      g_source_destroy(clock_);
      g_source_unref(clock_);
      clock_ = nullptr;
    }
    if (tcp_) {
      g_object_unref(tcp_);
      tcp_ = nullptr;
    }
    agent_ = nullptr;
    early_.clear();
  }
  // Posts one SE_READ at a time; mutex_ held.
  void QueueReadLocked() {
    if (readQueued_) return;
    readQueued_ = true;
    std::weak_ptr<StreamImpl> weak = weak_from_this();
    Post(context_, [weak] {
      if (auto stream = weak.lock()) stream->RaiseReadable();
    });
  }
  // After each pseudo-TCP call: when its clock is due next; mutex_ held.
  void ScheduleClockLocked() {
    if (!tcp_ || !clock_) return;
    guint64 due = 0;
    if (!pseudo_tcp_socket_get_next_clock(tcp_, &due)) {
      g_source_set_ready_time(clock_, -1);
      return;
    }
    // pseudo-TCP counts in milliseconds of the monotonic clock, 32 bits wide.
    const gint64 nowMicros = g_get_monotonic_time();
    const auto wait = static_cast<gint32>(static_cast<guint32>(due) - static_cast<guint32>(nowMicros / 1000));
    g_source_set_ready_time(clock_, nowMicros + std::max<gint32>(wait, 0) * gint64{1000});
  }
  void Tick() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!tcp_) return;
    pseudo_tcp_socket_notify_clock(tcp_);
    ScheduleClockLocked();
  }

  static gboolean ClockDispatch(GSource*, GSourceFunc callback, gpointer data) {
    return callback ? callback(data) : G_SOURCE_CONTINUE;
  }
  static gboolean OnClock(gpointer data) {
    static_cast<StreamImpl*>(data)->Tick();
    return G_SOURCE_CONTINUE;
  }
  // pseudo-TCP's callbacks: inside our own pseudo-TCP calls, mutex_ held.
  static void OnTcpOpened(PseudoTcpSocket*, gpointer data);
  static void OnTcpReadable(PseudoTcpSocket*, gpointer data);
  static void OnTcpWritable(PseudoTcpSocket*, gpointer data);
  static void OnTcpClosed(PseudoTcpSocket*, guint32 error, gpointer data);
  static PseudoTcpWriteResult OnTcpWrite(PseudoTcpSocket*, const gchar* buffer, guint32 length, gpointer data);
};

class SessionHub {
 public:
  TunnelSessionClient* owner;
  GMainContext* context;
  std::string self;
  TunnelSessionClient::SendFn send;
  IceConfig ice;
  std::map<std::string, std::shared_ptr<TunnelSession>> sessions;  // by sid
  std::map<std::string, std::string> awaited;                       // our IQ id -> sid
  // The STUN server libnice gets (it takes addresses only; names are resolved first).
  std::string stunIp;
  unsigned stunPort = 0;
  GCancellable* resolving = nullptr;
  unsigned stunGeneration = 0;  // a lookup answers only for the hosts it was started for
  std::shared_ptr<int> alive = std::make_shared<int>(0);  // for callbacks that may outlive us

  SessionHub(TunnelSessionClient* owner_, GMainContext* context_, std::string self_,
             TunnelSessionClient::SendFn send_, IceConfig ice_)
      : owner(owner_), context(g_main_context_ref(context_)), self(std::move(self_)), send(std::move(send_)),
        ice(std::move(ice_)) {}
  ~SessionHub() {
    if (resolving) {
      g_cancellable_cancel(resolving);
      g_object_unref(resolving);
    }
    g_main_context_unref(context);
  }
  void UseStunHosts(std::vector<std::string> hosts);
  SessionHub(const SessionHub&) = delete;
  SessionHub& operator=(const SessionHub&) = delete;

  void Send(const zxmpp::Element& stanza) {
    if (send) send(stanza);
  }
  std::string SendJingle(const JingleMessage& message, const std::string& to, bool awaitReply) {
    const std::string id = "jt" + RandomHex(12);
    if (awaitReply) awaited[id] = message.sid;
    Send(BuildJingleIq(message, self, to, id));
    return id;
  }
  void SendTerminate(const TunnelSession& s, Reason reason) {
    JingleMessage m;
    m.action = Action::SessionTerminate;
    m.sid = s.sid;
    m.reason = reason;
    SendJingle(m, s.peer, false);
  }

  bool StartAgent(const std::shared_ptr<TunnelSession>& s);
  void Teardown(TunnelSession& s);
  // Removes the session: terminate to the peer unless reason is None, then SE_CLOSE with
  // closeError unless raiseClose is false (our own close).
  void End(const std::shared_ptr<TunnelSession>& s, Reason reason, bool raiseClose, int closeError);
  void OnGatheringDone(const std::shared_ptr<TunnelSession>& s);
  void OnComponentState(const std::shared_ptr<TunnelSession>& s, guint state);
  void ApplyRemote(TunnelSession& s);
  // Our own close: ends the session once the peer has acknowledged what we wrote (or
  // after a bounded wait).
  void Drain(const std::shared_ptr<TunnelSession>& s);
  void HandleJingle(const zxmpp::Element& iq, const JingleMessage& m);
};

struct TunnelSessionClient::Impl : SessionHub {
  using SessionHub::SessionHub;
};

namespace {

// Nothing may be thrown back into libnice or GLib.
template <typename F>
void Guarded(const char* where, F&& body) {
  try {
    body();
  } catch (const std::exception& e) {
    DBGOUT_FN(DBG_GOOGLE, DBG_ERR, where, L"exception: %S", e.what());
  } catch (...) {
    DBGOUT_FN(DBG_GOOGLE, DBG_ERR, where, L"unknown exception");
  }
}

std::shared_ptr<TunnelSession> Lock(gpointer data) { return static_cast<std::weak_ptr<TunnelSession>*>(data)->lock(); }

// libnice signal handlers: any thread; they only post.
void OnGatheringDoneSignal(NiceAgent*, guint, gpointer data) {
  Guarded("OnGatheringDoneSignal", [&] {
    std::weak_ptr<TunnelSession> weak = *static_cast<std::weak_ptr<TunnelSession>*>(data);
    auto s = weak.lock();
    if (!s || !s->stream) return;
    Post(s->stream->Context(), [weak] {
      if (auto s = weak.lock(); s && s->client) s->client->OnGatheringDone(s);
    });
  });
}

void OnComponentStateSignal(NiceAgent*, guint, guint, guint state, gpointer data) {
  Guarded("OnComponentStateSignal", [&] {
    std::weak_ptr<TunnelSession> weak = *static_cast<std::weak_ptr<TunnelSession>*>(data);
    auto s = weak.lock();
    if (!s || !s->stream) return;
    Post(s->stream->Context(), [weak, state] {
      if (auto s = weak.lock(); s && s->client) s->client->OnComponentState(s, state);
    });
  });
}

// Datagrams of the session's component, on the signalling thread (libnice calls it in the
// context it was attached to).
void OnReceived(NiceAgent*, guint, guint, guint length, gchar* data, gpointer user) {
  Guarded("OnReceived", [&] {
    if (auto s = Lock(user); s && s->client && s->stream)
      s->stream->Deliver(reinterpret_cast<const uint8_t*>(data), length);
  });
}

}  // namespace

// ---- StreamImpl ----

void StreamImpl::Attach(NiceAgent* agent, guint streamId) {
  std::lock_guard<std::mutex> lock(mutex_);
  agent_ = agent;
  streamId_ = streamId;
  PseudoTcpCallbacks callbacks = {this, OnTcpOpened, OnTcpReadable, OnTcpWritable, OnTcpClosed, OnTcpWrite};
  tcp_ = pseudo_tcp_socket_new(0, &callbacks);
  static GSourceFuncs clockFuncs = {nullptr, nullptr, ClockDispatch, nullptr, nullptr, nullptr};
  clock_ = g_source_new(&clockFuncs, sizeof(GSource));
  g_source_set_callback(clock_, OnClock, this, nullptr);
  g_source_set_ready_time(clock_, -1);
  g_source_attach(clock_, context_);
}

void StreamImpl::IceReady() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!tcp_ || iceReady_) return;
  iceReady_ = true;
  // Both ends connect (a simultaneous open, as libnice's reliable agents do).
  pseudo_tcp_socket_connect(tcp_);
  pseudo_tcp_socket_notify_mtu(tcp_, kPseudoTcpMtu);
  auto early = std::move(early_);
  early_.clear();
  for (const auto& datagram : early) {
    if (!tcp_) break;  // a callback may not end it, but stay safe
    pseudo_tcp_socket_notify_packet(tcp_, reinterpret_cast<const gchar*>(datagram.data()),
                                    static_cast<guint32>(datagram.size()));
  }
  if (!closedByUs_) PullLocked(false);
  if (state_ == SS_OPEN && ReadableLocked() > 0) QueueReadLocked();
  ScheduleClockLocked();
}

void StreamImpl::Deliver(const uint8_t* data, size_t length) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!tcp_ || length == 0) return;
  if (!iceReady_) {
    if (early_.size() < kEarlyDatagrams) early_.emplace_back(data, data + length);
    return;
  }
  if (length >= kTcpHeader && seqKnown_) {
    const guint32 ack = Be32(data + 8);
    if (SeqBefore(acked_, ack) && !SeqBefore(sentEnd_, ack)) acked_ = ack;
  }
  pseudo_tcp_socket_notify_packet(tcp_, reinterpret_cast<const gchar*>(data), static_cast<guint32>(length));
  if (!closedByUs_) PullLocked(false);  // the rest stays in pseudo-TCP's window
  if (state_ == SS_OPEN && ReadableLocked() > 0) QueueReadLocked();
  ScheduleClockLocked();
}

void StreamImpl::OnTcpOpened(PseudoTcpSocket*, gpointer data) {
  auto* self = static_cast<StreamImpl*>(data);
  std::weak_ptr<StreamImpl> weak = self->weak_from_this();
  Post(self->context_, [weak] {
    auto stream = weak.lock();
    if (!stream || !stream->MarkOpen()) return;
    stream->Raise(SE_OPEN, 0);
    // Bytes may have come with the handshake.
    stream->RaiseReadable();
  });
}

void StreamImpl::OnTcpReadable(PseudoTcpSocket*, gpointer) {
  // Nothing to do: bytes come only with a datagram, and Deliver takes them after each.
}

void StreamImpl::OnTcpWritable(PseudoTcpSocket*, gpointer data) {
  auto* self = static_cast<StreamImpl*>(data);
  std::weak_ptr<StreamImpl> weak = self->weak_from_this();
  Post(self->context_, [weak] {
    auto stream = weak.lock();
    if (stream && stream->GetState() == SS_OPEN) stream->Raise(SE_WRITE, 0);
  });
}

void StreamImpl::OnTcpClosed(PseudoTcpSocket*, guint32 error, gpointer data) {
  auto* self = static_cast<StreamImpl*>(data);
  DBGOUT(DBG_GOOGLE, error ? DBG_ERR : DBG_INFO, L"pseudo-TCP closed, error: %u", error);
  std::weak_ptr<TunnelSession> weak = self->session_;
  Post(self->context_, [weak, error] {
    auto s = weak.lock();
    if (!s || !s->client) return;
    if (error)
      s->client->End(s, Reason::FailedTransport, true, static_cast<int>(error));
    else
      s->client->End(s, Reason::Success, true, 0);  // the peer ended the stream
  });
}

PseudoTcpWriteResult StreamImpl::OnTcpWrite(PseudoTcpSocket*, const gchar* buffer, guint32 length, gpointer data) {
  auto* self = static_cast<StreamImpl*>(data);
  if (length >= kTcpHeader) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(buffer);
    const guint32 seq = Be32(bytes + 4);
    const guint32 end = seq + (length - static_cast<guint32>(kTcpHeader));
    const bool control = (bytes[13] & kTcpFlagControl) != 0;
    if (!self->seqKnown_) {
      self->seqKnown_ = true;
      self->acked_ = seq;
      self->sentEnd_ = seq;
    }
    if (SeqBefore(self->sentEnd_, end)) {
      if (!control) self->firstSent_ += end - self->sentEnd_;
      self->sentEnd_ = end;
    }
  }
  // A datagram that cannot go out now (no pair selected yet, a full socket buffer) counts
  // as lost: pseudo-TCP sends it again. WR_FAIL would abort the connection.
  if (self->agent_) nice_agent_send(self->agent_, self->streamId_, kComponent, length, buffer);
  return WR_SUCCESS;
}

StreamResult StreamImpl::Read(void* buffer, size_t length, size_t* read, int* error) {
  if (read) *read = 0;
  if (error) *error = 0;
  std::lock_guard<std::mutex> lock(mutex_);
  if (closedByUs_) return SR_EOS;
  if (length == 0) return SR_BLOCK;
  if (ReadableLocked() == 0 && tcp_) PullLocked(false);
  const size_t taken = std::min(length, ReadableLocked());
  if (taken == 0) return state_ == SS_CLOSED ? SR_EOS : SR_BLOCK;
  std::memcpy(buffer, staged_.data() + stagedOffset_, taken);
  stagedOffset_ += taken;
  if (read) *read = taken;
  if (tcp_) {
    PullLocked(false);  // taking bytes out of pseudo-TCP opens its window
    ScheduleClockLocked();
  }
  // Another SE_READ while bytes remain.
  if (ReadableLocked() > 0) QueueReadLocked();
  return SR_SUCCESS;
}

StreamResult StreamImpl::Write(const void* data, size_t length, size_t* written, int* error) {
  if (written) *written = 0;
  if (error) *error = 0;
  std::lock_guard<std::mutex> lock(mutex_);
  if (state_ == SS_CLOSED) {
    if (error) *error = EPIPE;
    return SR_ERROR;
  }
  if (state_ != SS_OPEN || !tcp_) return SR_BLOCK;
  if (length == 0) return SR_SUCCESS;
  const gint sent = pseudo_tcp_socket_send(tcp_, static_cast<const char*>(data),
                                           static_cast<guint32>(std::min<size_t>(length, 1u << 20)));
  ScheduleClockLocked();
  if (sent > 0) {
    written_ += static_cast<size_t>(sent);
    if (written) *written = static_cast<size_t>(sent);
    return SR_SUCCESS;
  }
  const int why = pseudo_tcp_socket_get_error(tcp_);
  // A full send buffer: pseudo-TCP's writable callback (SE_WRITE) follows.
  if (why == EWOULDBLOCK || why == EAGAIN) return SR_BLOCK;
  // Broken: the closed callback ends the session with SE_CLOSE.
  if (error) *error = why;
  return SR_ERROR;
}

void StreamImpl::Close() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closedByUs_) return;
    closedByUs_ = true;
    staged_.clear();
    stagedOffset_ = 0;
    if (state_ == SS_CLOSED) return;  // ended by the peer already
    state_ = SS_CLOSED;
  }
  // The agent lives on the signalling thread: the session ends there, also when called
  // there (we may be inside one of its callbacks), once what we wrote has arrived.
  std::weak_ptr<TunnelSession> weak = session_;
  Post(context_, [weak] {
    if (auto s = weak.lock(); s && s->client) s->client->Drain(s);
  });
}

// ---- Impl ----

namespace {

struct DrainWait {
  std::weak_ptr<TunnelSession> session;
  gint64 deadline;
};

gboolean OnDrainTick(gpointer data) {
  gboolean keep = G_SOURCE_REMOVE;
  Guarded("OnDrainTick", [&] {
    auto* wait = static_cast<DrainWait*>(data);
    auto s = wait->session.lock();
    if (!s || !s->client) return;
    if (s->stream && s->stream->Unacknowledged() && g_get_monotonic_time() < wait->deadline) {
      keep = G_SOURCE_CONTINUE;
      return;
    }
    if (s->stream && s->stream->Unacknowledged())
      DBGOUT(DBG_GOOGLE, DBG_WARN, L"closing with bytes unacknowledged, sid: %S", s->sid.c_str());
    s->client->End(s, Reason::Success, false, 0);
  });
  return keep;
}

}  // namespace

void SessionHub::Drain(const std::shared_ptr<TunnelSession>& s) {
  if (s->phase == TunnelSession::Phase::Ended) return;
  if (!s->stream || !s->stream->Unacknowledged()) {
    End(s, Reason::Success, false, 0);
    return;
  }
  // The agent keeps running (acknowledgements come in) until the peer has it all or time
  // is up; then the terminate goes out.
  GSource* source = g_timeout_source_new(kDrainPollMs);
  g_source_set_callback(source, OnDrainTick, new DrainWait{s, g_get_monotonic_time() + kDrainMicros},
                        [](gpointer data) { delete static_cast<DrainWait*>(data); });
  g_source_attach(source, context);
  g_source_unref(source);
}

bool SessionHub::StartAgent(const std::shared_ptr<TunnelSession>& s) {
  NiceAgent* agent = nice_agent_new(context, NICE_COMPATIBILITY_RFC5245);
  if (!agent) {
    DBGOUT(DBG_GOOGLE, DBG_ERR, L"nice_agent_new failed");
    return false;
  }
  s->agent = agent;
  GObjectClass* klass = G_OBJECT_GET_CLASS(agent);
  // UDP candidates only: pseudo-TCP runs over datagrams.
  g_object_set(agent, "ice-tcp", FALSE, "controlling-mode", s->initiator ? TRUE : FALSE, nullptr);
  if (g_object_class_find_property(klass, "upnp")) g_object_set(agent, "upnp", FALSE, nullptr);
  if (!stunIp.empty()) g_object_set(agent, "stun-server", stunIp.c_str(), "stun-server-port", stunPort, nullptr);
  for (const std::string& text : ice.localAddresses) {
    NiceAddress address;
    nice_address_init(&address);
    if (!nice_address_set_from_string(&address, text.c_str()) || !nice_agent_add_local_address(agent, &address))
      DBGOUT(DBG_GOOGLE, DBG_WARN, L"local address not used: %S", text.c_str());
  }
  s->streamId = nice_agent_add_stream(agent, 1);
  if (s->streamId == 0) {
    DBGOUT(DBG_GOOGLE, DBG_ERR, L"nice_agent_add_stream failed");
    return false;
  }
  s->self = std::make_unique<std::weak_ptr<TunnelSession>>(s);
  g_signal_connect(agent, "candidate-gathering-done", G_CALLBACK(OnGatheringDoneSignal), s->self.get());
  g_signal_connect(agent, "component-state-changed", G_CALLBACK(OnComponentStateSignal), s->self.get());
  if (s->stream) s->stream->Attach(agent, s->streamId);
  // Attached for the whole session (this also puts the agent's sockets on our context).
  if (!nice_agent_attach_recv(agent, s->streamId, kComponent, context, OnReceived, s->self.get()))
    DBGOUT(DBG_GOOGLE, DBG_ERR, L"nice_agent_attach_recv failed, sid: %S", s->sid.c_str());
  if (!nice_agent_gather_candidates(agent, s->streamId)) {
    DBGOUT(DBG_GOOGLE, DBG_ERR, L"nice_agent_gather_candidates failed");
    return false;
  }
  s->phase = TunnelSession::Phase::Gathering;
  return true;
}

void SessionHub::Teardown(TunnelSession& s) {
  if (s.stream) s.stream->Detach();  // no writer is inside the agent after this
  if (s.agent) {
    if (s.streamId) nice_agent_attach_recv(s.agent, s.streamId, kComponent, context, nullptr, nullptr);
    g_signal_handlers_disconnect_by_data(s.agent, s.self.get());
    if (s.streamId) nice_agent_remove_stream(s.agent, s.streamId);
    g_object_unref(s.agent);
    s.agent = nullptr;
  }
  s.self.reset();
  s.phase = TunnelSession::Phase::Ended;
}

void SessionHub::End(const std::shared_ptr<TunnelSession>& s, Reason reason, bool raiseClose,
                                    int closeError) {
  if (s->phase == TunnelSession::Phase::Ended) return;
  auto it = sessions.find(s->sid);
  if (it != sessions.end() && it->second == s) sessions.erase(it);
  for (auto a = awaited.begin(); a != awaited.end();) a = (a->second == s->sid) ? awaited.erase(a) : std::next(a);
  // The initiator's peer learns of the session only from our session-initiate.
  const bool peerKnows = !s->initiator || s->phase == TunnelSession::Phase::Signalled;
  if (reason != Reason::None && peerKnows) SendTerminate(*s, reason);
  Teardown(*s);
  if (s->stream) {
    const bool wasOpen = s->stream->MarkClosed();
    if (raiseClose && wasOpen) s->stream->Raise(SE_CLOSE, closeError);
  }
  s->client = nullptr;
}

void SessionHub::OnGatheringDone(const std::shared_ptr<TunnelSession>& s) {
  if (s->phase != TunnelSession::Phase::Gathering || !s->agent) return;
  s->gathered = true;
  JingleMessage m;
  m.action = s->initiator ? Action::SessionInitiate : Action::SessionAccept;
  m.sid = s->sid;
  if (s->initiator) m.initiator = self; else m.responder = self;
  m.description = s->description;
  gchar* ufrag = nullptr;
  gchar* pwd = nullptr;
  if (nice_agent_get_local_credentials(s->agent, s->streamId, &ufrag, &pwd)) {
    m.ufrag = ufrag;
    m.pwd = pwd;
  }
  g_free(ufrag);
  g_free(pwd);
  GSList* locals = nice_agent_get_local_candidates(s->agent, s->streamId, kComponent);
  int index = 0;
  for (GSList* item = locals; item; item = item->next) {
    const NiceCandidate* nc = static_cast<const NiceCandidate*>(item->data);
    if (nc->transport != NICE_CANDIDATE_TRANSPORT_UDP) continue;
    Candidate c;
    char text[INET6_ADDRSTRLEN] = {};
    nice_address_to_string(&nc->addr, text);
    c.ip = text;
    c.port = static_cast<uint16_t>(nice_address_get_port(&nc->addr));
    c.foundation = nc->foundation;
    c.component = static_cast<int>(nc->component_id);
    c.priority = nc->priority;
    c.type = CandidateTypeText(nc->type);
    c.id = s->sid.substr(0, 8) + "c" + std::to_string(index++);
    if (nc->type != NICE_CANDIDATE_TYPE_HOST && nice_address_is_valid(&nc->base_addr)) {
      char base[INET6_ADDRSTRLEN] = {};
      nice_address_to_string(&nc->base_addr, base);
      c.relAddr = base;
      c.relPort = static_cast<uint16_t>(nice_address_get_port(&nc->base_addr));
    }
    m.candidates.push_back(std::move(c));
  }
  g_slist_free_full(locals, reinterpret_cast<GDestroyNotify>(nice_candidate_free));
  s->phase = TunnelSession::Phase::Signalled;
  SendJingle(m, s->peer, true);
  ApplyRemote(*s);
}

void SessionHub::ApplyRemote(TunnelSession& s) {
  if (!s.agent || !s.gathered || !s.remoteKnown) return;
  if (!s.remoteApplied) {
    if (!nice_agent_set_remote_credentials(s.agent, s.streamId, s.remoteUfrag.c_str(), s.remotePwd.c_str()))
      DBGOUT(DBG_GOOGLE, DBG_ERR, L"nice_agent_set_remote_credentials failed, sid: %S", s.sid.c_str());
    s.remoteApplied = true;
  }
  GSList* list = nullptr;
  for (const Candidate& c : s.pendingCandidates) {
    if (c.component != static_cast<int>(kComponent) || g_ascii_strcasecmp(c.protocol.c_str(), "udp") != 0) continue;
    NiceCandidate* nc = nice_candidate_new(CandidateType(c.type));
    nc->stream_id = s.streamId;
    nc->component_id = kComponent;
    nc->transport = NICE_CANDIDATE_TRANSPORT_UDP;
    nc->priority = c.priority;
    g_strlcpy(nc->foundation, c.foundation.c_str(), NICE_CANDIDATE_MAX_FOUNDATION);
    bool ok = nice_address_set_from_string(&nc->addr, c.ip.c_str());
    nice_address_set_port(&nc->addr, c.port);
    if (ok && !c.relAddr.empty() && nice_address_set_from_string(&nc->base_addr, c.relAddr.c_str()))
      nice_address_set_port(&nc->base_addr, c.relPort);
    if (!ok) {
      DBGOUT(DBG_GOOGLE, DBG_WARN, L"candidate address not usable: %S", c.ip.c_str());
      nice_candidate_free(nc);
      continue;
    }
    list = g_slist_append(list, nc);
  }
  s.pendingCandidates.clear();
  if (list) {
    if (nice_agent_set_remote_candidates(s.agent, s.streamId, kComponent, list) < 0)
      DBGOUT(DBG_GOOGLE, DBG_ERR, L"nice_agent_set_remote_candidates failed, sid: %S", s.sid.c_str());
    g_slist_free_full(list, reinterpret_cast<GDestroyNotify>(nice_candidate_free));
  }
}

void SessionHub::OnComponentState(const std::shared_ptr<TunnelSession>& s, guint state) {
  if (!s->stream || !s->agent) return;
  if (state == NICE_COMPONENT_STATE_READY) {
    // The stream opens (SE_OPEN) when pseudo-TCP has connected over the pair.
    s->stream->IceReady();
  } else if (state == NICE_COMPONENT_STATE_FAILED) {
    DBGOUT(DBG_GOOGLE, DBG_ERR, L"ICE failed, sid: %S", s->sid.c_str());
    End(s, Reason::FailedTransport, true, kErrIce);
  }
}
void SessionHub::HandleJingle(const zxmpp::Element& iq, const JingleMessage& m) {
  const std::string& from = iq.Attr("from");
  if (m.action == Action::SessionInitiate) {
    if (sessions.count(m.sid)) {
      Send(BuildIqError(iq, self, "conflict"));
      return;
    }
    Send(BuildIqResult(iq, self));
    auto s = std::make_shared<TunnelSession>();
    s->client = this;
    s->initiator = false;
    s->sid = m.sid;
    s->peer = from;
    s->description = m.description;
    s->remoteUfrag = m.ufrag;
    s->remotePwd = m.pwd;
    s->remoteKnown = true;
    s->pendingCandidates = m.candidates;
    sessions[s->sid] = s;
    auto handler = owner->SignalIncomingTunnel;
    if (handler) handler(owner, from, m.description, s.get());
    if (!s->decided && s->phase == TunnelSession::Phase::Offered) {
      // Unanswered: the peer got its IQ result and nothing more.
      auto it = sessions.find(s->sid);
      if (it != sessions.end() && it->second == s) sessions.erase(it);
      s->phase = TunnelSession::Phase::Ended;
      s->client = nullptr;
    }
    return;
  }

  auto it = sessions.find(m.sid);
  if (it == sessions.end() || it->second->peer != from) {
    Send(BuildIqError(iq, self, "item-not-found"));
    return;
  }
  std::shared_ptr<TunnelSession> s = it->second;
  switch (m.action) {
    case Action::SessionAccept:
      if (!s->initiator || s->remoteKnown) {
        Send(BuildIqError(iq, self, "bad-request"));
        return;
      }
      Send(BuildIqResult(iq, self));
      s->remoteUfrag = m.ufrag;
      s->remotePwd = m.pwd;
      s->remoteKnown = true;
      s->pendingCandidates.insert(s->pendingCandidates.end(), m.candidates.begin(), m.candidates.end());
      ApplyRemote(*s);
      return;
    case Action::TransportInfo:
      Send(BuildIqResult(iq, self));
      if (!s->remoteKnown) return;  // the initiator's early candidates wait for the accept
      s->pendingCandidates.insert(s->pendingCandidates.end(), m.candidates.begin(), m.candidates.end());
      ApplyRemote(*s);
      return;
    case Action::SessionTerminate:
      Send(BuildIqResult(iq, self));
      DBGOUT(DBG_GOOGLE, DBG_INFO, L"session-terminate, sid: %S, reason: %d", s->sid.c_str(),
             static_cast<int>(m.reason));
      End(s, Reason::None, true, ReasonError(m.reason));
      return;
    case Action::SessionInitiate:
      break;
  }
}

namespace {

struct Lookup {
  std::weak_ptr<int> alive;
  SessionHub* hub;
  std::string name;
  unsigned port;
  unsigned generation;
};

void TakeLookup(GObject* source, GAsyncResult* result, Lookup& found);

// On the signalling thread (the lookup was started with its context as the default).
void OnResolved(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Lookup> lookup(static_cast<Lookup*>(data));
  Guarded("OnResolved", [&] { TakeLookup(source, result, *lookup); });
}

void TakeLookup(GObject* source, GAsyncResult* result, Lookup& found) {
  Lookup* lookup = &found;
  GError* error = nullptr;
  GList* addresses = g_resolver_lookup_by_name_finish(G_RESOLVER(source), result, &error);
  if (!lookup->alive.lock() || lookup->hub->stunGeneration != lookup->generation) {
    g_clear_error(&error);
    g_resolver_free_addresses(addresses);
    return;
  }
  if (!addresses) {
    if (!g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED))
      DBGOUT(DBG_GOOGLE, DBG_WARN, L"STUN host %S not resolved: %S", lookup->name.c_str(),
             error ? error->message : "");
    g_clear_error(&error);
    return;
  }
  // libnice's STUN client speaks to one address; prefer IPv4, as the host candidates are.
  GInetAddress* chosen = static_cast<GInetAddress*>(addresses->data);
  for (GList* item = addresses; item; item = item->next)
    if (g_inet_address_get_family(static_cast<GInetAddress*>(item->data)) == G_SOCKET_FAMILY_IPV4) {
      chosen = static_cast<GInetAddress*>(item->data);
      break;
    }
  gchar* text = g_inet_address_to_string(chosen);
  lookup->hub->stunIp = text;
  lookup->hub->stunPort = lookup->port;
  DBGOUT(DBG_GOOGLE, DBG_INFO, L"STUN server %S:%u (%S)", text, lookup->port, lookup->name.c_str());
  g_free(text);
  g_resolver_free_addresses(addresses);
}

}  // namespace

void SessionHub::UseStunHosts(std::vector<std::string> hosts) {
  ice.stunHosts = std::move(hosts);
  ++stunGeneration;
  stunIp.clear();
  stunPort = 0;
  if (resolving) {
    g_cancellable_cancel(resolving);
    g_object_unref(resolving);
    resolving = nullptr;
  }
  std::string host;
  unsigned port = 0;
  auto usable = std::find_if(ice.stunHosts.begin(), ice.stunHosts.end(), [&](const std::string& text) {
    if (SplitHostPort(text, &host, &port)) return true;
    DBGOUT(DBG_GOOGLE, DBG_WARN, L"STUN host not usable: %S", text.c_str());
    return false;
  });
  if (usable == ice.stunHosts.end()) return;
  if (IsNumericAddress(host)) {
    stunIp = host;
    stunPort = port;
    return;
  }
  // A name: resolved without blocking the signalling thread; agents made before it is
  // known go without STUN.
  resolving = g_cancellable_new();
  GResolver* resolver = g_resolver_get_default();
  g_main_context_push_thread_default(context);
  g_resolver_lookup_by_name_async(resolver, host.c_str(), resolving, OnResolved,
                                  std::make_unique<Lookup>(Lookup{alive, this, host, port, stunGeneration}).release());
  g_main_context_pop_thread_default(context);
  g_object_unref(resolver);
}

// ---- TunnelSessionClient ----

TunnelSessionClient::TunnelSessionClient(GMainContext* context, std::string selfFullJid, SendFn send, IceConfig ice)
    : impl_(std::make_unique<Impl>(this, context, std::move(selfFullJid), std::move(send), IceConfig{})) {
  impl_->ice.localAddresses = std::move(ice.localAddresses);
  impl_->UseStunHosts(std::move(ice.stunHosts));
}

TunnelSessionClient::~TunnelSessionClient() {
  auto sessions = std::move(impl_->sessions);
  impl_->sessions.clear();
  for (auto& [sid, s] : sessions) {
    try {
      impl_->End(s, Reason::Success, false, 0);
    } catch (...) {
      DBGOUT(DBG_GOOGLE, DBG_ERR, L"exception while ending sid: %S", sid.c_str());
    }
  }
}

bool TunnelSessionClient::HandleStanza(const zxmpp::Element& stanza) {
  if (stanza.name != "iq") return false;
  const std::string& type = stanza.Attr("type");
  if (type == "result" || type == "error") {
    auto it = impl_->awaited.find(stanza.Attr("id"));
    if (it == impl_->awaited.end()) return false;
    const std::string sid = it->second;
    impl_->awaited.erase(it);
    auto found = impl_->sessions.find(sid);
    if (type == "error" && found != impl_->sessions.end() && found->second->peer == stanza.Attr("from")) {
      std::shared_ptr<TunnelSession> s = found->second;  // End erases the table's entry
      DBGOUT(DBG_GOOGLE, DBG_ERR, L"peer refused the session, sid: %S", sid.c_str());
      impl_->End(s, Reason::None, true, kErrDeclined);
    }
    return true;
  }
  if (type != "set" || !stanza.Child("jingle", kNsJingle)) return false;
  std::string why;
  auto message = ParseJingleIq(stanza, &why);
  if (!message) {
    DBGOUT(DBG_GOOGLE, DBG_WARN, L"bad jingle from %S: %S", stanza.Attr("from").c_str(), why.c_str());
    impl_->Send(BuildIqError(stanza, impl_->self, "bad-request"));
    return true;
  }
  impl_->HandleJingle(stanza, *message);
  return true;
}

size_t TunnelSessionClient::SessionCount() const { return impl_->sessions.size(); }

void TunnelSessionClient::SetStunHosts(std::vector<std::string> hosts) { impl_->UseStunHosts(std::move(hosts)); }

std::shared_ptr<TunnelStream> TunnelSessionClient::AcceptTunnel(TunnelSession* session) {
  if (!session || session->client != impl_.get() || session->decided ||
      session->phase != TunnelSession::Phase::Offered)
    return nullptr;
  std::shared_ptr<TunnelSession> s = session->shared_from_this();
  s->decided = true;
  s->stream = std::make_shared<StreamImpl>(impl_->context);
  s->stream->SetSession(s);
  if (!impl_->StartAgent(s)) {
    impl_->End(s, Reason::GeneralError, false, 0);
    return nullptr;
  }
  return s->stream;
}

void TunnelSessionClient::DeclineTunnel(TunnelSession* session) {
  if (!session || session->client != impl_.get() || session->decided ||
      session->phase != TunnelSession::Phase::Offered)
    return;
  std::shared_ptr<TunnelSession> s = session->shared_from_this();
  s->decided = true;
  impl_->End(s, Reason::Decline, false, 0);
}

std::shared_ptr<TunnelStream> TunnelSessionClient::CreateTunnel(const std::string& peerJid,
                                                                const std::string& description) {
  auto s = std::make_shared<TunnelSession>();
  s->client = impl_.get();
  s->initiator = true;
  s->decided = true;
  s->sid = RandomHex(16);
  s->peer = peerJid;
  s->description = description;
  s->stream = std::make_shared<StreamImpl>(impl_->context);
  s->stream->SetSession(s);
  impl_->sessions[s->sid] = s;
  if (!impl_->StartAgent(s)) {
    impl_->End(s, Reason::None, false, 0);
    return nullptr;
  }
  return s->stream;
}

std::vector<std::string> SplitHostList(const char* text) {
  std::vector<std::string> items;
  if (!text) return items;
  std::string current;
  for (const char* p = text;; ++p) {
    if (*p == ',' || *p == '\0') {
      const auto first = current.find_first_not_of(" \t");
      const auto last = current.find_last_not_of(" \t");
      if (first != std::string::npos) items.push_back(current.substr(first, last - first + 1));
      current.clear();
      if (*p == '\0') break;
    } else {
      current += *p;
    }
  }
  return items;
}

}  // namespace zjingle
