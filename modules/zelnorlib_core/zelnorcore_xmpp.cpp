// QVXmppLib: the XMPP sign-in, the PC's presence, incoming tunnels and the tunnel stream table.
//
// Threads: a GLib main loop of our own is the signalling thread. The XMPP connection's thread
// posts every callback to it, libnice and the tunnel sessions live on it, and so every handler
// below runs there. Readers, senders and the GUI thread come in through the stream operations
// and through logout.
//
// Locks: Global's stream mutex is held only to check that this object is still the one in
// Global and to take a reference to the stream table, which outlives the object. The table's
// own mutex is innermost and held only to read or change slots. A stream's write mutex keeps
// one packet at a time on it and is held for the whole packet, pauses included. The signalling
// thread never waits for a writer: it would stop libnice, and a blocked write could never end.
#include "zelnorcore_xmpp.h"

#include <glib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "dbgout/dbgout.h"
#include "glib_task.h"
#include "jingle_wire.h"
#include "tunnel_session.h"
#include "tunnel_write.h"
#include "xmpp_client.h"
#include "xmpp_jid.h"
#include "xmpp_xml.h"
#include "zelnorcore_client.h"
#include "zelnorcore_global.h"
#include "zelnorcore_google.h"
#include "zelnorcore_noti.h"
#include "xmpp_presence.h"
#include "zelnorcore_thread.h"

namespace {

// Upper bound of one stream_read, whatever buffer the caller offers; it also keeps the byte count
// well inside the int that is returned.
constexpr size_t kMaxRead = 65536;
constexpr size_t kJidMax = 1023;
constexpr const char* kNsJingleInfo = "google:jingleinfo";

// OnSignalStateChange compares these with zxmpp::State cast to int, so the numbers must stay equal
// to that enum's.
enum { STATE_START = 1, STATE_OPENING = 2, STATE_OPEN = 3, STATE_CLOSED = 4 };

// A slot fills in two steps: OnIncomingTunnel stores the stream with open false, and SE_OPEN sets
// open later. Reads need only the stream, writes need open as well.
struct StreamSlot {
  std::shared_ptr<zjingle::TunnelStream> stream;
  std::string peerJid;
  bool open = false;
};

struct StreamTable {
  std::mutex mutex;  // innermost: the slots' fields
  StreamSlot slots[QVXMPP_STREAM_SLOTS];
  // One per slot, so a slow packet on one stream does not hold up another. WriteTable takes it
  // before the table's mutex; taking the two in the opposite order elsewhere could deadlock.
  std::mutex writeMutex[QVXMPP_STREAM_SLOTS];
};

std::mutex g_observerMutex;  // innermost
std::function<void(int, size_t)> g_writeObserver;

std::string JoinList(const std::vector<std::string>& items) {
  std::string text;
  for (const auto& item : items) text += (text.empty() ? "" : ",") + item;
  return text;
}

// What a log line may show of a text from the network.
std::string ForLog(const std::string& text, size_t max = 128) {
  std::string out = zxmpp::CutUtf8(text, max);
  // Control bytes, line breaks included, become '?', so a text from the network cannot split a log
  // line. Bytes from 0x80 up stay, which leaves multi-byte UTF-8 characters intact.
  for (char& c : out)
    if (static_cast<unsigned char>(c) < 0x20) c = '?';
  return out;
}

uint32_t LogLevelOf(int xmppLevel) {
  switch (xmppLevel) {
    case 1: return DBG_ERR;
    case 2: return DBG_WARN;
    case 3: return DBG_INFO;
    default: return DBG_VERB;
  }
}

// Without a Google client there is no ClientID to address, and the notification is dropped
// silently. A caller that must be heard calls EnsureGoogleClient first, as the failed login does.
void NotifyGoogle(int32_t subtype) {
  const ClientPtr client = ZelnorCore_Google_Client();
  if (!client) return;
  if (ZelnorCore_Notification_SendNoti(client->ClientID, ZELNOR_NOTI_TYPE_GOOGLE, subtype) < 0)
    DBGOUT(DBG_GOOGLE, DBG_WARN, L"ZelnorCore_Notification_SendNoti failed.");
}

void EnsureGoogleClient() {
  if (ZelnorCore_Google_Client()) return;
  if (ZelnorCore_Google_ClientContext_Create() < 0)
    DBGOUT(DBG_GOOGLE, DBG_ERR, L"ZelnorCore_Google_ClientContext_Create failed.");
}

bool IsReadyOrConnected(const ClientPtr& client) {
  const int32_t state = client->ClientState.load();
  return state == CLIENT_STATE_READY || state == CLIENT_STATE_CONNECTED;
}

// Takes the stream out of its slot (only when it is still that stream, or any when stream is
// null) and closes it outside the table's mutex. False when the slot had no stream.
bool DetachAndClose(StreamTable& table, int index, const zjingle::TunnelStream* expected) {
  std::shared_ptr<zjingle::TunnelStream> stream;
  {
    std::lock_guard<std::mutex> lock(table.mutex);
    StreamSlot& slot = table.slots[index];
    // A non-null expected guards against closing a successor: if the slot has been refilled since
    // the caller looked, the newer stream stays.
    if (!slot.stream || (expected && slot.stream.get() != expected)) return false;
    stream = std::move(slot.stream);
    slot.stream.reset();
    slot.peerJid.clear();
    slot.open = false;
  }
  // The slot is already empty and the mutex released here. Anything Close calls back into this
  // file can lock the table again, and OnSignalStreamEvent then treats the stream as not ours
  // instead of closing it twice.
  stream->Close();
  return true;
}

// An empty slot gives -1, so of two threads closing the same stream exactly one gets 0.
int CloseSlotLogged(StreamTable& table, int index) {
  DBGOUT_FN(DBG_GOOGLE, DBG_INFO, "QVXmppLib::stream_close", L"==> streamIndex: %d", index);
  if (!DetachAndClose(table, index, nullptr)) {
    DBGOUT_FN(DBG_GOOGLE, DBG_INFO, "QVXmppLib::stream_close", L"streamIndex: %d, not opened", index);
    DBGOUT_FN(DBG_GOOGLE, DBG_INFO, "QVXmppLib::stream_close", L"<==");
    return -1;
  }
  DBGOUT_FN(DBG_GOOGLE, DBG_INFO, "QVXmppLib::stream_close", L"<==");
  return 0;
}

// The mutex is taken anew for each slot, because DetachAndClose must not hold it while a stream
// closes.
void CloseAllSlots(StreamTable& table) {
  for (int i = 0; i < QVXMPP_STREAM_SLOTS; ++i) DetachAndClose(table, i, nullptr);
}

}  // namespace

struct QVXmppLib::Impl {
  GMainContext* context = nullptr;
  GMainLoop* loop = nullptr;
  ZelnorThread thread;
  ZELNOR_XMPP_USER_INFO userInfo{};
  const std::shared_ptr<StreamTable> table = std::make_shared<StreamTable>();
  // The state before the one being handled; OnSignalStateChange overwrites it last. 0 means that
  // no state has been reported yet.
  std::atomic<int> lastState{0};

  // Signalling thread only.
  std::unique_ptr<zxmpp::Client> client;
  std::shared_ptr<std::atomic<bool>> clientAlive;  // false once client is gone: its late tasks are dropped
  std::unique_ptr<zjingle::TunnelSessionClient> tunnel;
  std::string currentUserJid;
  // Set by logout: a CLOSED from now on belongs to the logout, which raised its own result.
  bool loggingOut = false;

  bool OnSignallingThread() const { return context && g_main_context_is_owner(context); }

  // Runs task on the signalling thread and waits for it; in place when already there.
  void RunAndWait(const std::function<void()>& task) { zjingle::RunAndWait(context, task); }
};

QVXmppLib::QVXmppLib() : impl_(std::make_unique<Impl>()) {}

// The order matters: streams close first, the connection is taken down on the still running loop,
// and only then does the loop end. Without a context initialize never succeeded, so there is no
// thread to stop.
QVXmppLib::~QVXmppLib() {
  if (!impl_->context) return;
  CloseAllSlots(*impl_->table);
  impl_->RunAndWait([this] { TearDownConnection(); });
  GMainLoop* loop = impl_->loop;
  // Posted instead of called from here: g_main_loop_run marks the loop as running when it starts,
  // so a quit that came earlier would be lost. A posted task runs inside the loop.
  zjingle::PostTask(impl_->context, [loop] { g_main_loop_quit(loop); });
  // The thread uses the loop and context through raw pointers without references of its own, so it
  // must have ended before the two unrefs.
  impl_->thread.Join();
  g_main_loop_unref(impl_->loop);
  g_main_context_unref(impl_->context);
}

// Replaces the observer for every stream; an empty function switches it off. A packet already
// being written keeps the copy it took at its start.
void QVXmppLib::SetWriteObserver(std::function<void(int, size_t)> observer) {
  std::lock_guard<std::mutex> lock(g_observerMutex);
  g_writeObserver = std::move(observer);
}

// May be called again: the user data is replaced and open streams are closed, but thread and
// context stay. The new data reaches the network with the presence that the next setup_session
// sends.
int QVXmppLib::initialize(const ZELNOR_XMPP_USER_INFO& userInfo) {
  impl_->userInfo = userInfo;
  CloseAllSlots(*impl_->table);
  if (impl_->context) return 0;

  impl_->context = g_main_context_new();
  impl_->loop = g_main_loop_new(impl_->context, FALSE);
  GMainContext* context = impl_->context;
  GMainLoop* loop = impl_->loop;
  try {
    impl_->thread.Start("zelnor-xmpp", [context, loop] {
      // Makes this context the thread's default, so GLib sources that attach to the thread default
      // from here run on this loop and not on the global one.
      g_main_context_push_thread_default(context);
      g_main_loop_run(loop);
      g_main_context_pop_thread_default(context);
    });
  } catch (const std::exception& e) {
    DBGOUT_FN(DBG_GOOGLE, DBG_ERR, "QVXmppLib::initialize", L"signalling thread start fail: %S", e.what());
    g_main_loop_unref(impl_->loop);
    g_main_context_unref(impl_->context);
    // The context pointer doubles as the "initialized" flag that StartLogin, logout and the
    // destructor test, so a failed start must set it back to null.
    impl_->loop = nullptr;
    impl_->context = nullptr;
    return -1;
  }
  return 0;
}

int QVXmppLib::login(const char* account, const char* password) { return StartLogin(account, password, false); }

int QVXmppLib::oauth2_login(const char* account, const char* token) { return StartLogin(account, token, true); }

// Returns 0 once the connection attempt has started; whether the sign-in worked arrives later
// through OnSignalStateChange. Every precondition is tested before the signalling thread is
// involved, and any failure gives -1.
int QVXmppLib::StartLogin(const char* account, const char* secret, bool token) {
  const char* function = token ? "QVXmppLib::oauth2_login" : "QVXmppLib::login";
  const auto jid = zxmpp::Jid::Parse(account ? account : "");
  // The account must be a bare JID: node@domain passes, while a domain alone or
  // node@domain/resource is refused, because the resource is set below.
  if (!jid || jid->node.empty() || jid->domain.empty() || !jid->resource.empty()) {
    DBGOUT_FN(DBG_GOOGLE, DBG_ERR, function, L"invalid account: %S", ForLog(account ? account : "").c_str());
    return -1;
  }
  if (!secret || !*secret) {
    DBGOUT_FN(DBG_GOOGLE, DBG_ERR, function, L"empty credential");
    return -1;
  }
  if (!impl_->context) {
    DBGOUT_FN(DBG_GOOGLE, DBG_ERR, function, L"not initialized");
    return -1;
  }

  zxmpp::ClientSettings settings;
  settings.user = jid->node;
  settings.domain = jid->domain;
  // Only a request: an XMPP server may bind a different resource, which is why setup_session takes
  // the JID from BoundJid and does not build it from these settings.
  settings.resource = "zelnor";
  if (const std::string ignored = zxmpp::ApplyServerEnvironment(&settings); !ignored.empty())
    DBGOUT_FN(DBG_GOOGLE, DBG_WARN, function, L"ZELNOR_XMPP_PORT ignored: %S", ForLog(ignored).c_str());
  settings.auth = token ? zxmpp::ClientSettings::Auth::Token : zxmpp::ClientSettings::Auth::Password;
  settings.secret = secret;
  DBGOUT_FN(DBG_GOOGLE, DBG_INFO, function, L"account: %S, server: %S:%d", jid->Bare().c_str(),
            settings.serverHost.c_str(), settings.serverPort);

  int result = -1;
  // The task captures locals by reference, which works because RunAndWait returns only after the
  // task has finished.
  impl_->RunAndWait([&] {
    // The client object stays after the connection has closed by itself; only TearDownConnection
    // removes it. A new login therefore needs a logout first, even after STATE_CLOSED.
    if (impl_->client) {
      DBGOUT_FN(DBG_GOOGLE, DBG_ERR, function, L"already signed in");
      return;
    }
    auto alive = std::make_shared<std::atomic<bool>>(true);
    GMainContext* context = impl_->context;
    auto client = std::make_unique<zxmpp::Client>([context, alive](zxmpp::Client::Task task) {
      zjingle::PostTask(context, [alive, task = std::move(task)] {
        // Tested when the task runs, not when it is posted. The flag is cleared on this same
        // thread, so it cannot change between the test and the task, which may still point into
        // the client.
        if (alive->load()) task();
      });
    });
    client->OnStateChange = [this](zxmpp::State state) { OnSignalStateChange(static_cast<int>(state)); };
    client->OnStanza = [this](const zxmpp::Element& stanza) { HandleStanza(stanza); };
    client->OnLog = [](int level, const std::string& line) {
      DBGOUT_FN(DBG_GOOGLE, LogLevelOf(level), "zxmpp", L"%S", line.c_str());
    };
    impl_->client = std::move(client);
    impl_->clientAlive = alive;
    result = impl_->client->Connect(settings);
    if (result < 0) {
      DBGOUT_FN(DBG_GOOGLE, DBG_ERR, function, L"connect error, ret: %d", result);
      impl_->client.reset();
      alive->store(false);
      impl_->clientAlive.reset();
    }
  });
  // Overwrites this function's copy of the credential before its memory is released; the caller's
  // string is not touched.
  std::fill(settings.secret.begin(), settings.secret.end(), '\0');
  return result < 0 ? -1 : 0;
}

// Stanzas are offered in order: presence ends here even when it does not parse, then the tunnel
// client may claim the stanza, and what is left gets an error only if it is a request.
void QVXmppLib::HandleStanza(const zxmpp::Element& stanza) {
  if (stanza.name == "presence") {
    buzz::Status status;
    if (zxmpp::PresenceParse(stanza, &status)) OnSignalStatusUpdate(status);
    return;
  }
  if (impl_->tunnel && impl_->tunnel->HandleStanza(stanza)) return;
  // Requests nobody here serves get the standard error, never silence.
  const std::string& type = stanza.Attr("type");
  // Only get and set are answered. XMPP forbids replying to a result or an error, since two sides
  // doing so could answer each other forever.
  if (stanza.name == "iq" && (type == "get" || type == "set") && impl_->client)
    impl_->client->Send(zjingle::BuildIqError(stanza, impl_->currentUserJid, "service-unavailable"));
}

// STATE_CLOSED means different things depending on the state before it: 2 then 4 is a failed
// login, 3 then 4 a finished session reported as a logout, and 4 then 4, or 4 as the very first
// state, a logout error.
void QVXmppLib::OnSignalStateChange(int state) {
  const char* jid = impl_->currentUserJid.c_str();
  const int last = impl_->lastState.load();
  switch (state) {
    case STATE_START:
      DBGOUT_FN(DBG_GOOGLE, DBG_INFO, "QVXmppLib::OnSignalStateChange",
                L"current_user_jid: %S, state: %d, STATE_START", jid, state);
      break;
    case STATE_OPENING:
      DBGOUT_FN(DBG_GOOGLE, DBG_INFO, "QVXmppLib::OnSignalStateChange",
                L"current_user_jid: %S, state: %d, STATE_OPENING", jid, state);
      // The notifications need a Google client to carry them, so it is created while the
      // connection is still opening. During a logout it would bring back the client that logout
      // has just removed.
      if (!impl_->loggingOut) EnsureGoogleClient();
      break;
    case STATE_OPEN:
      DBGOUT_FN(DBG_GOOGLE, DBG_INFO, "QVXmppLib::OnSignalStateChange",
                L"current_user_jid: %S, state: %d, STATE_OPEN", jid, state);
      DBGOUT_FN(DBG_GOOGLE, DBG_TRACE, "QVXmppLib::OnSignalStateChange", L"XMPP state: STATE_OPEN (%d)", state);
      setup_session();
      NotifyGoogle(ZELNOR_NOTI_SUBTYPE_GOOGLE_LOGIN_SUCCESS);
      break;
    case STATE_CLOSED:
      DBGOUT_FN(DBG_GOOGLE, DBG_INFO, "QVXmppLib::OnSignalStateChange",
                L"current_user_jid: %S, state: %d, STATE_CLOSED", jid, state);
      DBGOUT_FN(DBG_GOOGLE, DBG_TRACE, "QVXmppLib::OnSignalStateChange", L"XMPP state: STATE_CLOSED (%d)", state);
      if (impl_->loggingOut) {
        // logout raised LOGOUT_SUCCESS and removed the Google client.
      } else if (last == STATE_START || last == STATE_OPENING) {
        // A login that ends before the connection attempt began (no such server) still
        // reports its failure.
        EnsureGoogleClient();
        NotifyGoogle(ZELNOR_NOTI_SUBTYPE_GOOGLE_LOGIN_ERROR);
      } else if (last == STATE_OPEN) {
        NotifyGoogle(ZELNOR_NOTI_SUBTYPE_GOOGLE_LOGOUT_SUCCESS);
      } else {
        NotifyGoogle(ZELNOR_NOTI_SUBTYPE_GOOGLE_LOGOUT_ERROR);
      }
      break;
    default:
      DBGOUT_FN(DBG_GOOGLE, DBG_INFO, "QVXmppLib::OnSignalStateChange",
                L"current_user_jid: %S, state: %d, unknown state", jid, state);
      break;
  }
  // Stored after the switch, because the STATE_CLOSED branch judges by the previous state.
  impl_->lastState.store(state);
}

void QVXmppLib::setup_session() {
  zxmpp::Client* client = impl_->client.get();
  if (!client) return;
  // An old tunnel client still carries the previous JID and a raw client pointer, so it goes
  // before the new session is built.
  impl_->tunnel.reset();
  impl_->currentUserJid = client->BoundJid().substr(0, kJidMax);
  DBGOUT_FN(DBG_GOOGLE, DBG_INFO, "QVXmppLib::setup_session", L"user_info: %S", impl_->currentUserJid.c_str());

  // The PC announces itself once.
  const ZELNOR_XMPP_USER_INFO& info = impl_->userInfo;
  buzz::Status own;
  own.available = true;
  own.show = buzz::Status::SHOW_ONLINE;
  own.priority = 0;
  own.know_capabilities = true;
  own.fileshare_capability = true;
  own.product_number = info.ProductNumber;
  // The size is that of the destination, so ProductBytes in the user info must be at least as
  // long.
  std::memcpy(own.product_bytes, info.ProductBytes, sizeof(own.product_bytes));
  // strnlen stops at the end of the array, so a computer name that fills it without a terminating
  // zero is not read past its end.
  own.product_text = zxmpp::CutUtf8(
      std::string(info.ComputerName, strnlen(info.ComputerName, sizeof(info.ComputerName))), 128);
  if (!client->SendRaw(zxmpp::PresenceWrite(own, std::time(nullptr))))
    DBGOUT_FN(DBG_GOOGLE, DBG_ERR, "QVXmppLib::setup_session", L"presence send fail");

  zjingle::IceConfig ice;
  ice.localAddresses = zjingle::SplitHostList(std::getenv("ZELNOR_ICE_ADDRESSES"));
  try {
    // The send callback holds the client as a raw pointer. That is why TearDownConnection destroys
    // the tunnel client before the connection.
    impl_->tunnel = std::make_unique<zjingle::TunnelSessionClient>(
        impl_->context, impl_->currentUserJid, [client](const zxmpp::Element& stanza) { client->Send(stanza); }, ice);
  } catch (const std::exception& e) {
    // The sign-in itself stands. Without a tunnel client, HandleStanza answers tunnel requests
    // with service-unavailable, and the query for STUN hosts below is skipped.
    DBGOUT_FN(DBG_GOOGLE, DBG_ERR, "QVXmppLib::setup_session", L"tunnel client fail: %S", e.what());
    return;
  }
  impl_->tunnel->SignalIncomingTunnel = [this](zjingle::TunnelSessionClient* tunnelClient, const std::string& peerJid,
                                               const std::string& description, zjingle::TunnelSession* session) {
    OnIncomingTunnel(tunnelClient, peerJid, description, session);
  };

  // STUN and relay hosts; an error answer (any server but Google's) leaves host candidates.
  const auto own_jid = zxmpp::Jid::Parse(impl_->currentUserJid);
  zxmpp::Element iq("iq", zxmpp::kNsClient);
  iq.SetAttr("type", "get");
  if (own_jid) iq.SetAttr("to", own_jid->Bare());
  iq.AddChild(zxmpp::Element("query", kNsJingleInfo));
  client->SendIq(std::move(iq), [this](const zxmpp::Element& reply) { HandleJingleInfo(reply); });
}

// Turns the reply into comma-separated lists for OnJingleInfo. A STUN entry needs both host and
// udp: host "a" with udp "3478" becomes "a:3478", and one without a port is skipped. A relay entry
// needs only its host.
void QVXmppLib::HandleJingleInfo(const zxmpp::Element& reply) {
  const zxmpp::Element* query = reply.Child("query", kNsJingleInfo);
  if (reply.Attr("type") != "result" || !query) {
    DBGOUT_FN(DBG_GOOGLE, DBG_INFO, "QVXmppLib::OnJingleInfo", L"no jingle info (%S): host candidates only",
              ForLog(reply.Attr("type")).c_str());
    return;
  }
  std::vector<std::string> stun, relay;
  std::string token;
  if (const zxmpp::Element* stunList = query->Child("stun", kNsJingleInfo)) {
    for (const auto& server : stunList->children)
      if (server.name == "server" && !server.Attr("host").empty() && !server.Attr("udp").empty())
        stun.push_back(server.Attr("host") + ":" + server.Attr("udp"));
  }
  if (const zxmpp::Element* relayList = query->Child("relay", kNsJingleInfo)) {
    if (const zxmpp::Element* tokenElement = relayList->Child("token", kNsJingleInfo)) token = tokenElement->text;
    for (const auto& server : relayList->children)
      if (server.name == "server" && !server.Attr("host").empty()) relay.push_back(server.Attr("host"));
  }
  OnJingleInfo(token, JoinList(relay), JoinList(stun));
}

void QVXmppLib::OnJingleInfo(const std::string& relayToken, const std::string& relayHosts,
                             const std::string& stunHosts) {
  // Relays are not used; the token is a credential, so only its length is logged.
  DBGOUT_FN(DBG_GOOGLE, DBG_INFO, "QVXmppLib::OnJingleInfo", L"stun: %S, relay: %S, relay token: %d bytes",
            ForLog(stunHosts, 512).c_str(), ForLog(relayHosts, 512).c_str(), static_cast<int>(relayToken.size()));
  const auto hosts = zjingle::SplitHostList(stunHosts.c_str());
  // The answer arrives some time after the query, so the tunnel client is checked again. An empty
  // list leaves its STUN setting as it was.
  if (!hosts.empty() && impl_->tunnel) impl_->tunnel->SetStunHosts(hosts);
}

// The tests run from cheap to costly in consequence: a foreign account is ignored, a bad
// description or a second device is declined, and a request for a taken slot closes every stream.
// Only a request that passes them all is accepted.
void QVXmppLib::OnIncomingTunnel(zjingle::TunnelSessionClient* client, const std::string& peerJid,
                                 const std::string& description, zjingle::TunnelSession* session) {
  DBGOUT_FN(DBG_GOOGLE, DBG_INFO, "QVXmppLib::OnIncomingTunnel", L"peer_jid: %S, desc: %S", ForLog(peerJid).c_str(),
            ForLog(description).c_str());
  const auto peer = zxmpp::Jid::Parse(peerJid);
  const auto own = zxmpp::Jid::Parse(impl_->currentUserJid);
  // Another account's tunnel is left unanswered: the IQ result only.
  if (!peer || !own || !peer->BareEquals(*own)) return;

  // The peer picks the slot through its description; a negative result means that the text names
  // no usable slot.
  const int index = zjingle::TunnelDescriptionIndex(description, QVXMPP_STREAM_SLOTS);
  if (index < 0) {
    DBGOUT_FN(DBG_GOOGLE, DBG_ERR, "QVXmppLib::OnIncomingTunnel", L"invalid tunnel description, decline");
    client->DeclineTunnel(session);
    return;
  }
  StreamTable& table = *impl_->table;
  bool otherPeer = false;
  bool busy = false;
  {
    // The findings still hold when the slot is filled below: only this function puts streams into
    // slots, and it runs on the signalling thread alone. Other threads can at most empty a slot in
    // between.
    std::lock_guard<std::mutex> lock(table.mutex);
    // Full JIDs are compared, resource included. Two devices of one account pass the account test
    // above, but while one of them holds any slot the other is declined here.
    for (const StreamSlot& slot : table.slots)
      if (slot.stream && slot.peerJid != peerJid) otherPeer = true;
    busy = table.slots[index].stream != nullptr;
  }
  if (otherPeer) {
    DBGOUT_FN(DBG_GOOGLE, DBG_ERR, "QVXmppLib::OnIncomingTunnel", L"ignore different peer_jid: %S",
              ForLog(peerJid).c_str());
    client->DeclineTunnel(session);
    return;
  }
  // The same peer asks for a slot it already holds. The new request is declined and the old
  // streams are closed too, so that the peer's next attempt finds an empty table.
  if (busy) {
    DBGOUT_FN(DBG_GOOGLE, DBG_ERR, "QVXmppLib::OnIncomingTunnel", L"already opened stream. close stream. streamIndex: %d",
              index);
    client->DeclineTunnel(session);
    CloseAllSlots(table);
    // Without streams the tablet must not stay READY: it would count against the limit.
    if (const ClientPtr google = ZelnorCore_Google_Client()) ZelnorCore_Google_ClientContext_Disconnect(google);
    return;
  }
  std::shared_ptr<zjingle::TunnelStream> stream = client->AcceptTunnel(session);
  if (!stream) {
    DBGOUT_FN(DBG_GOOGLE, DBG_ERR, "QVXmppLib::OnIncomingTunnel", L"accept fail. streamIndex: %d", index);
    return;
  }
  // Events are matched to a slot by the stream's address, so they count only once the store below
  // is done. The handler holds this object's raw pointer.
  stream->SignalEvent = [this](zjingle::TunnelStream* s, int events, int error) {
    OnSignalStreamEvent(s, events, error);
  };
  {
    std::lock_guard<std::mutex> lock(table.mutex);
    table.slots[index].stream = stream;
    table.slots[index].peerJid = peerJid.substr(0, kJidMax);
    table.slots[index].open = false;
  }
  DBGOUT_FN(DBG_GOOGLE, DBG_TRACE, "QVXmppLib::OnIncomingTunnel", L"state: %d", static_cast<int>(stream->GetState()));
}

// Works on the slot that holds the stream. A stream that has already been detached is found in
// none, so a close begun on our side does not disconnect the client a second time. The flags may
// come combined: open is handled first, and close ends the call before read.
void QVXmppLib::OnSignalStreamEvent(zjingle::TunnelStream* stream, int events, int error) {
  StreamTable& table = *impl_->table;
  int index = -1;
  std::string peer;
  {
    std::lock_guard<std::mutex> lock(table.mutex);
    for (int i = 0; i < QVXMPP_STREAM_SLOTS; ++i) {
      if (table.slots[i].stream.get() == stream) {
        index = i;
        peer = table.slots[i].peerJid;
        break;
      }
    }
  }
  if (index < 0) {
    char name[32];
    std::snprintf(name, sizeof(name), "%p", static_cast<void*>(stream));
    DBGOUT_FN(DBG_GOOGLE, DBG_INFO, "QVXmppLib::OnSignalStreamEvent", L"%S, not our stream, ignore it", name);
    return;
  }

  if (events & zjingle::SE_OPEN) {
    DBGOUT_FN(DBG_GOOGLE, DBG_TRACE, "QVXmppLib::OnSignalStreamEvent", L"talk_base::SE_OPEN, index: %d", index);
    DBGOUT_FN(DBG_GOOGLE, DBG_INFO, "QVXmppLib::OnSignalStreamEvent", L"talk_base::SE_OPEN, szPeerJid: %S, index: %d",
              ForLog(peer).c_str(), index);
    bool allOpen = false;
    {
      std::lock_guard<std::mutex> lock(table.mutex);
      // The mutex was released after the search, and another thread may have closed the slot
      // since; marking it then would leave an empty slot open.
      if (table.slots[index].stream.get() == stream) table.slots[index].open = true;
      // Slots 0 and 1 together make a connection. When 0 opens alone this stays false; when 1
      // follows, the client is connected. Any further slot has no say.
      allOpen = table.slots[0].open && table.slots[1].open;
    }
    const ClientPtr google = ZelnorCore_Google_Client();
    // A further stream of a tablet that is already connected changes nothing: counting that
    // tablet against the limit would close its streams.
    if (allOpen && google && google->ClientState.load() == CLIENT_STATE_INITIALIZING) {
      DBGOUT_FN(DBG_GOOGLE, DBG_INFO, "QVXmppLib::OnSignalStreamEvent", L"is_all_stream_opened == true");
      const int current = ZelnorCore_Client_GetCountConnectedDevice();
      int max = 0;
      {
        // The limit is copied out so that its mutex is not held during the connect or the closing
        // below.
        std::lock_guard<RankedMutex> lock(Global.MaxClientMutex);
        max = Global.MaxClient;
      }
      // With a limit of 2, one connected device lets this client in; two already connected mean
      // that its streams are closed again.
      if (current < max) {
        ZelnorCore_Google_ClientContext_Connect(google);
      } else {
        DBGOUT_FN(DBG_GOOGLE, DBG_INFO, "QVXmppLib::OnSignalStreamEvent",
                  L"current_client_num: %d, max_client_num: %d, close streams", current, max);
        CloseAllSlots(table);
      }
    }
  }

  if (events & zjingle::SE_CLOSE) {
    DBGOUT_FN(DBG_GOOGLE, DBG_TRACE, "QVXmppLib::OnSignalStreamEvent", L"talk_base::SE_CLOSE, index: %d", index);
    DBGOUT_FN(DBG_GOOGLE, DBG_INFO, "QVXmppLib::OnSignalStreamEvent", L"talk_base::SE_CLOSE, szPeerJid: %S, index: %d",
              ForLog(peer).c_str(), index);
    if (error != 0)
      DBGOUT_FN(DBG_GOOGLE, DBG_INFO, "QVXmppLib::OnSignalStreamEvent", L"close error: %d, index: %d", error, index);
    CloseSlotLogged(table, index);
    // Losing any single stream disconnects the whole client, whichever slot it was in.
    if (const ClientPtr google = ZelnorCore_Google_Client()) ZelnorCore_Google_ClientContext_Disconnect(google);
    return;
  }

  // The data is not read on this thread: the reader is woken and fetches it through stream_read.
  // Outside READY and CONNECTED the event is not passed on.
  if (events & zjingle::SE_READ) {
    const ClientPtr google = ZelnorCore_Google_Client();
    if (google && IsReadyOrConnected(google)) ZelnorCore_Google_WakeReader(google, index);
  }
}

// A peer that goes away may leave its streams open, so its presence is watched as well. Only a
// sender whose full JID holds an open stream counts; other contacts and other devices of the
// account change nothing.
void QVXmppLib::OnSignalStatusUpdate(const buzz::Status& status) {
  DBGOUT_FN(DBG_GOOGLE, DBG_INFO, "QVXmppLib::OnSignalStatusUpdate", L"peer_name: %S, show: %d",
            ForLog(status.jid).c_str(), static_cast<int>(status.show));
  StreamTable& table = *impl_->table;
  bool held = false;
  {
    std::lock_guard<std::mutex> lock(table.mutex);
    for (const StreamSlot& slot : table.slots)
      if (slot.stream && slot.open && slot.peerJid == status.jid) held = true;
  }
  // Any value other than SHOW_ONLINE ends the session, not just an offline one.
  if (!held || status.show == buzz::Status::SHOW_ONLINE) return;
  DBGOUT_FN(DBG_GOOGLE, DBG_INFO, "QVXmppLib::OnSignalStatusUpdate",
            L"status: %d, we need to close streams if status is not online", static_cast<int>(status.show));
  CloseAllSlots(table);
  if (const ClientPtr google = ZelnorCore_Google_Client()) ZelnorCore_Google_ClientContext_Disconnect(google);
}

// Returns null when this object is no longer the one in Global, and the stream operations turn
// that into -1. The type is void because StreamTable is local to this source file; callers cast it
// back.
std::shared_ptr<void> QVXmppLib::AcquireTable() const {
  std::lock_guard<RankedMutex> lock(Global.GoogleStreamMutex);
  if (Global.m_pXmppLib.load() != this) return nullptr;
  return impl_->table;
}

// For callers that hold no object pointer. It relies on m_pXmppLib being changed under this same
// mutex before the old object is destroyed, since impl_ is read through it here.
std::shared_ptr<void> QVXmppLib::AcquireCurrentTable() {
  std::lock_guard<RankedMutex> lock(Global.GoogleStreamMutex);
  const QVXmppLib* lib = Global.m_pXmppLib.load();
  if (!lib) return nullptr;
  return lib->impl_->table;
}

int QVXmppLib::CurrentStreamWrite(int streamIndex, const uint8_t* data, size_t length) {
  return WriteTable(AcquireCurrentTable(), streamIndex, data, length);
}

// Returns the number of bytes read, 0 when nothing is waiting or length is 0, and -1 for a bad
// argument, a missing stream or any other read result.
int QVXmppLib::stream_read(int streamIndex, uint8_t* buffer, size_t length) {
  if (streamIndex < 0 || streamIndex >= QVXMPP_STREAM_SLOTS || !buffer) return -1;
  const auto table = std::static_pointer_cast<StreamTable>(AcquireTable());
  if (!table) return -1;
  std::shared_ptr<zjingle::TunnelStream> stream;
  {
    std::lock_guard<std::mutex> lock(table->mutex);
    // The copied reference keeps the stream alive through the read, even if another thread empties
    // the slot meanwhile.
    stream = table->slots[streamIndex].stream;
  }
  if (!stream) return -1;
  if (length == 0) return 0;
  size_t read = 0;
  int error = 0;
  // With 100000 bytes waiting and a buffer that large, this call returns at most 65536 and wakes
  // the reader, which comes back for the rest.
  const auto result = stream->Read(buffer, std::min(length, kMaxRead), &read, &error);
  if (result == zjingle::SR_SUCCESS && read > 0) {
    // One read per wake-up: wake the reader again, there may be more waiting.
    const ClientPtr google = ZelnorCore_Google_Client();
    if (google && IsReadyOrConnected(google)) ZelnorCore_Google_WakeReader(google, streamIndex);
    return static_cast<int>(read);
  }
  if (result == zjingle::SR_BLOCK || result == zjingle::SR_SUCCESS) return 0;
  return -1;
}

int QVXmppLib::stream_write(int streamIndex, const uint8_t* data, size_t length) {
  return WriteTable(AcquireTable(), streamIndex, data, length);
}

// Shared by stream_write and CurrentStreamWrite, which differ only in how they find the table. The
// result is the count WriteWhole reports, so a caller must compare it with length and not just
// test for -1.
int QVXmppLib::WriteTable(const std::shared_ptr<void>& tableRef, int streamIndex, const uint8_t* data, size_t length) {
  if (streamIndex < 0 || streamIndex >= QVXMPP_STREAM_SLOTS || (!data && length > 0)) return -1;
  const auto table = std::static_pointer_cast<StreamTable>(tableRef);
  if (!table) return -1;
  std::lock_guard<std::mutex> packet(table->writeMutex[streamIndex]);
  {
    std::lock_guard<std::mutex> lock(table->mutex);
    // Refuses an empty slot early. A stream that is stored but not yet open passes here and is
    // held back by the current callback below.
    if (!table->slots[streamIndex].stream) {
      DBGOUT_FN(DBG_GOOGLE, DBG_INFO, "QVXmppLib::stream_write", L"stream == NULL");
      return -1;
    }
  }
  std::function<void(int, size_t)> observer;
  {
    std::lock_guard<std::mutex> lock(g_observerMutex);
    // Copied so that the observer runs without this mutex and may itself call SetWriteObserver.
    observer = g_writeObserver;
  }

  // The count is returned as an int; a longer packet is cut to 2147483647 bytes so that the cast
  // cannot overflow.
  length = std::min<size_t>(length, INT32_MAX);
  zjingle::WholeWrite how;
  how.index = streamIndex;
  // Looks the stream up afresh each time it is called, so a close by another thread shows up as
  // null in the middle of a packet. The reference it hands out keeps the stream alive while a
  // piece is written.
  how.current = [&table, streamIndex]() -> std::shared_ptr<zjingle::TunnelStream> {
    std::lock_guard<std::mutex> lock(table->mutex);
    const StreamSlot& slot = table->slots[streamIndex];
    return slot.open ? slot.stream : nullptr;
  };
  if (observer) how.onPiece = [&observer, streamIndex](size_t written) { observer(streamIndex, written); };
  how.log = [](const std::string& line) {
    DBGOUT_FN(DBG_GOOGLE, DBG_INFO, "QVXmppLib::stream_write", L"%S", line.c_str());
  };
  const size_t offset = zjingle::WriteWhole(how, data, length);
  return static_cast<int>(offset);
}

int QVXmppLib::stream_close(int streamIndex) {
  if (streamIndex < 0 || streamIndex >= QVXMPP_STREAM_SLOTS) return -1;
  const auto table = std::static_pointer_cast<StreamTable>(AcquireTable());
  if (!table) return -1;
  return CloseSlotLogged(*table, streamIndex);
}

// Returns 0 even when no slot held a stream; -1 means only that this object is no longer current.
int QVXmppLib::stream_close_all() {
  const auto table = std::static_pointer_cast<StreamTable>(AcquireTable());
  if (!table) return -1;
  CloseAllSlots(*table);
  return 0;
}

// Runs in stages: the Google client is told and removed on the signalling thread, the streams are
// closed from the calling thread, and after a pause the connection is taken down. It returns -1 if
// there was no XMPP client.
int QVXmppLib::logout() {
  if (!impl_->context) return -1;
  bool connected = false;
  impl_->RunAndWait([&] {
    connected = impl_->client != nullptr;
    if (!connected) return;
    // Set before anything is disconnected, so that a STATE_CLOSED arriving during the pause below
    // raises no second notification.
    impl_->loggingOut = true;
    const ClientPtr google = ZelnorCore_Google_Client();
    // Leaves only the task: connected is already true, so streams and connection are still taken
    // down without a Google client.
    if (!google) return;
    // An ordered comparison: it relies on the states that need a disconnect being numbered above
    // CLIENT_STATE_USBC_CONNECTED.
    if (google->ClientState.load() > CLIENT_STATE_USBC_CONNECTED) ZelnorCore_Google_ClientContext_Disconnect(google);
    if (ZelnorCore_Notification_SendNoti(google->ClientID, ZELNOR_NOTI_TYPE_GOOGLE,
                                         ZELNOR_NOTI_SUBTYPE_GOOGLE_LOGOUT_SUCCESS) < 0)
      DBGOUT_FN(DBG_GOOGLE, DBG_WARN, "QVXmppLib::logout", L"ZelnorCore_Notification_SendNoti failed.");
    // Comes last because the disconnect and the notification still need the client and its ID.
    ZelnorCore_Google_ClientContext_Remove(google);
  });
  if (!connected) {
    DBGOUT_FN(DBG_GOOGLE, DBG_ERR, "QVXmppLib::logout", L"no XMPP client");
    return -1;
  }
  CloseAllSlots(*impl_->table);
  // When the caller is another thread, the signalling thread keeps running during this pause, so
  // work left over from closing the streams can finish before the sessions are destroyed.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  impl_->RunAndWait([this] { TearDownConnection(); });
  return 0;
}

// Signalling thread: the tunnel sessions end, then the connection (its thread is joined).
// Its own CLOSED, still queued, is dropped and handled here at once, so that nothing of the
// connection runs later.
void QVXmppLib::TearDownConnection() {
  // Goes first because its send callback points at the client that is destroyed below.
  impl_->tunnel.reset();
  if (!impl_->client) return;
  // The destructor gets here without logout, so the flag is set here too; otherwise the
  // STATE_CLOSED below would raise a notification.
  impl_->loggingOut = true;
  impl_->client.reset();
  // Clearing the flag after the client is gone is early enough: queued tasks run on this thread
  // and cannot start until this function returns.
  if (impl_->clientAlive) impl_->clientAlive->store(false);
  impl_->clientAlive.reset();
  // Stands in for the dropped task, so that lastState ends as closed. It is skipped when the
  // connection had already reported its end.
  if (impl_->lastState.load() != STATE_CLOSED) OnSignalStateChange(STATE_CLOSED);
  // Cleared again so that the states of a later login on this object are reported as usual.
  impl_->loggingOut = false;
}
