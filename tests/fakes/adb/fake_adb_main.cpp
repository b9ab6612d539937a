// A fake adb for tests: the client and its daemon in one program named adb.
//
// State lives in $FAKE_ADB_HOME:
//   devices.conf  lines SERIAL<TAB>STATE<TAB>FOLDER, read afresh by every command
//   argv.log      one line per invocation: the arguments, TAB-separated, with \ TAB LF escaped
//   faults        optional lines "fail VERB [COUNT]", "hang VERB SECONDS [COUNT]" and
//                 "mute VERB [COUNT]" (the command runs, but its output is lost, as on a full
//                 disk); COUNT defaults to 1 and counts down; "*" never runs out
//   daemon.sock, adb.pid, daemon.log  the daemon's
//
// The daemon is this program re-executed as "adb -L tcp:PORT fork-server server --reply-fd N",
// as the real one is, so a scan for adb processes finds it. It holds the forwards: each listens
// on 127.0.0.1:L and splices every accepted connection to the Unix socket FOLDER/port-R of its
// device. Texts and exit codes are those of adb 1.0.41.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <utility>  // before asio: Boost 1.74 uses std::exchange without it

#include <array>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace asio = boost::asio;
using asio::ip::tcp;
using Unix = asio::local::stream_protocol;

namespace {

// Joined to the state folder by the daemon when it binds, by clients when they connect and by main
// when it checks the path length, so all three must use this one name.
const char kDaemonSock[] = "daemon.sock";

// ---- shared helpers -------------------------------------------------------------------------

std::string Escape(const std::string& s) {
  // The backslash is escaped along with tab and newline, so Unescape can restore the text exactly.
  // The result holds no raw tab or newline, which leaves both free to separate fields and records.
  std::string out;
  for (char c : s) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

std::string Unescape(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size()) {
      char n = s[++i];
      // The last branch turns an escaped backslash back into one backslash, and any other escaped
      // character into itself. A lone backslash at the end of the text never gets here and is kept
      // as it is.
      out += n == 't' ? '\t' : n == 'n' ? '\n' : n;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Always returns at least one field: an empty line gives one empty field, and "a", two tabs, "b"
// gives three with an empty middle one. Handle relies on empty fields keeping their place.
std::vector<std::string> SplitTabs(const std::string& line) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t tab = line.find('\t', start);
    out.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
    if (tab == std::string::npos) return out;
    start = tab + 1;
  }
}

// Builds one record, used for argv.log and for both directions of the control socket. The newline
// is the end mark that the daemon's read_until and the client's Ask wait for.
std::string JoinEscaped(const std::vector<std::string>& fields) {
  std::string line;
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i) line += '\t';
    line += Escape(fields[i]);
  }
  return line + '\n';
}

// Goes on after short writes and interrupted calls. On false, part of the text may already have
// been written. Since main ignores SIGPIPE, a vanished reader shows up here as a failed write and
// does not end the process.
bool WriteAll(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t n = write(fd, s.data() + off, s.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    off += size_t(n);
  }
  return true;
}

struct Device {
  std::string serial;
  std::string state;
  std::string folder;
};

// A missing file gives an empty list, the same as no devices attached. Duplicate serials are kept,
// in file order.
std::vector<Device> ReadDevices(const std::string& home) {
  std::vector<Device> out;
  std::ifstream in(home + "/devices.conf", std::ios::binary);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) continue;
    auto f = SplitTabs(line);
    // A line without a tab has no state and is skipped. The folder may be left out and is then
    // empty.
    if (f.size() < 2) continue;
    out.push_back({f[0], f[1], f.size() > 2 ? f[2] : std::string()});
  }
  return out;
}

// The port appears only in messages and on the daemon's command line. Client and daemon really
// meet at the Unix socket, so changing the port does not select another daemon; changing the home
// folder does.
std::string ServerPort() {
  const char* p = std::getenv("ANDROID_ADB_SERVER_PORT");
  return p && *p ? p : "5037";
}

// ---- the daemon -----------------------------------------------------------------------------

// Copies bytes both ways between the PC's TCP connection and the device's Unix socket. Each
// direction runs to its EOF and then half-closes the other side; the pair closes when both
// directions are done or either side fails.
class Splice : public std::enable_shared_from_this<Splice> {
 public:
  // Must be created with make_shared, because Pump calls shared_from_this. For the same reason the
  // pumps begin in Start and not here: no shared owner exists yet during construction.
  Splice(tcp::socket pc, Unix::socket dev, std::string serial)
      : pc_(std::move(pc)), dev_(std::move(dev)), serial_(std::move(serial)) {}

  // Each direction has its own buffer, since both can have an operation in flight at the same
  // time.
  void Start() {
    Pump(pc_, dev_, up_, 0);
    Pump(dev_, pc_, down_, 1);
  }

  // May be called repeatedly. Closing the sockets aborts their pending operations; those handlers
  // then see closed_, return and drop the last references that keep the object alive.
  void Close() {
    if (closed_) return;
    closed_ = true;
    boost::system::error_code ig;
    pc_.close(ig);
    dev_.close(ig);
  }

  const std::string& serial() const { return serial_; }
  bool closed() const { return closed_; }

 private:
  // Moves one chunk: read, write all of it, then call itself again. The next read waits for the
  // write, so the buffer is not overwritten while being sent, and a slow receiver holds back the
  // sender.
  template <class From, class To>
  void Pump(From& from, To& to, std::array<char, 65536>& buf, int dir) {
    // The handlers own the object through this copy. The references they capture point to its
    // members, which must outlive each pending operation.
    auto self = shared_from_this();
    from.async_read_some(asio::buffer(buf), [this, self, &from, &to, &buf, dir](boost::system::error_code ec,
                                                                              size_t n) {
      if (closed_) return;
      // End of input in one direction says nothing about the other: a PC that sends its request
      // and half-closes must still receive the answer. So only the sending side of the target is
      // shut, and the pair is closed by whichever direction ends second.
      if (ec == asio::error::eof) {
        boost::system::error_code ig;
        to.shutdown(asio::socket_base::shutdown_send, ig);
        done_[dir] = true;
        if (done_[0] && done_[1]) Close();
        return;
      }
      if (ec) return Close();
      asio::async_write(to, asio::buffer(buf.data(), n),
                        [this, self, &from, &to, &buf, dir](boost::system::error_code wec, size_t) {
                          if (closed_) return;
                          if (wec) return Close();
                          Pump(from, to, buf, dir);
                        });
    });
  }

  tcp::socket pc_;
  Unix::socket dev_;
  std::string serial_;
  std::array<char, 65536> up_{};
  std::array<char, 65536> down_{};
  // Index 0 is PC to device, index 1 is device to PC, matching the numbers passed in Start.
  bool done_[2] = {false, false};
  bool closed_ = false;
};

// Owned jointly by the daemon's list and the pending accept handler, so it outlives its removal
// from the list until that handler has run.
struct Forward {
  std::string serial;
  std::string local;   // "tcp:L", L the bound port
  std::string remote;  // as given, "tcp:R" for a device port
  tcp::acceptor acceptor;
  explicit Forward(asio::io_context& io) : acceptor(io) {}
};

class Daemon {
 public:
  Daemon(std::string home, int replyFd) : home_(std::move(home)), replyFd_(replyFd) {}

  int Run() {
    // A socket file left by a daemon that did not stop properly would make the bind fail, so it is
    // removed first.
    std::string sockPath = home_ + "/" + kDaemonSock;
    ::unlink(sockPath.c_str());
    boost::system::error_code ec;
    // Each step runs only if the one before succeeded, so ec still holds the first failure when it
    // is reported.
    control_.open(Unix(), ec);
    if (!ec) control_.bind(Unix::endpoint(sockPath), ec);
    if (!ec) control_.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      std::fprintf(stderr, "fake adb daemon: cannot listen on %s: %s\n", sockPath.c_str(), ec.message().c_str());
      return 1;
    }
    {
      // The pid is written to a temporary file, closed at the end of this block and then renamed,
      // so a reader of adb.pid never finds it half written.
      std::ofstream pid(home_ + "/adb.pid.tmp");
      pid << getpid() << "\n";
    }
    ::rename((home_ + "/adb.pid.tmp").c_str(), (home_ + "/adb.pid").c_str());
    // Sent only once the socket listens and the pid file is in place, because the waiting client
    // connects as soon as it reads this. If startup fails earlier, the process exits without it
    // and the client sees the pipe close.
    if (replyFd_ >= 0) {
      WriteAll(replyFd_, "OK\n");
      ::close(replyFd_);
    }
    AcceptControl();
    // The signal arrives as an ordinary event in the loop, so Stop can safely touch the lists and
    // sockets, which a raw signal handler could not.
    signals_.async_wait([this](boost::system::error_code e, int) {
      if (!e) Stop();
    });
    ScheduleDeviceCheck();
    // Returns when no operation is pending any more, which is what Stop brings about by closing
    // and cancelling. All handlers run on this one thread, so the daemon's state needs no locks.
    io_.run();
    return 0;
  }

 private:
  void Stop() {
    if (stopping_) return;
    stopping_ = true;
    for (auto& f : forwards_) CloseForward(*f);
    forwards_.clear();
    // The list holds weak pointers, so clearing it would not end any connection; each living one
    // has to be closed explicitly.
    for (auto& w : splices_) {
      if (auto s = w.lock()) s->Close();
    }
    splices_.clear();
    boost::system::error_code ig;
    control_.close(ig);
    timer_.cancel();
    signals_.cancel();
    ::unlink((home_ + "/" + kDaemonSock).c_str());
    ::unlink((home_ + "/adb.pid").c_str());
  }

  void AcceptControl() {
    // Each control connection carries one request and one reply. The next accept is started as
    // soon as the read is under way, so a client slow to send its line does not hold up others.
    control_.async_accept([this](boost::system::error_code ec, Unix::socket s) {
      if (ec) return;
      auto conn = std::make_shared<Unix::socket>(std::move(s));
      auto buf = std::make_shared<asio::streambuf>();
      asio::async_read_until(*conn, *buf, '\n', [this, conn, buf](boost::system::error_code rec, size_t) {
        if (rec) return;
        std::istream in(buf.get());
        std::string line;
        std::getline(in, line);
        // Splitting must come before unescaping. A tab inside an argument is still a backslash and
        // a "t" at this point, so it stays within its field.
        std::vector<std::string> req;
        for (auto& f : SplitTabs(line)) req.push_back(Unescape(f));
        Reply r = Handle(req);
        // The text is shared with the write handler because it must stay in memory until the
        // asynchronous write has finished.
        auto out = std::make_shared<std::string>(JoinEscaped({std::to_string(r.rc), r.out, r.err}));
        bool kill = !req.empty() && req[0] == "kill";
        // Stop runs before the reply goes out, so the socket file is already gone when the client
        // hears back. This connection is not among those Stop closes, so the reply can still be
        // sent.
        if (kill) Stop();
        asio::async_write(*conn, asio::buffer(*out), [conn, out, kill](boost::system::error_code, size_t) {
          // A killed daemon exits with the connection still open: the client sees EOF only
          // when this process is gone.
          if (kill) {
            // _exit does not flush stdio buffers, so that is done by hand first.
            std::fflush(nullptr);
            ::_exit(0);
          }
        });
      });
      AcceptControl();
    });
  }

  // A default value means success with nothing to print, which is why handlers can simply return
  // empty braces.
  struct Reply {
    int rc = 0;
    std::string out;
    std::string err;
  };

  static Reply Error(const std::string& text) { return {1, "", "adb: error: " + text + "\n"}; }

  // Picks the device a command acts on; an empty result means `err` holds the reply.
  const Device* Select(const std::vector<Device>& devs, const std::string& serial, bool hasSerial, Reply* err) {
    // The result points into devs, so the caller must keep that vector alive while using it. If a
    // serial is listed twice, the later line wins.
    const Device* d = nullptr;
    // Without a serial, entries are counted whatever their state: one online and one offline
    // device already give "more than one". With a serial, the other devices do not matter.
    if (hasSerial) {
      for (auto& x : devs) {
        if (x.serial == serial) d = &x;
      }
      if (!d) {
        *err = Error("device '" + serial + "' not found");
        return nullptr;
      }
    } else if (devs.empty()) {
      *err = Error("no devices/emulators found");
      return nullptr;
    } else if (devs.size() > 1) {
      *err = Error("more than one device/emulator");
      return nullptr;
    } else {
      d = &devs[0];
    }
    if (d->state == "device") return d;
    if (d->state == "unauthorized") {
      *err = Error(
          "device unauthorized.\n"
          "This adb server's $ADB_VENDOR_KEYS is not set\n"
          "Try 'adb kill-server' if that seems wrong.\n"
          "Otherwise check for a confirmation dialog on your device.");
    } else if (d->state == "authorizing" || d->state == "connecting") {
      *err = Error("device still " + d->state);
    } else {
      *err = Error("device offline");
    }
    return nullptr;
  }

  // req: verb, then for device commands serial and "1"/"0" (was -s given), then arguments.
  Reply Handle(const std::vector<std::string>& req) {
    if (req.empty()) return Error("empty request");
    const std::string& verb = req[0];
    if (verb == "ping" || verb == "kill") return {};
    if (verb == "devices") {
      std::string out = "List of devices attached\n";
      bool wide = req.size() > 1 && req[1] == "-l";
      for (auto& d : ReadDevices(home_)) {
        // Short serials are padded to 22 columns, so "emu-1" gets 17 spaces before the separating
        // one. Longer serials bypass the 32-byte buffer, which would cut them off.
        if (wide) {
          char pad[32];
          std::snprintf(pad, sizeof pad, "%-22s", d.serial.c_str());
          out += (d.serial.size() >= 22 ? d.serial : std::string(pad)) + " " + d.state + "\n";
        } else {
          out += d.serial + "\t" + d.state + "\n";
        }
      }
      return {0, out + "\n", ""};
    }
    // Needs no device, so it is answered before one is selected and shows the forwards of all
    // devices.
    if (verb == "list") {
      std::string out;
      for (auto& f : forwards_) out += f->serial + " " + f->local + " " + f->remote + "\n";
      return {0, out + "\n", ""};
    }
    if (req.size() < 3) return Error("bad request");
    // Must stay in scope until the end of the request, since dev points into it.
    auto devs = ReadDevices(home_);
    Reply err;
    const Device* dev = Select(devs, req[1], req[2] == "1", &err);
    if (!dev) return err;
    if (verb == "forward" && req.size() == 6) return AddForward(*dev, req[3], req[4], req[5] == "1");
    // The listener is found by its local name alone. The selected device has to be online, but the
    // forward may belong to another one.
    if (verb == "remove" && req.size() == 4) {
      for (auto it = forwards_.begin(); it != forwards_.end(); ++it) {
        if ((*it)->local == req[3]) {
          CloseForward(**it);
          // Erasing invalidates the iterator, so the loop must be left at once.
          forwards_.erase(it);
          return {};
        }
      }
      return Error("listener '" + req[3] + "' not found");
    }
    if (verb == "removeall") {
      for (auto& f : forwards_) CloseForward(*f);
      forwards_.clear();
      return {};
    }
    return Error("bad request");
  }

  Reply AddForward(const Device& dev, const std::string& local, const std::string& remote, bool noRebind) {
    if (local.rfind("tcp:", 0) != 0) return Error("cannot bind listener: unknown socket specification:" + local);
    std::string portText = local.substr(4);
    char* end = nullptr;
    errno = 0;
    unsigned long port = std::strtoul(portText.c_str(), &end, 10);
    // Rejects an empty port, trailing characters as in "80x", numbers too big for strtoul (through
    // errno, cleared above) and those over 65535. Port 0 passes and lets the system choose.
    if (portText.empty() || *end || errno || port > 65535) return Error("Invalid source port: '" + portText + "'");
    if (port != 0) {
      // An existing listener is only pointed at the new target; its socket stays open throughout.
      // New connections go to the new target, while those already spliced keep their old one. Port
      // 0 skips this because it always asks for a new listener.
      for (auto& f : forwards_) {
        if (f->local == local) {
          if (noRebind) return Error("cannot rebind existing socket");
          f->serial = dev.serial;
          f->remote = remote;
          return {};
        }
      }
    }
    auto f = std::make_shared<Forward>(io_);
    boost::system::error_code ec;
    tcp::endpoint ep(asio::ip::address_v4::loopback(), static_cast<uint16_t>(port));
    f->acceptor.open(ep.protocol(), ec);
    // Has to be set before the bind. It lets a port be reused soon after a removed forward, while
    // old connections on it still linger in TIME_WAIT.
    if (!ec) f->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) f->acceptor.bind(ep, ec);
    if (!ec) f->acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return Error("cannot bind listener: " + ec.message());
    // Asks the socket for its real port, since the requested one may have been 0. A request for
    // "tcp:0" might be stored as "tcp:40213", and that is the name list shows and remove expects.
    uint16_t bound = f->acceptor.local_endpoint(ec).port();
    f->serial = dev.serial;
    f->local = "tcp:" + std::to_string(bound);
    f->remote = remote;
    forwards_.push_back(f);
    AcceptForward(f);
    return {0, std::to_string(bound) + "\n", ""};
  }

  // Closes the listener only; connections already accepted go on. The pending accept ends with
  // operation_aborted and lets go of the Forward.
  void CloseForward(Forward& f) {
    boost::system::error_code ig;
    f.acceptor.close(ig);
  }

  void AcceptForward(const std::shared_ptr<Forward>& f) {
    f->acceptor.async_accept([this, f](boost::system::error_code ec, tcp::socket pc) {
      // An accept may have succeeded just before the forward was closed, with its handler still
      // queued. The is_open test catches that case, and returning closes the new connection.
      if (ec == asio::error::operation_aborted || !f->acceptor.is_open()) return;
      // Other accept errors lose just that one connection; the forward goes on listening.
      if (!ec) Connect(*f, std::move(pc));
      AcceptForward(f);
    });
  }

  // A device port that is not listening closes the PC's connection, as a refused OPEN does.
  void Connect(const Forward& f, tcp::socket pc) {
    const Device* dev = nullptr;
    // The list is read again for each connection, so a changed folder or state takes effect
    // without a new forward.
    auto devs = ReadDevices(home_);
    for (auto& d : devs) {
      if (d.serial == f.serial && d.state == "device") dev = &d;
    }
    // Returning destroys pc, which closes the PC's connection.
    if (!dev || f.remote.rfind("tcp:", 0) != 0) return;
    // With folder /tmp/dev and remote "tcp:7000" the path is /tmp/dev/port-7000.
    std::string path = dev->folder + "/port-" + f.remote.substr(4);
    auto devSock = std::make_shared<Unix::socket>(io_);
    auto pcSock = std::make_shared<tcp::socket>(std::move(pc));
    // Copied now because the forward may be pointed at another device before the connect
    // completes.
    std::string serial = f.serial;
    devSock->async_connect(Unix::endpoint(path), [this, devSock, pcSock, serial](boost::system::error_code ec) {
      // A connection still being set up is not yet in splices_, so Stop cannot close it; this test
      // does. On return the handler drops both sockets.
      if (ec || stopping_) return;
      auto s = std::make_shared<Splice>(std::move(*pcSock), std::move(*devSock), serial);
      splices_.push_back(s);
      s->Start();
    });
  }

  // A device that leaves the list (or is no longer "device") takes its forwards and
  // connections with it, as an unplugged transport does.
  void ScheduleDeviceCheck() {
    // Each run arms the next one, so a change in devices.conf is acted on after about 200 ms. A
    // removed forward does not come back when its device does.
    timer_.expires_after(std::chrono::milliseconds(200));
    timer_.async_wait([this](boost::system::error_code ec) {
      if (ec || stopping_) return;
      auto devs = ReadDevices(home_);
      auto online = [&devs](const std::string& serial) {
        for (auto& d : devs) {
          if (d.serial == serial && d.state == "device") return true;
        }
        return false;
      };
      for (auto it = forwards_.begin(); it != forwards_.end();) {
        if (!online((*it)->serial)) {
          CloseForward(**it);
          it = forwards_.erase(it);
        } else {
          ++it;
        }
      }
      for (auto it = splices_.begin(); it != splices_.end();) {
        auto s = it->lock();
        // Closing comes before the test below, so a connection whose device has left is dropped
        // from the list in the same pass. That pass also clears out connections that ended by
        // themselves, which keeps the list from growing.
        if (s && !s->closed() && !online(s->serial())) s->Close();
        if (!s || s->closed()) {
          it = splices_.erase(it);
        } else {
          ++it;
        }
      }
      ScheduleDeviceCheck();
    });
  }

  std::string home_;
  int replyFd_;
  // Declared before the objects built on it: members are initialized in this order and destroyed
  // in reverse, so the context outlives its sockets and timer.
  asio::io_context io_;
  Unix::acceptor control_{io_};
  asio::signal_set signals_{io_, SIGTERM, SIGINT};
  asio::steady_timer timer_{io_};
  std::vector<std::shared_ptr<Forward>> forwards_;
  // Weak, because a connection is kept alive by its own pending handlers. The daemon only needs to
  // find it for closing.
  std::vector<std::weak_ptr<Splice>> splices_;
  bool stopping_ = false;
};

// ---- the client -----------------------------------------------------------------------------

void LogArgv(const std::string& home, int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string line = JoinEscaped(args);
  // O_APPEND puts each write at the current end of the file, even with several clients running. If
  // the log cannot be opened, the command still runs.
  int fd = ::open((home + "/argv.log").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  WriteAll(fd, line);  // one write: concurrent invocations never interleave within a line
  ::close(fd);
}

class FileLock {
 public:
  explicit FileLock(const std::string& path) : fd_(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644)) {
    // Waits until the current holder is done. The lock belongs to the open file, which a forked
    // child shares, so O_CLOEXEC matters: without it a started daemon could inherit the descriptor
    // and keep the lock for its whole life.
    if (fd_ >= 0) ::flock(fd_, LOCK_EX);
  }
  ~FileLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

 private:
  int fd_;
};

struct FaultAction {
  bool fail = false;
  bool mute = false;
  double hangSeconds = 0;
};

// Takes the first fault line for `verb` and counts it down.
FaultAction TakeFault(const std::string& home, const std::string& verb) {
  FaultAction action;
  std::string path = home + "/faults";
  // The lock is a separate file because faults itself is replaced by a rename below. A lock on the
  // old file would not exclude a client that opens the new one.
  FileLock lock(home + "/faults.lock");
  std::ifstream in(path);
  if (!in) return action;
  std::vector<std::string> lines;
  std::string line;
  bool taken = false;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string kind, v, count = "1";
    words >> kind >> v;
    double seconds = 0;
    bool ok = v == verb && (kind == "fail" || kind == "hang" || kind == "mute");
    // A hang line without a readable number of seconds is not used and stays in the file.
    if (ok && kind == "hang") ok = static_cast<bool>(words >> seconds);
    std::string c;
    if (words >> c) count = c;
    // Lines for other verbs, and further lines for this verb, are copied unchanged and in order.
    // Several faults for one verb therefore act one after another over successive commands.
    if (!ok || taken) {
      lines.push_back(line);
      continue;
    }
    taken = true;
    action.fail = kind == "fail";
    action.mute = kind == "mute";
    action.hangSeconds = seconds;
    if (count == "*") {
      lines.push_back(line);
    } else {
      // "fail forward 3" is written back as "fail forward 2", and a count of 1 leaves 0, so the
      // line disappears. A hang keeps its seconds in to_string form: 0.5 becomes 0.500000.
      long left = std::strtol(count.c_str(), nullptr, 10) - 1;
      if (left > 0) lines.push_back(kind + " " + v + (kind == "hang" ? " " + std::to_string(seconds) : "") + " " +
                                    std::to_string(left));
    }
  }
  in.close();
  if (taken) {
    std::string tmp = path + ".tmp";
    std::ofstream out(tmp, std::ios::trunc);
    for (auto& l : lines) out << l << "\n";
    out.close();
    ::rename(tmp.c_str(), path.c_str());
  }
  return action;
}

int ConnectDaemon(const std::string& home) {
  std::string path = home + "/" + kDaemonSock;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Equal length is refused too, since the path needs room for its closing zero byte, which the
  // zeroed addr supplies.
  if (path.size() >= sizeof addr.sun_path) return -1;
  std::memcpy(addr.sun_path, path.c_str(), path.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::string SelfPath() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  // readlink adds no closing zero byte, so the length has to come from its result.
  return std::string(buf, size_t(n));
}

// Starts the daemon and waits for it to listen, as `adb start-server` does.
bool StartDaemon(const std::string& home) {
  std::string self = SelfPath();
  int p[2];
  if (self.empty() || ::pipe2(p, O_CLOEXEC) != 0) return false;
  std::string port = "tcp:" + ServerPort();
  std::string log = home + "/daemon.log";
  pid_t pid = ::fork();
  if (pid < 0) {
    ::close(p[0]);
    ::close(p[1]);
    return false;
  }
  if (pid == 0) {
    // Only the reply pipe and fresh standard descriptors reach the daemon: whatever the
    // caller gave this client (its stdout file, listening sockets) must not stay open in it.
    ::setsid();
    int null = ::open("/dev/null", O_RDONLY);
    int out = ::open(log.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0644);
    // Leaving closes the child's end of the pipe, which the parent notices as a failed start.
    if (null < 0 || out < 0) ::_exit(127);
    ::dup2(null, 0);
    ::dup2(out, 1);
    ::dup2(out, 2);
    ::dup2(p[1], 3);
    ::close_range(4, ~0u, 0);
    // main recognizes a daemon by exactly six arguments after the program name and by the words at
    // fixed places, so both must change together. The 3 is the descriptor the pipe was copied to
    // above.
    const char* args[] = {"adb", "-L", port.c_str(), "fork-server", "server", "--reply-fd", "3", nullptr};
    ::execv(self.c_str(), const_cast<char* const*>(args));
    ::_exit(127);
  }
  ::close(p[1]);
  pollfd pfd{p[0], POLLIN, 0};
  char buf[8] = {};
  // The parent has closed its own writing end, so a daemon that dies early gives end of file at
  // once: read returns 0 and the start counts as failed without the full ten seconds.
  bool ok = ::poll(&pfd, 1, 10000) == 1 && ::read(p[0], buf, sizeof buf) > 0 && buf[0] == 'O';
  ::close(p[0]);
  ::waitpid(pid, nullptr, WNOHANG);
  return ok;
}

// Sends one request; fills the daemon's answer. False when no daemon answered.
bool Ask(int fd, const std::vector<std::string>& req, int* rc, std::string* out, std::string* err) {
  // Leaves fd open for the caller to close; KillServer depends on that to watch for the daemon's
  // exit. The three results are set only when true is returned.
  bool sent = WriteAll(fd, JoinEscaped(req));
  std::string reply;
  char buf[4096];
  // A reply can arrive in several pieces, so reading goes on until the newline that ends the
  // record.
  while (sent && reply.find('\n') == std::string::npos) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    reply.append(buf, size_t(n));
  }
  if (reply.find('\n') == std::string::npos) return false;
  reply.resize(reply.find('\n'));
  auto f = SplitTabs(reply);
  if (f.size() != 3) return false;
  *rc = std::atoi(f[0].c_str());
  *out = Unescape(f[1]);
  *err = Unescape(f[2]);
  return true;
}

// Connects to the daemon, starting it first when none runs.
int EnsureDaemon(const std::string& home) {
  int fd = ConnectDaemon(home);
  if (fd >= 0) return fd;
  FileLock lock(home + "/daemon.lock");
  // Another client may have started the daemon while this one waited for the lock. Without the
  // second try, two clients beginning together would each start one, and the later would remove
  // the earlier one's socket file.
  fd = ConnectDaemon(home);
  if (fd >= 0) return fd;
  std::fprintf(stderr, "* daemon not running; starting now at tcp:%s\n", ServerPort().c_str());
  if (!StartDaemon(home) || (fd = ConnectDaemon(home)) < 0) {
    std::fprintf(stderr, "* failed to start daemon\nadb: cannot connect to daemon\n");
    return -1;
  }
  std::fprintf(stderr, "* daemon started successfully\n");
  return fd;
}

int RunOnDaemon(const std::string& home, const std::vector<std::string>& req) {
  int fd = EnsureDaemon(home);
  if (fd < 0) return 1;
  int rc = 1;
  std::string out, err;
  bool ok = Ask(fd, req, &rc, &out, &err);
  ::close(fd);
  if (!ok) {
    std::fprintf(stderr, "adb: error: protocol fault (couldn't read status): Connection reset by peer\n");
    return 1;
  }
  // Written by length and not as a format string, so device names and paths come out unchanged
  // whatever they contain.
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fwrite(err.data(), 1, err.size(), stderr);
  return rc;
}

int KillServer(const std::string& home) {
  int fd = ConnectDaemon(home);
  // No daemon is started just to be killed, and finding none still counts as success.
  if (fd < 0) {
    std::fprintf(stderr, "cannot connect to daemon at tcp:%s: Connection refused\n", ServerPort().c_str());
    return 0;
  }
  int rc = 0;
  std::string out, err;
  Ask(fd, {"kill"}, &rc, &out, &err);
  // The daemon holds this connection until it exits: EOF means it is gone.
  pollfd pfd{fd, POLLIN, 0};
  char buf[64];
  // Reads past anything left over until end of file, waiting up to ten seconds at a time.
  // Returning sooner could let the next command overlap with the old process.
  while (::poll(&pfd, 1, 10000) == 1 && ::read(fd, buf, sizeof buf) > 0) {
  }
  ::close(fd);
  return 0;
}

int Usage(const char* text) {
  std::fprintf(stderr, "adb: %s\n", text);
  return 1;
}

int Client(const std::string& home, std::vector<std::string> args) {
  std::string serial;
  bool hasSerial = false;
  // An empty variable counts as unset. A -s option replaces it, and of several -s options the last
  // one wins.
  if (const char* env = std::getenv("ANDROID_SERIAL"); env && *env) {
    serial = env;
    hasSerial = true;
  }
  size_t i = 0;
  while (i < args.size() && args[i] == "-s") {
    if (i + 1 >= args.size()) return Usage("-s requires an argument");
    serial = args[i + 1];
    hasSerial = true;
    i += 2;
  }
  if (i >= args.size()) return Usage("no command given");
  std::string cmd = args[i];
  std::vector<std::string> rest(args.begin() + long(i) + 1, args.end());

  // The name looked up in the faults file: "forward --remove-all" counts as "remove" and "forward
  // --list" as "list", while other forward commands stay "forward".
  std::string verb = cmd;
  if (cmd == "forward" && !rest.empty()) {
    if (rest[0] == "--remove" || rest[0] == "--remove-all") verb = "remove";
    if (rest[0] == "--list") verb = "list";
  }
  // Taken before the arguments are checked, so even a malformed command uses up a fault.
  FaultAction fault = TakeFault(home, verb);
  // Only delays the command, which then runs normally.
  if (fault.hangSeconds > 0) {
    std::this_thread::sleep_for(std::chrono::duration<double>(fault.hangSeconds));
  }
  // Gives the same message and exit code as a lost daemon reply, but without contacting the
  // daemon, so its forwards are unchanged.
  if (fault.fail) {
    std::fprintf(stderr, "adb: error: protocol fault (couldn't read status): Connection reset by peer\n");
    return 1;
  }
  if (fault.mute) {
    // Only standard output is lost. Error messages and the exit code still reach the caller.
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null >= 0) {
      ::dup2(null, STDOUT_FILENO);
      ::close(null);
    }
  }

  // The flag is sent separately because an empty serial given with -s differs from none: the first
  // is looked up and not found, the second selects the only device.
  std::vector<std::string> dev = {serial, hasSerial ? "1" : "0"};
  if (cmd == "devices") {
    if (rest.size() > 1 || (rest.size() == 1 && rest[0] != "-l")) return Usage("adb devices [-l]");
    return RunOnDaemon(home, {"devices", rest.empty() ? "" : "-l"});
  }
  if (cmd == "start-server") {
    // The connection itself is the proof that the daemon runs. It is closed without a request,
    // which the daemon's read handler simply drops.
    int fd = EnsureDaemon(home);
    if (fd < 0) return 1;
    ::close(fd);
    return 0;
  }
  if (cmd == "kill-server") return KillServer(home);
  if (cmd == "version") {
    std::printf("Android Debug Bridge version 1.0.41\nVersion 29.0.6-fake\nInstalled as %s\n", SelfPath().c_str());
    return 0;
  }
  if (cmd == "forward") {
    if (rest.empty()) return Usage("forward requires an argument");
    if (rest[0] == "--list") return RunOnDaemon(home, {"list"});
    if (rest[0] == "--remove-all") return RunOnDaemon(home, {"removeall", serial, dev[1]});
    if (rest[0] == "--remove") {
      if (rest.size() != 2) return Usage("--remove requires an argument");
      return RunOnDaemon(home, {"remove", serial, dev[1], rest[1]});
    }
    bool noRebind = rest[0] == "--no-rebind";
    if (noRebind) rest.erase(rest.begin());
    if (rest.size() != 2) return Usage("forward takes two arguments");
    return RunOnDaemon(home, {"forward", serial, dev[1], rest[0], rest[1], noRebind ? "1" : "0"});
  }
  std::fprintf(stderr, "adb: unknown command %s\n", cmd.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  const char* homeEnv = std::getenv("FAKE_ADB_HOME");
  if (!homeEnv || !*homeEnv) {
    std::fprintf(stderr, "adb: FAKE_ADB_HOME is not set\n");
    return 1;
  }
  std::string home = homeEnv;
  // Applies to both roles: writing to a peer that has gone must give an error, not end the client
  // or the daemon.
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv + 1, argv + argc);
  // adb -L tcp:PORT fork-server server --reply-fd N: the daemon, started by a client.
  if (args.size() == 6 && args[0] == "-L" && args[2] == "fork-server" && args[4] == "--reply-fd") {
    try {
      return Daemon(home, std::atoi(args[5].c_str())).Run();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "fake adb daemon: %s\n", e.what());
      return 1;
    }
  }
  // Comes after the daemon branch, so the daemon's own command line is not logged, and before the
  // checks below, so commands that fail are.
  LogArgv(home, argc, argv);
  // The daemon listens in the state folder: a path that cannot be a socket is said as such.
  const std::string sock = home + "/" + kDaemonSock;
  // Checked here because ConnectDaemon only returns -1 for such a path, which would look like a
  // daemon that is not running. On Linux the field has 108 bytes, so the path may have 107.
  if (sock.size() >= sizeof(sockaddr_un::sun_path)) {
    std::fprintf(stderr, "adb: Unix socket path too long (%zu bytes, at most %zu): %s\n", sock.size(),
                 sizeof(sockaddr_un::sun_path) - 1, sock.c_str());
    return 1;
  }
  return Client(home, args);
}
