// The core's log file as a test reads it: lines written after a mark, and polling for a line
// that another thread writes.
#pragma once

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>

namespace core_log {

inline std::string Path() {
  const char* data = std::getenv("XDG_DATA_HOME");
  const char* home = std::getenv("HOME");
  const std::string folder = data && *data ? data : std::string(home ? home : "") + "/.local/share";
  return folder + "/Quorvel/Zelnor Windows Server/Zelnor Windows Server-0.log";
}

inline std::string ReadFrom(std::streamoff offset) {
  std::ifstream file(Path(), std::ios::binary);
  if (!file) return std::string();
  file.seekg(0, std::ios::end);
  const std::streamoff size = file.tellg();
  if (size < offset) offset = 0;  // rotated
  file.seekg(offset);
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// Remembers where the log ends now; Since() is what was written after.
class Mark {
 public:
  Mark() {
    std::ifstream file(Path(), std::ios::binary | std::ios::ate);
    offset_ = file ? static_cast<std::streamoff>(file.tellg()) : 0;
  }
  std::string Since() const { return ReadFrom(offset_); }
  bool Has(const std::string& text) const { return Since().find(text) != std::string::npos; }
  size_t Count(const std::string& text) const {
    const std::string log = Since();
    size_t n = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + text.size())) ++n;
    return n;
  }
  // Polls for a line another thread writes.
  bool WaitFor(const std::string& text, std::chrono::seconds limit = std::chrono::seconds(20)) const {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!Has(text)) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

 private:
  std::streamoff offset_ = 0;
};

}  // namespace core_log
