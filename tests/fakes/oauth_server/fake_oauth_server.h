// The fake OAuth server (fake_oauth_server.py) for one test: its CA, certificate, settings and
// request log in a temp folder of its own; HTTPS on 127.0.0.1. Run the test in a network
// namespace of its own (NETNS).
//
//   zelnor::testing::FakeOAuthServer oauth;
//   ASSERT_EQ(oauth.Start(), 0) << oauth.Log();
//   oauth.ExportEnvironment();              // the Google addresses and the CA file
//   oauth.Configure(R"({"mode": "deny"})");  // read again by every request
//   auto requests = oauth.Requests();
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "fake_program.h"

namespace zelnor::testing {

class FakeOAuthServer {
 public:
  struct Request {
    std::string method, target, body;
    std::map<std::string, std::string> headers;  // as sent (names in their case)
    std::map<std::string, std::string> form;     // the form-decoded body
    std::string Header(const std::string& name) const;  // any case; empty when absent
  };

  FakeOAuthServer() = default;
  FakeOAuthServer(const FakeOAuthServer&) = delete;
  FakeOAuthServer& operator=(const FakeOAuthServer&) = delete;
  ~FakeOAuthServer() { Stop(); }

  // Makes the certificates (openssl), spawns the server and waits for its port. 0 or a
  // negative errno (the reason in Log()).
  int Start();
  void Stop();  // idempotent; removes the folder

  uint16_t Port() const { return port_; }
  std::string Url(const std::string& path = {}) const;  // "https://127.0.0.1:<port><path>"
  std::string CaFile() const { return dir_.empty() ? std::string() : dir_ + "/ca.pem"; }
  // A CA that signed nothing of the server's.
  std::string ForeignCaFile() const { return dir_.empty() ? std::string() : dir_ + "/other_ca.pem"; }

  // Sets ZELNOR_GOOGLE_ACCOUNTS_URL and ZELNOR_GOOGLE_API_URL to the server and
  // ZELNOR_HTTP_CA_FILE to its CA; ClearEnvironment unsets them.
  void ExportEnvironment() const;
  static void ClearEnvironment();

  // Replaces the server's settings (a JSON object, see fake_oauth_server.py). 0 or -errno.
  int Configure(const std::string& json);
  std::vector<Request> Requests() const;
  void ClearRequests();

  std::string Log() const;

 private:
  int MakeCertificates();

  zelnor_test::FakeProgram process_;
  std::string dir_;
  std::string startOutput_;
  uint16_t port_ = 0;
};

}  // namespace zelnor::testing
