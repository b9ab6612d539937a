// Cutting one connection's bytes into the tablet's messages (control, HID, and each of the
// Google tunnel's two streams has its own). Bytes come in at any boundary; a message goes out once its header and
// its whole payload are in, as a posted record the receiver owns.
//
// A message_length above kSrvMaxMessageLength is logged and skipped by exactly that length,
// across reads, and what follows is read as usual. There is no resync on the header's first
// bytes: this receiver trusts the length.
//
// One state per connection, used by one thread at a time (the window thread).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "srv_post.h"
#include "velmar/velmar_protocol.h"

// A whole received message: its header and its payload (message_length bytes).
struct SrvPacket final : SrvPosted {
  VELMAR_HEADER header{};
  std::vector<uint8_t> payload;
};

struct SrvMessage {
  UINT message;  // UM_SRV_PACKET_CHKCONNECTION, _REQUEST, _HID_DATA or _NOTIFICATION
  std::unique_ptr<SrvPacket> packet;
};

// The window message a header goes to; 0 for a RESPONSE or an unknown major, which are dropped.
UINT SrvMessageFor(const VELMAR_HEADER& header);

// The log lines of a receiver: the TCP connections' and the tunnel streams' differ. Null:
// that line is not written.
struct SrvReceiveTexts {
  const wchar_t* resumeNote;    // a read starts inside a header
  const wchar_t* resumeCount;   // %d: the header bytes already in
  const wchar_t* shortNote;     // a read ends inside a header
  const wchar_t* shortCount;    // %d: the header bytes in
  const wchar_t* shortByte;     // %d, %02X: each of them
  const wchar_t* tooLong;       // %d: a message_length above the limit
  const wchar_t* port;          // %d: the connection's port
  const wchar_t* rest;          // %d: the bytes of the read left after a dropped message
  const wchar_t* response;      // a RESPONSE from the tablet
  const wchar_t* responseByte;  // %d, %02X: its header bytes
  const wchar_t* unknown;       // any other major
  const wchar_t* unknownByte;   // %d, %02X: its header bytes
};
extern const SrvReceiveTexts kSrvTcpReceiveTexts;
extern const SrvReceiveTexts kSrvTunnelReceiveTexts;

class SrvReceiveState {
 public:
  // port: the connection's port for the log (5112 control, 5115 HID; a tunnel stream's index).
  explicit SrvReceiveState(int port, const SrvReceiveTexts& texts = kSrvTcpReceiveTexts)
      : port_(port), texts_(texts) {}

  // Cuts the bytes, after what earlier calls left over, into whole messages, in order.
  std::vector<SrvMessage> Feed(std::span<const uint8_t> bytes);

  // One read of up to 8192 bytes from fd; posts every message it completes (wParam and lParam
  // 0, the SrvPacket as the record). Returns recv's count: 0 at the end of the stream, -errno
  // on a failure (-EAGAIN when there was nothing to read).
  ssize_t ReceiveAndPost(int fd, SrvWindowPoster& poster);

  // Cuts the bytes as Feed does and posts every message completed, as ReceiveAndPost does.
  void FeedAndPost(std::span<const uint8_t> bytes, SrvWindowPoster& poster);

  // Forgets a message in progress (a new connection).
  void Reset();

  int Port() const { return port_; }

 private:
  enum class Stage { kHeader, kPayload, kSkip };

  // Ends the message in progress; remaining: bytes of this read still to cut.
  void Deliver(size_t remaining, std::vector<SrvMessage>* out);

  void Log(const wchar_t* format, ...) const;

  const int port_;
  const SrvReceiveTexts& texts_;
  Stage stage_ = Stage::kHeader;
  uint8_t header_[VELMAR_HEADER_SIZE] = {};
  size_t headerHave_ = 0;
  std::unique_ptr<SrvPacket> packet_;  // the message whose payload is coming in
  size_t payloadNeed_ = 0;
  uint64_t skipLeft_ = 0;
};
