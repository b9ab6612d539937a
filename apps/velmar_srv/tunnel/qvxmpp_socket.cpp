// The server's tunnel library on our XMPP client and tunnel sessions.
//
// Threads: the signalling thread runs a GLib loop of our own; the XMPP connection posts every
// callback to it, libnice and the sessions live on it, and it reads the streams and posts what
// it read. The window thread comes in through login, logout and the stream operations, the
// sending threads through StreamWrite.
//
// Locks: the slots' mutex is innermost and held only to read or change a slot. A stream's
// writer mutex is held for a whole packet, pauses included; the signalling thread never takes
// it (a blocked write only goes on while that thread runs). The poster's mutex is held while
// posting, so that Deinitialize returns only once no post is under way.
#include "qvxmpp_socket.h"

#include <glib.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <cwchar>
#include <mutex>
#include <thread>
#include <vector>

#include "glib_task.h"
#include "jingle_wire.h"
#include "srv_log.h"
#include "tunnel_session.h"
#include "tunnel_write.h"
#include "xmpp_client.h"
#include "xmpp_jid.h"
#include "xmpp_presence.h"
#include "xmpp_xml.h"

namespace {

// Descriptions carry an index 0..8; this library has streams 0 and 1.
constexpr int kDescriptionSlots = 9;
// The resource every login asks for. GoogleLogin refuses an account name that brings its own.
constexpr const char* kResource = "zelnor";

// Atomic because the window, signalling and sending threads all read it in Log while SetLogLevel
// may change it.
std::atomic<int> g_logLevel{QVXMPP_LOG_INFO};

// One line of the server's log, "[QVXmppSocket::function] text\n", when level is wanted.
void Log(int level, const char* function, const char* format, ...) __attribute__((format(printf, 3, 4)));
// Higher levels are more detailed, and a line is dropped when its level exceeds the current one.
// The text is cut at 767 characters by vsnprintf. Both %S in the WriteLog call take narrow
// strings.
void Log(int level, const char* function, const char* format, ...) {
  if (level > g_logLevel.load()) return;
  char text[768];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof(text), format, args);
  va_end(args);
  WriteLog(L"[QVXmppSocket::%S] %S\n", function, text);
}

// What a log line may show of a text from the network.
std::string ForLog(const std::string& text) {
  // The cut keeps whole UTF-8 characters, and replacing control characters keeps a line break in a
  // peer's text from starting a log line of its own.
  std::string out = zxmpp::CutUtf8(text, 128);
  for (char& c : out)
    if (static_cast<unsigned char>(c) < 0x20) c = '?';
  return out;
}

std::string Masked(const std::string& jid) { return ForLog(QVXmppMaskJid(jid)); }

// Fills the fixed array of a posted record. Anything beyond QVXMPP_JID_SIZE - 1 bytes is cut, and
// the result is always terminated. Taking the array by reference lets the compiler refuse one of
// another size.
void CopyJid(char (&to)[QVXMPP_JID_SIZE], const std::string& jid) {
  const size_t n = std::min(jid.size(), QVXMPP_JID_SIZE - 1);
  std::memcpy(to, jid.data(), n);
  to[n] = '\0';
}

// Availability is tested first, because an unavailable status may still carry a show value. Shows
// without a case of their own count as available.
int ShowOf(const buzz::Status& status) {
  if (!status.available) return QVXMPP_SHOW_UNAVAILABLE;
  switch (status.show) {
    case buzz::Status::SHOW_AWAY: return QVXMPP_SHOW_AWAY;
    case buzz::Status::SHOW_XA: return QVXMPP_SHOW_XA;
    case buzz::Status::SHOW_DND: return QVXMPP_SHOW_DND;
    default: return QVXMPP_SHOW_AVAILABLE;
  }
}

// buffer must have room for 1024 wide characters even for a short name, since wcsncpy pads with
// zeroes up to the count it is given. A null buffer is ignored.
void WriteName(wchar_t* buffer, const wchar_t* name) {
  if (!buffer) return;
  std::wcsncpy(buffer, name, 1023);
  buffer[1023] = L'\0';
}

// One of the two streams the tablet may open. A slot with a stream but without open has been
// accepted and still waits for SE_OPEN; StreamWrite refuses it until then. The pointer is shared
// so that a writer can keep the stream alive while another thread empties the slot.
struct Slot {
  std::shared_ptr<zjingle::TunnelStream> stream;
  std::string peerJid;
  bool open = false;
  bool broken = false;  // a packet went out of it in part
};

}  // namespace

std::string QVXmppMaskJid(const std::string& jid) {
  std::string masked = jid;
  const size_t end = std::min(jid.find('/'), jid.size());
  for (size_t i = 2; i < end; ++i) masked[i] = '*';
  return masked;
}

struct QVXmppSocket::Impl {
  // Null means "not initialized"; the public methods test this before they use the signalling
  // thread.
  GMainContext* context = nullptr;
  GMainLoop* loop = nullptr;
  std::thread thread;

  std::mutex posterMutex;  // held while posting
  // Null before Initialize and after Deinitialize; Post then drops its records.
  SrvWindowPoster* poster = nullptr;

  // Set by a caller's thread and read by Drain for each chunk, hence atomic.
  std::atomic<int> fetchSize{QVXMPP_DEFAULT_FETCH_SIZE};

  std::mutex slotsMutex;  // innermost
  Slot slots[QVXMPP_STREAMS];
  // One for each stream, so a long or blocked packet on one does not hold up the other.
  std::mutex writer[QVXMPP_STREAMS];

  // Signalling thread only.
  buzz::Status own;
  // Stays set after a CLOSED from the server, because OnState runs inside the client's own
  // callback. GoogleLogout or Deinitialize releases it, and until then GoogleLogin refuses a new
  // login.
  std::unique_ptr<zxmpp::Client> client;
  std::shared_ptr<std::atomic<bool>> clientAlive;  // false once client is gone: its late tasks are dropped
  std::unique_ptr<zjingle::TunnelSessionClient> tunnel;
  // Empty until OPEN brings the bound JID, and again once CLOSED has been reported. While it is
  // empty, OnIncomingTunnel finds no account to compare with and takes nothing.
  std::string selfJid;
  // Lets TearDown see whether the window has already heard of the end, so CLOSED is not posted
  // twice.
  int lastState = QVXMPP_STATE_NONE;

  // Returns only after the task has run on the signalling thread. Callers depend on this when
  // their lambdas capture locals by reference.
  void RunAndWait(const std::function<void()>& task) { zjingle::RunAndWait(context, task); }

  void Post(UINT message, std::unique_ptr<SrvPosted> record) {
    std::lock_guard<std::mutex> lock(posterMutex);
    if (!poster) return;  // the record is freed here
    // Read before the call, since the record is moved away in the same argument list and the order
    // in which arguments are evaluated is not fixed. The window gets the address as wParam while
    // the unique_ptr carries the ownership.
    const auto address = reinterpret_cast<WPARAM>(record.get());
    poster->PostMessage(message, address, 0, std::move(record));
  }

  // Puts selfJid into the record, so callers must clear selfJid only afterwards.
  void PostState(int state) {
    lastState = state;
    auto info = std::make_unique<__QVXMPP_SIGNAL_INFO>();
    CopyJid(info->szJid, selfJid);
    info->value = state;
    Post(UM_QVXMPP_STATE_CHANGE, std::move(info));
  }

  void PostStreamEvent(const std::string& peer, int index, uint32_t flags) {
    auto info = std::make_unique<__QVXMPP_STREAM_EVENT_INFO>();
    CopyJid(info->szJid, peer);
    info->streamIndex = index;
    info->flags = flags;
    Post(UM_QVXMPP_STREAM_EVENT, std::move(info));
  }

  // Takes the stream out of its slot (only when it is still that stream, or any when expected
  // is null; only of that peer when peer is given) and closes it outside the lock. The peer's
  // JID when a stream was taken, and whether it was open.
  bool Detach(int index, const zjingle::TunnelStream* expected, const char* peer, std::string* peerOut,
              bool* wasOpen) {
    std::shared_ptr<zjingle::TunnelStream> stream;
    {
      std::lock_guard<std::mutex> lock(slotsMutex);
      Slot& slot = slots[index];
      if (!slot.stream || (expected && slot.stream.get() != expected) || (peer && slot.peerJid != peer))
        return false;
      // Emptying the slot is what makes the stream no longer ours: a late event for it fails the
      // pointer comparison in OnStreamEvent and is dropped. Only one caller can take a given
      // stream, so an end is never reported twice.
      stream = std::move(slot.stream);
      if (peerOut) *peerOut = slot.peerJid;
      if (wasOpen) *wasOpen = slot.open;
      slot = Slot{};
    }
    // Outside the lock, because slotsMutex is innermost and nothing may be called under it. The
    // local pointer keeps the stream alive until Close returns.
    stream->Close();
    return true;
  }

  // Signalling thread. Reads what waits on the stream in chunks of the fetch size and posts them.
  void Drain(int index, zjingle::TunnelStream* stream) {
    // With 10000 bytes waiting, a fetch size of 4096 and full reads, this posts 4096, 4096 and
    // 1808 bytes. The size is loaded on every pass, so a change applies from the next chunk.
    for (;;) {
      const size_t size = static_cast<size_t>(fetchSize.load());
      std::unique_ptr<uint8_t[]> block(new uint8_t[size]);
      size_t read = 0;
      int error = 0;
      // Also ends on an error or the end of the stream. Neither is reported from here; the close
      // event does that.
      if (stream->Read(block.get(), size, &read, &error) != zjingle::SR_SUCCESS || read == 0) return;
      auto info = std::make_unique<__QVXMPP_STREAM_DATA_INFO>();
      info->streamIndex = index;
      // The block passes to the record, as the window handles it after this function has gone on.
      // Each chunk therefore needs a block of its own.
      info->data = block.release();
      info->length = static_cast<int32_t>(read);
      Log(QVXMPP_LOG_TRACE, "OnStreamRead", "index: %d, length: %d", index, static_cast<int>(read));
      Post(UM_QVXMPP_STREAM_RECEIVE, std::move(info));
    }
  }

  // Runs on the signalling thread. One call may carry several event bits, and they are handled in
  // the order open, data, close, so the window never gets data for a stream it has not been told
  // about.
  void OnStreamEvent(int index, zjingle::TunnelStream* stream, int events, int error) {
    std::string peer;
    bool ours = false;
    {
      std::lock_guard<std::mutex> lock(slotsMutex);
      ours = slots[index].stream.get() == stream;
      peer = slots[index].peerJid;
      // Marked open before the OPEN record is posted, so a StreamWrite made in answer to that
      // record already finds the stream usable.
      if (ours && (events & zjingle::SE_OPEN)) slots[index].open = true;
    }
    if (!ours) return;
    if (events & zjingle::SE_OPEN) {
      Log(QVXMPP_LOG_INFO, "OnStreamEvent", "open, peer: %s, index: %d", Masked(peer).c_str(), index);
      PostStreamEvent(peer, index, QVXMPP_STREAM_EVENT_OPEN);
    }
    // Bytes that came before the open, or with the peer's end, are delivered first.
    if (events & (zjingle::SE_OPEN | zjingle::SE_READ | zjingle::SE_CLOSE)) Drain(index, stream);
    if (events & zjingle::SE_CLOSE) {
      Log(QVXMPP_LOG_INFO, "OnStreamEvent", "closed by the peer, peer: %s, index: %d, error: %d",
          Masked(peer).c_str(), index, error);
      // Another thread may have closed the stream while the data was being delivered. Detach then
      // returns false and no CLOSE is posted, since that caller knows of the end.
      if (Detach(index, stream, nullptr, nullptr, nullptr)) PostStreamEvent(peer, index, QVXMPP_STREAM_EVENT_CLOSE);
    }
  }

  // Decides on a tunnel in this order: same account, a stream index of ours, no other peer on the
  // streams, a free slot. Only when all four hold is it accepted.
  void OnIncomingTunnel(zjingle::TunnelSessionClient* sessions, const std::string& peerJid,
                        const std::string& description, zjingle::TunnelSession* session) {
    Log(QVXMPP_LOG_INFO, "OnIncomingTunnel", "peer: %s, description: %s", Masked(peerJid).c_str(),
        ForLog(description).c_str());
    const auto peer = zxmpp::Jid::Parse(peerJid);
    const auto self = zxmpp::Jid::Parse(selfJid);
    // Another account's tunnel is left unanswered: the IQ result only.
    if (!peer || !self || !peer->BareEquals(*self)) return;
    const int index = zjingle::TunnelDescriptionIndex(description, kDescriptionSlots);
    // Indexes 2 to 8 are valid in a description but have no stream here, so they are declined just
    // like an unreadable one.
    if (index < 0 || index >= QVXMPP_STREAMS) {
      Log(QVXMPP_LOG_ERROR, "OnIncomingTunnel", "not a stream of ours, declined");
      sessions->DeclineTunnel(session);
      return;
    }
    bool otherPeer = false;
    bool busy = false;
    {
      std::lock_guard<std::mutex> lock(slotsMutex);
      // Full JIDs are compared, so a second device of the same account counts as another peer,
      // too.
      for (const Slot& slot : slots)
        if (slot.stream && slot.peerJid != peerJid) otherPeer = true;
      busy = slots[index].stream != nullptr;
    }
    if (otherPeer) {
      Log(QVXMPP_LOG_ERROR, "OnIncomingTunnel", "another peer holds the streams, declined");
      sessions->DeclineTunnel(session);
      return;
    }
    if (busy) {
      // The tablet lost its streams and starts over: ours end too, and the server hears of it.
      Log(QVXMPP_LOG_ERROR, "OnIncomingTunnel", "stream %d already open: declined, all closed", index);
      sessions->DeclineTunnel(session);
      for (int i = 0; i < QVXMPP_STREAMS; ++i) {
        std::string held;
        bool wasOpen = false;
        // A stream that was accepted but never opened ends without a record, as the window was not
        // told of it either.
        if (Detach(i, nullptr, nullptr, &held, &wasOpen) && wasOpen)
          PostStreamEvent(held, i, QVXMPP_STREAM_EVENT_CLOSE);
      }
      return;
    }
    std::shared_ptr<zjingle::TunnelStream> stream = sessions->AcceptTunnel(session);
    if (!stream) {
      Log(QVXMPP_LOG_ERROR, "OnIncomingTunnel", "accept failed, index: %d", index);
      return;
    }
    stream->SignalEvent = [this, index](zjingle::TunnelStream* s, int events, int error) {
      OnStreamEvent(index, s, events, error);
    };
    // The slot found free above is still free although the lock was released in between: only this
    // function fills slots, always on the signalling thread, and other threads can only empty
    // them. The stream's events arrive on this thread as well, so none can come before the slot is
    // set.
    std::lock_guard<std::mutex> lock(slotsMutex);
    // The JID is cut to the length CopyJid uses, so a JID the window took from a record still
    // matches when it comes back through StreamClose.
    slots[index] = Slot{stream, peerJid.substr(0, QVXMPP_JID_SIZE - 1), false, false};
  }

  // Offers a stanza to presence first, then to the tunnel sessions, and answers what is left.
  void OnStanza(const zxmpp::Element& stanza) {
    if (stanza.name == "presence") {
      const std::string& from = stanza.Attr("from");
      // The server sends our own presence back to us, and the window should not see the PC as a
      // peer.
      if (from.empty() || from == selfJid) return;
      int show = QVXMPP_SHOW_ERROR;
      if (stanza.Attr("type") != "error") {
        buzz::Status status;
        if (!zxmpp::PresenceParse(stanza, &status)) return;  // subscriptions and the like
        show = ShowOf(status);
      }
      Log(QVXMPP_LOG_INFO, "OnPresence", "peer: %s, show: %d", Masked(from).c_str(), show);
      auto info = std::make_unique<__QVXMPP_SIGNAL_INFO>();
      CopyJid(info->szJid, from);
      info->value = show;
      Post(UM_QVXMPP_STATUS_UPDATE, std::move(info));
      return;
    }
    if (tunnel && tunnel->HandleStanza(stanza)) return;
    // Requests nobody here serves get the standard error, never silence.
    const std::string& type = stanza.Attr("type");
    // Only get and set may be answered. Answering a result or an error would break XMPP's rules
    // and could bounce errors back and forth.
    if (stanza.name == "iq" && (type == "get" || type == "set") && client)
      client->Send(zjingle::BuildIqError(stanza, selfJid, "service-unavailable"));
  }

  // On OPEN: the PC announces itself and takes tunnels from now on.
  void SetUpSession() {
    selfJid = client->BoundJid().substr(0, QVXMPP_JID_SIZE - 1);
    if (!client->SendRaw(zxmpp::PresenceWrite(own, std::time(nullptr))))
      Log(QVXMPP_LOG_ERROR, "OnLogin", "presence not sent");
    zjingle::IceConfig ice;
    ice.localAddresses = zjingle::SplitHostList(std::getenv("ZELNOR_ICE_ADDRESSES"));
    // The raw pointer stays valid for as long as tunnel uses it, because TearDown ends the tunnel
    // sessions before it destroys the client.
    zxmpp::Client* sender = client.get();
    try {
      tunnel = std::make_unique<zjingle::TunnelSessionClient>(
          context, selfJid, [sender](const zxmpp::Element& stanza) { sender->Send(stanza); }, ice);
    } catch (const std::exception& e) {
      // The login goes on without tunnels: tunnel stays null, and OnStanza answers tunnel requests
      // with service-unavailable.
      Log(QVXMPP_LOG_ERROR, "OnLogin", "no tunnel sessions: %s", e.what());
      return;
    }
    tunnel->SignalIncomingTunnel = [this](zjingle::TunnelSessionClient* sessions, const std::string& peerJid,
                                          const std::string& description, zjingle::TunnelSession* session) {
      OnIncomingTunnel(sessions, peerJid, description, session);
    };
  }

  // The order around PostState matters. On OPEN the session is set up first, so the record carries
  // the new JID and tunnels can already arrive; on CLOSED the JID is cleared only after the record
  // has been filled.
  void OnState(zxmpp::State state) {
    const int value = static_cast<int>(state);
    Log(QVXMPP_LOG_INFO, "OnStateChange", "jid: %s, state: %d", Masked(selfJid).c_str(), value);
    if (state == zxmpp::State::Open) SetUpSession();
    if (state == zxmpp::State::Closed) {
      Log(QVXMPP_LOG_INFO, "OnStateChange", "close reason: %d", client ? static_cast<int>(client->GetCloseReason()) : 0);
      EndSessions();
    }
    PostState(value);
    if (state == zxmpp::State::Closed) selfJid.clear();
  }

  // Signalling thread: the streams and the sessions end.
  void EndSessions() {
    // Posts no stream events. The window learns of the end from the CLOSED state, or has asked for
    // it itself.
    for (int i = 0; i < QVXMPP_STREAMS; ++i) Detach(i, nullptr, nullptr, nullptr, nullptr);
    tunnel.reset();
  }

  // Signalling thread: the connection ends (its thread is joined). Its own CLOSED, still
  // queued, is dropped; state 4 is posted here when report is set and the login had not ended.
  void TearDown(bool report) {
    EndSessions();
    if (!client) return;
    // Set before the client goes, since its tasks may still wait in the context and would call
    // into a destroyed object. They run on this same thread, so none can be halfway through now.
    if (clientAlive) clientAlive->store(false);
    clientAlive.reset();
    client.reset();
    if (report && lastState != QVXMPP_STATE_CLOSED) PostState(QVXMPP_STATE_CLOSED);
    selfJid.clear();
  }
};

QVXmppSocket::QVXmppSocket() : impl_(std::make_unique<Impl>()) {}

// The thread has to be joined before Impl is destroyed, because a std::thread that is still
// joinable ends the process in its destructor.
QVXmppSocket::~QVXmppSocket() { Deinitialize(); }

// A second call only exchanges the window and keeps the thread and any login. The poster is set
// before the thread starts, so no callback can miss it.
int QVXmppSocket::Initialize(SrvWindowPoster* window) {
  {
    std::lock_guard<std::mutex> lock(impl_->posterMutex);
    impl_->poster = window;
  }
  if (impl_->context) return QVXMPP_RESULT_SUCCESS;
  impl_->context = g_main_context_new();
  impl_->loop = g_main_loop_new(impl_->context, FALSE);
  GMainContext* context = impl_->context;
  GMainLoop* loop = impl_->loop;
  try {
    impl_->thread = std::thread([context, loop] {
      // Linux allows thread names of at most 15 characters; a longer one would be refused.
      pthread_setname_np(pthread_self(), "qvxmpp-signal");
      // Makes this context the default for GLib code on this thread, so sources that ask for the
      // thread's default context attach to it and not to the global one.
      g_main_context_push_thread_default(context);
      g_main_loop_run(loop);
      g_main_context_pop_thread_default(context);
    });
  } catch (const std::exception& e) {
    // Undoes both allocations, so a null context again means "not initialized" and Initialize can
    // be tried once more.
    Log(QVXMPP_LOG_ERROR, "Initialize", "no signalling thread: %s", e.what());
    g_main_loop_unref(impl_->loop);
    g_main_context_unref(impl_->context);
    impl_->loop = nullptr;
    impl_->context = nullptr;
    return QVXMPP_RESULT_FAIL;
  }
  Log(QVXMPP_LOG_INFO, "Initialize", "done");
  return QVXMPP_RESULT_SUCCESS;
}

// Stores what the PC announces about itself. SetUpSession sends it when a login reaches OPEN, so a
// change made during an open login is first seen at the next one.
int QVXmppSocket::SetUserInfo(const __QVXMPP_USER_INFO* info) {
  if (!info) return QVXMPP_RESULT_FAIL;
  buzz::Status own;
  own.available = true;
  own.show = buzz::Status::SHOW_ONLINE;
  own.know_capabilities = true;
  own.fileshare_capability = true;
  own.product_number = info->product;
  std::memcpy(own.product_bytes, info->bytes, sizeof(own.product_bytes));
  // strnlen, because a name that fills the array has no terminator.
  own.product_text.assign(info->computerName, strnlen(info->computerName, sizeof(info->computerName)));
  if (impl_->context) {
    // own belongs to the signalling thread once that exists; before Initialize there is no other
    // thread and it can be set directly.
    impl_->RunAndWait([&] { impl_->own = own; });
  } else {
    impl_->own = own;
  }
  return QVXMPP_RESULT_SUCCESS;
}

// Success means only that the connection attempt has started. Whether the login works out is
// reported later through UM_QVXMPP_STATE_CHANGE.
int QVXmppSocket::GoogleLogin(const char* email, const char* password) {
  const auto jid = zxmpp::Jid::Parse(email ? email : "");
  if (!jid || jid->node.empty() || !jid->resource.empty()) {
    Log(QVXMPP_LOG_ERROR, "GoogleLogin", "not an account: %s", Masked(email ? email : "").c_str());
    return QVXMPP_RESULT_FAIL;
  }
  if (!password || !*password) {
    Log(QVXMPP_LOG_ERROR, "GoogleLogin", "empty password");
    return QVXMPP_RESULT_FAIL;
  }
  if (!impl_->context) {
    Log(QVXMPP_LOG_ERROR, "GoogleLogin", "not initialized");
    return QVXMPP_RESULT_FAIL;
  }
  zxmpp::ClientSettings settings;
  settings.user = jid->node;
  settings.domain = jid->domain;
  settings.resource = kResource;
  if (const std::string ignored = zxmpp::ApplyServerEnvironment(&settings); !ignored.empty())
    Log(QVXMPP_LOG_WARNING, "GoogleLogin", "ZELNOR_XMPP_PORT ignored: %s", ForLog(ignored).c_str());
  settings.auth = zxmpp::ClientSettings::Auth::Password;
  settings.secret = password;
  Log(QVXMPP_LOG_INFO, "GoogleLogin", "account: %s, server: %s:%d", Masked(jid->Bare()).c_str(),
      ForLog(settings.serverHost).c_str(), settings.serverPort);

  int result = QVXMPP_RESULT_FAIL;
  impl_->RunAndWait([&] {
    Impl& d = *impl_;
    if (d.client) {
      Log(QVXMPP_LOG_ERROR, "GoogleLogin", "a login is running or open");
      return;
    }
    auto alive = std::make_shared<std::atomic<bool>>(true);
    GMainContext* context = d.context;
    // The client calls this from its own threads, and each call queues the task on our context.
    // Every task holds its own share of alive, so the flag can still be read after the client is
    // gone.
    auto client = std::make_unique<zxmpp::Client>([context, alive](zxmpp::Client::Task task) {
      zjingle::PostTask(context, [alive, task = std::move(task)] {
        if (alive->load()) task();
      });
    });
    client->OnStateChange = [&d](zxmpp::State state) { d.OnState(state); };
    client->OnStanza = [&d](const zxmpp::Element& stanza) { d.OnStanza(stanza); };
    // The client's lines name the account: it is masked there too.
    client->OnLog = [bare = jid->Bare(), masked = QVXmppMaskJid(jid->Bare())](int level, const std::string& line) {
      std::string text = line;
      // The search goes on behind the replaced part, which has the same length as before. For an
      // account so short that masking changes nothing, searching from the same place again would
      // never end.
      for (size_t at = text.find(bare); at != std::string::npos; at = text.find(bare, at + masked.size()))
        text.replace(at, bare.size(), masked);
      Log(level, "xmpp", "%s", text.c_str());
    };
    d.client = std::move(client);
    d.clientAlive = alive;
    d.selfJid.clear();
    if (d.client->Connect(settings) < 0) {
      Log(QVXMPP_LOG_ERROR, "GoogleLogin", "connect refused");
      // The same order as in TearDown: first the flag, then the client, so tasks queued by the
      // failed attempt are dropped.
      alive->store(false);
      d.clientAlive.reset();
      d.client.reset();
      return;
    }
    result = QVXMPP_RESULT_SUCCESS;
  });
  std::fill(settings.secret.begin(), settings.secret.end(), '\0');
  return result;
}

// A value outside the range leaves the old size in force. Drain allocates this many bytes for each
// chunk and casts it to size_t, so a negative number must never be stored.
void QVXmppSocket::SetFetchSize(int bytes) {
  if (bytes < 1 || bytes > QVXMPP_MAX_FETCH_SIZE) {
    Log(QVXMPP_LOG_WARNING, "SetFetchSize", "%d ignored, stays %d", bytes, impl_->fetchSize.load());
    return;
  }
  impl_->fetchSize.store(bytes);
  Log(QVXMPP_LOG_INFO, "SetFetchSize", "%d", bytes);
}

// The argument is not used, since there is at most one login. Success means that a client existed,
// even one whose connection had already closed.
int QVXmppSocket::GoogleLogout(const char*) {
  if (!impl_->context) return QVXMPP_RESULT_FAIL;
  bool loggedIn = false;
  impl_->RunAndWait([&] {
    loggedIn = impl_->client != nullptr;
    impl_->TearDown(true);
  });
  Log(QVXMPP_LOG_INFO, "GoogleLogout", "logged in: %d", loggedIn ? 1 : 0);
  return loggedIn ? QVXMPP_RESULT_SUCCESS : QVXMPP_RESULT_FAIL;
}

// Safe to repeat, as a null context returns at once. It must not be called on the signalling
// thread, which it joins.
int QVXmppSocket::Deinitialize() {
  {
    std::lock_guard<std::mutex> lock(impl_->posterMutex);
    // Done first, so the window gets nothing more from the teardown that follows.
    impl_->poster = nullptr;
  }
  if (!impl_->context) return QVXMPP_RESULT_SUCCESS;
  impl_->RunAndWait([this] { impl_->TearDown(false); });
  GMainLoop* loop = impl_->loop;
  // Quitting from a task lets the loop finish the teardown before it ends, and the join below has
  // to come before the loop and the context are released.
  zjingle::PostTask(impl_->context, [loop] { g_main_loop_quit(loop); });
  impl_->thread.join();
  // Tasks still queued (a late callback of the connection) are freed with the context.
  g_main_loop_unref(impl_->loop);
  g_main_context_unref(impl_->context);
  impl_->loop = nullptr;
  impl_->context = nullptr;
  Log(QVXMPP_LOG_INFO, "Deinitialize", "done");
  return QVXMPP_RESULT_SUCCESS;
}

// Sends one packet whole or reports failure, with written telling how much went out. A packet sent
// in part leaves the peer in the middle of it, so the stream is marked broken and refuses further
// writes. When nothing went out, the stream stays usable.
int QVXmppSocket::StreamWrite(int streamIndex, const void* data, int length, int* written) {
  if (written) *written = 0;
  if (streamIndex < 0 || streamIndex >= QVXMPP_STREAMS || length < 0 || (!data && length > 0))
    return QVXMPP_RESULT_FAIL;
  Impl& d = *impl_;
  // Taken before slotsMutex, never after it, and held until the packet is finished, so packets
  // from several sending threads do not mix.
  std::lock_guard<std::mutex> packet(d.writer[streamIndex]);
  {
    std::lock_guard<std::mutex> lock(d.slotsMutex);
    const Slot& slot = d.slots[streamIndex];
    if (!slot.stream || !slot.open || slot.broken) {
      Log(QVXMPP_LOG_TRACE, "StreamWrite", "index: %d, no open stream", streamIndex);
      return QVXMPP_RESULT_FAIL;
    }
  }
  zjingle::WholeWrite how;
  how.index = streamIndex;
  // Looks the slot up again on each call instead of keeping the stream, so a write in progress
  // notices that the stream was closed meanwhile. A null result means it is gone.
  how.current = [&d, streamIndex]() -> std::shared_ptr<zjingle::TunnelStream> {
    std::lock_guard<std::mutex> lock(d.slotsMutex);
    const Slot& slot = d.slots[streamIndex];
    return slot.open ? slot.stream : nullptr;
  };
  how.log = [](const std::string& line) { Log(QVXMPP_LOG_WARNING, "StreamWrite", "%s", line.c_str()); };
  const size_t sent = zjingle::WriteWhole(how, static_cast<const uint8_t*>(data), static_cast<size_t>(length));
  if (written) *written = static_cast<int>(sent);
  if (sent == static_cast<size_t>(length)) return QVXMPP_RESULT_SUCCESS;
  if (sent > 0) {
    std::lock_guard<std::mutex> lock(d.slotsMutex);
    if (d.slots[streamIndex].stream) d.slots[streamIndex].broken = true;
  }
  Log(QVXMPP_LOG_ERROR, "StreamWrite", "index: %d, length: %d, written: %d, stream broken", streamIndex, length,
      static_cast<int>(sent));
  return QVXMPP_RESULT_FAIL;
}

// jid may be null to close the stream whoever holds it; otherwise it has to equal the peer's full
// JID. No CLOSE event is posted, and closing an empty slot fails.
int QVXmppSocket::StreamClose(const char* jid, int streamIndex) {
  if (streamIndex < 0 || streamIndex >= QVXMPP_STREAMS) return QVXMPP_RESULT_FAIL;
  const bool closed = impl_->Detach(streamIndex, nullptr, jid, nullptr, nullptr);
  Log(QVXMPP_LOG_INFO, "StreamClose", "index: %d, closed: %d", streamIndex, closed ? 1 : 0);
  return closed ? QVXMPP_RESULT_SUCCESS : QVXMPP_RESULT_FAIL;
}

// Succeeds even when no stream was open or none belonged to jid.
int QVXmppSocket::StreamCloseAll(const char* jid) {
  Log(QVXMPP_LOG_INFO, "StreamCloseAll", "peer: %s", Masked(jid ? jid : "").c_str());
  for (int i = 0; i < QVXMPP_STREAMS; ++i) impl_->Detach(i, nullptr, jid, nullptr, nullptr);
  return QVXMPP_RESULT_SUCCESS;
}

// The table is indexed by the state number, so its order has to follow the QVXMPP_STATE values. A
// number outside 0 to 4 gives the UNKNOWN name.
void QVXmppSocket::GetXmppStateStr(int state, wchar_t* buffer) {
  static const wchar_t* const kNames[] = {L"QVXMPP_STATE_NONE", L"QVXMPP_STATE_START", L"QVXMPP_STATE_OPENING",
                                          L"QVXMPP_STATE_OPEN", L"QVXMPP_STATE_CLOSED"};
  WriteName(buffer, state >= 0 && state <= 4 ? kNames[state] : L"QVXMPP_STATE_UNKNOWN");
}

void QVXmppSocket::GetXmppShowStr(int show, wchar_t* buffer) {
  static const wchar_t* const kNames[] = {L"QVXMPP_SHOW_UNAVAILABLE", L"QVXMPP_SHOW_ERROR", L"QVXMPP_SHOW_AVAILABLE",
                                          L"QVXMPP_SHOW_AWAY", L"QVXMPP_SHOW_XA", L"QVXMPP_SHOW_DND"};
  WriteName(buffer, show >= 0 && show <= 5 ? kNames[show] : L"QVXMPP_SHOW_UNKNOWN");
}

// Levels outside the known range are moved to the nearest end, not refused.
void QVXmppSocket::SetLogLevel(int level) {
  g_logLevel.store(std::clamp(level, static_cast<int>(QVXMPP_LOG_NONE), static_cast<int>(QVXMPP_LOG_TRACE)));
}
