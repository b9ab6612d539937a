// A log writer that keeps the messages in memory instead of writing the file.
#include "srv_log_capture.h"

#include <cstdarg>
#include <mutex>

#include "dbgout/dbgout_format.h"
#include "srv_log.h"
#include "zelnor/utf16.h"

namespace {

// Stands in for the log writer: WriteLog and WriteLogLine turn each message into UTF-8 and append
// it to one list in memory, which the tests read and clear. The mutex guards that list, so
// messages may come from several threads.
std::mutex g_mutex;
std::vector<std::string> g_messages;

void Keep(std::string message) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_messages.push_back(std::move(message));
}

}  // namespace

bool InitLogFile(const std::string&) { return true; }

void WriteLog(const wchar_t* format, ...) {
  std::vector<wchar_t> text(16384), scratch(16384);
  va_list args;
  va_start(args, format);
  const size_t length = dbgout::FormatWindowsV(text.data(), text.size(), scratch.data(), scratch.size(), format, args);
  va_end(args);
  std::string utf8;
  for (size_t i = 0; i < length; ++i) zelnor::AppendUtf8(static_cast<uint32_t>(text[i]), &utf8);
  Keep(std::move(utf8));
}

void WriteLogLine(const char16_t* text, size_t byteCount) {
  // The count is in bytes, not characters: 8 bytes are 4 UTF-16 units.
  Keep(zelnor::Utf16ToUtf8(std::u16string_view(text, byteCount / sizeof(char16_t))));
}

std::string LogFileName() { return {}; }

std::vector<std::string> CapturedLog() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_messages;
}

void ClearCapturedLog() {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_messages.clear();
}

std::string CapturedLogText() {
  std::string all;
  // Loops over a copy and takes no lock here; CapturedLog locks the mutex itself, and locking it
  // twice on one thread is not allowed.
  for (const std::string& message : CapturedLog()) all += message;
  return all;
}
