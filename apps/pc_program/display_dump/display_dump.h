// The display configuration written into the debug log before logs are collected, with one
// record per source and per target kept in two process-wide arrays (display_paths.h). GUI
// thread only.
#pragma once

#include "display/display.h"
#include "display_paths.h"

// Dumps every path of the process's display provider and refills both arrays. TRUE when a
// source has no active path: the device path of its adapter (the first such source) is copied
// into buffer (kQvNameChars units, zero-terminated); untouched when FALSE.
BOOL QVCheckPrimaryHasFreeSources(char16_t* buffer);
// The same on a given provider.
BOOL QVCheckPrimaryHasFreeSources(zelnor::platform::DisplayProvider& provider, char16_t* buffer);

// Writes one path of the query to the log and adds its source and target to the arrays.
void DumpPathInfo(zelnor::platform::DisplayProvider& provider, const zelnor::platform::DisplayConfigPath& path);
