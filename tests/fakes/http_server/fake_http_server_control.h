// Runs the fake_http_server program for a test: a scripted HTTP and HTTPS server on
// 127.0.0.1 with a request log.
//   FakeHttpServer server;
//   ASSERT_EQ(server.Start(), 0);
//   server.AddRoute({.path = "/a.xml", .body = "<x/>"});
//   client GET server.Url("/a.xml") or server.TlsUrl("/a.xml") with caFile = server.CaFile()
// Start() makes a private folder (under $ZELNOR_RUNTIME_DIR, else $TMPDIR or /tmp) with a
// test CA, a server certificate it signed for 127.0.0.1 and localhost, a second CA that
// signed nothing, and the control socket; Stop() ends the program and removes the folder.
// The program also ends by itself when this process goes away. Not thread-safe: one test
// thread drives it (the server itself serves any number of clients at once).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "fake_program.h"

namespace zelnor::testing {

class FakeHttpServer {
 public:
  struct Route {
    std::string path;                  // matched without the query
    int status = 200;
    std::vector<std::string> headers;  // "Name: value", e.g. "Location: /new"
    std::string body;
    bool chunked = false;              // Transfer-Encoding: chunked, else Content-Length
    // -1: send everything. n: send the head and the first n body bytes as they go on the
    // wire (chunk framing included), then send nothing more and hold the connection open.
    long long stallAfter = -1;
    // 0: the body at once. n: n body bytes a second, a tenth of that every tenth of a second.
    long long bytesPerSecond = 0;
  };

  struct Request {
    std::string method, target, userAgent, contentType, body;
  };

  // program: the fake's executable; empty means the one built beside this library.
  explicit FakeHttpServer(std::string program = {});
  ~FakeHttpServer() { Stop(); }
  FakeHttpServer(const FakeHttpServer&) = delete;
  FakeHttpServer& operator=(const FakeHttpServer&) = delete;

  // Makes the certificates (openssl), spawns the program and waits (up to 20 s) for its
  // ports. 0 or a negative errno.
  int Start();
  // SIGTERM, a bounded wait, then SIGKILL; removes the folder. Idempotent.
  void Stop();
  bool Running() const { return process_.Running(); }
  pid_t Pid() const { return process_.Pid(); }

  uint16_t Port() const { return port_; }
  uint16_t TlsPort() const { return tlsPort_; }
  // "http://127.0.0.1:<port><path>" and "https://<host>:<tls port><path>".
  std::string Url(const std::string& path) const;
  std::string TlsUrl(const std::string& path, const std::string& host = "127.0.0.1") const;
  // The CA that signed the server's certificate, and one that did not (both PEM).
  const std::string& CaFile() const { return caFile_; }
  const std::string& OtherCaFile() const { return otherCaFile_; }
  const std::string& Dir() const { return dir_; }

  // 0 or -1. A route for the same path replaces the earlier one.
  int AddRoute(const Route& route);
  int ClearRoutes();
  // Every request received so far, in order of arrival; nullopt when the fake did not answer.
  std::optional<std::vector<Request>> Requests();
  // One control line, its one-line answer without the line end; empty when no answer.
  std::string Command(const std::string& line);

 private:
  int MakeCertificates();

  std::string program_;
  std::string dir_, controlPath_, caFile_, otherCaFile_;
  uint16_t port_ = 0, tlsPort_ = 0;
  int routeFiles_ = 0;
  zelnor_test::FakeProgram process_;
};

}  // namespace zelnor::testing
