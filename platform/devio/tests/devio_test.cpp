/*
 * Drives the device I/O layer from both ends: a test starts a host with CreateDeviceHost and a
 * handler, opens it by name, and checks what DeviceIoControl, LastError and Close report. Most
 * cases run on whichever backend ChooseBackend picks, while those that need real sockets or a
 * second process skip themselves on the simulated one. RawHost and hand-made client sockets
 * replace one side of the exchange, so malformed messages can be sent from either end. Recorder
 * logs what a host sees per connection, and the order, refusal, stop and caller-death cases read
 * that log. Device names are reused between tests, so a host must be gone before the next test
 * creates one of the same name.
 */
#include "devio/devio.h"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/platform_env.h"
#include "devio/devio_internal.h"

namespace zelnor::platform::devio {
namespace {

// Besides deciding the skips, this tells the event-order case which thread the host's callbacks
// should run on.
bool IsSim() { return ChooseBackend("DEVIO") == Backend::Sim; }

std::vector<uint8_t> Bytes(const std::string& s) { return {s.begin(), s.end()}; }

// Answers by control code: 1 echoes the input, 2 answers 16 bytes 0..15 whatever the room,
// 3 fails with ERROR_NOT_READY (21), anything else ERROR_INVALID_FUNCTION.
void Answer(const Request& req, Reply* reply) {
  switch (req.code) {
    case 1:
      reply->out = req.in;
      break;
    case 2:
      // The handler ignores the caller's room on purpose. Cutting the reply is the layer's job:
      // with room for 4, the caller must get 0, 1, 2, 3.
      for (uint8_t i = 0; i < 16; ++i) reply->out.push_back(i);
      break;
    case 3:
      reply->status = 21;
      break;
    default:
      reply->status = kErrorInvalidFunction;
  }
}

struct ExchangeCase {
  // Becomes the suffix of the generated test name, so it may hold only letters, digits and
  // underscores and must be unique in the suite.
  const char* name;
  uint32_t code;
  std::string in;
  // Room offered to the call, and also the index where the guard bytes begin.
  uint32_t outLen;
  bool ok;
  uint32_t error;  // when !ok
  // Expected bytes after cutting to outLen; not looked at when ok is false.
  std::vector<uint8_t> out;
};

class DevioExchange : public ::testing::TestWithParam<ExchangeCase> {};

TEST_P(DevioExchange, RequestAndReplyKeepTheirBytes) {
  const ExchangeCase& c = GetParam();
  // The host registers an upper-case name and the open below uses lower case, so every case also
  // depends on names matching without case.
  auto host = CreateDeviceHost("\\\\.\\TESTDEV", Answer);
  ASSERT_NE(host, nullptr) << LastError();
  DevHandle h = Open("\\\\.\\testdev");  // names compare without case
  ASSERT_NE(h, kInvalidDevHandle) << LastError();

  // With outLen 4 the buffer is 12 bytes long and bytes 4 to 11 are guards. With outLen 0 the
  // guards still give the call a real pointer together with a zero length.
  std::vector<uint8_t> out(c.outLen + 8, 0xEE);  // bytes past outLen must stay untouched
  // A start value no case expects, so a call that forgets to write the count is noticed, also on
  // failure, where it must become 0.
  uint32_t returned = 12345;
  bool ok = DeviceIoControl(h, c.code, c.in.data(), static_cast<uint32_t>(c.in.size()),
                            out.data(), c.outLen, &returned);
  ASSERT_EQ(ok, c.ok);
  if (ok) {
    // This has to be an ASSERT: the next line uses returned as an iterator offset, and a wrong
    // count could run past the buffer.
    ASSERT_EQ(returned, c.out.size());
    EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + returned), c.out);
  } else {
    EXPECT_EQ(LastError(), c.error);
    EXPECT_EQ(returned, 0u);
  }
  // Checked after success and failure alike, since a failing call must not write past the room
  // either.
  for (size_t i = c.outLen; i < out.size(); ++i) ASSERT_EQ(out[i], 0xEE) << i;
  // The handle stays usable after a failed code.
  uint8_t one = 7, back = 0;
  EXPECT_TRUE(DeviceIoControl(h, 1, &one, 1, &back, 1, &returned));
  EXPECT_EQ(back, 7);
  EXPECT_TRUE(Close(h));
}

// A reply longer than the room counts as success: for reply_cut_to_room the host produces 16
// bytes, the caller offers 4, and the call returns true with returned set to 4. Only a nonzero
// status from the host makes the call fail, and that status arrives unchanged in LastError, as 21
// does here.
INSTANTIATE_TEST_SUITE_P(
    Cases, DevioExchange,
    ::testing::Values(
        ExchangeCase{"echo", 1, "hello", 5, true, 0, Bytes("hello")},
        ExchangeCase{"echo_into_larger_room", 1, "abc", 32, true, 0, Bytes("abc")},
        ExchangeCase{"no_input_no_output", 1, "", 0, true, 0, {}},
        ExchangeCase{"reply_cut_to_room", 2, "", 4, true, 0, {0, 1, 2, 3}},
        ExchangeCase{"reply_with_no_room", 2, "", 0, true, 0, {}},
        ExchangeCase{"echo_cut_to_room", 1, std::string(3000, 'x'), 10, true, 0, Bytes(std::string(10, 'x'))},
        ExchangeCase{"host_error_code", 3, "x", 4, false, 21, {}},
        ExchangeCase{"unknown_code", 99, "", 0, false, kErrorInvalidFunction, {}}),
    [](const ::testing::TestParamInfo<ExchangeCase>& info) { return std::string(info.param.name); });

TEST(Devio, HandlesThatAreNotOpen) {
  auto host = CreateDeviceHost("TESTDEV", Answer);
  ASSERT_NE(host, nullptr);
  DevHandle h = Open("TESTDEV");
  ASSERT_NE(h, kInvalidDevHandle);
  ASSERT_TRUE(Close(h));

  uint32_t returned = 1;
  // Four ways not to be open: the failure value of Open, zero, a handle that was valid until it
  // was closed, and a number this test never got from Open. All must give the same error from both
  // calls, so a second Close is an error and not a silent success.
  for (DevHandle bad : {kInvalidDevHandle, DevHandle{0}, h, DevHandle{0x7777}}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(DeviceIoControl(bad, 1, nullptr, 0, nullptr, 0, &returned));
    EXPECT_EQ(LastError(), kErrorInvalidHandle);
    EXPECT_FALSE(Close(bad));
    EXPECT_EQ(LastError(), kErrorInvalidHandle);
  }
}

TEST(Devio, BadArgumentsAreRefusedBeforeTheHostSeesThem) {
  // Atomic because the handler may run on a thread of the host while the test reads the count.
  std::atomic<int> seen{0};
  auto host = CreateDeviceHost("TESTDEV", [&](const Request& r, Reply* reply) {
    ++seen;
    Answer(r, reply);
  });
  ASSERT_NE(host, nullptr);
  DevHandle h = Open("TESTDEV");
  ASSERT_NE(h, kInvalidDevHandle);
  // One byte over the limit, so the size check is tested exactly at its edge.
  std::vector<uint8_t> big(kMaxTransfer + 1);
  uint32_t returned = 0;
  // A null pointer is acceptable only with length 0; here, and with the output below, it comes
  // with length 4.
  EXPECT_FALSE(DeviceIoControl(h, 1, nullptr, 4, nullptr, 0, &returned));
  EXPECT_EQ(LastError(), kErrorInvalidParameter);
  EXPECT_FALSE(DeviceIoControl(h, 1, nullptr, 0, nullptr, 4, &returned));
  EXPECT_EQ(LastError(), kErrorInvalidParameter);
  EXPECT_FALSE(DeviceIoControl(h, 1, big.data(), kMaxTransfer + 1, nullptr, 0, &returned));
  EXPECT_EQ(LastError(), kErrorInvalidParameter);
  // The errors alone could also have come from the host; the zero count shows that the calls were
  // refused on the caller's side.
  EXPECT_EQ(seen.load(), 0);
  // The largest transfer goes through.
  big.resize(kMaxTransfer, 0x5A);
  std::vector<uint8_t> out(kMaxTransfer);
  EXPECT_TRUE(DeviceIoControl(h, 1, big.data(), kMaxTransfer, out.data(), kMaxTransfer, &returned));
  EXPECT_EQ(returned, kMaxTransfer);
  EXPECT_EQ(out, big);
  Close(h);
}

TEST(Devio, OpenReportsMissingAndBadNames) {
  // Made of valid letters only, so its length of 65 is the one thing that can get it refused.
  const std::string tooLong(65, 'A');
  struct Case {
    std::string name;
    uint32_t error;
  } cases[] = {
      {"\\\\.\\NOSUCHDEV", kErrorFileNotFound},
      {"NOSUCHDEV", kErrorFileNotFound},
      {"", kErrorInvalidName},
      {"\\\\.\\", kErrorInvalidName},
      {"../../etc/x", kErrorInvalidName},
      {"A/B", kErrorInvalidName},
      {"\\\\.\\NXVDR WDDM", kErrorInvalidName},
      {tooLong, kErrorInvalidName},
  };
  // The prefix makes no difference to the result, and a prefix with nothing after it is as bad as
  // an empty name. A slash or a space makes the name invalid, which is reported differently from a
  // valid name that no host serves.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the error of the previous case, which could otherwise satisfy the check when Open
    // fails without setting one.
    SetLastError(0);
    EXPECT_EQ(Open(c.name), kInvalidDevHandle);
    EXPECT_EQ(LastError(), c.error);
  }
}

TEST(Devio, OneHostPerNameAndTheNameFreesOnStop) {
  auto first = CreateDeviceHost("TESTDEV", Answer);
  ASSERT_NE(first, nullptr);
  // The prefix and the case differ from the first name, yet it counts as the same device.
  EXPECT_EQ(CreateDeviceHost("\\\\.\\testdev", Answer), nullptr);
  EXPECT_EQ(LastError(), kErrorAlreadyExists);
  DevHandle h = Open("TESTDEV");
  ASSERT_NE(h, kInvalidDevHandle);

  first->Stop();
  first->Stop();  // again: nothing happens
  // A handle of the stopped host fails rather than hangs; new opens find nothing.
  uint8_t b = 1;
  uint32_t returned = 0;
  // A handle that is open but has lost its host gives kErrorGenFailure, whereas a closed handle
  // gives kErrorInvalidHandle. The caller still owns it and has to close it, which succeeds below.
  EXPECT_FALSE(DeviceIoControl(h, 1, &b, 1, &b, 1, &returned));
  EXPECT_EQ(LastError(), kErrorGenFailure);
  EXPECT_EQ(Open("TESTDEV"), kInvalidDevHandle);
  EXPECT_EQ(LastError(), kErrorFileNotFound);
  EXPECT_TRUE(Close(h));

  // The first host object still exists here, so it is Stop and not the destructor that must have
  // freed the name.
  auto second = CreateDeviceHost("TESTDEV", Answer);
  ASSERT_NE(second, nullptr);
  h = Open("TESTDEV");
  ASSERT_NE(h, kInvalidDevHandle);
  EXPECT_TRUE(DeviceIoControl(h, 1, &b, 1, &b, 1, &returned));
  Close(h);
}

TEST(Devio, ManyThreadsShareOneHandle) {
  auto host = CreateDeviceHost("TESTDEV", Answer);
  ASSERT_NE(host, nullptr);
  DevHandle h = Open("TESTDEV");
  ASSERT_NE(h, kInvalidDevHandle);
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        // Each request carries its own value: thread 2 at i = 5 sends 2005. As i stays below 200
        // the ranges of the threads do not overlap, so a reply given to the wrong caller shows up
        // as a mismatch.
        uint32_t v = static_cast<uint32_t>(t * 1000 + i), back = 0, returned = 0;
        if (!DeviceIoControl(h, 1, &v, 4, &back, 4, &returned) || back != v || returned != 4) ++wrong;
      }
    });
  }
  // The threads use h, wrong and the other locals by reference, so they must end before the handle
  // is closed and the function returns.
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);  // replies never cross between callers
  Close(h);
}

// A shared buffer of the host's, handed over with each reply of code 7.
class SharedBuffer {
 public:
  // size is what the memory object really holds, announced is what the replies claim. They differ
  // only where a test wants a host that lies about its buffer.
  explicit SharedBuffer(size_t size, size_t announced) : size_(size), announced_(announced) {
    fd_ = memfd_create("devio-test", MFD_CLOEXEC);
    EXPECT_GE(fd_, 0);
    // A new memfd has length 0, and touching a mapping beyond the end of its object raises SIGBUS,
    // so the length is set before the memory is used.
    EXPECT_EQ(ftruncate(fd_, static_cast<off_t>(size)), 0);
    // MAP_SHARED makes writes here visible through other mappings of the same object, which the
    // mapping test relies on.
    mem_ = static_cast<uint8_t*>(mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0));
    EXPECT_NE(mem_, MAP_FAILED);
  }
  // Drops only this side's mapping and descriptor. The kernel keeps the memory alive as long as
  // someone else still maps it.
  ~SharedBuffer() {
    munmap(mem_, size_);
    close(fd_);
  }
  void Answer(const Request&, Reply* reply) {
    // Hands over a duplicate, so fd_ stays open for further replies and for the destructor.
    reply->memFd.reset(dup(fd_));
    reply->memSize = announced_;
    // Eight bytes of space for the address: the caller finds the place of its own mapping here
    // instead of these zeros.
    reply->out.assign(8, 0);
  }
  uint8_t* mem() { return mem_; }

 private:
  size_t size_, announced_;
  int fd_ = -1;
  uint8_t* mem_ = nullptr;
};

// Puts the address together from its lowest byte first, starting with out[7] as the highest. For
// the bytes 00 10 followed by six zeros, v is 0x10 after out[1] and 0x1000 after out[0].
uintptr_t AddressOf(const uint8_t* out) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | out[i];
  return static_cast<uintptr_t>(v);
}

TEST(Devio, PassedBufferIsMappedIntoTheCallerOnce) {
  constexpr size_t kSize = 1 << 20;
  SharedBuffer buf(kSize, kSize);
  // Marks in the first and the last byte show that the caller's mapping covers the whole object
  // and not just its first page.
  buf.mem()[0] = 0x11;
  buf.mem()[kSize - 1] = 0x22;
  // The handler holds buf by reference, so buf is declared before the host and outlives it.
  auto host = CreateDeviceHost("FBDEV", [&](const Request& r, Reply* reply) { buf.Answer(r, reply); });
  ASSERT_NE(host, nullptr);
  DevHandle h = Open("FBDEV");
  ASSERT_NE(h, kInvalidDevHandle);

  uint8_t out[8] = {};
  uint32_t returned = 0;
  ASSERT_TRUE(DeviceIoControl(h, 7, nullptr, 0, out, 8, &returned)) << LastError();
  EXPECT_EQ(returned, 8u);
  auto* mapped = reinterpret_cast<uint8_t*>(AddressOf(out));
  ASSERT_NE(mapped, nullptr);
  // Host and caller share one process here, so this tells a mapping made for the caller from the
  // host's pointer simply passed along.
  EXPECT_NE(mapped, buf.mem());  // our own mapping, not the host's
  EXPECT_EQ(mapped[0], 0x11);
  EXPECT_EQ(mapped[kSize - 1], 0x22);
  mapped[100] = 0x33;  // shared both ways
  EXPECT_EQ(buf.mem()[100], 0x33);

  // The same buffer again, even through another handle, is the same mapping, and it outlives
  // the handles and the host.
  DevHandle h2 = Open("FBDEV");
  uint8_t out2[8] = {};
  ASSERT_TRUE(DeviceIoControl(h2, 7, nullptr, 0, out2, 8, &returned));
  EXPECT_EQ(AddressOf(out2), AddressOf(out));
  Close(h);
  Close(h2);
  host.reset();
  // Neither Close nor the end of the host may unmap the buffer: this read would fault if they did.
  // Code that kept the address can go on using it.
  EXPECT_EQ(mapped[100], 0x33);
}

TEST(Devio, PassedBufferNeedsRoomForTheAddressAndAWholeObject) {
  SharedBuffer tooSmall(4096, 8192);  // announces more than the object holds
  SharedBuffer fine(4096, 4096);
  auto small = CreateDeviceHost("SMALLFB", [&](const Request& r, Reply* reply) { tooSmall.Answer(r, reply); });
  auto ok = CreateDeviceHost("FINEFB", [&](const Request& r, Reply* reply) { fine.Answer(r, reply); });
  ASSERT_NE(small, nullptr);
  ASSERT_NE(ok, nullptr);
  DevHandle hs = Open("SMALLFB");
  DevHandle hf = Open("FINEFB");
  uint8_t out[8] = {};
  uint32_t returned = 0;
  // Here 8192 bytes are announced and 4096 exist. Mapping the announced size would leave a second
  // page that faults when touched, so the call must fail instead.
  EXPECT_FALSE(DeviceIoControl(hs, 7, nullptr, 0, out, 8, &returned));
  EXPECT_EQ(LastError(), kErrorInvalidParameter);
  // An ordinary reply is cut to the room, but half an address is useless, so 4 bytes of room is an
  // error. The next call shows that the handle survives it.
  EXPECT_FALSE(DeviceIoControl(hf, 7, nullptr, 0, out, 4, &returned));
  EXPECT_EQ(LastError(), kErrorInsufficientBuffer);
  EXPECT_TRUE(DeviceIoControl(hf, 7, nullptr, 0, out, 8, &returned));
  Close(hs);
  Close(hf);
}

// --- socket backend against peers that misbehave ---

class RawHost {
 public:
  // Binds the very path where Open looks for RAWDEV, so the caller's side connects here and the
  // test can write the host's messages by hand.
  RawHost() {
    path_ = SocketPath("RAWDEV");
    // SOCK_SEQPACKET keeps message boundaries: one recv gives one message, so its length can be
    // compared exactly.
    fd_ = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un addr {};
    addr.sun_family = AF_UNIX;
    // Copies at most one byte less than the array holds; the zeroed struct then guarantees the
    // terminator.
    std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
    std::string dir = path_.substr(0, path_.rfind('/'));
    // The result is ignored because the directory may exist already; if it is truly missing, bind
    // fails and ok_ stays false.
    mkdir(dir.c_str(), 0700);
    // bind refuses a path that exists, so a socket file left by an earlier run has to go first.
    unlink(path_.c_str());
    ok_ = bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && listen(fd_, 4) == 0;
  }
  // Closing a bound Unix socket leaves its file behind, so the file is removed separately.
  ~RawHost() {
    close(fd_);
    unlink(path_.c_str());
  }
  bool ok() const { return ok_; }
  int Accept() { return accept(fd_, nullptr, nullptr); }
  // Accepts a caller and answers its open; -1 when the open did not come as it should.
  int AcceptOpened() {
    int c = Accept();
    // Twice the 16 bytes expected, so an overlong open shows as a wrong length instead of being
    // cut to fit.
    uint32_t head[8] = {};
    // If accept failed, c is -1 and recv fails as well, so this one check covers both. On success
    // the descriptor belongs to the caller of this method.
    if (recv(c, head, sizeof head, 0) != 16 || head[0] != kOpenMagic) {
      close(c);
      return -1;
    }
    // A 24-byte reply whose status, the second word, is 0, which accepts the open.
    uint32_t ok[6] = {kReplyMagic, 0, 0, 0, 0, 0};
    // MSG_NOSIGNAL turns a peer that has already gone into an error return; without it SIGPIPE
    // would end the whole test program.
    send(c, ok, sizeof ok, MSG_NOSIGNAL);
    return c;
  }

 private:
  std::string path_;
  int fd_ = -1;
  bool ok_ = false;
};

struct RawCase {
  const char* name;
  std::vector<uint8_t> reply;  // empty: close without replying
};

class DevioBrokenHost : public ::testing::TestWithParam<RawCase> {};

TEST_P(DevioBrokenHost, FailsTheRequestInsteadOfHanging) {
  if (IsSim()) GTEST_SKIP() << "sockets only";
  RawHost raw;
  ASSERT_TRUE(raw.ok());
  std::atomic<bool> sawRequest{false};
  // The peer needs its own thread because Open and DeviceIoControl wait for its answers.
  std::thread peer([&] {
    int c = raw.AcceptOpened();
    ASSERT_GE(c, 0);
    uint8_t buf[256];
    ssize_t n = recv(c, buf, sizeof buf, 0);  // the whole request arrives, then the host breaks
    // A header of 16 bytes and the 4 bytes of v arrive as a single message.
    EXPECT_EQ(n, 16 + 4);
    sawRequest = true;
    if (!GetParam().reply.empty()) send(c, GetParam().reply.data(), GetParam().reply.size(), MSG_NOSIGNAL);
    close(c);
  });
  DevHandle h = Open("RAWDEV");
  ASSERT_NE(h, kInvalidDevHandle) << LastError();
  uint32_t v = 1, out = 0, returned = 0;
  EXPECT_FALSE(DeviceIoControl(h, 0x220004, &v, 4, &out, 4, &returned));
  EXPECT_EQ(LastError(), kErrorGenFailure);
  peer.join();
  EXPECT_TRUE(sawRequest.load());
  // The handle is broken for good, not out of step.
  EXPECT_FALSE(DeviceIoControl(h, 0x220004, &v, 4, &out, 4, &returned));
  EXPECT_EQ(LastError(), kErrorGenFailure);
  EXPECT_TRUE(Close(h));
}

// Lays out magic, status, output length and flags as 32-bit words in the machine's own byte order;
// the last 8 of the 24 bytes stay zero.
std::vector<uint8_t> Reply24(uint32_t magic, uint32_t status, uint32_t outLen, uint32_t flags) {
  std::vector<uint8_t> r(24, 0);
  std::memcpy(&r[0], &magic, 4);
  std::memcpy(&r[4], &status, 4);
  std::memcpy(&r[8], &outLen, 4);
  std::memcpy(&r[12], &flags, 4);
  return r;
}

// Each peer breaks one thing. length_disagrees announces 100 bytes of output but its message ends
// after the 24-byte header; memory_flag_without_descriptor sets flags to 1 although a plain send
// carries no descriptor. All must end in kErrorGenFailure.
INSTANTIATE_TEST_SUITE_P(
    Peers, DevioBrokenHost,
    ::testing::Values(RawCase{"dies_mid_request", {}},
                      RawCase{"short_reply", {1, 2, 3}},
                      RawCase{"wrong_magic", Reply24(0x12345678, 0, 0, 0)},
                      RawCase{"length_disagrees", Reply24(0x52495644, 0, 100, 0)},
                      RawCase{"memory_flag_without_descriptor", Reply24(0x52495644, 0, 0, 1)}),
    [](const ::testing::TestParamInfo<RawCase>& info) { return std::string(info.param.name); });

TEST(DevioSocket, LeftOverSocketOfADeadHostIsNotADevice) {
  if (IsSim()) GTEST_SKIP() << "sockets only";
  // A socket file nobody listens on.
  ASSERT_NE(RuntimeDir(), "");
  mkdir((RuntimeDir() + "/devices").c_str(), 0700);
  std::string path = SocketPath("STALEDEV");
  int fd = socket(AF_UNIX, SOCK_SEQPACKET, 0);
  sockaddr_un addr {};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  // bind creates the file, and since listen is never called and close does not remove it, it looks
  // like what a crashed host leaves behind.
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  close(fd);
  // Connecting to such a file is refused, which is a different system error from a missing file,
  // but callers must see the same kErrorFileNotFound.
  EXPECT_EQ(Open("STALEDEV"), kInvalidDevHandle);
  EXPECT_EQ(LastError(), kErrorFileNotFound);
  // A new host takes the name over.
  auto host = CreateDeviceHost("STALEDEV", Answer);
  ASSERT_NE(host, nullptr) << LastError();
  DevHandle h = Open("STALEDEV");
  EXPECT_NE(h, kInvalidDevHandle);
  Close(h);
}

// --- connection events ---

// Records what a host sees, in order: "open", the request codes and "close", per connection.
class Recorder {
 public:
  // Compared with refuse before it is returned, so this value cannot serve as an ordinary error
  // code in a case.
  static constexpr uint32_t kThrow = 0xFFFFFFFF;  // opened throws instead of answering

  // The callbacks capture this, so the Recorder must outlive the host; tests declare it before the
  // host for that reason.
  std::unique_ptr<DeviceHost> Serve(const std::string& name) {
    ConnectionEvents events;
    events.opened = [this](uint64_t id) -> uint32_t {
      // Logged before the answer is chosen, so a refused open leaves an entry too.
      Add("open", id);
      uint32_t answer = refuse.load();
      if (answer == kThrow) throw std::runtime_error("refused by throwing");
      return answer;
    };
    events.closed = [this](uint64_t id) { Add("close", id); };
    return CreateDeviceHost(
        name,
        [this](const Request& r, Reply* reply) {
          // Logged before Answer runs, so a request that fails is recorded as well; code 3 becomes
          // the string "3".
          Add(std::to_string(r.code), r.connection);
          Answer(r, reply);
        },
        std::move(events));
  }

  // What one connection saw, in order.
  std::vector<std::string> Of(uint64_t id) const {
    // Returns a copy made under the lock, so a test can compare it while the host goes on logging.
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<std::string> out;
    for (const Event& e : events_) {
      if (e.id == id) out.push_back(e.what);
    }
    return out;
  }
  int Count(const std::string& what) const {
    std::lock_guard<std::mutex> lock(mu_);
    int n = 0;
    for (const Event& e : events_) n += e.what == what;
    return n;
  }
  // The connection logged last, whoever it was, or 0 for an empty log. It identifies a particular
  // handle only while no other connection is active.
  uint64_t LastId() const {
    std::lock_guard<std::mutex> lock(mu_);
    return events_.empty() ? 0 : events_.back().id;
  }
  std::set<std::thread::id> Threads() const {
    std::lock_guard<std::mutex> lock(mu_);
    std::set<std::thread::id> out;
    for (const Event& e : events_) out.insert(e.thread);
    return out;
  }

  // Applies to opens made after it is set. Atomic because the test writes it while the host's
  // thread may read it.
  std::atomic<uint32_t> refuse{0};

 private:
  struct Event {
    std::string what;
    uint64_t id;
    std::thread::id thread;
  };
  void Add(const std::string& what, uint64_t id) {
    std::lock_guard<std::mutex> lock(mu_);
    // Stores the calling thread, so Add has to be called directly from the host's callbacks.
    events_.push_back({what, id, std::this_thread::get_id()});
  }

  mutable std::mutex mu_;  // leaf; guards events_
  std::vector<Event> events_;
};

// The host's number for a handle: a request through it shows it.
uint64_t IdOf(const Recorder& rec, DevHandle h) {
  uint8_t b = 0;
  uint32_t returned = 0;
  // The request itself lands in the log, which is why expected sequences start with "open", "1". A
  // result of 0 means it failed.
  if (!DeviceIoControl(h, 1, &b, 1, &b, 1, &returned)) return 0;
  return rec.LastId();
}

struct CloseOrderCase {
  const char* name;
  bool reverse;  // close the second handle first
};

class DevioEventOrder : public ::testing::TestWithParam<CloseOrderCase> {};

TEST_P(DevioEventOrder, EachHandleIsOneConnectionWithItsEventsInOrder) {
  Recorder rec;
  auto host = rec.Serve("EVDEV");
  ASSERT_NE(host, nullptr) << LastError();
  DevHandle h1 = Open("EVDEV");
  DevHandle h2 = Open("EVDEV");
  ASSERT_NE(h1, kInvalidDevHandle) << LastError();
  ASSERT_NE(h2, kInvalidDevHandle) << LastError();
  const uint64_t id1 = IdOf(rec, h1), id2 = IdOf(rec, h2);
  ASSERT_NE(id1, 0u);
  ASSERT_NE(id2, 0u);
  ASSERT_NE(id1, id2);
  uint8_t b = 0;
  uint32_t returned = 0;
  ASSERT_TRUE(DeviceIoControl(h2, 2, nullptr, 0, nullptr, 0, &returned));
  ASSERT_FALSE(DeviceIoControl(h1, 3, &b, 1, nullptr, 0, &returned));  // a failed code is still its request
  ASSERT_TRUE(DeviceIoControl(h2, 1, &b, 1, &b, 1, &returned));

  DevHandle first = GetParam().reverse ? h2 : h1, second = GetParam().reverse ? h1 : h2;
  uint64_t firstId = GetParam().reverse ? id2 : id1, secondId = GetParam().reverse ? id1 : id2;
  ASSERT_TRUE(Close(first));
  // Close returns once the host has seen it, and closes nothing else.
  EXPECT_EQ(rec.Of(firstId).back(), "close");
  EXPECT_NE(rec.Of(secondId).back(), "close");
  // The other handle is unaffected.
  ASSERT_TRUE(DeviceIoControl(second, 1, &b, 1, &b, 1, &returned));
  ASSERT_TRUE(Close(second));

  // The first "1" in both comes from IdOf. The connection still open after the first close gets
  // one more: with reverse false that is h2, whose full sequence is open, 1, 2, 1, 1, close.
  std::vector<std::string> want1 = {"open", "1", "3"}, want2 = {"open", "1", "2", "1"};
  (GetParam().reverse ? want1 : want2).push_back("1");  // the request after the first close
  want1.push_back("close");
  want2.push_back("close");
  EXPECT_EQ(rec.Of(id1), want1);
  EXPECT_EQ(rec.Of(id2), want2);
  std::set<std::thread::id> threads = rec.Threads();
  ASSERT_EQ(threads.size(), 1u);  // one thread for events and requests alike
  // The simulated backend calls the host on the caller's own thread, while the socket backend
  // serves from a thread of its own.
  if (IsSim()) {
    EXPECT_EQ(*threads.begin(), std::this_thread::get_id());
  } else {
    EXPECT_NE(*threads.begin(), std::this_thread::get_id());
  }
}

INSTANTIATE_TEST_SUITE_P(Orders, DevioEventOrder,
                         ::testing::Values(CloseOrderCase{"close_in_open_order", false},
                                           CloseOrderCase{"close_in_reverse_order", true}),
                         [](const ::testing::TestParamInfo<CloseOrderCase>& i) { return std::string(i.param.name); });

struct RefuseCase {
  const char* name;
  uint32_t answer;  // what opened returns (or Recorder::kThrow)
  uint32_t error;   // what the caller's Open reports
};

class DevioRefusedOpen : public ::testing::TestWithParam<RefuseCase> {};

TEST_P(DevioRefusedOpen, OpenFailsWithTheHostsErrorAndNoHandle) {
  const RefuseCase& c = GetParam();
  Recorder rec;
  auto host = rec.Serve("EVDEV");
  ASSERT_NE(host, nullptr);
  rec.refuse = c.answer;
  SetLastError(0);
  EXPECT_EQ(Open("EVDEV"), kInvalidDevHandle);
  EXPECT_EQ(LastError(), c.error);
  // Nothing but the refused open has been logged so far, so the last entry is certainly that one.
  const uint64_t refused = rec.LastId();
  EXPECT_EQ(rec.Of(refused), std::vector<std::string>{"open"});  // no close for what never opened

  // The host goes on serving; the next open is a new connection.
  rec.refuse = 0;
  DevHandle h = Open("EVDEV");
  ASSERT_NE(h, kInvalidDevHandle) << LastError();
  const uint64_t id = IdOf(rec, h);
  // A refused open uses up its number; the next connection must not get it again.
  EXPECT_NE(id, refused);
  ASSERT_TRUE(Close(h));
  // Ending the host closes whatever it still counts as open, so only afterwards can the count
  // prove that the refused connection gets no close.
  host.reset();
  EXPECT_EQ(rec.Count("close"), 1);
  EXPECT_EQ(rec.Of(refused), std::vector<std::string>{"open"});
}

// A nonzero answer reaches the caller's LastError unchanged, as 5 does; an exception has no code
// of its own and becomes kErrorGenFailure.
INSTANTIATE_TEST_SUITE_P(Answers, DevioRefusedOpen,
                         ::testing::Values(RefuseCase{"gen_failure", kErrorGenFailure, kErrorGenFailure},
                                           RefuseCase{"access_denied", 5, 5},
                                           RefuseCase{"file_not_found", kErrorFileNotFound, kErrorFileNotFound},
                                           RefuseCase{"opened_throws", Recorder::kThrow, kErrorGenFailure}),
                         [](const ::testing::TestParamInfo<RefuseCase>& i) { return std::string(i.param.name); });

TEST(DevioEvents, StoppingTheHostClosesWhatIsOpenOnce) {
  Recorder rec;
  auto host = rec.Serve("EVDEV");
  ASSERT_NE(host, nullptr);
  // Closed before the stop, so it shows that Stop does not report a finished connection a second
  // time.
  DevHandle done = Open("EVDEV");
  const uint64_t doneId = IdOf(rec, done);
  ASSERT_TRUE(Close(done));
  DevHandle h1 = Open("EVDEV");
  DevHandle h2 = Open("EVDEV");
  const uint64_t id1 = IdOf(rec, h1), id2 = IdOf(rec, h2);
  ASSERT_NE(id1, 0u);
  ASSERT_NE(id2, 0u);

  host->Stop();
  // Before Stop returns.
  EXPECT_EQ(rec.Of(id1).back(), "close");
  EXPECT_EQ(rec.Of(id2).back(), "close");
  // One from the handle closed earlier and two from Stop. The count must still be 3 after both
  // Close calls and the destructor.
  EXPECT_EQ(rec.Count("close"), 3);

  // The callers' handles fail, and closing them closes nothing again.
  uint8_t b = 0;
  uint32_t returned = 0;
  EXPECT_FALSE(DeviceIoControl(h1, 1, &b, 1, &b, 1, &returned));
  EXPECT_EQ(LastError(), kErrorGenFailure);
  EXPECT_TRUE(Close(h1));
  EXPECT_TRUE(Close(h2));
  host.reset();
  EXPECT_EQ(rec.Count("close"), 3);
  EXPECT_EQ(rec.Of(doneId), (std::vector<std::string>{"open", "1", "close"}));
}

TEST(DevioEvents, HostWithoutEventsStillNumbersItsConnections) {
  std::mutex mu;
  std::vector<uint64_t> seen;
  auto host = CreateDeviceHost("TESTDEV", [&](const Request& r, Reply* reply) {
    std::lock_guard<std::mutex> lock(mu);
    seen.push_back(r.connection);
    Answer(r, reply);
  });
  ASSERT_NE(host, nullptr);
  DevHandle h1 = Open("TESTDEV"), h2 = Open("TESTDEV");
  ASSERT_NE(h1, kInvalidDevHandle);
  ASSERT_NE(h2, kInvalidDevHandle);
  uint8_t b = 0;
  uint32_t returned = 0;
  // The order h1, h2, h1 lets seen[0] and seen[2] be compared for equality and seen[1] for
  // difference.
  for (DevHandle h : {h1, h2, h1}) ASSERT_TRUE(DeviceIoControl(h, 1, &b, 1, &b, 1, &returned));
  Close(h1);
  Close(h2);
  // The host is still alive, so the list is read under the lock, which is declared last and thus
  // released before the host is destroyed.
  std::lock_guard<std::mutex> lock(mu);
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_NE(seen[0], 0u);
  EXPECT_NE(seen[0], seen[1]);
  EXPECT_EQ(seen[0], seen[2]);
}

struct DeathCase {
  const char* name;
  const char* mode;  // how the caller process ends: "exit" or "kill"
};

// The caller process of the death cases: this program run again (spawned, not forked: a fork
// of a threaded process may inherit a lock held by another thread).
TEST(CallerProcess, OpensAndEndsWithItsHandleOpen) {
  // In a normal run the variable is not set and the test skips itself; only RunCallerProcess sets
  // it.
  const char* mode = std::getenv("DEVIO_TEST_CALLER");
  if (!mode) GTEST_SKIP() << "run as its own process by the caller-death cases";
  DevHandle h = Open("EVDEV");
  // Exit codes 2 and 3 tell a failed open from a failed request in the parent's message.
  if (h == kInvalidDevHandle) _exit(2);
  uint8_t b = 0;
  uint32_t returned = 0;
  if (!DeviceIoControl(h, 1, &b, 1, &b, 1, &returned)) _exit(3);
  // SIGKILL cannot be caught and _exit skips destructors and exit handlers, so in both modes only
  // the kernel closes the connection.
  if (std::string(mode) == "kill") raise(SIGKILL);
  _exit(0);  // without Close
}

// Runs CallerProcess in a process of its own; its wait status.
int RunCallerProcess(const std::string& mode) {
  std::string filter = "--gtest_filter=CallerProcess.*";
  char* argv[] = {const_cast<char*>("/proc/self/exe"), filter.data(), nullptr};
  std::vector<std::string> env;
  // The child gets the whole environment, so it picks its backend and paths from the same settings
  // as this process.
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  env.push_back("DEVIO_TEST_CALLER=" + mode);
  std::vector<char*> envp;
  // Pointers are taken only once env is complete: a later push_back could move the strings and
  // leave them dangling.
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid;
  // posix_spawn returns an error number directly, so anything but 0 is a failure; -1 here means
  // there is no wait status.
  if (posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, argv, envp.data()) != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return status;
}

class DevioCallerDeath : public ::testing::TestWithParam<DeathCase> {};

TEST_P(DevioCallerDeath, ClosesTheConnectionOfAProcessThatEndsWithItOpen) {
  if (IsSim()) GTEST_SKIP() << "a process of its own needs sockets";
  Recorder rec;
  auto host = rec.Serve("EVDEV");
  ASSERT_NE(host, nullptr);
  const bool kill = std::string(GetParam().mode) == "kill";
  int status = RunCallerProcess(GetParam().mode);
  if (kill) {
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  } else {
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // The host learns of the death by itself, perhaps after waitpid has returned, so the test polls.
  // The 20 seconds only bound a failing run.
  while (rec.Count("close") < 1 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  const uint64_t id = rec.LastId();
  EXPECT_EQ(rec.Of(id), (std::vector<std::string>{"open", "1", "close"}));
  // Still serving the living.
  DevHandle h = Open("EVDEV");
  ASSERT_NE(h, kInvalidDevHandle);
  Close(h);
  // No polling this time, because Close returns only after the host has seen it.
  EXPECT_EQ(rec.Count("close"), 2);
}

INSTANTIATE_TEST_SUITE_P(Ends, DevioCallerDeath,
                         ::testing::Values(DeathCase{"exits", "exit"}, DeathCase{"killed", "kill"}),
                         [](const ::testing::TestParamInfo<DeathCase>& i) { return std::string(i.param.name); });

// --- socket backend: raw callers and hosts that break the exchange ---

struct BadOpenAnswer {
  const char* name;
  std::vector<uint8_t> answer;  // empty: the host closes without answering
  uint32_t error;
};

class DevioBrokenOpen : public ::testing::TestWithParam<BadOpenAnswer> {};

TEST_P(DevioBrokenOpen, OpenFailsWithoutAHandle) {
  if (IsSim()) GTEST_SKIP() << "sockets only";
  RawHost raw;
  ASSERT_TRUE(raw.ok());
  std::thread peer([&] {
    int c = raw.Accept();
    uint32_t head[8] = {};
    // The open must arrive complete before the peer misbehaves, so the error is caused by the
    // answer and not by a failed connect.
    EXPECT_EQ(recv(c, head, sizeof head, 0), 16);
    EXPECT_EQ(head[0], kOpenMagic);
    if (!GetParam().answer.empty()) send(c, GetParam().answer.data(), GetParam().answer.size(), MSG_NOSIGNAL);
    close(c);
  });
  SetLastError(0);
  EXPECT_EQ(Open("RAWDEV"), kInvalidDevHandle);
  EXPECT_EQ(LastError(), GetParam().error);
  peer.join();
}

// A host that closes without a word counts as no device at all, while an answer that cannot be
// understood is kErrorGenFailure. In the refuses case the message is well formed, so its status 5
// is passed on.
INSTANTIATE_TEST_SUITE_P(
    Peers, DevioBrokenOpen,
    ::testing::Values(BadOpenAnswer{"closes_before_answering", {}, kErrorFileNotFound},
                      BadOpenAnswer{"wrong_magic", Reply24(0x12345678, 0, 0, 0), kErrorGenFailure},
                      BadOpenAnswer{"short_answer", {1, 2, 3}, kErrorGenFailure},
                      BadOpenAnswer{"refuses", Reply24(kReplyMagic, 5, 0, 0), 5}),
    [](const ::testing::TestParamInfo<BadOpenAnswer>& i) { return std::string(i.param.name); });

struct GarbageCase {
  const char* name;
  // Whether the caller first completes a proper open; this also decides how many events the host
  // must have logged.
  bool openFirst;
  std::vector<uint32_t> message;
};

class DevioGarbageCaller : public ::testing::TestWithParam<GarbageCase> {};

TEST_P(DevioGarbageCaller, HostDropsItAndServesTheOthers) {
  if (IsSim()) GTEST_SKIP() << "sockets only";
  const GarbageCase& c = GetParam();
  Recorder rec;
  auto host = rec.Serve("EVDEV");
  ASSERT_NE(host, nullptr);
  DevHandle good = Open("EVDEV");
  ASSERT_NE(good, kInvalidDevHandle);
  const uint64_t goodId = IdOf(rec, good);

  // A bare client socket, since the library's own Open and DeviceIoControl would not send such
  // messages.
  int bad = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  sockaddr_un addr {};
  addr.sun_family = AF_UNIX;
  std::string path = SocketPath("EVDEV");
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(connect(bad, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  if (c.openFirst) {
    uint32_t open[4] = {kOpenMagic, 0, 0, 0};
    ASSERT_EQ(send(bad, open, sizeof open, MSG_NOSIGNAL), 16);
    uint32_t answer[6] = {};
    ASSERT_EQ(recv(bad, answer, sizeof answer, 0), 24);
    EXPECT_EQ(answer[1], 0u);
  }
  // The message is a list of 32-bit words: five words go out as 20 bytes.
  const size_t bytes = c.message.size() * 4;
  ASSERT_EQ(send(bad, c.message.data(), bytes, MSG_NOSIGNAL), static_cast<ssize_t>(bytes));
  char ch;
  // Waits until the host closes its end: 0 means end of stream, whereas a reply would return 1.
  EXPECT_EQ(recv(bad, &ch, 1, 0), 0);  // dropped: end of stream
  close(bad);

  uint8_t v = 9, back = 0;
  uint32_t returned = 0;
  EXPECT_TRUE(DeviceIoControl(good, 1, &v, 1, &back, 1, &returned));
  EXPECT_EQ(back, 9);
  Close(good);
  host.reset();
  // Only a caller that opened gets a close, exactly one.
  EXPECT_EQ(rec.Count("open"), c.openFirst ? 2 : 1);
  EXPECT_EQ(rec.Count("close"), c.openFirst ? 2 : 1);
  EXPECT_EQ(rec.Of(goodId).back(), "close");
}

// The words are magic, code, input length and room. open_with_input really carries the 4 bytes it
// announces and is dropped for having input at all; length_claims_more_than_came announces 1000
// bytes and sends none; the last case asks for one byte more room than a transfer may have.
INSTANTIATE_TEST_SUITE_P(
    Messages, DevioGarbageCaller,
    ::testing::Values(GarbageCase{"request_without_open", false, {kRequestMagic, 1, 0, 4}},
                      GarbageCase{"open_with_input", false, {kOpenMagic, 0, 4, 0, 7}},
                      GarbageCase{"length_claims_more_than_came", true, {kRequestMagic, 1, 1000, 4}},
                      GarbageCase{"second_open", true, {kOpenMagic, 0, 0, 0}},
                      GarbageCase{"room_beyond_the_limit", true, {kRequestMagic, 1, 0, kMaxTransfer + 1}}),
    [](const ::testing::TestParamInfo<GarbageCase>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace zelnor::platform::devio
