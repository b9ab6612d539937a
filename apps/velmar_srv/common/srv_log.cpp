// Stand-in until the log writer lands: formats with glibc and writes to stderr.
#include "srv_log.h"

#include <cstdarg>
#include <cstdio>
#include <cwchar>

bool InitLogFile(const std::string&) { return true; }

void WriteLog(const wchar_t* format, ...) {
  wchar_t buf[2048];
  va_list args;
  va_start(args, format);
  vswprintf(buf, sizeof(buf) / sizeof(buf[0]), format, args);
  va_end(args);
  std::fputws(buf, stderr);
}

void WriteLogLine(const char16_t*, size_t) {}

std::string LogFileName() { return {}; }
