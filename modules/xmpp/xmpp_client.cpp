/*
 * Runs an XMPP client connection on its own thread: TCP connect, STARTTLS, SASL, resource binding,
 * a session request if the server wants one, then stanza exchange. Public calls post their work to
 * the io context, where socket, parser and phase are used without locks. Bytes read go through the
 * stream parser to a handler chosen by the phase, which checks the answer and writes the next
 * request. The application hears of it through callbacks passed to its dispatcher; these must be
 * set before Connect. Failures and sign-out meet in one function that reports the close once.
 */
#include "xmpp_client.h"

#include <cstdlib>

#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <pthread.h>

#include <array>
#include <atomic>
#include <utility>  // before Boost.Asio 1.74, which needs std::exchange under C++20
#include <boost/asio/buffer.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "xmpp_jid.h"

namespace zxmpp {

// Replaces host and port whatever they held before, and returns the port text it could not use, or
// an empty string. With ZELNOR_XMPP_PORT set to 70000 or 52x the port stays 5222 and that text is
// returned. An empty host or port variable counts as unset.
std::string ApplyServerEnvironment(ClientSettings* settings) {
  const char* server = std::getenv("ZELNOR_XMPP_SERVER");
  settings->serverHost = (server && *server) ? server : "talk.google.com";
  settings->serverPort = 5222;
  std::string ignored;
  if (const char* port = std::getenv("ZELNOR_XMPP_PORT"); port && *port) {
    char* end = nullptr;
    const long value = std::strtol(port, &end, 10);
    // *end must be the terminator, which refuses trailing characters. The range is tested before
    // the cast, which would turn 65537 into 1.
    if (*end == '\0' && value > 0 && value <= 65535)
      settings->serverPort = static_cast<uint16_t>(value);
    else
      ignored = port;
  }
  // Here an empty value is stored too; MakeTlsContext then loads no extra file.
  if (const char* ca = std::getenv("ZELNOR_XMPP_CA_FILE")) settings->caFile = ca;
  return ignored;
}
namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using boost::system::error_code;
using tcp = asio::ip::tcp;

constexpr const char* kNsTls = "urn:ietf:params:xml:ns:xmpp-tls";
constexpr const char* kNsSasl = "urn:ietf:params:xml:ns:xmpp-sasl";
constexpr const char* kNsBind = "urn:ietf:params:xml:ns:xmpp-bind";
constexpr const char* kNsSession = "urn:ietf:params:xml:ns:xmpp-session";
constexpr const char* kNsGoogleAuth = "http://www.google.com/talk/protocol/auth";
constexpr int kLingerMs = 500;  // how long a closing stream may take to flush its last bytes
constexpr int kLogError = 1, kLogWarn = 2, kLogInfo = 3, kLogTrace = 4;

std::string Base64(std::string_view data) {
  // EVP_EncodeBlock writes four characters for each started group of three bytes and a final NUL,
  // hence the + 1. Four bytes of input need 4 * 2 + 1 = 9, and the string is then cut to the 8
  // returned.
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return out;
}

// Wipes a string holding a secret before it is freed.
void Wipe(std::string* s) {
  // A plain memset could be optimised away, as the contents are not read again; OPENSSL_cleanse is
  // not.
  OPENSSL_cleanse(s->data(), s->size());
  s->clear();
}

// Which callback of which client is running on this thread (for the destructor).
thread_local const void* tlsRunningCallbackOf = nullptr;

}  // namespace

// Kept apart from Client so that it can outlive it: the io thread, posted tasks and pending asio
// handlers each hold a shared_ptr to it. Members fall into groups by who may touch them: fixed
// after Connect, io thread only, atomic, or guarded by the mutex named beside them.
struct Client::Impl : std::enable_shared_from_this<Client::Impl> {
  // The order counts: Fail tests for a phase after Connecting to learn whether a stream was
  // opened, so a new phase has to go in at its place in the sequence.
  enum class Phase {
    Idle,
    Connecting,
    Features,      // first stream: wants STARTTLS
    Proceed,       // sent <starttls/>
    Handshake,     // TLS handshake running
    TlsFeatures,   // after TLS: wants the mechanisms
    Auth,          // sent <auth/>
    AuthFeatures,  // after SASL: wants bind
    Bind,
    Session,
    Open,
    Done,
  };

  // Set by Connect, read-only afterwards.
  Dispatch dispatch;
  std::function<void(State)> onStateChange;
  std::function<void(const Element&)> onStanza;
  std::function<void(int, const std::string&)> onLog;
  ClientSettings settings;

  asio::io_context io;
  // Keeps io.run() from returning while nothing is pending. The destructor resets it so that the
  // thread can end.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::thread thread;

  // Only on the io thread.
  tcp::resolver resolver{io};
  std::optional<ssl::context> tlsContext;
  std::unique_ptr<ssl::stream<tcp::socket>> stream;
  asio::steady_timer connectTimer{io};
  asio::steady_timer handshakeTimer{io};
  asio::steady_timer lingerTimer{io};
  StreamParser parser;
  Phase phase = Phase::Idle;
  // Selects the layer that Read and WriteNext use. It turns true after a successful handshake and
  // does not go back.
  bool tls = false;
  bool sessionWanted = false;
  bool restartAfterFeed = false;  // stream restart (TLS handshake) once the current input is parsed
  // While writing is true the front string is the buffer asio is sending, so it must stay in place
  // until the write handler runs. push_back on a deque does not move existing elements.
  std::deque<std::string> writes;
  bool writing = false;
  bool closeAfterWrites = false;
  // One buffer is enough because one read at most is outstanding.
  std::array<uint8_t, 16384> readBuffer{};
  std::string bindId;
  std::string sessionId;

  std::atomic<State> state{State::None};
  std::atomic<CloseReason> closeReason{CloseReason::None};
  std::atomic<bool> closing{false};  // Close() was called; Send refuses from now on
  std::atomic<uint64_t> nextId{1};

  mutable std::mutex jidMutex;  // guards boundJid; a leaf lock
  std::string boundJid;

  // Kept by SendIq until the reply comes: the address asked, which the sender is checked against,
  // and the callback.
  struct PendingIq {
    std::string to;
    std::function<void(const Element&)> onReply;
  };
  std::mutex iqMutex;  // guards pendingIqs; a leaf lock
  std::map<std::string, PendingIq> pendingIqs;

  std::mutex callbackMutex;  // guards retired and runningCallbacks; a leaf lock
  std::condition_variable callbackDone;
  bool retired = false;
  int runningCallbacks = 0;

  // ---- callbacks: every one goes through the dispatcher, none after Retire.

  void Post(std::function<void()> fn) {
    auto self = shared_from_this();
    // The test of retired and the count share one lock, so Retire either stops this task or waits
    // for it. A task still queued in the dispatcher after Retire does nothing when it runs; self
    // keeps the Impl alive until then.
    Task task = [self, fn = std::move(fn)] {
      {
        std::lock_guard<std::mutex> lock(self->callbackMutex);
        if (self->retired) return;
        ++self->runningCallbacks;
      }
      // Saved and restored because tasks can nest: without a dispatcher, the Log call in the catch
      // blocks below runs another task inside this one.
      const void* outer = tlsRunningCallbackOf;
      tlsRunningCallbackOf = self.get();
      // An exception leaving here would skip the decrement, and Retire would wait forever.
      try {
        fn();
      } catch (const std::exception& e) {
        self->Log(kLogError, std::string("callback threw: ") + e.what());
      } catch (...) {
        self->Log(kLogError, "callback threw");
      }
      tlsRunningCallbackOf = outer;
      {
        std::lock_guard<std::mutex> lock(self->callbackMutex);
        --self->runningCallbacks;
      }
      self->callbackDone.notify_all();
    };
    // Without a dispatcher the callback runs on the calling thread, often the io thread, and holds
    // up the connection while it runs.
    if (dispatch)
      dispatch(std::move(task));
    else
      task();
  }

  // No callback runs once this returns (one running on this very thread may finish).
  void Retire() {
    std::unique_lock<std::mutex> lock(callbackMutex);
    retired = true;
    // A callback that destroys the client is itself counted. With own = 1 the wait ends at a count
    // of 1; waiting for 0 would be waiting for itself.
    const int own = tlsRunningCallbackOf == this ? 1 : 0;
    callbackDone.wait(lock, [&] { return runningCallbacks <= own; });
  }

  void Log(int level, std::string line) {
    if (!onLog) return;
    Post([this, level, line = std::move(line)] { onLog(level, line); });
  }

  void SetState(State s) {
    // Stored before the callback is posted, so a handler that asks GetState sees this state or a
    // later one.
    state = s;
    if (onStateChange) Post([this, s] { onStateChange(s); });
  }

  // ---- connection (io thread)

  void Start() {
    phase = Phase::Connecting;
    // Close may have been called since Connect. No socket exists yet, and State::Opening is then
    // not reported.
    if (closing) return Fail(CloseReason::LoggedOut, "signed out before connecting");
    SetState(State::Opening);
    const std::string host = settings.serverHost.empty() ? settings.domain : settings.serverHost;
    Log(kLogInfo, "connecting to " + host + ":" + std::to_string(settings.serverPort) + " for " + settings.user + "@" +
                      settings.domain);
    // One limit for name resolution and TCP connect together.
    connectTimer.expires_after(std::chrono::milliseconds(settings.connectTimeoutMs));
    connectTimer.async_wait([this, self = shared_from_this()](const error_code& ec) {
      // A cancelled wait arrives with ec set, but one that had already expired can still arrive
      // without it; the phase test catches that.
      if (ec || phase != Phase::Connecting) return;
      Fail(CloseReason::ConnectFailed, "connect timed out");
    });
    if (!MakeTlsContext()) return;
    stream = std::make_unique<ssl::stream<tcp::socket>>(io, *tlsContext);
    error_code ec;
    // For a literal address the resolver is skipped. An error here only means that host is a name.
    const asio::ip::address literal = asio::ip::make_address(host, ec);
    if (!ec) {
      Connect({tcp::endpoint(literal, settings.serverPort)});
      return;
    }
    resolver.async_resolve(host, std::to_string(settings.serverPort),
                           [this, self = shared_from_this()](const error_code& ec2, tcp::resolver::results_type results) {
                             if (phase != Phase::Connecting) return;
                             if (ec2) {
                               Fail(CloseReason::ConnectFailed, "resolve failed: " + ec2.message());
                               return;
                             }
                             std::vector<tcp::endpoint> endpoints;
                             for (const auto& r : results) endpoints.push_back(r.endpoint());
                             Connect(std::move(endpoints));
                           });
  }

  // Leaves TLS 1.2 and newer enabled. A configured CA file adds to the system's default
  // certificates and does not replace them; if it cannot be loaded, the exception ends the
  // connection as TlsFailed. On false, Fail has already been called.
  bool MakeTlsContext() {
    try {
      tlsContext.emplace(ssl::context::tls_client);
      tlsContext->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                              ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
      tlsContext->set_default_verify_paths();
      if (!settings.caFile.empty()) tlsContext->load_verify_file(settings.caFile);
      // Makes the handshake fail if the certificate does not chain to a known root. The name in it
      // is checked by the callback that StartTls sets.
      tlsContext->set_verify_mode(ssl::verify_peer);
      return true;
    } catch (const boost::system::system_error& e) {
      Fail(CloseReason::TlsFailed, std::string("TLS set-up failed: ") + e.what());
      return false;
    }
  }

  void Connect(std::vector<tcp::endpoint> endpoints) {
    // Tries the endpoints in turn until one accepts. It uses the TCP layer beneath the TLS stream,
    // because the XMPP stream begins in the clear.
    asio::async_connect(stream->next_layer(), endpoints,
                        [this, self = shared_from_this()](const error_code& ec, const tcp::endpoint& peer) {
                          if (phase != Phase::Connecting) return;
                          connectTimer.cancel();
                          if (ec) {
                            Fail(CloseReason::ConnectFailed, "connect failed: " + ec.message());
                            return;
                          }
                          Log(kLogInfo, "connected to " + peer.address().to_string() + ":" + std::to_string(peer.port()));
                          // A single deadline for all steps up to GoOpen, which cancels it; no
                          // step restarts it. The phase at expiry picks the reason: Handshake
                          // gives TlsFailed, Auth gives AuthFailed, Bind gives StreamError.
                          handshakeTimer.expires_after(std::chrono::milliseconds(settings.handshakeTimeoutMs));
                          handshakeTimer.async_wait([this, self](const error_code& ec2) {
                            if (ec2 || phase == Phase::Open || phase == Phase::Done) return;
                            Fail(phase == Phase::Proceed || phase == Phase::Handshake ? CloseReason::TlsFailed
                                 : phase == Phase::Auth                                   ? CloseReason::AuthFailed
                                                                                          : CloseReason::StreamError,
                                 "sign-in timed out");
                          });
                          phase = Phase::Features;
                          OpenStream();
                          Read();
                        });
  }

  // Called after the TCP connect, after the TLS handshake and after SASL success, as the latter
  // two each begin a new XML stream on the same connection. The root element stays open; Fail
  // writes its end tag on sign-out.
  void OpenStream() {
    Write("<?xml version='1.0'?><stream:stream to='" + XmlEscape(settings.domain) +
          "' version='1.0' xmlns='jabber:client' xmlns:stream='http://etherx.jabber.org/streams'>");
  }

  // Keeps a read pending by calling itself from its own handler. When a TLS start is due it must
  // not read again, as a plain read would take bytes that belong to the handshake.
  void Read() {
    auto handler = [this, self = shared_from_this()](const error_code& ec, size_t n) {
      if (phase == Phase::Done) return;
      if (ec) {
        Fail(CloseReason::ConnectionLost, "connection lost: " + ec.message());
        return;
      }
      // The result can be ignored: a parse error has already reached Fail through OnError, and the
      // phase test after this call ends the loop.
      parser.Feed(readBuffer.data(), n);
      if (phase == Phase::Done) return;
      if (restartAfterFeed) {
        restartAfterFeed = false;
        StartTls();
        return;
      }
      Read();
    };
    if (tls)
      stream->async_read_some(asio::buffer(readBuffer), std::move(handler));
    else
      stream->next_layer().async_read_some(asio::buffer(readBuffer), std::move(handler));
  }

  void StartTls() {
    phase = Phase::Handshake;
    // SNI and the name the certificate must carry: the account's domain.
    if (!SSL_set_tlsext_host_name(stream->native_handle(), settings.domain.c_str())) {
      Fail(CloseReason::TlsFailed, "cannot set the TLS server name");
      return;
    }
    stream->set_verify_callback(ssl::host_name_verification(settings.domain));
    stream->async_handshake(ssl::stream_base::client, [this, self = shared_from_this()](const error_code& ec) {
      if (phase != Phase::Handshake) return;
      if (ec) {
        std::string why = "TLS handshake failed: " + ec.message();
        // The handshake error alone does not tell why a certificate was refused; OpenSSL's verify
        // result does.
        const long verify = SSL_get_verify_result(stream->native_handle());
        if (verify != X509_V_OK) why += std::string(" (certificate: ") + X509_verify_cert_error_string(verify) + ")";
        Fail(CloseReason::TlsFailed, why);
        return;
      }
      // Must come before OpenStream and Read, which would otherwise still use the plain socket.
      tls = true;
      Log(kLogInfo, std::string("TLS established: ") + SSL_get_version(stream->native_handle()));
      phase = Phase::TlsFeatures;
      OpenStream();
      Read();
    });
  }

  // Asio allows one async_write at a time on a stream. If one is running, the data just waits in
  // the queue and the write handler picks it up, so the order of calls is the order on the wire.
  void Write(std::string data) {
    writes.push_back(std::move(data));
    if (!writing) WriteNext();
  }

  void WriteNext() {
    if (writes.empty()) {
      writing = false;
      // Reached once the stream's end tag and all that was queued before it have gone out.
      if (closeAfterWrites) CloseSocket();
      return;
    }
    if (!stream || !stream->next_layer().is_open()) {
      writes.clear();
      writing = false;
      return;
    }
    writing = true;
    auto handler = [this, self = shared_from_this()](const error_code& ec, size_t) {
      if (!writes.empty()) {
        Wipe(&writes.front());  // it may have held credentials
        writes.pop_front();
      }
      if (ec) {
        writing = false;
        writes.clear();
        // When closing, the state is already Closed and a write error changes nothing; the socket
        // still has to be closed.
        if (closeAfterWrites)
          CloseSocket();
        else
          Fail(CloseReason::ConnectionLost, "write failed: " + ec.message());
        return;
      }
      WriteNext();
    };
    if (tls)
      asio::async_write(*stream, asio::buffer(writes.front()), std::move(handler));
    else
      asio::async_write(stream->next_layer(), asio::buffer(writes.front()), std::move(handler));
  }

  // Closing makes outstanding reads and writes finish with an error, which their handlers
  // disregard as phase is Done by then. Errors from shutdown are ignored because the peer may have
  // gone already.
  void CloseSocket() {
    lingerTimer.cancel();
    connectTimer.cancel();
    handshakeTimer.cancel();
    resolver.cancel();
    if (stream) {
      error_code ignored;
      stream->next_layer().shutdown(tcp::socket::shutdown_both, ignored);
      stream->next_layer().close(ignored);
    }
  }

  // Ends the connection with a reason; CLOSED once.
  void Fail(CloseReason reason, const std::string& why) {
    if (phase == Phase::Done) return;
    const Phase was = phase;
    // Set before anything is reported, so that calls coming back in from a callback or an aborted
    // operation return at once.
    phase = Phase::Done;
    connectTimer.cancel();
    handshakeTimer.cancel();
    resolver.cancel();
    Log(reason == CloseReason::LoggedOut ? kLogInfo : kLogError, why);
    EndIqs();
    if (state != State::Closed) {
      // Stored first, so that a handler for State::Closed can already ask GetCloseReason.
      closeReason = reason;
      SetState(State::Closed);
    }
    // The end tag goes out only on sign-out, with a stream opened and no handshake running: plain
    // text would land between TLS records. Data queued earlier is sent before it.
    if (reason == CloseReason::LoggedOut && stream && stream->next_layer().is_open() && was > Phase::Connecting &&
        was != Phase::Handshake) {
      // Let the stream's end go out, but not for long.
      closeAfterWrites = true;
      Write("</stream:stream>");
      if (writing) {
        lingerTimer.expires_after(std::chrono::milliseconds(kLingerMs));
        // Whichever comes first closes the socket, the last write or this timer. CloseSocket
        // cancels the timer, and the handler then sees ec set.
        lingerTimer.async_wait([this, self = shared_from_this()](const error_code& ec) {
          if (!ec) CloseSocket();
        });
      }
      return;
    }
    CloseSocket();
  }

  // Drops the waiting reply callbacks without calling them; a requester learns of the end from
  // State::Closed.
  void EndIqs() {
    std::lock_guard<std::mutex> lock(iqMutex);
    pendingIqs.clear();
  }

  // ---- stream input (io thread, from the parser)

  void OnStreamOpen(const Element& header) {
    Log(kLogTrace, "stream opened by " + header.Attr("from") + " id " + header.Attr("id"));
  }

  void OnStanza(Element&& stanza) {
    // One read can hold several stanzas, so some may still be delivered after an earlier one ended
    // the connection.
    if (phase == Phase::Done) return;
    if (stanza.name == "error" && stanza.ns == kNsStream) {
      std::string condition = stanza.children.empty() ? "unknown" : stanza.children.front().name;
      // The same server error counts as a lost connection once signed in, and as a failed stream
      // before that.
      Fail(phase == Phase::Open ? CloseReason::ConnectionLost : CloseReason::StreamError,
           "stream error from the server: " + condition);
      return;
    }
    // Each case checks that the answer fits what was last asked. In phases with no stream request
    // pending, such as Handshake, a stanza ends the connection.
    switch (phase) {
      case Phase::Features: return OnFirstFeatures(stanza);
      case Phase::Proceed: return OnProceed(stanza);
      case Phase::TlsFeatures: return OnMechanisms(stanza);
      case Phase::Auth: return OnAuthResult(stanza);
      case Phase::AuthFeatures: return OnBindFeatures(stanza);
      case Phase::Bind: return OnBindResult(stanza);
      case Phase::Session: return OnSessionResult(stanza);
      case Phase::Open: return OnOpenStanza(std::move(stanza));
      default: Fail(CloseReason::StreamError, "unexpected <" + stanza.name + "> from the server");
    }
  }

  bool IsFeatures(const Element& e) const { return e.name == "features" && e.ns == kNsStream; }

  void OnFirstFeatures(const Element& features) {
    if (!IsFeatures(features)) return Fail(CloseReason::StreamError, "expected stream features, got <" + features.name + ">");
    // There is no fallback: going on without STARTTLS would send the credentials in the clear.
    if (!features.Child("starttls", kNsTls))
      return Fail(CloseReason::TlsFailed, "the server offers no STARTTLS; refusing to sign in without TLS");
    phase = Phase::Proceed;
    Write("<starttls xmlns='urn:ietf:params:xml:ns:xmpp-tls'/>");
  }

  void OnProceed(const Element& reply) {
    if (reply.name != "proceed" || reply.ns != kNsTls)
      return Fail(CloseReason::TlsFailed, "STARTTLS refused by the server (<" + reply.name + ">)");
    // Nothing may follow <proceed/> in the clear: the rest of this read is dropped.
    parser.Reset();
    // The parser is still inside Feed at this point. The read handler starts the handshake after
    // Feed returns, when no plain read is outstanding.
    restartAfterFeed = true;
  }

  // Accepts only the mechanism that fits settings.auth and does not fall back to the other. If it
  // is missing, the offered names go into the message, for example "the server does not offer
  // X-OAUTH2 (offers: PLAIN)".
  void OnMechanisms(const Element& features) {
    if (!IsFeatures(features)) return Fail(CloseReason::StreamError, "expected stream features, got <" + features.name + ">");
    const Element* mechanisms = features.Child("mechanisms", kNsSasl);
    const bool token = settings.auth == ClientSettings::Auth::Token;
    const char* wanted = token ? "X-OAUTH2" : "PLAIN";
    bool offered = false;
    std::string list;
    if (mechanisms) {
      for (const Element& m : mechanisms->children) {
        if (m.name != "mechanism") continue;
        list += (list.empty() ? "" : " ") + m.text;
        if (m.text == wanted) offered = true;
      }
    }
    if (!offered)
      return Fail(CloseReason::AuthUnavailable,
                  std::string("the server does not offer ") + wanted + " (offers: " + (list.empty() ? "none" : list) + ")");
    std::string credentials;
    // NUL bytes separate the fields, and the first field, the authorisation identity, stays empty.
    // For user a, domain d and secret s the token form is NUL, a@d, NUL, s; PLAIN sends a without
    // the domain.
    if (token)
      credentials = std::string(1, '\0') + settings.user + "@" + settings.domain + std::string(1, '\0') + settings.secret;
    else
      credentials = std::string(1, '\0') + settings.user + std::string(1, '\0') + settings.secret;
    std::string payload = Base64(credentials);
    Wipe(&credentials);
    std::string auth;
    if (token)
      auth = std::string("<auth xmlns=\"") + kNsSasl + "\" mechanism=\"X-OAUTH2\" auth:service=\"oauth2\" xmlns:auth=\"" +
             kNsGoogleAuth + "\">";
    else
      auth = std::string("<auth xmlns=\"") + kNsSasl + "\" mechanism=\"PLAIN\">";
    auth += payload + "</auth>";
    Wipe(&payload);
    Log(kLogInfo, std::string("authenticating with ") + wanted);
    phase = Phase::Auth;
    Write(std::move(auth));
  }

  void OnAuthResult(const Element& reply) {
    if (reply.ns != kNsSasl) return Fail(CloseReason::AuthFailed, "unexpected <" + reply.name + "> during SASL");
    if (reply.name == "success") {
      Log(kLogInfo, "authenticated as " + settings.user + "@" + settings.domain);
      // After success both sides begin a new stream inside the same TLS session, so the parser has
      // to expect a header again.
      parser.Reset();
      phase = Phase::AuthFeatures;
      OpenStream();
      return;
    }
    std::string condition = "none";
    // The condition is the name of a child other than the readable <text>:
    // <failure><not-authorized/></failure> logs not-authorized.
    for (const Element& c : reply.children)
      if (c.name != "text") condition = c.name;
    Fail(CloseReason::AuthFailed, "authentication refused: <" + reply.name + "> " + condition);
  }

  void OnBindFeatures(const Element& features) {
    if (!IsFeatures(features)) return Fail(CloseReason::StreamError, "expected stream features, got <" + features.name + ">");
    if (!features.Child("bind", kNsBind)) return Fail(CloseReason::BindFailed, "the server offers no resource binding");
    const Element* session = features.Child("session", kNsSession);
    // Some servers still offer the session step but mark it optional; it is then skipped and
    // binding leads straight to GoOpen.
    sessionWanted = session && !session->Child("optional");
    Element iq("iq", kNsClient);
    bindId = NextId();
    iq.SetAttr("type", "set").SetAttr("id", bindId);
    Element& bind = iq.AddChild(Element("bind", kNsBind));
    // Without a resource the server picks one. Either way, the address that counts is the one
    // returned to OnBindResult.
    if (!settings.resource.empty()) bind.AddTextChild("resource", settings.resource);
    phase = Phase::Bind;
    Write(iq.ToString());
  }

  void OnBindResult(const Element& reply) {
    if (reply.name != "iq" || reply.Attr("id") != bindId) return;  // nothing else is expected yet
    const Element* bind = reply.Child("bind", kNsBind);
    const Element* jidElement = bind ? bind->Child("jid", kNsBind) : nullptr;
    if (reply.Attr("type") != "result" || !jidElement)
      return Fail(CloseReason::BindFailed, "resource binding refused");
    const std::optional<Jid> jid = Jid::Parse(jidElement->text);
    // The address must be this account with a resource. For account a@d, the reply a@d/r passes,
    // while a@d or b@d/r ends the connection.
    if (!jid || jid->resource.empty() || !jid->BareEquals(Jid{settings.user, settings.domain, {}}))
      return Fail(CloseReason::BindFailed, "the server bound an unusable JID: " + jidElement->text);
    {
      std::lock_guard<std::mutex> lock(jidMutex);
      // Locked because BoundJid is also called from application threads.
      boundJid = jid->Full();
    }
    Log(kLogInfo, "bound as " + jid->Full());
    if (!sessionWanted) return GoOpen();
    Element iq("iq", kNsClient);
    sessionId = NextId();
    iq.SetAttr("type", "set").SetAttr("id", sessionId);
    iq.AddChild(Element("session", kNsSession));
    phase = Phase::Session;
    Write(iq.ToString());
  }

  void OnSessionResult(const Element& reply) {
    if (reply.name != "iq" || reply.Attr("id") != sessionId) return;
    if (reply.Attr("type") != "result") return Fail(CloseReason::BindFailed, "session refused");
    GoOpen();
  }

  void GoOpen() {
    handshakeTimer.cancel();
    phase = Phase::Open;
    // Close may have been called during sign-in. State::Open is then not reported, and the Fail
    // that Close posted finds phase Done and returns.
    if (closing) return Fail(CloseReason::LoggedOut, "signed out");
    SetState(State::Open);
  }

  // Hands an IQ reply to the callback that SendIq registered, at most once. The rest goes to
  // onStanza, including replies with an unknown id or from the wrong sender.
  void OnOpenStanza(Element&& stanza) {
    if (stanza.name == "iq" && stanza.ns == kNsClient) {
      const std::string& type = stanza.Attr("type");
      if (type == "result" || type == "error") {
        std::function<void(const Element&)> onReply;
        bool spoofed = false;
        const std::string own = BoundJid();
        {
          std::lock_guard<std::mutex> lock(iqMutex);
          auto it = pendingIqs.find(stanza.Attr("id"));
          if (it != pendingIqs.end()) {
            // The entry stays after a reply from the wrong sender, so that the real one can still
            // be matched.
            if (ReplyFrom(own, it->second.to, stanza.Attr("from"))) {
              onReply = std::move(it->second.onReply);
              pendingIqs.erase(it);
            } else {
              spoofed = true;
            }
          }
        }
        if (spoofed) Log(kLogWarn, "IQ reply " + stanza.Attr("id") + " from " + stanza.Attr("from") + ", not from where it went");
        // Posted after iqMutex is released: without a dispatcher the callback runs right here, and
        // it may call SendIq, which takes the same mutex.
        if (onReply) {
          // Shared because the task is stored in a std::function, whose closure must be copyable;
          // copies then share one tree.
          auto shared = std::make_shared<Element>(std::move(stanza));
          Post([onReply = std::move(onReply), shared] { onReply(*shared); });
          return;
        }
      }
    }
    if (!onStanza) return;
    auto shared = std::make_shared<Element>(std::move(stanza));
    Post([this, shared] { onStanza(*shared); });
  }

  // A reply counts only from where the request went (the server answers for our own account).
  bool ReplyFrom(const std::string& own, const std::string& to, const std::string& from) const {
    const std::optional<Jid> ownJid = Jid::Parse(own);
    // With own a@d/r and no address in the request, a reply may come without a sender or from d,
    // a@d or a@d/r. One from a@d/other is refused.
    if (to.empty() || to == settings.domain || (ownJid && to == ownJid->Bare())) {
      if (from.empty() || from == settings.domain) return true;
      const std::optional<Jid> f = Jid::Parse(from);
      return f && ownJid && f->BareEquals(*ownJid) && (f->resource.empty() || f->resource == ownJid->resource);
    }
    // For other addresses the resource has to match exactly: a request to b@d/x is not answered by
    // b@d. A text that does not parse matches nothing.
    const std::optional<Jid> t = Jid::Parse(to), f = Jid::Parse(from);
    return t && f && t->BareEquals(*f) && t->resource == f->resource;
  }

  std::string BoundJid() const {
    std::lock_guard<std::mutex> lock(jidMutex);
    return boundJid;
  }

  // The counter is atomic, so callers on different threads get different ids: zx1, zx2 and so on.
  std::string NextId() { return "zx" + std::to_string(nextId++); }

  void RunThread() {
    pthread_setname_np(pthread_self(), "zxmpp-io");
    // io.run() lets exceptions from handlers through, and calling it again goes on with the
    // remaining work. It returns normally once the work guard is gone and nothing is pending.
    for (;;) {
      try {
        io.run();
        return;
      } catch (const std::exception& e) {
        Log(kLogError, std::string("io thread: ") + e.what());
      } catch (...) {
        Log(kLogError, "io thread: unknown exception");
      }
    }
  }
};

Client::Client(Dispatch dispatch) : impl_(std::make_shared<Impl>()) { impl_->dispatch = std::move(dispatch); }

// The order matters: Close posts the sign-out, Retire shuts off callbacks, and only then is the
// work guard dropped and the thread awaited. State::Closed may therefore go unreported. The join
// can last until the end tag is sent or the linger timer fires. Retire waits for a callback
// running on another thread, so that callback must not wait for this one.
Client::~Client() {
  Close();
  impl_->Retire();
  impl_->work.reset();
  if (impl_->thread.joinable()) {
    if (impl_->thread.get_id() == std::this_thread::get_id())
      impl_->thread.detach();  // destroyed from one of its own callbacks: it ends by itself
    else
      impl_->thread.join();
  }
}

// Returns 0 once the thread is started; the outcome comes through the callbacks. After -1 the
// state is still None and Connect may be tried again with other settings. After 0 it refuses, as
// the state does not return to None.
int Client::Connect(const ClientSettings& settings) {
  if (impl_->state != State::None) return -1;
  if (settings.user.empty() || settings.domain.empty() || settings.secret.empty() || settings.serverPort == 0)
    return -1;
  const std::optional<Jid> jid = Jid::Parse(settings.user + "@" + settings.domain);
  // A slash in the domain would be read as the start of a resource: user a with domain d/x parses,
  // but has the resource x and is refused.
  if (!jid || !jid->resource.empty()) return -1;
  Impl& impl = *impl_;
  impl.settings = settings;
  // These are copies, so handlers assigned to the Client later have no effect.
  impl.onStateChange = OnStateChange;
  impl.onStanza = OnStanza;
  impl.onLog = OnLog;
  // A plain reference is enough because the parser is a member of the Impl it points to.
  impl.parser.OnStreamOpen = [&impl](const Element& header) { impl.OnStreamOpen(header); };
  impl.parser.OnStanza = [&impl](Element&& stanza) { impl.OnStanza(std::move(stanza)); };
  impl.parser.OnStreamClose = [&impl] {
    impl.Fail(impl.phase == Impl::Phase::Open ? CloseReason::ConnectionLost : CloseReason::StreamError,
              "the server ended the stream");
  };
  impl.parser.OnError = [&impl](const std::string& why) { impl.Fail(CloseReason::StreamError, "bad input: " + why); };
  // Before the thread exists, so that Start is handed to the dispatcher ahead of Opening.
  impl.SetState(State::Start);
  impl.work.emplace(impl.io.get_executor());
  asio::post(impl.io, [self = impl_] { self->Start(); });
  impl.thread = std::thread([self = impl_] { self->RunThread(); });
  return 0;
}

void Client::Close() {
  // Before Connect this does nothing and leaves closing unset, so the client can still be used.
  // exchange lets just the first call post the sign-out.
  if (impl_->state == State::None || impl_->closing.exchange(true)) return;
  // Start runs first (posted before): it sees the flag and ends at once.
  asio::post(impl_->io, [self = impl_] { self->Fail(CloseReason::LoggedOut, "signed out"); });
}

bool Client::Send(const Element& stanza) { return SendRaw(stanza.ToString()); }

// True means queued for the io thread, not sent. The connection may end in between, so phase is
// tested again there and the text dropped if it is no longer Open. The XML is written as given.
bool Client::SendRaw(std::string xml) {
  if (impl_->state != State::Open || impl_->closing) return false;
  asio::post(impl_->io, [self = impl_, xml = std::move(xml)]() mutable {
    if (self->phase != Impl::Phase::Open) return;
    self->Write(std::move(xml));
  });
  return true;
}

// Returns the id used, or an empty string if nothing was sent. An id already set on iq is
// replaced. The callback is registered before Send, since the reply could otherwise reach the io
// thread before there is an entry to match.
std::string Client::SendIq(Element iq, std::function<void(const Element& reply)> onReply) {
  if (impl_->state != State::Open || impl_->closing) return "";
  std::string id = NextId();
  iq.SetAttr("id", id);
  {
    std::lock_guard<std::mutex> lock(impl_->iqMutex);
    impl_->pendingIqs[id] = Impl::PendingIq{iq.Attr("to"), std::move(onReply)};
  }
  if (!Send(iq)) {
    std::lock_guard<std::mutex> lock(impl_->iqMutex);
    // The connection closed after the first test, so no reply can come and the entry must not
    // stay.
    impl_->pendingIqs.erase(id);
    return "";
  }
  return id;
}

std::string Client::NextId() { return impl_->NextId(); }

State Client::GetState() const { return impl_->state; }

CloseReason Client::GetCloseReason() const { return impl_->closeReason; }

std::string Client::BoundJid() const { return impl_->BoundJid(); }

}  // namespace zxmpp
