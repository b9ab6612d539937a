// The program's end: CloseProgram's order, and the helper service's procedure, restarted at
// start and stopped at the end (the real nxvdrsvc).
#include <chrono>
#include <cstdlib>
#include <fstream>

#include "net/net.h"
#include "scoped_env.h"
#include "service/service.h"
#include "service_peer.h"
#include "srv_window_fixture.h"

namespace {

using srv_test::IndexOf;
using srv_test::LogLines;
using srv_test::ServerWindow;

TEST_F(ServerWindow, HelperServiceProcedureRestartsAtStartAndStopsAtTheEnd) {
  zelnor_test::ScopedEnv real("ZELNOR_SERVICE", "real");
  nxvdrsvc_peer::ServiceProcess service;
  // The peer has to run before StartWindow, because the first requests reach it while the window
  // starts.
  ASSERT_TRUE(service.Start());
  StartWindow();
  EndWindow();
  const auto history = service.History();
  // Fatal, because the lines below index three entries and a shorter history would be read past
  // its end.
  ASSERT_EQ(history.size(), 3u);
  EXPECT_EQ(history[0].code, 129u);
  EXPECT_EQ(history[1].code, 128u);
  EXPECT_EQ(history[2].code, 129u);
  // Only a lower bound on the pause between the first two requests, so a slow machine can't fail
  // it.
  EXPECT_GE(history[1].when - history[0].when, std::chrono::milliseconds(500));
}

// Without the helper service the server starts and ends all the same; the log says why nothing
// was sent.
TEST_F(ServerWindow, MissingHelperServiceIsLoggedOnly) {
  zelnor::platform::SimServiceConfigure({.installed = false, .running = false});
  // The log may already hold lines from earlier, so the searches below begin at this count.
  const size_t before = LogLines().size();
  StartWindow();
  EndWindow();
  // The simulated service's state belongs to no object that would restore it, so the defaults are
  // put back by hand for later tests.
  zelnor::platform::SimServiceConfigure({});
  const std::vector<std::string> lines = LogLines();
  // 1060 is Windows' error for a service that does not exist.
  EXPECT_EQ(srv_test::LinesWith(lines, "OpenService failed, lastError: 1060", before).size(), 2u);
  EXPECT_TRUE(srv_test::LinesWith(lines, "Procedure started", before).empty());
  EXPECT_FALSE(srv_test::LinesWith(lines, "[CVelmar_SrvDlg::CloseProgram] <==", before).empty());
}

TEST_F(ServerWindow, CloseProgramRunsItsStepsInOrder) {
  StartWindow();
  EndWindow();
  const std::vector<std::string> lines = LogLines();
  const size_t start = IndexOf(lines, "[CVelmar_SrvDlg::CloseProgram] ==>");
  ASSERT_LT(start, lines.size());
  size_t at = start;
  // The control listening socket comes up twice: Close_Socket closes it, and the later
  // Close_ListenSocket call finds its handle already null. Both lines are expected.
  for (const char* step :
       {"[CVelmar_SrvDlg::StopThread_Broadcast] thread closed", "[CVelmar_SrvDlg::Stop_Thread] ==>",
        "[CVelmar_SrvDlg::Stop_Thread] IP Update Thread is Stopped.",
        "[CVelmar_SrvDlg::Stop_Thread] <==", "[CVelmar_SrvDlg::Close_Socket] ==>",
        "[CVelmar_SrvDlg::Close_ListenSocket] [Close_ListenSocket]Close Control Listen Socket.",
        "[CVelmar_SrvDlg::Close_Socket] <==", "[CVelmar_SrvDlg::Close_ListenSocket] ==>",
        "[Close_ListenSocket]Control Listen Socket Handle is Null.",
        "[CVelmar_SrvDlg::StopNXVdrProc] Procedure stopped", "[CVelmar_SrvDlg::CloseProgram] <=="}) {
    // Searching from at + 1 makes each step come strictly after the one before, while other lines
    // may lie between. With a step found at 43, the next search begins at 44.
    const size_t next = IndexOf(lines, step, at + 1);
    ASSERT_LT(next, lines.size()) << "missing after line " << at << ": " << step;
    at = next;
  }
}

// Stopping a thread that never ran, or one already stopped, only logs.
TEST_F(ServerWindow, StoppingAThreadNotRunningOnlyLogs) {
  StartWindow();
  // Counted after StartWindow, so stops logged during the window's own start stay out of the
  // totals.
  const size_t before = LogLines().size();
  dlg_->StopThread_CheckConnection();
  dlg_->StopThread_CheckConnection();
  dlg_->StartThread_CheckConnection();
  dlg_->StopThread_CheckConnection();
  dlg_->StopThread_CheckConnection();
  const std::vector<std::string> lines = LogLines();
  // Twice before the start, once in the start (it stops first), once after the stop.
  EXPECT_EQ(srv_test::LinesWith(
                lines, "[CVelmar_SrvDlg::StopThread_CheckConnection] thread not started or already closed", before)
                .size(),
            4u);
  // Of the four explicit stops, only the one right after the start finds a running thread.
  EXPECT_EQ(srv_test::LinesWith(lines, "[CVelmar_SrvDlg::StopThread_CheckConnection] thread closed", before).size(),
            1u);
  EXPECT_TRUE(srv_test::LinesWith(lines, "terminate it", before).empty());
}

// The network state: the connected test, and the configured address when there is one (never
// a fixed public one).
struct NetworkCase {
  // Becomes the test's name suffix, so it must be unique and hold only characters GoogleTest
  // accepts there.
  const char* name;
  bool connected;
  // "PAGE" stands for the path of the file the test writes.
  const char* url;  // $ZELNOR_SRV_CHECK_URL; nullptr: unset
  bool reachable;
};

// ServerWindow already brings the ::testing::Test base; TestWithParam would add a second one.
class NetworkStatus : public ServerWindow, public ::testing::WithParamInterface<NetworkCase> {};

TEST_P(NetworkStatus, FollowsTheConnectedTestAndTheConfiguredAddress) {
  const NetworkCase& c = GetParam();
  const char* sandbox = std::getenv("ZELNOR_TEST_SANDBOX");
  const std::string page = std::string(sandbox ? sandbox : "/tmp") + "/reachable.txt";
  // The temporary stream closes at the end of this statement, so the text is on disk before the
  // window starts.
  std::ofstream(page) << "ok";
  std::string url = c.url ? c.url : "";
  if (url == "PAGE") url = page;
  // A null url must stay null here, since the string built above would turn "unset" into "set but
  // empty".
  zelnor_test::ScopedEnv env("ZELNOR_SRV_CHECK_URL", c.url ? url.c_str() : nullptr);
  zelnor::platform::net::SetSimConnected(c.connected);
  StartWindow();
  // Read without waiting, so the flag has to be settled by the time StartWindow returns.
  EXPECT_EQ(dlg_->m_fInternetConnectionAvailable != 0, c.reachable);
  zelnor::platform::net::SetSimConnected(false);
}

// The last case expects false although its page exists: without a connection, a reachable address
// doesn't count.
INSTANTIATE_TEST_SUITE_P(
    Cases, NetworkStatus,
    ::testing::Values(NetworkCase{"NoAddressConnected", true, nullptr, true},
                      NetworkCase{"NoAddressNotConnected", false, nullptr, false},
                      NetworkCase{"AddressAnswers", true, "PAGE", true},
                      NetworkCase{"AddressDoesNotAnswer", true, "http://127.0.0.1:1/", false},
                      NetworkCase{"NotConnectedAddressUnasked", false, "PAGE", false}),
    [](const auto& info) { return std::string(info.param.name); });

// A disconnect while the program closes changes nothing.
TEST_F(ServerWindow, DisconnectWhileClosingDoesNothing) {
  StartWindow();
  dlg_->CloseProgram();
  const size_t before = LogLines().size();
  dlg_->OnClose();
  const std::vector<std::string> lines = LogLines();
  // Exactly three new lines: with 60 before, they are 60 to 62, and the one checked next is 61.
  ASSERT_EQ(lines.size(), before + 3);
  EXPECT_NE(lines[before + 1].find("m_fCloseProgram: 1"), std::string::npos);
  // An ordinary disconnect opens the listening sockets again; during closing they must stay shut.
  EXPECT_FALSE(dlg_->m_Socket_Listen_Con.IsOpen());
}

}  // namespace
