/*
 * Runs the fake as a child process and turns its text answers into values. Starting it makes a
 * private folder, sets the paths inside it and waits for the ready line; after that each request
 * goes as one line to the control socket. The paths are set during the start, so it must succeed
 * before a command can reach the program. The parsing calls look for a leading "ok" and turn other
 * answers, an empty one included, into -1, an empty map or no value.
 */
#include "fake_usbmuxd_control.h"

#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "fake_program.h"

namespace zelnor::testing {

FakeUsbmuxd::FakeUsbmuxd(std::string program)
    : program_(program.empty() ? std::string(FAKE_USBMUXD_PROGRAM) : std::move(program)) {}

int FakeUsbmuxd::Start() {
  if (process_.Running()) return 0;
  dir_ = zelnor_test::MakeTempFolder("fmuxd", {"TMPDIR"});
  if (dir_.empty()) return -errno;
  socketPath_ = dir_ + "/usbmuxd";
  controlPath_ = dir_ + "/control";
  logPath_ = dir_ + "/fake_usbmuxd.log";
  std::string ready;
  const int rc = process_.Start({program_, "--socket", socketPath_, "--control", controlPath_, "--log", logPath_,
                                 "--watch-stdin"},
                                &ready);
  // A zero rc with any other first line counts as a timeout, and Stop() runs first so no child or
  // folder is left behind.
  if (rc == 0 && ready == "READY") return 0;
  Stop();
  return rc != 0 ? rc : -ETIMEDOUT;
}

void FakeUsbmuxd::Stop() {
  process_.Stop();
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
    // Cleared so that the destructor's Stop() after an explicit one has no folder to remove.
    dir_.clear();
  }
}

void FakeUsbmuxd::ExportAddress() const { ::setenv("USBMUXD_SOCKET_ADDRESS", Address().c_str(), 1); }

std::string FakeUsbmuxd::Command(const std::string& line) {
  return zelnor_test::ControlCommand(controlPath_, line);
}

int FakeUsbmuxd::Attach(const std::string& serial, const std::string& folder, unsigned productId,
                        unsigned locationId) {
  std::string line = "attach " + serial + " " + folder + " " + std::to_string(productId);
  if (locationId != 0) line += " " + std::to_string(locationId);
  const std::string answer = Command(line);
  // The space is part of the prefix, so a bare "ok" without an id fails, while "ok 3" yields 3.
  if (answer.rfind("ok ", 0) != 0) return -1;
  return std::atoi(answer.c_str() + 3);
}

int FakeUsbmuxd::Detach(int id) { return Command("detach " + std::to_string(id)) == "ok" ? 0 : -1; }

int FakeUsbmuxd::Fault(const std::string& text) { return Command("fault " + text) == "ok" ? 0 : -1; }

std::map<std::string, long long> FakeUsbmuxd::Stats() {
  std::map<std::string, long long> out;
  std::istringstream in(Command("stats"));
  std::string word;
  in >> word;
  if (word != "ok") return out;
  while (in >> word) {
    const size_t eq = word.find('=');
    // "listens=2" becomes the key "listens" with value 2; a word without "=" is skipped.
    if (eq != std::string::npos) out[word.substr(0, eq)] = std::atoll(word.c_str() + eq + 1);
  }
  return out;
}

}  // namespace zelnor::testing

namespace zelnor::testing {

long long FakeUsbmuxd::RequestCount() {
  const std::string answer = Command("requests");
  return answer.rfind("ok ", 0) == 0 ? std::atoll(answer.c_str() + 3) : -1;
}

std::optional<FakeUsbmuxd::Request> FakeUsbmuxd::RequestAt(long long index) {
  std::istringstream in(Command("request " + std::to_string(index)));
  std::string word, hex;
  Request r;
  if (!(in >> word >> r.msAfterAccept >> hex) || word != "ok" || hex.size() % 2 != 0) {
    return std::nullopt;
  }
  for (size_t i = 0; i < hex.size(); i += 2) {
    r.bytes.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return r;
}

}  // namespace zelnor::testing
