// The fake usbmuxd against raw clients written here, against requests shaped as the core and
// libusbmuxd send them, and against Debian's iproxy.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fake_usbmuxd_control.h"
#include "muxd_wire.h"

// Handed to posix_spawn in the exit test, so the program there runs with this process's
// environment.
extern char** environ;

namespace {

using namespace zelnor::testing;
using namespace zelnor::testing::muxd;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Upper bound for a wait that is expected to succeed. Waits that expect silence use much shorter
// times, because they run to their end on every good run.
constexpr auto kDeadline = 10s;

// Sole owner of a descriptor, with -1 meaning none. It can be moved but not copied, so two objects
// never close the same number.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    // The descriptor held so far is closed before the new one is taken over, otherwise it would
    // leak.
    Reset();
    fd_ = std::exchange(o.fd_, -1);
    return *this;
  }
  ~Fd() { Reset(); }
  void Reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// Whole milliseconds until the deadline, rounded down and never negative. Zero stands for
// "passed", so a remainder below 1 ms already ends a wait; a negative value would make poll() wait
// without limit.
int MillisLeft(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

bool WaitReadable(int fd, std::chrono::milliseconds within) {
  pollfd p{fd, POLLIN, 0};
  // poll() also returns a positive count for a hang-up or an error, so a closed peer counts as
  // readable and the read that follows tells the two apart.
  return ::poll(&p, 1, static_cast<int>(within.count())) > 0;
}

bool SendAll(int fd, const void* data, size_t size) {
  const auto* p = static_cast<const uint8_t*>(data);
  while (size > 0) {
    // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error. Without it SIGPIPE would
    // end the whole test process.
    const ssize_t n = ::send(fd, p, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    // send() may take just a part of a large buffer, so the loop goes on with the rest.
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}
bool SendAll(int fd, const std::vector<uint8_t>& b) { return SendAll(fd, b.data(), b.size()); }
bool SendAll(int fd, const std::string& s) { return SendAll(fd, s.data(), s.size()); }

// Exactly n bytes, or fewer when the peer closes or the deadline passes.
std::vector<uint8_t> ReadN(int fd, size_t n, Clock::time_point deadline = Clock::now() + kDeadline) {
  std::vector<uint8_t> out;
  out.reserve(n);
  while (out.size() < n) {
    pollfd p{fd, POLLIN, 0};
    const int left = MillisLeft(deadline);
    // Polling before each read keeps the blocking read() from outlasting the deadline. The time
    // left is worked out anew on each pass, so a slow trickle of bytes does not extend it.
    if (left == 0 || ::poll(&p, 1, left) <= 0) break;
    uint8_t buf[65536];
    // The cap at the missing count leaves later bytes in the socket. Callers rely on this when a
    // report or tunnel data follows directly behind what they read.
    const ssize_t r = ::read(fd, buf, std::min(sizeof buf, n - out.size()));
    if (r <= 0) break;
    out.insert(out.end(), buf, buf + r);
  }
  return out;
}

// True when the peer closes (EOF or reset) before the deadline; bytes on the way are dropped.
bool WaitClosed(int fd) {
  const auto deadline = Clock::now() + kDeadline;
  while (MillisLeft(deadline) > 0) {
    if (!WaitReadable(fd, std::chrono::milliseconds(MillisLeft(deadline)))) return false;
    uint8_t buf[4096];
    // 0 is an orderly end and a negative result is an error such as a reset; both count as closed.
    // A positive count is dropped and the wait goes on under the same deadline.
    if (::recv(fd, buf, sizeof buf, 0) <= 0) return true;
  }
  return false;
}

Fd ConnectUnix(const std::string& path) {
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  // On failure the local Fd closes the socket on the way out and the caller gets an invalid one,
  // which it can test with valid().
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return Fd();
  return fd;
}

struct Message {
  Header header;
  std::vector<uint8_t> raw;  // header included
  Plist plist;               // null for message types other than 8 or unreadable text

  // A missing MessageType becomes an empty string, so comparing it with an expected name fails
  // without a separate check.
  std::string Type() const { return DictString(plist.get(), "MessageType").value_or(""); }
  std::optional<uint64_t> Uint(const char* key) const { return DictUint(plist.get(), key); }
};

// Accepts one complete message and nothing around it. The length field counts the header too, so
// it must equal the number of bytes given; a short read or trailing bytes give no value.
std::optional<Message> ParseMessage(std::vector<uint8_t> raw) {
  if (raw.size() < kHeaderSize) return std::nullopt;
  Message m;
  m.header = DecodeHeader(raw.data());
  if (m.header.length != raw.size()) return std::nullopt;
  if (m.header.message == kMessagePlist) {
    m.plist = FromXml(std::string(raw.begin() + kHeaderSize, raw.end()));
  }
  m.raw = std::move(raw);
  return m;
}

std::optional<Message> ReadMessage(int fd) {
  // One deadline covers header and payload together, so a peer that stops halfway cannot make the
  // wait start over.
  const auto deadline = Clock::now() + kDeadline;
  std::vector<uint8_t> raw = ReadN(fd, kHeaderSize, deadline);
  if (raw.size() < kHeaderSize) return std::nullopt;
  const Header h = DecodeHeader(raw.data());
  // The length is checked before the payload is read. A value below the header size would wrap
  // around in the unsigned subtraction below, and a huge one would make ReadN reserve that much
  // memory.
  if (h.length < kHeaderSize || h.length > (1u << 20)) return std::nullopt;
  const std::vector<uint8_t> rest = ReadN(fd, h.length - kHeaderSize, deadline);
  raw.insert(raw.end(), rest.begin(), rest.end());
  // If the payload came up short, the length check in ParseMessage refuses the message, so no
  // separate test is needed here.
  return ParseMessage(std::move(raw));
}

// Puts a version 1 header in front of the text. The length covers both: 100 bytes of text behind
// the 16-byte header give 116. The tag comes back in the reply, which lets a test match the two.
std::vector<uint8_t> Frame(const std::string& xml, uint32_t tag, uint32_t message = kMessagePlist) {
  std::vector<uint8_t> out =
      EncodeHeader({static_cast<uint32_t>(kHeaderSize + xml.size()), 1, message, tag});
  out.insert(out.end(), xml.begin(), xml.end());
  return out;
}

// Listen in the core's shape: twelve lines, two TABs in front of every line after the first.
std::string CoreListen() {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "\t\t<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
         "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
         "\t\t<plist version=\"1.0\">\n"
         "\t\t<dict>\n"
         "\t\t<key>BundleID</key>\n"
         "\t\t<string>org.zelnor.core</string>\n"
         "\t\t<key>ClientVersionString</key>\n"
         "\t\t<string>test version 1.0</string>\n"
         "\t\t<key>MessageType</key>\n"
         "\t\t<string>Listen</string>\n"
         "\t\t</dict>\n"
         "\t\t</plist>\n";
}

// Connect in the core's shape: an indented head, then DeviceID and PortNumber unindented.
std::string CoreConnect(uint32_t deviceId, uint16_t devicePort) {
  // PortNumber carries the port in network byte order as a plain integer. On a little-endian
  // machine port 5112 (0x13F8) is written as 63507 (0xF813), and the fake has to swap it back to
  // find "port-5112".
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         " \t<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
         "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
         " \t<plist version=\"1.0\">\n"
         " \t<dict>\n"
         " \t<key>ClientVersionString</key>\n"
         " \t<string>1</string>\n"
         " \t<key>ProgName</key>\n"
         " \t<string>zelnor_socket</string>\n"
         " \t<key>MessageType</key>\n"
         " \t<string>Connect</string>\n"
         " \t<key>DeviceID</key>\n"
         " \t<integer>" +
         std::to_string(deviceId) + "</integer>\n<key>PortNumber</key>\n<integer>" +
         std::to_string(htons(devicePort)) + "</integer>\n</dict>\n</plist>\n";
}

// A request in libusbmuxd's shape (its own keys, written by libplist).
std::string LibRequest(const std::string& type) {
  // The dictionary takes over each node set into it, so the one owner here frees the whole tree
  // when the function returns.
  Plist dict(plist_new_dict());
  plist_dict_set_item(dict.get(), "ClientVersionString", plist_new_string("libusbmuxd 2.0.2"));
  plist_dict_set_item(dict.get(), "MessageType", plist_new_string(type.c_str()));
  plist_dict_set_item(dict.get(), "ProgName", plist_new_string("fake_usbmuxd_tests"));
  plist_dict_set_item(dict.get(), "kLibUSBMuxVersion", plist_new_uint(3));
  return ToXml(dict.get());
}

// The reader's rule for finding a header in a stream: message at most 8 and a length from 16 to
// 1 MiB; otherwise one byte is dropped. Where the first header so found starts.
size_t FirstHeaderAt(const std::vector<uint8_t>& bytes) {
  // The loop stops once fewer bytes than a header remain. When no window passes, the result is the
  // size of the input, which is no valid start.
  for (size_t at = 0; at + kHeaderSize <= bytes.size(); ++at) {
    const Header h = DecodeHeader(bytes.data() + at);
    if (h.message <= 8 && h.length >= kHeaderSize && h.length <= (1u << 20)) return at;
  }
  return bytes.size();
}

// One port of a simulated device: a Unix socket FOLDER/port-<N> listening.
class DevicePort {
 public:
  // Binding creates the socket file under the name the fake looks up for that port. Destruction
  // closes the descriptor but leaves the file in place, and the stale socket case depends on that.
  // A failed bind or listen shows up in ok().
  DevicePort(const std::string& folder, uint16_t port)
      : path_(folder + "/port-" + std::to_string(port)) {
    fd_ = Fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path_.c_str(), sizeof(addr.sun_path) - 1);
    ok_ = ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
          ::listen(fd_.get(), 8) == 0;
  }
  bool ok() const { return ok_; }
  // The next connection, or an invalid Fd when none comes within `within`.
  Fd Accept(std::chrono::milliseconds within = kDeadline) {
    // Waiting first gives accept4() a time limit, which it lacks on a blocking socket.
    if (!WaitReadable(fd_.get(), within)) return Fd();
    return Fd(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
  }

 private:
  std::string path_;
  Fd fd_;
  bool ok_ = false;
};

// Every test gets a fake of its own, so device ids start at 1 and the counters at 0; the tests
// compare against such fixed numbers. The device folder is separate from the one the fake keeps
// its sockets in.
class FakeUsbmuxdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure here makes gtest skip the test body, while TearDown still runs.
    ASSERT_EQ(muxd_.Start(), 0);
    char templ[] = "/tmp/fmuxdev.XXXXXX";
    ASSERT_NE(::mkdtemp(templ), nullptr);
    folder_ = templ;
  }
  void TearDown() override {
    // The program ends before the device folder goes, so it is not still using the ports in there.
    muxd_.Stop();
    std::error_code ec;
    std::filesystem::remove_all(folder_, ec);
  }

  Fd Client() { return ConnectUnix(muxd_.SocketPath()); }

  // A client that sent Listen and got its Result.
  Fd Listener(uint32_t tag = 0) {
    // Taking the Result off the stream here leaves a report as the next message for the caller. It
    // also shows that the fake has handled the Listen, so a device attached afterwards is sure to
    // be reported. The checks are EXPECT because ASSERT cannot be used in a function that returns
    // a value.
    Fd fd = Client();
    EXPECT_TRUE(fd.valid());
    EXPECT_TRUE(SendAll(fd.get(), Frame(CoreListen(), tag)));
    std::optional<Message> m = ReadMessage(fd.get());
    EXPECT_TRUE(m && m->Type() == "Result" && m->Uint("Number") == 0u && m->header.tag == tag);
    return fd;
  }

  // Asks the fake afresh on each call. A counter missing from the answer reads as 0, because
  // operator[] on the map creates it with that value.
  long long Stat(const std::string& name) { return muxd_.Stats()[name]; }
  // Polls, because the fake notices a closed connection at its own pace and a single look could
  // come too early.
  bool StatBecomes(const std::string& name, long long value) {
    const auto deadline = Clock::now() + kDeadline;
    while (Stat(name) != value) {
      if (MillisLeft(deadline) == 0) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }

  FakeUsbmuxd muxd_;
  std::string folder_;
};

// A device record, as Attached reports and ListDevices carry it.
void ExpectRecord(plist_t record, int id, const std::string& serial, uint64_t productId) {
  // The id has to appear twice, at the top level and again inside Properties. LocationID is
  // checked for presence alone, since most tests attach without giving one.
  EXPECT_EQ(DictString(record, "MessageType"), "Attached");
  EXPECT_EQ(DictUint(record, "DeviceID"), static_cast<uint64_t>(id));
  plist_t props = plist_dict_get_item(record, "Properties");
  ASSERT_NE(props, nullptr);
  EXPECT_EQ(DictUint(props, "ConnectionSpeed"), 480000000u);
  EXPECT_EQ(DictString(props, "ConnectionType"), "USB");
  EXPECT_EQ(DictUint(props, "DeviceID"), static_cast<uint64_t>(id));
  EXPECT_TRUE(DictUint(props, "LocationID"));
  EXPECT_EQ(DictUint(props, "ProductID"), productId);
  EXPECT_EQ(DictString(props, "SerialNumber"), serial);
}

void ExpectAttached(const std::optional<Message>& m, int id, const std::string& serial,
                    uint64_t productId) {
  // ASSERT leaves just this helper, before the empty optional is used; the calling test goes on.
  ASSERT_TRUE(m);
  EXPECT_EQ(m->header.version, 1u);
  EXPECT_EQ(m->header.message, kMessagePlist);
  // A report answers no request, so its tag is 0 even for a listener whose Listen carried another
  // tag, such as 7.
  EXPECT_EQ(m->header.tag, 0u);
  ExpectRecord(m->plist.get(), id, serial, productId);
}

// Unlike an Attached report, this one is checked for its id alone, directly at the top level.
void ExpectDetached(const std::optional<Message>& m, int id) {
  ASSERT_TRUE(m);
  EXPECT_EQ(m->header.tag, 0u);
  EXPECT_EQ(m->Type(), "Detached");
  EXPECT_EQ(m->Uint("DeviceID"), static_cast<uint64_t>(id));
}

// Follows one fake through attach, detach and two listeners. A new listener first hears of the
// devices present at that moment, then of changes as they happen.
TEST_F(FakeUsbmuxdTest, ListenReportsDevicesAttachedBeforeAndAfterAndDetached) {
  const int a = muxd_.Attach("TABLET-A", folder_, 0x12ab);
  ASSERT_EQ(a, 1);
  Fd first = Listener();
  ExpectAttached(ReadMessage(first.get()), a, "TABLET-A", 0x12ab);

  // A product and a location other than the defaults; the location is added to the control line
  // because it is not 0.
  const int b = muxd_.Attach("TABLET-B", folder_, 0x12a9, 0x14200000);
  ASSERT_EQ(b, 2);
  ExpectAttached(ReadMessage(first.get()), b, "TABLET-B", 0x12a9);

  ASSERT_EQ(muxd_.Detach(a), 0);
  ExpectDetached(ReadMessage(first.get()), a);
  EXPECT_EQ(muxd_.Detach(a), -1) << "a detached device is gone";
  EXPECT_EQ(muxd_.Command("list"), "ok 2 TABLET-B");

  // A second listener, tagged as libusbmuxd tags, hears only what is attached now.
  Fd second = Listener(7);
  ExpectAttached(ReadMessage(second.get()), b, "TABLET-B", 0x12a9);
  EXPECT_EQ(Stat("listeners"), 2);

  // A listener that leaves is forgotten; the other goes on hearing, and ids are never reused.
  first.Reset();
  // Waits until the fake has dropped the closed connection, so the next attach is reported with
  // one listener left.
  ASSERT_TRUE(StatBecomes("listeners", 1));
  const int c = muxd_.Attach("TABLET-C", folder_);
  // Id 1 became free when the first device was detached, yet the next device gets 3.
  EXPECT_EQ(c, 3);
  ExpectAttached(ReadMessage(second.get()), c, "TABLET-C", 0x12ab);
  // "listens" counts Listen requests over the whole run and stays at 2, while "listeners" follows
  // the open ones and fell to 1.
  EXPECT_EQ(Stat("listens"), 2);
}

// Takes one tunnel through its whole life: early bytes, heavy traffic both ways, half-close and
// end. The request log is checked last, when tunnel bytes wrongly taken for requests would show up
// in it.
TEST_F(FakeUsbmuxdTest, ConnectSplicesBothWaysWithoutLoss) {
  DevicePort port(folder_, 5112);
  ASSERT_TRUE(port.ok());
  const int id = muxd_.Attach("TABLET", folder_);
  Fd client = Client();

  // Bytes right behind the Connect, in the same write, belong to the device.
  std::vector<uint8_t> request = Frame(CoreConnect(static_cast<uint32_t>(id), 5112), 0);
  const std::string early = "early";
  request.insert(request.end(), early.begin(), early.end());
  ASSERT_TRUE(SendAll(client.get(), request));
  std::optional<Message> reply = ReadMessage(client.get());
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->Type(), "Result");
  EXPECT_EQ(reply->Uint("Number"), 0u);
  Fd device = port.Accept();
  ASSERT_TRUE(device.valid());
  // The early bytes must come out first and complete. If the fake dropped what it had read beyond
  // the request, this read would run into its deadline.
  const std::vector<uint8_t> got = ReadN(device.get(), early.size());
  EXPECT_EQ(std::string(got.begin(), got.end()), early);

  // 4 MiB each way at once: far beyond the socket buffers, so a splice that serves one
  // direction at a time, or drops a partial write, stalls or corrupts.
  constexpr size_t kSize = 4 << 20;
  auto pattern = [](size_t n, uint8_t seed) {
    std::vector<uint8_t> v(n);
    // The factor 31 alone repeats every 256 bytes, so a lost block of that size could go unseen.
    // The shift adds 1 every 8192 bytes: with seed 1, byte 0 is 1 and byte 8192 is 2. Different
    // seeds keep the two directions apart.
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 31 + seed + (i >> 13));
    return v;
  };
  const std::vector<uint8_t> up = pattern(kSize, 1), down = pattern(kSize, 7);
  std::atomic<bool> upSent{false}, downSent{false};
  // The senders need threads of their own, because a blocking send of 4 MiB cannot finish until
  // this thread reads.
  std::thread t1([&] { upSent = SendAll(client.get(), up); });
  std::thread t2([&] { downSent = SendAll(device.get(), down); });
  // The device side is read to the end first. Meanwhile the other direction fills its buffers and
  // stands still, and that must not hold up this one.
  const std::vector<uint8_t> atDevice = ReadN(device.get(), kSize, Clock::now() + 60s);
  const std::vector<uint8_t> atClient = ReadN(client.get(), kSize, Clock::now() + 60s);
  // Both threads use local variables by reference, so they are joined before any check can leave
  // the test.
  t1.join();
  t2.join();
  EXPECT_TRUE(upSent);
  EXPECT_TRUE(downSent);
  EXPECT_TRUE(atDevice == up) << "device got " << atDevice.size() << " bytes";
  EXPECT_TRUE(atClient == down) << "client got " << atClient.size() << " bytes";

  // Half-close: the client is done sending, the device still answers, then closes.
  ASSERT_EQ(::shutdown(client.get(), SHUT_WR), 0);
  EXPECT_TRUE(ReadN(device.get(), 1).empty()) << "the device sees the end of the client's bytes";
  ASSERT_TRUE(SendAll(device.get(), std::string("bye")));
  device.Reset();
  const std::vector<uint8_t> last = ReadN(client.get(), 3);
  EXPECT_EQ(std::string(last.begin(), last.end()), "bye");
  EXPECT_TRUE(WaitClosed(client.get()));
  // "splices" goes back to 0 when the tunnel is gone, whereas "connect0" keeps counting the
  // Connects answered with 0.
  EXPECT_TRUE(StatBecomes("splices", 0));
  EXPECT_EQ(Stat("connect0"), 1);

  // The request is recorded as it came, without the bytes behind it.
  ASSERT_EQ(muxd_.RequestCount(), 1);
  std::optional<FakeUsbmuxd::Request> recorded = muxd_.RequestAt(0);
  ASSERT_TRUE(recorded);
  EXPECT_EQ(recorded->bytes, Frame(CoreConnect(static_cast<uint32_t>(id), 5112), 0));
  EXPECT_GE(recorded->msAfterAccept, 0);
  // One request was recorded, so index 1 is past the end and gives no value.
  EXPECT_FALSE(muxd_.RequestAt(1));
}

// Detaching a device must close both ends of a running tunnel, as pulling the cable would. The
// device is accepted before the detach, so the tunnel is known to exist by then.
TEST_F(FakeUsbmuxdTest, DetachEndsTheDevicesSplices) {
  DevicePort port(folder_, 5110);
  const int id = muxd_.Attach("TABLET", folder_);
  Fd client = Client();
  ASSERT_TRUE(SendAll(client.get(), Frame(CoreConnect(static_cast<uint32_t>(id), 5110), 3)));
  std::optional<Message> reply = ReadMessage(client.get());
  ASSERT_TRUE(reply && reply->Uint("Number") == 0u && reply->header.tag == 3u);
  Fd device = port.Accept();
  ASSERT_TRUE(device.valid());
  ASSERT_EQ(muxd_.Detach(id), 0);
  EXPECT_TRUE(WaitClosed(client.get()));
  EXPECT_TRUE(WaitClosed(device.get()));
}

// One refused Connect: how the target is set up, and the result number the reply must carry.
struct ConnectErrorCase {
  const char* name;
  bool knownDevice;
  bool staleSocket;  // a socket file whose listener is gone
  uint64_t number;
};

class ConnectErrorTest : public FakeUsbmuxdTest,
                         public ::testing::WithParamInterface<ConnectErrorCase> {};

TEST_P(ConnectErrorTest, AnswersTheNumberAndKeepsServing) {
  const ConnectErrorCase& c = GetParam();
  const int id = muxd_.Attach("TABLET", folder_);
  // The port lives for this block alone. Its end closes the listening socket but leaves the file,
  // so a connect to that path is refused instead of finding nothing.
  if (c.staleSocket) {
    DevicePort gone(folder_, 5113);
    ASSERT_TRUE(gone.ok());
  }
  Fd client = Client();
  // The single attached device has id 1, so 99 names no device.
  const uint32_t target = c.knownDevice ? static_cast<uint32_t>(id) : 99;
  ASSERT_TRUE(SendAll(client.get(), Frame(CoreConnect(target, 5113), 5)));
  std::optional<Message> reply = ReadMessage(client.get());
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->header.tag, 5u);
  EXPECT_EQ(reply->Type(), "Result");
  EXPECT_EQ(reply->Uint("Number"), c.number);
  // The counter's name ends in the result number, so a reply with number 2 is counted under
  // "connect2".
  EXPECT_EQ(Stat("connect" + std::to_string(c.number)), 1);

  // The connection was not turned into a tunnel: it still takes requests.
  ASSERT_TRUE(SendAll(client.get(), Frame(LibRequest("ListDevices"), 6)));
  std::optional<Message> list = ReadMessage(client.get());
  ASSERT_TRUE(list);
  EXPECT_EQ(list->header.tag, 6u);
  EXPECT_NE(plist_dict_get_item(list->plist.get(), "DeviceList"), nullptr);
}

// The last argument supplies the test name suffixes. gtest accepts letters, digits and underscores
// there, and each name must be unique within the suite.
INSTANTIATE_TEST_SUITE_P(
    Cases, ConnectErrorTest,
    ::testing::Values(ConnectErrorCase{"MissingSocket", true, false, kResultConnRefused},
                      ConnectErrorCase{"StaleSocket", true, true, kResultConnRefused},
                      ConnectErrorCase{"UnknownDevice", false, false, kResultBadDevice}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(FakeUsbmuxdTest, ListDevicesAndRequestsItDoesNotKnow) {
  const int a = muxd_.Attach("TABLET-A", folder_);
  const int b = muxd_.Attach("TABLET-B", folder_, 0x12a9);
  Fd client = Client();
  ASSERT_TRUE(SendAll(client.get(), Frame(LibRequest("ListDevices"), 1)));
  std::optional<Message> list = ReadMessage(client.get());
  ASSERT_TRUE(list);
  EXPECT_EQ(list->header.tag, 1u);
  plist_t devices = plist_dict_get_item(list->plist.get(), "DeviceList");
  ASSERT_NE(devices, nullptr);
  ASSERT_EQ(plist_array_get_size(devices), 2u);
  // The list is expected in order of attachment, so the checks go by position.
  ExpectRecord(plist_array_get_item(devices, 0), a, "TABLET-A", 0x12ab);
  ExpectRecord(plist_array_get_item(devices, 1), b, "TABLET-B", 0x12a9);

  // Another request type, a message type other than 8, and text that is no list: Result 1.
  const std::vector<std::vector<uint8_t>> refused = {
      Frame(LibRequest("ReadBUID"), 2), Frame(LibRequest("ListDevices"), 3, kMessageResult),
      Frame("<plist><dict>", 4)};
  // All the refused requests use the same connection, so each one also shows that the refusal
  // before it left the stream open and in step.
  for (const auto& request : refused) {
    ASSERT_TRUE(SendAll(client.get(), request));
    std::optional<Message> reply = ReadMessage(client.get());
    ASSERT_TRUE(reply);
    // The tag is read back from the request's own header, which ties each refusal to the request
    // that caused it.
    EXPECT_EQ(reply->header.tag, DecodeHeader(request.data()).tag);
    EXPECT_EQ(reply->Type(), "Result");
    EXPECT_EQ(reply->Uint("Number"), kResultBadCommand);
  }

  // A header shorter than itself cannot be framed: the connection ends.
  ASSERT_TRUE(SendAll(client.get(), EncodeHeader({8, 1, kMessagePlist, 9})));
  EXPECT_TRUE(WaitClosed(client.get()));
}

// ---------------------------------------------------------------------------------------------
// Faults on the Listen stream. Each is used by the next report only.

TEST_F(FakeUsbmuxdTest, SplitNextReportArrivesInTwoWritesAndOnlyOnce) {
  Fd listener = Listener();
  ASSERT_EQ(muxd_.Fault("split-next-report"), 0);
  // The clock starts before the attach that triggers the report, so the measured time cannot be
  // shorter than the pause between the two writes.
  const auto start = Clock::now();
  ASSERT_GT(muxd_.Attach("TABLET-A", folder_), 0);
  // ReadMessage joins the two parts, since ReadN goes on until the full count has arrived.
  ExpectAttached(ReadMessage(listener.get()), 1, "TABLET-A", 0x12ab);
  EXPECT_GE(Clock::now() - start, 50ms) << "the second half waits 50 ms";

  // Cut inside the header this time.
  ASSERT_EQ(muxd_.Fault("split-next-report 5"), 0);
  const auto again = Clock::now();
  ASSERT_EQ(muxd_.Detach(1), 0);
  ExpectDetached(ReadMessage(listener.get()), 1);
  EXPECT_GE(Clock::now() - again, 50ms);

  ASSERT_GT(muxd_.Attach("TABLET-B", folder_), 0);
  ExpectAttached(ReadMessage(listener.get()), 2, "TABLET-B", 0x12ab);
}

TEST_F(FakeUsbmuxdTest, BatchReportsComeInOneWrite) {
  Fd listener = Listener();
  ASSERT_EQ(muxd_.Fault("batch-reports 3"), 0);
  ASSERT_EQ(muxd_.Attach("A", folder_), 1);
  ASSERT_EQ(muxd_.Attach("B", folder_), 2);
  // Two reports are pending by now, so silence for 100 ms shows that they are being held back.
  EXPECT_FALSE(WaitReadable(listener.get(), 100ms)) << "held until the third";
  ASSERT_EQ(muxd_.Attach("C", folder_), 3);

  // One write, so one receive takes all three.
  ASSERT_TRUE(WaitReadable(listener.get(), kDeadline));
  std::vector<uint8_t> bytes(1 << 16);
  // A single recv() on purpose: a loop would also accept three separate writes. The 64 KiB buffer
  // has ample room for three reports.
  const ssize_t n = ::recv(listener.get(), bytes.data(), bytes.size(), 0);
  ASSERT_GT(n, 0);
  bytes.resize(static_cast<size_t>(n));
  size_t at = 0;
  // Steps from message to message by the length in each header. The serials follow the ids: id 2
  // gives 'A' + 1, which is "B".
  for (int id = 1; id <= 3; ++id) {
    ASSERT_GE(bytes.size() - at, kHeaderSize);
    const uint32_t len = DecodeHeader(bytes.data() + at).length;
    ASSERT_GE(bytes.size() - at, len);
    ExpectAttached(ParseMessage({bytes.begin() + at, bytes.begin() + at + len}), id,
                   std::string(1, static_cast<char>('A' + id - 1)), 0x12ab);
    at += len;
  }
  // Nothing may follow the third report in the same read.
  EXPECT_EQ(at, bytes.size());

  // The batch is used up, so the fourth report comes at once and does not wait for two more.
  ASSERT_EQ(muxd_.Attach("D", folder_), 4);
  ExpectAttached(ReadMessage(listener.get()), 4, "D", 0x12ab);
}

// A fault command together with the exact bytes it must put in front of the next report.
struct JunkCase {
  const char* name;
  const char* fault;
  std::vector<uint8_t> junk;  // what must come before the report
};

class JunkBeforeReportTest : public FakeUsbmuxdTest,
                             public ::testing::WithParamInterface<JunkCase> {};

TEST_P(JunkBeforeReportTest, ComesOnceAndNoShiftedWindowLooksLikeAHeader) {
  const JunkCase& c = GetParam();
  Fd listener = Listener();
  ASSERT_EQ(muxd_.Fault(c.fault), 0);
  ASSERT_EQ(muxd_.Attach("TABLET", folder_), 1);

  // Reads exactly the junk and no more, which leaves the start of the report in the socket for
  // ReadMessage.
  const std::vector<uint8_t> junk = ReadN(listener.get(), c.junk.size());
  EXPECT_EQ(junk, c.junk);
  std::optional<Message> report = ReadMessage(listener.get());
  ExpectAttached(report, 1, "TABLET", 0x12ab);
  ASSERT_TRUE(report);

  // A reader that resyncs byte by byte must land on the report, not inside the junk.
  std::vector<uint8_t> stream = junk;
  stream.insert(stream.end(), report->raw.begin(), report->raw.end());
  // Checks every offset in the junk, including windows that reach into the report. An earlier hit
  // would make a resyncing reader take the wrong bytes for a message.
  EXPECT_EQ(FirstHeaderAt(stream), c.junk.size());

  ASSERT_EQ(muxd_.Detach(1), 0);
  // The second report must come without junk in front; otherwise ReadMessage would start in the
  // middle of it.
  ExpectDetached(ReadMessage(listener.get()), 1);
}

std::vector<uint8_t> BogusHeader(uint32_t length) {
  // Version and message are ordinary, so at offset 0 just the length gives the header away. The
  // tag of all ones guards the shifted windows: four bytes further on, the message field falls on
  // the tag and is far above 8.
  return EncodeHeader({length, 1, kMessagePlist, 0xFFFFFFFF});
}

// 37 is not a multiple of 4, so the report starts off any word boundary. The lengths 0 and 8 lie
// below the minimum of 16, and 2000000 lies above 1 MiB (1048576).
INSTANTIATE_TEST_SUITE_P(
    Cases, JunkBeforeReportTest,
    ::testing::Values(
        JunkCase{"Garbage", "garbage-before-next", std::vector<uint8_t>(20, 0xFF)},
        JunkCase{"Garbage37", "garbage-before-next 37", std::vector<uint8_t>(37, 0xFF)},
        JunkCase{"Length0", "bad-length 0", BogusHeader(0)},
        JunkCase{"Length8", "bad-length 8", BogusHeader(8)},
        JunkCase{"Length2000000", "bad-length 2000000", BogusHeader(2000000)}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(FakeUsbmuxdTest, DropListenersClosesOnlyListenConnections) {
  Fd a = Listener();
  Fd b = Listener(4);
  Fd other = Client();
  // This connection has made a request but no Listen, so the fault must leave it alone.
  ASSERT_TRUE(SendAll(other.get(), Frame(LibRequest("ListDevices"), 1)));
  ASSERT_TRUE(ReadMessage(other.get()));

  ASSERT_EQ(muxd_.Fault("drop-listeners"), 0);
  EXPECT_TRUE(WaitClosed(a.get()));
  EXPECT_TRUE(WaitClosed(b.get()));
  EXPECT_EQ(Stat("listeners"), 0);
  // The same connection is used again after the fault, and the new tag shows that this is the
  // answer to the second request.
  ASSERT_TRUE(SendAll(other.get(), Frame(LibRequest("ListDevices"), 2)));
  std::optional<Message> still = ReadMessage(other.get());
  ASSERT_TRUE(still);
  EXPECT_EQ(still->header.tag, 2u);

  // A new Listen is served as ever.
  Fd c = Listener();
  ASSERT_EQ(muxd_.Attach("TABLET", folder_), 1);
  ExpectAttached(ReadMessage(c.get()), 1, "TABLET", 0x12ab);
}

// ---------------------------------------------------------------------------------------------
// Faults of the Connect reply. Each is used by the next Connect only.

struct ConnectReplyCase {
  const char* name;
  const char* fault;
  bool spliced;  // whether the device gets the connection
  // Checks the reply bytes; none expected when null.
  void (*check)(const std::vector<uint8_t>& reply);
};

class ConnectReplyTest : public FakeUsbmuxdTest,
                         public ::testing::WithParamInterface<ConnectReplyCase> {};

// Returns the bytes as they came. ReadMessage would drop a reply that does not parse, while the
// checks here need to see it. A length no larger than the header gives the header alone, and a
// short read gives what arrived.
std::vector<uint8_t> ReadReply(int fd) {
  std::vector<uint8_t> raw = ReadN(fd, kHeaderSize);
  if (raw.size() < kHeaderSize) return raw;
  const uint32_t len = DecodeHeader(raw.data()).length;
  if (len > kHeaderSize) {
    const std::vector<uint8_t> rest = ReadN(fd, len - kHeaderSize);
    raw.insert(raw.end(), rest.begin(), rest.end());
  }
  return raw;
}

TEST_P(ConnectReplyTest, AnswersAsAskedOnce) {
  const ConnectReplyCase& c = GetParam();
  // The port listens in every case, including those without a tunnel, so a missing connection
  // comes from the fault and not from a missing socket.
  DevicePort port(folder_, 5116);
  ASSERT_TRUE(port.ok());
  const int id = muxd_.Attach("TABLET", folder_);
  ASSERT_EQ(muxd_.Fault(c.fault), 0);

  Fd client = Client();
  ASSERT_TRUE(SendAll(client.get(), Frame(CoreConnect(static_cast<uint32_t>(id), 5116), 0)));
  if (c.check) {
    c.check(ReadReply(client.get()));
  } else {
    EXPECT_FALSE(WaitReadable(client.get(), 300ms)) << "no reply at all";
  }
  // A connection that must come may take the full deadline. Where none may come, the wait runs to
  // its end each time, so it is kept to 200 ms.
  Fd device = port.Accept(c.spliced ? std::chrono::milliseconds(kDeadline) : 200ms);
  ASSERT_EQ(device.valid(), c.spliced);
  // However odd the reply was, the tunnel behind it must carry bytes both ways. "pong" as the next
  // bytes at the client also shows that no part of the reply was left over.
  if (c.spliced) {
    ASSERT_TRUE(SendAll(client.get(), std::string("ping")));
    const std::vector<uint8_t> ping = ReadN(device.get(), 4);
    EXPECT_EQ(std::string(ping.begin(), ping.end()), "ping");
    ASSERT_TRUE(SendAll(device.get(), std::string("pong")));
    const std::vector<uint8_t> pong = ReadN(client.get(), 4);
    EXPECT_EQ(std::string(pong.begin(), pong.end()), "pong");
  }
  EXPECT_EQ(Stat("connectfaulted"), 1);

  // The next Connect is an ordinary one.
  Fd next = Client();
  // A new connection with its own tag; the fault was spent on the first Connect, so this one gets
  // a plain success.
  ASSERT_TRUE(SendAll(next.get(), Frame(CoreConnect(static_cast<uint32_t>(id), 5116), 1)));
  std::optional<Message> reply = ReadMessage(next.get());
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->header.tag, 1u);
  EXPECT_EQ(reply->Uint("Number"), 0u);
  EXPECT_TRUE(port.Accept().valid());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ConnectReplyTest,
    ::testing::Values(
        ConnectReplyCase{"Number5", "connect-reply number 5", false,
                         [](const std::vector<uint8_t>& raw) {
                           std::optional<Message> m = ParseMessage(raw);
                           ASSERT_TRUE(m);
                           EXPECT_EQ(m->Type(), "Result");
                           EXPECT_EQ(m->Uint("Number"), 5u);
                         }},
        ConnectReplyCase{"Message1", "connect-reply message1", false,
                         [](const std::vector<uint8_t>& raw) {
                           // A binary result instead of a property list: the 16-byte header plus a
                           // payload of 4 bytes.
                           ASSERT_EQ(raw.size(), 20u);
                           const Header h = DecodeHeader(raw.data());
                           EXPECT_EQ(h.length, 20u);
                           EXPECT_EQ(h.version, 1u);
                           EXPECT_EQ(h.message, kMessageResult);
                         }},
        ConnectReplyCase{"NoNumber", "connect-reply no-number", true,
                         [](const std::vector<uint8_t>& raw) {
                           std::optional<Message> m = ParseMessage(raw);
                           ASSERT_TRUE(m);
                           EXPECT_EQ(m->Type(), "Result");
                           // The key must be absent altogether, not merely 0, since
                           // plist_dict_get_item returns null for a missing key.
                           EXPECT_EQ(plist_dict_get_item(m->plist.get(), "Number"), nullptr);
                         }},
        ConnectReplyCase{"Long5000", "connect-reply long 5000", true,
                         [](const std::vector<uint8_t>& raw) {
                           // The 5000 bytes include the header, which leaves 4984 for the text. It
                           // must still parse as an ordinary Result with number 0.
                           ASSERT_EQ(raw.size(), 5000u);
                           std::optional<Message> m = ParseMessage(raw);
                           ASSERT_TRUE(m);
                           EXPECT_EQ(m->header.length, 5000u);
                           EXPECT_EQ(m->Type(), "Result");
                           EXPECT_EQ(m->Uint("Number"), 0u);
                         }},
        ConnectReplyCase{"None", "connect-reply none", false, nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

// Starts the program by hand instead of through FakeUsbmuxd, because the test needs to hold the
// write end of its stdin and close it alone.
TEST(FakeUsbmuxdProgram, ExitsWhenTheEndOfItsStdinComes) {
  char templ[] = "/tmp/fmuxdexit.XXXXXX";
  ASSERT_NE(::mkdtemp(templ), nullptr);
  const std::string dir = templ;
  int in[2], out[2];
  // Close-on-exec matters here: a child that inherited the write end of its own stdin pipe would
  // never see the end. The copies made by dup2 below do not carry the flag, so descriptors 0 and 1
  // survive the exec.
  ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  std::vector<std::string> args = {FAKE_USBMUXD_PROGRAM, "--socket", dir + "/s", "--control",
                                   dir + "/c", "--watch-stdin"};
  std::vector<char*> argv;
  // The pointers lead into the strings of args, so args must stay unchanged until the spawn is
  // done. The null pointer after them marks the end of the list.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  ASSERT_EQ(::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  Fd input(in[1]), output(out[0]);
  // "READY" and its line end make 6 bytes. Waiting for them ensures that the program is up before
  // its stdin is closed.
  const std::vector<uint8_t> ready = ReadN(output.get(), 6);
  EXPECT_EQ(std::string(ready.begin(), ready.end()), "READY\n");

  // This was the last open write end, so closing it gives the program its end of file.
  input.Reset();
  const auto deadline = Clock::now() + kDeadline;
  int status = 0;
  pid_t r = 0;
  // WNOHANG returns 0 while the child runs, so a program that hangs fails the test after the
  // deadline and does not block it forever.
  while ((r = ::waitpid(pid, &status, WNOHANG)) == 0 && MillisLeft(deadline) > 0) {
    std::this_thread::sleep_for(10ms);
  }
  // Still running: it is killed and reaped so that no process is left over. r stays 0, which makes
  // the check below fail.
  if (r == 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
  EXPECT_EQ(r, pid) << "still running after its stdin ended";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_FALSE(std::filesystem::exists(dir + "/s")) << "its sockets are removed on the way out";
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

// ---------------------------------------------------------------------------------------------
// Debian's iproxy (libusbmuxd 2.0.2) through the fake to a tablet's port.

TEST_F(FakeUsbmuxdTest, IproxyReachesTheTabletPort) {
  const char* iproxy = "/usr/bin/iproxy";
  ASSERT_EQ(::access(iproxy, X_OK), 0) << "iproxy missing: install libusbmuxd-tools";
  DevicePort port(folder_, 5110);
  ASSERT_TRUE(port.ok());
  ASSERT_GT(muxd_.Attach("00008030-TABLET", folder_), 0);

  // Any free port does in the test's own network namespace.
  constexpr uint16_t kLocal = 16210;
  // The pair is local port, then device port, and -u picks the device by its serial number.
  std::vector<std::string> args = {iproxy, std::to_string(kLocal) + ":5110", "-u",
                                   "00008030-TABLET"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // Prefixing the address gives "USBMUXD_SOCKET_ADDRESS=UNIX:<path>". The child gets these two
  // variables alone, and this process's environment stays as it is.
  std::vector<std::string> env = {muxd_.Address().insert(0, "USBMUXD_SOCKET_ADDRESS="),
                                  "PATH=/usr/bin:/bin"};
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  // Closes every descriptor from 3 up in the child, so iproxy holds none of the test's sockets
  // open. The call is a glibc extension.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  pid_t pid = -1;
  ASSERT_EQ(::posix_spawn(&pid, iproxy, &actions, nullptr, argv.data(), envp.data()), 0);
  posix_spawn_file_actions_destroy(&actions);
  // Ends and reaps iproxy on every way out of the test, including an ASSERT that returns early.
  struct Reap {
    pid_t pid;
    ~Reap() {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
  } reap{pid};

  // iproxy listens a moment after it starts: retry until it does.
  Fd client;
  const auto deadline = Clock::now() + kDeadline;
  while (!client.valid() && MillisLeft(deadline) > 0) {
    // Each attempt takes a new socket, as POSIX leaves the state of one unspecified after a failed
    // connect. A failed one closes at the end of its pass.
    Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(kLocal);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      client = std::move(fd);
    } else {
      std::this_thread::sleep_for(20ms);
    }
  }
  ASSERT_TRUE(client.valid()) << "iproxy never listened on " << kLocal;

  // The local connection makes iproxy send its own Connect to the fake, and the result arrives
  // here as a connection on the device's port.
  Fd device = port.Accept();
  ASSERT_TRUE(device.valid()) << "iproxy did not reach the tablet's port through the fake";
  ASSERT_TRUE(SendAll(client.get(), std::string("ping from pc")));
  // 12 and, below, 17 are the exact lengths of the two texts, so each read returns as soon as its
  // text is complete.
  const std::vector<uint8_t> ping = ReadN(device.get(), 12);
  EXPECT_EQ(std::string(ping.begin(), ping.end()), "ping from pc");
  ASSERT_TRUE(SendAll(device.get(), std::string("hello from tablet")));
  const std::vector<uint8_t> hello = ReadN(client.get(), 17);
  EXPECT_EQ(std::string(hello.begin(), hello.end()), "hello from tablet");
  EXPECT_EQ(Stat("connect0"), 1);
}

}  // namespace
