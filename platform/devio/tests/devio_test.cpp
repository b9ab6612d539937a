#include "devio/devio.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "common/platform_env.h"

namespace zelnor::platform::devio {
namespace {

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
  const char* name;
  uint32_t code;
  std::string in;
  uint32_t outLen;
  bool ok;
  uint32_t error;  // when !ok
  std::vector<uint8_t> out;
};

class DevioExchange : public ::testing::TestWithParam<ExchangeCase> {};

TEST_P(DevioExchange, RequestAndReplyKeepTheirBytes) {
  const ExchangeCase& c = GetParam();
  auto host = CreateDeviceHost("\\\\.\\TESTDEV", Answer);
  ASSERT_NE(host, nullptr) << LastError();
  DevHandle h = Open("\\\\.\\testdev");  // names compare without case
  ASSERT_NE(h, kInvalidDevHandle) << LastError();

  std::vector<uint8_t> out(c.outLen + 8, 0xEE);  // bytes past outLen must stay untouched
  uint32_t returned = 12345;
  bool ok = DeviceIoControl(h, c.code, c.in.data(), static_cast<uint32_t>(c.in.size()),
                            out.data(), c.outLen, &returned);
  ASSERT_EQ(ok, c.ok);
  if (ok) {
    ASSERT_EQ(returned, c.out.size());
    EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + returned), c.out);
  } else {
    EXPECT_EQ(LastError(), c.error);
    EXPECT_EQ(returned, 0u);
  }
  for (size_t i = c.outLen; i < out.size(); ++i) ASSERT_EQ(out[i], 0xEE) << i;
  // The handle stays usable after a failed code.
  uint8_t one = 7, back = 0;
  EXPECT_TRUE(DeviceIoControl(h, 1, &one, 1, &back, 1, &returned));
  EXPECT_EQ(back, 7);
  EXPECT_TRUE(Close(h));
}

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
  for (DevHandle bad : {kInvalidDevHandle, DevHandle{0}, h, DevHandle{0x7777}}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(DeviceIoControl(bad, 1, nullptr, 0, nullptr, 0, &returned));
    EXPECT_EQ(LastError(), kErrorInvalidHandle);
    EXPECT_FALSE(Close(bad));
    EXPECT_EQ(LastError(), kErrorInvalidHandle);
  }
}

TEST(Devio, BadArgumentsAreRefusedBeforeTheHostSeesThem) {
  std::atomic<int> seen{0};
  auto host = CreateDeviceHost("TESTDEV", [&](const Request& r, Reply* reply) {
    ++seen;
    Answer(r, reply);
  });
  ASSERT_NE(host, nullptr);
  DevHandle h = Open("TESTDEV");
  ASSERT_NE(h, kInvalidDevHandle);
  std::vector<uint8_t> big(kMaxTransfer + 1);
  uint32_t returned = 0;
  EXPECT_FALSE(DeviceIoControl(h, 1, nullptr, 4, nullptr, 0, &returned));
  EXPECT_EQ(LastError(), kErrorInvalidParameter);
  EXPECT_FALSE(DeviceIoControl(h, 1, nullptr, 0, nullptr, 4, &returned));
  EXPECT_EQ(LastError(), kErrorInvalidParameter);
  EXPECT_FALSE(DeviceIoControl(h, 1, big.data(), kMaxTransfer + 1, nullptr, 0, &returned));
  EXPECT_EQ(LastError(), kErrorInvalidParameter);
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
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetLastError(0);
    EXPECT_EQ(Open(c.name), kInvalidDevHandle);
    EXPECT_EQ(LastError(), c.error);
  }
}

TEST(Devio, OneHostPerNameAndTheNameFreesOnStop) {
  auto first = CreateDeviceHost("TESTDEV", Answer);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(CreateDeviceHost("\\\\.\\testdev", Answer), nullptr);
  EXPECT_EQ(LastError(), kErrorAlreadyExists);
  DevHandle h = Open("TESTDEV");
  ASSERT_NE(h, kInvalidDevHandle);

  first->Stop();
  first->Stop();  // again: nothing happens
  // A handle of the stopped host fails rather than hangs; new opens find nothing.
  uint8_t b = 1;
  uint32_t returned = 0;
  EXPECT_FALSE(DeviceIoControl(h, 1, &b, 1, &b, 1, &returned));
  EXPECT_EQ(LastError(), kErrorGenFailure);
  EXPECT_EQ(Open("TESTDEV"), kInvalidDevHandle);
  EXPECT_EQ(LastError(), kErrorFileNotFound);
  EXPECT_TRUE(Close(h));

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
        uint32_t v = static_cast<uint32_t>(t * 1000 + i), back = 0, returned = 0;
        if (!DeviceIoControl(h, 1, &v, 4, &back, 4, &returned) || back != v || returned != 4) ++wrong;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);  // replies never cross between callers
  Close(h);
}

// A shared buffer of the host's, handed over with each reply of code 7.
class SharedBuffer {
 public:
  explicit SharedBuffer(size_t size, size_t announced) : size_(size), announced_(announced) {
    fd_ = memfd_create("devio-test", MFD_CLOEXEC);
    EXPECT_GE(fd_, 0);
    EXPECT_EQ(ftruncate(fd_, static_cast<off_t>(size)), 0);
    mem_ = static_cast<uint8_t*>(mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0));
    EXPECT_NE(mem_, MAP_FAILED);
  }
  ~SharedBuffer() {
    munmap(mem_, size_);
    close(fd_);
  }
  void Answer(const Request&, Reply* reply) {
    reply->memFd.reset(dup(fd_));
    reply->memSize = announced_;
    reply->out.assign(8, 0);
  }
  uint8_t* mem() { return mem_; }

 private:
  size_t size_, announced_;
  int fd_ = -1;
  uint8_t* mem_ = nullptr;
};

uintptr_t AddressOf(const uint8_t* out) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | out[i];
  return static_cast<uintptr_t>(v);
}

TEST(Devio, PassedBufferIsMappedIntoTheCallerOnce) {
  constexpr size_t kSize = 1 << 20;
  SharedBuffer buf(kSize, kSize);
  buf.mem()[0] = 0x11;
  buf.mem()[kSize - 1] = 0x22;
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
  EXPECT_FALSE(DeviceIoControl(hs, 7, nullptr, 0, out, 8, &returned));
  EXPECT_EQ(LastError(), kErrorInvalidParameter);
  EXPECT_FALSE(DeviceIoControl(hf, 7, nullptr, 0, out, 4, &returned));
  EXPECT_EQ(LastError(), kErrorInsufficientBuffer);
  EXPECT_TRUE(DeviceIoControl(hf, 7, nullptr, 0, out, 8, &returned));
  Close(hs);
  Close(hf);
}

// --- socket backend against peers that misbehave ---

class RawHost {
 public:
  RawHost() {
    path_ = SocketPath("RAWDEV");
    fd_ = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un addr {};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
    std::string dir = path_.substr(0, path_.rfind('/'));
    mkdir(dir.c_str(), 0700);
    unlink(path_.c_str());
    ok_ = bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && listen(fd_, 4) == 0;
  }
  ~RawHost() {
    close(fd_);
    unlink(path_.c_str());
  }
  bool ok() const { return ok_; }
  int Accept() { return accept(fd_, nullptr, nullptr); }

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
  DevHandle h = Open("RAWDEV");
  ASSERT_NE(h, kInvalidDevHandle) << LastError();
  std::thread peer([&] {
    int c = raw.Accept();
    uint8_t buf[256];
    ssize_t n = recv(c, buf, sizeof buf, 0);  // the whole request arrives, then the host breaks
    EXPECT_EQ(n, 16 + 4);
    if (!GetParam().reply.empty()) send(c, GetParam().reply.data(), GetParam().reply.size(), MSG_NOSIGNAL);
    close(c);
  });
  uint32_t v = 1, out = 0, returned = 0;
  EXPECT_FALSE(DeviceIoControl(h, 0x220004, &v, 4, &out, 4, &returned));
  EXPECT_EQ(LastError(), kErrorGenFailure);
  peer.join();
  // The handle is broken for good, not out of step.
  EXPECT_FALSE(DeviceIoControl(h, 0x220004, &v, 4, &out, 4, &returned));
  EXPECT_EQ(LastError(), kErrorGenFailure);
  EXPECT_TRUE(Close(h));
}

std::vector<uint8_t> Reply24(uint32_t magic, uint32_t status, uint32_t outLen, uint32_t flags) {
  std::vector<uint8_t> r(24, 0);
  std::memcpy(&r[0], &magic, 4);
  std::memcpy(&r[4], &status, 4);
  std::memcpy(&r[8], &outLen, 4);
  std::memcpy(&r[12], &flags, 4);
  return r;
}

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
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  close(fd);
  EXPECT_EQ(Open("STALEDEV"), kInvalidDevHandle);
  EXPECT_EQ(LastError(), kErrorFileNotFound);
  // A new host takes the name over.
  auto host = CreateDeviceHost("STALEDEV", Answer);
  ASSERT_NE(host, nullptr) << LastError();
  DevHandle h = Open("STALEDEV");
  EXPECT_NE(h, kInvalidDevHandle);
  Close(h);
}

TEST(DevioSocket, HostDropsAClientThatSendsGarbageAndServesTheOthers) {
  if (IsSim()) GTEST_SKIP() << "sockets only";
  auto host = CreateDeviceHost("TESTDEV", Answer);
  ASSERT_NE(host, nullptr);
  DevHandle good = Open("TESTDEV");
  ASSERT_NE(good, kInvalidDevHandle);

  int bad = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  sockaddr_un addr {};
  addr.sun_family = AF_UNIX;
  std::string path = SocketPath("TESTDEV");
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(connect(bad, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // A header whose length claims more than came.
  uint32_t head[4] = {0x4F495644, 1, 1000, 4};
  ASSERT_EQ(send(bad, head, sizeof head, MSG_NOSIGNAL), static_cast<ssize_t>(sizeof head));
  char c;
  EXPECT_EQ(recv(bad, &c, 1, 0), 0);  // dropped: end of stream
  close(bad);

  uint8_t v = 9, back = 0;
  uint32_t returned = 0;
  EXPECT_TRUE(DeviceIoControl(good, 1, &v, 1, &back, 1, &returned));
  EXPECT_EQ(back, 9);
  Close(good);
}

}  // namespace
}  // namespace zelnor::platform::devio
