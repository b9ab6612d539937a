// Runs the fake_usbmuxd program for a test and talks to its control socket.
//   FakeUsbmuxd muxd;
//   ASSERT_EQ(muxd.Start(), 0);
//   muxd.ExportAddress();                      // USBMUXD_SOCKET_ADDRESS=UNIX:<socket> for us
//   int id = muxd.Attach("SERIAL", folder);    // folder holds the device's "port-<N>" sockets
// Start() makes a private temp folder (short, under $TMPDIR or /tmp, as socket paths are
// limited to 107 bytes) for the sockets and the log; Stop() ends the program and removes it.
// Not thread-safe: one test thread drives it.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "fake_program.h"

namespace zelnor::testing {

class FakeUsbmuxd {
 public:
  // program: the fake's executable; empty means the one built beside this library.
  explicit FakeUsbmuxd(std::string program = {});
  ~FakeUsbmuxd() { Stop(); }
  FakeUsbmuxd(const FakeUsbmuxd&) = delete;
  FakeUsbmuxd& operator=(const FakeUsbmuxd&) = delete;

  // Spawns the program and waits (up to 20 s) for its "READY". 0 or a negative errno.
  int Start();
  // SIGTERM, a bounded wait, then SIGKILL; removes the temp folder. Idempotent.
  void Stop();
  bool Running() const { return process_.Running(); }

  const std::string& Dir() const { return dir_; }
  const std::string& SocketPath() const { return socketPath_; }
  const std::string& ControlPath() const { return controlPath_; }
  const std::string& LogPath() const { return logPath_; }
  // "UNIX:<socket path>", the form the usbmuxd clients read.
  std::string Address() const { return "UNIX:" + socketPath_; }
  // Sets USBMUXD_SOCKET_ADDRESS for this process (and the children it starts afterwards).
  void ExportAddress() const;

  // One control line, its one-line answer without the line end; empty when the fake did not
  // answer.
  std::string Command(const std::string& line);
  // The new DeviceID, or -1.
  int Attach(const std::string& serial, const std::string& folder, unsigned productId = 0x12ab,
             unsigned locationId = 0);
  // 0 or -1.
  int Detach(int id);
  // "fault <text>": 0 or -1.
  int Fault(const std::string& text);
  // The "stats" counters by name (listens, listeners, connects, connect0, connect2, connect3, ...).
  std::map<std::string, long long> Stats();

  // Every request the fake received, in order of arrival (all connections), as it came.
  struct Request {
    std::vector<uint8_t> bytes;  // header and payload
    // Its first byte's arrival after its connection's accept. The accept may come late on a
    // loaded machine, so this is never more than the time since the client's connect.
    long long msAfterAccept = 0;
  };
  long long RequestCount();
  std::optional<Request> RequestAt(long long index);

 private:
  std::string program_;
  std::string dir_, socketPath_, controlPath_, logPath_;
  zelnor_test::FakeProgram process_;
};

}  // namespace zelnor::testing
