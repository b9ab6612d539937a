// The debug log's lines written while a capture is open, as the console shows them (every
// area, up to the given level). One capture at a time per process.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "dbgout/dbgout.h"

namespace zelnor_test {

class LogCapture {
 public:
  explicit LogCapture(uint32_t level = DBG_VERB) {
    DlSetDebugParam(DBG_ALL, level, DBG_NONE);
    ::testing::internal::CaptureStderr();
  }
  ~LogCapture() {
    if (open_) Stop();
  }
  std::string Stop() {
    open_ = false;
    std::string text = ::testing::internal::GetCapturedStderr();
    DlSetDebugParam(DBG_ALL, DBG_NONE, DBG_NONE);
    return text;
  }

 private:
  bool open_ = true;
};

}  // namespace zelnor_test
