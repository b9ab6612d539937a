// The adb locator and the device-list reader (adb_tools.h).
#include "adb_tools.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "dbgout/dbgout.h"
#include "process/process.h"

namespace proc = zelnor::platform::process;

// Read from the environment on every call and never cached, so a changed variable takes effect at
// the next lookup.
std::string ZelnorAdb_ConfiguredPath() {
  const char* configured = getenv("ZELNOR_ADB");
  return configured && configured[0] ? std::string(configured) : std::string();
}

// Swaps the last path component for adb: /opt/x/server gives /opt/x/adb. Existence is not checked
// here, so callers test the result with IsExecutable.
std::string ZelnorAdb_ProgramFolderPath() {
  const std::string self = proc::SelfExePath();
  const size_t slash = self.rfind('/');
  return slash == std::string::npos ? std::string() : self.substr(0, slash) + "/adb";
}

std::string ZelnorAdb_PathOnPath() { return proc::FindOnPath("adb"); }

std::string ZelnorAdb_FindPath() {
  std::string configured = ZelnorAdb_ConfiguredPath();
  if (!configured.empty()) return configured;
  // The first process whose executable path can be read wins. Reusing that binary matters because
  // an adb client whose version differs from the running adb server kills the server and starts
  // its own.
  for (pid_t pid : proc::FindProcesses("adb", "")) {
    std::string running = proc::ExePath(pid);
    if (!running.empty()) return running;
  }
  return ZelnorAdb_ProgramFolderPath();
}

std::vector<pid_t> ZelnorAdb_Processes() {
  const std::string configured = ZelnorAdb_ConfiguredPath();
  return configured.empty() ? proc::FindProcesses("adb", "") : proc::FindProcesses("", configured);
}

// Does not look at $ZELNOR_ADB itself; a caller that must honour it checks first, as
// ZelnorAdb_Locate does.
std::string ZelnorAdb_FallbackPath() {
  std::string path = ZelnorAdb_ProgramFolderPath();
  if (!proc::IsExecutable(path)) path = ZelnorAdb_PathOnPath();
  return proc::IsExecutable(path) ? path : std::string();
}

std::string ZelnorAdb_Locate() {
  const std::string path = ZelnorAdb_FindPath();
  if (proc::IsExecutable(path)) return path;
  return ZelnorAdb_ConfiguredPath().empty() ? ZelnorAdb_FallbackPath() : std::string();
}

int32_t ZelnorAdb_FindFreeLocalPort() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int32_t port = -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  socklen_t length = sizeof a;
  // Port 0 lets the kernel choose; getsockname then overwrites a with the chosen port in network
  // byte order, hence ntohs. If either call fails, port stays -1 and the socket is still closed.
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length) == 0 && a.sin_port != 0)
    port = ntohs(a.sin_port);
  close(fd);
  return port;
}

// The remainder runs from 0 to 16382, so the highest result is 49152 + 16382 = 65534.
int32_t ZelnorAdb_RandomLocalPort() { return 0xC000 + std::rand() % 0x3FFF; }

AdbRunResult ZelnorAdb_Run(const std::string& adbPath, const std::string& folder, const std::vector<std::string>& args,
                           const std::string& stdoutFile, std::chrono::milliseconds limit, int* exitCode) {
  proc::SpawnOptions options;
  options.program = adbPath;
  options.args = args;
  options.workingDir = folder;
  options.stdoutFile = stdoutFile;
  proc::Child child;
  AdbRunResult result;
  const int err = proc::Spawn(options, &child);
  if (err != 0) {
    // Spawn reports failure as a negated errno, turned positive here. On this path ended stays
    // false and *exitCode is not written.
    result.spawnError = -err;
    return result;
  }
  result.ended = child.Wait(limit, exitCode);
  return result;
}

namespace {

// SERIAL<TAB>STATE, state "device" only.
int ParseUsable(const char* start, size_t length, std::vector<std::string>* serials) {
  const char* tab = static_cast<const char*>(std::memchr(start, '\t', length));
  // Lines without a TAB count as neither device nor error: the empty last line, adb's start-up
  // messages, and a heading that follows them.
  if (!tab) return 0;
  const size_t serialLength = static_cast<size_t>(tab - start);
  const char* state = tab + 1;
  // For "X1<TAB>device" length is 9 and serialLength 2, which leaves 6 for the state.
  const size_t stateLength = length - serialLength - 1;
  if (std::memchr(state, '\t', stateLength)) return 0;  // not serial<TAB>state
  std::string serial(start, serialLength);
  std::string lowered(state, stateLength);
  DBGOUT(DBG_ADB, DBG_VERB, L"device : %hs, attached : %hs", serial.c_str(), lowered.c_str());
  // A serial that cannot be one argument (empty, or holding a zero byte) cannot be addressed.
  if (serial.empty() || serial.find('\0') != std::string::npos) return 0;
  std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); });
  // Returns before the serial is stored, so a device that is not ready shows up only in the
  // result.
  if (lowered != "device") return kAdbDeviceNotReady;  // listed but not usable yet: unauthorized, offline, ...
  if (std::find(serials->begin(), serials->end(), serial) == serials->end()) serials->push_back(std::move(serial));
  return 0;
}

// The line's first word, whatever follows it.
void ParseEvery(const char* start, size_t length, std::vector<std::string>* serials,
                std::vector<std::string>* ignored) {
  if (length > 0 && start[0] == '*') return;  // adb's own messages
  size_t end = 0;
  while (end < length && std::strchr(" \t\r\n", start[end]) == nullptr && start[end] != '\0') ++end;
  if (end == 0) return;
  std::string word(start, end);
  // When start-up messages come first, one of them is skipped as the heading and the real heading
  // arrives here as an ordinary line.
  if (word.find("List") != std::string::npos) {
    if (ignored) ignored->push_back(std::move(word));
    return;
  }
  // Duplicates are kept, unlike in ParseUsable.
  serials->push_back(std::move(word));
}

}  // namespace

int ZelnorCore_Adb_ParseDeviceList(const char* text, size_t size, std::vector<std::string>* serials,
                                   AdbDeviceListRule rule, std::vector<std::string>* ignored) {
  serials->clear();
  if (ignored) ignored->clear();
  int result = 0;
  size_t pos = 0;
  bool heading = true;
  while (pos < size) {
    const char* start = text + pos;
    const char* newline = static_cast<const char*>(std::memchr(start, '\n', size - pos));
    size_t length = newline ? static_cast<size_t>(newline - start) : size - pos;
    // Must come before the CR is trimmed below: "A<TAB>device<CR><LF>" has length 9 and moves pos
    // by 10, while the trimmed length would leave pos on the LF. Without a final newline pos lands
    // exactly on size and the loop ends.
    pos += length + (newline ? 1 : 0);
    if (heading) {
      heading = false;  // "List of devices attached"
      continue;
    }
    if (rule == AdbDeviceListRule::kEveryListed) {
      ParseEvery(start, length, serials, ignored);
      continue;
    }
    // Needed only for this rule, since "device<CR>" would not equal "device"; ParseEvery already
    // ends its word at a CR.
    if (length > 0 && start[length - 1] == '\r') --length;  // CR LF reads as LF
    // One unready device sets the result for the whole list, but reading goes on: A offline and B
    // device give -130 with B in *serials.
    if (ParseUsable(start, length, serials) != 0) result = kAdbDeviceNotReady;
  }
  return result;
}
