// The server's log writer. Every line goes to "zelnor_log-0.txt" or "zelnor_log-1.txt" in the
// log folder, in UTF-16LE without a byte-order mark: a time stamp, then the message with its
// last character (the "\n" every message ends with) replaced by CR LF. The file is opened and
// closed for each line; failures are ignored. Callable from any thread; nothing is written
// before InitLogFile.
//
// Formats follow the Windows wide-printf conventions ("%s" a wide string, "%S" a narrow one,
// "%ld" 32-bit, ...), as DbgOut's do.
#pragma once

#include <cstddef>
#include <string>

// The server's log folder: "Quorvel/Zelnor Windows Server" in the local application-data folder
// (created when missing), or that relative path alone when there is none.
std::string GetLogFolder();
// Creates the folder (with its parents) and chooses the log file: the first of the two below
// 10 MiB, else the one written longest ago, deleted. Empty files are deleted; the first line
// creates the chosen one again. Returns true. A second call chooses again.
bool InitLogFile(const std::string& folder);
void WriteLog(const wchar_t* format, ...);
// One formatted message of byteCount bytes of UTF-16 text (no terminator counted).
void WriteLogLine(const char16_t* text, size_t byteCount);
// The chosen file's full path; empty before InitLogFile.
std::string LogFileName();
