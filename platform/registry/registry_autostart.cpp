// The Run value "Velmar" mirrored as an XDG autostart entry, so that a desktop session starts
// the program at log-in as Windows does from the Run key.
#include <dbgout/dbgout.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "common/fs_util.h"
#include "registry/registry.h"
#include "registry/registry_files_internal.h"
#include "zelnor/unique_fd.h"
#include "zelnor/utf16.h"

namespace zelnor::platform {
namespace {

bool IsRegularFile(const std::string& path) {
  // stat follows symbolic links, so a link to a program counts as a file. A folder doesn't: with a
  // folder /opt/My on disk, the search for "/opt/My App/run" still goes on.
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The program and its arguments as Windows reads a Run command: a quoted path, or else the
// shortest prefix ending at a blank that names a file (as CreateProcess tries them).
std::vector<std::string> SplitCommandLine(const std::string& line) {
  std::vector<std::string> words;
  size_t pos = 0;
  auto skipBlanks = [&] {
    while (pos < line.size() && (line[pos] == ' ' || line[pos] == '\t')) ++pos;
  };
  skipBlanks();
  if (pos < line.size() && line[pos] == '"') {
    size_t end = line.find('"', pos + 1);
    // An unclosed quote takes the rest of the line as the program.
    if (end == std::string::npos) end = line.size();
    words.push_back(line.substr(pos + 1, end - pos - 1));
    // Steps past the closing quote only when there is one, so pos never goes beyond the line's
    // end.
    pos = end < line.size() ? end + 1 : end;
  } else {
    size_t end = pos;
    size_t chosen = std::string::npos;
    // Tries longer and longer prefixes: for /opt/My App/run -startup first /opt/My, then /opt/My
    // App/run, stopping at the first regular file. The result thus depends on what is on disk at
    // the time of the call.
    while (end <= line.size()) {
      end = line.find_first_of(" \t", end);
      if (end == std::string::npos) end = line.size();
      if (IsRegularFile(line.substr(pos, end - pos))) {
        chosen = end;
        break;
      }
      if (end == line.size()) break;
      // Past this blank, or the next search would find the same one again.
      ++end;
    }
    if (chosen == std::string::npos) {
      // No prefix names a file, so the first word is taken as the program and the rest become
      // arguments.
      chosen = line.find_first_of(" \t", pos);
      if (chosen == std::string::npos) chosen = line.size();
    }
    words.push_back(line.substr(pos, chosen - pos));
    pos = chosen;
  }
  for (;;) {
    skipBlanks();
    if (pos >= line.size()) break;
    size_t end = line.find_first_of(" \t", pos);
    if (end == std::string::npos) end = line.size();
    words.push_back(line.substr(pos, end - pos));
    pos = end;
  }
  return words;
}

// A string value of a desktop file, with its escapes.
std::string Escaped(const std::string& value) {
  std::string escaped;
  for (char c : value) {
    switch (c) {
      case '\\': escaped += "\\\\"; break;
      case '\n': escaped += "\\n"; break;
      case '\t': escaped += "\\t"; break;
      case '\r': escaped += "\\r"; break;
      default: escaped.push_back(c);
    }
  }
  return escaped;
}

// The name a user's start-up list shows for the entry.
struct EntryNameStore {
  std::mutex lock;
  std::string name = kAutostartValueName;
};

EntryNameStore& NameStore() {
  // Built on first use; its lock must be held for each access to the name.
  static EntryNameStore store;
  return store;
}

std::string EntryName() {
  // Returns a copy made under the lock. A reference would let SetAutostartEntryName change the
  // string while another thread reads it.
  std::lock_guard<std::mutex> lock(NameStore().lock);
  return NameStore().name;
}

// One Exec argument: quoted when it holds a reserved character (always for the program),
// '%' doubled as field codes demand, then the string escapes of a desktop file applied.
std::string ExecArgument(const std::string& word, bool forceQuotes) {
  static const char kReserved[] = " \t\n\"'\\><~|&;$*?#()`";
  // An empty word needs quotes too, or it would vanish between the blanks of the Exec line.
  const bool quote = forceQuotes || word.empty() || word.find_first_of(kReserved) != std::string::npos;
  std::string arg;
  if (quote) arg.push_back('"');
  for (char c : word) {
    if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) arg.push_back('\\');
    if (c == '%') arg.push_back('%');
    arg.push_back(c);
  }
  if (quote) arg.push_back('"');
  // This second layer doubles the backslashes added by the loop, since a reader undoes the string
  // escapes before it takes the quoting apart: the program /opt/a$b 5% becomes "/opt/a\$b 5%%" and
  // is written as "/opt/a\\$b 5%%".
  return Escaped(arg);
}

std::u16string StringFromData(const std::vector<uint8_t>& data) {
  std::u16string s;
  for (size_t i = 0; i + 1 < data.size(); i += 2) {
    auto u = static_cast<char16_t>(data[i] | (data[i + 1] << 8));
    if (u == 0) break;  // a terminator, or the end of a REG_MULTI_SZ's first string
    s.push_back(u);
  }
  return s;
}

bool IsRunKey(RegRoot root, std::string_view key) { return root == RegRoot::CurrentUser && key == kRunKey; }

void RemoveEntry() {
  const std::string path = AutostartEntryPath();
  // No usable base folder was found; AutostartEntryPath has logged that already.
  if (path.empty()) return;
  if (::unlink(path.c_str()) == 0) {
    DBGOUT(DBG_GENERAL, DBG_INFO, L"autostart entry %S removed", path.c_str());
  } else if (errno != ENOENT) {
    DBGOUT(DBG_GENERAL, DBG_ERR, L"cannot remove %S: %S", path.c_str(), strerror(errno));
  }
}

void WriteEntry(const std::u16string& commandLine) {
  const std::string path = AutostartEntryPath();
  if (path.empty()) return;
  // A path that isn't empty is absolute, so rfind always finds a slash.
  const std::string folder = path.substr(0, path.rfind('/'));
  if (!MakeDirs(folder, 0700)) {
    DBGOUT(DBG_GENERAL, DBG_ERR, L"cannot create %S: %S", folder.c_str(), strerror(errno));
    return;
  }
  // The temp file lies beside the target because rename can't cross file systems. mkostemp fills
  // in the Xs in place, after which tmp holds the real name.
  std::string tmp = path + ".tmp-XXXXXX";
  UniqueFd fd(::mkostemp(tmp.data(), O_CLOEXEC));
  if (!fd.valid()) {
    DBGOUT(DBG_GENERAL, DBG_ERR, L"cannot create a temp file for %S: %S", path.c_str(), strerror(errno));
    return;
  }
  ::fchmod(fd.get(), 0644);
  const std::string text = AutostartEntryText(commandLine);
  // Each step runs only if the one before succeeded, so a half-written entry never replaces a good
  // one. close is checked because it can still report a write error.
  if (!WriteAll(fd.get(), text) || ::close(fd.release()) != 0 || ::rename(tmp.c_str(), path.c_str()) != 0) {
    DBGOUT(DBG_GENERAL, DBG_ERR, L"cannot write %S: %S", path.c_str(), strerror(errno));
    ::unlink(tmp.c_str());
    return;
  }
  DBGOUT(DBG_GENERAL, DBG_INFO, L"autostart entry %S written", path.c_str());
}

}  // namespace

void SetAutostartEntryName(std::string_view name) {
  std::lock_guard<std::mutex> lock(NameStore().lock);
  NameStore().name = name;
}

std::string AutostartEntryPath() {
  // Per the base directory rules a relative XDG_CONFIG_HOME is ignored.
  const char* config = getenv("XDG_CONFIG_HOME");
  // An empty variable fails this test as well and falls through to HOME.
  if (config && config[0] == '/') return std::string(config) + "/autostart/" + kAutostartValueName + ".desktop";
  const char* home = getenv("HOME");
  if (!home || home[0] != '/') {
    DBGOUT(DBG_GENERAL, DBG_ERR, L"neither XDG_CONFIG_HOME nor HOME is set; no autostart entry");
    return {};
  }
  return std::string(home) + "/.config/autostart/" + kAutostartValueName + ".desktop";
}

std::string AutostartEntryText(std::u16string_view commandLine) {
  std::string line;
  Utf16ToUtf8(commandLine, &line, false);
  std::string exec;
  const std::vector<std::string> words = SplitCommandLine(line);
  for (size_t i = 0; i < words.size(); ++i) {
    if (i) exec.push_back(' ');
    // Only the first word, the program, is quoted in any case: /opt/run -startup gives "/opt/run"
    // -startup.
    exec += ExecArgument(words[i], i == 0);
  }
  // Escaped keeps a line break in the name from starting a new line of the entry.
  return std::string("[Desktop Entry]\n") + "Type=Application\n" + "Name=" + Escaped(EntryName()) + "\n" +
         "Exec=" + exec + "\n" + "X-GNOME-Autostart-enabled=true\n";
}

void MirrorAutostartValue(RegRoot root, std::string_view key, std::string_view name, const RegValue* value) {
  if (!IsRunKey(root, key) || name != kAutostartValueName) return;
  // Null means the value was deleted. A value changed to a type that isn't a string holds no
  // command, so an entry left by an earlier write must go as well.
  if (!value || (value->type != kRegSz && value->type != kRegExpandSz)) {
    RemoveEntry();
    return;
  }
  const std::u16string commandLine = StringFromData(value->data);
  // Also true of data that starts with a zero unit or is shorter than two bytes.
  if (commandLine.empty()) {
    RemoveEntry();
    return;
  }
  WriteEntry(commandLine);
}

void MirrorAutostartKeyDeleted(RegRoot root, std::string_view key) {
  if (root != RegRoot::CurrentUser) return;
  const std::string_view run = kRunKey;
  // Matches the Run key itself or a key above it, whose removal takes the Run key along. The
  // backslash test keeps to whole components: SOFTWARE\Microsoft matches, SOFTWARE\Micro doesn't.
  if (run == key || (run.size() > key.size() && run.substr(0, key.size()) == key && run[key.size()] == '\\')) {
    RemoveEntry();
  }
}

}  // namespace zelnor::platform
