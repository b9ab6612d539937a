// A scripted XMPP server for wire checks: one client, STARTTLS with a certificate of its own,
// then the mechanisms it is told to offer; it records what the client sent and answers every
// <auth/> with <failure/>. Runs on a thread of its own until the client goes or Stop.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zxmpp::testing {

struct FakeServerOptions {
  bool offerStarttls = true;
  std::vector<std::string> mechanisms{"X-OAUTH2", "PLAIN"};
  // Sent in the same write as <proceed/>, still in the clear.
  std::string afterProceed;
};

class FakeXmppServer {
 public:
  // certFile/keyFile: a certificate for "localhost" and its key (PEM).
  FakeXmppServer(std::string certFile, std::string keyFile, FakeServerOptions options);
  ~FakeXmppServer();  // Stop
  uint16_t Port() const { return port_; }
  void Stop();

  // Everything the client sent after TLS (or in the clear without it), in order.
  std::string Received() const;
  bool TlsDone() const { return tlsDone_; }
  bool Finished() const { return finished_; }
  std::string Error() const;

 private:
  void Run();

  std::string certFile_, keyFile_;
  FakeServerOptions options_;
  int listenFd_ = -1;
  int connFd_ = -1;  // the client's connection while open; guarded by mutex_
  uint16_t port_ = 0;
  std::thread thread_;
  std::atomic<bool> tlsDone_{false};
  std::atomic<bool> finished_{false};
  mutable std::mutex mutex_;  // guards received_, error_ and connFd_; a leaf lock
  std::string received_;
  std::string error_;
};

// Writes a self-signed certificate for host into dir (HOST.crt, HOST.key).
bool MakeTestCertificate(const std::string& dir, const std::string& host = "localhost");

}  // namespace zxmpp::testing
