// The fake adb against its contract: texts and exit codes, forwards that splice bytes to a
// device folder's Unix sockets, the daemon's life, faults and the argument log.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "adb_test_util.h"

namespace {

using namespace adbtest;
namespace fs = std::filesystem;

// Fixed ports are safe: every test runs in a network namespace of its own.
constexpr uint16_t kPortA = 16100;
// Tests bind it themselves to make a port busy, or forward it as a second listener beside kPortA.
constexpr uint16_t kPortB = 16101;

// Each test gets fresh state and device folders. The daemon outlives the command that starts it,
// so TearDown has to stop it; a test may leave it running, stopped or killed.
class FakeAdb : public ::testing::Test {
 protected:
  void SetUp() override {
    BecomeSubreaper();
    home_ = MakeTempDir("fakeadb");
    dev_ = MakeTempDir("dev");
    ASSERT_FALSE(home_.empty());
    ASSERT_FALSE(dev_.empty());
    const char* bin = std::getenv("ZELNOR_BIN_DIR");
    // A fatal assertion, because building a std::string from a null pointer on the next line would
    // be undefined.
    ASSERT_NE(bin, nullptr);
    adb_ = std::string(bin) + "/fakes/adb/adb";
    ASSERT_EQ(access(adb_.c_str(), X_OK), 0) << adb_;
    // One line per device: serial, state and folder, separated by tabs. This single usable device
    // is the default, and tests that need others overwrite the list.
    SetDevices("SER1\tdevice\t" + dev_ + "\n");
  }

  void TearDown() override {
    // Read before kill-server, which removes adb.pid. With no daemon the text holds no number,
    // atoi gives 0 and the wait is skipped.
    pid_t pid = DaemonPid();
    Adb({"kill-server"});
    if (pid > 0) {
      EXPECT_TRUE(WaitUntil([&] { return ProcessGone(pid); }));
    }
  }

  RunResult Adb(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {adb_};
    argv.insert(argv.end(), args.begin(), args.end());
    // The port shows up in expected texts such as "starting now at tcp:15037", so changing it here
    // means changing them too.
    return adbtest::Run(argv, {{"FAKE_ADB_HOME", home_}, {"ANDROID_ADB_SERVER_PORT", "15037"}});
  }

  // May be called while the daemon runs: the tests expect later commands and existing forwards to
  // follow the new list.
  void SetDevices(const std::string& text) { WriteFileAtomic(home_ + "/devices.conf", text); }

  // Gives 0 when the text has no leading number. Callers check for a positive value before
  // signalling, since kill with pid 0 reaches the caller's whole process group.
  pid_t DaemonPid() { return pid_t(std::atoi(ReadFile(home_ + "/adb.pid").c_str())); }

  // A failed ASSERT here returns only from this helper; the calling test is marked failed but
  // keeps running.
  void StartServer() { ASSERT_EQ(Adb({"start-server"}).rc, 0); }

  std::string home_, dev_, adb_;
};

TEST_F(FakeAdb, DevicesStartsTheDaemonOnceAndListsEveryConfiguredSerial) {
  // The second entry has a space, shell characters and a CRLF ending, the third an empty folder.
  // The listing must keep the serials whole and drop the folder and the carriage return.
  SetDevices("SER1\tdevice\t" + dev_ + "\nodd serial;$(id)\tunauthorized\t" + dev_ + "\r\nSER3\toffline\t\n");
  const std::string list = "List of devices attached\nSER1\tdevice\nodd serial;$(id)\tunauthorized\nSER3\toffline\n\n";

  RunResult first = Adb({"devices"});
  EXPECT_EQ(first.rc, 0);
  EXPECT_EQ(first.out, list);
  // Startup notes go to stderr, so stdout is the same list whether or not the daemon was running.
  // The empty stderr of the second call shows that the daemon was reused.
  EXPECT_EQ(first.err, "* daemon not running; starting now at tcp:15037\n* daemon started successfully\n");

  RunResult second = Adb({"devices"});
  EXPECT_EQ(second.rc, 0);
  EXPECT_EQ(second.out, list);
  EXPECT_EQ(second.err, "");

  SetDevices("");
  EXPECT_EQ(Adb({"devices"}).out, "List of devices attached\n\n");
}

TEST_F(FakeAdb, ClientsStartingTogetherShareOneDaemon) {
  std::vector<std::future<RunResult>> runs;
  // launch::async forces a thread per client. The default policy may defer each call until get(),
  // which would run them one after another and never race the startup.
  for (int i = 0; i < 4; ++i) runs.push_back(std::async(std::launch::async, [this] { return Adb({"devices"}); }));
  int started = 0;
  for (auto& r : runs) {
    RunResult res = r.get();
    EXPECT_EQ(res.rc, 0);
    // Four clients may all find no daemon, but just one may report starting it; the others must
    // still succeed.
    if (res.err.find("daemon started successfully") != std::string::npos) ++started;
  }
  EXPECT_EQ(started, 1);
}

struct TextCase {
  const char* name;
  const char* devices;  // "%D" stands for the device folder
  std::vector<std::string> args;
  // True keeps the daemon's startup notes out of the expected stderr. False suits rows that fail
  // on their arguments and rows whose subject is a daemon that is not running yet.
  bool serverFirst;
  int rc;
  const char* out;
  const char* err;
};

class FakeAdbTexts : public FakeAdb, public ::testing::WithParamInterface<TextCase> {};

TEST_P(FakeAdbTexts, MatchTheRealProgram) {
  const TextCase& c = GetParam();
  std::string devices = c.devices;
  // The rows are built before SetUp has made the folder, so its path is filled in here. Each pass
  // replaces one "%D"; kMixed takes four passes.
  for (size_t at; (at = devices.find("%D")) != std::string::npos;) devices.replace(at, 2, dev_);
  SetDevices(devices);
  if (c.serverFirst) StartServer();
  RunResult r = Adb(c.args);
  EXPECT_EQ(r.rc, c.rc);
  EXPECT_EQ(r.out, c.out);
  EXPECT_EQ(r.err, c.err);
}

const char kOne[] = "SER1\tdevice\t%D\n";
// Only SER1 is usable, yet a forward without -s must still fail with "more than one
// device/emulator": the other states count as devices too.
const char kMixed[] = "SER1\tdevice\t%D\nSER2\tunauthorized\t%D\nSER3\toffline\t%D\nSER4\tauthorizing\t%D\n";

// Every row runs in its own fixture, so they can all reuse port 16100. "UnknownSerial" asks for
// SER, a prefix of SER1, to show that serials match whole. Rows with a missing argument expect no
// startup note, so those commands must fail before a daemon is started. The row name becomes part
// of the test name, so it must be unique and alphanumeric.
INSTANTIATE_TEST_SUITE_P(
    Commands, FakeAdbTexts,
    ::testing::Values(
        TextCase{"ForwardPrintsThePort", kOne, {"-s", "SER1", "forward", "tcp:16100", "tcp:5110"}, true, 0,
                 "16100\n", ""},
        TextCase{"ForwardWithoutSerialTakesTheOnlyDevice", kOne, {"forward", "tcp:16100", "tcp:5110"}, true, 0,
                 "16100\n", ""},
        TextCase{"UnknownSerial", kOne, {"-s", "SER", "forward", "tcp:16100", "tcp:5110"}, true, 1, "",
                 "adb: error: device 'SER' not found\n"},
        TextCase{"Offline", kMixed, {"-s", "SER3", "forward", "tcp:16100", "tcp:5110"}, true, 1, "",
                 "adb: error: device offline\n"},
        TextCase{"Unauthorized", kMixed, {"-s", "SER2", "forward", "tcp:16100", "tcp:5110"}, true, 1, "",
                 "adb: error: device unauthorized.\nThis adb server's $ADB_VENDOR_KEYS is not set\n"
                 "Try 'adb kill-server' if that seems wrong.\n"
                 "Otherwise check for a confirmation dialog on your device.\n"},
        TextCase{"Authorizing", kMixed, {"-s", "SER4", "forward", "tcp:16100", "tcp:5110"}, true, 1, "",
                 "adb: error: device still authorizing\n"},
        TextCase{"NoDevices", "", {"forward", "tcp:16100", "tcp:5110"}, true, 1, "",
                 "adb: error: no devices/emulators found\n"},
        TextCase{"MoreThanOneDevice", kMixed, {"forward", "tcp:16100", "tcp:5110"}, true, 1, "",
                 "adb: error: more than one device/emulator\n"},
        TextCase{"RemoveUnknownListener", kOne, {"-s", "SER1", "forward", "--remove", "tcp:16100"}, true, 1, "",
                 "adb: error: listener 'tcp:16100' not found\n"},
        TextCase{"RemoveOnUnknownSerial", kOne, {"-s", "X", "forward", "--remove", "tcp:16100"}, true, 1, "",
                 "adb: error: device 'X' not found\n"},
        TextCase{"BadSourcePort", kOne, {"-s", "SER1", "forward", "tcp:abc", "tcp:5110"}, true, 1, "",
                 "adb: error: Invalid source port: 'abc'\n"},
        TextCase{"EmptyListing", kOne, {"forward", "--list"}, true, 0, "\n", ""},
        TextCase{"SerialWithoutValue", kOne, {"-s"}, false, 1, "", "adb: -s requires an argument\n"},
        TextCase{"ForwardOneArgument", kOne, {"forward", "tcp:1"}, false, 1, "", "adb: forward takes two arguments\n"},
        TextCase{"RemoveWithoutListener", kOne, {"forward", "--remove"}, false, 1, "",
                 "adb: --remove requires an argument\n"},
        TextCase{"UnknownCommand", kOne, {"bogus"}, false, 1, "", "adb: unknown command bogus\n"},
        TextCase{"KillServerWithoutDaemon", kOne, {"kill-server"}, false, 0, "",
                 "cannot connect to daemon at tcp:15037: Connection refused\n"},
        TextCase{"StartServerStartsIt", kOne, {"start-server"}, false, 0, "",
                 "* daemon not running; starting now at tcp:15037\n* daemon started successfully\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// One forward, several connections, data both ways at once and a half-close each way.
TEST_F(FakeAdb, ForwardSplicesEveryConnectionBothWaysAndKeepsHalfClosedStreams) {
  // The device's port 5112 is the socket port-5112 in its folder. The test plays the device by
  // listening there.
  Fd device = UnixListen(dev_ + "/port-5112");
  ASSERT_TRUE(device);
  RunResult fwd = Adb({"-s", "SER1", "forward", "tcp:16100", "tcp:5112"});
  ASSERT_EQ(fwd.rc, 0) << fwd.err;

  const size_t kSize = 3 << 20;  // larger than any socket buffer: both ways must flow at once
  for (unsigned round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    Fd pc = TcpConnect(kPortA);
    ASSERT_TRUE(pc);
    Fd tablet = Accept(device);
    ASSERT_TRUE(tablet);
    // The seeds differ by direction and round (0 and 100, then 1 and 101), so bytes sent back to
    // their sender or left from an earlier round do not match.
    std::string up = Pattern(kSize, round), down = Pattern(kSize, round + 100);

    // Both senders and the device's receiver need threads of their own: if either side sent
    // everything before anyone read, both would block on full buffers.
    auto tabletSend = std::async(std::launch::async, [&] { return SendAll(tablet, down); });
    auto tabletRecv = std::async(std::launch::async, [&] {
      bool eof = false;
      // Asks for one byte more than is due, so the read goes on to the end of the stream and a
      // surplus byte would show up.
      std::string got = RecvUpTo(tablet, kSize + 1, &eof);
      // The PC has half-closed: the device can still answer.
      bool sent = tabletSend.get() && SendAll(tablet, "after-eof");
      shutdown(tablet.get(), SHUT_WR);
      // Folds the end-of-stream and send results into the text, so the single comparison with up +
      // "|EOF" checks all three.
      return got + (eof ? "|EOF" : "|no EOF") + (sent ? "" : "|send failed");
    });
    auto pcSend = std::async(std::launch::async, [&] {
      bool ok = SendAll(pc, up);
      // Closes only the sending half: the device sees the end of its input while this side goes on
      // reading.
      shutdown(pc.get(), SHUT_WR);
      return ok;
    });
    bool eof = false;
    // 9 is the length of "after-eof"; the extra 1 again makes the read run to the end of the
    // stream.
    std::string gotDown = RecvUpTo(pc, kSize + 9 + 1, &eof);
    EXPECT_TRUE(pcSend.get());
    // EXPECT_TRUE on a comparison, as EXPECT_EQ would print two strings of 3 MiB on failure.
    EXPECT_TRUE(tabletRecv.get() == up + "|EOF");
    EXPECT_TRUE(gotDown == down + "after-eof") << gotDown.size();
    EXPECT_TRUE(eof);
  }
}

TEST_F(FakeAdb, ConnectionToAClosedDevicePortIsClosed) {
  // Nothing listens on port-5199, yet the forward succeeds: the device port is tried per
  // connection, not when the forward is made.
  ASSERT_EQ(Adb({"-s", "SER1", "forward", "tcp:16100", "tcp:5199"}).rc, 0);
  Fd pc = TcpConnect(kPortA);
  ASSERT_TRUE(pc);  // adb accepts first, then learns the port is closed
  EXPECT_TRUE(SeesEof(pc));
  // The listener survives the refusal.
  Fd device = UnixListen(dev_ + "/port-5199");
  Fd pc2 = TcpConnect(kPortA);
  ASSERT_TRUE(pc2);
  EXPECT_TRUE(Accept(device));
}

TEST_F(FakeAdb, RebindRemoveAndAPortInUse) {
  StartServer();
  // The test holds 16101 itself, so the daemon's bind fails on a listener that is not one of its
  // forwards.
  Fd other = TcpListen(kPortB);
  ASSERT_TRUE(other);
  RunResult busy = Adb({"-s", "SER1", "forward", "tcp:16101", "tcp:5110"});
  EXPECT_EQ(busy.rc, 1);
  EXPECT_EQ(busy.err, "adb: error: cannot bind listener: Address already in use\n");

  // Both serials share one folder, so a forward can move from SER1 to SER2 and still reach the
  // test's sockets.
  SetDevices("SER1\tdevice\t" + dev_ + "\nSER2\tdevice\t" + dev_ + "\n");
  ASSERT_EQ(Adb({"-s", "SER1", "forward", "tcp:16100", "tcp:5110"}).out, "16100\n");
  // Ours already: rebinding is allowed, prints nothing and keeps the listing's order.
  RunResult rebind = Adb({"-s", "SER2", "forward", "tcp:16100", "tcp:5112"});
  EXPECT_EQ(rebind.rc, 0);
  EXPECT_EQ(rebind.out, "");
  RunResult noRebind = Adb({"-s", "SER1", "forward", "--no-rebind", "tcp:16100", "tcp:5113"});
  EXPECT_EQ(noRebind.rc, 1);
  EXPECT_EQ(noRebind.err, "adb: error: cannot rebind existing socket\n");
  // Port 0 lets the system choose a free port, which the command prints. The next line strips the
  // newline to get the bare number for the listing.
  RunResult any = Adb({"-s", "SER1", "forward", "tcp:0", "tcp:5115"});
  ASSERT_EQ(any.rc, 0);
  std::string anyPort = any.out.substr(0, any.out.size() - 1);
  // The first line still shows 5112, so the refused --no-rebind changed nothing, and SER2 has
  // taken SER1's place in the same position.
  EXPECT_EQ(Adb({"forward", "--list"}).out, "SER2 tcp:16100 tcp:5112\nSER1 tcp:" + anyPort + " tcp:5115\n\n");

  // The rebound forward reaches its new port.
  Fd device = UnixListen(dev_ + "/port-5112");
  Fd pc = TcpConnect(kPortA);
  ASSERT_TRUE(pc);
  EXPECT_TRUE(Accept(device));

  // Removal is by listener, whichever device holds it; the port can be forwarded again at once.
  EXPECT_EQ(Adb({"-s", "SER1", "forward", "--remove", "tcp:16100"}).rc, 0);
  // No polling here: the listener must already be closed when the remove command returns.
  EXPECT_FALSE(TcpConnect(kPortA));
  RunResult again = Adb({"-s", "SER1", "forward", "--remove", "tcp:16100"});
  EXPECT_EQ(again.rc, 1);
  EXPECT_EQ(again.err, "adb: error: listener 'tcp:16100' not found\n");
  EXPECT_EQ(Adb({"-s", "SER1", "forward", "tcp:16100", "tcp:5110"}).out, "16100\n");
  EXPECT_EQ(Adb({"-s", "SER1", "forward", "--remove-all"}).rc, 0);
  EXPECT_EQ(Adb({"forward", "--list"}).out, "\n");
}

TEST_F(FakeAdb, KillServerDropsEveryForwardAndLeavesNothingBehind) {
  Fd device = UnixListen(dev_ + "/port-5110");
  ASSERT_EQ(Adb({"-s", "SER1", "forward", "tcp:16100", "tcp:5110"}).rc, 0);
  Fd pc = TcpConnect(kPortA);
  ASSERT_TRUE(pc);
  // Accepting on the device side proves the connection is spliced through before the kill, so both
  // ends can be checked for a close.
  Fd tablet = Accept(device);
  ASSERT_TRUE(tablet);
  pid_t pid = DaemonPid();
  ASSERT_GT(pid, 0);

  RunResult kill = Adb({"kill-server"});
  EXPECT_EQ(kill.rc, 0);
  EXPECT_EQ(kill.err, "");
  // kill-server may return before the process has exited, so the checks on the port and files
  // below wait for that.
  EXPECT_TRUE(WaitUntil([&] { return ProcessGone(pid); }));
  EXPECT_TRUE(SeesEof(pc));
  EXPECT_TRUE(SeesEof(tablet));
  EXPECT_FALSE(TcpConnect(kPortA));
  EXPECT_FALSE(fs::exists(home_ + "/daemon.sock"));
  EXPECT_FALSE(fs::exists(home_ + "/adb.pid"));

  // Starts a new daemon, and its empty listing shows that forwards live in the daemon and not in
  // the state folder.
  RunResult list = Adb({"forward", "--list"});
  EXPECT_EQ(list.out, "\n");
  EXPECT_NE(list.err.find("daemon started successfully"), std::string::npos);
}

// A daemon killed outright loses its forwards; the next command starts a fresh one.
TEST_F(FakeAdb, KilledDaemonLosesItsForwards) {
  ASSERT_EQ(Adb({"-s", "SER1", "forward", "tcp:16100", "tcp:5110"}).rc, 0);
  pid_t pid = DaemonPid();
  ASSERT_GT(pid, 0);
  // SIGKILL cannot be caught, so the daemon cleans up nothing and the next command must cope with
  // whatever it left in the state folder.
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  ASSERT_TRUE(WaitUntil([&] { return ProcessGone(pid); }));
  EXPECT_FALSE(TcpConnect(kPortA));
  RunResult list = Adb({"forward", "--list"});
  EXPECT_EQ(list.rc, 0);
  EXPECT_EQ(list.out, "\n");
  EXPECT_NE(DaemonPid(), pid);
}

// An unplugged device takes its forwards and open connections with it.
TEST_F(FakeAdb, DeviceLeavingTheListTakesItsForwards) {
  SetDevices("SER1\tdevice\t" + dev_ + "\nSER2\tdevice\t" + dev_ + "\n");
  Fd device = UnixListen(dev_ + "/port-5110");
  ASSERT_EQ(Adb({"-s", "SER1", "forward", "tcp:16100", "tcp:5110"}).rc, 0);
  ASSERT_EQ(Adb({"-s", "SER2", "forward", "tcp:16101", "tcp:5110"}).rc, 0);
  Fd pc = TcpConnect(kPortA);
  Fd tablet = Accept(device);
  ASSERT_TRUE(tablet);

  // No adb command runs between this change and the expected close, so the daemon has to notice
  // the new list by itself.
  SetDevices("SER2\tdevice\t" + dev_ + "\n");
  EXPECT_TRUE(SeesEof(pc));
  // Polled, because the listener may close a moment after the open connection does.
  EXPECT_TRUE(WaitUntil([&] { return !TcpConnect(kPortA); }));
  EXPECT_EQ(Adb({"forward", "--list"}).out, "SER2 tcp:16101 tcp:5110\n\n");
}

// A state folder too deep for the daemon's socket fails every verb with a text naming the path,
// instead of a daemon that never answers.
TEST_F(FakeAdb, StateFolderTooDeepForTheDaemonSocketIsSaidSo) {
  // A Unix socket path holds at most 107 bytes plus its terminator. 120 letters and "/daemon.sock"
  // (12) come to 132 before home_ is counted, while the folder name stays under the usual 255-byte
  // limit.
  const std::string deep = home_ + "/" + std::string(120, 'd');
  ASSERT_TRUE(fs::create_directory(deep));
  const std::string sock = deep + "/daemon.sock";
  // One verb starts the daemon outright, the other on demand; both must report the path.
  for (const char* verb : {"start-server", "devices"}) {
    RunResult r = adbtest::Run({adb_, verb}, {{"FAKE_ADB_HOME", deep}, {"ANDROID_ADB_SERVER_PORT", "15037"}});
    EXPECT_EQ(r.rc, 1) << verb;
    EXPECT_EQ(r.err, "adb: Unix socket path too long (" + std::to_string(sock.size()) + " bytes, at most 107): " +
                         sock + "\n")
        << verb;
  }
  EXPECT_FALSE(fs::exists(deep + "/adb.pid"));
}

TEST_F(FakeAdb, FaultsFailHangOrMuteTheNamedVerbAndCountDown) {
  StartServer();
  // Here 2 means two failures and * no limit, while the hang line delays one forward by at least a
  // second. "forward --remove" matches "remove", not "forward".
  WriteFileAtomic(home_ + "/faults", "fail devices 2\nfail remove *\nhang forward 1\n");
  for (int i = 0; i < 2; ++i) {
    RunResult r = Adb({"devices"});
    EXPECT_EQ(r.rc, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err, "");
  }
  EXPECT_EQ(Adb({"devices"}).rc, 0);

  auto start = Clock::now();
  RunResult hung = Adb({"-s", "SER1", "forward", "tcp:16100", "tcp:5110"});
  // Only a lower bound, so a slow machine cannot fail the test. The delayed command must still
  // finish its work.
  EXPECT_GE(Clock::now() - start, std::chrono::seconds(1));
  EXPECT_EQ(hung.rc, 0);
  EXPECT_EQ(hung.out, "16100\n");

  // Three failures in a row show that * does not count down. The forward survives them, as the
  // listing below confirms.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Adb({"-s", "SER1", "forward", "--remove", "tcp:16100"}).rc, 1);
  // Spent lines are dropped from the file; only the unlimited one is left.
  EXPECT_EQ(ReadFile(home_ + "/faults"), "fail remove *\n");
  // Without a number the fault applies once, so the kill-server in TearDown works again.
  WriteFileAtomic(home_ + "/faults", "fail kill-server\n");
  EXPECT_EQ(Adb({"kill-server"}).rc, 1);
  EXPECT_EQ(Adb({"forward", "--list"}).out, "SER1 tcp:16100 tcp:5110\n\n");

  // A muted command does its work; only its output is lost.
  WriteFileAtomic(home_ + "/faults", "mute forward\n");
  RunResult muted = Adb({"-s", "SER1", "forward", "tcp:16102", "tcp:5112"});
  EXPECT_EQ(muted.rc, 0);
  EXPECT_EQ(muted.out, "");
  EXPECT_EQ(Adb({"forward", "--list"}).out, "SER1 tcp:16100 tcp:5110\nSER1 tcp:16102 tcp:5112\n\n");
  EXPECT_EQ(ReadFile(home_ + "/faults"), "");
}

// Serials come from devices: the log shows each argument whole, with \ TAB LF escaped, and the
// serial reaches the daemon as one argument.
TEST_F(FakeAdb, ArgvLogKeepsEachArgumentWhole) {
  // Through a shell this serial would run "touch x"; the last check looks for that file in the
  // working directory.
  const std::string serial = "a;touch x $(id)";
  SetDevices(serial + "\tdevice\t" + dev_ + "\n");
  ASSERT_EQ(Adb({"-s", serial, "forward", "tcp:16100", "tcp:5110"}).rc, 0);
  Adb({"devices", "tab\there", "back\\slash\nline"});
  // Tabs separate arguments and a newline ends a command, hence the escapes: a real tab in "tab
  // here" is logged as backslash and t. The log has just two lines because SetUp runs no adb
  // command and the listing comes later.
  EXPECT_EQ(ReadFile(home_ + "/argv.log"),
            "-s\ta;touch x $(id)\tforward\ttcp:16100\ttcp:5110\n"
            "devices\ttab\\there\tback\\\\slash\\nline\n");
  EXPECT_EQ(Adb({"forward", "--list"}).out, serial + " tcp:16100 tcp:5110\n\n");
  EXPECT_FALSE(fs::exists("x"));
}

}  // namespace
