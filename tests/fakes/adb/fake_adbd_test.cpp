// The real adb against fake_adbd: `adb connect` attaches it, forwards reach the device folder's
// Unix sockets through the adb transport, and the fake adb answers as the real one does.
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include "adb_test_util.h"

namespace {

using namespace adbtest;

const std::string kSerial = "127.0.0.1:15555";
const std::string kAuthSerial = "127.0.0.1:15556";

std::string FindOnPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  size_t start = 0;
  while (start <= dirs.size()) {
    size_t colon = dirs.find(':', start);
    std::string dir = dirs.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  return {};
}

class RealAdbWithFakeDevice : public ::testing::Test {
 protected:
  void SetUp() override {
    realAdb_ = FindOnPath("adb");
    if (realAdb_.empty()) GTEST_SKIP() << "the adb program is not installed";
    BecomeSubreaper();
    const char* bin = std::getenv("ZELNOR_BIN_DIR");
    ASSERT_NE(bin, nullptr);
    bin_ = bin;
    root_ = MakeTempDir("realadb");
    ASSERT_FALSE(root_.empty());
    dev_ = root_ + "/dev";
    ASSERT_EQ(mkdir(dev_.c_str(), 0700), 0);
    ASSERT_EQ(mkdir((root_ + "/home").c_str(), 0700), 0);
    std::string line;
    ASSERT_TRUE(adbd_.Start({bin_ + "/fakes/fake_adbd", "--listen", kSerial, "--folder", dev_}, &line));
    ASSERT_EQ(line, "READY");
    Adb({"start-server"});
    serverStarted_ = true;
    RunResult c = Adb({"connect", kSerial});
    ASSERT_EQ(c.rc, 0) << c.err;
    // connect exits 0 even when it failed: the device list tells.
    ASSERT_TRUE(WaitUntil([&] { return Adb({"devices"}).out.find(kSerial + "\tdevice\n") != std::string::npos; }))
        << Adb({"devices"}).out;
  }

  // The next test starts its server on the same port: this one's must be gone first.
  void TearDown() override {
    if (serverStarted_) Adb({"kill-server"});
    adbd_.Stop();
    EXPECT_TRUE(ReapAllChildren());
  }

  // The real adb, kept off the machine's server by a private port and home.
  RunResult Adb(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {realAdb_};
    argv.insert(argv.end(), args.begin(), args.end());
    return adbtest::Run(argv, {{"HOME", root_ + "/home"}, {"ANDROID_ADB_SERVER_PORT", "15037"}});
  }

  std::string realAdb_, bin_, root_, dev_;
  Background adbd_;
  bool serverStarted_ = false;
};

// Large enough for many WRTE/OKAY rounds each way, on two streams at once.
TEST_F(RealAdbWithFakeDevice, ForwardCarriesBytesBothWaysThroughTheTransport) {
  Fd device = UnixListen(dev_ + "/port-5110");
  ASSERT_TRUE(device);
  RunResult fwd = Adb({"-s", kSerial, "forward", "tcp:16100", "tcp:5110"});
  ASSERT_EQ(fwd.rc, 0) << fwd.err;
  EXPECT_EQ(fwd.out, "16100\n");

  const size_t kSize = 1 << 20;
  Fd pc1 = TcpConnect(16100);
  ASSERT_TRUE(pc1);
  Fd tablet1 = Accept(device);
  ASSERT_TRUE(tablet1);
  Fd pc2 = TcpConnect(16100);
  ASSERT_TRUE(pc2);
  Fd tablet2 = Accept(device);
  ASSERT_TRUE(tablet2);

  std::string up = Pattern(kSize, 1), down = Pattern(kSize, 2);
  auto send1 = std::async(std::launch::async, [&] { return SendAll(pc1, up); });
  auto send2 = std::async(std::launch::async, [&] { return SendAll(tablet1, down); });
  auto recvDown = std::async(std::launch::async, [&] { return RecvUpTo(pc1, kSize); });
  EXPECT_TRUE(RecvUpTo(tablet1, kSize) == up);
  EXPECT_TRUE(recvDown.get() == down);
  EXPECT_TRUE(send1.get());
  EXPECT_TRUE(send2.get());

  // The second stream is its own: the device closing it ends only it, after its last bytes.
  ASSERT_TRUE(SendAll(pc2, "ping"));
  EXPECT_EQ(RecvUpTo(tablet2, 4), "ping");
  ASSERT_TRUE(SendAll(tablet2, "pong"));
  tablet2.reset();
  bool eof = false;
  EXPECT_EQ(RecvUpTo(pc2, 5, &eof), "pong");
  EXPECT_TRUE(eof);

  // The PC closing a stream reaches the device.
  ASSERT_TRUE(SendAll(pc1, "bye"));
  EXPECT_EQ(RecvUpTo(tablet1, 3), "bye");
  pc1.reset();
  EXPECT_TRUE(SeesEof(tablet1));
}

TEST_F(RealAdbWithFakeDevice, ClosedDevicePortClosesTheConnection) {
  ASSERT_EQ(Adb({"-s", kSerial, "forward", "tcp:16100", "tcp:5199"}).rc, 0);
  Fd pc = TcpConnect(16100);
  ASSERT_TRUE(pc);
  EXPECT_TRUE(SeesEof(pc));
}

// The same commands against the real adb and against the fake, with the same devices: the same
// exit codes and texts.
TEST_F(RealAdbWithFakeDevice, FakeAdbAnswersAsTheRealOne) {
  Background authDevice;
  std::string line;
  ASSERT_TRUE(authDevice.Start(
      {bin_ + "/fakes/fake_adbd", "--listen", kAuthSerial, "--folder", dev_, "--auth"}, &line));
  ASSERT_EQ(line, "READY");
  Adb({"connect", kAuthSerial});
  ASSERT_TRUE(
      WaitUntil([&] { return Adb({"devices"}).out.find(kAuthSerial + "\tunauthorized\n") != std::string::npos; }));

  Fd busy = TcpListen(16201);
  ASSERT_TRUE(busy);
  const std::vector<std::vector<std::string>> commands = {
      {"devices"},
      {"-s", kSerial, "forward", "tcp:16200", "tcp:5110"},
      {"-s", kSerial, "forward", "tcp:16200", "tcp:5112"},
      {"-s", kSerial, "forward", "--no-rebind", "tcp:16200", "tcp:5113"},
      {"forward", "--list"},
      {"-s", kSerial, "forward", "tcp:16201", "tcp:5110"},
      {"-s", "nope", "forward", "tcp:16202", "tcp:5110"},
      {"-s", kAuthSerial, "forward", "tcp:16202", "tcp:5110"},
      {"forward", "tcp:16202", "tcp:5110"},
      {"-s", kSerial, "forward", "tcp:abc", "tcp:5110"},
      {"-s", kSerial, "forward", "--remove", "tcp:16299"},
      {"-s", kSerial, "forward", "--remove", "tcp:16200"},
      {"forward", "--list"},
      {"forward", "tcp:1"},
  };
  std::vector<RunResult> real;
  for (auto& c : commands) real.push_back(Adb(c));
  Adb({"kill-server"});
  serverStarted_ = false;

  std::string fakeHome = root_ + "/fake";
  ASSERT_EQ(mkdir(fakeHome.c_str(), 0700), 0);
  WriteFileAtomic(fakeHome + "/devices.conf",
                  kSerial + "\tdevice\t" + dev_ + "\n" + kAuthSerial + "\tunauthorized\t" + dev_ + "\n");
  auto fakeAdb = [&](const std::vector<std::string>& args) {
    std::vector<std::string> argv = {bin_ + "/fakes/adb/adb"};
    argv.insert(argv.end(), args.begin(), args.end());
    return adbtest::Run(argv, {{"FAKE_ADB_HOME", fakeHome}, {"ANDROID_ADB_SERVER_PORT", "15037"}});
  };
  ASSERT_EQ(fakeAdb({"start-server"}).rc, 0);
  for (size_t i = 0; i < commands.size(); ++i) {
    RunResult fake = fakeAdb(commands[i]);
    std::string what;
    for (auto& a : commands[i]) what += a + " ";
    SCOPED_TRACE(what);
    EXPECT_EQ(fake.rc, real[i].rc);
    EXPECT_EQ(fake.out, real[i].out);
    EXPECT_EQ(fake.err, real[i].err);
  }
  fakeAdb({"kill-server"});
}

}  // namespace
