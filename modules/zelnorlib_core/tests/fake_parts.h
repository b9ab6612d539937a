// Fakes of the parts of the core that start and stop with the frame: each call is recorded
// in order, and any of them can be made to return a chosen result.
#pragma once

#include <string>
#include <vector>

namespace fake_parts {

void Reset();
std::vector<std::string> Calls();
// The named entry point returns result from now on (until Reset).
void SetResult(const std::string& function, long result);
// The fake hidden window: its thread runs until the window is closed.
bool WindowOpen();

}  // namespace fake_parts
