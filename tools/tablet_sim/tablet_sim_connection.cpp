// The five TCP connections: connect, one reader per connection, send, orderly and abrupt close.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>

#include "tablet_sim.h"
#include "tablet_sim_reader.h"
#include "tablet_sim_report.h"
#include "tablet_sim_socket.h"

namespace tablet_sim {

namespace {

// Packets nobody waits for (screen frames while a test looks elsewhere) are kept up to this
// much per connection; the oldest go first.
constexpr size_t kQueueLimitBytes = 64u << 20;

}  // namespace

// Tries the text as a dotted address first, so a literal needs no name lookup. Otherwise it takes
// the first IPv4 result of getaddrinfo. On failure it returns false and leaves *out as it was.
bool ResolveIpv4(const std::string& text, in_addr* out) {
  if (inet_pton(AF_INET, text.c_str(), out) == 1) return true;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(text.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) return false;
  *out = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr;
  freeaddrinfo(found);
  return true;
}

// Port 0 is allowed: ConnectOne passes it to bind so that the kernel picks a free local port. The
// port goes in as host order and is stored in network order.
sockaddr_in MakeAddress(in_addr address, uint16_t port) {
  sockaddr_in out{};
  out.sin_family = AF_INET;
  out.sin_addr = address;
  out.sin_port = htons(port);
  return out;
}

std::string AddressText(const sockaddr_in& address) {
  char text[INET_ADDRSTRLEN] = "?";
  inet_ntop(AF_INET, &address.sin_addr, text, sizeof text);
  return std::string(text) + ":" + std::to_string(ntohs(address.sin_port));
}

std::string ErrnoText(int error) {
  char text[256];
  return strerror_r(error, text, sizeof text);  // the GNU variant returns the text
}

// What one TCP connection needs while it runs. It lives on the heap because the reader thread
// keeps a raw pointer to it: StartConnection moves the unique_ptr into connections_ after the
// thread has started, and the object's address must not change. Close joins the reader before it
// destroys the object.
struct TabletSim::Connection {
  VELMAR_PORT_TYPE type = VELMAR_PORT_TYPE_CONTROL;
  UniqueFd socket;
  UniqueFd wake;         // eventfd: the owner tells the reader to end
  std::mutex sendMutex;  // one writer at a time on the wire; taken alone
  std::thread reader;
};

TabletSim::TabletSim(LogFn log) : log_(std::move(log)) {}

// Stop has to come first because the reader threads run on this object and must be joined before
// its members go.
TabletSim::~TabletSim() {
  Stop();
  // The readers are gone: nothing hands the decoder frames any more.
  if (video_) video_->Shutdown();
}

void TabletSim::Log(const std::string& line) { EmitLine(log_, "tablet_sim", line); }

// Hands the code back so that a caller can report and return in one statement. It passes mutex_ on
// to RecordFailure, so callers release their own lock on mutex_ before they come here.
int TabletSim::Fail(const char* function, int code, const std::string& text) {
  Log(RecordFailure(mutex_, lastError_, function, text));
  return code;
}

// Called from reader threads as well as through the callbacks given to the sinks. Like Fail it
// must be called without holding mutex_.
void TabletSim::Violation(const std::string& text) { Log(RecordViolation(mutex_, lastError_, violations_, text)); }

// The value is stored before the flag, both with release order, so a thread that reads the flag as
// true with acquire order also sees the profile that belongs to it.
void TabletSim::SetProfile(Profile profile) {
  profile_.store(profile, std::memory_order_release);
  profileSet_.store(true, std::memory_order_release);
}

// With the tunnel on, cursor and sound data are also accepted on the control connection, and
// inputConnection_ moves from HID to control.
void TabletSim::SetTunnelMode(bool on) {
  tunnelMode_.store(on, std::memory_order_release);
  inputConnection_ = on ? VELMAR_PORT_TYPE_CONTROL : VELMAR_PORT_TYPE_HID;
}

// The dedicated port still counts in tunnel mode; the tunnel adds the control connection and takes
// nothing away. SoundConnection follows the same rule.
bool TabletSim::CursorConnection(VELMAR_PORT_TYPE type) const {
  return type == VELMAR_PORT_TYPE_CURSOR || (type == VELMAR_PORT_TYPE_CONTROL && TunnelMode());
}

bool TabletSim::SoundConnection(VELMAR_PORT_TYPE type) const {
  return type == VELMAR_PORT_TYPE_SOUND || (type == VELMAR_PORT_TYPE_CONTROL && TunnelMode());
}

// Checks the addresses and the whole port list before the first socket is made, so a bad argument
// leaves no connection behind. A failure while connecting is different: the ports before it in the
// list stay connected, and the ones after it are not tried. With control, data, HID and a failure
// on data, control stays up and HID is not attempted.
int TabletSim::Connect(const ConnectOptions& options) {
  constexpr const char* kFn = "TabletSim::Connect";
  in_addr server{};
  if (!ResolveIpv4(options.server, &server)) return Fail(kFn, TSIM_ERROR_ARGUMENT, "bad server " + options.server);
  in_addr source{};
  // An empty source is not an error: source stays zero and ConnectOne skips the bind, which leaves
  // the choice of local address to the kernel.
  if (!options.source.empty() && !ResolveIpv4(options.source, &source)) {
    return Fail(kFn, TSIM_ERROR_ARGUMENT, "bad source address " + options.source);
  }
  for (size_t i = 0; i < options.order.size(); ++i) {
    const VELMAR_PORT_TYPE type = options.order[i];
    // The type is used as an index into connections_ below, so the range has to be checked before
    // that.
    if (type < VELMAR_PORT_TYPE_CONTROL || type > VELMAR_PORT_TYPE_CURSOR) {
      return Fail(kFn, TSIM_ERROR_ARGUMENT, "port type " + std::to_string(type) + " has no TCP connection");
    }
    // The slot check below cannot find a repeated type, because no slot is filled until the whole
    // list has passed.
    if (std::count(options.order.begin(), options.order.end(), type) > 1) {
      return Fail(kFn, TSIM_ERROR_ARGUMENT, std::string(PortTypeName(type)) + " connection given twice");
    }
    if (connections_[type]) {
      return Fail(kFn, TSIM_ERROR_ARGUMENT, std::string("the ") + PortTypeName(type) + " connection is made already");
    }
  }
  // An earlier Stop or Drop leaves this flag set. Readers that saw it would leave check-connection
  // requests unanswered and would not log how their connection ended.
  stopping_ = false;
  for (size_t i = 0; i < options.order.size(); ++i) {
    // The pause lies between connections, not before the first: three ports with a delay of 50 ms
    // take at least 100 ms in total.
    if (i > 0 && options.delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(options.delayMs));
    const int result = ConnectOne(options, server.s_addr, source.s_addr, options.order[i]);
    if (result < 0) return result;
  }
  return TSIM_OK;
}

// Makes one TCP connection with a bounded wait and passes the socket to StartConnection. The
// socket belongs to a UniqueFd until then, so the error returns need no cleanup of their own.
int TabletSim::ConnectOne(const ConnectOptions& options, uint32_t serverAddress, uint32_t sourceAddress,
                          VELMAR_PORT_TYPE type) {
  constexpr const char* kFn = "TabletSim::Connect";
  const in_addr server{serverAddress};
  const in_addr source{sourceAddress};
  const uint16_t port = VelmarPortOfType(type);
  const std::string what = std::string(PortTypeName(type)) + " (" + options.server + ":" + std::to_string(port) + ")";

  // Non-blocking for the time of the connect, because a blocking connect would wait as long as the
  // kernel likes instead of timeoutMs.
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return Fail(kFn, TSIM_ERROR, what + ": socket: " + ErrnoText(errno));
  if (!options.source.empty()) {
    const sockaddr_in local = MakeAddress(source, 0);
    if (::bind(fd.Get(), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
      return Fail(kFn, TSIM_ERROR, what + ": bind to " + options.source + ": " + ErrnoText(errno));
    }
  }
  const int one = 1;
  // Turns off Nagle's algorithm, so a small packet goes out at once instead of waiting for the
  // acknowledgement of earlier data.
  setsockopt(fd.Get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

  const sockaddr_in remote = MakeAddress(server, port);
  if (::connect(fd.Get(), reinterpret_cast<const sockaddr*>(&remote), sizeof remote) != 0) {
    // EINPROGRESS is the normal answer of a non-blocking connect that is still under way. Other
    // codes are final failures.
    if (errno != EINPROGRESS) return Fail(kFn, TSIM_ERROR, what + ": connect: " + ErrnoText(errno));
    pollfd pfd{fd.Get(), POLLOUT, 0};
    int ready;
    // A signal can interrupt poll without saying anything about the connection, so EINTR leads to
    // another wait.
    do {
      ready = ::poll(&pfd, 1, options.timeoutMs);
    } while (ready < 0 && errno == EINTR);
    if (ready == 0) return Fail(kFn, TSIM_ERROR_TIMEOUT, what + ": connect timed out");
    // A socket becomes writable when the connect fails as well as when it succeeds. SO_ERROR tells
    // the two apart: 0 means connected, another value is the errno of the failed attempt. If poll
    // or getsockopt itself fails, its own errno is reported instead.
    int error = 0;
    socklen_t size = sizeof error;
    if (ready < 0) error = errno;
    else if (getsockopt(fd.Get(), SOL_SOCKET, SO_ERROR, &error, &size) != 0) error = errno;
    if (error != 0) return Fail(kFn, TSIM_ERROR, what + ": connect: " + ErrnoText(error));
  }
  // Back to blocking mode, the other flags kept. SendOn relies on it: on a non-blocking socket a
  // full send buffer would fail at once, and the send timeout set in StartConnection would have no
  // effect.
  fcntl(fd.Get(), F_SETFL, fcntl(fd.Get(), F_GETFL) & ~O_NONBLOCK);
  return StartConnection(kFn, type, fd.Release(), options.timeoutMs, what);
}

// Starts a session on a socket that somebody else connected. The descriptor is owned from the
// first statement on, so the caller must not close it even when the call fails.
int TabletSim::Adopt(VELMAR_PORT_TYPE type, int fd) {
  constexpr const char* kFn = "TabletSim::Adopt";
  UniqueFd owned(fd);
  if (type < VELMAR_PORT_TYPE_CONTROL || type > VELMAR_PORT_TYPE_CURSOR) {
    return Fail(kFn, TSIM_ERROR_ARGUMENT, "port type " + std::to_string(type) + " carries no session connection");
  }
  if (!owned) return Fail(kFn, TSIM_ERROR_ARGUMENT, std::string("no socket for the ") + PortTypeName(type) + " connection");
  // The PC reconnects a USB tablet after it tore the session down: the old connection is gone.
  if (connections_[type] && !IsOpen(type)) Close(type, false);
  // A connection whose port was marked closed has just been cleared away, so whatever is still in
  // the slot is a live one and is not replaced.
  if (connections_[type]) {
    return Fail(kFn, TSIM_ERROR_ARGUMENT, std::string("the ") + PortTypeName(type) + " connection is made already");
  }
  // The socket may come in non-blocking mode, while SendOn and the send timeout need a blocking
  // one.
  fcntl(owned.Get(), F_SETFL, fcntl(owned.Get(), F_GETFL) & ~O_NONBLOCK);
  stopping_ = false;
  return StartConnection(kFn, type, owned.Release(), responseTimeoutMs_, PortTypeName(type));
}

// Common last step of ConnectOne and Adopt; it takes ownership of fdNumber. The order matters: the
// port state is reset and the sinks are told before the reader starts, because the reader may
// deliver packets or mark the port closed at once. The slot in connections_ is filled last, so
// after a failure it stays empty.
int TabletSim::StartConnection(const char* function, VELMAR_PORT_TYPE type, int fdNumber, int sendTimeoutMs,
                               const std::string& what) {
  const char* kFn = function;
  UniqueFd fd(fdNumber);
  // A PC that stops reading must not hang the owner for ever.
  const timeval sendTimeout{sendTimeoutMs / 1000, (sendTimeoutMs % 1000) * 1000};
  // The timeout is split into seconds and microseconds: 2500 ms becomes 2 s and 500000 us. A value
  // of 0 means no limit to the kernel.
  setsockopt(fd.Get(), SOL_SOCKET, SO_SNDTIMEO, &sendTimeout, sizeof sendTimeout);

  auto connection = std::make_unique<Connection>();
  connection->type = type;
  connection->socket = std::move(fd);
  // The counter starts at 0, so the descriptor is not readable until Close writes to it.
  connection->wake.Reset(eventfd(0, EFD_CLOEXEC));
  if (!connection->wake) return Fail(kFn, TSIM_ERROR, what + ": eventfd: " + ErrnoText(errno));
  {
    std::lock_guard lock(mutex_);
    // A port can be opened again after a close. The fresh state removes queued packets, counters,
    // the closed flag and the close reason of the connection before, so counts start again at 0.
    ports_[type] = PortState{};
    ports_[type].opened = true;
  }
  // A sink learns of the opening here only if it was enabled earlier. The acquire load pairs with
  // the release store in EnableVideo.
  if (VideoSink* video = videoSink_.load(std::memory_order_acquire); video != nullptr && type == VELMAR_PORT_TYPE_DATA) {
    video->ConnectionOpened();
  }
  if (SoundSink* sound = soundSink_.load(std::memory_order_acquire); sound != nullptr && SoundConnection(type)) {
    sound->ConnectionOpened();
  }
  try {
    // The reader gets the raw pointer; ownership stays here and moves to connections_ below.
    connection->reader = std::thread(&TabletSim::ReaderMain, this, connection.get());
  } catch (const std::exception& e) {
    // The port was already marked open and the video sink may have been told so. This takes both
    // back and lets waiting callers end with a reason.
    MarkClosed(type, "no reader");
    return Fail(kFn, TSIM_ERROR, what + ": reader thread: " + e.what());
  }
  connections_[type] = std::move(connection);
  return TSIM_OK;
}

// Body of a reader thread. It stays in ReadFramed until the connection ends, fails or is woken by
// Close, and then records the reason. Nothing may escape from here: an exception that leaves a
// thread function ends the process.
void TabletSim::ReaderMain(Connection* connection) {
  const VELMAR_PORT_TYPE type = connection->type;
  const std::string portName = PortTypeName(type);
  const std::string name = "tsim-" + portName;
  // Linux limits a thread name to 15 characters plus the terminator and refuses a longer one. The
  // prefix takes 5, which leaves 10 for the port name.
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
  std::string reason;
  try {
    const ReadEnd end = ReadFramed(connection->socket.Get(), connection->wake.Get(),
                                   [&](std::vector<Packet>& packets, const std::vector<std::string>& problems,
                                       SteadyTime arrival) {
                                     // Framing problems are reported before the packets that came
                                     // in the same call are handled. The callback runs on this
                                     // reader thread.
                                     for (const std::string& problem : problems) Violation(portName + ": " + problem);
                                     OnPackets(connection, packets, arrival);
                                   });
    // Woken means that Close is waiting in join. Close gives the port its own reason afterwards,
    // so none is recorded here.
    if (end.why == ReadEnd::Why::kWoken) return;  // the owner closes the socket and marks the port
    reason = end.reason;
    if (end.pending > 0) {
      Log(portName + ": " + std::to_string(end.pending) + " bytes of an unfinished packet when the connection ended");
    }
  } catch (const std::exception& e) {
    reason = std::string("reader failed: ") + e.what();
  } catch (...) {
    reason = "reader failed";
  }
  // While Stop or Drop runs, ended connections are expected and would only fill the log. The
  // reason is still stored below.
  if (!stopping_) Log(std::string(PortTypeName(type)) + " connection ended: " + reason);
  MarkClosed(type, reason);
}

// Sorts the received packets, on the reader thread. Keep-alive traffic is counted or answered
// here, key lock changes go to OnKeyLockChange, and screen, cursor and sound data go to their sink
// if it is enabled. What is left, including data without a sink, is queued for Take. A branch that
// has dealt with a packet ends in continue, so that packet does not reach the queue.
void TabletSim::OnPackets(Connection* connection, std::vector<Packet>& packets, SteadyTime arrival) {
  static constexpr uint8_t kChkAnswer[] = {0x01, 0x02, VELMAR_MAJOR_RESPONSE, 0x00, VELMAR_MINOR_CHKCONNECTION,
                                           0x00, 0x00, 0x00, 0x00, 0x00};
  const VELMAR_PORT_TYPE type = connection->type;
  for (Packet& packet : packets) {
    packet.connection = type;
    // The profile is read anew for each packet, so a change by SetProfile takes effect within a
    // batch.
    const bool server = CurrentProfile() == Profile::kServer;
    if (type == VELMAR_PORT_TYPE_CONTROL && packet.header.major_type == VELMAR_MAJOR_NOTIFICATION &&
        packet.header.minor_type == VELMAR_NOTIFICATION_SRV_CHECKCONNECTION) {
      {
        // Counted under either profile, but only the server profile consumes the packet. Otherwise
        // it runs on to the queue, where WaitPacket can find it. The lock ends with this block
        // because Violation needs mutex_ itself.
        std::lock_guard lock(mutex_);
        ++ports_[type].keepAliveNotifications;
      }
      changed_.notify_all();
      if (server) {
        if (!packet.payload.empty()) {
          Violation("control: keep-alive notification with " + std::to_string(packet.payload.size()) +
                    " payload bytes, expected none");
        }
        continue;  // answered by nothing, queued for nobody
      }
    }
    if (packet.header.major_type == VELMAR_MAJOR_REQUEST && packet.header.minor_type == VELMAR_MINOR_CHKCONNECTION) {
      // The two profiles keep a connection alive in different ways: under the server profile this
      // request is a violation and gets no answer, under the other it must be answered.
      if (server) {
        Violation(std::string(PortTypeName(type)) +
                  ": check-connection request from the server, whose keep-alive is a notification; not answered");
        continue;
      }
      // A request with a payload is reported and still answered, so the connection goes on after
      // the violation.
      if (packet.header.message_length != 0) {
        Violation(std::string(PortTypeName(type)) + ": check-connection request with " +
                  std::to_string(packet.header.message_length) + " payload bytes, expected none");
      }
      // Stop has shut down the sending side by now, or is about to, so an answer would fail and
      // leave a misleading line in the log.
      if (stopping_) continue;
      // This send runs on the reader thread while the owner may be in Send on the same socket. The
      // sendMutex in SendOn keeps the two packets from mixing. Only an answer that was sent in
      // full is counted.
      if (SendOn(connection, kChkAnswer) == TSIM_OK) {
        {
          std::lock_guard lock(mutex_);
          ++ports_[type].chkAnswers;
        }
        changed_.notify_all();
      } else {
        Log(std::string(PortTypeName(type)) + ": cannot answer a check-connection request: " + ErrnoText(errno));
      }
      continue;
    }
    // Tied to the server profile; under the other one this notification goes to the queue like an
    // ordinary packet, and the counter stays unchanged.
    if (server && type == VELMAR_PORT_TYPE_CONTROL && packet.header.major_type == VELMAR_MAJOR_NOTIFICATION &&
        packet.header.minor_type == VELMAR_NOTIFICATION_CURSOR_ENTERED) {
      {
        std::lock_guard lock(mutex_);
        ++ports_[type].cursorEntered;
      }
      changed_.notify_all();
      if (!packet.payload.empty()) {
        Violation("control: CURSOR_ENTERED notification with " + std::to_string(packet.payload.size()) +
                  " payload bytes, expected none");
      }
      continue;
    }
    if (type == VELMAR_PORT_TYPE_CONTROL && packet.header.major_type == VELMAR_MAJOR_NOTIFICATION &&
        packet.header.minor_type == VELMAR_NOTIFICATION_SRV_KEY_CHANGED) {
      OnKeyLockChange(packet, arrival);
      continue;
    }
    if (type == VELMAR_PORT_TYPE_DATA && packet.header.major_type == VELMAR_MAJOR_DATA &&
        (packet.header.minor_type == VELMAR_DATA_SCREEN || packet.header.minor_type == VELMAR_DATA_SCREEN_EX)) {
      // The pointer is loaded once and tested, so the check and the call use the same sink.
      // Without a sink the packet has not been moved from and goes on to the queue.
      if (VideoSink* video = videoSink_.load(std::memory_order_acquire); video != nullptr) {
        video->OnScreenPacket(std::move(packet), arrival);
        continue;
      }
    }
    if (CursorConnection(type) && packet.header.major_type == VELMAR_MAJOR_DATA &&
        (packet.header.minor_type == VELMAR_DATA_CUR_POSITION || packet.header.minor_type == VELMAR_DATA_CURSOR_INPUT_EX)) {
      if (CursorSink* cursor = cursorSink_.load(std::memory_order_acquire); cursor != nullptr) {
        // The profile goes along with the packet, so the sink judges it by the profile in force at
        // this moment.
        cursor->OnPacket(packet, arrival, CurrentProfile());
        continue;
      }
    }
    if (SoundConnection(type) && packet.header.major_type == VELMAR_MAJOR_DATA &&
        packet.header.minor_type == VELMAR_DATA_SOUND) {
      if (SoundSink* sound = soundSink_.load(std::memory_order_acquire); sound != nullptr) {
        sound->OnPacket(packet, arrival);
        continue;
      }
    }
    bool firstDrop = false;
    {
      std::lock_guard lock(mutex_);
      PortState& port = ports_[type];
      // The size has to be read before the move below, which may leave the payload empty.
      port.queuedBytes += packet.payload.size();
      port.queue.push_back(std::move(packet));
      // Drops from the front until the payloads fit, but keeps the newest packet even if it alone
      // is over the limit. With 40 MiB queued and 30 MiB added, the sum of 70 MiB is over 64, the
      // old packet goes and 30 MiB stay. Headers are not counted.
      while (port.queuedBytes > kQueueLimitBytes && port.queue.size() > 1) {
        port.queuedBytes -= port.queue.front().payload.size();
        port.queue.pop_front();
        firstDrop = port.dropped++ == 0;
      }
    }
    changed_.notify_all();
    if (firstDrop) Log(std::string(PortTypeName(type)) + ": queue full, dropping the oldest packets");
  }
}

// Records the end of a connection once. Both the reader and Close may come here; the first reason
// stays, and the early return also keeps the video sink from hearing of the same end twice.
void TabletSim::MarkClosed(VELMAR_PORT_TYPE type, std::string reason) {
  {
    std::lock_guard lock(mutex_);
    PortState& port = ports_[type];
    if (port.closed) return;
    port.closed = true;
    port.closeReason = std::move(reason);
  }
  changed_.notify_all();
  // Done after mutex_ is released, because the sink was given a callback to Violation, which needs
  // that mutex.
  if (VideoSink* video = videoSink_.load(std::memory_order_acquire); video != nullptr && type == VELMAR_PORT_TYPE_DATA) {
    video->ConnectionClosed();
  }
}

// Sends the whole span or fails, with errno left from send for the caller's message. The lock
// covers the full loop, not one send call, since a packet may need several and another writer must
// not get in between.
int TabletSim::SendOn(Connection* connection, std::span<const uint8_t> bytes) {
  std::lock_guard lock(connection->sendMutex);
  size_t sent = 0;
  while (sent < bytes.size()) {
    // send may take only a part: if it takes 4 of 10 bytes, the next round starts at offset 4 with
    // 6 left. MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error instead of a
    // signal that would end the process.
    const ssize_t n = ::send(connection->socket.Get(), bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return TSIM_ERROR;
    }
    sent += static_cast<size_t>(n);
  }
  return TSIM_OK;
}

int TabletSim::Send(VELMAR_PORT_TYPE type, uint16_t major, uint16_t minor, std::span<const uint8_t> payload) {
  constexpr const char* kFn = "TabletSim::Send";
  if (type >= VELMAR_PORT_TYPE_COUNT || !connections_[type]) {
    return Fail(kFn, TSIM_ERROR_ARGUMENT, std::string("the ") + PortTypeName(type) + " connection is not open");
  }
  const std::vector<uint8_t> packet = VelmarBuildPacket(major, minor, payload);
  if (SendOn(connections_[type].get(), packet) != TSIM_OK) {
    // Saved at once, because building the message text may change errno.
    const int error = errno;
    return Fail(kFn, TSIM_ERROR,
                std::string(PortTypeName(type)) + ": " + PacketTypeName(major, minor) + ": " + ErrnoText(error));
  }
  return TSIM_OK;
}

// Removes and returns the first queued packet that matches; packets before it stay queued in their
// order. The match function runs with mutex_ held, so it must not call methods that lock it. A
// negative timeout counts as 0, which still looks through the queue once.
int TabletSim::Take(VELMAR_PORT_TYPE type, const std::function<bool(const Packet&)>& match, int timeoutMs,
                    Packet* out, std::string* why) {
  if (type >= VELMAR_PORT_TYPE_COUNT) return TSIM_ERROR_ARGUMENT;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(timeoutMs, 0));
  std::unique_lock lock(mutex_);
  PortState& port = ports_[type];
  for (;;) {
    // The queue is searched before the closed flag is tested, so packets that came before the
    // connection ended can still be taken afterwards.
    const auto found = std::find_if(port.queue.begin(), port.queue.end(), match);
    if (found != port.queue.end()) {
      // Subtracted while the payload is still in place; after the move its size would be gone and
      // queuedBytes would drift.
      port.queuedBytes -= found->payload.size();
      *out = std::move(*found);
      port.queue.erase(found);
      return TSIM_OK;
    }
    if (!port.opened) {
      *why = "it is not open";
      return TSIM_ERROR_ARGUMENT;
    }
    if (port.closed) {
      *why = port.closeReason;
      return TSIM_ERROR_CLOSED;
    }
    // One fixed deadline covers the whole call, so wakeups for other ports or for packets that do
    // not match do not extend it.
    if (changed_.wait_until(lock, deadline) == std::cv_status::timeout) {
      // A packet may have arrived just as the time ran out. This last look sends it round the loop
      // to be taken instead of reporting a timeout.
      if (std::find_if(port.queue.begin(), port.queue.end(), match) != port.queue.end()) continue;
      *why = "nothing within " + std::to_string(timeoutMs) + " ms";
      return TSIM_ERROR_TIMEOUT;
    }
  }
}

// An empty major or minor matches any value, so with both empty the oldest queued packet is taken.
// The code after the wait only builds the failure text, naming what was wanted as closely as the
// given values allow.
int TabletSim::WaitPacket(VELMAR_PORT_TYPE type, std::optional<uint16_t> major, std::optional<uint16_t> minor,
                          int timeoutMs, Packet* out) {
  std::string why;
  const int result = Take(
      type,
      [&](const Packet& p) {
        return (!major || p.header.major_type == *major) && (!minor || p.header.minor_type == *minor);
      },
      timeoutMs, out, &why);
  if (result == TSIM_OK) return result;
  std::string wanted = "any packet";
  if (major && minor) {
    wanted = PacketTypeName(*major, *minor);
  } else if (major) {
    wanted = VelmarMajorTypeName(*major) != nullptr ? VelmarMajorTypeName(*major) : "major " + std::to_string(*major);
  } else if (minor) {
    wanted = "minor " + std::to_string(*minor);
  }
  return Fail("TabletSim::WaitPacket", result, std::string(PortTypeName(type)) + ": " + wanted + ": " + why);
}

bool TabletSim::IsOpen(VELMAR_PORT_TYPE type) const {
  if (type >= VELMAR_PORT_TYPE_COUNT) return false;
  std::lock_guard lock(mutex_);
  return ports_[type].opened && !ports_[type].closed;
}

// Returns at once if the port is closed already. A port that was never opened is an argument
// error, since waiting for it could not end well.
int TabletSim::WaitClosed(VELMAR_PORT_TYPE type, int timeoutMs) {
  constexpr const char* kFn = "TabletSim::WaitClosed";
  if (type >= VELMAR_PORT_TYPE_COUNT) return Fail(kFn, TSIM_ERROR_ARGUMENT, "bad port type");
  std::unique_lock lock(mutex_);
  if (!ports_[type].opened) {
    // Fail passes mutex_ to RecordFailure, so the lock must be given up first; the same holds
    // below after the timeout.
    lock.unlock();
    return Fail(kFn, TSIM_ERROR_ARGUMENT, std::string("the ") + PortTypeName(type) + " connection was never opened");
  }
  if (changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return ports_[type].closed; })) {
    return TSIM_OK;
  }
  lock.unlock();
  return Fail(kFn, TSIM_ERROR_TIMEOUT,
              std::string("the ") + PortTypeName(type) + " connection is still open after " +
                  std::to_string(timeoutMs) + " ms");
}

// Ends one connection in a fixed order: wake the reader, join it, then close the socket and
// destroy the object the reader was using. An empty slot is no error, which lets Stop and Drop run
// over the whole array. It joins the reader thread, so it must not be called from that thread.
void TabletSim::Close(VELMAR_PORT_TYPE type, bool abort) {
  std::unique_ptr<Connection>& connection = connections_[type];
  if (!connection) return;
  const uint64_t one = 1;
  if (::write(connection->wake.Get(), &one, sizeof one) < 0) {
    Log(std::string("TabletSim::Close: cannot wake the ") + PortTypeName(type) + " reader: " + ErrnoText(errno));
  }
  // A reader that ended by itself, for instance because the PC closed first, is still joinable and
  // has to be joined before its thread object is destroyed.
  if (connection->reader.joinable()) connection->reader.join();
  const int fd = connection->socket.Get();
  if (abort) {
    // Closing with a zero linger time resets the connection instead of finishing it.
    const linger hard{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  } else {
    ::shutdown(fd, SHUT_RDWR);
  }
  connection.reset();
  // If the reader had already marked the port, its reason stays and this text is discarded.
  MarkClosed(type, abort ? "dropped by the tablet" : "closed by the tablet");
}

// Orderly end of the session. It returns TSIM_OK even if the PC did not close in time; the timeout
// only limits the wait. A second call finds empty slots and returns without waiting.
int TabletSim::Stop(int timeoutMs) {
  // Set before the shutdown, so that readers stop answering check-connection requests and do not
  // log the ends that follow.
  stopping_ = true;
  // Finish our side first and give the PC time to close its side, so that no unread byte
  // turns our close into a reset.
  for (const auto& connection : connections_) {
    // Only the sending side ends here. The readers keep running and take in what the PC still
    // sends until it closes too.
    if (connection) ::shutdown(connection->socket.Get(), SHUT_WR);
  }
  {
    std::unique_lock lock(mutex_);
    // The readers mark their ports through MarkClosed, which notifies changed_. Empty slots do not
    // count, so a port that was not connected cannot hold up the wait.
    changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
      for (size_t type = 0; type < connections_.size(); ++type) {
        if (connections_[type] && !ports_[type].closed) return false;
      }
      return true;
    });
  }
  for (size_t type = 0; type < connections_.size(); ++type) Close(static_cast<VELMAR_PORT_TYPE>(type), false);
  return TSIM_OK;
}

// Abrupt end of the session: no half-close and no wait for the PC, the open connections are reset
// one after the other.
int TabletSim::Drop() {
  stopping_ = true;
  for (size_t type = 0; type < connections_.size(); ++type) Close(static_cast<VELMAR_PORT_TYPE>(type), true);
  return TSIM_OK;
}

// Resets one connection and leaves stopping_ alone, so the readers of the others go on answering
// check-connection requests.
int TabletSim::Drop(VELMAR_PORT_TYPE type) {
  if (type >= VELMAR_PORT_TYPE_COUNT || !connections_[type]) {
    return Fail("TabletSim::Drop", TSIM_ERROR_ARGUMENT, std::string("the ") + PortTypeName(type) + " connection is not open");
  }
  Close(type, true);
  return TSIM_OK;
}

uint64_t TabletSim::CheckConnectionAnswers(VELMAR_PORT_TYPE type) const {
  if (type >= VELMAR_PORT_TYPE_COUNT) return 0;
  std::lock_guard lock(mutex_);
  return ports_[type].chkAnswers;
}

// The caller must hold mutex_. The profile decides what a keep-alive is: a notification received
// under the server profile, otherwise a check-connection request that was answered.
uint64_t TabletSim::KeepAlivesLocked() const {
  const PortState& control = ports_[VELMAR_PORT_TYPE_CONTROL];
  return CurrentProfile() == Profile::kServer ? control.keepAliveNotifications : control.chkAnswers;
}

uint64_t TabletSim::KeepAlives() const {
  std::lock_guard lock(mutex_);
  return KeepAlivesLocked();
}

// The count is the total since the control connection was opened, not since this call. To wait for
// one more after KeepAlives returned 4, pass 5.
int TabletSim::WaitKeepAlives(uint64_t count, int timeoutMs) {
  return WaitControlCount("TabletSim::WaitKeepAlives", "keep-alives", [this] { return KeepAlivesLocked(); }, count,
                          timeoutMs);
}

uint64_t TabletSim::CursorEntered() const {
  std::lock_guard lock(mutex_);
  return ports_[VELMAR_PORT_TYPE_CONTROL].cursorEntered;
}

int TabletSim::WaitCursorEntered(uint64_t count, int timeoutMs) {
  return WaitControlCount("TabletSim::WaitCursorEntered", "CURSOR_ENTERED notifications",
                          [this] { return ports_[VELMAR_PORT_TYPE_CONTROL].cursorEntered; }, count, timeoutMs);
}

// Shared wait of WaitKeepAlives and WaitCursorEntered. The seenLocked function is called with
// mutex_ held, so it must read the counters without locking. The wait also ends when the control
// connection closes, since the counter cannot grow after that.
int TabletSim::WaitControlCount(const char* function, const char* what, const std::function<uint64_t()>& seenLocked,
                                uint64_t count, int timeoutMs) {
  std::unique_lock lock(mutex_);
  const PortState& control = ports_[VELMAR_PORT_TYPE_CONTROL];
  if (!control.opened) {
    lock.unlock();
    return Fail(function, TSIM_ERROR_ARGUMENT, "the control connection was never opened");
  }
  changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return seenLocked() >= count || control.closed; });
  // Read again after the wait, and tested before the closed flag: a count that was reached is a
  // success even if the connection ended meanwhile. With 2 seen of 3 and a closed connection, the
  // text starts "2 keep-alives of 3".
  const uint64_t seen = seenLocked();
  if (seen >= count) return TSIM_OK;
  const bool closed = control.closed;
  // Copied while the lock is held, because a new connection on this port would replace the state.
  const std::string reason = control.closeReason;
  lock.unlock();
  const std::string text = std::to_string(seen) + " " + what + " of " + std::to_string(count);
  if (closed) return Fail(function, TSIM_ERROR_CLOSED, text + ": the control connection ended (" + reason + ")");
  return Fail(function, TSIM_ERROR_TIMEOUT, text + " in " + std::to_string(timeoutMs) + " ms");
}

// Counts packets still waiting for Take. Those consumed by a sink or handled in OnPackets do not
// show up here.
size_t TabletSim::QueuedPackets(VELMAR_PORT_TYPE type) const {
  if (type >= VELMAR_PORT_TYPE_COUNT) return 0;
  std::lock_guard lock(mutex_);
  return ports_[type].queue.size();
}

// Returns a copy, because readers may add violations while the caller goes through the list.
std::vector<std::string> TabletSim::Violations() const {
  std::lock_guard lock(mutex_);
  return violations_;
}

size_t TabletSim::ViolationCount() const {
  std::lock_guard lock(mutex_);
  return violations_.size();
}

// The sink is started before readers can see it, and it is kept only if the start worked, so after
// a failure the call can be repeated. Enable it before the data connection is made if the sink is
// to be told of the opening.
int TabletSim::EnableVideo(const VideoOptions& options) {
  constexpr const char* kFn = "TabletSim::EnableVideo";
  if (video_) return Fail(kFn, TSIM_ERROR_ARGUMENT, "video is on already");
  auto video = std::make_unique<VideoSink>(
      options, [this](const std::string& text) { Violation(text); }, [this](const std::string& line) { Log(line); });
  std::string why;
  if (const int started = video->Start(&why); started < 0) return Fail(kFn, started, why);
  video_ = std::move(video);
  // From here on the data reader passes screen packets to the sink. The release store makes the
  // finished object visible to a reader that loads the pointer with acquire; readers use this
  // pointer, not video_.
  videoSink_.store(video_.get(), std::memory_order_release);
  return TSIM_OK;
}

// With video off this gives default statistics instead of an error, and FrameArrivals gives an
// empty list.
VideoStatistics TabletSim::VideoStats() const { return video_ ? video_->Stats() : VideoStatistics{}; }

std::vector<FrameArrival> TabletSim::FrameArrivals() const {
  return video_ ? video_->Arrivals() : std::vector<FrameArrival>{};
}

int TabletSim::WaitFrames(uint64_t count, int timeoutMs) {
  constexpr const char* kFn = "TabletSim::WaitFrames";
  if (!video_) return Fail(kFn, TSIM_ERROR_ARGUMENT, "video is off");
  std::string why;
  const int result = video_->WaitFrames(count, timeoutMs, &why);
  // Negative results are failures and get recorded with the sink's reason; others go to the caller
  // unchanged. The video calls below follow the same pattern.
  return result < 0 ? Fail(kFn, result, why) : result;
}

int TabletSim::WaitVideoIdle(int timeoutMs) {
  constexpr const char* kFn = "TabletSim::WaitVideoIdle";
  if (!video_) return Fail(kFn, TSIM_ERROR_ARGUMENT, "video is off");
  std::string why;
  const int result = video_->WaitIdle(timeoutMs, &why);
  return result < 0 ? Fail(kFn, result, why) : result;
}

int TabletSim::LastPicture(Picture* out) {
  constexpr const char* kFn = "TabletSim::LastPicture";
  if (!video_) return Fail(kFn, TSIM_ERROR_ARGUMENT, "video is off");
  std::string why;
  const int result = video_->LastPicture(out, &why);
  return result < 0 ? Fail(kFn, result, why) : result;
}

int TabletSim::WriteLastPicturePng(const std::string& path) {
  constexpr const char* kFn = "TabletSim::WriteLastPicturePng";
  if (!video_) return Fail(kFn, TSIM_ERROR_ARGUMENT, "video is off");
  std::string why;
  const int result = video_->WriteLastPicturePng(path, &why);
  return result < 0 ? Fail(kFn, result, why) : result;
}

// This sink has no start step that could fail, so it is published as soon as it is built. Before
// that, cursor packets go to the queue.
int TabletSim::EnableCursor() {
  constexpr const char* kFn = "TabletSim::EnableCursor";
  if (cursor_) return Fail(kFn, TSIM_ERROR_ARGUMENT, "the cursor checker is on already");
  cursor_ = std::make_unique<CursorSink>([this](const std::string& text) { Violation(text); });
  cursorSink_.store(cursor_.get(), std::memory_order_release);
  return TSIM_OK;
}

CursorStatistics TabletSim::CursorStats() const { return cursor_ ? cursor_->Stats() : CursorStatistics{}; }

std::vector<CursorArrival> TabletSim::CursorArrivals() const {
  return cursor_ ? cursor_->Arrivals() : std::vector<CursorArrival>{};
}

int TabletSim::WaitCursorPackets(uint64_t count, int timeoutMs) {
  constexpr const char* kFn = "TabletSim::WaitCursorPackets";
  if (!cursor_) return Fail(kFn, TSIM_ERROR_ARGUMENT, "the cursor checker is off");
  const int result = cursor_->WaitPackets(count, timeoutMs);
  // A violation is told apart from a plain timeout, because the count in the other message would
  // hide that a packet was broken.
  if (result == TSIM_ERROR_VIOLATION) return Fail(kFn, result, "a broken cursor packet came");
  if (result < 0) {
    return Fail(kFn, result, std::to_string(cursor_->Stats().packets) + " cursor packets of " + std::to_string(count) +
                                 " in " + std::to_string(timeoutMs) + " ms");
  }
  return result;
}

int TabletSim::WriteCursorPng(const std::string& path) {
  constexpr const char* kFn = "TabletSim::WriteCursorPng";
  if (!cursor_) return Fail(kFn, TSIM_ERROR_ARGUMENT, "the cursor checker is off");
  std::string why;
  const int result = cursor_->WriteLastPng(path, &why);
  return result < 0 ? Fail(kFn, result, why) : result;
}

int TabletSim::LastCursorImage(std::vector<uint8_t>* png, std::vector<uint8_t>* rgba) {
  constexpr const char* kFn = "TabletSim::LastCursorImage";
  if (!cursor_) return Fail(kFn, TSIM_ERROR_ARGUMENT, "the cursor checker is off");
  const int result = cursor_->LastImage(png, rgba);
  return result < 0 ? Fail(kFn, result, "no cursor image came") : result;
}

int TabletSim::EnableSound() {
  constexpr const char* kFn = "TabletSim::EnableSound";
  if (sound_) return Fail(kFn, TSIM_ERROR_ARGUMENT, "sound is on already");
  // The sink reports through these callbacks, so its findings end up in the same violation list
  // and log as those of the readers.
  auto sound = std::make_unique<SoundSink>([this](const std::string& text) { Violation(text); },
                                           [this](const std::string& line) { Log(line); });
  std::string why;
  if (const int started = sound->Start(&why); started < 0) return Fail(kFn, started, why);
  sound_ = std::move(sound);
  // Published after a successful start, as in EnableVideo. In tunnel mode the control reader uses
  // this pointer too.
  soundSink_.store(sound_.get(), std::memory_order_release);
  return TSIM_OK;
}

SoundStatistics TabletSim::SoundStats() const { return sound_ ? sound_->Stats() : SoundStatistics{}; }

std::vector<SoundArrival> TabletSim::SoundArrivals() const {
  return sound_ ? sound_->Arrivals() : std::vector<SoundArrival>{};
}

int TabletSim::WaitSoundPackets(uint64_t count, int timeoutMs) {
  constexpr const char* kFn = "TabletSim::WaitSoundPackets";
  if (!sound_) return Fail(kFn, TSIM_ERROR_ARGUMENT, "sound is off");
  const int result = sound_->WaitPackets(count, timeoutMs);
  if (result == TSIM_ERROR_VIOLATION) return Fail(kFn, result, "a broken sound packet came");
  if (result < 0) {
    return Fail(kFn, result, std::to_string(sound_->Stats().packets) + " sound packets of " + std::to_string(count) +
                                 " in " + std::to_string(timeoutMs) + " ms");
  }
  return result;
}

// Returns a copy taken under the lock, since reader threads can replace the text through
// Violation.
std::string TabletSim::LastError() const {
  std::lock_guard lock(mutex_);
  return lastError_;
}

}  // namespace tablet_sim
