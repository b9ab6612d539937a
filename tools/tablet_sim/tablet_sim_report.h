// How the simulator's objects report (not part of its API): lines go to the caller's log
// function, and failures and protocol violations are kept for the caller to read back.
#pragma once

#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace tablet_sim {

// To the caller's function, or to stderr under `tag` when there is none. A function that
// throws must not take the calling thread (often a reader) down.
inline void EmitLine(const std::function<void(const std::string& line)>& sink, const char* tag,
                     const std::string& line) {
  try {
    if (sink) {
      sink(line);
    } else {
      std::fprintf(stderr, "%s: %s\n", tag, line.c_str());
    }
  } catch (...) {
  }
}

// Keeps "function: text" as the last error, under the owner's mutex; returns the line to log.
inline std::string RecordFailure(std::mutex& mutex, std::string& lastError, const char* function,
                                 const std::string& text) {
  const std::string line = std::string(function) + ": " + text;
  std::lock_guard lock(mutex);
  lastError = line;
  return line;
}

// Keeps a violation and makes it the last error, under the owner's mutex; returns the line to log.
inline std::string RecordViolation(std::mutex& mutex, std::string& lastError, std::vector<std::string>& violations,
                                   const std::string& text) {
  const std::string line = "protocol violation: " + text;
  std::lock_guard lock(mutex);
  violations.push_back(text);
  lastError = line;
  return line;
}

}  // namespace tablet_sim
