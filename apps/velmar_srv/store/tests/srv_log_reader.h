// Reading the server's log in tests: its UTF-16LE lines, and the messages written since a point.
#pragma once

#include <string>
#include <vector>

namespace srv_test {

// The file's bytes; empty when it cannot be read.
std::string ReadLogBytes(const std::string& path);
// Its lines in UTF-8 without their CR LF; a last line without CR LF is kept as it is.
std::vector<std::string> ReadLogLines(const std::string& path);
// A line's message: the line without its stamp "[YYYY-MM-DD hh:mm:ss:mmm]"; the whole line when
// it does not start with one.
std::string MessageOf(const std::string& line);

// The messages the current log file (LogFileName) gets after the watch starts.
class SrvLogWatch {
 public:
  SrvLogWatch();
  std::vector<std::string> Messages() const;
  // Whether one of them is exactly `message` (without its "\n").
  bool Saw(const std::string& message) const;

 private:
  std::string path_;
  size_t start_;
};

}  // namespace srv_test
