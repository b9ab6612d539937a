/*
 * Plays the PC on the loopback address so that the tablet program and its classes can be tested
 * without one. DiscoveryResponder answers UDP probes and Listeners accepts the TCP connections,
 * each on a thread of its own that sleeps in poll until an eventfd tells it to stop. Script runs a
 * test's own body on a thread, while ProfilePc builds on the first two and plays a whole session:
 * its thread reads control packets, hands them to Handle and sends keep-alives in between. What
 * tests may ask for while the threads run is kept under a mutex. The plain read and write
 * functions at the end serve both scripts and sessions.
 */
#include "fake_pc.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "test_video.h"

namespace fake_pc {

namespace {

sockaddr_in Loopback(uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  return address;
}

// The port is left out, as a client's port is usually picked by the system and tells a test
// nothing. The "?" stays if the conversion fails.
std::string AddressOnly(const sockaddr_in& address) {
  char text[INET_ADDRSTRLEN] = "?";
  inet_ntop(AF_INET, &address.sin_addr, text, sizeof text);
  return text;
}

// An eventfd takes writes of exactly eight bytes. Nobody reads the value back, so the descriptor
// stays readable and each later poll sees the request to stop.
void Wake(int fd) {
  const uint64_t one = 1;
  if (write(fd, &one, sizeof one) < 0) ADD_FAILURE() << "cannot wake a fake PC thread";
}

// True also when the peer has closed or the connection has failed, since poll reports those too;
// the recv that follows tells them apart. A signal starts the wait again with the full timeout,
// and a timeout of 0 just looks.
bool WaitReadable(int fd, int timeoutMs) {
  pollfd pfd{fd, POLLIN, 0};
  int ready;
  do {
    ready = poll(&pfd, 1, timeoutMs);
  } while (ready < 0 && errno == EINTR);
  return ready > 0;
}

}  // namespace

// The socket is bound before the thread starts, so a probe sent right after construction waits in
// the socket's queue and is not lost.
DiscoveryResponder::DiscoveryResponder(std::vector<uint8_t> reply, Filter accepts)
    : reply_(std::move(reply)), accepts_(std::move(accepts)) {
  socket_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const sockaddr_in address = Loopback(VELMAR_DISCOVERY_PORT);
  if (bind(socket_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ADD_FAILURE() << "bind UDP " << VELMAR_DISCOVERY_PORT << ": " << std::strerror(errno);
  }
  // Created before the thread, which polls it from its first round on.
  wake_ = eventfd(0, EFD_CLOEXEC);
  thread_ = std::thread([this] { Run(); });
}

// The thread has to be joined before the descriptors are closed; otherwise it could poll a number
// that the system has already given to another file.
DiscoveryResponder::~DiscoveryResponder() {
  Wake(wake_);
  thread_.join();
  close(socket_);
  close(wake_);
}

void DiscoveryResponder::Run() {
  pthread_setname_np(pthread_self(), "fakepc-udp");
  std::vector<uint8_t> buffer(2048);
  for (;;) {
    pollfd fds[2] = {{socket_, POLLIN, 0}, {wake_, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Looked at before the socket, so that waiting datagrams cannot delay the end.
    if (fds[1].revents != 0) return;
    sockaddr_in from{};
    socklen_t size = sizeof from;
    const ssize_t n = recvfrom(socket_, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &size);
    if (n < 0) continue;
    {
      // Probes are recorded before the filter sees them, so Probes() also shows those that got no
      // reply.
      std::lock_guard lock(mutex_);
      probes_.push_back({AddressOnly(from), std::vector<uint8_t>(buffer.begin(), buffer.begin() + n)});
    }
    // Without a filter each probe is answered.
    if (accepts_ && !accepts_(std::span<const uint8_t>(buffer.data(), static_cast<size_t>(n)))) continue;
    sendto(socket_, reply_.data(), reply_.size(), 0, reinterpret_cast<const sockaddr*>(&from), size);
  }
}

std::vector<DiscoveryResponder::Probe> DiscoveryResponder::Probes() const {
  std::lock_guard lock(mutex_);
  return probes_;
}

Listeners::Listeners() {
  // The array is indexed by port type. Types that get no listener keep -1, which Run and the
  // destructor skip.
  for (int& fd : listeners_) fd = -1;
  for (unsigned type = VELMAR_PORT_TYPE_CONTROL; type <= VELMAR_PORT_TYPE_CURSOR; ++type) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    // Tests bind the same fixed ports one after another. Without this, connections of the previous
    // test still in TIME_WAIT could make bind fail.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    const sockaddr_in address = Loopback(VelmarPortOfType(type));
    // From listen on the kernel completes connections by itself, up to the backlog, so the tablet
    // can connect before the accepting thread has run.
    if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || listen(fd, 8) != 0) {
      ADD_FAILURE() << "listen on " << VelmarPortOfType(type) << ": " << std::strerror(errno);
    }
    listeners_[type] = fd;
  }
  wake_ = eventfd(0, EFD_CLOEXEC);
  thread_ = std::thread([this] { Run(); });
}

// Accepted descriptors belong to this object and are closed here, so users may shut them down but
// must not close them. After the join accepted_ needs no lock.
Listeners::~Listeners() {
  Wake(wake_);
  thread_.join();
  for (int fd : listeners_) {
    if (fd >= 0) close(fd);
  }
  for (const Accepted& accepted : accepted_) close(accepted.fd);
  close(wake_);
}

void Listeners::Run() {
  pthread_setname_np(pthread_self(), "fakepc-accept");
  for (;;) {
    pollfd fds[VELMAR_PORT_TYPE_COUNT + 1];
    nfds_t count = 0;
    // Maps a poll slot back to its port type: types without a listener are left out, so slot and
    // type do not match.
    unsigned types[VELMAR_PORT_TYPE_COUNT + 1];
    for (unsigned type = 0; type < VELMAR_PORT_TYPE_COUNT; ++type) {
      if (listeners_[type] < 0) continue;
      types[count] = type;
      fds[count++] = {listeners_[type], POLLIN, 0};
    }
    fds[count++] = {wake_, POLLIN, 0};
    if (poll(fds, count, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[count - 1].revents != 0) return;
    // The last slot is the wake descriptor, so the loop stops one short of it.
    for (nfds_t i = 0; i + 1 < count; ++i) {
      if (fds[i].revents == 0) continue;
      sockaddr_in peer{};
      socklen_t size = sizeof peer;
      const int fd = accept4(fds[i].fd, reinterpret_cast<sockaddr*>(&peer), &size, SOCK_CLOEXEC);
      if (fd < 0) continue;
      {
        std::lock_guard lock(mutex_);
        accepted_.push_back({static_cast<VELMAR_PORT_TYPE>(types[i]), AddressOnly(peer), fd});
      }
      // Wakes the waiters after the lock is released, so that they can take it at once.
      changed_.notify_all();
    }
  }
}

// Returns at once if such a connection was accepted earlier, and hands out the first one of its
// type each time it is called. After the timeout the result has descriptor -1, which the caller
// must check.
Listeners::Accepted Listeners::WaitAccepted(VELMAR_PORT_TYPE type, int timeoutMs) {
  std::unique_lock lock(mutex_);
  Accepted found{type, "", -1};
  changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
    for (const Accepted& accepted : accepted_) {
      if (accepted.type == type) {
        found = accepted;
        return true;
      }
    }
    return false;
  });
  return found;
}

std::vector<Listeners::Accepted> Listeners::AcceptedSoFar() const {
  std::lock_guard lock(mutex_);
  return accepted_;
}

// The body is moved into the thread's own closure and so does not depend on this object. What it
// captures by reference must be declared before the Script.
Script::Script(std::function<void()> body)
    : thread_([body = std::move(body)] {
        pthread_setname_np(pthread_self(), "fakepc-script");
        body();
      }) {}

// The end of the Script's scope waits for the body to finish; a test reads the results after that.
Script::~Script() { thread_.join(); }

namespace {

using tablet_sim::Profile;
using tablet_sim::kSrvErrorRefused;
using tablet_sim::kSrvErrorUserRefused;

std::vector<uint8_t> ProfileReply(const PcOptions& options) {
  BROADCAST_DATA data;
  std::memset(&data, 0, sizeof data);
  data.magic0 = VELMAR_BROADCAST_MAGIC0;
  data.magic1 = VELMAR_BROADCAST_MAGIC1;
  // The names differ so that the output shows which PC answered. The copy leaves out the
  // terminator, which the cleared record supplies.
  const std::u16string_view name = options.profile == Profile::kServer ? u"TESTPC" : u"ZELNOR-PC";
  std::memcpy(data.computerName, name.data(), name.size() * 2);
  data.OS_ver_major = 6;
  data.OS_ver_minor = 1;
  data.OS_extra = options.flags;
  const auto* bytes = reinterpret_cast<const uint8_t*>(&data);
  return {bytes, bytes + sizeof data};
}

// The server's form takes "VELMAR" with its NUL and also the bare six bytes, for which find
// returns the end; eight bytes are too many. The core's form compares just the beginning, so a
// longer datagram passes.
DiscoveryResponder::Filter ProbeFilter(Profile profile) {
  if (profile == Profile::kServer) {
    // Read as a terminated string in a 7-byte buffer; a longer datagram does not fit.
    return [](std::span<const uint8_t> d) {
      const auto end = std::find(d.begin(), d.end(), uint8_t{0});
      return d.size() <= 7 && std::string(d.begin(), end) == "VELMAR";
    };
  }
  return [](std::span<const uint8_t> d) {
    // The length is tested first, so memcmp cannot read past a short datagram.
    return d.size() >= VELMAR_DISCOVERY_PROBE_SIZE &&
           std::memcmp(d.data(), VELMAR_DISCOVERY_PROBE, VELMAR_DISCOVERY_PROBE_SIZE) == 0;
  };
}

std::vector<uint8_t> ServerInformation(const PcOptions& options) {
  if (options.profile == Profile::kServer) {
    __SRV_SETTING_INFO info;
    // The tablet's check wants records beyond the count to be zero, so the whole record is cleared
    // and one monitor is filled in.
    std::memset(&info, 0, sizeof info);
    info.touch = 1;
    info.displayMode = 1;
    info.streamingMode = 2;
    info.imgQuality = 2;
    info.monitorCount = 1;
    info.totalWidth = 1024;
    info.totalHeight = 768;
    __SRV_MONITOR_RECORD& record = info.monitors[0];
    record.nameLength = static_cast<uint16_t>(VelmarPutText(record, VELMAR_TEXT(__SRV_MONITOR_RECORD, name), u"ACPI\\NXVDRXDisp"));
    record.width = 1024;
    record.height = 768;
    info.OS_ver_major = 6;
    info.OS_ver_minor = 1;
    info.srvFlags = options.flags;
    return VelmarBuildPacket(VELMAR_MAJOR_RESPONSE, VELMAR_MINOR_GET_SRV_INFO, info);
  }
  // The second entry describes the whole desktop under its special index. The tablet does not
  // count it: its srvinfo line says 1 displays.
  const VelmarDisplayDesc displays[] = {{0, u"DUMMY0", 0, 0, 1024, 768, false},
                                        {VELMAR_TOTAL_SCREEN_INDEX, u"", 0, 0, 1024, 768, false}};
  VelmarPcSetInfoInput input;
  input.ScreenMode = 2;
  input.TotalWidth = 1024;
  input.TotalHeight = 768;
  input.OS_ver_major = 6;
  input.OS_ver_minor = 1;
  input.OS_extra = options.flags;
  input.displays = displays;
  PC_SET_INFO info;
  VelmarFillPcSetInfo(&info, input);
  return VelmarBuildPacket(VELMAR_MAJOR_RESPONSE, VELMAR_MINOR_GET_SRV_INFO, info);
}

}  // namespace

// options_ must be declared before the other members, because the reply and the filter are built
// from it after the argument has been moved away. The session thread starts last, when what it
// uses exists.
ProfilePc::ProfilePc(PcOptions options)
    : options_(std::move(options)),
      discovery_(std::make_unique<DiscoveryResponder>(ProfileReply(options_), ProbeFilter(options_.profile))),
      listeners_(std::make_unique<Listeners>()) {
  wake_ = eventfd(0, EFD_CLOEXEC);
  thread_ = std::thread([this] { Run(); });
}

// Works on streams that are already connected, without discovery or listeners. A null listeners_
// is how ConnectionOf and CloseAll tell this form apart.
ProfilePc::ProfilePc(PcOptions options, TunnelStreams streams) : options_(std::move(options)), tunnel_(streams) {
  wake_ = eventfd(0, EFD_CLOEXEC);
  thread_ = std::thread([this] { Run(); });
}

// Over a tunnel all connections but data share the control stream, and the timeout has no effect.
int ProfilePc::ConnectionOf(VELMAR_PORT_TYPE type, int timeoutMs) {
  if (!listeners_) return type == VELMAR_PORT_TYPE_DATA ? tunnel_.data : tunnel_.control;
  return listeners_->WaitAccepted(type, timeoutMs).fd;
}

// The join comes before the members are destroyed, so the listeners keep the connections open
// until the session thread is done with them.
ProfilePc::~ProfilePc() {
  Wake(wake_);
  thread_.join();
  close(wake_);
}

// The session's flags, such as keepAliveOn_ and extendOn_, are used on this thread without a lock;
// counters and received packets are shared with the test and take the mutex.
void ProfilePc::Run() {
  pthread_setname_np(pthread_self(), "fakepc-session");
  int control = -1;
  // Waits up to 20 s in slices of 50 ms and looks at the wake descriptor between them, so
  // destroying an unused PC does not take the full time.
  for (int waited = 0; control < 0 && waited < 20000 && !WaitReadable(wake_, 0); waited += 50) {
    control = ConnectionOf(VELMAR_PORT_TYPE_CONTROL, 50);
  }
  auto end = [&] {
    {
      std::lock_guard lock(mutex_);
      ended_ = true;
    }
    changed_.notify_all();
  };
  if (control < 0) return end();
  const auto period = std::chrono::milliseconds(options_.keepAliveMs);
  auto next = std::chrono::steady_clock::now();
  while (!cancelled_) {
    int timeoutMs = -1;
    if (keepAliveOn_) {
      // Rounded up, because 0.4 ms cut to 0 would make poll return early and send the keep-alive
      // too soon. An overdue one gives a negative rest, which max turns into 0, as a negative
      // timeout would mean waiting for ever.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(next - std::chrono::steady_clock::now());
      timeoutMs = static_cast<int>(std::max<int64_t>(left.count(), 0));
    }
    pollfd fds[2] = {{control, POLLIN, 0}, {wake_, POLLIN, 0}};
    const int ready = poll(fds, 2, timeoutMs);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0 || fds[1].revents != 0) return end();
    // poll returns 0 only when the timeout has run out, and there is one only while keep-alives
    // are on, so one is due now.
    if (ready == 0) {
      const auto keepAlive = options_.profile == Profile::kServer
                                 ? VelmarBuildPacket(VELMAR_MAJOR_NOTIFICATION, VELMAR_NOTIFICATION_SRV_CHECKCONNECTION, {})
                                 : VelmarBuildPacket(VELMAR_MAJOR_REQUEST, VELMAR_MINOR_CHKCONNECTION, {});
      if (!WriteAll(control, keepAlive)) break;
      {
        std::lock_guard lock(mutex_);
        ++keepAlivesSent_;
      }
      // Counted from the planned time and not from now, so that small delays do not add up.
      next += period;
      continue;
    }
    VELMAR_HEADER header;
    std::vector<uint8_t> payload;
    if (!ReadPacket(control, &header, &payload)) break;  // the tablet closed, or broke the framing
    // The clock is started anew only when a packet switches keep-alives on. Without the comparison
    // each packet from the tablet would push the next keep-alive back.
    const bool wasOn = keepAliveOn_;
    Handle(control, header, payload);
    if (keepAliveOn_ && !wasOn) next = std::chrono::steady_clock::now() + period;
  }
  // The tablet's close waits for ours.
  if (!cancelled_) CloseAll(SHUT_WR);
  // Comes after the streams are shut, so a test returning from WaitEnded knows that this side has
  // finished sending.
  end();
}

void ProfilePc::Answer(int control, uint16_t minor, uint8_t result, int32_t error) {
  const VELMAR_RESPONSE_RESULT body{result, error};
  WriteAll(control, VelmarBuildPacket(VELMAR_MAJOR_RESPONSE, minor, body));
}

void ProfilePc::SendKeyLock(int control) {
  const uint8_t state[] = {options_.keyLock[0], options_.keyLock[1], options_.keyLock[2], 0};
  WriteAll(control, VelmarBuildPacket(VELMAR_MAJOR_NOTIFICATION, VELMAR_NOTIFICATION_SRV_KEY_CHANGED,
                                      std::span<const uint8_t>(state)));
}

// Uses shutdown and not close, because the listeners own the descriptors and close them in their
// destructor. A tunnel may come without a data stream, marked by a negative number.
void ProfilePc::CloseAll(int how) {
  if (!listeners_) {
    shutdown(tunnel_.control, how);
    if (tunnel_.data >= 0) shutdown(tunnel_.data, how);
    return;
  }
  for (const Listeners::Accepted& accepted : listeners_->AcceptedSoFar()) shutdown(accepted.fd, how);
}

void ProfilePc::Handle(int control, const VELMAR_HEADER& header, const std::vector<uint8_t>& payload) {
  const bool server = options_.profile == Profile::kServer;
  // Answers to the core's keep-alives are counted here and kept out of received_, so they do not
  // get in the way of the requests a test looks for.
  if (header.major_type == VELMAR_MAJOR_RESPONSE && header.minor_type == VELMAR_MINOR_CHKCONNECTION) {
    std::lock_guard lock(mutex_);
    ++keepAliveAnswers_;
    return;
  }
  if (header.major_type != VELMAR_MAJOR_REQUEST && header.major_type != VELMAR_MAJOR_NOTIFICATION) return;
  {
    std::lock_guard lock(mutex_);
    // Recorded before the answer goes out: a test that has seen the answer will find the request
    // in Received.
    received_.push_back(VelmarBuildPacket(header.major_type, header.minor_type, std::span<const uint8_t>(payload)));
  }
  if (header.major_type == VELMAR_MAJOR_NOTIFICATION) {
    uint32_t page = 0;
    if (header.minor_type == VELMAR_NOTIFICATION_VIEW_CHANGED && VelmarReadU32Payload(payload.data(), payload.size(), &page)) {
      // Keep-alives pause while the tablet shows the screen page and run on other pages. A payload
      // that cannot be read leaves them as they are.
      keepAliveOn_ = page != VELMAR_SCREEN_DISPLAY_PAGE;
    }
    return;
  }
  switch (header.minor_type) {
    case VELMAR_MINOR_CERTIFICATION: {
      uint8_t body[4];
      VelmarStore(body, options_.admission);
      WriteAll(control, VelmarBuildPacket(VELMAR_MAJOR_RESPONSE, VELMAR_MINOR_CERTIFICATION, std::span<const uint8_t>(body)));
      return;
    }
    case VELMAR_MINOR_CONFIRMATION: {
      const int32_t wrongCode = server ? kSrvErrorRefused : VELMAR_ERROR_CONNECTION_CODE_MISMATCH;
      const int32_t userRefused = server ? kSrvErrorUserRefused : 0;
      // The size is checked before the loads below, which read at fixed offsets in the payload.
      if (payload.size() != sizeof(CONFIRMATION_INFO)) return Answer(control, header.minor_type, RESULT_FAILURE, wrongCode);
      const auto type = VelmarLoad<uint32_t>(payload.data());
      // Here the user decides and the code is not looked at. A refusal carries error 1 from the
      // server and 0 from the core.
      if (type == VELMAR_CERTIFICATION_TYPE_PASSIVE) {
        return options_.userAdmits ? Answer(control, header.minor_type, RESULT_SUCCESS, 0)
                                   : Answer(control, header.minor_type, RESULT_FAILURE, userRefused);
      }
      // Both read the code's length at 136 and compare its units from offset 140 on (the
      // server's last unit is the value after its 28-byte field).
      const auto length = VelmarLoad<uint32_t>(payload.data() + offsetof(SRV_CONFIRMATION_INFO, codeLength));
      const uint8_t* code = payload.data() + offsetof(SRV_CONFIRMATION_INFO, connectionCode);
      // The lengths are compared first, so memcmp reads no more than the expected code: for "1234"
      // four units, 8 bytes.
      const bool right = type == CERTIFICATION_TYPE_AUTO && length == options_.code.size() &&
                         std::memcmp(code, options_.code.data(), length * 2) == 0;
      return right ? Answer(control, header.minor_type, RESULT_SUCCESS, 0)
                   : Answer(control, header.minor_type, RESULT_FAILURE, wrongCode);
    }
    case VELMAR_MINOR_SET_DEVICE:
      keepAliveOn_ = true;
      // A payload of another size is granted as well, but then the earlier values stay in force.
      if (payload.size() == sizeof(REQUEST_CLIENT_INFO)) {
        REQUEST_CLIENT_INFO info;
        std::memcpy(&info, payload.data(), sizeof info);
        clientExtra_ = info.client_extra;
        // The starting point for Extend, which refuses a request for the state already set.
        extendOn_ = info.dispExtend.OnOff;
      }
      return Answer(control, header.minor_type, RESULT_SUCCESS, 0);
    case VELMAR_MINOR_GET_SRV_INFO:
      WriteAll(control, ServerInformation(options_));
      return;
    case VELMAR_MINOR_START:
      // The order matters to the tablet: the server sends its key-lock state before the answer and
      // the core after it. Stream runs right here, so control packets that arrive meanwhile wait
      // until it has finished.
      keepAliveOn_ = false;
      if (server) SendKeyLock(control);
      Answer(control, header.minor_type, RESULT_SUCCESS, 0);
      if (!server) SendKeyLock(control);
      if (server) Stream(control);
      return;
    case VELMAR_MINOR_SOUND:
      // Takes effect at the next START, when Stream looks at it. An empty payload switches sound
      // off.
      soundOn_ = !payload.empty() && payload[0] == 1;
      return Answer(control, header.minor_type, RESULT_SUCCESS, 0);
    case VELMAR_MINOR_DISP_EXTEND:
      if (server) return Extend(control, payload);
      return Answer(control, header.minor_type, RESULT_SUCCESS, 0);
    case VELMAR_MINOR_CHKCONNECTION:
      WriteAll(control, VelmarBuildPacket(VELMAR_MAJOR_RESPONSE, VELMAR_MINOR_CHKCONNECTION, {}));
      return;
    case VELMAR_MINOR_CANCEL:
      if (!server) return;
      // The answer has to go out before the connections are shut in both directions. Setting
      // cancelled_ then ends the loop in Run and keeps it from shutting them a second time.
      Answer(control, header.minor_type, RESULT_SUCCESS, 0);
      keepAliveOn_ = false;
      cancelled_ = true;
      CloseAll(SHUT_RDWR);
      return;
    default:
      return Answer(control, header.minor_type, RESULT_SUCCESS, 0);
  }
}

void ProfilePc::Extend(int control, const std::vector<uint8_t>& payload) {
  DISP_EXTEND extend{};
  if (payload.size() != sizeof extend) return Answer(control, VELMAR_MINOR_DISP_EXTEND, RESULT_FAILURE, kSrvErrorRefused);
  std::memcpy(&extend, payload.data(), sizeof extend);
  // With extendOn_ at 1, a second request to switch on is refused with error 3, and so is an OnOff
  // of 2.
  if (extend.OnOff > 1 || extend.OnOff == extendOn_) {
    return Answer(control, VELMAR_MINOR_DISP_EXTEND, RESULT_FAILURE, kSrvErrorRefused);
  }
  extendOn_ = extend.OnOff;
  Answer(control, VELMAR_MINOR_DISP_EXTEND, RESULT_SUCCESS, 0);
  if (options_.statusAfterExtend) {
    WriteAll(control, VelmarBuildPacket(VELMAR_MAJOR_NOTIFICATION, VELMAR_NOTIFICATION_SRV_STATUS_CHANGED, {}));
  }
}

// Sends the frames first, then cursor places and sounds in turn, on the session's thread.
void ProfilePc::Stream(int control) {
  if (options_.screenFrames > 0) {
    const int data = ConnectionOf(VELMAR_PORT_TYPE_DATA, 5000);
    test_video::Encoder encoder(options_.screenWidth, options_.screenHeight);
    const test_video::Bgra picture = test_video::Gradient(options_.screenWidth, options_.screenHeight);
    for (int i = 0; i < options_.screenFrames && data >= 0; ++i) {
      const std::vector<uint8_t> frame = encoder.Encode(picture);
      const bool ex = (clientExtra_ & VELMAR_CLIENT_EXTRA_SCREEN_EX) != 0;
      // A failed write ends the frames but not the cursor and sound below.
      if (!WriteAll(data, ex ? test_video::ScreenExPacket(frame, options_.screenWidth, options_.screenHeight)
                             : test_video::ScreenPacket(frame))) {
        break;
      }
    }
  }
  const size_t sounds = soundOn_ ? options_.sound.size() : 0;
  if (options_.cursor.empty() && sounds == 0) return;
  // Connections are looked up only when there is something to send on them, so a missing one that
  // nobody needs costs no 5 s wait.
  const int cursor = options_.cursor.empty() ? -1 : ConnectionOf(VELMAR_PORT_TYPE_CURSOR, 5000);
  const int sound = sounds == 0 ? -1 : ConnectionOf(VELMAR_PORT_TYPE_SOUND, 5000);
  uint8_t wasInside = 0;
  for (size_t i = 0; i < std::max(options_.cursor.size(), sounds); ++i) {
    if (i < options_.cursor.size()) {
      const CursorPlace& place = options_.cursor[i];
      // The inside flag, then x at 1, y at 5 and the kind at 9. The casts keep the bits of a
      // negative coordinate, so -1 goes out as four bytes of 0xff.
      uint8_t position[13];
      position[0] = place.inside;
      VelmarStore(position + 1, static_cast<uint32_t>(place.x));
      VelmarStore(position + 5, static_cast<uint32_t>(place.y));
      VelmarStore(position + 9, place.kind);
      if (cursor < 0 || !WriteAll(cursor, VelmarBuildPacket(VELMAR_MAJOR_DATA, VELMAR_DATA_CUR_POSITION,
                                                            std::span<const uint8_t>(position)))) {
        return;
      }
      // Sent on the change from outside to inside, not for each place inside: flags 0, 1, 0, 1
      // give two notifications. It follows its position packet, though on the control connection.
      if (wasInside == 0 && place.inside == 1) {
        WriteAll(control, VelmarBuildPacket(VELMAR_MAJOR_NOTIFICATION, VELMAR_NOTIFICATION_CURSOR_ENTERED, {}));
      }
      wasInside = place.inside;
    }
    if (i < sounds && (sound < 0 || !WriteAll(sound, VelmarBuildPacket(VELMAR_MAJOR_DATA, VELMAR_DATA_SOUND,
                                                                        std::span<const uint8_t>(options_.sound[i]))))) {
      return;
    }
  }
}

std::vector<std::vector<uint8_t>> ProfilePc::Received() const {
  std::lock_guard lock(mutex_);
  return received_;
}

// Returns the oldest match as a whole packet, header included, or an empty vector if there was
// none.
std::vector<uint8_t> ProfilePc::FirstReceived(uint16_t major, uint16_t minor) const {
  std::lock_guard lock(mutex_);
  for (const std::vector<uint8_t>& packet : received_) {
    VELMAR_HEADER header;
    VelmarReadHeader(packet.data(), packet.size(), &header);
    if (header.major_type == major && header.minor_type == minor) return packet;
  }
  return {};
}

uint64_t ProfilePc::KeepAlivesSent() const {
  std::lock_guard lock(mutex_);
  return keepAlivesSent_;
}

uint64_t ProfilePc::KeepAliveAnswers() const {
  std::lock_guard lock(mutex_);
  return keepAliveAnswers_;
}

bool ProfilePc::WaitEnded(int timeoutMs) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return ended_; });
}

// send may take part of the bytes, so it is repeated until none are left. MSG_NOSIGNAL turns a
// closed peer into a false result where SIGPIPE would end the test program.
bool WriteAll(int fd, std::span<const uint8_t> bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

// The timeout applies to each wait for more bytes and not to the whole read. A size of 0 succeeds
// without touching the socket, as happens for a packet with no payload.
bool ReadExact(int fd, uint8_t* bytes, size_t size, int timeoutMs) {
  size_t got = 0;
  while (got < size) {
    if (!WaitReadable(fd, timeoutMs)) return false;
    const ssize_t n = recv(fd, bytes + got, size - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
  }
  return true;
}

bool ReadPacket(int fd, VELMAR_HEADER* header, std::vector<uint8_t>* payload, int timeoutMs) {
  uint8_t bytes[VELMAR_HEADER_SIZE];
  if (!ReadExact(fd, bytes, sizeof bytes, timeoutMs)) return false;
  VelmarReadHeader(bytes, sizeof bytes, header);
  // The limit of 1 MiB, 1 << 20 bytes, keeps a broken length from causing a huge allocation. After
  // a false result the position in the stream is unknown, so callers have to give the connection
  // up.
  if (!VelmarIsValidHeader(*header) || header->message_length > (1u << 20)) return false;
  payload->resize(header->message_length);
  return ReadExact(fd, payload->data(), payload->size(), timeoutMs);
}

// Gives 0 when the peer has closed in order, 1 when a byte came, and a negative errno otherwise,
// with -ETIMEDOUT for silence. The byte is taken from the stream, so no packet can be read after a
// 1.
int NextReadOutcome(int fd, int timeoutMs) {
  if (!WaitReadable(fd, timeoutMs)) return -ETIMEDOUT;
  uint8_t byte;
  const ssize_t n = recv(fd, &byte, 1, 0);
  return n < 0 ? -errno : static_cast<int>(n);
}

}  // namespace fake_pc
