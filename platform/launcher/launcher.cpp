// xdg-open through platform/process, or the recorder of the sim backend.
#include "launcher/launcher.h"

#include <dbgout/dbgout.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <mutex>

#include "common/platform_env.h"
#include "process/process.h"
#include "zelnor/no_destructor.h"

namespace zelnor::platform::launcher {
namespace {

struct SimState {
  std::mutex mu;  // guards the fields below; a leaf lock
  bool active = false;
  std::vector<std::string> opened;
  int result = 0;
};

SimState& Sim() {
  static NoDestructor<SimState> state;
  return state.Get();
}

bool UseSim() {
  static const bool fromEnv = ChooseBackend("LAUNCHER") == Backend::Sim;
  SimState& s = Sim();
  std::lock_guard<std::mutex> lock(s.mu);
  if (fromEnv) s.active = true;
  return s.active;
}

}  // namespace

namespace {

// The sim's record of a target or a command; false when the real backend runs. It says on
// stderr what it did, so that a demo's reader knows nothing was opened.
bool RecordInSim(const std::string& what, int* result) {
  if (!UseSim()) return false;
  SimState& s = Sim();
  std::lock_guard<std::mutex> lock(s.mu);
  s.opened.push_back(what);
  *result = s.result;
  std::fprintf(stderr, "launcher (sim): recorded %s, nothing opened\n", what.c_str());
  return true;
}

// Starts program with args, not waited for: it may stay until what it started ends. A later
// start or ReapLeftovers reaps it.
int Start(const std::string& program, std::vector<std::string> args) {
  // Programs started earlier that have ended since.
  process::ReapLeftovers();
  process::SpawnOptions options;
  options.program = program;
  options.args = std::move(args);
  process::Child child;
  const int r = process::Spawn(options, &child);
  if (r != 0) {
    DBGOUT(DBG_GENERAL, DBG_ERR, L"cannot start %hs: %d", program.c_str(), r);
    return r;
  }
  DBGOUT(DBG_GENERAL, DBG_INFO, L"started %hs (pid %d)", program.c_str(), static_cast<int>(child.Pid()));
  return 0;
}

}  // namespace

int Open(const std::string& target) {
  if (target.empty()) {
    DBGOUT(DBG_GENERAL, DBG_ERR, L"nothing to open");
    return -EINVAL;
  }
  int result = 0;
  if (RecordInSim(target, &result)) return result;
  const std::string opener = process::FindOnPath("xdg-open");
  if (opener.empty()) {
    DBGOUT(DBG_GENERAL, DBG_ERR, L"xdg-open is not installed; cannot open %hs", target.c_str());
    return -ENOENT;
  }
  return Start(opener, {target});
}

int Run(const std::vector<std::string>& argv) {
  if (argv.empty() || argv[0].empty()) {
    DBGOUT(DBG_GENERAL, DBG_ERR, L"no program to run");
    return -EINVAL;
  }
  std::string line;
  for (const std::string& word : argv) line += (line.empty() ? "" : " ") + word;
  int result = 0;
  if (RecordInSim(line, &result)) return result;
  std::string program = argv[0];
  if (program.find('/') == std::string::npos) program = process::FindOnPath(program);
  if (program.empty() || !process::IsExecutable(program)) {
    DBGOUT(DBG_GENERAL, DBG_ERR, L"%hs is not found", argv[0].c_str());
    return -ENOENT;
  }
  return Start(program, std::vector<std::string>(argv.begin() + 1, argv.end()));
}

void UseSimLauncher() {
  SimState& s = Sim();
  std::lock_guard<std::mutex> lock(s.mu);
  s.active = true;
}

std::vector<std::string> SimOpened() {
  SimState& s = Sim();
  std::lock_guard<std::mutex> lock(s.mu);
  return s.opened;
}

void ClearSimOpened() {
  SimState& s = Sim();
  std::lock_guard<std::mutex> lock(s.mu);
  s.opened.clear();
}

void SetSimResult(int result) {
  SimState& s = Sim();
  std::lock_guard<std::mutex> lock(s.mu);
  s.active = true;
  s.result = result;
}

namespace {
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
}  // namespace

bool SplitCommandWords(const std::string& text, std::vector<std::string>* words) {
  if (!words) return false;
  words->clear();
  std::vector<std::string> out;
  std::string word;
  bool inWord = false;  // a word has begun, even an empty one ('')
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (IsBlank(c)) {
      if (inWord) out.push_back(std::move(word));
      word.clear();
      inWord = false;
      continue;
    }
    inWord = true;
    if (c == '\'') {
      const size_t close = text.find('\'', i + 1);
      if (close == std::string::npos) return false;
      word.append(text, i + 1, close - i - 1);
      i = close;
    } else if (c == '"') {
      for (++i;; ++i) {
        if (i >= text.size()) return false;
        if (text[i] == '"') break;
        if (text[i] == '\\' && i + 1 < text.size() && (text[i + 1] == '"' || text[i + 1] == '\\')) ++i;
        word += text[i];
      }
    } else if (c == '\\') {
      if (++i >= text.size()) return false;
      word += text[i];
    } else {
      word += c;
    }
  }
  if (inWord) out.push_back(std::move(word));
  *words = std::move(out);
  return true;
}

}  // namespace zelnor::platform::launcher
