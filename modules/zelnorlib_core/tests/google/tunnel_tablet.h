// A tablet that reaches the PC through the Google tunnel, for the core's tests: it signs in to
// the XMPP server with an account and resource of its own, announces itself, learns the PC's
// full JID from the PC's presence, opens tunnel streams by description and speaks the tablet
// protocol over them. Built on the XMPP client and the tunnel sessions directly, so that the
// core's own XMPP side is what it tests.
//
// Threads: a GLib loop of its own runs the XMPP callbacks and the tunnel; the test calls
// everything else from its thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tablet_sim_video.h"
#include "tablet_sim_wire.h"
#include "tunnel_session.h"
#include "xmpp_client.h"

typedef struct _GMainContext GMainContext;
typedef struct _GMainLoop GMainLoop;

namespace google_test {

using Bytes = std::vector<uint8_t>;

struct TabletAccount {
  std::string user = "alice";
  std::string domain = "localhost";
  std::string resource = "tablet";
  std::string token = "zelnor-test-token";
  uint16_t port = 5222;
  std::string caFile;
};

// One presence the tablet received.
struct SeenPresence {
  std::string from;
  zxmpp::Element stanza;
};

// Two GLib loop threads live in one test program here: the core's and the tablet's. GLib
// makes some of its locks and names on first use, behind atomics the thread sanitizer does not
// see; running a loop once on the main thread before either starts orders that set-up before
// both. Call it before the first loop thread starts.
void RunGlibLoopOnce();

class TunnelTablet {
 public:
  TunnelTablet();
  ~TunnelTablet();  // closes the streams, signs out, ends the loop
  TunnelTablet(const TunnelTablet&) = delete;
  TunnelTablet& operator=(const TunnelTablet&) = delete;

  // Signs in and sends an available presence; false (why in Error()) when OPEN is not reached.
  bool SignIn(const TabletAccount& account);
  void SignOut();
  std::string BoundJid() const;
  // An available presence with that show ("" for none).
  void SendPresence(const std::string& show);

  // The full JID of the PC (resource "zelnor" of the same account) once its presence came.
  std::string WaitForPc(std::chrono::milliseconds limit = std::chrono::seconds(20));
  std::vector<SeenPresence> Presences() const;

  // A tunnel to peerJid with that description in the tablet's slot (any number).
  void Open(int slot, const std::string& peerJid, const std::string& description);
  bool WaitOpen(int slot, std::chrono::milliseconds limit = std::chrono::seconds(20));
  // True once the stream of that slot was ended by the PC (declined, closed) or failed.
  bool WaitClosed(int slot, std::chrono::milliseconds limit = std::chrono::seconds(20));
  bool IsOpen(int slot) const;
  bool IsClosed(int slot) const;
  int CloseError(int slot) const;  // the error that came with the close
  void Close(int slot);

  // Writes all of bytes (waiting while the stream is full); false when the stream ends first.
  bool Send(int slot, const Bytes& bytes, std::chrono::milliseconds limit = std::chrono::seconds(20));
  bool SendPacket(int slot, uint16_t major, uint16_t minor, const Bytes& payload = {});

  // While off, nothing is read from that slot: what the PC writes stays in the tunnel.
  void SetReading(int slot, bool reading);

  // Packets read so far from that slot, in order; problems of the framing (bytes that are not
  // a packet) are kept apart.
  std::vector<tablet_sim::Packet> Packets(int slot) const;
  std::vector<std::string> FramingProblems(int slot) const;
  size_t BytesRead(int slot) const;
  size_t PendingBytes(int slot) const;  // read, but not a whole packet yet
  // The first packet of that type after the first skip packets of that slot.
  bool WaitPacket(int slot, uint16_t major, uint16_t minor, tablet_sim::Packet* out,
                  std::chrono::milliseconds limit = std::chrono::seconds(20), size_t skip = 0);
  size_t CountPackets(int slot, uint16_t major, uint16_t minor) const;

  // Sends a request and waits for its response (the first one after those already read).
  bool Exchange(int slot, uint16_t minor, const Bytes& payload, tablet_sim::Packet* response,
                std::chrono::milliseconds limit = std::chrono::seconds(20));

  // Screen packets of that slot go to a decoder from now on.
  bool EnableVideo(int slot, std::string* why);
  tablet_sim::VideoSink* Video() { return video_.get(); }
  // What the decoder found wrong in the screen packets (the PC must never send it).
  std::vector<std::string> VideoProblems() const;

  std::string Error() const;

 private:
  struct Slot {
    std::shared_ptr<zjingle::TunnelStream> stream;
    bool open = false;
    bool closed = false;
    int closeError = 0;
    bool reading = true;
    tablet_sim::Framer framer;
    std::vector<tablet_sim::Packet> packets;
    std::vector<std::string> problems;
    size_t bytesRead = 0;
  };

  // Runs f on the loop thread and waits for it.
  void RunOnLoop(std::function<void()> f);
  void OnStanza(const zxmpp::Element& stanza);
  void OnStreamEvent(int slot, zjingle::TunnelStream* stream, int events, int error);
  void Drain(int slot);  // loop thread

  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  std::thread loopThread_;

  std::unique_ptr<zxmpp::Client> client_;
  std::unique_ptr<zjingle::TunnelSessionClient> tunnels_;  // loop thread
  std::unique_ptr<tablet_sim::VideoSink> video_;
  int videoSlot_ = -1;
  mutable std::mutex videoMutex_;
  std::vector<std::string> videoProblems_;

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  zxmpp::State state_ = zxmpp::State::None;
  std::string error_;
  std::vector<SeenPresence> presences_;
  std::map<int, Slot> slots_;
};

}  // namespace google_test
