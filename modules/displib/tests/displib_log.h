// The library's own log file, read by the tests: the lines written since a mark.
#pragma once

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace displib_test {

inline std::string LogPath() {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  return std::string(xdg ? xdg : "/tmp") + "/Quorvel/Zelnor Windows Server/NXVDRDispLib-0.log";
}

class LogMark {
 public:
  LogMark() : start_(Read().size()) {}
  std::string Since() const {
    std::string all = Read();
    return all.size() >= start_ ? all.substr(start_) : all;
  }

 private:
  static std::string Read() {
    std::ifstream in(LogPath(), std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }
  size_t start_;
};

}  // namespace displib_test
