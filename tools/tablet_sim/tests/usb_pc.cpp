/*
 * Plays the PC's end of the USB link over Unix sockets. ConnectControl comes first, because
 * requests, answers and keep-alives all use that one descriptor; Serve then chains ReadRequest,
 * ConnectPort and Answer. UsbPc owns its descriptors and closes them when destroyed, so callers of
 * Port must not.
 */
#include "usb_pc.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "fake_pc.h"

namespace usb_pc {

TempFolder::TempFolder() {
  char name[] = "/tmp/tsim-usb-XXXXXX";
  // mkdtemp writes the final name over the X's, hence the writable array.
  if (mkdtemp(name) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = name;
}

TempFolder::~TempFolder() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::vector<std::string> TempFolder::Sockets() const {
  std::vector<std::string> names;
  std::error_code error;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(path_, error)) {
    if (entry.is_socket()) names.push_back(std::filesystem::relative(entry.path(), path_).string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

namespace {

int ConnectUnix(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Keeps room for the terminating zero, which the zeroed address supplies because memcpy copies
  // none.
  if (path.size() >= sizeof address.sun_path) return -1;
  std::memcpy(address.sun_path, path.c_str(), path.size());
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

std::vector<uint8_t> AnswerBytes(uint8_t result, int32_t error, uint16_t major) {
  const VELMAR_RESPONSE_RESULT answer{result, error};
  return VelmarBuildPacket(major, VELMAR_MINOR_CONNECT_PORT,
                           std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(&answer), sizeof answer));
}

std::vector<uint8_t> KeepAliveBytes() {
  return {0x01, 0x02, 0x03, 0x00, 0x06, 0x00, 0x05, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00};
}

UsbPc::~UsbPc() {
  CloseControl();
  for (const auto& [port, fd] : ports_) close(fd);
}

bool UsbPc::ConnectControl(int timeoutMs) {
  CloseControl();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  const std::string path = folder_ + "/port-5110";
  // The deadline is checked after a failed try, so even a timeout of 0 makes one attempt.
  while ((control_ = ConnectUnix(path)) < 0) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

void UsbPc::CloseControl() {
  if (control_ >= 0) close(control_);
  control_ = -1;
}

bool UsbPc::ReadRequest(Request* out, int timeoutMs) {
  // 10 header bytes, then port and type of 4 bytes each: F8 13 00 00 at offset 10 loads as 5112.
  out->bytes.assign(18, 0);
  if (!fake_pc::ReadExact(control_, out->bytes.data(), out->bytes.size(), timeoutMs)) return false;
  out->port = VelmarLoad<uint32_t>(out->bytes.data() + 10);
  out->type = VelmarLoad<uint32_t>(out->bytes.data() + 14);
  return true;
}

bool UsbPc::QuietFor(int ms) {
  pollfd pfd{control_, POLLIN, 0};
  // With control_ at -1 poll ignores the entry, so this returns true after the wait. MSG_PEEK
  // below leaves an arrived byte for ReadRequest.
  if (poll(&pfd, 1, ms) == 0) return true;
  // The end of the connection is no request either.
  uint8_t byte;
  return recv(control_, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
}

int UsbPc::ConnectPort(uint16_t port) {
  const int fd = ConnectUnix(folder_ + "/port-" + std::to_string(port));
  if (fd >= 0) {
    // The old connection is closed only once the new one stands; a failed try keeps it.
    if (auto old = ports_.find(port); old != ports_.end()) close(old->second);
    ports_[port] = fd;
  }
  return fd;
}

int UsbPc::Port(uint16_t port) const {
  const auto found = ports_.find(port);
  return found == ports_.end() ? -1 : found->second;
}

bool UsbPc::Answer(uint8_t result, int32_t error) { return Write(AnswerBytes(result, error)); }

bool UsbPc::SendKeepAlive() { return Write(KeepAliveBytes()); }

bool UsbPc::Write(const std::vector<uint8_t>& bytes) { return fake_pc::WriteAll(control_, bytes); }

bool UsbPc::Serve(Request* out) {
  Request request;
  if (!ReadRequest(&request)) return false;
  if (out != nullptr) *out = request;
  // The range check precedes the cast, which would turn 70648 into 5112. Connecting comes before
  // answering, since the tablet rejects a success that has no connection.
  if (request.port > 0xFFFF || ConnectPort(static_cast<uint16_t>(request.port)) < 0) return false;
  return Answer(1, 0);
}

}  // namespace usb_pc
