// An XMPP client connection: TCP, STARTTLS (required, certificate verified against the
// domain), SASL (X-OAUTH2 with a token or PLAIN with a password), resource binding, session.
// One Asio thread of its own runs the socket; everything it reports goes through the
// dispatcher given at construction (the caller's signalling thread), one call at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "xmpp_xml.h"

namespace zxmpp {

// Engine states, as numbered on the wire of the program's notifications and logs.
enum class State : int { None = 0, Start = 1, Opening = 2, Open = 3, Closed = 4 };

// Why a connection ended (for logs and tests; the state is CLOSED in every case).
enum class CloseReason : int {
  None = 0,
  LoggedOut,         // Close() was called
  ConnectFailed,     // resolve or TCP connect failed or timed out
  TlsFailed,         // no STARTTLS offered, handshake or certificate verification failed
  AuthUnavailable,   // the wanted mechanism is not offered
  AuthFailed,        // SASL failure
  BindFailed,
  StreamError,       // stream error, bad XML, a stanza over the limits
  ConnectionLost,
};

struct ClientSettings {
  std::string user;      // node of the account's JID
  std::string domain;    // domain of the account's JID: the TLS name and the stream's "to"
  std::string resource;  // wanted resource ("zelnor")
  std::string serverHost;  // where to connect; empty: the domain
  uint16_t serverPort = 5222;
  enum class Auth { Token, Password } auth = Auth::Token;
  std::string secret;  // the access token or the password; never logged
  std::string caFile;  // extra trusted CA certificates (PEM); empty: the system store only
  int connectTimeoutMs = 10000;
  int handshakeTimeoutMs = 20000;  // from TCP connected to OPEN
};

// Where a PC program signs in, from its environment: ZELNOR_XMPP_SERVER (default
// "talk.google.com"), ZELNOR_XMPP_PORT (default 5222) and ZELNOR_XMPP_CA_FILE. A port that is
// not a number from 1 to 65535 is ignored and returned, for the caller's log; "" otherwise.
std::string ApplyServerEnvironment(ClientSettings* settings);

class Client {
 public:
  using Task = std::function<void()>;
  using Dispatch = std::function<void(Task)>;  // runs the task on the caller's thread of choice

  // Without a dispatcher the callbacks run on the client's own thread.
  explicit Client(Dispatch dispatch = {});
  // Close() and join (the stream's end gets a short time to go out); no callback runs after
  // it returns, not even the CLOSED of that Close. May be called from inside a callback.
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Set before Connect.
  std::function<void(State)> OnStateChange;
  std::function<void(const Element& stanza)> OnStanza;  // after OPEN; IQ replies taken by SendIq excluded
  std::function<void(int level, const std::string& line)> OnLog;  // level: 1 error 2 warn 3 info 4 trace

  // One login per Client. Starts it: START (dispatched), then OPENING when the TCP connect begins, OPEN after
  // bind (and session when offered), CLOSED once on every end. -1 when already started or the
  // settings are incomplete (nothing is dispatched then).
  int Connect(const ClientSettings& settings);
  // Ends the stream (</stream:stream>) and the connection; CLOSED is dispatched unless it was
  // already. Safe from any thread, also from inside a callback, and more than once.
  void Close();

  // Any thread; queued in order. False when not OPEN.
  bool Send(const Element& stanza);
  bool SendRaw(std::string xml);
  // An IQ with a fresh id (set on the element); onReply gets the result or error stanza
  // (dispatched), or nothing if the connection ends first. The id, "" when not OPEN.
  std::string SendIq(Element iq, std::function<void(const Element& reply)> onReply);
  std::string NextId();

  State GetState() const;
  CloseReason GetCloseReason() const;
  std::string BoundJid() const;  // the full JID after bind, "" before

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace zxmpp
