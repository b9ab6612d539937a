// nxvdrsvc: our stand-in for the maker's helper service. It takes the user control codes of
// the core on a Unix socket (wire in platform/service/service_wire.h) and keeps the flags
// they set, and it answers the secure desktop's screen requests (nxvdrsvc_screen.h).
//
// Requests for tests on the same socket, one line each, answered "OK 0" or "ERR <error> 4":
//   SECURE-PICTURE <x> <y> <path>   the secure desktop shows the binary PPM (P6) at path, its
//                                   top-left at x,y of the virtual desktop (black elsewhere)
//   SECURE-SCREEN                   the secure desktop is the X screen again (the default)
//   SECURE-ANSWER 0|1               stop / resume answering screen requests
//   SECURE-DELAY <ms>               answer each request this late
//   SECURE-STATUS                   "OK <answered>\nrequests <n> answered <n> refused <n>\n"
// and for the cursor exchange (nxvdrsvc_cursor.h):
//   SECURE-CURSOR <x> <y> <handle> [<flags>]   answer with these values (flags default 1,
//                                   showing); the handle is decimal or 0x-hexadecimal
//   SECURE-CURSOR-HANG              take cursor requests and never answer them
//   SECURE-CURSOR-OFF               answer from the X pointer again (the default)
//   SECURE-CURSOR-STATUS            "OK <answered>\nrequests <n> answered <n> refused <n>\n"
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <string_view>

#include "nxvdrsvc_cursor.h"
#include "nxvdrsvc_screen.h"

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
  std::string OnSecurePicture(std::string_view args);
  std::string OnSecureScreen(std::string_view args);
  std::string OnSecureAnswer(std::string_view args);
  std::string OnSecureDelay(std::string_view args);
  std::string OnSecureStatus(std::string_view args);
  std::string OnSecureCursor(std::string_view args);
  std::string OnSecureCursorHang(std::string_view args);
  std::string OnSecureCursorOff(std::string_view args);
  std::string OnSecureCursorStatus(std::string_view args);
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
  SecureScreen screen_;
  SecureCursor cursor_;
};

}  // namespace nxvdrsvc
