// The tablet's side of a USB cable: listening sockets in a folder, the control connection and
// its port requests.
#include "tablet_sim_usb.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <system_error>

#include "tablet_sim_reader.h"
#include "tablet_sim_report.h"
#include "zelnor/unix_address.h"

namespace tablet_sim {

namespace {

// A PC that keeps reopening the control connection in the middle of the requests is broken;
// the tablet gives up after this many fresh starts.
constexpr int kMaxRestarts = 20;

// OnControlPacket compares a keep-alive with these bytes whole, so a body of another length is
// refused just like one with another value.
constexpr uint8_t kKeepAliveBody[] = {0x01, 0x00, 0x00, 0x00, 0x00};

struct NamedType {
  const char* name;
  VELMAR_PORT_TYPE type;
};
// One table serves both directions, name to type and type to name. A type missing here cannot be
// parsed from a list and is refused by ConnectPorts.
constexpr NamedType kUsbPortNames[] = {{"CONTROL", VELMAR_PORT_TYPE_CONTROL},
                                       {"DATA", VELMAR_PORT_TYPE_DATA},
                                       {"SOUND", VELMAR_PORT_TYPE_SOUND},
                                       {"HID", VELMAR_PORT_TYPE_HID},
                                       {"CURSOR", VELMAR_PORT_TYPE_CURSOR}};

// The port number follows from the type's numeric value: a type with value 2 gets kUsbControlPort
// + 2. Renumbering the types would move their sockets.
uint16_t UsbPortOfType(VELMAR_PORT_TYPE type) { return static_cast<uint16_t>(kUsbControlPort + type); }

// Waits for fd to become readable, or the wake descriptor (-1: none). 1 readable, 0 timeout,
// -1 woken or failed. A negative timeout waits for ever.
int WaitReadable(int fd, int wake, int timeoutMs) {
  // The deadline is fixed once, so a poll cut short by a signal does not start the wait afresh:
  // with 1000 ms and a signal after 300, the next poll gets about 700. A negative timeout never
  // looks at it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(timeoutMs, 0));
  for (;;) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
    int wait = -1;
    if (timeoutMs >= 0) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
      // poll takes a negative wait as endless, so a deadline already passed becomes 0, which still
      // makes one last check.
      wait = static_cast<int>(std::max<long long>(left, 0));
    }
    const int ready = ::poll(fds, wake >= 0 ? 2 : 1, wait);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (ready == 0) return 0;
    // The wake descriptor is looked at first, so a request to stop wins over a connection that
    // arrives at the same moment.
    if (wake >= 0 && fds[1].revents != 0) return -1;
    return 1;
  }
}

}  // namespace

// The match is exact: case counts, and spaces are not trimmed.
std::optional<VELMAR_PORT_TYPE> UsbPortTypeByName(std::string_view name) {
  for (const NamedType& entry : kUsbPortNames) {
    if (name == entry.name) return entry.type;
  }
  return std::nullopt;
}

// The fallback "UNKNOWN" is itself no name in the table. ConnectPorts relies on that: a bad type
// turned into a name and looked up again finds nothing.
const char* UsbPortTypeName(VELMAR_PORT_TYPE type) {
  for (const NamedType& entry : kUsbPortNames) {
    if (entry.type == type) return entry.name;
  }
  return "UNKNOWN";
}

// Reads names separated by commas and writes *out only when the whole list is good. "CONTROL,DATA"
// has its comma at 7: the first round takes 7 characters and drops 8, the second finds no comma
// and takes the rest. An empty text, a trailing comma or a repeated name gives false.
bool ParseUsbPortList(std::string_view text, std::vector<VELMAR_PORT_TYPE>* out) {
  std::vector<VELMAR_PORT_TYPE> types;
  for (;;) {
    const size_t comma = text.find(',');
    const std::optional<VELMAR_PORT_TYPE> type = UsbPortTypeByName(text.substr(0, comma));
    if (!type || std::find(types.begin(), types.end(), *type) != types.end()) return false;
    types.push_back(*type);
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  *out = std::move(types);
  return true;
}

// The body is two 32-bit fields, the port at offset 0 and the type at offset 4; the 16-bit port is
// widened to fill its field.
std::vector<uint8_t> UsbPortRequest(uint16_t port, VELMAR_PORT_TYPE type) {
  uint8_t body[8];
  VelmarStore(body, static_cast<uint32_t>(port));
  VelmarStore(body + 4, static_cast<uint32_t>(type));
  return VelmarBuildPacket(VELMAR_MAJOR_REQUEST, VELMAR_MINOR_CONNECT_PORT, std::span<const uint8_t>(body));
}

// Held by shared_ptr because ConnectPorts may still be sending when ControlMain lets the
// connection go. The descriptor stays open until the last holder is done, so its number cannot be
// reused under a sender.
struct UsbLink::Control {
  // Set from generation_ when the connection is accepted; a later connection has a larger number.
  // ConnectPorts uses it to tell a fresh connection from one that broke.
  uint64_t generation = 0;
  UniqueFd fd;
  std::mutex sendMutex;  // one writer at a time; taken alone
};

UsbLink::UsbLink(LogFn progress) : progress_(std::move(progress)) {}

UsbLink::~UsbLink() { Close(); }

std::string UsbLink::SocketPath(const std::string& folder, uint16_t port) {
  return folder + "/port-" + std::to_string(port);
}

void UsbLink::Progress(const std::string& line) { EmitLine(progress_, "tablet_sim: usb", line); }

// Returns the code it was given, so a caller can report and return in one statement. RecordFailure
// is handed mutex_, so callers let go of it first, as WaitControl does.
int UsbLink::Fail(const char* function, int code, const std::string& text) {
  Progress(RecordFailure(mutex_, lastError_, function, text));
  return code;
}

// Like Fail, to be called without mutex_ held; OnControlPacket unlocks before it reports an answer
// nobody asked for.
void UsbLink::Violation(const std::string& text) { Progress(RecordViolation(mutex_, lastError_, violations_, text)); }

// Makes the listening socket for one port. bind refuses a path that exists, so an old socket file
// has to go first, but only after a probe shows that nobody answers on it. *out is filled only on
// success.
int UsbLink::Listen(uint16_t port, Listener* out) {
  constexpr const char* kFn = "UsbLink::Listen";
  const std::string path = SocketPath(folder_, port);
  sockaddr_un address;
  std::string unusable;
  if (!zelnor::MakeUnixAddress(path, &address, &unusable)) return Fail(kFn, TSIM_ERROR_ARGUMENT, unusable);

  struct stat info;
  // lstat looks at the path itself, so a symbolic link counts as "no socket" and is left alone
  // even if it points to one.
  if (::lstat(path.c_str(), &info) == 0) {
    if (!S_ISSOCK(info.st_mode)) return Fail(kFn, TSIM_ERROR_ARGUMENT, path + " exists and is no socket");
    // Left behind by a tablet that is gone, or held by a live one?
    UniqueFd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // A connection that succeeds means someone is listening there. A socket file whose owner is
    // gone refuses it, and the file is then removed.
    if (probe && ::connect(probe.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
      return Fail(kFn, TSIM_ERROR_ARGUMENT, "another tablet listens on " + path);
    }
    // ENOENT is fine: the file went away between the check and the removal, which is what was
    // wanted.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      return Fail(kFn, TSIM_ERROR, "cannot remove the old socket " + path + ": " + ErrnoText(errno));
    }
  }

  // Non-blocking, because ControlMain and AcceptPort call accept and count on EAGAIN when no
  // connection is queued; a blocking accept would ignore both the wake descriptor and the
  // deadline.
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return Fail(kFn, TSIM_ERROR, path + ": socket: " + ErrnoText(errno));
  if (::bind(fd.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return Fail(kFn, TSIM_ERROR, path + ": bind: " + ErrnoText(errno));
  }
  if (::listen(fd.Get(), 8) != 0) {
    // Kept before unlink, which may overwrite errno.
    const int error = errno;
    ::unlink(path.c_str());
    return Fail(kFn, TSIM_ERROR, path + ": listen: " + ErrnoText(error));
  }
  out->port = port;
  out->path = path;
  out->fd = std::move(fd);
  return TSIM_OK;
}

// Sets up the folder, the wake descriptor and the control listener, then starts the thread.
// ControlMain uses the wake descriptor and the listener from its first lines, so both must be in
// place before it starts. Port sockets come later, when ConnectPorts first asks for them.
int UsbLink::Open(const std::string& folder) {
  constexpr const char* kFn = "UsbLink::Open";
  if (controlListener_) return Fail(kFn, TSIM_ERROR_ARGUMENT, "the link is open already");
  if (folder.empty()) return Fail(kFn, TSIM_ERROR_ARGUMENT, "no folder");
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (error) return Fail(kFn, TSIM_ERROR, "cannot create " + folder + ": " + error.message());
  folder_ = folder;
  {
    // Violations and the last error start empty with each opening; the keep-alive and connection
    // counters are not reset here.
    std::lock_guard lock(mutex_);
    violations_.clear();
    lastError_.clear();
  }
  wake_.Reset(eventfd(0, EFD_CLOEXEC));
  if (!wake_) return Fail(kFn, TSIM_ERROR, "eventfd: " + ErrnoText(errno));
  Listener control;
  if (const int listened = Listen(kUsbControlPort, &control); listened < 0) return listened;
  controlListener_ = std::move(control);
  // std::thread throws when no thread can be started. Close then finds nothing to join and just
  // removes the control socket, so Open can be tried again.
  try {
    controlThread_ = std::thread(&UsbLink::ControlMain, this);
  } catch (const std::exception& e) {
    Close();
    return Fail(kFn, TSIM_ERROR, std::string("control thread: ") + e.what());
  }
  Progress("listening on " + controlListener_->path);
  return TSIM_OK;
}

// The thread is stopped and joined before anything it uses is taken away: the listener, the wake
// descriptor and the current connection. A second call finds no thread and no listeners and
// changes nothing more.
void UsbLink::Close() {
  if (controlThread_.joinable()) {
    // Writing to the eventfd makes it readable. Nothing in ControlMain reads it back, and its
    // check after ServeControl counts on finding it still readable.
    const uint64_t one = 1;
    if (::write(wake_.Get(), &one, sizeof one) < 0) {
      Progress(std::string("UsbLink::Close: cannot wake the control thread: ") + ErrnoText(errno));
    }
    controlThread_.join();
  }
  {
    std::lock_guard lock(mutex_);
    control_.reset();
    answers_.clear();
    requestPending_ = false;
  }
  // Waiters look again and find control_ empty; one that waits for an answer takes that as a lost
  // connection.
  changed_.notify_all();
  if (controlListener_) {
    ::unlink(controlListener_->path.c_str());
    controlListener_.reset();
  }
  // Closing a Unix socket leaves its name in the folder, so the files are removed by hand.
  for (const Listener& listener : portListeners_) ::unlink(listener.path.c_str());
  portListeners_.clear();
  wake_.Reset();
  ready_ = false;
}

// The control socket comes first, then the port sockets in the order they were first asked for.
std::vector<std::string> UsbLink::SocketPaths() const {
  std::vector<std::string> paths;
  if (controlListener_) paths.push_back(controlListener_->path);
  for (const Listener& listener : portListeners_) paths.push_back(listener.path);
  return paths;
}

// The control thread. It serves one connection at a time; a PC that connects again meanwhile waits
// in the listen queue until ServeControl returns. Each accepted connection is published in
// control_, read to its end, withdrawn and shut down.
void UsbLink::ControlMain() {
  pthread_setname_np(pthread_self(), "tsim-usbc");
  const int listener = controlListener_->fd.Get();
  for (;;) {
    if (WaitReadable(listener, wake_.Get(), -1) < 0) {
      // Woken by Close, or poll itself failed (nothing to do but end then).
      return;
    }
    UniqueFd fd(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
    if (!fd) {
      // The connection vanished between poll and accept, or a signal came: go back to waiting.
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED) continue;
      // Out of descriptors or the like: do not spin, stay wakeable.
      Progress("control: accept: " + ErrnoText(errno));
      // The listener stays readable while the connection is still queued, so going straight back
      // would loop at full speed. Waiting up to 100 ms on the wake descriptor slows this down and
      // still notices Close at once.
      pollfd wake{wake_.Get(), POLLIN, 0};
      if (::poll(&wake, 1, 100) > 0) return;
      continue;
    }
    auto control = std::make_shared<Control>();
    control->fd = std::move(fd);
    {
      // The number and the connection change under one lock, so a waiter never sees a new number
      // with the old connection.
      std::lock_guard lock(mutex_);
      control->generation = ++generation_;
      control_ = control;
    }
    changed_.notify_all();
    Progress("control connected");
    ServeControl(control);
    {
      std::lock_guard lock(mutex_);
      if (control_ == control) control_.reset();
    }
    // Lets ConnectPorts stop waiting for an answer that can no longer come on this connection.
    changed_.notify_all();
    {
      // The lock keeps the shutdown out of the middle of a request being sent. A sender that still
      // holds this connection afterwards gets an error instead of writing into it.
      std::lock_guard lock(control->sendMutex);
      ::shutdown(control->fd.Get(), SHUT_RDWR);
    }
    pollfd wake{wake_.Get(), POLLIN, 0};
    // ServeControl returns both for a closed connection and for a wake-up. This check, which does
    // not wait, tells them apart.
    if (::poll(&wake, 1, 0) > 0 && (wake.revents & POLLIN) != 0) return;
  }
}

// Reads one control connection until it ends (or Close wakes us).
void UsbLink::ServeControl(const std::shared_ptr<Control>& control) {
  std::string reason;
  try {
    const ReadEnd end = ReadFramed(
        control->fd.Get(), wake_.Get(),
        [&](std::vector<Packet>& packets, const std::vector<std::string>& problems, std::chrono::steady_clock::time_point) {
          // Framing problems are recorded before the packets of the same batch are handled.
          for (const std::string& problem : problems) Violation("usb control: " + problem);
          for (const Packet& packet : packets) OnControlPacket(packet);
        });
    if (end.why != ReadEnd::Why::kEnded) return;  // our own close: quiet
    reason = end.reason;
    if (end.pending > 0) {
      Progress("control: " + std::to_string(end.pending) + " bytes of an unfinished packet when it ended");
    }
  } catch (const std::exception& e) {
    reason = std::string("reader failed: ") + e.what();
  }
  Progress("control closed: " + reason);
}

// Runs on the control thread for each packet. A keep-alive is counted, an answer to a port request
// is queued for ConnectPorts, and whatever else comes is a violation.
void UsbLink::OnControlPacket(const Packet& packet) {
  const VELMAR_HEADER& header = packet.header;
  const std::string name = PacketTypeName(header.major_type, header.minor_type);
  if (header.major_type == VELMAR_MAJOR_NOTIFICATION && header.minor_type == VELMAR_NOTIFICATION_SRV_CHECKCONNECTION) {
    // Comparing with both ends given checks the length too. A keep-alive with a wrong body is not
    // counted.
    if (!std::equal(packet.payload.begin(), packet.payload.end(), std::begin(kKeepAliveBody), std::end(kKeepAliveBody))) {
      Violation("usb control: keep-alive with the body " + HexBytes(packet.payload) + ", expected 01 00 00 00 00");
      return;
    }
    {
      std::lock_guard lock(mutex_);
      ++keepAlives_;
    }
    changed_.notify_all();
    return;
  }
  if ((header.major_type == VELMAR_MAJOR_RESPONSE || header.major_type == VELMAR_MAJOR_REQUEST) &&
      header.minor_type == VELMAR_MINOR_CONNECT_PORT) {
    // The core answers with a RESPONSE; the server keeps the request's header, major 0.
    const Profile profile = profile_.load(std::memory_order_acquire);
    // The profile decides the form of the answer: under kServer a RESPONSE is wrong, under the
    // others a REQUEST is.
    const uint16_t expected = profile == Profile::kServer ? VELMAR_MAJOR_REQUEST : VELMAR_MAJOR_RESPONSE;
    if (header.major_type != expected) {
      Violation("usb control: " + name + " answers a port request with major " + std::to_string(header.major_type) +
                ", the " + ProfileName(profile) + " profile's answer has major " + std::to_string(expected));
      std::unique_lock lock(mutex_);
      // A wrongly formed answer still settles the request that waits for it, so ConnectPorts fails
      // at once instead of running into its timeout. Without a waiting request the violation alone
      // is enough.
      if (!requestPending_) return;
      requestPending_ = false;
      Answer answer;
      answer.generation = generation_;
      answer.wrongForm = true;
      answers_.push_back(answer);
      lock.unlock();
      changed_.notify_all();
      return;
    }
    // Unlike the wrong major, a wrong size leaves the request pending: a proper answer may still
    // follow, otherwise ConnectPorts times out.
    if (packet.payload.size() != sizeof(VELMAR_RESPONSE_RESULT)) {
      Violation("usb control: " + name + " has " + std::to_string(packet.payload.size()) +
                " payload bytes, expected " + std::to_string(sizeof(VELMAR_RESPONSE_RESULT)));
      return;
    }
    Answer answer;
    VelmarReadRecordPayload(packet.payload.data(), packet.payload.size(), &answer.result);
    {
      std::unique_lock lock(mutex_);
      if (!requestPending_) {
        lock.unlock();
        Violation("usb control: " + name + " without a port request waiting for it");
        return;
      }
      // One request takes one answer; a second one finds the flag cleared and is reported as a
      // violation.
      requestPending_ = false;
      // This thread is the one that raises generation_, so the value here is the number of the
      // connection being read.
      answer.generation = generation_;
      answers_.push_back(answer);
    }
    changed_.notify_all();
    return;
  }
  Violation("usb control: unexpected " + name + " (" + std::to_string(packet.payload.size()) + " payload bytes)");
}

// Listeners are made on first use and kept until Close, so later rounds reuse the same socket. On
// nullptr the reason is already recorded by Listen.
UsbLink::Listener* UsbLink::PortListener(uint16_t port) {
  for (Listener& listener : portListeners_) {
    if (listener.port == port) return &listener;
  }
  Listener listener;
  if (Listen(port, &listener) < 0) return nullptr;
  portListeners_.push_back(std::move(listener));
  return &portListeners_.back();
}

// Tries accept before it looks at the time, so a timeout of 0 takes a connection that is already
// queued without waiting. It reports nothing itself; the caller words the failure.
int UsbLink::AcceptPort(Listener* listener, int timeoutMs, UniqueFd* out) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    UniqueFd fd(::accept4(listener->fd.Get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (fd) {
      *out = std::move(fd);
      return TSIM_OK;
    }
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && errno != ECONNABORTED) return TSIM_ERROR;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) return TSIM_ERROR_TIMEOUT;
    // A timeout here is not the end yet: the loop tries accept once more and then finds no time
    // left.
    if (WaitReadable(listener->fd.Get(), -1, static_cast<int>(left)) < 0) return TSIM_ERROR;
  }
}

int UsbLink::WaitControl(int timeoutMs) {
  std::unique_lock lock(mutex_);
  if (changed_.wait_for(lock, std::chrono::milliseconds(std::max(timeoutMs, 0)), [&] { return control_ != nullptr; })) {
    return TSIM_OK;
  }
  lock.unlock();
  return Fail("UsbLink::WaitControl", TSIM_ERROR_TIMEOUT,
              "the PC did not connect to " + SocketPath(folder_, kUsbControlPort) + " within " +
                  std::to_string(timeoutMs) + " ms");
}

// Asks for the ports one at a time, in the order given: send the request, wait for the answer,
// accept the connection, hand it to sim. A failure drops what this call had adopted. A broken
// control connection starts the list again: lost while asking for DATA after CONTROL, it drops
// CONTROL and asks for both on the next connection.
int UsbLink::ConnectPorts(TabletSim* sim, const UsbOptions& options) {
  constexpr const char* kFn = "UsbLink::ConnectPorts";
  if (!controlListener_) return Fail(kFn, TSIM_ERROR_ARGUMENT, "the link is not open");
  if (sim == nullptr || options.ports.empty()) return Fail(kFn, TSIM_ERROR_ARGUMENT, "nothing to connect");
  for (VELMAR_PORT_TYPE type : options.ports) {
    if (!UsbPortTypeByName(UsbPortTypeName(type)) ||
        std::count(options.ports.begin(), options.ports.end(), type) > 1) {
      return Fail(kFn, TSIM_ERROR_ARGUMENT, "bad port list");
    }
  }
  ready_ = false;
  // Stored before the first request goes out, because the control thread picks the expected form
  // of the answer by it.
  profile_.store(sim->CurrentProfile(), std::memory_order_release);
  std::vector<VELMAR_PORT_TYPE> adopted;
  const auto dropAdopted = [&] {
    for (VELMAR_PORT_TYPE type : adopted) sim->Drop(type);
    adopted.clear();
  };

  uint64_t lostGeneration = 0;  // a control connection that broke is not used again
  for (int restart = 0;; ++restart) {
    // Restarts 0 to 20 are tried, so the call gives up when the connection has broken 21 times.
    if (restart > kMaxRestarts) {
      return Fail(kFn, TSIM_ERROR, "the control connection broke " + std::to_string(restart) + " times");
    }
    std::shared_ptr<Control> control;
    {
      std::unique_lock lock(mutex_);
      // A failed send can be noticed here before the control thread withdraws the connection. If
      // number 3 broke, control_ may still hold it, so the wait asks for a number above 3.
      changed_.wait_for(lock, std::chrono::milliseconds(std::max(options.pcWaitMs, 0)),
                        [&] { return control_ != nullptr && control_->generation > lostGeneration; });
      if (control_ != nullptr && control_->generation > lostGeneration) control = control_;
      // Answers left from an earlier connection must not be taken for this round's.
      answers_.clear();
    }
    if (!control) {
      return Fail(kFn, TSIM_ERROR_TIMEOUT,
                  "the PC did not connect to " + SocketPath(folder_, kUsbControlPort) + " within " +
                      std::to_string(options.pcWaitMs) + " ms");
    }

    bool lost = false;
    for (VELMAR_PORT_TYPE type : options.ports) {
      const uint16_t port = UsbPortOfType(type);
      const std::string what = std::string("port ") + UsbPortTypeName(type) + " " + std::to_string(port);
      Listener* listener = PortListener(port);
      if (listener == nullptr) {
        dropAdopted();
        return TSIM_ERROR;
      }
      // Connections left from an earlier round would be taken for this one.
      for (UniqueFd stale; AcceptPort(listener, 0, &stale) == TSIM_OK; stale.Reset()) {
        Progress(what + ": closed a connection left from before");
      }

      const std::vector<uint8_t> request = UsbPortRequest(port, type);
      {
        std::lock_guard lock(mutex_);
        // Set before sending: the answer can arrive before send returns, and without the flag it
        // would count as a violation.
        requestPending_ = true;
      }
      bool sent = true;
      {
        std::lock_guard lock(control->sendMutex);
        size_t done = 0;
        // send may take only part of the request; the rest must follow, or the PC would see a
        // broken packet.
        while (done < request.size()) {
          const ssize_t n = ::send(control->fd.Get(), request.data() + done, request.size() - done, MSG_NOSIGNAL);
          if (n < 0 && errno == EINTR) continue;
          if (n <= 0) {
            sent = false;
            break;
          }
          done += static_cast<size_t>(n);
        }
      }

      // The answer, or the end of this control connection.
      std::optional<Answer> answer;
      if (sent) {
        std::unique_lock lock(mutex_);
        const bool done = changed_.wait_for(lock, std::chrono::milliseconds(options.timeoutMs), [&] {
          return !answers_.empty() || control_ != control;
        });
        // An answer that arrived just before the connection ended still counts, so it is looked at
        // before the loss.
        if (!answers_.empty() && answers_.front().generation == control->generation) {
          answer = answers_.front();
          answers_.pop_front();
        } else if (done || control_ != control) {
          // The wait ended, but with no usable answer, so the connection has changed. A plain
          // timeout leaves both lost and answer unset and is handled below.
          lost = true;
        }
        // From here an answer that comes too late is reported as unasked for.
        requestPending_ = false;
      } else {
        std::lock_guard lock(mutex_);
        requestPending_ = false;
        lost = true;
      }
      if (lost) {
        lostGeneration = control->generation;
        Progress("control connection lost while asking for " + what + "; asking again when the PC reopens it");
        dropAdopted();
        break;
      }
      if (!answer) {
        dropAdopted();
        return Fail(kFn, TSIM_ERROR_TIMEOUT, "no answer to the request for " + what + " within " +
                                                 std::to_string(options.timeoutMs) + " ms");
      }
      // OnControlPacket has already recorded the violation, so only the code is returned.
      if (answer->wrongForm) {
        dropAdopted();
        return TSIM_ERROR_VIOLATION;
      }
      const uint8_t result = answer->result.result;
      const int32_t error = answer->result.error;
      // A refusal because of the limit is a valid answer, so it gets its own code and is not
      // counted as a violation.
      if (result == 0 && error == VELMAR_ERROR_OTHER_DEVICE_CONNECTED) {
        dropAdopted();
        Progress("the PC's tablet limit is reached (result 0, error 9): " + what + " refused");
        return Fail(kFn, TSIM_ERROR_LIMIT, "the PC serves no more tablets");
      }
      // Only result 1 with error 0 goes on. Result 1 with error 5 and result 0 with error 3 both
      // end here.
      if (result != 1 || error != 0) {
        dropAdopted();
        Violation("answer to the request for " + what + ": result " + std::to_string(result) + ", error " +
                  std::to_string(error) + " (expected 1, 0 or 0, 9)");
        return TSIM_ERROR_VIOLATION;
      }
      // The PC answers once it connected, but its transport may still be on the way to us.
      UniqueFd fd;
      // This wait has the full timeout again, so one port can take up to twice timeoutMs.
      const int accepted = AcceptPort(listener, options.timeoutMs, &fd);
      if (accepted < 0) {
        dropAdopted();
        // After a positive answer a missing connection is the PC breaking its word, so the timeout
        // is returned as a violation.
        return Fail(kFn, accepted == TSIM_ERROR_TIMEOUT ? TSIM_ERROR_VIOLATION : accepted,
                    what + ": answered, but no connection came within " + std::to_string(options.timeoutMs) + " ms");
      }
      // Release gives the descriptor away, so fd no longer closes it.
      if (const int taken = sim->Adopt(type, fd.Release()); taken < 0) {
        dropAdopted();
        return Fail(kFn, taken, what + ": " + sim->LastError());
      }
      adopted.push_back(type);
      Progress(what + " connected");
    }
    if (lost) continue;
    ready_ = true;
    Progress("READY");
    return TSIM_OK;
  }
}

// Tells that the last ConnectPorts finished. A control connection that ends later does not clear
// it; Close or a new ConnectPorts does.
bool UsbLink::Ready() const { return ready_; }

// count is a total, not the number still to come: to wait for two more, pass KeepAlives() + 2.
int UsbLink::WaitKeepAlives(uint64_t count, int timeoutMs) {
  std::unique_lock lock(mutex_);
  if (changed_.wait_for(lock, std::chrono::milliseconds(std::max(timeoutMs, 0)),
                        [&] { return keepAlives_ >= count; })) {
    return TSIM_OK;
  }
  const uint64_t seen = keepAlives_;
  lock.unlock();
  return Fail("UsbLink::WaitKeepAlives", TSIM_ERROR_TIMEOUT,
              std::to_string(seen) + " keep-alives of " + std::to_string(count) + " within " +
                  std::to_string(timeoutMs) + " ms");
}

uint64_t UsbLink::KeepAlives() const {
  std::lock_guard lock(mutex_);
  return keepAlives_;
}

// Counts the control connections accepted so far, including those that have ended.
uint64_t UsbLink::ControlConnections() const {
  std::lock_guard lock(mutex_);
  return generation_;
}

bool UsbLink::ControlOpen() const {
  std::lock_guard lock(mutex_);
  return control_ != nullptr;
}

std::vector<std::string> UsbLink::Violations() const {
  std::lock_guard lock(mutex_);
  return violations_;
}

size_t UsbLink::ViolationCount() const {
  std::lock_guard lock(mutex_);
  return violations_.size();
}

std::string UsbLink::LastError() const {
  std::lock_guard lock(mutex_);
  return lastError_;
}

}  // namespace tablet_sim
