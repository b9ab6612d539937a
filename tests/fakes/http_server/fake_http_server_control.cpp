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

namespace zelnor::testing {
namespace {

// Runs a program (PATH search) with output to logFile; its exit status, or -1.
int RunQuiet(const std::vector<std::string>& args, const std::string& logFile) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, logFile.c_str(),
                                   O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  std::vector<std::string> copy = args;
  std::vector<char*> argv;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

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
  const std::string log = dir_ + "/openssl.log";
  const std::string ext = dir_ + "/server.ext";
  {
    std::ofstream f(ext);
    f << "basicConstraints=CA:FALSE\n"
         "keyUsage=digitalSignature,keyEncipherment\n"
         "extendedKeyUsage=serverAuth\n"
         "subjectAltName=IP:127.0.0.1,DNS:localhost\n";
    if (!f) return -EIO;
  }
  auto makeCa = [&](const std::string& name, const std::string& cn) {
    return RunQuiet({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                     "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", dir_ + "/" + name + ".key",
                     "-out", dir_ + "/" + name + ".pem", "-days", "2", "-subj", "/CN=" + cn,
                     "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
                     "keyUsage=critical,keyCertSign,cRLSign"},
                    log);
  };
  if (makeCa("ca", "Zelnor Test CA") != 0 || makeCa("other_ca", "Zelnor Other CA") != 0) {
    return -EIO;
  }
  if (RunQuiet({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                "-nodes", "-keyout", dir_ + "/server.key", "-out", dir_ + "/server.csr", "-subj",
                "/CN=127.0.0.1"},
               log) != 0) {
    return -EIO;
  }
  if (RunQuiet({"openssl", "x509", "-req", "-in", dir_ + "/server.csr", "-CA", dir_ + "/ca.pem",
                "-CAkey", dir_ + "/ca.key", "-set_serial", "2", "-days", "2", "-extfile", ext,
                "-out", dir_ + "/server.pem"},
               log) != 0) {
    return -EIO;
  }
  caFile_ = dir_ + "/ca.pem";
  otherCaFile_ = dir_ + "/other_ca.pem";
  return 0;
}

int FakeHttpServer::Start() {
  if (process_.Running()) return 0;
  dir_ = zelnor_test::MakeTempFolder("fhttp", {"ZELNOR_RUNTIME_DIR", "TMPDIR"});
  if (dir_.empty()) return -errno;
  controlPath_ = dir_ + "/control";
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
    bodyFile = dir_ + "/body" + std::to_string(routeFiles_++);
    std::ofstream f(bodyFile, std::ios::binary | std::ios::trunc);
    f.write(route.body.data(), static_cast<std::streamsize>(route.body.size()));
    if (!f) return -1;
  }
  std::string line = "route " + route.path + " " + std::to_string(route.status) + " " +
                     (route.chunked ? "chunked" : "length") + " " +
                     std::to_string(route.stallAfter) + " " + bodyFile;
  for (const auto& h : route.headers) line += " " + Hex(h);
  if (Command(line) != "ok") return -1;
  if (route.bytesPerSecond > 0 &&
      Command("pace " + route.path + " " + std::to_string(route.bytesPerSecond)) != "ok")
    return -1;
  return 0;
}

int FakeHttpServer::ClearRoutes() { return Command("clear") == "ok" ? 0 : -1; }

std::optional<std::vector<FakeHttpServer::Request>> FakeHttpServer::Requests() {
  const std::string count = Command("requests");
  if (count.rfind("ok ", 0) != 0) return std::nullopt;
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
