// fake_usbmuxd: a stand-in for Apple's usbmuxd on a Unix socket, for tests and demos.
//
//   fake_usbmuxd --socket PATH --control CTLPATH [--log FILE] [--watch-stdin]
//
// Clients speak the real service's framing (16-byte little-endian header, XML property list,
// replies carrying the request's tag). Devices are folders of Unix sockets, one per device port
// ("port-<N>"); a Connect that succeeds becomes a full-duplex splice to FOLDER/port-<N>.
// Tests drive it through the control socket, one line per command and one line per answer:
//   attach SERIAL FOLDER [PRODUCTID [LOCATIONID]]  -> ok <DeviceID>   (ids count up from 1)
//   detach ID                                      -> ok              (also ends its splices)
//   fault NAME [ARGS]                              -> ok              (see ParseFault)
//   list                                           -> ok [<id> <serial>]...
//   stats                                          -> ok key=value ...
//   requests                                       -> ok <count of requests recorded>
//   request I                                      -> ok <ms> <hex>   (I from 0: the request's
//                                      bytes, and when its first byte came after the accept)
// "READY" goes to stdout once both sockets listen. SIGTERM or SIGINT ends it; with
// --watch-stdin, so does the end of stdin (the test that started it is gone).
#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <utility>  // before asio: Boost 1.74 uses std::exchange without it
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/asio/buffers_iterator.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include "muxd_wire.h"

namespace {

namespace asio = boost::asio;
using Local = asio::local::stream_protocol;
using boost::system::error_code;
using namespace zelnor::testing::muxd;
using namespace std::chrono_literals;

// Larger requests are no client's; the connection is closed rather than buffered without end.
constexpr uint32_t kMaxRequest = 1 << 20;
constexpr size_t kSpliceChunk = 64 * 1024;

struct Device {
  DeviceInfo info;
  std::string folder;
};

enum class ConnectFaultKind { kNumber, kMessage1, kNoNumber, kLong, kNone, kBinary };
struct ConnectFault {
  ConnectFaultKind kind;
  uint64_t value = 0;
};

// One-shot faults, each used by the next event it matches. Report faults of different kinds may
// meet on one report (garbage, then the bogus header, then the report, split or batched).
struct Faults {
  std::optional<size_t> splitAt;  // 0: half the message
  std::optional<size_t> garbage;
  std::optional<uint32_t> badLength;
  uint32_t batchLeft = 0;
  std::deque<ConnectFault> connect;
};

// Every request as it came, for tests that check a client's bytes and timing.
struct RecordedRequest {
  std::vector<uint8_t> bytes;
  long long msAfterAccept;
};
constexpr size_t kMaxRecorded = 10000;

struct Stats {
  uint64_t requests = 0, listens = 0, listDevices = 0, badRequests = 0, reports = 0;
  uint64_t connects = 0, connectOk = 0, connectBadDevice = 0, connectRefused = 0,
           connectFaulted = 0;
};

class Server;

// Both directions of a spliced connection; each direction ends with a half-close of the other
// side, so a peer that shuts down its sending side still gets every byte of the answer.
class Splice : public std::enable_shared_from_this<Splice> {
 public:
  Splice(Server& server, Local::socket client, Local::socket device, uint32_t deviceId,
         std::vector<uint8_t> pending)
      : server_(server),
        client_(std::move(client)),
        device_(std::move(device)),
        deviceId_(deviceId),
        pending_(std::move(pending)) {}

  void Start();
  void Close();
  uint32_t DeviceId() const { return deviceId_; }

 private:
  struct Direction {
    Local::socket* from;
    Local::socket* to;
    std::array<uint8_t, kSpliceChunk> buf{};
    bool done = false;
  };
  void Pump(Direction& d);
  void Finished(Direction& d);

  Server& server_;
  Local::socket client_;
  Local::socket device_;
  uint32_t deviceId_;
  std::vector<uint8_t> pending_;  // client bytes that came behind the Connect request
  Direction up_{&client_, &device_};
  Direction down_{&device_, &client_};
  bool closed_ = false;
};

class MuxSession : public std::enable_shared_from_this<MuxSession> {
 public:
  MuxSession(Server& server, Local::socket socket)
      : server_(server),
        socket_(std::move(socket)),
        timer_(socket_.get_executor()),
        accepted_(std::chrono::steady_clock::now()) {}

  void Start() { Read(); }
  void Close();
  bool Listening() const { return listening_ && !closed_; }
  // A report (Attached/Detached) for a Listen connection, with the armed report faults.
  void QueueReport(std::vector<uint8_t> message);
  void FlushBatch();

 private:
  enum class State { kRequests, kConnecting, kHeld, kHandingOff };
  struct Chunk {
    std::vector<uint8_t> bytes;
    std::chrono::milliseconds delay;
  };

  void Read();
  void Process();
  void HandleRequest(const Header& h, const uint8_t* payload, size_t size);
  void HandleConnect(uint32_t tag, plist_t request);
  void ConnectDevice(uint32_t tag, const Device& device, uint16_t port,
                     std::optional<ConnectFault> fault);
  void Reply(plist_t node, uint32_t tag) { Queue(PlistMessage(node, tag)); }
  void Queue(std::vector<uint8_t> bytes, std::chrono::milliseconds delay = 0ms);
  void WriteNext();
  void HandOff();

  Server& server_;
  Local::socket socket_;
  asio::steady_timer timer_;
  std::array<uint8_t, 64 * 1024> readBuf_{};
  std::vector<uint8_t> in_;
  std::deque<Chunk> out_;
  std::vector<uint8_t> batch_;
  bool writing_ = false;
  bool listening_ = false;
  bool closed_ = false;
  State state_ = State::kRequests;
  std::optional<Local::socket> device_;
  uint32_t deviceId_ = 0;
  std::chrono::steady_clock::time_point accepted_;
  std::chrono::steady_clock::time_point requestStart_;
};

class ControlSession : public std::enable_shared_from_this<ControlSession> {
 public:
  ControlSession(Server& server, Local::socket socket)
      : server_(server), socket_(std::move(socket)), in_(64 * 1024) {}
  void Start() { Read(); }

 private:
  void Read();
  Server& server_;
  Local::socket socket_;
  asio::streambuf in_;
  std::string answer_;
};

class Server {
 public:
  Server(asio::io_context& io, std::string socketPath, std::string controlPath, FILE* log)
      : io_(io),
        socketPath_(std::move(socketPath)),
        controlPath_(std::move(controlPath)),
        log_(log),
        muxd_(io),
        control_(io) {}

  int Listen() {
    for (auto* p : {&socketPath_, &controlPath_}) {
      if (p->size() >= sizeof(sockaddr_un::sun_path)) {
        std::cerr << "fake_usbmuxd: socket path too long: " << *p << "\n";
        return -1;
      }
      ::unlink(p->c_str());
    }
    error_code ec;
    for (auto [acc, path] : {std::pair{&muxd_, &socketPath_}, std::pair{&control_, &controlPath_}}) {
      Local::endpoint ep(*path);
      acc->open(ep.protocol(), ec);
      if (!ec) acc->bind(ep, ec);
      if (!ec) acc->listen(asio::socket_base::max_listen_connections, ec);
      if (ec) {
        std::cerr << "fake_usbmuxd: cannot listen on " << *path << ": " << ec.message() << "\n";
        return -1;
      }
    }
    AcceptMuxd();
    AcceptControl();
    return 0;
  }

  void Shutdown() {
    error_code ec;
    muxd_.close(ec);
    control_.close(ec);
    ::unlink(socketPath_.c_str());
    ::unlink(controlPath_.c_str());
  }

  void Log(const std::string& line) {
    if (!log_) return;
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now().time_since_epoch())
                        .count();
    std::fprintf(log_, "%lld %s\n", static_cast<long long>(ms), line.c_str());
    std::fflush(log_);
  }

  std::string Command(const std::string& line);

  const Device* FindDevice(uint32_t id) const {
    auto it = devices_.find(id);
    return it == devices_.end() ? nullptr : &it->second;
  }
  std::vector<const Device*> DevicesInOrder() const {
    std::vector<const Device*> out;
    for (const auto& [id, d] : devices_) out.push_back(&d);
    return out;
  }

  void Forget(MuxSession* s) {
    for (auto it = sessions_.begin(); it != sessions_.end(); ++it) {
      if (it->get() == s) {
        sessions_.erase(it);
        return;
      }
    }
  }
  void Forget(Splice* s) {
    for (auto it = splices_.begin(); it != splices_.end(); ++it) {
      if (it->get() == s) {
        splices_.erase(it);
        return;
      }
    }
  }
  void AddSplice(const std::shared_ptr<Splice>& s) { splices_.insert(s); }
  void Record(RecordedRequest r) {
    if (recorded_.size() < kMaxRecorded) recorded_.push_back(std::move(r));
  }

  Faults& faults() { return faults_; }
  Stats& stats() { return stats_; }
  asio::io_context& io() { return io_; }

  // Counts a report against an armed batch; true when the batch is complete and every held
  // report must go out now.
  bool BatchReport() {
    if (faults_.batchLeft == 0) return false;
    --faults_.batchLeft;
    return faults_.batchLeft == 0;
  }
  bool Batching() const { return faults_.batchLeft > 0; }
  void FlushBatches() {
    for (const auto& s : std::vector(sessions_.begin(), sessions_.end())) s->FlushBatch();
  }

 private:
  void AcceptMuxd() {
    muxd_.async_accept([this](error_code ec, Local::socket socket) {
      if (ec == asio::error::operation_aborted) return;
      if (!ec) {
        auto s = std::make_shared<MuxSession>(*this, std::move(socket));
        sessions_.insert(s);
        s->Start();
      }
      AcceptMuxd();
    });
  }
  void AcceptControl() {
    control_.async_accept([this](error_code ec, Local::socket socket) {
      if (ec == asio::error::operation_aborted) return;
      if (!ec) std::make_shared<ControlSession>(*this, std::move(socket))->Start();
      AcceptControl();
    });
  }

  void Broadcast(plist_t report) {
    const std::vector<uint8_t> message = PlistMessage(report, 0);
    for (const auto& s : std::vector(sessions_.begin(), sessions_.end())) {
      if (s->Listening()) s->QueueReport(message);
    }
  }

  std::string Attach(std::istringstream& args);
  std::string Detach(std::istringstream& args);
  std::string Fault(std::istringstream& args);

  asio::io_context& io_;
  std::string socketPath_, controlPath_;
  FILE* log_;
  Local::acceptor muxd_, control_;
  std::map<uint32_t, Device> devices_;
  uint32_t nextId_ = 1;
  std::set<std::shared_ptr<MuxSession>> sessions_;
  std::set<std::shared_ptr<Splice>> splices_;
  Faults faults_;
  Stats stats_;
  std::vector<RecordedRequest> recorded_;
};

// ---------------------------------------------------------------------------------------------
// MuxSession

void MuxSession::Close() {
  if (closed_) return;
  closed_ = true;
  error_code ec;
  socket_.close(ec);
  timer_.cancel();
  if (device_) device_->close(ec);
  server_.Forget(this);
}

void MuxSession::Read() {
  socket_.async_read_some(asio::buffer(readBuf_), [self = shared_from_this()](error_code ec,
                                                                              size_t n) {
    if (self->closed_) return;
    if (ec) {
      self->server_.Log(ec == asio::error::eof ? "client closed" : "client read error: " + ec.message());
      self->Close();
      return;
    }
    if (self->in_.empty()) self->requestStart_ = std::chrono::steady_clock::now();
    self->in_.insert(self->in_.end(), self->readBuf_.begin(), self->readBuf_.begin() + n);
    self->Process();
  });
}

void MuxSession::Process() {
  if (state_ == State::kHeld) {
    // Whatever the client sends now is dropped; reading goes on only to see it close.
    in_.clear();
    if (!closed_) Read();
    return;
  }
  while (!closed_ && state_ == State::kRequests && in_.size() >= kHeaderSize) {
    const Header h = DecodeHeader(in_.data());
    if (h.length < kHeaderSize || h.length > kMaxRequest) {
      server_.Log("bad request length " + std::to_string(h.length) + ": closing");
      ++server_.stats().badRequests;
      Close();
      return;
    }
    if (in_.size() < h.length) break;
    std::vector<uint8_t> message(in_.begin(), in_.begin() + h.length);
    in_.erase(in_.begin(), in_.begin() + h.length);
    server_.Record({message, std::chrono::duration_cast<std::chrono::milliseconds>(
                                 requestStart_ - accepted_).count()});
    HandleRequest(h, message.data() + kHeaderSize, message.size() - kHeaderSize);
  }
  if (closed_) return;
  if (state_ == State::kHeld) in_.clear();
  if (state_ == State::kRequests || state_ == State::kHeld) Read();
}

void MuxSession::HandleRequest(const Header& h, const uint8_t* payload, size_t size) {
  ++server_.stats().requests;
  const std::string text(reinterpret_cast<const char*>(payload), size);
  server_.Log("request length=" + std::to_string(h.length) + " version=" +
              std::to_string(h.version) + " message=" + std::to_string(h.message) +
              " tag=" + std::to_string(h.tag) + "\n" + text);
  Plist request = h.message == kMessagePlist ? FromXml(text) : nullptr;
  const std::optional<std::string> type = DictString(request.get(), "MessageType");
  if (!type) {
    ++server_.stats().badRequests;
    Reply(ResultPlist(kResultBadCommand).get(), h.tag);
    return;
  }
  if (*type == "Listen") {
    ++server_.stats().listens;
    Reply(ResultPlist(kResultOk).get(), h.tag);
    listening_ = true;
    for (const Device* d : server_.DevicesInOrder()) {
      QueueReport(PlistMessage(AttachedPlist(d->info).get(), 0));
    }
  } else if (*type == "ListDevices") {
    ++server_.stats().listDevices;
    Plist reply(plist_new_dict());
    plist_t list = plist_new_array();
    for (const Device* d : server_.DevicesInOrder()) {
      plist_array_append_item(list, AttachedPlist(d->info).release());
    }
    plist_dict_set_item(reply.get(), "DeviceList", list);
    Reply(reply.get(), h.tag);
  } else if (*type == "Connect") {
    HandleConnect(h.tag, request.get());
  } else {
    ++server_.stats().badRequests;
    Reply(ResultPlist(kResultBadCommand).get(), h.tag);
  }
}

void MuxSession::HandleConnect(uint32_t tag, plist_t request) {
  Stats& stats = server_.stats();
  ++stats.connects;
  std::optional<ConnectFault> fault;
  if (!server_.faults().connect.empty()) {
    fault = server_.faults().connect.front();
    server_.faults().connect.pop_front();
    ++stats.connectFaulted;
  }
  if (fault && fault->kind == ConnectFaultKind::kNone) {
    // Hold the connection without a word: the client's wait for the reply has to time out.
    server_.Log("connect: no reply (fault)");
    state_ = State::kHeld;
    return;  // Process() goes on reading
  }
  if (fault && fault->kind == ConnectFaultKind::kNumber && fault->value != kResultOk) {
    server_.Log("connect: Number " + std::to_string(fault->value) + " (fault)");
    Reply(ResultPlist(fault->value).get(), tag);
    return;
  }
  if (fault && fault->kind == ConnectFaultKind::kMessage1) {
    server_.Log("connect: message 1 reply (fault)");
    std::vector<uint8_t> reply = EncodeHeader({kHeaderSize + 4, 1, kMessageResult, tag});
    PutU32(reply, 0);
    Queue(std::move(reply));
    return;
  }
  if (fault && fault->kind == ConnectFaultKind::kBinary && fault->value != kResultOk) {
    server_.Log("connect: binary result " + std::to_string(fault->value) + " (fault)");
    std::vector<uint8_t> reply = EncodeHeader({kHeaderSize + 4, 1, kMessageResult, tag});
    PutU32(reply, static_cast<uint32_t>(fault->value));
    Queue(std::move(reply));
    return;
  }
  const std::optional<uint64_t> id = DictUint(request, "DeviceID");
  const std::optional<uint64_t> port = DictUint(request, "PortNumber");
  if (!id || !port || *port > 0xFFFF) {
    Reply(ResultPlist(kResultBadCommand).get(), tag);
    return;
  }
  const Device* device = *id <= UINT32_MAX ? server_.FindDevice(static_cast<uint32_t>(*id)) : nullptr;
  if (!device) {
    ++stats.connectBadDevice;
    server_.Log("connect: unknown device " + std::to_string(*id));
    Reply(ResultPlist(kResultBadDevice).get(), tag);
    return;
  }
  // The client writes the port in network byte order.
  ConnectDevice(tag, *device, ntohs(static_cast<uint16_t>(*port)), fault);
}

void MuxSession::ConnectDevice(uint32_t tag, const Device& device, uint16_t port,
                               std::optional<ConnectFault> fault) {
  const std::string path = device.folder + "/port-" + std::to_string(port);
  state_ = State::kConnecting;
  deviceId_ = device.info.id;
  device_.emplace(socket_.get_executor());
  auto done = [self = shared_from_this(), tag, path, fault](error_code ec) {
    if (self->closed_) return;
    Stats& stats = self->server_.stats();
    if (ec) {
      ++stats.connectRefused;
      self->server_.Log("connect " + path + ": refused (" + ec.message() + ")");
      error_code ignored;
      self->device_->close(ignored);
      self->device_.reset();
      self->state_ = State::kRequests;
      self->Reply(ResultPlist(kResultConnRefused).get(), tag);
      self->Process();
      return;
    }
    ++stats.connectOk;
    self->server_.Log("connect " + path + ": spliced");
    if (fault && fault->kind == ConnectFaultKind::kNoNumber) {
      Plist reply(plist_new_dict());
      plist_dict_set_item(reply.get(), "MessageType", plist_new_string("Result"));
      self->Reply(reply.get(), tag);
    } else if (fault && fault->kind == ConnectFaultKind::kBinary) {
      std::vector<uint8_t> reply = EncodeHeader({kHeaderSize + 4, 1, kMessageResult, tag});
      PutU32(reply, kResultOk);
      self->Queue(std::move(reply));
    } else if (fault && fault->kind == ConnectFaultKind::kLong) {
      // A Result 0 padded with a string to exactly the asked total length.
      const size_t want = fault->value;
      Plist reply = ResultPlist(kResultOk);
      plist_dict_set_item(reply.get(), "Padding", plist_new_string("x"));
      const size_t base = kHeaderSize + ToXml(reply.get()).size();
      if (want > base) {
        plist_dict_set_item(reply.get(), "Padding",
                            plist_new_string(std::string(want - base + 1, 'x').c_str()));
      }
      std::vector<uint8_t> bytes = PlistMessage(reply.get(), tag);
      if (want < bytes.size()) {
        // Shorter than any such list: the header tells the asked length over a cut-off list.
        bytes.resize(std::max<size_t>(want, kHeaderSize));
        const std::vector<uint8_t> h =
            EncodeHeader({static_cast<uint32_t>(want), 1, kMessagePlist, tag});
        std::copy(h.begin(), h.end(), bytes.begin());
      }
      self->Queue(std::move(bytes));
    } else {
      self->Reply(ResultPlist(kResultOk).get(), tag);
    }
    self->state_ = State::kHandingOff;
    if (!self->writing_ && self->out_.empty()) self->HandOff();
  };
  device_->async_connect(Local::endpoint(path), std::move(done));
}

void MuxSession::Queue(std::vector<uint8_t> bytes, std::chrono::milliseconds delay) {
  if (closed_) return;
  out_.push_back({std::move(bytes), delay});
  if (!writing_) WriteNext();
}

void MuxSession::WriteNext() {
  if (closed_) return;
  if (out_.empty()) {
    writing_ = false;
    if (state_ == State::kHandingOff) HandOff();
    return;
  }
  writing_ = true;
  auto write = [self = shared_from_this()] {
    asio::async_write(self->socket_, asio::buffer(self->out_.front().bytes),
                      [self](error_code ec, size_t) {
                        if (self->closed_) return;
                        if (ec) {
                          self->server_.Log("client write error: " + ec.message());
                          self->Close();
                          return;
                        }
                        self->out_.pop_front();
                        self->WriteNext();
                      });
  };
  if (out_.front().delay > 0ms) {
    timer_.expires_after(out_.front().delay);
    timer_.async_wait([self = shared_from_this(), write](error_code ec) {
      if (ec || self->closed_) return;
      write();
    });
  } else {
    write();
  }
}

void MuxSession::QueueReport(std::vector<uint8_t> message) {
  ++server_.stats().reports;
  Faults& f = server_.faults();
  std::vector<uint8_t> bytes;
  if (f.garbage) {
    // 0xFF everywhere: every 4-byte window that overlaps it reads as a message type above 8 or
    // a length beyond any report, so no shifted window looks like a header.
    bytes.assign(*f.garbage, 0xFF);
    f.garbage.reset();
  }
  if (f.badLength) {
    // The tag's 0xFF bytes keep the windows that straddle this header and the report from
    // looking like a header too.
    const std::vector<uint8_t> h = EncodeHeader({*f.badLength, 1, kMessagePlist, 0xFFFFFFFF});
    bytes.insert(bytes.end(), h.begin(), h.end());
    f.badLength.reset();
  }
  bytes.insert(bytes.end(), message.begin(), message.end());
  if (server_.Batching()) {
    batch_.insert(batch_.end(), bytes.begin(), bytes.end());
    if (server_.BatchReport()) server_.FlushBatches();
    return;
  }
  if (f.splitAt) {
    size_t at = *f.splitAt == 0 ? bytes.size() / 2 : std::min(*f.splitAt, bytes.size() - 1);
    f.splitAt.reset();
    std::vector<uint8_t> tail(bytes.begin() + at, bytes.end());
    bytes.resize(at);
    Queue(std::move(bytes));
    Queue(std::move(tail), 50ms);
    return;
  }
  Queue(std::move(bytes));
}

void MuxSession::FlushBatch() {
  if (batch_.empty()) return;
  Queue(std::move(batch_));
  batch_.clear();
}

void MuxSession::HandOff() {
  state_ = State::kHandingOff;
  auto self = shared_from_this();
  std::vector<uint8_t> pending = std::move(in_);
  in_.clear();
  auto splice = std::make_shared<Splice>(server_, std::move(socket_), std::move(*device_),
                                         deviceId_, std::move(pending));
  device_.reset();
  closed_ = true;
  server_.Forget(this);
  server_.AddSplice(splice);
  splice->Start();
}

// ---------------------------------------------------------------------------------------------
// Splice

void Splice::Start() {
  if (pending_.empty()) {
    Pump(up_);
  } else {
    asio::async_write(device_, asio::buffer(pending_),
                      [self = shared_from_this()](error_code ec, size_t) {
                        if (self->closed_) return;
                        if (ec) {
                          self->Close();
                          return;
                        }
                        self->pending_.clear();
                        self->Pump(self->up_);
                      });
  }
  Pump(down_);
}

void Splice::Pump(Direction& d) {
  d.from->async_read_some(asio::buffer(d.buf), [self = shared_from_this(), &d](error_code ec,
                                                                               size_t n) {
    if (self->closed_) return;
    if (ec == asio::error::eof) {
      self->Finished(d);
      return;
    }
    if (ec) {
      self->Close();
      return;
    }
    asio::async_write(*d.to, asio::buffer(d.buf.data(), n), [self, &d](error_code ec, size_t) {
      if (self->closed_) return;
      if (ec) {
        self->Close();
        return;
      }
      self->Pump(d);
    });
  });
}

void Splice::Finished(Direction& d) {
  d.done = true;
  error_code ec;
  d.to->shutdown(Local::socket::shutdown_send, ec);
  if (up_.done && down_.done) Close();
}

void Splice::Close() {
  if (closed_) return;
  closed_ = true;
  error_code ec;
  client_.close(ec);
  device_.close(ec);
  server_.Forget(this);
}

// ---------------------------------------------------------------------------------------------
// Control

void ControlSession::Read() {
  asio::async_read_until(socket_, in_, '\n', [self = shared_from_this()](error_code ec, size_t n) {
    if (ec) return;  // closed, or a line beyond the buffer: drop the connection
    std::string line(asio::buffers_begin(self->in_.data()),
                     asio::buffers_begin(self->in_.data()) + static_cast<std::ptrdiff_t>(n) - 1);
    self->in_.consume(n);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    self->answer_ = self->server_.Command(line) + "\n";
    asio::async_write(self->socket_, asio::buffer(self->answer_), [self](error_code ec, size_t) {
      if (!ec) self->Read();
    });
  });
}

std::optional<uint64_t> ParseNumber(const std::string& text) {
  if (text.empty()) return std::nullopt;
  char* end = nullptr;
  errno = 0;
  const unsigned long long v = std::strtoull(text.c_str(), &end, 0);
  if (errno != 0 || *end != '\0' || text[0] == '-') return std::nullopt;
  return v;
}

std::string Server::Command(const std::string& line) {
  Log("control: " + line);
  std::istringstream args(line);
  std::string verb;
  args >> verb;
  if (verb == "attach") return Attach(args);
  if (verb == "detach") return Detach(args);
  if (verb == "fault") return Fault(args);
  if (verb == "list") {
    std::string out = "ok";
    for (const auto& [id, d] : devices_) out += " " + std::to_string(id) + " " + d.info.serial;
    return out;
  }
  if (verb == "requests") return "ok " + std::to_string(recorded_.size());
  if (verb == "request") {
    std::string text;
    args >> text;
    auto i = ParseNumber(text);
    if (!i || *i >= recorded_.size()) return "err no such request";
    static const char kHex[] = "0123456789abcdef";
    std::string out = "ok " + std::to_string(recorded_[*i].msAfterAccept) + " ";
    for (uint8_t b : recorded_[*i].bytes) {
      out += kHex[b >> 4];
      out += kHex[b & 15];
    }
    return out;
  }
  if (verb == "stats") {
    size_t listeners = 0;
    for (const auto& s : sessions_) listeners += s->Listening() ? 1 : 0;
    std::ostringstream out;
    out << "ok requests=" << stats_.requests << " listens=" << stats_.listens
        << " listeners=" << listeners << " listdevices=" << stats_.listDevices
        << " bad=" << stats_.badRequests << " reports=" << stats_.reports
        << " connects=" << stats_.connects << " connect0=" << stats_.connectOk
        << " connect2=" << stats_.connectBadDevice << " connect3=" << stats_.connectRefused
        << " connectfaulted=" << stats_.connectFaulted << " splices=" << splices_.size();
    return out.str();
  }
  return "err unknown command";
}

std::string Server::Attach(std::istringstream& args) {
  std::string serial, folder, product, location;
  args >> serial >> folder >> product >> location;
  if (serial.empty() || folder.empty()) return "err usage: attach SERIAL FOLDER [PRODUCTID [LOCATIONID]]";
  Device d;
  d.info.id = nextId_++;
  d.info.serial = serial;
  d.folder = folder;
  // 0x12ab: an iPad's product id.
  d.info.productId = 0x12ab;
  d.info.locationId = 0x14100000u + d.info.id;
  if (!product.empty()) {
    auto v = ParseNumber(product);
    if (!v) return "err bad PRODUCTID";
    d.info.productId = *v;
  }
  if (!location.empty()) {
    auto v = ParseNumber(location);
    if (!v) return "err bad LOCATIONID";
    d.info.locationId = *v;
  }
  devices_[d.info.id] = d;
  Broadcast(AttachedPlist(d.info).get());
  return "ok " + std::to_string(d.info.id);
}

std::string Server::Detach(std::istringstream& args) {
  std::string text;
  args >> text;
  auto id = ParseNumber(text);
  if (!id || !devices_.count(static_cast<uint32_t>(*id))) return "err no such device";
  devices_.erase(static_cast<uint32_t>(*id));
  Broadcast(DetachedPlist(static_cast<uint32_t>(*id)).get());
  // The device's connections die with it, as a pulled cable ends them.
  std::vector<std::shared_ptr<Splice>> gone;
  for (const auto& s : splices_) {
    if (s->DeviceId() == *id) gone.push_back(s);
  }
  for (const auto& s : gone) s->Close();
  return "ok";
}

// fault split-next-report [AT]      the next report in two writes 50 ms apart (cut at byte AT,
//                                   default half)
// fault batch-reports N             the next N reports in one write
// fault garbage-before-next [N]     N bytes (default 20) of 0xFF before the next report
// fault bad-length L                a bare header {L, 1, 8, 0xFFFFFFFF} before the next report
// fault connect-reply number N      the next Connect is answered with Number N, no splice
// fault connect-reply message1      ... with a 20-byte reply of message type 1, no splice
// fault connect-reply binary N      ... with a binary result (message 1) of code N; spliced
//                                   when N is 0
// fault connect-reply no-number     ... with a Result without Number; spliced as on success
// fault connect-reply long L        ... with a Result 0 of total length L; spliced
// fault connect-reply none          ... with nothing at all; the connection is held
// fault drop-listeners              closes every Listen connection now
std::string Server::Fault(std::istringstream& args) {
  std::string name, a, b;
  args >> name >> a >> b;
  auto num = [](const std::string& s) { return ParseNumber(s); };
  if (name == "split-next-report") {
    if (a.empty()) {
      faults_.splitAt = 0;
    } else if (auto v = num(a); v && *v > 0) {
      faults_.splitAt = *v;
    } else {
      return "err bad offset";
    }
    return "ok";
  }
  if (name == "batch-reports") {
    auto v = num(a);
    if (!v || *v == 0 || *v > 1000) return "err bad count";
    faults_.batchLeft = static_cast<uint32_t>(*v);
    return "ok";
  }
  if (name == "garbage-before-next") {
    auto v = a.empty() ? std::optional<uint64_t>(20) : num(a);
    if (!v || *v == 0 || *v > kMaxRequest) return "err bad size";
    faults_.garbage = *v;
    return "ok";
  }
  if (name == "bad-length") {
    auto v = num(a);
    if (!v || *v > UINT32_MAX) return "err bad length";
    faults_.badLength = static_cast<uint32_t>(*v);
    return "ok";
  }
  if (name == "connect-reply") {
    if (a == "number") {
      auto v = num(b);
      if (!v) return "err bad number";
      faults_.connect.push_back({ConnectFaultKind::kNumber, *v});
    } else if (a == "message1") {
      faults_.connect.push_back({ConnectFaultKind::kMessage1});
    } else if (a == "binary") {
      auto v = num(b);
      if (!v || *v > UINT32_MAX) return "err bad number";
      faults_.connect.push_back({ConnectFaultKind::kBinary, *v});
    } else if (a == "no-number") {
      faults_.connect.push_back({ConnectFaultKind::kNoNumber});
    } else if (a == "long") {
      auto v = num(b);
      if (!v || *v > 16 * kMaxRequest) return "err bad length";
      faults_.connect.push_back({ConnectFaultKind::kLong, *v});
    } else if (a == "none") {
      faults_.connect.push_back({ConnectFaultKind::kNone});
    } else {
      return "err unknown connect-reply";
    }
    return "ok";
  }
  if (name == "drop-listeners") {
    for (const auto& s : std::vector(sessions_.begin(), sessions_.end())) {
      if (s->Listening()) s->Close();
    }
    return "ok";
  }
  return "err unknown fault";
}

int Usage() {
  std::cerr << "usage: fake_usbmuxd --socket PATH --control CTLPATH [--log FILE] [--watch-stdin]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string socketPath, controlPath, logPath;
  bool watchStdin = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--watch-stdin") {
      watchStdin = true;
      continue;
    }
    if (i + 1 >= argc) return Usage();
    if (arg == "--socket") {
      socketPath = argv[++i];
    } else if (arg == "--control") {
      controlPath = argv[++i];
    } else if (arg == "--log") {
      logPath = argv[++i];
    } else {
      return Usage();
    }
  }
  if (socketPath.empty() || controlPath.empty()) return Usage();
  std::signal(SIGPIPE, SIG_IGN);
  try {
    FILE* log = nullptr;
    if (!logPath.empty()) {
      log = std::fopen(logPath.c_str(), "a");
      if (!log) {
        std::perror(logPath.c_str());
        return 1;
      }
    }
    asio::io_context io;
    Server server(io, socketPath, controlPath, log);
    if (server.Listen() != 0) return 1;
    asio::signal_set signals(io, SIGTERM, SIGINT);
    signals.async_wait([&](error_code, int) { io.stop(); });
    asio::posix::stream_descriptor input(io);
    std::array<char, 256> inputBuf{};
    std::function<void()> watch = [&] {
      input.async_read_some(asio::buffer(inputBuf), [&](error_code ec, size_t) {
        if (ec) {
          io.stop();
        } else {
          watch();
        }
      });
    };
    if (watchStdin) {
      input.assign(::dup(0));
      watch();
    }
    std::fputs("READY\n", stdout);
    std::fflush(stdout);
    io.run();
    server.Shutdown();
    if (log) std::fclose(log);
  } catch (const std::exception& e) {
    std::cerr << "fake_usbmuxd: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
