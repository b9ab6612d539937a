// tablet_sim --usb as run.sh runs it: progress lines, the session on the USB connections, the
// tablet limit, and the socket files gone whichever way the program ends.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "fake_pc.h"
#include "program_run.h"
#include "usb_pc.h"

// Runs the built program as a child process and judges it by its exit status, its output and the
// sockets left in its folder. Where a PC is needed, a Script plays it through UsbPc while
// RunProgram waits for the program to end; the two sides meet at the socket files in the
// TempFolder. The block around them ends the Script before its results are checked.
extern char** environ;

namespace {

using fake_pc::Script;
using tablet_sim_test::ProgramRun;
using tablet_sim_test::RunProgram;
using usb_pc::Request;
using usb_pc::TempFolder;
using usb_pc::UsbPc;

// The added newline pins the end of a line, so keepalives=2 does not match keepalives=20; the
// start and the order of the lines stay unchecked.
void ExpectLines(const std::string& output, const std::vector<std::string>& lines) {
  for (const std::string& line : lines) {
    EXPECT_NE(output.find(line + "\n"), std::string::npos) << line << "\n" << output;
  }
}

TEST(UsbCli, ServesThePortsAndRunsTheSessionAsAUsbTablet) {
  TempFolder folder;
  UsbPc pc(folder.Path());
  uint32_t certificationType = 99;
  ProgramRun run;
  {
    Script script([&] {
      // A failed ASSERT leaves just the lambda, so the checks after the block still run. The long
      // wait covers the program's start, before port-5110 accepts connections.
      ASSERT_TRUE(pc.ConnectControl(20000));
      ASSERT_TRUE(pc.SendKeepAlive());
      // One round for each default port: 5112, 5113, 5115 and 5116. The keep-alives before and
      // after make up the two that keepalives:2 reports.
      for (int i = 0; i < 4; ++i) ASSERT_TRUE(pc.Serve());
      ASSERT_TRUE(pc.SendKeepAlive());
      const int control = pc.Port(5112);
      VELMAR_HEADER header;
      std::vector<uint8_t> payload;
      ASSERT_TRUE(fake_pc::ReadPacket(control, &header, &payload, 20000));
      ASSERT_EQ(header.minor_type, VELMAR_MINOR_CONFIRMATION);
      ASSERT_GE(payload.size(), 4u);
      certificationType = VelmarLoad<uint32_t>(payload.data());
      const VELMAR_RESPONSE_RESULT ok{1, 0};
      ASSERT_TRUE(fake_pc::WriteAll(
          control, VelmarBuildPacket(VELMAR_MAJOR_RESPONSE, VELMAR_MINOR_CONFIRMATION,
                                     std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(&ok), sizeof ok))));
      // stop: the tablet ends its side of each connection; the PC closes its own.
      for (uint16_t port : {5112, 5113, 5115, 5116}) {
        // Outcome 0 is the end of the stream. Shutting down just the write side leaves the
        // descriptor open for UsbPc's destructor to close.
        EXPECT_EQ(fake_pc::NextReadOutcome(pc.Port(port), 20000), 0) << port;
        shutdown(pc.Port(port), SHUT_WR);
      }
    });
    run = RunProgram("--usb " + folder.Path() + " --timeout 20000 --steps connect,confirm,keepalives:2,stop");
  }
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_EQ(certificationType, static_cast<uint32_t>(VELMAR_CERTIFICATION_TYPE_USB));
  ExpectLines(run.output, {"tablet_sim: usb: control connected", "tablet_sim: usb: port CONTROL 5112 connected",
                           "tablet_sim: usb: port DATA 5113 connected", "tablet_sim: usb: port HID 5115 connected",
                           "tablet_sim: usb: port CURSOR 5116 connected", "tablet_sim: usb: READY",
                           "tablet_sim: connect: ok: control, data, hid, cursor over USB (" + folder.Path() + ")",
                           "tablet_sim: confirm: ok: usb, result 1, error 0",
                           "tablet_sim: keepalives:2: ok: 2 keep-alives", "tablet_sim: usb: keepalives=2",
                           "tablet_sim: all 4 steps passed"});
  EXPECT_TRUE(folder.Sockets().empty());
}

TEST(UsbCli, TabletLimitIsReportedAndEndsTheRun) {
  TempFolder folder;
  UsbPc pc(folder.Path());
  ProgramRun run;
  {
    Script script([&] {
      ASSERT_TRUE(pc.ConnectControl(20000));
      Request request;
      ASSERT_TRUE(pc.ReadRequest(&request, 20000));
      // Refused without a connection to the port: connect fails, the run exits with 1 and confirm
      // must not start.
      ASSERT_TRUE(pc.Answer(0, VELMAR_ERROR_OTHER_DEVICE_CONNECTED));
      // Also holds if the program ends within the 300 ms, as QuietFor counts a closed connection
      // as quiet.
      EXPECT_TRUE(pc.QuietFor(300)) << "nothing more is asked";
    });
    run = RunProgram("--usb " + folder.Path() + " --usb-ports HID --timeout 20000 --steps connect,confirm");
  }
  EXPECT_EQ(run.status, 1) << run.output;
  ExpectLines(run.output,
              {"tablet_sim: usb: the PC's tablet limit is reached (result 0, error 9): port HID 5115 refused",
               "tablet_sim: connect: FAILED: UsbLink::ConnectPorts: the PC serves no more tablets"});
  EXPECT_EQ(run.output.find("tablet_sim: confirm"), std::string::npos) << run.output;
  EXPECT_TRUE(folder.Sockets().empty());
}

struct BadLineCase {
  const char* arguments;
  const char* text;
};

TEST(UsbCli, BadCommandLines) {
  // A repeated port, an unknown name, a zero wait and a missing folder; status 2 sets them apart
  // from a failed step's 1.
  const BadLineCase cases[] = {
      {"--usb /tmp/x --usb-ports CONTROL,SOUND,CONTROL", "bad port list 'CONTROL,SOUND,CONTROL'"},
      {"--usb /tmp/x --usb-ports usbc", "bad port list 'usbc'"},
      {"--usb /tmp/x --usb-wait 0", "usage:"},
      {"--usb", "usage:"},
  };
  for (const BadLineCase& c : cases) {
    const ProgramRun run = RunProgram(c.arguments);
    EXPECT_EQ(run.status, 2) << c.arguments << "\n" << run.output;
    EXPECT_NE(run.output.find(c.text), std::string::npos) << c.arguments << "\n" << run.output;
  }
}

// Without a PC the connect step waits --usb-wait; a signal in the meantime still removes the
// socket file.
TEST(UsbCli, SocketFileGoesOnTimeoutAndOnSignal) {
  TempFolder folder;
  const ProgramRun waited = RunProgram("--usb " + folder.Path() + " --usb-wait 200");
  EXPECT_EQ(waited.status, 1) << waited.output;
  EXPECT_NE(waited.output.find("tablet_sim: connect: FAILED: UsbLink::ConnectPorts: the PC did not connect to " +
                               folder.Path() + "/port-5110 within 200 ms"),
            std::string::npos)
      << waited.output;
  EXPECT_TRUE(folder.Sockets().empty());

  const char* bin = std::getenv("ZELNOR_BIN_DIR");
  const std::string program = std::string(bin ? bin : ".") + "/tablet_sim";
  const std::string path = folder.Path();
  // The 600000 ms wait outlasts the poll below, so the program does not time out before the
  // signal.
  const char* argv[] = {program.c_str(), "--usb", path.c_str(), "--usb-wait", "600000", nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  ASSERT_EQ(posix_spawn(&pid, program.c_str(), &actions, nullptr, const_cast<char**>(argv), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  bool listening = false;
  // Up to 2000 tries 10 ms apart, about 20 s. A signal sent before the socket file exists would
  // prove nothing about its removal.
  for (int i = 0; i < 2000 && !listening; ++i) {
    listening = folder.Sockets() == std::vector<std::string>{"port-5110"};
    if (!listening) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Not an ASSERT: returning here would skip the kill and the waitpid and leave the child running.
  EXPECT_TRUE(listening);
  kill(pid, SIGTERM);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // The program has to die of SIGTERM itself; cleaning up and then exiting with a code would fail
  // here.
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
  EXPECT_TRUE(folder.Sockets().empty());
}

}  // namespace
