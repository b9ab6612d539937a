// Internals of the file registry shared with its tests.
#pragma once

#include <memory>

#include "registry/registry.h"

namespace zelnor::platform {

// The file registry rooted at a fresh temp folder, removed with the registry.
std::unique_ptr<Registry> CreateSimRegistry();

// Name of a key's values file inside its folder. Key folders never start with '.'.
inline constexpr char kValuesFileName[] = ".values.reg";
inline constexpr char kTempFilePrefix[] = ".values.reg.tmp-";
inline constexpr char kLockFileName[] = ".lock";

// Test hook: the next write in this process _exit()s with `exitCode` after its temp file is
// complete and before the rename, as a crash there would. 0 turns it off.
void SetCrashBeforeRenameForTest(int exitCode);

}  // namespace zelnor::platform
