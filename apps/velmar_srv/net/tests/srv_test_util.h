// What the server's network tests share: a window that records what is posted to it, and the
// log lines written meanwhile.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "srv_log.h"
#include "srv_post.h"

namespace srv_test {

// Reads exactly size bytes; false when the peer closed or failed first.
inline bool ReadAll(int fd, uint8_t* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::read(fd, data, size);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// The log goes to the test's sandbox.
inline const bool kLogFileReady = [] {
  const char* sandbox = std::getenv("ZELNOR_TEST_SANDBOX");
  return InitLogFile(std::string(sandbox ? sandbox : "/tmp") + "/log");
}();

// The main window as the workers see it: it keeps every message posted to it.
class RecordingPoster : public SrvWindowPoster {
 public:
  struct Posted {
    UINT message;
    std::unique_ptr<SrvPosted> record;
    WPARAM wParam = 0;
    LPARAM lParam = 0;
  };

  bool PostMessage(UINT message, WPARAM wParam, LPARAM lParam, std::unique_ptr<SrvPosted> record) override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      posted_.push_back({message, std::move(record), wParam, lParam});
    }
    changed_.notify_all();
    return true;
  }

  size_t Count(UINT message) const {
    std::lock_guard<std::mutex> lock(mu_);
    size_t n = 0;
    for (const Posted& p : posted_) n += p.message == message;
    return n;
  }

  // True once `count` messages of that number have come; false when they have not in 10 s.
  bool WaitFor(UINT message, size_t count) const {
    std::unique_lock<std::mutex> lock(mu_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] {
      size_t n = 0;
      for (const Posted& p : posted_) n += p.message == message;
      return n >= count;
    });
  }

  std::vector<Posted> Take() {
    std::lock_guard<std::mutex> lock(mu_);
    return std::exchange(posted_, {});
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  std::vector<Posted> posted_;
};

// The server's log lines written while it is open, wherever the log writer puts them (the
// log file once one is chosen, else the standard error).
class LogCapture {
 public:
  LogCapture() : file_(LogFileName()), offset_(Size(file_)) { ::testing::internal::CaptureStderr(); }
  ~LogCapture() {
    if (open_) Stop();
  }
  std::string Stop() {
    open_ = false;
    std::string text = ::testing::internal::GetCapturedStderr();
    if (!file_.empty()) {
      std::ifstream in(file_, std::ios::binary);
      in.seekg(static_cast<std::streamoff>(offset_));
      const std::string utf16((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      // The lines are UTF-16LE; what the tests look for is ASCII.
      for (size_t i = 0; i + 1 < utf16.size(); i += 2) {
        if (utf16[i + 1] == 0) text += utf16[i];
      }
    }
    return text;
  }

 private:
  static size_t Size(const std::string& path) {
    if (path.empty()) return 0;
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    return in ? static_cast<size_t>(in.tellg()) : 0;
  }

  const std::string file_;
  const size_t offset_;
  bool open_ = true;
};

}  // namespace srv_test
