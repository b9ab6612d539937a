/*
 * Starts a server program in a private temporary folder, learns its two ports from its first
 * output, and then steers it with one-line text commands on a Unix socket. Start() must succeed
 * before the URLs or commands are of use, since the folder, socket path and ports are all set
 * there. Replies are split on spaces, so values that may hold spaces or be empty travel as hex or
 * as "-".
 */
#include "fake_http_server_control.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "fake_program.h"
#include "test_certificates.h"

namespace zelnor::testing {
namespace {

// Runs a program (PATH search) with output to logFile; its exit status, or -1.
std::string Hex(const std::string& s) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

std::string Unhex(const std::string& s) {
  // "-" stands for an empty value, so that a reply split on spaces keeps its number of words.
  // Otherwise two digits make one byte: "6869" gives "hi".
  if (s == "-") return {};
  std::string out;
  for (size_t i = 0; i + 1 < s.size(); i += 2) {
    out += static_cast<char>(std::stoi(s.substr(i, 2), nullptr, 16));
  }
  return out;
}

}  // namespace

FakeHttpServer::FakeHttpServer(std::string program)
    : program_(program.empty() ? std::string(FAKE_HTTP_SERVER_PROGRAM) : std::move(program)) {}

int FakeHttpServer::MakeCertificates() {
  if (zelnor_test::MakeTestCertificates(dir_, "Zelnor Test CA") != 0) return -EIO;
  caFile_ = dir_ + "/ca.pem";
  otherCaFile_ = dir_ + "/other_ca.pem";
  return 0;
}

int FakeHttpServer::Start() {
  if (process_.Running()) return 0;
  dir_ = zelnor_test::MakeTempFolder("fhttp", {"ZELNOR_RUNTIME_DIR", "TMPDIR"});
  if (dir_.empty()) return -errno;
  controlPath_ = dir_ + "/control";
  // sun_path must also hold the closing NUL, so a path exactly as long as the array is refused
  // too.
  if (controlPath_.size() >= sizeof(sockaddr_un::sun_path)) {
    Stop();
    return -ENAMETOOLONG;
  }
  if (const int rc = MakeCertificates(); rc != 0) {
    Stop();
    return rc;
  }
  std::string ready;
  const int rc = process_.Start({program_, "--control", controlPath_, "--cert", dir_ + "/server.pem", "--key",
                                 dir_ + "/server.key", "--watch-stdin"},
                                &ready);
  if (rc != 0) {
    Stop();
    return rc;
  }
  std::istringstream words(ready);
  std::string word;
  unsigned plain = 0, tls = 0;
  if (!(words >> word >> plain >> tls) || word != "READY" || plain == 0 || tls == 0) {
    Stop();
    return -ETIMEDOUT;
  }
  port_ = static_cast<uint16_t>(plain);
  tlsPort_ = static_cast<uint16_t>(tls);
  return 0;
}

// The process ends before its folder goes. Clearing dir_ makes a second call skip the removal,
// which matters because failed starts and the destructor come here as well.
void FakeHttpServer::Stop() {
  process_.Stop();
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
    dir_.clear();
  }
  port_ = tlsPort_ = 0;
}

std::string FakeHttpServer::Url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

std::string FakeHttpServer::TlsUrl(const std::string& path, const std::string& host) const {
  return "https://" + host + ":" + std::to_string(tlsPort_) + path;
}

std::string FakeHttpServer::Command(const std::string& line) {
  return zelnor_test::ControlCommand(controlPath_, line);
}

int FakeHttpServer::AddRoute(const Route& route) {
  // The body goes by file: it may be megabytes and binary.
  std::string bodyFile = "-";
  if (!route.body.empty()) {
    // The counter gives each body a file of its own, so replacing a route does not overwrite the
    // file named in an earlier command. The stream closes at the end of this block, before the
    // server is told the name.
    bodyFile = dir_ + "/body" + std::to_string(routeFiles_++);
    std::ofstream f(bodyFile, std::ios::binary | std::ios::trunc);
    f.write(route.body.data(), static_cast<std::streamsize>(route.body.size()));
    if (!f) return -1;
  }
  std::string line = "route " + route.path + " " + std::to_string(route.status) + " " +
                     (route.chunked ? "chunked" : "length") + " " +
                     std::to_string(route.stallAfter) + " " + bodyFile;
  // A header such as "Location: /new" contains a space, hence the hex. The path goes as it is and
  // must contain none.
  for (const auto& h : route.headers) line += " " + Hex(h);
  if (Command(line) != "ok") return -1;
  // Pace is a second command that needs the route to exist, so it follows. If it fails, the result
  // is -1 although the route was accepted.
  if (route.bytesPerSecond > 0 &&
      Command("pace " + route.path + " " + std::to_string(route.bytesPerSecond)) != "ok")
    return -1;
  return 0;
}

int FakeHttpServer::ClearRoutes() { return Command("clear") == "ok" ? 0 : -1; }

std::optional<std::vector<FakeHttpServer::Request>> FakeHttpServer::Requests() {
  const std::string count = Command("requests");
  if (count.rfind("ok ", 0) != 0) return std::nullopt;
  // Skips "ok ", so "ok 3" gives 3. Requests that arrive after this count are left out of the
  // result.
  const long long n = std::atoll(count.c_str() + 3);
  std::vector<Request> out;
  for (long long i = 0; i < n; ++i) {
    std::istringstream in(Command("request " + std::to_string(i)));
    std::string ok, method, target, ua, ct, body;
    if (!(in >> ok >> method >> target >> ua >> ct >> body) || ok != "ok") return std::nullopt;
    out.push_back({method, Unhex(target), Unhex(ua), Unhex(ct), Unhex(body)});
  }
  return out;
}

}  // namespace zelnor::testing
