// QVXmppLib: the core's client of the XMPP service and of the Jingle tunnels. It signs the PC
// in, announces it in its presence, accepts the tunnels the tablet of the same account opens,
// keeps the table of tunnel streams and turns XMPP states, stream events and the tablet's
// presence into calls of the Google glue.
//
// Threads: a GLib main loop of its own is the signalling thread; every handler runs there.
// The stream operations are called from other threads under Global's stream mutex.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "zelnorcore_google.h"

namespace zjingle {
class TunnelStream;
class TunnelSessionClient;
struct TunnelSession;
}  // namespace zjingle
namespace buzz {
struct Status;
}
namespace zxmpp {
struct Element;
}

constexpr int QVXMPP_STREAM_SLOTS = 9;

class QVXmppLib {
 public:
  QVXmppLib();
  ~QVXmppLib();
  QVXmppLib(const QVXmppLib&) = delete;
  QVXmppLib& operator=(const QVXmppLib&) = delete;

  int initialize(const ZELNOR_XMPP_USER_INFO& userInfo);
  int login(const char* account, const char* password);
  int oauth2_login(const char* account, const char* token);
  void setup_session();
  int logout();

  // Under Global's stream mutex (taken inside, briefly: call them without holding it). Each
  // checks that this object is still Global's XMPP object; -1 otherwise.
  int stream_read(int streamIndex, uint8_t* buffer, size_t length);
  int stream_write(int streamIndex, const uint8_t* data, size_t length);
  int stream_close(int streamIndex);
  int stream_close_all();
  // stream_write on Global's current object, for a caller that must not hold the stream mutex
  // for a whole write (the signalling thread takes it to close streams, and a blocked write only
  // ends when that thread runs). -1 when signed out.
  static int CurrentStreamWrite(int streamIndex, const uint8_t* data, size_t length);

  // Handlers (signalling thread).
  void OnSignalStateChange(int state);
  void OnIncomingTunnel(zjingle::TunnelSessionClient* client, const std::string& peerJid,
                        const std::string& description, zjingle::TunnelSession* session);
  void OnSignalStreamEvent(zjingle::TunnelStream* stream, int events, int error);
  void OnSignalStatusUpdate(const buzz::Status& status);
  void OnJingleInfo(const std::string& relayToken, const std::string& relayHosts, const std::string& stunHosts);

  // Tests: called after every piece a stream_write got through (nullptr clears it).
  static void SetWriteObserver(std::function<void(int streamIndex, size_t written)> observer);

 private:
  struct Impl;
  int StartLogin(const char* account, const char* secret, bool token);
  void HandleStanza(const zxmpp::Element& stanza);
  void HandleJingleInfo(const zxmpp::Element& reply);
  std::shared_ptr<void> AcquireTable() const;
  static std::shared_ptr<void> AcquireCurrentTable();
  static int WriteTable(const std::shared_ptr<void>& table, int streamIndex, const uint8_t* data, size_t length);
  void TearDownConnection();
  std::unique_ptr<Impl> impl_;
};
