// A tablet that reaches the PC through the Google tunnel: it signs in to the XMPP service with
// the account the PC uses (resource "tablet"), announces itself, finds the PC by its presence
// (resource "zelnor" and the program's capability node), opens the tunnel streams
// "zelnor_tunnel:1:0" and "zelnor_tunnel:1:1" to the PC and hands them to a TabletSim as its
// CONTROL and DATA connections.
//
// TabletSim works on file descriptors, so each tunnel stream is bridged to one end of a Unix
// socket pair; TabletSim gets the other end. The bridges run on the signalling thread (the
// GLib main loop that also runs libnice and every XMPP callback) and never drop a byte: a side
// that cannot take more stops the other side from being read.
//
// Threads: one owner thread calls TunnelLink's methods; everything else happens on the
// signalling thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tablet_sim.h"
#include "tablet_sim_socket.h"
#include "tunnel_session.h"
#include "xmpp_client.h"
#include "xmpp_jid.h"
#include "xmpp_xml.h"

typedef struct _GMainLoop GMainLoop;
typedef struct _GSource GSource;

namespace tablet_sim {

inline constexpr const char* kTabletResource = "tablet";
inline constexpr const char* kPcResource = "zelnor";
inline constexpr const char* kNsCaps = "http://jabber.org/protocol/caps";
inline constexpr const char* kDefaultCapsHost = "www.zelnor.com";

// "http://HOST/xmpp/client/caps".
std::string CapsNode(const std::string& host);
// The description of the tunnel that carries stream `index`: "zelnor_tunnel:1:INDEX".
std::string TunnelDescription(int index);

// What one presence stanza says about the PC of our account.
struct PcPresence {
  enum class Kind {
    kNotPc,        // another resource, another account, a foreign capability node, not a presence
    kAvailable,    // the PC is signed in and announces itself
    kUnavailable,  // the PC signed out
  };
  Kind kind = Kind::kNotPc;
  std::string jid;   // the PC's full JID
  std::string show;  // the "show" text; empty: online
  std::string ext;   // the status extension as it came
  std::string name;  // its product text: the computer name
};
// self: our own JID (the account); capsNode: the program's capability node.
PcPresence ReadPcPresence(const zxmpp::Element& stanza, const zxmpp::Jid& self, const std::string& capsNode);

// The tablet's own presence: online (or with a show text), priority 0 and the capability
// element with the tablet's name in its extension.
zxmpp::Element TabletPresence(const std::string& capsNode, const std::string& name, const std::string& show);

// A GLib main loop on a thread of its own: the signalling thread.
class SignalThread {
 public:
  using Task = std::function<void()>;
  SignalThread();
  ~SignalThread();  // Stop()
  SignalThread(const SignalThread&) = delete;
  SignalThread& operator=(const SignalThread&) = delete;

  int Start();  // TSIM_ERROR when the thread cannot start
  // Quits the loop and joins; tasks still queued are dropped without running.
  void Stop();
  GMainContext* Context() const { return context_; }
  bool OnThread() const;
  // Queued in order; runs on the signalling thread. Dropped after Stop.
  void Post(Task task);
  // Runs the task there and waits for it (at once when called on the thread itself). False
  // when the loop is not running.
  bool Run(const Task& task);

  // The wake source's callback: runs what is queued.
  void RunQueued();

 private:
  void Main();
  void Wake();
  void Release();  // the loop's objects, once its thread is gone

  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GSource* wakeSource_ = nullptr;
  UniqueFd wake_;  // eventfd: tasks are queued, or the loop is to quit
  std::thread thread_;
  std::thread::id threadId_;
  std::mutex mutex_;  // guards the three below; taken alone
  std::deque<Task> tasks_;
  bool running_ = false;
  bool quit_ = false;
};

// One tunnel stream joined to one end of a socket pair. Created, used and destroyed on the
// signalling thread; it sets the stream's SignalEvent. Bytes go both ways once the stream is
// open; what arrives before waits in the socket or the stream.
class TunnelBridge {
 public:
  using EventFn = std::function<void(int events, int error)>;  // the stream's events, after the bridge's

  // Takes the stream and our end of the pair (made non-blocking here).
  TunnelBridge(GMainContext* context, std::shared_ptr<zjingle::TunnelStream> stream, int fd, EventFn onEvent = {});
  ~TunnelBridge();  // Close()
  TunnelBridge(const TunnelBridge&) = delete;
  TunnelBridge& operator=(const TunnelBridge&) = delete;

  // Makes a pair: *ours for the bridge, *theirs for the user (blocking). False on failure.
  static bool MakePair(UniqueFd* ours, UniqueFd* theirs);

  bool Open() const { return open_; }
  bool Ended() const { return ended_; }  // both sides are done: stream closed, socket closed
  uint64_t BytesToStream() const { return toStreamTotal_; }
  uint64_t BytesToSocket() const { return toSocketTotal_; }
  // Our close: ends the stream (no SE_CLOSE comes for it) and closes our end of the pair.
  void Close();
  // The socket watch's callback (GIOCondition bits).
  void OnSocketReady(unsigned condition);

 private:
  void OnStreamEvent(int events, int error);
  void PumpToStream();  // socket -> stream
  void PumpToSocket();  // stream -> socket
  void WatchSocket();   // watches what the state asks for
  void EndStream();     // the stream is gone: what it brought goes out, then the socket closes
  void Finish();

  GMainContext* context_;
  std::shared_ptr<zjingle::TunnelStream> stream_;
  UniqueFd fd_;
  EventFn onEvent_;
  GSource* watch_ = nullptr;
  unsigned watched_ = 0;  // the GIOCondition bits of watch_
  std::vector<uint8_t> toStream_, toSocket_;
  size_t toStreamOffset_ = 0, toSocketOffset_ = 0;
  uint64_t toStreamTotal_ = 0, toSocketTotal_ = 0;
  bool open_ = false;
  bool streamEnded_ = false;  // no more bytes from the stream
  bool socketEnded_ = false;  // no more bytes from the socket
  bool ended_ = false;
};

struct TunnelOptions {
  std::string account;  // node@domain
  std::string token;    // never logged
  std::string server;   // empty: the account's domain
  uint16_t port = 5222;
  std::string caFile;
  std::string capsHost = kDefaultCapsHost;
  std::vector<std::string> iceAddresses;
  std::vector<int> streams{0, 1};     // one tunnel each, in this order (an index may repeat)
  std::optional<std::string> description;  // the same raw description for every tunnel
  std::string name = "tablet_sim";    // in our presence
  int timeoutMs = 10000;              // sign-in, finding the PC, each stream
};

// The settings that come from the environment: TABLET_SIM_TOKEN, ZELNOR_XMPP_SERVER,
// ZELNOR_XMPP_PORT, ZELNOR_XMPP_CA_FILE, ZELNOR_XMPP_CAPS_HOST, ZELNOR_ICE_ADDRESSES. *why when
// one is malformed.
bool TunnelOptionsFromEnvironment(TunnelOptions* options, std::string* why);

class TunnelLink {
 public:
  using LogFn = std::function<void(const std::string& line)>;

  // progress gets one line per step ("signed in as ...", "found the PC ...", "stream 0 open",
  // "READY"); without it the lines go to stderr.
  explicit TunnelLink(LogFn progress = {});
  ~TunnelLink();  // Close()
  TunnelLink(const TunnelLink&) = delete;
  TunnelLink& operator=(const TunnelLink&) = delete;

  // Signs in (the first time), waits for the PC's presence, opens the streams and, once all
  // are open, hands stream 0 to sim as CONTROL and stream 1 as DATA. Again after the PC closed
  // them: fresh tunnels on the same sign-in. TSIM_ERROR_CLOSED when the PC declined or closed
  // a stream before all were open, TSIM_ERROR_TIMEOUT, TSIM_ERROR for the sign-in.
  int Connect(TabletSim* sim, const TunnelOptions& options);
  // A presence with this show ("" online, "away", ...). Only once signed in.
  int SendPresence(const std::string& show);
  // Closes the streams, signs out and ends the signalling thread. Safe to call again.
  void Close();

  bool SignedIn() const;
  std::string PcJid() const;
  std::string LastError() const;

 private:
  struct Tunnel;
  void OnStanza(const zxmpp::Element& stanza);
  void OnState(zxmpp::State state);
  int SignIn(const TunnelOptions& options);
  int Fail(const char* function, int code, const std::string& text);
  void Progress(const std::string& line);

  LogFn progress_;
  SignalThread signal_;
  TunnelOptions options_;  // of the first Connect
  // Signalling thread only (created and destroyed there).
  std::unique_ptr<zxmpp::Client> client_;
  std::unique_ptr<zjingle::TunnelSessionClient> tunnels_;
  std::vector<std::unique_ptr<Tunnel>> open_;
  std::optional<zxmpp::Jid> self_;

  // Guards the five below and the tunnels' open and closed flags; taken alone (the progress
  // function runs under it, so that a line comes before the change it reports is acted on).
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  zxmpp::State state_ = zxmpp::State::None;
  std::string boundJid_;
  std::string pcJid_;     // empty while the PC is not there
  std::string lastError_;
};

}  // namespace tablet_sim
