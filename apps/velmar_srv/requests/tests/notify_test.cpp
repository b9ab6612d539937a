// The tablet's notifications and its protocol version.
#include "request_test_util.h"
#include "srv_request_state.h"

namespace {

// Feeds hand-built notification and connection-check packets to SrvRequestMembers and checks the
// returned result, the members left behind and the captured log. The Notify helper makes the
// header and payload agree, then calls ReadNotification, which reports its result code and the
// pause or resume wanted by a page change. The page and port tables run one case per test on a new
// members object, so no state passes from case to case. Two tests keep one object over several
// calls on purpose, since they check what an earlier call left behind.
SrvNotiOutcome Notify(SrvRequestMembers& members, uint16_t minor, const std::vector<uint8_t>& payload,
                      bool running = true) {
  // The length is taken from the payload, so a wrong-length case is made by giving more or fewer
  // bytes; header and buffer never disagree here.
  const VELMAR_HEADER header = Header(VELMAR_MAJOR_NOTIFICATION, minor, static_cast<uint32_t>(payload.size()));
  // An empty vector is passed as a null pointer, so NoPayload also shows that a length of 0 is
  // refused without a buffer.
  return members.ReadNotification(&header, payload.empty() ? nullptr : payload.data(), running);
}

std::vector<uint8_t> U32(uint32_t value) { return BytesOf(value); }

struct PageCase {
  const char* name;
  // GoogleTest finds this friend by argument lookup and prints the case's name; without it a
  // failure would dump the struct's raw bytes.
  friend void PrintTo(const PageCase& c, std::ostream* os) { *os << c.name; }
  // The page stored before the notification arrives; page below is the one expected to be stored
  // afterwards.
  int from;
  std::vector<uint8_t> payload;
  // Whether the data threads run. When false the page still changes, but neither suspend nor
  // resume may be asked for.
  bool running;
  int result;
  int page;
  bool suspend;
  bool resume;
  const char* logLine;
};

class ViewChanged : public LogTest, public ::testing::WithParamInterface<PageCase> {};

TEST_P(ViewChanged, Page) {
  const PageCase& c = GetParam();
  SrvRequestMembers members;
  // Set directly, so a case can begin on any page without depending on earlier notifications.
  members.m_DeviceScreenNum = c.from;
  const SrvNotiOutcome outcome = Notify(members, VELMAR_NOTIFICATION_VIEW_CHANGED, c.payload, c.running);
  EXPECT_EQ(outcome.result, c.result);
  EXPECT_EQ(members.m_DeviceScreenNum, c.page);
  EXPECT_EQ(outcome.page.suspend, c.suspend);
  EXPECT_EQ(outcome.page.resume, c.resume);
  EXPECT_TRUE(LogHas(c.logLine)) << CapturedLogText();
}

// Page 1 is the display page: leaving it suspends (1 to 0, 1 to 2), entering it resumes (0 to 1, 2
// to 1), and moves between 0 and 2 do neither. An equal or refused page still returns 0 but leaves
// the stored page alone, while a length other than 4 returns 3. The page is logged as a signed
// number, which is why 0xFFFFFFFF shows up as -1.
INSTANTIATE_TEST_SUITE_P(
    Pages, ViewChanged,
    ::testing::Values(
        PageCase{"Equal", 1, U32(1), true, 0, 1, false, false, "Error : Receive Current Screen Number is equal.\n"},
        PageCase{"Page3Refused", 1, U32(3), true, 0, 1, false, false, "Error : SCREEN_NUMBER is wrong.\n"},
        PageCase{"Page3FromMainRefused", 0, U32(3), true, 0, 0, false, false, "received ScreenNum = 3.\n"},
        PageCase{"HugePageRefused", 1, U32(0xFFFFFFFF), false, 0, 1, false, false, "received ScreenNum = -1.\n"},
        PageCase{"MainToOther", 0, U32(2), true, 0, 2, false, false,
                 "[ThreadController]m_DeviceScreenNum = 0 , received ScreenNum = 2.\n"},
        PageCase{"OtherToMain", 2, U32(0), true, 0, 0, false, false, ""},
        PageCase{"DisplayToMain", 1, U32(0), true, 0, 0, true, false, "SCREEN_NUMBER is MainPage. Thread is suspended.\n"},
        PageCase{"DisplayToOther", 1, U32(2), true, 0, 2, true, false, "Thread is suspended.\n"},
        PageCase{"MainToDisplay", 0, U32(1), true, 0, 1, false, true, "SCREEN_NUMBER is Display Page. Thread is Resumed.\n"},
        PageCase{"OtherToDisplay", 2, U32(1), true, 0, 1, false, true, "Thread is Resumed.\n"},
        PageCase{"ThreadsNotRunning", 1, U32(0), false, 0, 0, false, false, "Warnnig : Data Thread didn't start.\n"},
        PageCase{"ThreadsNotRunningBack", 0, U32(1), false, 0, 1, false, false, "Warnnig : Data Thread didn't start.\n"},
        PageCase{"Length3", 1, {0, 0, 0}, true, 3, 1, false, false,
                 "Error : packet's Data Length is not sizeof(SCREEN_NUMBER).\n"},
        PageCase{"Length5", 1, {0, 0, 0, 0, 0}, true, 3, 1, false, false, "Data Length = 5\n\n"},
        PageCase{"NoPayload", 1, {}, true, 3, 1, false, false, "Data Length = 0\n\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// Each suspend is matched by one resume: the threads are paused only when the page leaves the
// display page and go on only when it comes back.
TEST_F(LogTest, SuspendsAndResumesAlternate) {
  SrvRequestMembers members;
  int paused = 0;
  // The counts only work out if a new members object starts on page 1: 0 suspends, 2 and 0 do
  // nothing, 1 resumes, the second 1 is equal, 2 suspends, 3 is refused, 1 resumes, 0 suspends and
  // the last 1 resumes.
  for (uint32_t page : {0u, 2u, 0u, 1u, 1u, 2u, 3u, 1u, 0u, 1u}) {
    const SrvPageChange change = members.ChangePage(page, true);
    // The old value is compared before the increment, so a second suspend without a resume between
    // would see 1 and fail.
    if (change.suspend) EXPECT_EQ(paused++, 0) << page;
    if (change.resume) EXPECT_EQ(paused--, 1) << page;
  }
  EXPECT_EQ(paused, 0);
  EXPECT_EQ(members.m_DeviceScreenNum, 1);
}

TEST_F(LogTest, ClientQueueCount) {
  SrvRequestMembers members;
  EXPECT_EQ(Notify(members, VELMAR_NOTIFICATION_CLIENT_QUEUE_CNT, U32(7)).result, 0);
  EXPECT_EQ(members.m_nClientQueueCount.load(), 7);
  // Fewer than four bytes: ignored.
  EXPECT_EQ(Notify(members, VELMAR_NOTIFICATION_CLIENT_QUEUE_CNT, {9, 0}).result, 3);
  // Still 7: a payload that is too short must not store part of its value, such as the 9 it begins
  // with.
  EXPECT_EQ(members.m_nClientQueueCount.load(), 7);
  EXPECT_EQ(Notify(members, VELMAR_NOTIFICATION_CLIENT_QUEUE_CNT, {}).result, 3);
  EXPECT_EQ(members.m_nClientQueueCount.load(), 7);
  // Longer: one 32-bit value.
  EXPECT_EQ(Notify(members, VELMAR_NOTIFICATION_CLIENT_QUEUE_CNT, {3, 0, 0, 0, 5, 5}).result, 0);
  // The first four bytes, 03 00 00 00, give 3 in little-endian order; the two trailing 5s play no
  // part.
  EXPECT_EQ(members.m_nClientQueueCount.load(), 3);
}

struct PortCase {
  const char* name;
  friend void PrintTo(const PortCase& c, std::ostream* os) { *os << c.name; }
  uint16_t minor;
  std::vector<uint8_t> payload;
  int result;
  // Both flags are checked in every case, so raising the wrong one fails as surely as raising
  // none.
  bool dataReconnect;
  bool cursorReconnect;
  const char* logLine;
};

// Gives the record's bytes with the port first and the type second.
std::vector<uint8_t> PortInfo(uint32_t port, uint32_t type) { return BytesOf(SRV_PORT_NOTIFY_INFO{port, type}); }

class PortNotification : public LogTest, public ::testing::WithParamInterface<PortCase> {};

TEST_P(PortNotification, Flags) {
  const PortCase& c = GetParam();
  SrvRequestMembers members;
  EXPECT_EQ(Notify(members, c.minor, c.payload).result, c.result);
  EXPECT_EQ(members.m_bDataReconnect.load(), c.dataReconnect);
  EXPECT_EQ(members.m_bCursorReconnect.load(), c.cursorReconnect);
  EXPECT_TRUE(LogHas(c.logLine)) << CapturedLogText();
}

// The type selects the flag: 3 raises the data flag, 6 the cursor flag, and 4 raises neither yet
// still returns 0. Lengths 7 and 9 return 3 with both flags down, even though the 9 bytes begin
// with a type of 6 that would otherwise raise the cursor flag.
INSTANTIATE_TEST_SUITE_P(
    Ports, PortNotification,
    ::testing::Values(
        PortCase{"NoDataOnData", VELMAR_NOTIFICATION_PORT_NO_DATA, PortInfo(5113, 3), 0, true, false,
                 "[CVelmar_SrvDlg::PacketParser_Noti] port: 5113, type: 3\n"},
        PortCase{"NoDataOnCursor", VELMAR_NOTIFICATION_PORT_NO_DATA, PortInfo(5116, 6), 0, false, true,
                 "minor_type == VELMAR_NOTIFICATION_PORT_NO_DATA\n"},
        PortCase{"NoDataOnSoundOnlyLogs", VELMAR_NOTIFICATION_PORT_NO_DATA, PortInfo(5114, 4), 0, false, false,
                 "[CVelmar_SrvDlg::PacketParser_Noti] type: 4 not supported\n"},
        PortCase{"InvalidDataOnData", VELMAR_NOTIFICATION_PORT_INVALID_DATA, PortInfo(5113, 3), 0, true, false,
                 "minor_type == VELMAR_NOTIFICATION_PORT_INVALID_DATA\n"},
        PortCase{"InvalidDataOnCursor", VELMAR_NOTIFICATION_PORT_INVALID_DATA, PortInfo(5116, 6), 0, false, true, ""},
        PortCase{"Length7", VELMAR_NOTIFICATION_PORT_NO_DATA, {3, 0, 0, 0, 3, 0, 0}, 3, false, false,
                 "invalid packet length, message_length: 7\n"},
        PortCase{"Length9", VELMAR_NOTIFICATION_PORT_INVALID_DATA, {3, 0, 0, 0, 6, 0, 0, 0, 0}, 3, false, false,
                 "invalid packet length, message_length: 9\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(LogTest, OtherNotificationsAreIgnored) {
  SrvRequestMembers members;
  // Known and unknown minors alike return 3, the same code as a bad length, so the result alone
  // does not tell the two apart.
  for (uint16_t minor : {uint16_t{VELMAR_NOTIFICATION_MINIMIZED}, uint16_t{VELMAR_NOTIFICATION_SRV_CHECKCONNECTION},
                         uint16_t{VELMAR_NOTIFICATION_CURSOR_ENTERED}, uint16_t{10}, uint16_t{0xFFFF}})
    EXPECT_EQ(Notify(members, minor, U32(1)).result, 3) << minor;
  // A null header is refused with 3 and logged, not read.
  EXPECT_EQ(members.ReadNotification(nullptr, nullptr, true).result, 3);
  EXPECT_TRUE(LogHas("[CVelmar_SrvDlg::PacketParser_Noti] error: packetHeader: "));
}

// ---------------------------------------------------------------------------------------------
// CHKCONNECTION

TEST_F(LogTest, ProtocolVersions) {
  struct {
    uint16_t version;
    SrvClientVersion result;
    bool refused;
    const char* logLine;
  } cases[] = {
      {0x0201, SrvClientVersion::Same, false, ""},
      {0x0202, SrvClientVersion::ClientNewer, true, "[CVelmar_SrvDlg::CheckConnection_Req] ERROR : Client Protocol ver is high.\n"},
      {0x0301, SrvClientVersion::ClientNewer, true, "Client Protocol ver is high"},
      {0x0200, SrvClientVersion::ClientOlder, true, "[CVelmar_SrvDlg::CheckConnection_Req] ERROR : Server Protocol ver is high.\n"},
      {0x0000, SrvClientVersion::ClientOlder, true, "Server Protocol ver is high"},
  };
  for (const auto& c : cases) {
    // SetUp clears the log once per test, not once per loop pass; without this the empty-log check
    // for an equal version could see lines of another case.
    ClearCapturedLog();
    SrvRequestMembers members;
    // Set beforehand so the check below can show that a refused version leaves the connection flag
    // as it was.
    members.m_bConnected = true;
    const VELMAR_HEADER header = Header(VELMAR_MAJOR_REQUEST, VELMAR_MINOR_CHKCONNECTION, 0, c.version);
    EXPECT_EQ(members.CheckConnectionVersion(&header), c.result) << c.version;
    EXPECT_EQ(members.m_bClientRefused, c.refused) << c.version;
    EXPECT_TRUE(members.m_bConnected) << "the connection stays";
    EXPECT_TRUE(LogHas(c.logLine)) << c.version;
    if (!c.refused) EXPECT_TRUE(CapturedLog().empty());
  }
  SrvRequestMembers members;
  // With no header there is no version to compare: the answer is Ignored and the client is not
  // marked as refused.
  EXPECT_EQ(members.CheckConnectionVersion(nullptr), SrvClientVersion::Ignored);
  EXPECT_FALSE(members.m_bClientRefused);
}

}  // namespace
