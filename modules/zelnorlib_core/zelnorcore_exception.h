// The text of the exception in flight, for log lines written in a catch block.
#pragma once

#include <exception>
#include <string>

// Only inside a catch block.
inline std::string ExceptionText() {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}
