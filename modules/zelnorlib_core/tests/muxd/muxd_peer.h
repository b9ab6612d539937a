// A raw usbmuxd for the transport's tests: a Unix socket that records every request byte for
// byte, answers Listen with Result 0 and keeps that connection for the test to write reports
// on, and answers Connect with whatever the test chose (or not at all).
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core_test_util.h"
#include "dbgout/dbgout.h"
#include "zelnorcore.h"
#include "zelnorcore_connection.h"
#include "zelnorcore_io.h"
#include "zelnorcore_itunes.h"
#include "zelnorcore_socket.h"
#include "zelnorcore_usb.h"

namespace muxd_test {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

// Low byte first whatever the host's byte order: 0x01020304 goes out as 04 03 02 01.
inline void PutLe32(Bytes& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(uint8_t(v >> (8 * i)));
}

// Reads back what PutLe32 writes. Each byte is widened to uint32_t before its shift, so a top byte
// of 0x80 or more never reaches the sign bit of an int.
inline uint32_t Le32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// A message as usbmuxd frames it; length defaults to the true one.
inline Bytes Message(uint32_t message, const std::string& body, uint32_t tag = 0,
                     std::optional<uint32_t> length = std::nullopt) {
  Bytes out;
  // The header is four 32-bit words and the length counts these 16 bytes too: a 4-byte body gives
  // 20. A length passed in is written as it is, even when it contradicts the body, which is how
  // the tests build impossible headers.
  PutLe32(out, length ? *length : uint32_t(16 + body.size()));
  PutLe32(out, 1);
  PutLe32(out, message);
  PutLe32(out, tag);
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

inline Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A property list indented as usbmuxd writes it, around the lines of its top dict.
inline std::string Plist(const std::string& dictLines) {
  // dictLines must end in a newline and bring its own tabs, because the closing tag follows it
  // directly.
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
         "<plist version=\"1.0\">\n<dict>\n" +
         dictLines + "</dict>\n</plist>\n";
}

inline std::string ResultLines(std::optional<int> number) {
  std::string s = "\t<key>MessageType</key>\n\t<string>Result</string>\n";
  if (number) s += "\t<key>Number</key>\n\t<integer>" + std::to_string(*number) + "</integer>\n";
  return s;
}

// The id stands both at the top level and inside Properties. The top-level one comes right before
// MessageType, and the listening test searches the log for exactly that sequence, so the order of
// these keys matters.
inline std::string AttachedLines(int id, const std::string& serial = "SERIAL") {
  const std::string d = std::to_string(id);
  return "\t<key>DeviceID</key>\n\t<integer>" + d +
         "</integer>\n\t<key>MessageType</key>\n\t<string>Attached</string>\n"
         "\t<key>Properties</key>\n\t<dict>\n"
         "\t\t<key>ConnectionSpeed</key>\n\t\t<integer>480000000</integer>\n"
         "\t\t<key>ConnectionType</key>\n\t\t<string>USB</string>\n"
         "\t\t<key>DeviceID</key>\n\t\t<integer>" + d + "</integer>\n"
         "\t\t<key>LocationID</key>\n\t\t<integer>336592896</integer>\n"
         "\t\t<key>ProductID</key>\n\t\t<integer>4776</integer>\n"
         "\t\t<key>SerialNumber</key>\n\t\t<string>" + serial + "</string>\n"
         "\t</dict>\n";
}

inline std::string DetachedLines(int id) {
  return "\t<key>DeviceID</key>\n\t<integer>" + std::to_string(id) +
         "</integer>\n\t<key>MessageType</key>\n\t<string>Detached</string>\n";
}

inline Bytes Attached(int id) { return Message(8, Plist(AttachedLines(id))); }
inline Bytes Detached(int id) { return Message(8, Plist(DetachedLines(id))); }
inline Bytes Result(std::optional<int> number, uint32_t tag = 0) { return Message(8, Plist(ResultLines(number)), tag); }

// One request as Serve read it: text is what follows the 16 header bytes, accepted is taken when
// the connection was accepted, and received once the header is in, before the body is read.
struct Request {
  Bytes bytes;  // header and body
  std::string text;
  Clock::time_point accepted, received;
};

// One thread accepts, and each connection gets a thread of its own running Serve. mutex_ guards
// the connection list, the counters, the recorded requests and the configured reply. Descriptors
// are closed only in Stop, after the threads using them have been joined, so the system cannot
// reuse a number that a thread still reads from.
class Peer {
 public:
  explicit Peer(std::string path) : path_(std::move(path)) {
    listen_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Zeroed, so the copy below, which leaves out the last byte of sun_path, ends in a null byte.
    // A longer path would be cut.
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
    ::unlink(path_.c_str());
    // bind fails on a path that already exists, hence the unlink before it. Once listen succeeds
    // the kernel queues connections, so a client may connect before the accepting thread runs.
    bound_ = ::bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(listen_, 16) == 0;
    // Started in the body and not in the initializer list, because the thread uses members
    // declared after acceptor_.
    acceptor_ = std::thread([this] { AcceptLoop(); });
  }
  ~Peer() { Stop(); }

  bool Bound() const { return bound_; }

  // The answer to every later Connect: chunks written 50 ms apart; none: no answer at all.
  // With closeAfter the connection is closed behind the answer.
  void SetConnectReply(std::optional<std::vector<Bytes>> chunks, bool closeAfter = false) {
    // Serve copies the reply under this lock when it has read a Connect, so a change does not
    // touch an answer already being written.
    std::lock_guard<std::mutex> lock(mutex_);
    connectReply_ = std::move(chunks);
    closeAfterReply_ = closeAfter;
  }
  void SetConnectNumber(int number) { SetConnectReply(std::vector<Bytes>{Result(number)}); }

  int Listens() {
    std::lock_guard<std::mutex> lock(mutex_);
    return listens_;
  }
  int Connects() {
    std::lock_guard<std::mutex> lock(mutex_);
    return connects_;
  }
  int Accepted() {
    std::lock_guard<std::mutex> lock(mutex_);
    return accepted_;
  }
  // Returns a copy, so a test can go through it while other connections add requests.
  std::vector<Request> Requests() {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }
  // Serve counts a Listen, answers it and sets listener_ in one hold of the mutex. Once this
  // returns true, Push has a connection and its bytes follow the Result.
  bool WaitListens(int n) {
    return core_test::Eventually([&] { return Listens() >= n; }, std::chrono::seconds(20));
  }

  // Writes on the newest Listen connection.
  bool Push(const Bytes& bytes) {
    // Holding the lock during the write keeps two reports from mixing. False means no Listen
    // connection or a failed write; true means the socket took the bytes, not that the core has
    // read them.
    std::lock_guard<std::mutex> lock(mutex_);
    return listener_ >= 0 && WriteAll(listener_, bytes);
  }
  // Closes every Listen connection, as a stopping usbmuxd does.
  void CloseListeners() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Shut down but not closed: the Serve thread blocked in recv wakes and ends, and Stop closes
    // the descriptor later. listens_ keeps its count, so after one Listen a reconnect is awaited
    // with WaitListens(2).
    for (Conn& c : conns_)
      if (c.listen) ::shutdown(c.fd, SHUT_RDWR);
    listener_ = -1;
  }

  void Stop() {
    // The first caller does the work and later ones return, so a test may stop the peer early and
    // leave the destructor nothing to do.
    if (stopped_.exchange(true)) return;
    ::shutdown(listen_, SHUT_RDWR);
    // The shutdown above wakes accept4 with an error. Joining here ensures that no connection is
    // added after conns_ is emptied below.
    if (acceptor_.joinable()) acceptor_.join();
    ::close(listen_);
    ::unlink(path_.c_str());
    // The connections are moved out so that the joins run without the mutex: a Serve thread may
    // still be waiting for it to record a request, and joining under the lock would deadlock.
    std::list<Conn> conns;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (Conn& c : conns_) ::shutdown(c.fd, SHUT_RDWR);
      conns.swap(conns_);
      listener_ = -1;
    }
    for (Conn& c : conns) {
      if (c.thread.joinable()) c.thread.join();
      ::close(c.fd);
    }
  }

 private:
  struct Conn {
    int fd;
    bool listen = false;
    std::thread thread;
  };

  static bool WriteAll(int fd, const Bytes& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
      // send may take only part of the bytes, so the loop goes on from done. MSG_NOSIGNAL turns a
      // write to a closed connection into an error instead of a SIGPIPE that would end the test
      // process.
      const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += size_t(n);
    }
    return true;
  }

  // False on an error and also when the stream ends early. Size 0 succeeds without reading, so a
  // header-only request of length 16 passes.
  static bool ReadAll(int fd, uint8_t* out, size_t size) {
    size_t done = 0;
    while (done < size) {
      const ssize_t n = ::recv(fd, out + done, size - done, 0);
      if (n <= 0) return false;
      done += size_t(n);
    }
    return true;
  }

  void AcceptLoop() {
    for (;;) {
      const int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // Held until the thread is stored in c, so Serve cannot search conns_ before its own entry
      // is complete.
      std::lock_guard<std::mutex> lock(mutex_);
      ++accepted_;
      Conn& c = conns_.emplace_back();
      c.fd = fd;
      c.thread = std::thread([this, fd, at = Clock::now()] { Serve(fd, at); });
    }
  }

  void Serve(int fd, Clock::time_point accepted) {
    Request r;
    r.accepted = accepted;
    r.bytes.resize(16);
    if (!ReadAll(fd, r.bytes.data(), 16)) return;
    r.received = Clock::now();
    const uint32_t length = Le32(r.bytes.data());
    // The length includes the header: 20 means 4 more bytes to read. Below 16, or from 1048576 up,
    // it is not followed and the request is recorded as its header alone.
    if (length >= 16 && length < (1u << 20)) {
      r.bytes.resize(length);
      if (!ReadAll(fd, r.bytes.data() + 16, length - 16)) return;
    }
    r.text.assign(r.bytes.begin() + 16, r.bytes.end());
    const uint32_t tag = Le32(r.bytes.data() + 12);
    std::optional<std::vector<Bytes>> reply;
    bool closeAfter = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      requests_.push_back(r);
      // Whatever is not a Listen counts as a Connect and gets the configured answer.
      if (r.text.find("<string>Listen</string>") != std::string::npos) {
        ++listens_;
        for (Conn& c : conns_)
          if (c.fd == fd) c.listen = true;
        // The Listen answer repeats the request's tag; a Connect answer goes out with the tag the
        // test built into it.
        reply = std::vector<Bytes>{Result(0, tag)};
        // Reports follow the Result: the test writes them only after Listens() grew.
        WriteAll(fd, reply->front());
        listener_ = fd;
        // Already written above; left set, it would be sent again after the lock is released.
        reply.reset();
      } else {
        ++connects_;
        // Copied, so that the paused writes below do not keep the mutex from the test.
        reply = connectReply_;
        closeAfter = closeAfterReply_;
      }
    }
    if (reply) {
      for (size_t i = 0; i < reply->size(); ++i) {
        // No pause before the first chunk: three chunks take about 100 ms.
        if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        WriteAll(fd, (*reply)[i]);
      }
    }
    // Also applies when no reply is set: the connection then ends unanswered.
    if (closeAfter) {
      ::shutdown(fd, SHUT_RDWR);
      return;
    }
    // Hold the connection until the core or Stop closes it.
    uint8_t sink[4096];
    // Later bytes are thrown away, so one request is recorded per connection.
    while (::recv(fd, sink, sizeof sink, 0) > 0) {
    }
  }

  std::string path_;
  int listen_ = -1;
  bool bound_ = false;
  std::atomic<bool> stopped_{false};
  std::thread acceptor_;
  std::mutex mutex_;
  std::list<Conn> conns_;
  int listener_ = -1;
  int listens_ = 0, connects_ = 0, accepted_ = 0;
  std::vector<Request> requests_;
  // Until a test chooses otherwise, a Connect gets a single chunk: a Result with Number 3 and tag
  // 0.
  std::optional<std::vector<Bytes>> connectReply_ = std::vector<Bytes>{Result(3)};
  bool closeAfterReply_ = false;
};

// The USB and port I/O services running as the core runs them, usbmuxd at a socket of the
// test's own, and the transport stopped and forgotten afterwards.
class MuxdFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* runtime = std::getenv("ZELNOR_RUNTIME_DIR");
    std::string base = runtime && *runtime ? runtime : "/tmp";
    // mkdtemp replaces the six X in place, so templ then holds the real name. The socket path
    // built from it must fit sun_path, 108 bytes on Linux.
    std::string templ = base + "/muxdXXXXXX";
    ASSERT_NE(::mkdtemp(templ.data()), nullptr);
    dir_ = templ;
    socketPath_ = dir_ + "/usbmuxd";
    ::setenv("USBMUXD_SOCKET_ADDRESS", ("UNIX:" + socketPath_).c_str(), 1);
    DlSetDebugParam(0xFFFFFFFFu, 0, DBG_VERB);
    Global.fSleep = 0;
    // Global outlives a test, so the ring is sized and emptied here; a partial report left in it
    // would stand in front of this test's bytes.
    Global.Io->MuxdReadBuffer.set_capacity(1048576);
    Global.Io->MuxdReadBuffer.clear();
    Run(Global.Io->IoUSBCService, usbWork_, usbThread_);
    Run(Global.Io->IoVelmarPortService, portWork_, portThread_);
  }

  void TearDown() override {
    // The order matters: the core's threads and connections are stopped while the peer and both
    // services still run, then the peer goes, then the services halt. The client lists and the
    // connection record are dropped last, when no service thread can still run a handler that uses
    // them.
    Global.fSleep = 1;
    ZelnorCore_iTunes_MuxdOpenThreadCleanUp();
    ZelnorCore_Socket_DisconnectMuxdConnection();
    ZelnorCore_Client_USBC_MonitoringThreadStopAll();
    ZelnorCore_Socket_DisconnectAll();
    ZelnorCore_Socket_CloseAllConnections();
    peer_.reset();
    Halt(Global.Io->IoUSBCService, usbWork_, usbThread_);
    Halt(Global.Io->IoVelmarPortService, portWork_, portThread_);
    ZelnorCore_Socket_RemoveAllClientConnectionList();
    ZelnorCore_Client_RemoveAll();
    Global.iTunesMuxdConnection.reset();
    Global.Io->MuxdReadBuffer.clear();
    Global.fSleep = 0;
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  // Call this before the core connects: nothing listens at socketPath_ until then.
  Peer& StartPeer() {
    peer_ = std::make_unique<Peer>(socketPath_);
    EXPECT_TRUE(peer_->Bound());
    return *peer_;
  }

  // A client as the device manager makes one for an attached device.
  static ClientPtr NewAppleClient(const std::string& deviceId) {
    ClientPtr client;
    EXPECT_EQ(ZelnorCore_Client_New(&client), 0);
    client->USBDeviceID = deviceId;
    ZelnorCore_Client_Add(client);
    return client;
  }

  // A record connected to the peer, ready for a Connect exchange.
  static ConnectionPtr ConnectedRecord() {
    ConnectionPtr record;
    // ASSERT cannot be used in a function that returns a value, so failures are reported with
    // EXPECT. The caller gets null when no record was made, but a record even when the connect
    // failed.
    EXPECT_EQ(ZelnorCore_iTunes_MuxdConnectionNew(&record, Global.Io->IoUSBCService), 0);
    if (!record) return nullptr;
    boost::system::error_code ec;
    record->stream.pClientSocket->connect(*record->StreamEndpoint, ec);
    EXPECT_FALSE(ec) << ec.message();
    return record;
  }

  std::string dir_, socketPath_;
  std::unique_ptr<Peer> peer_;

 private:
  static void Run(boost::asio::io_context& io, std::optional<IoWork>& work, std::thread& thread) {
    io.restart();
    // The work guard must exist before the thread starts, or run() would return as soon as it
    // found no handler pending.
    work.emplace(io.get_executor());
    thread = std::thread([&io] { io.run(); });
  }
  static void Halt(boost::asio::io_context& io, std::optional<IoWork>& work, std::thread& thread) {
    work.reset();
    // stop() makes run() return with handlers still queued. After the join, restart() lets poll()
    // run the ready ones on this thread, so what they hold is released before the next test.
    io.stop();
    if (thread.joinable()) thread.join();
    io.restart();
    io.poll();  // let queued completions go
  }

  std::optional<IoWork> usbWork_, portWork_;
  std::thread usbThread_, portThread_;
};

}  // namespace muxd_test
