// Test seam of the screen copy: a pause between the check of the root's size and the read of
// the pixels, so that a test can change the layout inside that window. Zero (no pause) unless a
// test sets it; any thread.
#pragma once

#include <chrono>

namespace zelnor::platform {

void SetCaptureReadPauseForTest(std::chrono::milliseconds pause);

}  // namespace zelnor::platform
