/*
 * Plays the tablet's end of a tunnel for tests: it signs in to an XMPP server on loopback, opens
 * tunnel streams to a peer and exchanges framed packets over them. One thread runs a GLib main
 * loop, to which the XMPP client's tasks and the work on tunnels are posted, while test threads
 * call the public methods and block until a result or a time limit. Incoming bytes pass from a
 * stream event through Drain into the slot's framer, and the packets that come out are kept in the
 * slot. Slots, presences and the sign-in state are shared under mutex_, and changed_ wakes the
 * waiting methods. Tunnels exist only between a successful SignIn and SignOut.
 */
#include "tunnel_tablet.h"

#include <agent.h>
#include <glib.h>

#include <cerrno>
#include <future>
#include <mutex>
#include <span>

#include "glib_task.h"
#include "velmar/velmar_protocol.h"
#include "xmpp_jid.h"

namespace google_test {

// Goes through one whole candidate gathering on a private context, so that state the libraries
// make on first use exists before other threads need it. Later calls do nothing, and a call made
// at the same time waits for the first to finish.
void RunGlibLoopOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    GMainContext* context = g_main_context_new();
    GMainLoop* loop = g_main_loop_new(context, FALSE);
    g_main_context_push_thread_default(context);
    // An agent that gathers its loopback candidate touches what the signalling threads will.
    NiceAgent* agent = nice_agent_new(context, NICE_COMPATIBILITY_RFC5245);
    g_object_set(agent, "ice-tcp", FALSE, "upnp", FALSE, nullptr);
    NiceAddress address;
    nice_address_init(&address);
    nice_address_set_from_string(&address, "127.0.0.1");
    nice_agent_add_local_address(agent, &address);
    const guint stream = nice_agent_add_stream(agent, 1);
    // Connected before gathering starts, so the signal cannot come before its handler is in place.
    g_signal_connect(
        agent, "candidate-gathering-done",
        G_CALLBACK(+[](NiceAgent*, guint, gpointer data) { g_main_loop_quit(static_cast<GMainLoop*>(data)); }), loop);
    if (nice_agent_gather_candidates(agent, stream)) {
      // Ends the loop after 2000 ms if the gathering signal has not, so a failed gathering cannot
      // hang the test program.
      GSource* limit = g_timeout_source_new(2000);
      g_source_set_callback(
          limit, [](gpointer data) { g_main_loop_quit(static_cast<GMainLoop*>(data)); return G_SOURCE_REMOVE; },
          loop, nullptr);
      g_source_attach(limit, context);
      g_main_loop_run(loop);
      g_source_destroy(limit);
      g_source_unref(limit);
    }
    nice_agent_remove_stream(agent, stream);
    g_object_unref(agent);
    // Runs whatever removing the stream and the agent left ready on the context, without blocking,
    // while the context still exists.
    while (g_main_context_iteration(context, FALSE)) {
    }
    // Every would-block read of a socket makes a GError from g_strerror's cached text: the
    // error domains' lock and the texts are made on first use.
    // g_strerror is declared const: a result never used lets the compiler drop the call.
    for (int code = 1; code < 134; ++code) {
      const gchar* volatile text = g_strerror(code);
      (void)text;
    }
    g_error_free(g_error_new(G_FILE_ERROR, G_FILE_ERROR_AGAIN, "%s", g_strerror(EAGAIN)));
    g_main_context_pop_thread_default(context);
    g_main_loop_unref(loop);
    g_main_context_unref(context);
  });
}

// Returns only once the loop is running. A quit sent before g_main_loop_run has begun is lost,
// because running the loop sets its flag again, and the destructor's join would then never return.
TunnelTablet::TunnelTablet() {
  context_ = g_main_context_new();
  loop_ = g_main_loop_new(context_, FALSE);
  loopThread_ = std::thread([this] {
    g_main_context_push_thread_default(context_);
    g_main_loop_run(loop_);
    g_main_context_pop_thread_default(context_);
  });
  // Owned by the loop thread from here on: calls from elsewhere are posted.
  while (!g_main_loop_is_running(loop_)) std::this_thread::yield();
}

// The order matters: SignOut posts work to the loop and waits for it, so the loop must still be
// running then. The loop and context are released only after the join, when their thread no longer
// uses them.
TunnelTablet::~TunnelTablet() {
  SignOut();
  if (video_) video_->Shutdown();
  g_main_loop_quit(loop_);
  loopThread_.join();
  g_main_loop_unref(loop_);
  g_main_context_unref(context_);
}

// Blocks until f has run on the loop thread, which is why callers may capture their locals by
// reference. Do not call it with mutex_ held: several of the posted functions lock it, and both
// threads would wait for each other. The promise is shared because std::function needs a copyable
// callable.
void TunnelTablet::RunOnLoop(std::function<void()> f) {
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> finished = done->get_future();
  zjingle::PostTask(context_, [f = std::move(f), done] {
    f();
    done->set_value();
  });
  finished.wait();
}

bool TunnelTablet::SignIn(const TabletAccount& account) {
  client_ = std::make_unique<zxmpp::Client>(
      [this](zxmpp::Client::Task task) { zjingle::PostTask(context_, std::move(task)); });
  // Both callbacks are set before Connect, so no state change or stanza of the new connection is
  // missed.
  client_->OnStateChange = [this](zxmpp::State state) {
    std::lock_guard<std::mutex> lock(mutex_);
    state_ = state;
    changed_.notify_all();
  };
  client_->OnStanza = [this](const zxmpp::Element& stanza) { OnStanza(stanza); };
  zxmpp::ClientSettings settings;
  settings.user = account.user;
  settings.domain = account.domain;
  settings.resource = account.resource;
  settings.serverHost = "127.0.0.1";
  settings.serverPort = account.port;
  settings.auth = zxmpp::ClientSettings::Auth::Token;
  settings.secret = account.token;
  settings.caFile = account.caFile;
  if (client_->Connect(settings) != 0) {
    std::lock_guard<std::mutex> lock(mutex_);
    error_ = "Connect refused the settings";
    return false;
  }
  {
    // Closed also ends the wait, so a refused sign-in fails at once instead of after 20 seconds.
    // The second test of state_ then tells Open from Closed.
    std::unique_lock<std::mutex> lock(mutex_);
    if (!changed_.wait_for(lock, std::chrono::seconds(20), [this] {
          return state_ == zxmpp::State::Open || state_ == zxmpp::State::Closed;
        }) ||
        state_ != zxmpp::State::Open) {
      error_ = "not signed in; close reason " + std::to_string(static_cast<int>(client_->GetCloseReason()));
      return false;
    }
  }
  const std::string self = client_->BoundJid();
  RunOnLoop([this, self] {
    tunnels_ = std::make_unique<zjingle::TunnelSessionClient>(
        context_, self, [this](const zxmpp::Element& stanza) { client_->Send(stanza); },
        zjingle::IceConfig{{"127.0.0.1"}, {}});
  });
  // Announced last: until tunnels_ exists, OnStanza drops every stanza that is not a presence.
  SendPresence("");
  return true;
}

// A second call returns at once, so the destructor may follow an explicit SignOut. The tunnels go
// before the client because they send their stanzas through client_. The slots are kept, so
// packets already received can still be read.
void TunnelTablet::SignOut() {
  if (!client_) return;
  // The tunnel belongs to the loop thread; the client's callbacks end with its destruction.
  RunOnLoop([this] {
    for (auto& [slot, s] : slots_)
      if (s.stream) s.stream->Close();
    tunnels_.reset();
  });
  client_->Close();
  client_.reset();
  // An empty task as a barrier: the loop gets to it after the tasks of equal priority queued
  // before it.
  RunOnLoop([] {});
}

std::string TunnelTablet::BoundJid() const { return client_ ? client_->BoundJid() : std::string(); }

// An empty show sends a plain available presence. Without a client nothing is sent.
void TunnelTablet::SendPresence(const std::string& show) {
  zxmpp::Element presence("presence", zxmpp::kNsClient);
  if (!show.empty()) presence.AddTextChild("show", show);
  if (client_) client_->Send(presence);
}

void TunnelTablet::OnStanza(const zxmpp::Element& stanza) {
  if (stanza.name == "presence") {
    std::lock_guard<std::mutex> lock(mutex_);
    presences_.push_back({stanza.Attr("from"), stanza});
    changed_.notify_all();
    return;
  }
  if (tunnels_) tunnels_->HandleStanza(stanza);
}

std::vector<SeenPresence> TunnelTablet::Presences() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return presences_;
}

// Looks through all presences recorded so far at each wake-up, so one that came before the call
// counts too. Returns an empty string when the limit passes.
std::string TunnelTablet::WaitForPc(std::chrono::milliseconds limit) {
  const std::optional<zxmpp::Jid> self = zxmpp::Jid::Parse(BoundJid());
  std::string found;
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait_for(lock, limit, [&] {
    for (const SeenPresence& p : presences_) {
      const std::optional<zxmpp::Jid> from = zxmpp::Jid::Parse(p.from);
      // A presence without a type means available. For a tablet signed in as
      // alice@localhost/tablet, one from alice@localhost/zelnor matches, but not with type
      // "unavailable", from another resource or from another account.
      if (self && from && from->BareEquals(*self) && from->resource == "zelnor" && !p.stanza.HasAttr("type")) {
        found = p.from;
        return true;
      }
    }
    return false;
  });
  return found;
}

// Returns when the stream has been created, not when it is open; WaitOpen waits for that. If there
// are no tunnels or CreateTunnel gives null, the slot stays as it was.
void TunnelTablet::Open(int slot, const std::string& peerJid, const std::string& description) {
  RunOnLoop([this, slot, peerJid, description] {
    if (!tunnels_) return;
    std::shared_ptr<zjingle::TunnelStream> stream = tunnels_->CreateTunnel(peerJid, description);
    if (!stream) return;
    stream->SignalEvent = [this, slot](zjingle::TunnelStream* s, int events, int error) {
      OnStreamEvent(slot, s, events, error);
    };
    std::lock_guard<std::mutex> lock(mutex_);
    // A reused slot starts afresh: the packets, byte count and close state of its former stream
    // are dropped.
    slots_[slot] = Slot{};
    slots_[slot].stream = std::move(stream);
  });
}

// Events of a stream that is no longer the slot's own, because Open replaced it or Close took it
// out, are ignored. The lock is given up before Drain, which takes it itself.
void TunnelTablet::OnStreamEvent(int slot, zjingle::TunnelStream* stream, int events, int error) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = slots_.find(slot);
    if (it == slots_.end() || it->second.stream.get() != stream) return;
    if (events & zjingle::SE_OPEN) it->second.open = true;
  }
  // A close also drains, while the slot still holds the stream, so that data which arrived just
  // before the end is kept.
  if (events & (zjingle::SE_READ | zjingle::SE_CLOSE)) Drain(slot);
  // Declared outside the locked block, so that if this is the last reference the stream is
  // destroyed after mutex_ is released.
  std::shared_ptr<zjingle::TunnelStream> ended;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (events & zjingle::SE_CLOSE) {
      slots_[slot].closed = true;
      slots_[slot].closeError = error;
      // What it held goes now, not with the tablet: counts of descriptors stay meaningful.
      ended.swap(slots_[slot].stream);
    }
    changed_.notify_all();
  }
}

// Reads until the stream has no more to give. mutex_ is held throughout, so once SetReading(slot,
// false) has returned, nothing more is read from that slot. A packet split between two reads stays
// in the slot's framer until its remainder is fed.
void TunnelTablet::Drain(int slot) {
  std::vector<uint8_t> buffer(65536);
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = slots_.find(slot);
  if (it == slots_.end() || !it->second.stream) return;
  Slot& s = it->second;
  while (s.reading) {
    size_t read = 0;
    int error = 0;
    if (s.stream->Read(buffer.data(), buffer.size(), &read, &error) != zjingle::SR_SUCCESS || read == 0) break;
    s.bytesRead += read;
    std::vector<tablet_sim::Packet> packets;
    s.framer.Feed(std::span<const uint8_t>(buffer.data(), read), &packets, &s.problems);
    for (tablet_sim::Packet& packet : packets) {
      // The sink gets a copy, because the packet itself is then moved into the slot, where
      // WaitPacket and CountPackets find it like any other.
      if (video_ && slot == videoSlot_ && packet.header.major_type == VELMAR_MAJOR_DATA &&
          (packet.header.minor_type == VELMAR_DATA_SCREEN || packet.header.minor_type == VELMAR_DATA_SCREEN_EX))
        video_->OnScreenPacket(tablet_sim::Packet(packet), std::chrono::steady_clock::now());
      s.packets.push_back(std::move(packet));
    }
  }
  changed_.notify_all();
}

// A close ends the wait early, and a stream that opened and closed again before the check gives
// false. Waiting on a slot not yet in use adds a default one.
bool TunnelTablet::WaitOpen(int slot, std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return slots_[slot].open || slots_[slot].closed; }) &&
         slots_[slot].open && !slots_[slot].closed;
}

bool TunnelTablet::WaitClosed(int slot, std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return slots_[slot].closed; });
}

bool TunnelTablet::IsOpen(int slot) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = slots_.find(slot);
  return it != slots_.end() && it->second.open && !it->second.closed;
}

bool TunnelTablet::IsClosed(int slot) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = slots_.find(slot);
  return it != slots_.end() && it->second.closed;
}

// Gives 0 for an unknown slot as well, so ask IsClosed first when the difference matters.
int TunnelTablet::CloseError(int slot) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = slots_.find(slot);
  return it == slots_.end() ? 0 : it->second.closeError;
}

// Takes the stream out of the slot first and closes it without the lock. Its later events no
// longer match the slot, so closed is set only by an end reported while the stream is still there,
// and WaitClosed does not answer to this call.
void TunnelTablet::Close(int slot) {
  std::shared_ptr<zjingle::TunnelStream> stream;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stream.swap(slots_[slot].stream);
  }
  if (stream) stream->Close();
}

// Works on its own reference without the lock, so the loop thread can go on handling events
// meanwhile. Partial writes continue where they stopped: if 60000 of 100000 bytes are taken, the
// next Write offers the remaining 40000. The limit is checked only when the stream blocks. After
// false, part of the bytes may already have been written.
bool TunnelTablet::Send(int slot, const Bytes& bytes, std::chrono::milliseconds limit) {
  std::shared_ptr<zjingle::TunnelStream> stream;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stream = slots_[slot].stream;
  }
  if (!stream) return false;
  const auto end = std::chrono::steady_clock::now() + limit;
  size_t sent = 0;
  while (sent < bytes.size()) {
    size_t written = 0;
    int error = 0;
    const zjingle::StreamResult result = stream->Write(bytes.data() + sent, bytes.size() - sent, &written, &error);
    if (result == zjingle::SR_SUCCESS) {
      sent += written;
    } else if (result == zjingle::SR_BLOCK) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    } else {
      return false;
    }
  }
  return true;
}

bool TunnelTablet::SendPacket(int slot, uint16_t major, uint16_t minor, const Bytes& payload) {
  return Send(slot, VelmarBuildPacket(major, minor, std::span<const uint8_t>(payload)));
}

void TunnelTablet::SetReading(int slot, bool reading) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    slots_[slot].reading = reading;
  }
  // Data that came in during the pause may raise no new read event, so it is fetched here. The
  // lock is released first because Drain takes it on the loop thread.
  if (reading) RunOnLoop([this, slot] { Drain(slot); });
}

std::vector<tablet_sim::Packet> TunnelTablet::Packets(int slot) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = slots_.find(slot);
  return it == slots_.end() ? std::vector<tablet_sim::Packet>() : it->second.packets;
}

std::vector<std::string> TunnelTablet::FramingProblems(int slot) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = slots_.find(slot);
  return it == slots_.end() ? std::vector<std::string>() : it->second.problems;
}

size_t TunnelTablet::BytesRead(int slot) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = slots_.find(slot);
  return it == slots_.end() ? 0 : it->second.bytesRead;
}

size_t TunnelTablet::PendingBytes(int slot) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = slots_.find(slot);
  return it == slots_.end() ? 0 : it->second.framer.Pending();
}

size_t TunnelTablet::CountPackets(int slot, uint16_t major, uint16_t minor) const {
  size_t n = 0;
  for (const tablet_sim::Packet& p : Packets(slot)) n += p.header.major_type == major && p.header.minor_type == minor;
  return n;
}

// Passes over the first skip matching packets: with skip 2 the third match is returned. The count
// starts again at each wake-up because the whole list is searched again. out may be null, and is
// left alone on a timeout.
bool TunnelTablet::WaitPacket(int slot, uint16_t major, uint16_t minor, tablet_sim::Packet* out,
                              std::chrono::milliseconds limit, size_t skip) {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, limit, [&] {
    size_t seen = 0;
    for (const tablet_sim::Packet& p : slots_[slot].packets) {
      if (p.header.major_type != major || p.header.minor_type != minor) continue;
      if (seen++ < skip) continue;
      if (out) *out = p;
      return true;
    }
    return false;
  });
}

// Responses are matched by minor type and position, not by an identifier. Counting before sending
// means a quick answer is not missed and an old one not taken: with two earlier responses, the
// third is awaited. Keep to one request of a minor type at a time on a slot.
bool TunnelTablet::Exchange(int slot, uint16_t minor, const Bytes& payload, tablet_sim::Packet* response,
                            std::chrono::milliseconds limit) {
  const size_t before = CountPackets(slot, VELMAR_MAJOR_RESPONSE, minor);
  if (!SendPacket(slot, VELMAR_MAJOR_REQUEST, minor, payload)) return false;
  return WaitPacket(slot, VELMAR_MAJOR_RESPONSE, minor, response, limit, before);
}

bool TunnelTablet::EnableVideo(int slot, std::string* why) {
  // The sink reports from the reader (under mutex_) and from its decoder: a mutex of its own.
  auto video = std::make_unique<tablet_sim::VideoSink>(
      tablet_sim::VideoOptions{},
      [this](const std::string& text) {
        std::lock_guard<std::mutex> lock(videoMutex_);
        videoProblems_.push_back(text);
      },
      [](const std::string&) {});
  if (video->Start(why) != 0) return false;
  video->ConnectionOpened();
  // Put in place on the loop thread under mutex_, since Drain uses both fields with that lock
  // held. Only packets drained from now on reach the sink; earlier ones are not replayed.
  RunOnLoop([&] {
    std::lock_guard<std::mutex> lock(mutex_);
    video_ = std::move(video);
    videoSlot_ = slot;
  });
  return true;
}

std::vector<std::string> TunnelTablet::VideoProblems() const {
  std::lock_guard<std::mutex> lock(videoMutex_);
  return videoProblems_;
}

std::string TunnelTablet::Error() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return error_;
}

}  // namespace google_test
