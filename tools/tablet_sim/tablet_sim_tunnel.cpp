// The tablet's side of the Google tunnel: sign-in, its presence and the PC's, the streams.
#include "tablet_sim_tunnel.h"

#include <glib-unix.h>
#include <glib.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <exception>
#include <future>

#include "tablet_sim_report.h"

namespace tablet_sim {

namespace {

// Signs the simulated tablet in to an XMPP server, finds the account's PC by its presence, opens
// tunnel streams to it and hands streams 0 and 1 to the TabletSim as descriptors. One signalling
// thread runs a GLib loop, and the client, the tunnel sessions and the bridges are created and
// destroyed by tasks run on it. What those tasks learn goes under mutex_ and is announced through
// changed_, on which SignIn and Connect wait in the caller's thread. Connect signs in when needed,
// SendPresence needs a sign-in before it, and Close ends the thread.
const char* CloseReasonText(zxmpp::CloseReason reason) {
  switch (reason) {
    case zxmpp::CloseReason::None: return "no reason";
    case zxmpp::CloseReason::LoggedOut: return "signed out";
    case zxmpp::CloseReason::ConnectFailed: return "cannot connect to the server";
    case zxmpp::CloseReason::TlsFailed: return "TLS failed (no STARTTLS, or the certificate is not trusted)";
    case zxmpp::CloseReason::AuthUnavailable: return "the server does not offer X-OAUTH2";
    case zxmpp::CloseReason::AuthFailed: return "the server refused the token";
    case zxmpp::CloseReason::BindFailed: return "resource binding failed";
    case zxmpp::CloseReason::StreamError: return "stream error";
    case zxmpp::CloseReason::ConnectionLost: return "connection lost";
  }
  return "unknown reason";
}

// The pieces of a status extension, empty ones skipped: the tag, seven numbers, the name.
std::string ExtensionName(const std::string& ext) {
  // Counts non-empty pieces from 0, so in "zelnor,0,0,0,0,0,0,0,Desk" the tag is piece 0, the
  // zeros are 1 to 7 and "Desk" is piece 8. A name that holds a comma is cut there, and fewer than
  // nine pieces give an empty name.
  size_t piece = 0;
  size_t begin = 0;
  while (begin <= ext.size()) {
    size_t end = ext.find(',', begin);
    if (end == std::string::npos) end = ext.size();
    if (end > begin) {
      if (piece == 8) return ext.substr(begin, end - begin);
      ++piece;
    }
    begin = end + 1;
  }
  return {};
}

// Called on the loop's thread when the eventfd is readable. Returning G_SOURCE_CONTINUE keeps the
// source attached; without it the first wake-up would be the last.
gboolean WakeReady(gint /*fd*/, GIOCondition /*condition*/, gpointer self) {
  static_cast<SignalThread*>(self)->RunQueued();  // catches what its tasks throw
  return G_SOURCE_CONTINUE;
}

}  // namespace

// Our own presence and the filter on the PC's presence both take their node from here, so the two
// sides must be set to the same host to find each other.
std::string CapsNode(const std::string& host) { return "http://" + host + "/xmpp/client/caps"; }

// Index 0 gives "zelnor_tunnel:1:0". Connect uses it for streams whose options bring no
// description of their own.
std::string TunnelDescription(int index) { return "zelnor_tunnel:1:" + std::to_string(index); }

// Accepts a presence only from our own account under the PC's resource. Whatever fails a test
// comes back as the default PcPresence, which OnStanza tells apart by its kind.
PcPresence ReadPcPresence(const zxmpp::Element& stanza, const zxmpp::Jid& self, const std::string& capsNode) {
  PcPresence out;
  if (stanza.name != "presence" || stanza.ns != zxmpp::kNsClient) return out;
  const std::optional<zxmpp::Jid> from = zxmpp::Jid::Parse(stanza.Attr("from"));
  if (!from || !from->BareEquals(self) || from->resource != kPcResource) return out;
  const std::string& type = stanza.Attr("type");
  // Decided before the caps are looked at: a sign-off is recognised by its type and sender alone,
  // so only kind and jid are filled in.
  if (type == "unavailable") {
    out.kind = PcPresence::Kind::kUnavailable;
    out.jid = from->Full();
    return out;
  }
  if (stanza.HasAttr("type")) return out;  // error, probe, subscriptions
  const zxmpp::Element* caps = stanza.Child("c", kNsCaps);
  // A client that uses the PC's resource but announces another caps node is not taken for the PC.
  if (caps == nullptr || caps->Attr("node") != capsNode) return out;
  out.kind = PcPresence::Kind::kAvailable;
  out.jid = from->Full();
  if (const zxmpp::Element* show = stanza.Child("show", zxmpp::kNsClient)) out.show = show->text;
  out.ext = caps->Attr("ext");
  out.name = ExtensionName(out.ext);
  return out;
}

zxmpp::Element TabletPresence(const std::string& capsNode, const std::string& name, const std::string& show) {
  zxmpp::Element presence("presence", zxmpp::kNsClient);
  // In XMPP a presence without a show element means plainly online, so an empty string leaves the
  // element out.
  if (!show.empty()) presence.AddTextChild("show", show);
  presence.AddTextChild("status", "");
  presence.AddTextChild("priority", "0");
  zxmpp::Element caps("c", kNsCaps);
  caps.SetAttr("node", capsNode);
  caps.SetAttr("ver", "");
  // A tablet: product number 0.
  caps.SetAttr("ext", "zelnor,0,0,0,0,0,0,0," + name);
  presence.AddChild(std::move(caps));
  return presence;
}

// ---------------------------------------------------------------------------------------------

SignalThread::SignalThread() = default;

SignalThread::~SignalThread() { Stop(); }

// Other threads touch no GLib object: they queue under our mutex and wake the loop through an
// eventfd that a source of the loop's own watches.
int SignalThread::Start() {
  std::lock_guard lock(mutex_);
  // A second Start on a running thread changes nothing, which lets SignIn be called again after a
  // failed attempt.
  if (running_) return TSIM_OK;
  wake_.Reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake_) return TSIM_ERROR;
  context_ = g_main_context_new();
  loop_ = g_main_loop_new(context_, FALSE);
  wakeSource_ = g_unix_fd_source_new(wake_.Get(), G_IO_IN);
  g_source_set_callback(wakeSource_, G_SOURCE_FUNC(&WakeReady), this, nullptr);
  g_source_attach(wakeSource_, context_);
  quit_ = false;
  // std::thread throws when the system gives no thread; the loop, context, source and eventfd made
  // above are then undone, and running_ stays false.
  try {
    thread_ = std::thread(&SignalThread::Main, this);
  } catch (const std::exception&) {
    Release();
    return TSIM_ERROR;
  }
  // Set before running_ lets the first task into the queue, so a task that calls Run already finds
  // the id and runs its work in place.
  threadId_ = thread_.get_id();
  running_ = true;
  return TSIM_OK;
}

void SignalThread::Main() {
  pthread_setname_np(pthread_self(), "tsim-signal");
  // Makes our context the default of this thread, so that GLib code run by the tasks attaches its
  // sources to this loop and not to the process-wide one.
  g_main_context_push_thread_default(context_);
  g_main_loop_run(loop_);
  g_main_context_pop_thread_default(context_);
}

void SignalThread::Wake() {
  const uint64_t one = 1;
  if (::write(wake_.Get(), &one, sizeof one) < 0) {
    // Only a full counter fails, and then a wake-up is pending anyway.
  }
}

// Must be called from another thread than the loop's, because it joins that one. Tasks still
// queued are dropped without being run; a batch already taken by RunQueued is finished first. A
// second call returns at once.
void SignalThread::Stop() {
  std::deque<Task> dropped;
  {
    std::lock_guard lock(mutex_);
    if (!running_) return;
    running_ = false;
    quit_ = true;
    // Only moved aside here and destroyed after the join, outside the mutex: destroying a task
    // destroys what it captured, and if that called Post it would lock mutex_ again.
    dropped.swap(tasks_);
  }
  // The loop quits on its own thread; a quit before it runs is not lost.
  Wake();
  thread_.join();
  dropped.clear();
  {
    std::lock_guard lock(mutex_);
    dropped.swap(tasks_);
  }
  Release();
}

// Needs the loop's thread to be gone or never started. The source goes before the eventfd it
// watches is closed, and each pointer is nulled so that Start can build everything anew.
void SignalThread::Release() {
  if (wakeSource_ != nullptr) {
    g_source_destroy(wakeSource_);
    g_source_unref(wakeSource_);
    wakeSource_ = nullptr;
  }
  if (loop_ != nullptr) {
    g_main_loop_unref(loop_);
    loop_ = nullptr;
  }
  if (context_ != nullptr) {
    g_main_context_unref(context_);
    context_ = nullptr;
  }
  wake_.Reset();
}

bool SignalThread::OnThread() const { return std::this_thread::get_id() == threadId_; }

void SignalThread::RunQueued() {
  SignalThread* thread = this;
  uint64_t count = 0;
  // The counter is drained before the queue is taken. A Post that lands between the two has its
  // task in this batch and costs at most one empty dispatch; in the other order its wake-up could
  // be eaten while its task stayed queued. Three Posts before a dispatch leave the counter at 3,
  // and one read and one batch serve them all.
  if (::read(thread->wake_.Get(), &count, sizeof count) < 0) {
    // Nothing pending (another dispatch took it): the queue says what there is.
  }
  std::deque<Task> batch;
  bool quit = false;
  {
    std::lock_guard lock(thread->mutex_);
    // Swapped out so that the tasks run without mutex_ and may call Post themselves; what they
    // post is run by the next dispatch.
    batch.swap(thread->tasks_);
    quit = thread->quit_;
  }
  for (Task& task : batch) {
    // An exception must not unwind into GLib's C frames above us, and one failing task must not
    // keep the rest of the batch from running.
    try {
      task();
    } catch (...) {
    }
  }
  if (quit) g_main_loop_quit(thread->loop_);
}

void SignalThread::Post(Task task) {
  {
    std::lock_guard lock(mutex_);
    // After Stop the task is discarded silently; Run looks at running_ itself so that it can
    // return false.
    if (!running_) return;
    tasks_.push_back(std::move(task));
  }
  Wake();
}

// Runs the task on the loop's thread and returns when it is done; false means it was not run. On
// that thread itself it must run in place, since waiting there would block the loop that has to
// serve the queue.
bool SignalThread::Run(const Task& task) {
  if (OnThread()) {
    task();
    return true;
  }
  {
    std::lock_guard lock(mutex_);
    if (!running_) return false;
  }
  // Shared with the queued task because the waiter can wake while set_value is still returning;
  // the promise then outlives whichever side finishes first.
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> finished = done->get_future();
  // The task is captured by reference, which holds because this call stays blocked until the
  // promise is set.
  Post([&task, done] {
    task();
    done->set_value();
  });
  finished.wait();
  return true;
}

// ---------------------------------------------------------------------------------------------

bool TunnelOptionsFromEnvironment(TunnelOptions* options, std::string* why) {
  // A variable set to nothing counts as unset. Only the token is required; without their variables
  // the port and the caps host keep what the caller put in, while the server, the CA file and the
  // ICE addresses are overwritten. On false some fields have already been changed.
  const auto get = [](const char* name) -> std::string {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
  };
  options->token = get("TABLET_SIM_TOKEN");
  if (options->token.empty()) {
    *why = "TABLET_SIM_TOKEN holds no token";
    return false;
  }
  options->server = get("ZELNOR_XMPP_SERVER");
  if (options->server.empty()) options->server = "talk.google.com";
  if (const std::string port = get("ZELNOR_XMPP_PORT"); !port.empty()) {
    char* end = nullptr;
    const long value = std::strtol(port.c_str(), &end, 10);
    // "5222x" fails on the leftover character, "0" and "70000" on the range. Digits too many for a
    // long are clamped by strtol and fail on the range too.
    if (*end != '\0' || value < 1 || value > 65535) {
      *why = "ZELNOR_XMPP_PORT '" + port + "' is no port";
      return false;
    }
    options->port = static_cast<uint16_t>(value);
  }
  options->caFile = get("ZELNOR_XMPP_CA_FILE");
  if (const std::string host = get("ZELNOR_XMPP_CAPS_HOST"); !host.empty()) options->capsHost = host;
  options->iceAddresses.clear();
  const std::string addresses = get("ZELNOR_ICE_ADDRESSES");
  size_t begin = 0;
  while (begin <= addresses.size()) {
    size_t end = addresses.find(',', begin);
    if (end == std::string::npos) end = addresses.size();
    // Empty pieces are skipped: "a,,b" gives the two entries "a" and "b".
    if (end > begin) options->iceAddresses.push_back(addresses.substr(begin, end - begin));
    begin = end + 1;
  }
  return true;
}

// ---------------------------------------------------------------------------------------------

struct TunnelLink::Tunnel {
  int index = 0;
  std::string description;
  std::unique_ptr<TunnelBridge> bridge;
  UniqueFd theirs;  // for the TabletSim until adopted (kept here for indexes it has no connection for)
  // Both flags are set by the bridge's callback under mutex_, and Connect waits for them under the
  // same mutex. Once closed is set, open no longer changes.
  bool open = false;
  bool closed = false;  // by the PC, or it failed
};

TunnelLink::TunnelLink(LogFn progress) : progress_(std::move(progress)) {}

TunnelLink::~TunnelLink() { Close(); }

// Takes no lock, and some calls come with mutex_ held (from OnStanza and the bridge's callback).
// The caller's function must therefore not call LastError, SignedIn or PcJid, which lock it.
void TunnelLink::Progress(const std::string& line) { EmitLine(progress_, "tablet_sim: tunnel", line); }

// Returns the code it was given so that a caller can fail in one statement. RecordFailure locks
// mutex_, which is why callers unlock before they come here.
int TunnelLink::Fail(const char* function, int code, const std::string& text) {
  Progress(RecordFailure(mutex_, lastError_, function, text));
  return code;
}

std::string TunnelLink::LastError() const {
  std::lock_guard lock(mutex_);
  return lastError_;
}

bool TunnelLink::SignedIn() const {
  std::lock_guard lock(mutex_);
  return state_ == zxmpp::State::Open;
}

std::string TunnelLink::PcJid() const {
  std::lock_guard lock(mutex_);
  return pcJid_;
}

void TunnelLink::OnState(zxmpp::State state) {
  std::string bound;
  if (state == zxmpp::State::Open && client_) bound = client_->BoundJid();
  zxmpp::State before;
  {
    std::lock_guard lock(mutex_);
    before = state_;
    state_ = state;
    // Stored in the same locked step as the state, so that SignIn, woken by Open, finds the jid
    // that belongs to it.
    if (state == zxmpp::State::Open) boundJid_ = bound;
  }
  changed_.notify_all();
  // Only the end of a session that was open is reported here; an attempt that never got that far
  // is reported by SignIn with its reason.
  if (state == zxmpp::State::Closed && before == zxmpp::State::Open && client_) {
    Progress(std::string("signed out: ") + CloseReasonText(client_->GetCloseReason()));
  }
}

void TunnelLink::OnStanza(const zxmpp::Element& stanza) {
  // The tunnel sessions get each stanza first. What they do not claim is looked at as a presence
  // and, failing that, as a request to be refused.
  if (tunnels_ && tunnels_->HandleStanza(stanza)) return;
  if (stanza.name == "presence" && self_) {
    const PcPresence pc = ReadPcPresence(stanza, *self_, CapsNode(options_.capsHost));
    {
      std::lock_guard lock(mutex_);
      if (pc.kind == PcPresence::Kind::kAvailable) {
        // A PC may send its presence again, for example with another show; only a change of jid is
        // stored and logged.
        if (pcJid_ != pc.jid) {
          pcJid_ = pc.jid;
          Progress("found the PC " + pc.jid + " (\"" + pc.name + "\", ext \"" + pc.ext + "\"" +
                   (pc.show.empty() ? "" : ", show " + pc.show) + ")");
        }
      } else if (pc.kind == PcPresence::Kind::kUnavailable && pcJid_ == pc.jid) {
        pcJid_.clear();
        Progress("the PC " + pc.jid + " signed out");
      }
    }
    changed_.notify_all();
    return;
  }
  // A request nobody here serves gets its error, as XMPP asks.
  const std::string& type = stanza.Attr("type");
  // Only get and set ask for an answer. Replying to a result or an error would break XMPP's rules
  // and could set two clients answering each other.
  if (stanza.name == "iq" && (type == "get" || type == "set") && client_) {
    client_->Send(zjingle::BuildIqError(stanza, boundJid_, "service-unavailable"));
  }
}

int TunnelLink::SignIn(const TunnelOptions& options) {
  constexpr const char* kFn = "TunnelLink::SignIn";
  const std::optional<zxmpp::Jid> account = zxmpp::Jid::Parse(options.account);
  // The account must be bare: "user@domain/desk" is refused, because the resource is always
  // kTabletResource.
  if (!account || account->node.empty() || !account->resource.empty()) {
    return Fail(kFn, TSIM_ERROR_ARGUMENT, "the account '" + options.account + "' is no user@domain");
  }
  // Kept for later: OnStanza, SendPresence and Connect read the caps host, the name and the
  // timeout from this copy.
  options_ = options;
  if (signal_.Start() < 0) return Fail(kFn, TSIM_ERROR, "the signalling thread did not start");

  zxmpp::ClientSettings settings;
  settings.user = account->node;
  settings.domain = account->domain;
  settings.resource = kTabletResource;
  settings.serverHost = options.server;
  settings.serverPort = options.port;
  settings.auth = zxmpp::ClientSettings::Auth::Token;
  settings.secret = options.token;
  settings.caFile = options.caFile;
  // Stays negative when Run returns without running the task, so that case fails below as well.
  int started = -1;
  signal_.Run([&] {
    client_ = std::make_unique<zxmpp::Client>([this](zxmpp::Client::Task task) { signal_.Post(std::move(task)); });
    client_->OnStateChange = [this](zxmpp::State state) { OnState(state); };
    client_->OnStanza = [this](const zxmpp::Element& stanza) { OnStanza(stanza); };
    client_->OnLog = [this](int level, const std::string& line) {
      if (level <= 2) Progress("xmpp: " + line);
    };
    started = client_->Connect(settings);
  });
  if (started < 0) return Fail(kFn, TSIM_ERROR, "the XMPP client did not start");

  std::unique_lock lock(mutex_);
  // Closed ends the wait too, so a refused token is reported at once and not after the whole
  // timeout.
  const bool ended = changed_.wait_for(lock, std::chrono::milliseconds(options.timeoutMs), [&] {
    return state_ == zxmpp::State::Open || state_ == zxmpp::State::Closed;
  });
  const zxmpp::State state = state_;
  const std::string bound = boundJid_;
  lock.unlock();
  if (!ended) return Fail(kFn, TSIM_ERROR_TIMEOUT, "not signed in after " + std::to_string(options.timeoutMs) + " ms");
  if (state != zxmpp::State::Open) {
    std::string reason = "unknown";
    signal_.Run([&] { reason = CloseReasonText(client_->GetCloseReason()); });
    return Fail(kFn, TSIM_ERROR, "sign-in as " + options.account + " failed: " + reason);
  }
  Progress("signed in as " + bound);

  signal_.Run([&] {
    // Set before our first presence goes out at the end of this task, because OnStanza passes over
    // presences while self_ is empty.
    self_ = zxmpp::Jid::Parse(bound);
    zjingle::IceConfig ice;
    ice.localAddresses = options.iceAddresses;
    tunnels_ = std::make_unique<zjingle::TunnelSessionClient>(
        signal_.Context(), bound, [this](const zxmpp::Element& stanza) {
          if (client_) client_->Send(stanza);
        },
        ice);
    client_->Send(TabletPresence(CapsNode(options.capsHost), options.name, ""));
  });
  return TSIM_OK;
}

// Repeats the announcement with the name and caps host of the sign-in, so only the show value
// changes; an empty one means online again.
int TunnelLink::SendPresence(const std::string& show) {
  constexpr const char* kFn = "TunnelLink::SendPresence";
  if (!SignedIn()) return Fail(kFn, TSIM_ERROR_ARGUMENT, "not signed in");
  bool sent = false;
  signal_.Run([&] {
    if (client_) sent = client_->Send(TabletPresence(CapsNode(options_.capsHost), options_.name, show));
  });
  if (!sent) return Fail(kFn, TSIM_ERROR, "the presence did not go out");
  Progress("presence sent: " + (show.empty() ? std::string("online") : show));
  return TSIM_OK;
}

int TunnelLink::Connect(TabletSim* sim, const TunnelOptions& options) {
  constexpr const char* kFn = "TunnelLink::Connect";
  if (options.streams.empty()) return Fail(kFn, TSIM_ERROR_ARGUMENT, "no stream to open");
  if (!SignedIn()) {
    if (const int signedIn = SignIn(options); signedIn < 0) return signedIn;
  }
  // Counted after the sign-in, which has a timeout of its own, and shared by both waits below:
  // with 10000 ms and a PC found after 4000 ms, the streams have 6000 ms left. When already signed
  // in, only the streams and the description are taken from the argument; the rest comes from
  // options_.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(options_.timeoutMs);

  std::string pc;
  {
    std::unique_lock lock(mutex_);
    // Leaving Open also ends the wait, so a lost connection does not use up the deadline; the jid,
    // still empty then, shows that no PC was found.
    if (!changed_.wait_until(lock, deadline, [&] { return !pcJid_.empty() || state_ != zxmpp::State::Open; }) ||
        pcJid_.empty()) {
      lock.unlock();
      return Fail(kFn, TSIM_ERROR_TIMEOUT, "no PC of " + options_.account + " announced itself (resource \"" +
                                               kPcResource + "\", caps node " + CapsNode(options_.capsHost) + ")");
    }
    pc = pcJid_;
  }

  bool busy = false;
  signal_.Run([&] {
    // A stream the PC closed, or one we closed ourselves (its bridge ended), is done.
    for (const auto& tunnel : open_) {
      if (!tunnel->closed && tunnel->bridge && !tunnel->bridge->Ended()) busy = true;
    }
    if (busy) return;
    open_.clear();
    for (int index : options.streams) {
      auto tunnel = std::make_unique<Tunnel>();
      tunnel->index = index;
      tunnel->description = options.description.value_or(TunnelDescription(index));
      UniqueFd ours;
      std::shared_ptr<zjingle::TunnelStream> stream = tunnels_->CreateTunnel(pc, tunnel->description);
      if (!stream || !TunnelBridge::MakePair(&ours, &tunnel->theirs)) {
        // Kept in the list as closed, without a bridge, so that the wait below sees it and Connect
        // names this stream in its error.
        tunnel->closed = true;
        Progress("stream " + std::to_string(index) + ": cannot create the tunnel");
        open_.push_back(std::move(tunnel));
        continue;
      }
      // The Tunnel stays at this address when its unique_ptr moves into open_, and it owns the
      // bridge whose callback uses the pointer.
      Tunnel* raw = tunnel.get();
      tunnel->bridge = std::make_unique<TunnelBridge>(
          signal_.Context(), std::move(stream), ours.Release(), [this, raw](int events, int error) {
            {
              // The line goes out before the owner can see the change and report on it.
              std::lock_guard lock(mutex_);
              // The events are a bit mask, and one call may carry both: the opening is then noted
              // before the close. The flags keep each line from being logged twice.
              if ((events & zjingle::SE_OPEN) != 0 && !raw->open && !raw->closed) {
                raw->open = true;
                Progress("stream " + std::to_string(raw->index) + " open");
              }
              if ((events & zjingle::SE_CLOSE) != 0 && !raw->closed) {
                raw->closed = true;
                Progress("stream " + std::to_string(raw->index) + " closed by the PC" +
                         (raw->open ? "" : " before it opened (\"" + raw->description + "\" declined)") +
                         (error != 0 ? " (error " + std::to_string(error) + ")" : ""));
              }
            }
            changed_.notify_all();
          });
      open_.push_back(std::move(tunnel));
    }
  });
  if (busy) return Fail(kFn, TSIM_ERROR_ARGUMENT, "the tunnel streams are open already");

  std::unique_lock lock(mutex_);
  const auto settled = [&] {
    for (const auto& tunnel : open_) {
      if (tunnel->closed) return true;
      if (!tunnel->open) return false;
    }
    return true;
  };
  const bool done = changed_.wait_until(lock, deadline, settled);
  std::string closed, waiting;
  // A true result of the wait can also mean a closed stream, so the flags are read again. A close
  // is reported ahead of a timeout, and the timeout names only streams that are neither open nor
  // closed.
  for (const auto& tunnel : open_) {
    if (tunnel->closed) closed += (closed.empty() ? "" : ", ") + std::to_string(tunnel->index);
    else if (!tunnel->open) waiting += (waiting.empty() ? "" : ", ") + std::to_string(tunnel->index);
  }
  lock.unlock();
  if (!closed.empty()) return Fail(kFn, TSIM_ERROR_CLOSED, "the PC closed stream " + closed + " before all were open");
  if (!done) {
    return Fail(kFn, TSIM_ERROR_TIMEOUT,
                "stream " + waiting + " not open after " + std::to_string(options_.timeoutMs) + " ms");
  }
  Progress("READY");

  // Stream 0 is the CONTROL connection, stream 1 the DATA connection.
  bool control = false, data = false;
  // Reached only when all streams are open. With streams 0, 1 and 2, the first two are adopted and
  // stream 2 keeps its descriptor in theirs until open_ is cleared.
  for (const auto& tunnel : open_) {
    VELMAR_PORT_TYPE type;
    if (tunnel->index == 0 && !control) {
      type = VELMAR_PORT_TYPE_CONTROL;
      control = true;
    } else if (tunnel->index == 1 && !data) {
      type = VELMAR_PORT_TYPE_DATA;
      data = true;
    } else {
      continue;
    }
    // Release empties theirs, so clearing open_ later does not close a descriptor that was handed
    // over.
    if (const int adopted = sim->Adopt(type, tunnel->theirs.Release()); adopted < 0) {
      return Fail(kFn, adopted, "stream " + std::to_string(tunnel->index) + ": " + sim->LastError());
    }
  }
  return TSIM_OK;
}

void TunnelLink::Close() {
  signal_.Run([&] {
    // Torn down from the top: the bridges go before the session client that made their streams,
    // and that one before the XMPP client it sends through.
    open_.clear();
    tunnels_.reset();
    if (client_) client_->Close();
  });
  // Its own thread is joined here; what it dispatched before may still run, and finds no
  // tunnel client any more.
  signal_.Run([&] { client_.reset(); });
  // Comes last because the steps above need the thread. On a later Close, such as the
  // destructor's, Run returns false and Stop finds nothing to do.
  signal_.Stop();
}

}  // namespace tablet_sim
