// Internals of the file registry shared with its tests.
#pragma once

#include <memory>
#include <string_view>

#include "registry/registry.h"

namespace zelnor::platform {

// The file registry rooted at a fresh temp folder, removed with the registry.
std::unique_ptr<Registry> CreateSimRegistry();

// Name of a key's values file inside its folder. Key folders never start with '.'.
inline constexpr char kValuesFileName[] = ".values.reg";
inline constexpr char kTempFilePrefix[] = ".values.reg.tmp-";
inline constexpr char kLockFileName[] = ".lock";

// Keeps the autostart entry in step with the Run value after a successful change; `value`
// null when the value was deleted.
void MirrorAutostartValue(RegRoot root, std::string_view key, std::string_view name, const RegValue* value);
void MirrorAutostartKeyDeleted(RegRoot root, std::string_view key);

// Test hook: the next write in this process _exit()s with `exitCode` after its temp file is
// complete and before the rename, as a crash there would. 0 turns it off.
void SetCrashBeforeRenameForTest(int exitCode);

}  // namespace zelnor::platform
