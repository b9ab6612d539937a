/*
 * Runs a Python HTTPS server for tests and exchanges data with it through files in a private
 * folder: a JSON configuration goes in, and a log with one JSON object a line comes out. Start()
 * makes the folder, certificates and both files before it spawns the script, then takes the port
 * from the READY line. A failed start leaves the folder in place so that Log() can still show what
 * openssl wrote; Stop() or the next Start() removes it.
 */
#include "fake_oauth_server.h"

#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <picojson.h>

#include "test_certificates.h"

namespace zelnor::testing {
namespace {

// A file that is missing or cannot be opened reads as empty, so callers need no separate check.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::map<std::string, std::string> StringMap(const picojson::value& v) {
  std::map<std::string, std::string> out;
  if (!v.is<picojson::object>()) return out;
  for (const auto& [key, value] : v.get<picojson::object>()) {
    // Values that are not strings are kept as their JSON text, so true becomes "true".
    out[key] = value.is<std::string>() ? value.get<std::string>() : value.serialize();
  }
  return out;
}

std::string StringOf(const picojson::value& object, const char* name) {
  if (!object.is<picojson::object>()) return {};
  const auto& members = object.get<picojson::object>();
  const auto it = members.find(name);
  return it != members.end() && it->second.is<std::string>() ? it->second.get<std::string>() : std::string();
}

}  // namespace

std::string FakeOAuthServer::Request::Header(const std::string& name) const {
  for (const auto& [key, value] : headers) {
    // Header names are compared without regard to case. The sizes are compared first because
    // std::equal is given no end for the second name and would run past a shorter one.
    if (key.size() == name.size() &&
        std::equal(key.begin(), key.end(), name.begin(), [](char a, char b) { return tolower(a) == tolower(b); })) {
      return value;
    }
  }
  return {};
}

int FakeOAuthServer::MakeCertificates() {
  return zelnor_test::MakeTestCertificates(dir_, "Zelnor OAuth Test CA");
}

int FakeOAuthServer::Start() {
  // A nonzero port marks a completed start, and it is set only once everything has succeeded.
  // Otherwise Stop() first clears what a failed attempt left, such as its folder.
  if (port_ != 0) return 0;
  Stop();
  dir_ = zelnor_test::MakeTempFolder("oauth", {"ZELNOR_RUNTIME_DIR", "TMPDIR"});
  if (dir_.empty()) return -errno;
  if (const int rc = MakeCertificates(); rc != 0) {
    startOutput_ = "openssl failed";
    return rc;
  }
  // The script is given the paths of the configuration and the log, so both files are created
  // before it starts. Configure() needs dir_, which is set by now.
  if (const int rc = Configure("{}"); rc != 0) return rc;
  std::ofstream(dir_ + "/requests.jsonl").close();
  const int rc = process_.Start({"/usr/bin/python3", ZELNOR_FAKE_OAUTH_SERVER_SCRIPT, "--cert", dir_ + "/server.pem",
                                 "--key", dir_ + "/server.key", "--config", dir_ + "/config.json", "--log",
                                 dir_ + "/requests.jsonl", "--watch-stdin"},
                                &startOutput_);
  if (rc != 0) return rc;
  std::istringstream words(startOutput_);
  std::string word;
  unsigned port = 0;
  // The range check makes the cast to 16 bits below lossless. On a bad line only the process is
  // stopped; the folder and startOutput_ stay for Log().
  if (!(words >> word >> port) || word != "READY" || port == 0 || port > 65535) {
    process_.Stop();
    return -EPROTO;
  }
  port_ = static_cast<uint16_t>(port);
  return 0;
}

void FakeOAuthServer::Stop() {
  process_.Stop();
  port_ = 0;
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
    dir_.clear();
  }
}

std::string FakeOAuthServer::Url(const std::string& path) const {
  return "https://127.0.0.1:" + std::to_string(port_) + path;
}

// Call after Start(), since the URLs contain the port. The variables change for the whole process
// and replace earlier values.
void FakeOAuthServer::ExportEnvironment() const {
  setenv("ZELNOR_GOOGLE_ACCOUNTS_URL", Url().c_str(), 1);
  setenv("ZELNOR_GOOGLE_API_URL", Url().c_str(), 1);
  setenv("ZELNOR_HTTP_CA_FILE", CaFile().c_str(), 1);
}

// Removes the variables; values they had before ExportEnvironment() do not come back.
void FakeOAuthServer::ClearEnvironment() {
  unsetenv("ZELNOR_GOOGLE_ACCOUNTS_URL");
  unsetenv("ZELNOR_GOOGLE_API_URL");
  unsetenv("ZELNOR_HTTP_CA_FILE");
}

int FakeOAuthServer::Configure(const std::string& json) {
  if (dir_.empty()) return -ENOENT;
  // Whole or not at all: the server may read it at any moment.
  const std::string temp = dir_ + "/config.json.new";
  {
    // The inner block closes the stream, and so writes out its buffer, before the rename. The new
    // file lies in the same folder because rename replaces a file in one step only within a file
    // system.
    std::ofstream f(temp, std::ios::binary | std::ios::trunc);
    f << json;
    if (!f) return -EIO;
  }
  if (::rename(temp.c_str(), (dir_ + "/config.json").c_str()) != 0) return -errno;
  return 0;
}

std::vector<FakeOAuthServer::Request> FakeOAuthServer::Requests() const {
  std::vector<Request> out;
  if (dir_.empty()) return out;
  std::istringstream lines(ReadFile(dir_ + "/requests.jsonl"));
  std::string line;
  while (std::getline(lines, line)) {
    picojson::value v;
    // parse returns an error text, empty on success. A line that is no JSON object, for instance
    // one only partly written so far, is skipped and the others are still returned.
    if (!picojson::parse(v, line).empty() || !v.is<picojson::object>()) continue;
    Request r;
    r.method = StringOf(v, "method");
    r.target = StringOf(v, "target");
    r.body = StringOf(v, "body");
    const auto& members = v.get<picojson::object>();
    if (auto it = members.find("headers"); it != members.end()) r.headers = StringMap(it->second);
    if (auto it = members.find("form"); it != members.end()) r.form = StringMap(it->second);
    out.push_back(std::move(r));
  }
  return out;
}

void FakeOAuthServer::ClearRequests() {
  if (!dir_.empty()) std::ofstream(dir_ + "/requests.jsonl", std::ios::trunc).close();
}

// After Stop() the folder is gone and just the start output is left to show.
std::string FakeOAuthServer::Log() const {
  std::string log = "start: " + startOutput_;
  if (!dir_.empty()) log += "\n--- openssl.log\n" + ReadFile(dir_ + "/openssl.log");
  return log;
}

}  // namespace zelnor::testing
