// Debug log: settings, text slots and DbgOut.
#include "dbgout/dbgout.h"

#include "dbgout_internal.h"

#include <errno.h>
#include <stdarg.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>

#include "zelnor/utf16.h"

namespace dbgout {
namespace {

constexpr const char* kDefaultName = "Zelnor Windows Server";
constexpr const char* kDefaultSubPath = "Quorvel/Zelnor Windows Server";

struct Settings {
    // Read before the log mutex is taken (the filter of DbgOut), hence atomic.
    std::atomic<uint32_t> areas{0};
    std::atomic<uint32_t> consoleLevel{0};
    std::atomic<uint32_t> fileLevel{0};

    // The log mutex serialises all of DbgOut and guards everything below. It is the innermost lock
    // of the system: nothing else is taken while it is held.
    std::mutex mutex;
    uint64_t maxFileSize = DBG_MAX_FILE_SIZE;
    std::string projectName;
    std::wstring projectNameWide;
    std::string subPath = kDefaultSubPath;
    std::string logName;
};

Settings& State() {
    static NoDestructor<Settings> settings;
    return settings.Get();
}

void RebuildWideProjectName(Settings& s) { s.projectNameWide = zelnor::Utf8ToWide(s.projectName); }

wchar_t g_slotText[kSlotCount][kSlotChars];
std::atomic<int> g_slotUsed[kSlotCount];

const char* AreaName(uint32_t area) {
    switch (area) {
    case DBG_GENERAL: return "DBG_GENERAL";
    case DBG_AIR: return "DBG_AIR";
    case DBG_USB: return "DBG_USB";
    case DBG_ITUNES: return "DBG_ITUNES";
    case DBG_ADB: return "DBG_ADB";
    case DBG_CLIENT: return "DBG_CLIENT";
    case DBG_DISP: return "DBG_DISP";
    case DBG_CURSOR: return "DBG_CURSOR";
    case DBG_SOCKET: return "DBG_SOCKET";
    case DBG_HID: return "DBG_HID";
    case DBG_APPLICATION: return "DBG_APPLICATION";
    case DBG_SOUND: return "DBG_SOUND";
    case DBG_GOOGLE: return "DBG_GOOGLE";
    case DBG_SDK: return "DBG_SDK";
    case DBG_UI: return "DBG_UI";
    case DBG_ALL: return "DBG_ALL";
    default: return "DBG_AREA_UNKNOWN";
    }
}

const char* LevelName(uint32_t level) {
    switch (level) {
    case DBG_NONE: return "DBG_NONE";
    case DBG_ERR: return "DBG_ERR";
    case DBG_WARN: return "DBG_WARN";
    case DBG_TRACE: return "DBG_TRACE";
    case DBG_INFO: return "DBG_INFO";
    case DBG_VERB: return "DBG_VERB";
    default: return "DBG_LEVEL_UNKNOWN";
    }
}

void WriteToStderr(const char* text, size_t length) {
    while (length > 0) {
        const ssize_t n = write(STDERR_FILENO, text, length);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        text += n;
        length -= static_cast<size_t>(n);
    }
}

bool WriteLine(Settings& s, uint32_t area, uint32_t level, const char* function, int sourceLine,
               bool toConsole, bool toFile, const wchar_t* format, va_list args) {
    std::lock_guard<std::mutex> lock(s.mutex);

    SlotGuard message;
    if (!message) return false;
    SlotGuard line;  // first the translated format, then the line
    if (!line) return false;
    const size_t messageLen =
        FormatWindowsV(message.Text(), kSlotChars, line.Text(), kSlotChars, format, args);

    // "[%S:%S][%s:p%d:t%d\t][%S:%d\t] %s \r\n" in the Windows notation. The message is cut so
    // that the whole line fits and always keeps its end; a cut end glued the next line onto it.
    static const wchar_t kEnd[] = L" \r\n";
    constexpr size_t kEndLen = 3;
    wchar_t* text = line.Text();
    const size_t prefixLen =
        FormatGlibc(text, kMaxLineChars - kEndLen + 1, L"[%s:%s][%ls:p%d:t%d\t][%s:%d\t] ",
                    AreaName(area), LevelName(level),
                    s.projectNameWide.empty() ? L"empty" : s.projectNameWide.c_str(),
                    static_cast<int>(getpid()), static_cast<int>(gettid()),
                    function ? function : "", sourceLine);
    const size_t room = kMaxLineChars - kEndLen - prefixLen;
    const size_t bodyLen = messageLen < room ? messageLen : room;
    wmemcpy(text + prefixLen, message.Text(), bodyLen);
    wmemcpy(text + prefixLen + bodyLen, kEnd, kEndLen + 1);
    const size_t lineLen = prefixLen + bodyLen + kEndLen;

    if (toConsole || toFile) {
        // The "ANSI" copy; at most 4 bytes per character, so a whole line always fits a slot.
        SlotGuard utf8;
        if (utf8) {
            const size_t bytes = WideToUtf8(text, lineLen, utf8.Bytes(), kSlotBytes);
            if (toConsole) WriteToStderr(utf8.Bytes(), bytes);
            if (toFile)
                WriteLineToFile(utf8.Bytes(), bytes, s.subPath.c_str(), s.logName.c_str(),
                                s.maxFileSize);
        }
    }
    return true;
}

}  // namespace

int ClaimSlot() {
    for (int i = 0; i < kSlotCount; ++i) {
        int expected = 0;
        if (g_slotUsed[i].compare_exchange_strong(expected, 1, std::memory_order_acquire))
            return i;
    }
    return -1;
}

void ReleaseSlot(int index) { g_slotUsed[index].store(0, std::memory_order_release); }

wchar_t* SlotText(int index) { return g_slotText[index]; }

char* SlotBytes(int index) { return reinterpret_cast<char*>(g_slotText[index]); }

void FreeAllSlots() {
    for (auto& used : g_slotUsed) used.store(0, std::memory_order_release);
}

}  // namespace dbgout

using dbgout::State;

extern "C" bool DbgOut(uint32_t area, uint32_t level, const char* function, int line,
                       unsigned char fileFlag, const wchar_t* format, ...) {
    auto& s = State();
    const uint32_t consoleLevel = s.consoleLevel.load(std::memory_order_relaxed);
    const uint32_t fileLevel = s.fileLevel.load(std::memory_order_relaxed);
    if ((area & s.areas.load(std::memory_order_relaxed)) == 0 ||
        (level > consoleLevel && level > fileLevel))
        return false;
    const bool toConsole = level <= consoleLevel;
    const bool toFile =
        fileLevel == DBG_FILE_LEVEL_FLAGGED ? fileFlag == 1 : level <= fileLevel;

    // Callers log on their error paths and then read errno; mkdir, open and friends must not
    // change it under them.
    const int savedErrno = errno;
    va_list args;
    va_start(args, format);
    bool written = false;
    try {
        written = dbgout::WriteLine(s, area, level, function, line, toConsole, toFile, format, args);
    } catch (...) {
        // Logging never fails its caller; the line is lost.
        written = false;
    }
    va_end(args);
    errno = savedErrno;
    return written;
}

// The settings take the log mutex so that a line being written never sees a name half replaced.
extern "C" void DlSetDebugParamProjectName(const char* name) {
    try {
        auto& s = State();
        std::lock_guard<std::mutex> lock(s.mutex);
        if (name) s.projectName = name;
        dbgout::RebuildWideProjectName(s);
    } catch (...) {
    }
}

extern "C" void DlSetDebugParamLogName(const char* name) {
    try {
        auto& s = State();
        std::lock_guard<std::mutex> lock(s.mutex);
        if (name)
            s.logName = name;
        else if (s.logName.empty())
            s.logName = dbgout::kDefaultName;
    } catch (...) {
    }
}

void DlSetDebugParam(uint32_t areas, uint32_t consoleLevel, uint32_t fileLevel) {
    auto& s = State();
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        if (s.projectName.empty()) s.projectName = dbgout::kDefaultName;
        dbgout::RebuildWideProjectName(s);
        if (s.subPath.empty()) s.subPath = dbgout::kDefaultSubPath;
        if (s.logName.empty()) s.logName = dbgout::kDefaultName;
        s.maxFileSize = DBG_MAX_FILE_SIZE;
        dbgout::FreeAllSlots();
    }
    s.areas.store(areas, std::memory_order_relaxed);
    s.consoleLevel.store(consoleLevel, std::memory_order_relaxed);
    s.fileLevel.store(fileLevel, std::memory_order_relaxed);
}

bool DlGetLogFolder(std::string* folder) {
    if (folder == nullptr) return false;
    std::string subPath;
    {
        auto& s = State();
        std::lock_guard<std::mutex> lock(s.mutex);
        subPath = s.subPath.empty() ? dbgout::kDefaultSubPath : s.subPath;
    }
    return dbgout::LogFolder(subPath, folder);
}

void DlResetFolderCacheForTest() {
    auto& s = State();
    std::lock_guard<std::mutex> lock(s.mutex);
    dbgout::ForgetAppDataFolder();
}
