// Internals of the debug log shared by its files and its tests. Not installed, not exported.
#pragma once

#include <string>

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <wchar.h>

#include "dbgout/dbgout_format.h"
#include "zelnor/no_destructor.h"

namespace dbgout {

using zelnor::NoDestructor;  // DbgOut may still be called from other modules' static destructors

// Text slots: 100 of 2048 wide characters (8192 bytes here, wchar_t being 4 bytes).
constexpr int kSlotCount = 100;
constexpr size_t kSlotChars = 2048;
constexpr size_t kSlotBytes = kSlotChars * sizeof(wchar_t);
// A message or a whole line with its " \r\n" end, without the terminator.
constexpr size_t kMaxLineChars = kSlotChars - 1;

// Claims the first free slot in index order; -1 when all are in use.
int ClaimSlot();
void ReleaseSlot(int index);
wchar_t* SlotText(int index);
char* SlotBytes(int index);  // the same storage, kSlotBytes bytes
void FreeAllSlots();

// Holds one claimed slot until it goes out of scope.
class SlotGuard {
public:
    SlotGuard() : index_(ClaimSlot()) {}
    ~SlotGuard() {
        if (index_ >= 0) ReleaseSlot(index_);
    }
    SlotGuard(const SlotGuard&) = delete;
    SlotGuard& operator=(const SlotGuard&) = delete;
    explicit operator bool() const { return index_ >= 0; }
    wchar_t* Text() const { return SlotText(index_); }
    char* Bytes() const { return SlotBytes(index_); }

private:
    int index_;
};

// --- dbgout_text.cpp ---

// Rewrites a format string of the Windows wide printf ("%s" wide, "%S"/"%hs" narrow, "%c" wide char,
// "%C"/"%hc" narrow char, "%I64d", "%ld" 32-bit, ...) for glibc's vswprintf ("%ls" wide, "%s" narrow,
// "%lld", ...). Flags, width and precision stay as they are. The result is always terminated and
// holds only whole conversions; false when the format had to be cut to fit outCount characters.
bool TranslateFormat(const wchar_t* in, wchar_t* out, size_t outCount);

// vswprintf with a glibc format into out (outCount > 0), cut to outCount - 1 characters; narrow
// strings are read as UTF-8 whatever the process locale. Returns the length of the text.
size_t FormatGlibcV(wchar_t* out, size_t outCount, const wchar_t* format, va_list args);
size_t FormatGlibc(wchar_t* out, size_t outCount, const wchar_t* format, ...);

// FormatWindowsV: dbgout/dbgout_format.h.

// UTF-32 to UTF-8 (the "ANSI" copy here); a value that is not a Unicode scalar becomes '?'.
// Stops before a character that would not fit; out is terminated when outSize > 0. Returns bytes.
size_t WideToUtf8(const wchar_t* in, size_t count, char* out, size_t outSize);

// --- dbgout_file.cpp ---

// Appends the time stamp and the line (UTF-8) to the current log file, choosing and rotating the
// file as needed. Called with the log mutex held. A line that cannot be written is lost.
void WriteLineToFile(const char* line, size_t length, const char* subPath, const char* logName,
                     uint64_t maxFileSize);

// Forgets the local application-data folder; the next file line looks it up again.
void ForgetAppDataFolder();

// The folder of the log files for subPath below the local application-data folder, created
// when missing.
bool LogFolder(const std::string& subPath, std::string* out);

}  // namespace dbgout

// For tests: forget the cached local application-data folder (takes the log mutex).
void DlResetFolderCacheForTest();
