// fake_adbd: a device speaking the adb transport on TCP, for the real adb's `connect`.
//   fake_adbd --listen 127.0.0.1:P --folder D [--auth]
// Prints "READY\n" once listening. Each OPEN "tcp:R" is connected to the Unix socket D/port-R
// (missing: the stream is refused with CLSE); bytes then travel in WRTE messages, each answered
// with OKAY before the next is sent. --auth asks for authentication and never grants it, so the
// server lists the device as "unauthorized".
#include <signal.h>

#include <utility>  // before asio: Boost 1.74 uses std::exchange without it

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace asio = boost::asio;
using asio::ip::tcp;
using Unix = asio::local::stream_protocol;

namespace {

// Each command word is its four letters read as a little-endian number: the bytes 43 4e 58 4e
// spell CNXN and give 0x4e584e43.
constexpr uint32_t kCnxn = 0x4e584e43;
constexpr uint32_t kAuth = 0x48545541;
constexpr uint32_t kOpen = 0x4e45504f;
constexpr uint32_t kOkay = 0x59414b4f;
constexpr uint32_t kClse = 0x45534c43;
constexpr uint32_t kWrte = 0x45545257;
constexpr uint32_t kVersion = 0x01000001;
// Serves three ways: the limit announced to the server, the largest payload accepted from it and
// the cap on what is sent to it.
constexpr uint32_t kMaxData = 1024 * 1024;
constexpr size_t kHeaderSize = 24;

const char kBanner[] =
    "device::ro.product.name=fakeadbd;ro.product.model=FakeAdbd;ro.product.device=fakeadbd;"
    "features=shell_v2,cmd";

uint32_t GetLe32(const uint8_t* p) {
  // Each byte is widened before shifting: as a plain int, a top byte of 0x80 or more shifted by 24
  // would not fit.
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

void PutLe32(std::string* out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out->push_back(char((v >> (8 * i)) & 0xff));
}

// The header is six 32-bit fields: command, two arguments, payload length, byte sum and the
// inverted command. Summing as unsigned char keeps bytes from 0x80 up from counting as negative.
// An empty payload gives length 0, sum 0 and a message of 24 bytes.
std::string Encode(uint32_t cmd, uint32_t arg0, uint32_t arg1, const std::string& data) {
  uint32_t sum = 0;
  for (unsigned char c : data) sum += c;
  std::string m;
  m.reserve(kHeaderSize + data.size());
  PutLe32(&m, cmd);
  PutLe32(&m, arg0);
  PutLe32(&m, arg1);
  PutLe32(&m, uint32_t(data.size()));
  PutLe32(&m, sum);
  PutLe32(&m, cmd ^ 0xffffffffu);
  m += data;
  return m;
}

class Transport;

// One OPENed stream: a Unix socket on the device side.
struct Stream {
  // Our id and the key in streams_; remoteId is the server's. Outgoing messages carry (localId,
  // remoteId), while incoming ones name our id in arg1.
  uint32_t localId = 0;
  uint32_t remoteId = 0;
  Unix::socket sock;
  std::vector<char> readBuf;
  // The front string is the buffer of the write in progress. Appending to a deque does not move
  // it, so payloads can be queued meanwhile.
  std::deque<std::string> toDevice;  // WRTE payloads not yet written to the socket
  bool writing = false;
  bool awaitingOkay = false;  // a WRTE to the server is unanswered
  bool closing = false;  // the server closed it: flush toDevice, then close
  explicit Stream(asio::io_context& io) : sock(io) {}
};

// One server connection with its streams. No list holds it: the pending handlers' shared pointers
// keep it alive, and it goes when the last of them has run. All handlers run on the one thread in
// io.run(), so nothing is locked.
class Transport : public std::enable_shared_from_this<Transport> {
 public:
  Transport(asio::io_context& io, tcp::socket s, std::string folder, bool auth)
      : io_(io), sock_(std::move(s)), folder_(std::move(folder)), auth_(auth) {}

  // Needs an object already owned by a shared_ptr, so reading cannot start in the constructor.
  void Start() { ReadHeader(); }

 private:
  // header_ and payload_ are reused for every message, so the next read starts only after Handle
  // has returned.
  void ReadHeader() {
    auto self = shared_from_this();
    asio::async_read(sock_, asio::buffer(header_), [this, self](boost::system::error_code ec, size_t) {
      if (ec) return Shutdown();
      uint32_t len = GetLe32(header_ + 12);
      // The length is checked before the resize, so a bad header cannot ask for more than 1 MiB.
      // The byte sum is not compared.
      if (GetLe32(header_ + 20) != (GetLe32(header_) ^ 0xffffffffu) || len > kMaxData) {
        std::cerr << "fake_adbd: bad message header\n";
        return Shutdown();
      }
      payload_.resize(len);
      asio::async_read(sock_, asio::buffer(payload_), [this, self](boost::system::error_code ec2, size_t) {
        if (ec2) return Shutdown();
        Handle(GetLe32(header_), GetLe32(header_ + 4), GetLe32(header_ + 8));
        // A failed write may have shut the connection down while this read was completing.
        if (!dead_) ReadHeader();
      });
    });
  }

  void Handle(uint32_t cmd, uint32_t arg0, uint32_t arg1) {
    switch (cmd) {
      case kCnxn:
        // Zero counts as 4096 and larger values are capped: 262144 stays as it is, 4 MiB becomes 1
        // MiB. Streams opened later size their read buffers by it.
        peerMaxData_ = std::min<uint32_t>(arg1 ? arg1 : 4096, kMaxData);
        if (auth_) {
          Send(Encode(kAuth, 1, 0, std::string(20, '\x5a')));
        } else {
          Send(Encode(kCnxn, kVersion, kMaxData, kBanner));
        }
        break;
      case kOpen:
        Open(arg0);
        break;
      case kOkay: {
        auto it = streams_.find(arg1);
        // An OKAY that answers no WRTE, such as a repeated one, must not start a second read into
        // the same readBuf.
        if (it != streams_.end() && it->second->awaitingOkay) {
          it->second->awaitingOkay = false;
          ReadDevice(it->second);
        }
        break;
      }
      case kWrte: {
        auto it = streams_.find(arg1);
        if (it == streams_.end()) break;
        // Copied, because the next message overwrites payload_.
        it->second->toDevice.push_back(payload_);
        WriteDevice(it->second);
        break;
      }
      case kClse: {
        auto it = streams_.find(arg1);
        if (it == streams_.end()) break;
        auto st = it->second;
        // Once out of the map, the stream is invisible to later messages; st keeps it alive. If a
        // write is running, its handler flushes the queue and closes the socket.
        streams_.erase(it);
        st->closing = true;
        if (!st->writing) CloseStream(st);
        break;
      }
      case kAuth:
        // A signature never verifies: ask again until the server offers its public key, which
        // leaves the device waiting for the user.
        if (auth_ && arg0 == 2) Send(Encode(kAuth, 1, 0, std::string(20, '\x5a')));
        break;
      default:
        break;
    }
  }

  void Open(uint32_t remoteId) {
    // The name may end in NUL bytes, which are stripped: "tcp:5110" with a trailing NUL leads to
    // port-5110 in the folder.
    std::string dest(payload_.begin(), payload_.end());
    while (!dest.empty() && dest.back() == '\0') dest.pop_back();
    auto st = std::make_shared<Stream>(io_);
    boost::system::error_code ec;
    if (dest.rfind("tcp:", 0) != 0) {
      ec = asio::error::invalid_argument;
    } else {
      st->sock.connect(Unix::endpoint(folder_ + "/port-" + dest.substr(4)), ec);
    }
    if (ec) {
      // Local id 0 says that no stream was made; real ids start at 1.
      Send(Encode(kClse, 0, remoteId, ""));
      return;
    }
    st->localId = nextId_++;
    st->remoteId = remoteId;
    st->readBuf.resize(peerMaxData_);
    streams_[st->localId] = st;
    // Queued before the first read is started, so the server learns our id before any WRTE uses
    // it.
    Send(Encode(kOkay, st->localId, remoteId, ""));
    ReadDevice(st);
  }

  // Device -> server: one WRTE in flight per stream; the server's OKAY starts the next read.
  void ReadDevice(const std::shared_ptr<Stream>& st) {
    auto self = shared_from_this();
    st->sock.async_read_some(asio::buffer(st->readBuf), [this, self, st](boost::system::error_code ec, size_t n) {
      // A stream already closing needs no CLSE: the server closed it, or another handler has
      // reported the end.
      if (dead_ || st->closing) return;
      // End of file arrives as an error too, so a device that closes just its sending half ends
      // the whole stream.
      if (ec) {
        streams_.erase(st->localId);
        Send(Encode(kClse, st->localId, st->remoteId, ""));
        CloseStream(st);
        return;
      }
      st->awaitingOkay = true;
      Send(Encode(kWrte, st->localId, st->remoteId, std::string(st->readBuf.data(), n)));
    });
  }

  // Server -> device: each WRTE is written whole before its OKAY goes back.
  void WriteDevice(const std::shared_ptr<Stream>& st) {
    // One write at a time, since overlapping ones could mix their bytes; the completion handler
    // takes up whatever was queued meanwhile.
    if (st->writing || st->toDevice.empty()) return;
    st->writing = true;
    auto self = shared_from_this();
    asio::async_write(st->sock, asio::buffer(st->toDevice.front()),
                      [this, self, st](boost::system::error_code ec, size_t) {
                        st->writing = false;
                        // Popped only now, because the write was using this string as its buffer.
                        st->toDevice.pop_front();
                        if (dead_) return;
                        if (ec) {
                          if (!st->closing) {
                            streams_.erase(st->localId);
                            Send(Encode(kClse, st->localId, st->remoteId, ""));
                          }
                          CloseStream(st);
                          return;
                        }
                        if (!st->closing) Send(Encode(kOkay, st->localId, st->remoteId, ""));
                        if (!st->toDevice.empty()) {
                          WriteDevice(st);
                        } else if (st->closing) {
                          CloseStream(st);
                        }
                      });
  }

  static void CloseStream(const std::shared_ptr<Stream>& st) {
    // Set before the close, so the read handler that the close cancels returns without sending a
    // second CLSE.
    st->closing = true;
    boost::system::error_code ig;
    st->sock.close(ig);
  }

  void Send(std::string msg) {
    out_.push_back(std::move(msg));
    // A size of 1 means no write was running. With three sends in a row the first starts writing
    // and the handler sends the other two in order.
    if (out_.size() == 1) WriteNext();
  }

  void WriteNext() {
    auto self = shared_from_this();
    asio::async_write(sock_, asio::buffer(out_.front()), [this, self](boost::system::error_code ec, size_t) {
      if (ec) return Shutdown();
      out_.pop_front();
      if (!out_.empty()) WriteNext();
    });
  }

  void Shutdown() {
    // The pending read and write can both fail and both end up here; only the first call does the
    // work.
    if (dead_) return;
    dead_ = true;
    boost::system::error_code ig;
    sock_.close(ig);
    for (auto& [id, st] : streams_) CloseStream(st);
    streams_.clear();
  }

  asio::io_context& io_;
  tcp::socket sock_;
  std::string folder_;
  bool auth_;
  uint8_t header_[kHeaderSize] = {};
  std::string payload_;
  std::deque<std::string> out_;
  std::map<uint32_t, std::shared_ptr<Stream>> streams_;
  uint32_t nextId_ = 1;
  uint32_t peerMaxData_ = 4096;
  bool dead_ = false;
};

// Rearms itself after each connection, failed ones included. The handler holds io, acc and folder
// by reference, so they must outlive io.run(), as main's locals do.
void Accept(asio::io_context& io, tcp::acceptor& acc, const std::string& folder, bool auth) {
  acc.async_accept([&io, &acc, &folder, auth](boost::system::error_code ec, tcp::socket s) {
    if (!ec) std::make_shared<Transport>(io, std::move(s), folder, auth)->Start();
    Accept(io, acc, folder, auth);
  });
}

int Usage() {
  std::fprintf(stderr, "usage: fake_adbd --listen HOST:PORT --folder DIR [--auth]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string listen, folder;
  bool auth = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--listen" && i + 1 < argc) {
      listen = argv[++i];
    } else if (a == "--folder" && i + 1 < argc) {
      folder = argv[++i];
    } else if (a == "--auth") {
      auth = true;
    } else {
      return Usage();
    }
  }
  size_t colon = listen.rfind(':');
  if (listen.empty() || folder.empty() || colon == std::string::npos) return Usage();
  // Otherwise a write to a closed pipe or socket could end the process instead of returning an
  // error.
  signal(SIGPIPE, SIG_IGN);
  try {
    asio::io_context io;
    tcp::endpoint ep(asio::ip::make_address(listen.substr(0, colon)),
                     static_cast<uint16_t>(std::stoul(listen.substr(colon + 1))));
    tcp::acceptor acc(io, ep);
    Accept(io, acc, folder, auth);
    // Printed once the acceptor is listening, so whoever waits for the line can connect at once.
    // The flush matters because stdout to a pipe is buffered.
    std::fputs("READY\n", stdout);
    std::fflush(stdout);
    // An accept is always pending, so this does not run out of work and return by itself.
    io.run();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "fake_adbd: %s\n", e.what());
    return 1;
  }
  return 0;
}
