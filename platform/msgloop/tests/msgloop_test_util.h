// A window procedure that records what it gets, and waits on it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <vector>

#include "msgloop/msgloop.h"

namespace zelnor::platform::msgloop {

struct Got {
  uint32_t msg;
  uintptr_t wParam;
  intptr_t lParam;
  bool operator==(const Got&) const = default;
};

class Recorder {
 public:
  WndProc Proc() {
    return [this](uint32_t m, uintptr_t w, intptr_t l) -> intptr_t {
      if (hook_) hook_(m, w, l);
      std::lock_guard<std::mutex> lock(mu_);
      got_.push_back({m, w, l});
      cv_.notify_all();
      return 0;
    };
  }
  // Set before Start.
  std::function<void(uint32_t, uintptr_t, intptr_t)> hook_;

  std::vector<Got> Of(uint32_t msg) {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<Got> out;
    for (const Got& g : got_) {
      if (g.msg == msg) out.push_back(g);
    }
    return out;
  }
  std::vector<Got> All() {
    std::lock_guard<std::mutex> lock(mu_);
    return got_;
  }
  // Waits (generously) until at least n messages of this kind arrived.
  bool WaitCount(uint32_t msg, size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, limit, [&] {
      size_t c = 0;
      for (const Got& g : got_) c += g.msg == msg;
      return c >= n;
    });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Got> got_;
};

}  // namespace zelnor::platform::msgloop
