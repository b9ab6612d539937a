// Fakes of the entry points of other areas that the UI requests call: each call is recorded
// in order, and each result can be chosen.
#pragma once

#include <string>
#include <vector>

namespace fake_hooks {

void Reset();
std::vector<std::string> Calls();
size_t Count(const std::string& call);
// The named entry point returns result from now on (until Reset).
void SetResult(const std::string& function, int result);

}  // namespace fake_hooks
