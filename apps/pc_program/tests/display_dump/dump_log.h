// The dump's log lines as (function, level, message), read from a LogCapture's text.
#pragma once

#include <string>
#include <vector>

// Splits captured log text at "\r\n" and turns the lines that carry the "[DBG_UI:" tag into
// records of level, function and message, silently skipping lines of another shape.
struct DumpLine {
  std::string function;
  std::string level;
  std::string text;
};

inline std::vector<DumpLine> ParseDumpLog(const std::string& log) {
  std::vector<DumpLine> out;
  size_t start = 0;
  while (start < log.size()) {
    size_t end = log.find("\r\n", start);
    if (end == std::string::npos) end = log.size();
    const std::string line = log.substr(start, end - start);
    start = end + 2;
    if (line.rfind("[DBG_UI:", 0) != 0) continue;
    const size_t lvl = line.find(']');
    const size_t fn = line.find("\t][");
    // If fn was not found, npos + 3 wraps to 2, which is still a valid start; the check below then
    // drops the line.
    const size_t body = line.find("\t] ", fn + 3);
    if (lvl == std::string::npos || fn == std::string::npos || body == std::string::npos) continue;
    DumpLine d;
    d.level = line.substr(8, lvl - 8);
    // Keeps what stands before the ':' after the function name.
    d.function = line.substr(fn + 3, line.find(':', fn + 3) - fn - 3);
    d.text = line.substr(body + 3);
    // Removes one trailing space at most; a trailing "\n" stays.
    if (!d.text.empty() && d.text.back() == ' ') d.text.pop_back();
    out.push_back(d);
  }
  return out;
}
