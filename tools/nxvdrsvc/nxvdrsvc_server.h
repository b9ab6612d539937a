// nxvdrsvc: our stand-in for the maker's helper service. It takes the user control codes of
// the core on a Unix socket (wire in platform/service/service_wire.h) and keeps the flags
// they set.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <string_view>

namespace nxvdrsvc {

class Server {
 public:
  // Serves on the socket until SIGTERM or SIGINT; the process's exit code.
  int Run(const std::string& socketPath);

  // The reply to one request line (without its '\n').
  std::string Dispatch(std::string_view request);

 private:
  struct Recorded {
    uint32_t code;
    uint64_t ns;  // CLOCK_MONOTONIC
  };

  std::string OnControl(std::string_view args);
  std::string OnHistory(std::string_view args);
  void ServeClient(int fd);

  // Requests by their first word; add new ones here.
  struct Verb {
    const char* name;
    std::string (Server::*handler)(std::string_view args);
  };
  static const Verb kVerbs[];

  // Control codes; add new ones here.
  struct Control {
    uint32_t code;
    const char* what;
    void (*apply)(Server& s);
  };
  static const Control kControls[];

  bool procedureRunning_ = false;
  bool appleDevicesEnabled_ = true;
  std::deque<Recorded> history_;
};

}  // namespace nxvdrsvc
