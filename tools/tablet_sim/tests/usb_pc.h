// A stand-in for the PC's USB transport, for the simulator's own tests: it connects to the
// tablet's Unix sockets in a folder, reads the port requests and answers them.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "velmar/velmar_protocol.h"

namespace usb_pc {

// A fresh folder under /tmp (socket paths must stay short), removed with everything in it.
class TempFolder {
 public:
  TempFolder();
  ~TempFolder();
  const std::string& Path() const { return path_; }
  // Names of the entries that are sockets, sorted.
  std::vector<std::string> Sockets() const;

 private:
  std::string path_;
};

struct Request {
  std::vector<uint8_t> bytes;  // as they came, header and body
  uint32_t port = 0;
  uint32_t type = 0;
};

class UsbPc {
 public:
  explicit UsbPc(std::string folder) : folder_(std::move(folder)) {}
  ~UsbPc();
  UsbPc(const UsbPc&) = delete;
  UsbPc& operator=(const UsbPc&) = delete;

  // Connects to port-5110, trying until the tablet listens there.
  bool ConnectControl(int timeoutMs = 10000);
  void CloseControl();
  int Control() const { return control_; }

  bool ReadRequest(Request* out, int timeoutMs = 10000);
  // True when no byte arrives on the control connection for that long (its end is no byte).
  bool QuietFor(int ms);
  // Connects to port-<port>; the connection is kept by port number.
  int ConnectPort(uint16_t port);
  int Port(uint16_t port) const;
  bool Answer(uint8_t result, int32_t error);
  bool SendKeepAlive();
  bool Write(const std::vector<uint8_t>& bytes);

  // Reads one request, connects to its port and answers it with success; the request in *out.
  bool Serve(Request* out = nullptr);

 private:
  std::string folder_;
  int control_ = -1;
  std::map<uint16_t, int> ports_;
};

// The core's answer is a RESPONSE; the server's keeps the request's major 0.
std::vector<uint8_t> AnswerBytes(uint8_t result, int32_t error, uint16_t major = VELMAR_MAJOR_RESPONSE);
std::vector<uint8_t> KeepAliveBytes();

}  // namespace usb_pc
