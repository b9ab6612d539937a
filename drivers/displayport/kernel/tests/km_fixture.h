// Shared by the kernel runtime's tests: a fresh kernel per test, and a check that nothing is left.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "km_runtime.h"
#include "nxvdr_km.h"

namespace zelnor::displayport::kernel::testing {

class KernelTest : public ::testing::Test {
 protected:
  void SetUp() override { Reset(); }
  void TearDown() override { Reset(); }

  // Everything released and no recorded error.
  static void ExpectClean() {
    CheckReport r = Checks();
    EXPECT_TRUE(r.Clean()) << r.Text();
  }

  // The recorded errors contain one with this text (and nothing else is left).
  static void ExpectOnlyErrorContaining(const std::string& text) {
    CheckReport r = Checks();
    ASSERT_EQ(r.errors.size(), 1u) << r.Text();
    EXPECT_NE(r.errors[0].find(text), std::string::npos) << r.errors[0];
    r.errors.clear();
    EXPECT_TRUE(r.Clean()) << r.Text();
  }
};

// Polls until pred holds; false after a generous deadline.
inline bool WaitUntil(const std::function<bool()>& pred, std::chrono::milliseconds deadline = std::chrono::seconds(20)) {
  auto end = std::chrono::steady_clock::now() + deadline;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

inline LARGE_INTEGER Relative100ns(int64_t units) {
  LARGE_INTEGER li;
  li.QuadPart = -units;
  return li;
}

}  // namespace zelnor::displayport::kernel::testing
