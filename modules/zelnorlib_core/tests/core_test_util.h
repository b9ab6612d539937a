// Shared by the core's tests.
#pragma once

#include <chrono>
#include <cstdlib>
#include <thread>

#include "service/service.h"

namespace core_test {

// Polls until cond holds; the bound only keeps a broken test from hanging.
template <class Cond>
bool Eventually(Cond cond, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return cond();
}

// The helper service as not installed: start-up and shutdown skip its half-second pauses.
inline void WithoutHelperService() {
  setenv("ZELNOR_SERVICE", "sim", 1);
  zelnor::platform::SimServiceConfigure({.installed = false, .running = false});
}

}  // namespace core_test
