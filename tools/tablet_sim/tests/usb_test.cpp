// The tablet on a USB cable against a stand-in for the PC's transport: the port requests byte
// for byte and one at a time, the answers, the control connection coming and going, the
// keep-alives, and the socket files.
#include "tablet_sim_usb.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <ostream>
#include <thread>

#include "fake_pc.h"
#include "usb_pc.h"

namespace {

using namespace tablet_sim;
using fake_pc::LogSink;
using fake_pc::Script;
using usb_pc::Request;
using usb_pc::TempFolder;
using usb_pc::UsbPc;

bool PollUntil(const std::function<bool()>& condition) {
  for (int i = 0; i < 1000; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return condition();
}

std::string Lines(LogSink& sink) {
  std::lock_guard lock(sink.mutex);
  std::string text;
  for (const std::string& line : sink.lines) text += line + "\n";
  return text;
}

bool HasLine(LogSink& sink, const std::string& line) {
  std::lock_guard lock(sink.mutex);
  return std::find(sink.lines.begin(), sink.lines.end(), line) != sink.lines.end();
}

// The simulator and its link, logging into sinks.
struct Tablet {
  LogSink simLog;
  LogSink usbLog;
  TabletSim sim{simLog.Fn()};
  UsbLink link{usbLog.Fn()};
};

TEST(UsbWire, PortRequestBytes) {
  EXPECT_EQ(UsbPortRequest(5112, VELMAR_PORT_TYPE_CONTROL),
            (std::vector<uint8_t>{0x01, 0x02, 0x00, 0x00, 0x0B, 0x00, 0x08, 0x00, 0x00, 0x00, 0xF8, 0x13, 0x00, 0x00,
                                  0x02, 0x00, 0x00, 0x00}));
}

struct ListCase {
  const char* text;
  bool valid;
  std::vector<VELMAR_PORT_TYPE> types;
  friend void PrintTo(const ListCase& c, std::ostream* os) { *os << '"' << c.text << '"'; }
};

class UsbPortList : public testing::TestWithParam<ListCase> {};

TEST_P(UsbPortList, Parses) {
  std::vector<VELMAR_PORT_TYPE> types{VELMAR_PORT_TYPE_SOUND};
  EXPECT_EQ(ParseUsbPortList(GetParam().text, &types), GetParam().valid);
  if (GetParam().valid) {
    EXPECT_EQ(types, GetParam().types);
  } else {
    EXPECT_EQ(types, std::vector<VELMAR_PORT_TYPE>{VELMAR_PORT_TYPE_SOUND}) << "left as it was";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Names, UsbPortList,
    testing::Values(ListCase{"CONTROL,DATA,HID,CURSOR", true,
                             {VELMAR_PORT_TYPE_CONTROL, VELMAR_PORT_TYPE_DATA, VELMAR_PORT_TYPE_HID,
                              VELMAR_PORT_TYPE_CURSOR}},
                    ListCase{"SOUND", true, {VELMAR_PORT_TYPE_SOUND}},
                    ListCase{"CURSOR,CONTROL", true, {VELMAR_PORT_TYPE_CURSOR, VELMAR_PORT_TYPE_CONTROL}},
                    ListCase{"", false, {}}, ListCase{"CONTROL,", false, {}}, ListCase{"CONTROL,CONTROL", false, {}},
                    ListCase{"control", false, {}}, ListCase{"USBC", false, {}}, ListCase{"BROADCAST", false, {}}));

// The requests come in the asked order, each only after the previous one was answered, and
// each connection the PC makes becomes the session connection of its type.
struct OrderCase {
  const char* name;
  std::vector<VELMAR_PORT_TYPE> ports;
  std::vector<std::pair<uint32_t, uint32_t>> requests;  // port, type
  friend void PrintTo(const OrderCase& c, std::ostream* os) { *os << c.name; }
};

class UsbRequests : public testing::TestWithParam<OrderCase> {};

TEST_P(UsbRequests, OneAtATimeInOrderAndEachConnectionServesItsType) {
  TempFolder folder;
  Tablet tablet;
  ASSERT_EQ(tablet.link.Open(folder.Path()), TSIM_OK) << tablet.link.LastError();
  UsbOptions options;
  options.ports = GetParam().ports;
  UsbPc pc(folder.Path());
  std::vector<Request> requests;
  int connectResult = TSIM_ERROR;
  {
    Script run([&] { connectResult = tablet.link.ConnectPorts(&tablet.sim, options); });
    ASSERT_TRUE(pc.ConnectControl());
    for (size_t i = 0; i < GetParam().requests.size(); ++i) {
      Request request;
      ASSERT_TRUE(pc.ReadRequest(&request)) << "request " << i;
      requests.push_back(request);
      // The next request waits for this answer.
      EXPECT_TRUE(pc.QuietFor(200)) << "request " << i + 1 << " came before the answer to " << i;
      ASSERT_GE(pc.ConnectPort(static_cast<uint16_t>(request.port)), 0) << request.port;
      ASSERT_TRUE(pc.Answer(1, 0));
    }
  }
  ASSERT_EQ(connectResult, TSIM_OK) << Lines(tablet.usbLog);
  EXPECT_TRUE(tablet.link.Ready());
  ASSERT_EQ(requests.size(), GetParam().requests.size());
  for (size_t i = 0; i < requests.size(); ++i) {
    const auto [port, type] = GetParam().requests[i];
    EXPECT_EQ(requests[i].bytes, UsbPortRequest(static_cast<uint16_t>(port), static_cast<VELMAR_PORT_TYPE>(type)));
    EXPECT_EQ(requests[i].port, port);
    EXPECT_EQ(requests[i].type, type);
  }
  EXPECT_TRUE(pc.QuietFor(100)) << "nothing more is asked";

  // A check-connection request on each of the PC's connections is answered on that one and
  // counted for its type.
  const std::vector<uint8_t> chk = VelmarBuildPacket(VELMAR_MAJOR_REQUEST, VELMAR_MINOR_CHKCONNECTION, {});
  for (const auto& [port, type] : GetParam().requests) {
    const int fd = pc.Port(static_cast<uint16_t>(port));
    ASSERT_TRUE(fake_pc::WriteAll(fd, chk));
    VELMAR_HEADER header;
    std::vector<uint8_t> payload;
    ASSERT_TRUE(fake_pc::ReadPacket(fd, &header, &payload)) << port;
    EXPECT_EQ(header.major_type, VELMAR_MAJOR_RESPONSE);
    EXPECT_EQ(header.minor_type, VELMAR_MINOR_CHKCONNECTION);
    // Counted once the answer is out.
    const auto counted = static_cast<VELMAR_PORT_TYPE>(type);  // clang before 16 cannot capture a binding
    EXPECT_TRUE(PollUntil([&] { return tablet.sim.CheckConnectionAnswers(counted) == 1; })) << type;
  }
  for (VELMAR_PORT_TYPE type : kAllConnections) {
    const bool asked = std::find(options.ports.begin(), options.ports.end(), type) != options.ports.end();
    EXPECT_EQ(tablet.sim.IsOpen(type), asked) << PortTypeName(type);
  }
  EXPECT_TRUE(HasLine(tablet.usbLog, "control connected")) << Lines(tablet.usbLog);
  EXPECT_TRUE(HasLine(tablet.usbLog, "READY")) << Lines(tablet.usbLog);
  EXPECT_EQ(tablet.link.ViolationCount(), 0u) << Lines(tablet.usbLog);
  EXPECT_EQ(tablet.sim.ViolationCount(), 0u) << Lines(tablet.simLog);
}

INSTANTIATE_TEST_SUITE_P(
    Lists, UsbRequests,
    testing::Values(OrderCase{"Default",
                              {std::begin(kDefaultUsbPorts), std::end(kDefaultUsbPorts)},
                              {{5112, 2}, {5113, 3}, {5115, 5}, {5116, 6}}},
                    OrderCase{"HidThenData", {VELMAR_PORT_TYPE_HID, VELMAR_PORT_TYPE_DATA}, {{5115, 5}, {5113, 3}}},
                    OrderCase{"AllFive",
                              {VELMAR_PORT_TYPE_CURSOR, VELMAR_PORT_TYPE_SOUND, VELMAR_PORT_TYPE_CONTROL,
                               VELMAR_PORT_TYPE_DATA, VELMAR_PORT_TYPE_HID},
                              {{5116, 6}, {5114, 4}, {5112, 2}, {5113, 3}, {5115, 5}}}),
    [](const auto& info) { return std::string(info.param.name); });

// What the tablet does with each answer the PC may give to its second request.
struct AnswerCase {
  const char* name;
  std::vector<uint8_t> answer;  // empty: none
  bool connect;                 // the PC connects to the port before answering
  int result;
  const char* line;  // a progress line that starts so
  friend void PrintTo(const AnswerCase& c, std::ostream* os) { *os << c.name; }
};

class UsbAnswers : public testing::TestWithParam<AnswerCase> {};

TEST_P(UsbAnswers, EndTheRequestsAndDropWhatWasConnected) {
  TempFolder folder;
  Tablet tablet;
  ASSERT_EQ(tablet.link.Open(folder.Path()), TSIM_OK);
  UsbOptions options;
  options.timeoutMs = 500;
  UsbPc pc(folder.Path());
  int connectResult = TSIM_OK;
  {
    Script run([&] { connectResult = tablet.link.ConnectPorts(&tablet.sim, options); });
    ASSERT_TRUE(pc.ConnectControl());
    ASSERT_TRUE(pc.Serve());  // CONTROL
    Request data;
    ASSERT_TRUE(pc.ReadRequest(&data));
    EXPECT_EQ(data.type, VELMAR_PORT_TYPE_DATA);
    if (GetParam().connect) {
      ASSERT_GE(pc.ConnectPort(5113), 0);
    }
    if (!GetParam().answer.empty()) {
      ASSERT_TRUE(pc.Write(GetParam().answer));
    }
  }
  EXPECT_EQ(connectResult, GetParam().result) << Lines(tablet.usbLog);
  EXPECT_FALSE(tablet.link.Ready());
  // Nothing more is asked, and the connection made for the first request is given up.
  EXPECT_TRUE(pc.QuietFor(300));
  EXPECT_EQ(fake_pc::NextReadOutcome(pc.Port(5112)), 0);
  EXPECT_FALSE(tablet.sim.IsOpen(VELMAR_PORT_TYPE_CONTROL));
  EXPECT_FALSE(tablet.sim.IsOpen(VELMAR_PORT_TYPE_DATA));
  const std::string lines = Lines(tablet.usbLog);
  EXPECT_NE(lines.find(GetParam().line), std::string::npos) << lines;
}

INSTANTIATE_TEST_SUITE_P(
    Results, UsbAnswers,
    testing::Values(
        AnswerCase{"TabletLimit", {0x01, 0x02, 0x01, 0x00, 0x0B, 0x00, 0x05, 0x00, 0x00, 0x00, 0x00, 0x09, 0x00, 0x00, 0x00},
                   false, TSIM_ERROR_LIMIT, "the PC's tablet limit is reached (result 0, error 9)"},
        AnswerCase{"RefusedOtherwise", usb_pc::AnswerBytes(0, 5), false, TSIM_ERROR_VIOLATION,
                   "protocol violation: answer to the request for port DATA 5113: result 0, error 5"},
        AnswerCase{"SuccessWithError", usb_pc::AnswerBytes(1, 3), true, TSIM_ERROR_VIOLATION,
                   "protocol violation: answer to the request for port DATA 5113: result 1, error 3"},
        AnswerCase{"SuccessWithoutConnection", usb_pc::AnswerBytes(1, 0), false, TSIM_ERROR_VIOLATION,
                   "UsbLink::ConnectPorts: port DATA 5113: answered, but no connection came"},
        AnswerCase{"NoAnswer", {}, true, TSIM_ERROR_TIMEOUT,
                   "UsbLink::ConnectPorts: no answer to the request for port DATA 5113 within 500 ms"}),
    [](const auto& info) { return std::string(info.param.name); });

// Each profile's answers in the other profile's form. The core answers with a RESPONSE, the
// server keeps the request's major 0 (bytes as the server sends them); either form where the
// other is due is a violation that ends the requests at once.
struct FormCase {
  const char* name;
  Profile profile;
  std::vector<uint8_t> answer;  // to the request for CONTROL, after the PC connected its port
  int result;
  size_t violations;
  friend void PrintTo(const FormCase& c, std::ostream* os) { *os << c.name; }
};

class UsbAnswerForm : public testing::TestWithParam<FormCase> {};

TEST_P(UsbAnswerForm, IsTheProfiles) {
  TempFolder folder;
  Tablet tablet;
  tablet.sim.SetProfile(GetParam().profile);
  ASSERT_EQ(tablet.link.Open(folder.Path()), TSIM_OK);
  UsbOptions options;
  options.ports = {VELMAR_PORT_TYPE_CONTROL};
  UsbPc pc(folder.Path());
  int connectResult = TSIM_ERROR;
  {
    Script run([&] { connectResult = tablet.link.ConnectPorts(&tablet.sim, options); });
    ASSERT_TRUE(pc.ConnectControl());
    Request request;
    ASSERT_TRUE(pc.ReadRequest(&request));
    ASSERT_GE(pc.ConnectPort(5112), 0);
    ASSERT_TRUE(pc.Write(GetParam().answer));
  }
  EXPECT_EQ(connectResult, GetParam().result) << Lines(tablet.usbLog);
  EXPECT_EQ(tablet.link.Ready(), GetParam().result == TSIM_OK);
  EXPECT_EQ(tablet.sim.IsOpen(VELMAR_PORT_TYPE_CONTROL), GetParam().result == TSIM_OK);
  EXPECT_EQ(tablet.link.ViolationCount(), GetParam().violations) << Lines(tablet.usbLog);
  if (GetParam().violations > 0) {
    const std::string expected =
        GetParam().profile == Profile::kServer ? "the srv profile's answer has major 0" : "the core profile's answer has major 1";
    EXPECT_NE(tablet.link.Violations().front().find(expected), std::string::npos) << Lines(tablet.usbLog);
  }
  EXPECT_TRUE(pc.QuietFor(100)) << "nothing more is asked";
}

constexpr uint16_t kRequestMajor = VELMAR_MAJOR_REQUEST;
constexpr uint16_t kResponseMajor = VELMAR_MAJOR_RESPONSE;

INSTANTIATE_TEST_SUITE_P(
    Profiles, UsbAnswerForm,
    testing::Values(
        FormCase{"CoreResponse", Profile::kCore, usb_pc::AnswerBytes(1, 0, kResponseMajor), TSIM_OK, 0},
        FormCase{"CoreRequestMajor", Profile::kCore, usb_pc::AnswerBytes(1, 0, kRequestMajor), TSIM_ERROR_VIOLATION, 1},
        FormCase{"ServerRequestMajor", Profile::kServer,
                 {0x01, 0x02, 0x00, 0x00, 0x0B, 0x00, 0x05, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00}, TSIM_OK, 0},
        FormCase{"ServerResponse", Profile::kServer, usb_pc::AnswerBytes(1, 0, kResponseMajor), TSIM_ERROR_VIOLATION, 1},
        FormCase{"ServerTabletLimit", Profile::kServer,
                 {0x01, 0x02, 0x00, 0x00, 0x0B, 0x00, 0x05, 0x00, 0x00, 0x00, 0x00, 0x09, 0x00, 0x00, 0x00},
                 TSIM_ERROR_LIMIT, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// The control connection breaks before the last answer: the tablet gives up what it got and,
// once the PC reopens it, asks for every port again from the first.
class UsbControlLost : public testing::TestWithParam<int> {};

TEST_P(UsbControlLost, AsksAgainFromTheFirstPort) {
  const int answered = GetParam();  // answers before the PC closes the control connection
  TempFolder folder;
  Tablet tablet;
  ASSERT_EQ(tablet.link.Open(folder.Path()), TSIM_OK);
  UsbPc pc(folder.Path());
  int connectResult = TSIM_ERROR;
  std::vector<uint32_t> types;
  std::vector<int> dropped;
  {
    Script run([&] { connectResult = tablet.link.ConnectPorts(&tablet.sim, UsbOptions{}); });
    ASSERT_TRUE(pc.ConnectControl());
    for (int i = 0; i < answered; ++i) {
      Request request;
      ASSERT_TRUE(pc.Serve(&request));
      types.push_back(request.type);
    }
    Request unanswered;
    ASSERT_TRUE(pc.ReadRequest(&unanswered));
    types.push_back(unanswered.type);
    pc.CloseControl();
    for (int i = 0; i < answered; ++i) dropped.push_back(fake_pc::NextReadOutcome(pc.Port(5112 + i)));
    ASSERT_TRUE(PollUntil([&] { return !tablet.link.ControlOpen(); }));
    ASSERT_TRUE(pc.ConnectControl());
    for (int i = 0; i < 4; ++i) {
      Request request;
      ASSERT_TRUE(pc.Serve(&request));
      types.push_back(request.type);
    }
  }
  EXPECT_EQ(connectResult, TSIM_OK) << Lines(tablet.usbLog);
  std::vector<uint32_t> expected = {2, 3, 5, 6};
  expected.resize(static_cast<size_t>(answered) + 1);
  expected.insert(expected.end(), {2, 3, 5, 6});
  EXPECT_EQ(types, expected);
  EXPECT_EQ(dropped, std::vector<int>(static_cast<size_t>(answered), 0)) << "the first round's connections end";
  EXPECT_EQ(tablet.link.ControlConnections(), 2u);
  for (VELMAR_PORT_TYPE type : kDefaultUsbPorts) EXPECT_TRUE(tablet.sim.IsOpen(type)) << PortTypeName(type);
  EXPECT_EQ(tablet.link.ViolationCount(), 0u) << Lines(tablet.usbLog);
}

INSTANTIATE_TEST_SUITE_P(Answered, UsbControlLost, testing::Values(0, 2));

// After READY: keep-alives however they are cut are counted, a broken one is not; the control
// connection closes and reopens while the session's connections stay; nothing is asked again.
TEST(UsbKeepAlive, CountedAcrossReadsAndControlConnections) {
  TempFolder folder;
  Tablet tablet;
  ASSERT_EQ(tablet.link.Open(folder.Path()), TSIM_OK);
  UsbPc pc(folder.Path());
  int connectResult = TSIM_ERROR;
  {
    Script run([&] { connectResult = tablet.link.ConnectPorts(&tablet.sim, UsbOptions{}); });
    ASSERT_TRUE(pc.ConnectControl());
    ASSERT_TRUE(pc.SendKeepAlive());  // at once, before any request is answered
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(pc.Serve());
  }
  ASSERT_EQ(connectResult, TSIM_OK) << Lines(tablet.usbLog);

  const std::vector<uint8_t> keepAlive = usb_pc::KeepAliveBytes();
  // Split over two writes; the pause lets the first part arrive alone (it shapes the bytes,
  // nothing waits on it).
  ASSERT_TRUE(pc.Write({keepAlive.begin(), keepAlive.begin() + 5}));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(tablet.link.KeepAlives(), 1u);
  ASSERT_TRUE(pc.Write({keepAlive.begin() + 5, keepAlive.end()}));
  // Two in one write.
  std::vector<uint8_t> two = keepAlive;
  two.insert(two.end(), keepAlive.begin(), keepAlive.end());
  ASSERT_TRUE(pc.Write(two));
  EXPECT_EQ(tablet.link.WaitKeepAlives(4, 10000), TSIM_OK) << tablet.link.KeepAlives();

  // A wrong body is a violation and no keep-alive.
  std::vector<uint8_t> broken = keepAlive;
  broken[10] = 0x02;
  ASSERT_TRUE(pc.Write(broken));
  ASSERT_TRUE(PollUntil([&] { return tablet.link.ViolationCount() == 1; }));
  EXPECT_EQ(tablet.link.KeepAlives(), 4u);
  // So is an answer nobody asked for.
  ASSERT_TRUE(pc.Answer(1, 0));
  ASSERT_TRUE(PollUntil([&] { return tablet.link.ViolationCount() == 2; }));

  pc.CloseControl();
  ASSERT_TRUE(PollUntil([&] { return !tablet.link.ControlOpen(); }));
  EXPECT_TRUE(HasLine(tablet.usbLog, "control closed: closed by the PC")) << Lines(tablet.usbLog);
  ASSERT_TRUE(pc.ConnectControl());
  ASSERT_EQ(tablet.link.WaitControl(10000), TSIM_OK);
  EXPECT_EQ(tablet.link.ControlConnections(), 2u);
  ASSERT_TRUE(pc.SendKeepAlive());
  EXPECT_EQ(tablet.link.WaitKeepAlives(5, 10000), TSIM_OK);
  EXPECT_TRUE(pc.QuietFor(200)) << "a ready tablet asks for nothing";
  for (VELMAR_PORT_TYPE type : kDefaultUsbPorts) EXPECT_TRUE(tablet.sim.IsOpen(type)) << PortTypeName(type);
  EXPECT_EQ(tablet.link.ViolationCount(), 2u) << Lines(tablet.usbLog);
}

// The PC tears the session down (every port connection, then the control connection) and
// reopens the control connection: asked again, the tablet gets all its ports anew.
TEST(UsbSession, AskedAgainAfterThePcDroppedEverything) {
  TempFolder folder;
  Tablet tablet;
  ASSERT_EQ(tablet.link.Open(folder.Path()), TSIM_OK);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    {
      UsbPc pc(folder.Path());
      int connectResult = TSIM_ERROR;
      {
        Script run([&] { connectResult = tablet.link.ConnectPorts(&tablet.sim, UsbOptions{}); });
        ASSERT_TRUE(pc.ConnectControl());
        for (int i = 0; i < 4; ++i) ASSERT_TRUE(pc.Serve());
      }
      ASSERT_EQ(connectResult, TSIM_OK) << Lines(tablet.usbLog);
      for (VELMAR_PORT_TYPE type : kDefaultUsbPorts) EXPECT_TRUE(tablet.sim.IsOpen(type)) << PortTypeName(type);
    }  // the PC closes everything
    for (VELMAR_PORT_TYPE type : kDefaultUsbPorts) {
      EXPECT_TRUE(PollUntil([&] { return !tablet.sim.IsOpen(type); })) << PortTypeName(type);
    }
    ASSERT_TRUE(PollUntil([&] { return !tablet.link.ControlOpen(); }));
  }
  EXPECT_EQ(tablet.link.ControlConnections(), 2u);
  EXPECT_EQ(tablet.link.ViolationCount(), 0u) << Lines(tablet.usbLog);
}

// The control connection ends with the link; its socket files go, the folder stays.
TEST(UsbSockets, CreatedInAMissingFolderAndRemovedOnClose) {
  TempFolder base;
  const std::string folder = base.Path() + "/a/b";
  Tablet tablet;
  ASSERT_EQ(tablet.link.Open(folder), TSIM_OK) << tablet.link.LastError();
  EXPECT_EQ(base.Sockets(), std::vector<std::string>{"a/b/port-5110"});
  UsbPc pc(folder);
  int connectResult = TSIM_ERROR;
  {
    Script run([&] { connectResult = tablet.link.ConnectPorts(&tablet.sim, UsbOptions{}); });
    ASSERT_TRUE(pc.ConnectControl());
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(pc.Serve());
  }
  ASSERT_EQ(connectResult, TSIM_OK);
  EXPECT_EQ(base.Sockets(), (std::vector<std::string>{"a/b/port-5110", "a/b/port-5112", "a/b/port-5113",
                                                      "a/b/port-5115", "a/b/port-5116"}));
  tablet.link.Close();
  EXPECT_EQ(fake_pc::NextReadOutcome(pc.Control()), 0) << "the control connection ends";
  EXPECT_TRUE(base.Sockets().empty());
  EXPECT_TRUE(std::filesystem::is_directory(folder));
  tablet.link.Close();  // again: nothing happens
}

// What may already be at port-5110 when the tablet starts.
enum class Leftover { kDeadSocket, kLiveSocket, kFile };

struct LeftoverCase {
  const char* name;
  Leftover leftover;
  int result;
  friend void PrintTo(const LeftoverCase& c, std::ostream* os) { *os << c.name; }
};

class UsbLeftover : public testing::TestWithParam<LeftoverCase> {};

TEST_P(UsbLeftover, ReplacedOnlyWhenNobodyListens) {
  TempFolder folder;
  const std::string path = folder.Path() + "/port-5110";
  int other = -1;
  if (GetParam().leftover == Leftover::kFile) {
    std::ofstream(path) << "x";
  } else {
    other = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size());
    ASSERT_EQ(bind(other, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(other, 1), 0);
    if (GetParam().leftover == Leftover::kDeadSocket) {
      close(other);  // the file stays behind
      other = -1;
    }
  }
  Tablet tablet;
  EXPECT_EQ(tablet.link.Open(folder.Path()), GetParam().result) << tablet.link.LastError();
  if (GetParam().result == TSIM_OK) {
    UsbPc pc(folder.Path());
    ASSERT_TRUE(pc.ConnectControl());
    EXPECT_EQ(tablet.link.WaitControl(10000), TSIM_OK);
  } else {
    EXPECT_TRUE(std::filesystem::exists(path)) << "someone else's file is left alone";
  }
  if (other >= 0) close(other);
}

INSTANTIATE_TEST_SUITE_P(Files, UsbLeftover,
                         testing::Values(LeftoverCase{"DeadSocket", Leftover::kDeadSocket, TSIM_OK},
                                         LeftoverCase{"LiveSocket", Leftover::kLiveSocket, TSIM_ERROR_ARGUMENT},
                                         LeftoverCase{"RegularFile", Leftover::kFile, TSIM_ERROR_ARGUMENT}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(UsbWait, NoPcIsATimeout) {
  TempFolder folder;
  Tablet tablet;
  ASSERT_EQ(tablet.link.Open(folder.Path()), TSIM_OK);
  UsbOptions options;
  options.pcWaitMs = 200;
  EXPECT_EQ(tablet.link.ConnectPorts(&tablet.sim, options), TSIM_ERROR_TIMEOUT);
  EXPECT_NE(tablet.link.LastError().find("the PC did not connect to " + folder.Path() + "/port-5110 within 200 ms"),
            std::string::npos)
      << tablet.link.LastError();
}

}  // namespace
