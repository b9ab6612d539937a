/*
 * Turns a connection's byte stream into posted window messages. Bytes enter through
 * ReceiveAndPost, which reads a socket, or FeedAndPost, which takes them from the caller. Both end
 * in Feed, a three-stage machine (header, payload, skip) whose position survives between calls, so
 * a message may be spread over several reads. Deliver ends a message by choosing its window
 * message with SrvMessageFor, or logs and drops it. Reset must run before bytes of a new
 * connection are fed, or they would be taken as the rest of the old message.
 */
#include "srv_receive.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <cwchar>

#include "srv_log.h"
#include "velmar/velmar_srv_records.h"

// The entries are matched to the fields of SrvReceiveTexts by position only. Two swapped lines
// still compile, but a format would then meet arguments meant for another one.
const SrvReceiveTexts kSrvTcpReceiveTexts = {
    L"[CVelmar_SrvDlg::OnReceive] WARNNING : m_iRemainDataSize < 10 or m_iRemainDataSize > 0.\n",
    L"[CVelmar_SrvDlg::OnReceive] WARNNING : m_iRemainDataSize : %d.\n",
    L"[CVelmar_SrvDlg::OnReceive] WARNNING : recieved data byte is smaller than 10 bytes.\n",
    L"[CVelmar_SrvDlg::OnReceive] WARNNING : ulRevLength = %d\n",
    L"[CVelmar_SrvDlg::OnReceive] WARNNING : pRevBuffer[%d] = %02X\n",
    L"[CVelmar_SrvDlg::OnReceive] ERROR : header->message_length is %d\n",
    L"[CVelmar_SrvDlg::OnReceive] ERROR : Socket Port Num : %d.\n",
    L"[CVelmar_SrvDlg::OnReceive] ERROR : ulRevLength = %d\n",
    L"[CVelmar_SrvDlg::OnReceive] ERROR :tmp_header->major_type == VELMAR_MAJOR_RESPONSE).\n",
    L"[CVelmar_SrvDlg::OnReceive] WARNNING : pRevBuffer[%d] = %02X\n",
    L"[CVelmar_SrvDlg::OnReceive] ERROR :tmp_header->major_type == Unknown Type).\n",
    L"[CVelmar_SrvDlg::OnReceive] ERROR : tmp_header[%d] = %02X.\n",
};

// The three null entries are resumeNote, shortNote and port; Log returns at once for them, so the
// callers need no check of their own.
const SrvReceiveTexts kSrvTunnelReceiveTexts = {
    nullptr,
    L"[CVelmar_SrvDlg::OnGoogleReceive] INFO: m_iRemainDataSize: %d\n",
    nullptr,
    L"[CVelmar_SrvDlg::OnGoogleReceive] WARNING: ulRevLength: %d\n",
    L"[CVelmar_SrvDlg::OnGoogleReceive] WARNNING: pRevBuffer[%d] = %02X\n",
    L"[CVelmar_SrvDlg::OnGoogleReceive] ERROR: header->message_length is %d\n",
    nullptr,
    L"[CVelmar_SrvDlg::OnGoogleReceive] ERROR: ulRevLength = %d\n",
    L"[CVelmar_SrvDlg::OnGoogleReceive] ERROR: tmp_header->major_type == VELMAR_MAJOR_RESPONSE\n",
    L"[CVelmar_SrvDlg::OnGoogleReceive] WARNNING: pRevBuffer[%d] = %02X\n",
    L"[CVelmar_SrvDlg::OnGoogleReceive] ERROR: tmp_header->major_type == Unknown Type).\n",
    L"[CVelmar_SrvDlg::OnGoogleReceive] ERROR: tmp_header[%d] = %02X \n",
};

// The arguments must fit the format exactly, which is why callers cast sizes to int. A line that
// does not fit in 512 wide characters makes vswprintf return a negative number, and nothing is
// written.
void SrvReceiveState::Log(const wchar_t* format, ...) const {
  if (!format) return;
  // One line at most of a few numbers: formatted here, written as a whole.
  wchar_t line[512];
  va_list args;
  va_start(args, format);
  const int n = std::vswprintf(line, sizeof line / sizeof line[0], format, args);
  va_end(args);
  if (n > 0) WriteLog(L"%s", line);  // a wide string in the log's conventions
}

// The minor type is tested first, so a connection check is delivered whatever its major type, even
// one that would otherwise be dropped.
UINT SrvMessageFor(const VELMAR_HEADER& header) {
  if (header.minor_type == VELMAR_MINOR_CHKCONNECTION) return UM_SRV_PACKET_CHKCONNECTION;
  switch (header.major_type) {
    case VELMAR_MAJOR_REQUEST:
      return UM_SRV_PACKET_REQUEST;
    case VELMAR_MAJOR_DATA:
      return UM_SRV_PACKET_HID_DATA;
    case VELMAR_MAJOR_NOTIFICATION:
      return UM_SRV_PACKET_NOTIFICATION;
    default:
      return 0;
  }
}

std::vector<SrvMessage> SrvReceiveState::Feed(std::span<const uint8_t> bytes) {
  std::vector<SrvMessage> out;
  // Only a header cut by the previous call is reported here; a payload or a skip that goes on is
  // resumed silently.
  if (stage_ == Stage::kHeader && headerHave_ > 0) {
    Log(texts_.resumeNote);
    Log(texts_.resumeCount, static_cast<int>(headerHave_));
  }
  size_t pos = 0;
  while (pos < bytes.size()) {
    const size_t avail = bytes.size() - pos;
    switch (stage_) {
      case Stage::kSkip: {
        // The skip may be longer than this read. With 10000 bytes to skip and 3000 available, all
        // 3000 are passed over, 7000 stay in skipLeft_ and the stage is kept for the next call.
        const size_t n = static_cast<size_t>(std::min<uint64_t>(skipLeft_, avail));
        pos += n;
        skipLeft_ -= n;
        if (skipLeft_ == 0) stage_ = Stage::kHeader;
        break;
      }
      case Stage::kPayload: {
        // Takes no more than the message still needs, since the bytes after it belong to the next
        // header.
        const size_t n = std::min(payloadNeed_, avail);
        packet_->payload.insert(packet_->payload.end(), bytes.data() + pos, bytes.data() + pos + n);
        pos += n;
        payloadNeed_ -= n;
        if (payloadNeed_ == 0) {
          // The stage goes back to the header whether Deliver hands the packet on or drops it, so
          // a dropped message's payload is consumed too.
          stage_ = Stage::kHeader;
          Deliver(bytes.size() - pos, &out);
        }
        break;
      }
      case Stage::kHeader: {
        // Adds to what earlier reads left in header_. Nothing is interpreted until the header is
        // complete, because message_length itself may be cut.
        const size_t n = std::min(VELMAR_HEADER_SIZE - headerHave_, avail);
        std::memcpy(header_ + headerHave_, bytes.data() + pos, n);
        headerHave_ += n;
        pos += n;
        if (headerHave_ < VELMAR_HEADER_SIZE) {
          // The read ended inside a header: the next one completes it.
          Log(texts_.shortNote);
          Log(texts_.shortCount, static_cast<int>(headerHave_));
          for (size_t i = 0; i < headerHave_; ++i) Log(texts_.shortByte, static_cast<int>(i), header_[i]);
          break;
        }
        // Cleared as soon as the header is complete, so the next one is gathered from the start of
        // header_.
        headerHave_ = 0;
        packet_ = std::make_unique<SrvPacket>();
        std::memcpy(&packet_->header, header_, VELMAR_HEADER_SIZE);
        const uint32_t length = packet_->header.message_length;
        if (length > kSrvMaxMessageLength) {
          Log(texts_.tooLong, static_cast<int>(length));
          Log(texts_.port, port_);
          Log(texts_.rest, static_cast<int>(bytes.size() - pos));
          packet_.reset();
          // The length counts the payload only; the header is already consumed. Bytes of this same
          // read are skipped by the next turn of the loop.
          skipLeft_ = length;
          stage_ = Stage::kSkip;
        } else if (length == 0) {
          // An empty message must be delivered here. The payload stage runs only when more bytes
          // are there, so a message ending the read would otherwise wait for the next one.
          Deliver(bytes.size() - pos, &out);
        } else {
          packet_->payload.reserve(length);
          payloadNeed_ = length;
          stage_ = Stage::kPayload;
        }
        break;
      }
    }
  }
  return out;
}

// Needs packet_ to be set, and leaves it empty on both paths: moved into out, or released after
// the log lines. The remaining count serves only the log.
void SrvReceiveState::Deliver(size_t remaining, std::vector<SrvMessage>* out) {
  const UINT message = SrvMessageFor(packet_->header);
  if (message != 0) {
    out->push_back({message, std::move(packet_)});
    return;
  }
  uint8_t raw[VELMAR_HEADER_SIZE];
  std::memcpy(raw, &packet_->header, sizeof raw);
  const bool response = packet_->header.major_type == VELMAR_MAJOR_RESPONSE;
  Log(response ? texts_.response : texts_.unknown);
  Log(texts_.port, port_);
  for (size_t i = 0; i < sizeof raw; ++i) {
    Log(response ? texts_.responseByte : texts_.unknownByte, static_cast<int>(i), raw[i]);
  }
  Log(texts_.rest, static_cast<int>(remaining));
  packet_.reset();
}

ssize_t SrvReceiveState::ReceiveAndPost(int fd, SrvWindowPoster& poster) {
  uint8_t buffer[kSrvMaxMessageLength];
  ssize_t n;
  do {
    // MSG_DONTWAIT keeps the calling thread from blocking on an empty socket; a call interrupted
    // by a signal is repeated.
    n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) {
    // errno is saved before WriteLog, which could change it. An empty socket is not logged, while
    // the end of the stream is, with size 0.
    const int error = n < 0 ? errno : 0;
    if (error != EAGAIN && error != EWOULDBLOCK) {
      WriteLog(L"[CVelmar_SrvDlg::OnReceive] ERROR : received data size is %d, port: %d\n", static_cast<int>(n),
               port_);
    }
    return n < 0 ? -error : 0;
  }
  FeedAndPost({buffer, static_cast<size_t>(n)}, poster);
  return n;
}

// All the bytes are cut before the first message is posted. Each packet's ownership moves to the
// poster.
void SrvReceiveState::FeedAndPost(std::span<const uint8_t> bytes, SrvWindowPoster& poster) {
  for (SrvMessage& m : Feed(bytes)) poster.PostMessage(m.message, 0, 0, std::move(m.packet));
}

// The old bytes in header_ may stay, as headerHave_ at 0 means none of them is read again.
void SrvReceiveState::Reset() {
  stage_ = Stage::kHeader;
  headerHave_ = 0;
  packet_.reset();
  payloadNeed_ = 0;
  skipLeft_ = 0;
}
