// The whole adb road in the running core: scan, client, monitor, control connection through a
// forward, a port request, shutdown. The tablet is the test's own Unix listeners.
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "adb_test_util.h"
#include "core_test_util.h"
#include "process/process.h"
#include "zelnorcore.h"
#include "zelnorcore_client.h"
#include "zelnorcore_global.h"

namespace {

namespace proc = zelnor::platform::process;
using namespace std::chrono_literals;
using adb_test::Eventually;
using adb_test::ReadAll;
using adb_test::RunAdb;
using adb_test::UnixListener;

class AdbChain : public adb_test::FakeAdbTest {
 protected:
  void SetUp() override {
    FakeAdbTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    adb_test::WriteAtomically(home_ + "/devices.conf", serial_ + "\tdevice\t" + tablet_ + "\n");
    core_test::WithoutHelperService();
  }
  void StartCore() {
    ASSERT_EQ(ZelnorCore_Startup(), 0);
    started_ = true;
  }
  void TearDown() override {
    if (started_) ZelnorCore_Cleanup();
    if (home_.empty()) return;
    adb_test::StopFakeAdb(fake_);
  }
  int CountInLog(const std::string& text) {
    int n = 0;
    std::istringstream in(ReadAll(home_ + "/argv.log"));
    for (std::string line; std::getline(in, line);) n += line.find(text) != std::string::npos;
    return n;
  }

  const std::string serial_ = "CHAIN0001";
  bool started_ = false;
};

// A control connect that fails (the forward led nowhere) removes the client; the scan lists
// again at once and the tablet gets a new client and its control connection, with no USB event.
TEST_F(AdbChain, FailedControlConnectGetsANewClientWithoutAUsbEvent) {
  // The first control forward "succeeds" without forwarding; everything else is the fake adb.
  const std::string wrapper = home_ + "/adb";
  adb_test::WriteAtomically(wrapper,
                            "#!/bin/sh\n"
                            "case \"$*\" in\n"
                            "  *' forward tcp:'*' tcp:5110')\n"
                            "    if mkdir \"$FAKE_ADB_HOME/dropped\" 2>/dev/null; then exit 0; fi ;;\n"
                            "esac\n"
                            "exec \"" + fake_ + "\" \"$@\"\n");
  ASSERT_EQ(chmod(wrapper.c_str(), 0755), 0);
  setenv("ZELNOR_ADB", wrapper.c_str(), 1);
  UnixListener control(tablet_ + "/port-5110");
  ASSERT_TRUE(control.ok()) << control.error();

  StartCore();
  const int tablet = control.Accept(60000);
  ASSERT_GE(tablet, 0) << "the tablet never got its control connection";
  close(tablet);
  EXPECT_EQ(access((home_ + "/dropped").c_str(), F_OK), 0) << "the first forward was never asked for";
  // The fake saw only the second control forward.
  EXPECT_EQ(CountInLog("tcp:5110"), 1);
}

// A tablet that waits for its user's consent is served once it allows debugging, with no USB
// event: the scan keeps listing while a device is unauthorized.
TEST_F(AdbChain, UnauthorizedTabletIsServedOnceAllowed) {
  adb_test::WriteAtomically(home_ + "/devices.conf", serial_ + "\tunauthorized\t" + tablet_ + "\n");
  UnixListener control(tablet_ + "/port-5110");
  ASSERT_TRUE(control.ok()) << control.error();
  StartCore();
  ASSERT_TRUE(Eventually([&] { return CountInLog("devices") >= 2; })) << "the scan never listed twice";
  EXPECT_EQ(CountInLog("forward"), 0) << "an unauthorized device was forwarded to";

  adb_test::WriteAtomically(home_ + "/devices.conf", serial_ + "\tdevice\t" + tablet_ + "\n");
  const int tablet = control.Accept(60000);
  ASSERT_GE(tablet, 0) << "the allowed tablet never got its control connection";
  close(tablet);
}

// Every forward goes when the core shuts down: the control connection's and the ports'.
TEST_F(AdbChain, NoForwardIsLeftAfterShutdown) {
  UnixListener control(tablet_ + "/port-5110"), port(tablet_ + "/port-5112");
  ASSERT_TRUE(control.ok()) << control.error();
  ASSERT_TRUE(port.ok()) << port.error();
  StartCore();
  const int tablet = control.Accept(60000);
  ASSERT_GE(tablet, 0) << "no control connection";
  // The tablet asks for its CONTROL port on 5112.
  const uint8_t request[] = {0x01, 0x02, 0x02, 0x00, 0x0B, 0x00, 0x08, 0x00, 0x00, 0x00,
                             0xF8, 0x13, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00};
  ASSERT_EQ(write(tablet, request, sizeof request), static_cast<ssize_t>(sizeof request));
  const int controlPort = port.Accept(60000);
  EXPECT_GE(controlPort, 0) << "the port request was not served";
  EXPECT_TRUE(Eventually([&] { return Forwards().size() == 2; })) << ::testing::PrintToString(Forwards());

  ZelnorCore_Cleanup();
  started_ = false;
  EXPECT_THAT(Forwards(), ::testing::IsEmpty());
  if (controlPort >= 0) close(controlPort);
  close(tablet);
}

}  // namespace
