/*
 * Turns the log file back into messages that tests can compare. The bytes are decoded from
 * UTF-16LE, cut into lines and freed of their stamps. A watch remembers the number of lines at its
 * start and rereads the whole file at each question.
 */
#include "srv_log_reader.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <regex>

#include "srv_log.h"
#include "zelnor/utf16.h"

namespace srv_test {

std::string ReadLogBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<std::string> ReadLogLines(const std::string& path) {
  const std::string bytes = ReadLogBytes(path);
  const std::u16string text = zelnor::Utf16FromLeBytes(bytes.data(), bytes.size());
  std::vector<std::string> lines;
  for (size_t pos = 0; pos < text.size();) {
    size_t end = text.find(u"\r\n", pos);
    if (end == std::u16string::npos) end = text.size();
    lines.push_back(zelnor::Utf16ToUtf8(std::u16string_view(text).substr(pos, end - pos)));
    // After a last line without CR LF this lies past the end, which stops the loop.
    pos = end + 2;
  }
  return lines;
}

std::string MessageOf(const std::string& line) {
  static const std::regex kStamp(R"(^\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d:\d{3}\])");
  std::smatch m;
  return std::regex_search(line, m, kStamp) ? line.substr(m.length(0)) : line;
}

// path_ must stay declared before start_, because members are initialised in that order.
SrvLogWatch::SrvLogWatch() : path_(LogFileName()), start_(ReadLogLines(path_).size()) {}

std::vector<std::string> SrvLogWatch::Messages() const {
  std::vector<std::string> lines = ReadLogLines(path_);
  std::vector<std::string> messages;
  // A file that has become shorter since the start gives no messages.
  for (size_t i = std::min(start_, lines.size()); i < lines.size(); ++i) messages.push_back(MessageOf(lines[i]));
  return messages;
}

bool SrvLogWatch::Saw(const std::string& message) const {
  const std::vector<std::string> messages = Messages();
  return std::find(messages.begin(), messages.end(), message) != messages.end();
}

}  // namespace srv_test
