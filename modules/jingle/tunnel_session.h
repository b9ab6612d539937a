// Tunnel sessions over Jingle: each session carries one reliable byte stream, libnice's
// pseudo-TCP (as its reliable agents speak it) over a libnice agent (RFC 5245 mode, one
// component, UDP only, no UPnP, its local addresses pinned). Unread bytes stay in
// pseudo-TCP's window, so a reader that stops reading holds the peer's writer back. Both
// roles: the responder accepts or declines incoming tunnels, the initiator creates them.
//
// Threads: the client, its sessions and every signal belong to the signalling thread, the
// thread that runs the GMainContext given at construction. A TunnelStream's Read, Write and
// Close may be called from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "jingle_wire.h"
#include "xmpp_xml.h"

typedef struct _GMainContext GMainContext;

namespace zjingle {

enum StreamEvent { SE_OPEN = 1, SE_READ = 2, SE_WRITE = 4, SE_CLOSE = 8 };
enum StreamState { SS_CLOSED = 0, SS_OPENING = 1, SS_OPEN = 2 };
enum StreamResult { SR_ERROR = 0, SR_SUCCESS = 1, SR_BLOCK = 2, SR_EOS = 3 };

class TunnelStream {
 public:
  virtual ~TunnelStream() = default;
  // Non-blocking. SR_SUCCESS with *read > 0; SR_BLOCK when nothing is waiting; SR_EOS or
  // SR_ERROR once closed. After the peer ended the stream, bytes already received are still
  // returned first; after our own Close nothing is.
  virtual StreamResult Read(void* buffer, size_t length, size_t* read, int* error) = 0;
  // Non-blocking. SR_SUCCESS with *written > 0 (possibly fewer than length); SR_BLOCK when the
  // send window is full (SE_WRITE follows when there is room again); SR_ERROR once closed.
  virtual StreamResult Write(const void* data, size_t length, size_t* written, int* error) = 0;
  // Ends the stream and its session: Read and Write end at once; the session-terminate
  // (success) goes to the peer once it has acknowledged every byte written before (waiting
  // about 5 s at most), so it reads them all before its end. No SE_CLOSE is raised for a
  // close of our own. Safe more than once.
  virtual void Close() = 0;
  virtual StreamState GetState() const = 0;
  // Raised on the signalling thread: SE_OPEN once ICE is ready and pseudo-TCP connected (Write
  // may go on at once; bytes that came first are readable after it), SE_READ when bytes
  // arrive, SE_WRITE when a blocked writer may go on, SE_CLOSE when the peer ends it or ICE
  // fails (error != 0 then).
  std::function<void(TunnelStream* stream, int events, int error)> SignalEvent;
};

struct TunnelSession;  // opaque; valid until accepted, declined or ended

struct IceConfig {
  std::vector<std::string> localAddresses;  // pinned for the agents (tests: 127.0.0.1)
  std::vector<std::string> stunHosts;       // "host:port"
};

// "a, b,c" -> {"a", "b", "c"}: a comma-separated list of hosts or addresses (as
// ZELNOR_ICE_ADDRESSES holds), blanks around items dropped, empty items skipped; null: none.
std::vector<std::string> SplitHostList(const char* text);

class TunnelSessionClient {
 public:
  using SendFn = std::function<void(const zxmpp::Element& stanza)>;  // hands a stanza to XMPP

  TunnelSessionClient(GMainContext* context, std::string selfFullJid, SendFn send, IceConfig ice);
  // Ends every session and stream (session-terminate to each peer through SendFn, no
  // SE_CLOSE). Call it on the signalling thread, or after that thread stopped running the
  // context; no libnice callback of ours runs once it returned.
  ~TunnelSessionClient();
  TunnelSessionClient(const TunnelSessionClient&) = delete;
  TunnelSessionClient& operator=(const TunnelSessionClient&) = delete;

  // A stanza from XMPP; true when it was a Jingle IQ (answered) or a reply it waited for.
  bool HandleStanza(const zxmpp::Element& stanza);
  // STUN servers learnt later (the jingle info), "host:port"; libnice gets the first one that
  // parses (a name is resolved in the background first). Agents made afterwards use it.
  void SetStunHosts(std::vector<std::string> hosts);

  // Responder. The handler must accept or decline the session before it returns, or leave it
  // unanswered (the IQ result was sent; the session is dropped when the handler returns).
  std::function<void(TunnelSessionClient* client, const std::string& peerJid, const std::string& description,
                     TunnelSession* session)>
      SignalIncomingTunnel;
  std::shared_ptr<TunnelStream> AcceptTunnel(TunnelSession* session);
  void DeclineTunnel(TunnelSession* session);

  // Initiator: a new session to peerJid with that description. The stream opens (SE_OPEN)
  // when the peer accepted and ICE is ready; a decline or failure raises SE_CLOSE.
  std::shared_ptr<TunnelStream> CreateTunnel(const std::string& peerJid, const std::string& description);

  // Sessions alive (offered, opening or open); for logs and tests. Signalling thread.
  size_t SessionCount() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zjingle
