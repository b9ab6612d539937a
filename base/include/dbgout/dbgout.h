// Debug log shared by the core library, the tray program and the display control library.
//
// Format strings follow the Windows wide-printf conventions used throughout the system:
// "%s" is a wide string (wchar_t*), "%S" and "%hs" a narrow one (char*), "%c" a wide char,
// "%C"/"%hc" a narrow one. DbgOut translates them for glibc in one place, so callers write
// them exactly as the messages are given. As on Windows, "%ld"/"%lu"/"%lx" are 32-bit; 64-bit
// values take "%I64d"/"%I64u"/"%I64x" (or "%lld"), size_t "%Iu" or "%zu". Narrow strings are read
// as UTF-8. "%n" is not supported (printed as text).
#pragma once

#include <stdint.h>
#include <wchar.h>

#define DBGOUT_API __attribute__((visibility("default")))

// Areas (bit mask; a line belongs to every area whose bit it carries).
#define DBG_GENERAL     0x00000001u
#define DBG_AIR         0x00000002u
#define DBG_USB         0x00000004u
#define DBG_ITUNES      0x00000008u
#define DBG_ADB         0x00000010u
#define DBG_CLIENT      0x00000020u
#define DBG_DISP        0x00000040u
#define DBG_CURSOR      0x00000080u
#define DBG_SOCKET      0x00000100u
#define DBG_HID         0x00000200u
#define DBG_APPLICATION 0x00000400u
#define DBG_SOUND       0x00000800u
#define DBG_GOOGLE      0x00001000u
#define DBG_SDK         0x00002000u
#define DBG_UI          0x00004000u
#define DBG_ALL         0xFFFFFFFFu

// Levels (smaller is more severe).
#define DBG_NONE  0u
#define DBG_ERR   1u
#define DBG_WARN  2u
#define DBG_TRACE 3u
#define DBG_INFO  4u
#define DBG_VERB  5u

// File level that writes exactly the lines whose file flag is 1.
#define DBG_FILE_LEVEL_FLAGGED 0x10000u

#define DBG_MAX_FILE_SIZE 10485760u

#ifdef __cplusplus
extern "C" {
#endif

// Writes one line; true when a line was formatted, false when it was filtered out or no
// text slot was free.
DBGOUT_API bool DbgOut(uint32_t area, uint32_t level, const char* function, int line,
                       unsigned char fileFlag, const wchar_t* format, ...);
DBGOUT_API void DlSetDebugParamProjectName(const char* name);
DBGOUT_API void DlSetDebugParamLogName(const char* name);

#ifdef __cplusplus
}
#endif

// Apply settings (area mask, console level, file level): restores empty names to their
// defaults, sets the maximum file size and frees every text slot. Not exported.
void DlSetDebugParam(uint32_t areas, uint32_t consoleLevel, uint32_t fileLevel);

#ifdef __cplusplus
#include <string>
// The folder the log files go to (the local application-data folder and the log's sub-path),
// created when missing. False when it cannot be had. Not exported.
bool DlGetLogFolder(std::string* folder);
#endif

// Convenience for this system's own code: the function name and line are filled in.
#define DBGOUT(area, level, ...) DbgOut((area), (level), __func__, __LINE__, 0, __VA_ARGS__)
#define DBGOUT_FN(area, level, fn, ...) DbgOut((area), (level), (fn), __LINE__, 0, __VA_ARGS__)
