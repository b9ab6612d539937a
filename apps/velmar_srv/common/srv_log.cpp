// The server's log writer: the choice between its two files, and the stamped append of a line.
#include "srv_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <new>
#include <vector>

#include "dbgout/dbgout_format.h"
#include "zelnor/no_destructor.h"
#include "zelnor/unique_fd.h"
#include "zelnor/utf16.h"

namespace {

using zelnor::platform::UniqueFd;

constexpr off_t kMaxLogBytes = 10485760;  // 10 MiB
constexpr int kLogFiles = 2;
// A message longer than this many characters is cut.
constexpr size_t kMaxMessageChars = size_t{1} << 22;

struct LogState {
  // Serialises the open-append-close of each line and the choice of the file. Innermost: no
  // other lock is taken while it is held.
  std::mutex mutex;
  std::string fileName;
};

// Worker threads may still log while statics are destroyed at exit.
LogState& State() {
  static zelnor::NoDestructor<LogState> state;
  return state.Get();
}

std::string FileNameAt(const std::string& folder, int index) {
  return folder + "/zelnor_log-" + std::to_string(index) + ".txt";
}

bool WrittenEarlier(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

std::string ChooseLogFile(const std::string& folder) {
  struct Probe {
    std::string name;
    bool opened = false;
    struct stat st {};
  };
  Probe files[kLogFiles];
  int chosen = -1;
  int oldest = -1;
  for (int i = 0; i < kLogFiles; ++i) {
    Probe& f = files[i];
    f.name = FileNameAt(folder, i);
    UniqueFd fd(::open(f.name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    f.opened = fd.valid() && ::fstat(fd.get(), &f.st) == 0;
    // One that cannot be opened counts as empty and is never chosen.
    if (!f.opened) continue;
    if (chosen < 0 && f.st.st_size < kMaxLogBytes) chosen = i;
    if (oldest < 0 || WrittenEarlier(f.st.st_mtim, files[oldest].st.st_mtim)) oldest = i;
  }
  if (chosen < 0) {
    if (oldest < 0) return files[0].name;  // no file at all: every line fails to open
    ::unlink(files[oldest].name.c_str());
    return files[oldest].name;
  }
  // No empty log file stays behind; the first line creates the chosen one again.
  for (const Probe& f : files) {
    if (f.opened && f.st.st_size == 0) ::unlink(f.name.c_str());
  }
  return files[chosen].name;
}

void WriteAllBytes(int fd, const uint8_t* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
}

// The formatted message as UTF-16, or nothing when memory runs out. The buffer grows until the
// text fits, since glibc cannot tell a message's length beforehand.
bool FormatLogMessage(const wchar_t* format, va_list args, std::u16string* out) {
  try {
    const size_t formatChars = format ? wcslen(format) : 0;
    std::vector<wchar_t> scratch(2 * formatChars + 1);
    std::vector<wchar_t> text;
    size_t length = 0;
    for (size_t chars = 512;; chars *= 2) {
      text.assign(chars, L'\0');
      va_list copy;
      va_copy(copy, args);
      length = dbgout::FormatWindowsV(text.data(), chars, scratch.data(), scratch.size(), format, copy);
      va_end(copy);
      if (length < chars - 1 || chars >= kMaxMessageChars) break;
    }
    out->clear();
    out->reserve(length);
    for (size_t i = 0; i < length; ++i) {
      uint32_t c = static_cast<uint32_t>(text[i]);
      if (c > 0x10FFFF || zelnor::IsHighSurrogate(c) || zelnor::IsLowSurrogate(c)) c = zelnor::kReplacementChar;
      zelnor::AppendUtf16(c, out);
    }
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

}  // namespace

bool InitLogFile(const std::string& folder) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  LogState& s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.fileName = ChooseLogFile(folder);
  return true;
}

void WriteLog(const wchar_t* format, ...) {
  std::u16string message;
  va_list args;
  va_start(args, format);
  const bool formatted = FormatLogMessage(format, args, &message);
  va_end(args);
  if (formatted) WriteLogLine(message.data(), message.size() * sizeof(char16_t));
}

void WriteLogLine(const char16_t* text, size_t byteCount) {
  struct timespec now {};
  struct tm local {};
  clock_gettime(CLOCK_REALTIME, &now);
  localtime_r(&now.tv_sec, &local);
  char stamp[64];
  const int stampLength = snprintf(stamp, sizeof stamp, "[%04d-%02d-%02d %02d:%02d:%02d:%03d]",
                                   local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                                   local.tm_min, local.tm_sec, static_cast<int>(now.tv_nsec / 1000000));
  // The message's last character, the "\n", becomes CR LF.
  const size_t units = text ? byteCount / sizeof(char16_t) : 0;
  const size_t kept = units > 0 ? units - 1 : 0;
  std::vector<uint8_t> line;
  try {
    line.reserve((static_cast<size_t>(stampLength) + kept + 2) * 2);
    zelnor::AppendUtf16Le(std::u16string(stamp, stamp + stampLength), &line);
    zelnor::AppendUtf16Le(std::u16string_view(text, kept), &line);
    zelnor::AppendUtf16Le(u"\r\n", &line);
  } catch (const std::bad_alloc&) {
    return;
  }

  LogState& s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (s.fileName.empty()) return;
  UniqueFd fd(::open(s.fileName.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
  if (fd.valid()) WriteAllBytes(fd.get(), line.data(), line.size());
}

std::string LogFileName() {
  LogState& s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.fileName;
}
