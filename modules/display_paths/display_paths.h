// The display configuration's paths as a log describes them, and the records of their sources
// and targets. One caller thread at a time (each program's GUI or window thread).
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "display/display.h"
#include "zelnor/display_mode_info.h"

using BOOL = int;

// Where the lines go: the function that writes them, whether the line reports a failure, and
// the text (without a line end; the closing line of a path ends in one "\n").
using DisplayPathLog = std::function<void(const char* function, bool failure, const std::wstring& text)>;

// Each source id and each target id at most once; emptied only by QVCheckPrimaryHasFreeSources.
extern std::vector<__QV_SOURCE_MODE_INFO> g_arrSourceModeInfo;
extern std::vector<__QV_TARGET_MODE_INFO> g_arrTargetModeInfo;

// Writes one path of a query and adds its source and target to the arrays when their ids are
// new. Nothing without the device-information and query functions.
void DumpPathInfo(zelnor::platform::DisplayProvider& provider, const zelnor::platform::DisplayConfigPath& path,
                  const DisplayPathLog& log);
// Empties both arrays and dumps every path (active or not). TRUE when a source has no active
// path: the device path of its adapter (the first such source) is copied into buffer
// (kQvNameChars units, zero-terminated); untouched when FALSE.
BOOL QVCheckPrimaryHasFreeSources(zelnor::platform::DisplayProvider& provider, char16_t* buffer,
                                  const DisplayPathLog& log);
