// Admission: the gate in front of the requests and the input, the CONFIRMATION request, the
// code compare, the user's answer and the stale answer.
#include <algorithm>

#include "request_test_util.h"
#include "srv_packets.h"
#include "srv_request_state.h"

namespace {

// A CONFIRMATION payload. The code is written from offset 140 on, over the 28-byte field and
// the two bytes behind it.
std::vector<uint8_t> ConfirmationPayload(int32_t type, std::u16string_view name, int32_t nameLength,
                                         std::u16string_view code, int32_t codeLength) {
  // The record starts zeroed, and both lengths are stored as given, independent of the texts, so a
  // case can claim a length its text does not have.
  SRV_CONFIRMATION_INFO info{};
  info.certificationType = type;
  info.nameLength = nameLength;
  VelmarPutText(info, VELMAR_TEXT(SRV_CONFIRMATION_INFO, deviceName), name);
  info.codeLength = codeLength;
  std::vector<uint8_t> bytes = BytesOf(info);
  // Copied into the byte vector and not into the field, because fifteen characters take 30 bytes
  // and the field holds 28. The cap at 15 keeps the copy inside the payload: 140 + 30 = 170, its
  // whole length.
  std::memcpy(bytes.data() + offsetof(SRV_CONFIRMATION_INFO, connectionCode), code.data(),
              std::min<size_t>(code.size(), 15) * sizeof(char16_t));
  return bytes;
}

// Takes the five result bytes as they lie in memory, so that expectations can be written as hex
// text.
std::vector<uint8_t> ResultBytes(const VELMAR_RESPONSE_RESULT& result) {
  return std::vector<uint8_t>(reinterpret_cast<const uint8_t*>(&result), reinterpret_cast<const uint8_t*>(&result) + 5);
}

// ---------------------------------------------------------------------------------------------
// The gate in front of the requests

struct GateCase {
  const char* name;
  // GoogleTest finds this function by argument-dependent lookup and prints the case's name in a
  // failure instead of the struct's raw bytes.
  friend void PrintTo(const GateCase& c, std::ostream* os) { *os << c.name; }
  uint16_t minor;
  // The message_length the header claims. CheckRequest gets the header alone, so the gate judges
  // the claim and not the bytes received.
  uint32_t length;
  bool admitted;
  SrvRequestVerdict verdict;
};

class RequestGate : public LogTest, public ::testing::WithParamInterface<GateCase> {};

TEST_P(RequestGate, Verdict) {
  const GateCase& c = GetParam();
  SrvRequestMembers members;
  // Set directly and not through ConfirmationAnswered, so that these cases depend on the gate
  // alone.
  members.m_bConnected = c.admitted;
  const VELMAR_HEADER header = Request(c.minor, c.length);
  EXPECT_EQ(members.CheckRequest(&header), c.verdict);
}

using V = SrvRequestVerdict;
// The short cases sit one byte under each record: SET_RESOLUTION needs 7 bytes (three 16-bit
// values and the quality byte), DISP_EXTEND 5 and SOUND 2. A longer message passes, as with 9
// bytes where 7 are needed. The last argument turns the case names into test names, which have to
// be unique within the suite.
INSTANTIATE_TEST_SUITE_P(
    Requests, RequestGate,
    ::testing::Values(
        // Before the admission only these four wait.
        GateCase{"StartBefore", VELMAR_MINOR_START, 0, false, V::Refuse},
        GateCase{"SetResolutionBefore", VELMAR_MINOR_SET_RESOLUTION, 7, false, V::Refuse},
        GateCase{"DispExtendBefore", VELMAR_MINOR_DISP_EXTEND, 5, false, V::Refuse},
        GateCase{"SoundBefore", VELMAR_MINOR_SOUND, 2, false, V::Refuse},
        GateCase{"StartAfter", VELMAR_MINOR_START, 0, true, V::Process},
        GateCase{"SetResolutionAfter", VELMAR_MINOR_SET_RESOLUTION, 7, true, V::Process},
        GateCase{"DispExtendAfter", VELMAR_MINOR_DISP_EXTEND, 5, true, V::Process},
        GateCase{"SoundAfter", VELMAR_MINOR_SOUND, 2, true, V::Process},
        GateCase{"CertificationBefore", VELMAR_MINOR_CERTIFICATION, 0, false, V::Process},
        GateCase{"ConfirmationBefore", VELMAR_MINOR_CONFIRMATION, 170, false, V::Process},
        GateCase{"SetDeviceBefore", VELMAR_MINOR_SET_DEVICE, 411, false, V::Process},
        GateCase{"GetSrvInfoBefore", VELMAR_MINOR_GET_SRV_INFO, 0, false, V::Process},
        GateCase{"StopBefore", VELMAR_MINOR_STOP, 0, false, V::Process},
        GateCase{"CancelBefore", VELMAR_MINOR_CANCEL, 0, false, V::Process},
        // Shorter than their records, admitted or not.
        GateCase{"SetResolutionShort", VELMAR_MINOR_SET_RESOLUTION, 6, true, V::Refuse},
        GateCase{"DispExtendShort", VELMAR_MINOR_DISP_EXTEND, 4, true, V::Refuse},
        GateCase{"SoundShort", VELMAR_MINOR_SOUND, 1, true, V::Refuse},
        GateCase{"SoundNoPayload", VELMAR_MINOR_SOUND, 0, true, V::Refuse},
        GateCase{"SetResolutionLonger", VELMAR_MINOR_SET_RESOLUTION, 9, true, V::Process},
        // Not answered here at all.
        GateCase{"ChkConnection", VELMAR_MINOR_CHKCONNECTION, 0, true, V::Ignore},
        GateCase{"ConnectPort", VELMAR_MINOR_CONNECT_PORT, 8, true, V::Ignore},
        GateCase{"Minor12", VELMAR_MINOR_CONNECT_SETTINGS, 0, true, V::Ignore},
        GateCase{"Minor300", 300, 0, true, V::Ignore}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(LogTest, RequestGateLogsTheMinorAndWhyItRefuses) {
  SrvRequestMembers members;
  const VELMAR_HEADER start = Request(VELMAR_MINOR_START);
  EXPECT_EQ(members.CheckRequest(&start), SrvRequestVerdict::Refuse);
  // The line naming the minor comes first, ahead of the refusal, so a refused request can still be
  // identified in the log.
  EXPECT_EQ(CapturedLog().front(), "[CVelmar_SrvDlg::PacketParser_Req] minor_type == VELMAR_MINOR_START\n");
  EXPECT_TRUE(LogHas("not admitted, minor_type 5 refused"));

  ClearCapturedLog();
  const VELMAR_HEADER port = Request(VELMAR_MINOR_CONNECT_PORT);
  EXPECT_EQ(members.CheckRequest(&port), SrvRequestVerdict::Ignore);
  // Comparing the whole log proves that an ignored minor leaves this one line and no other.
  EXPECT_EQ(CapturedLog(), std::vector<std::string>{"[CVelmar_SrvDlg::PacketParser_Req] error: unknown minor_type 11, ignored\n"});

  ClearCapturedLog();
  EXPECT_EQ(members.CheckRequest(nullptr), SrvRequestVerdict::Ignore);
  EXPECT_EQ(CapturedLog(), std::vector<std::string>{"[CVelmar_SrvDlg::PacketParser_Req] error: packetHeader == NULL, ignored\n"});
}

TEST_F(LogTest, InputBeforeAdmissionIsDroppedWithALogLine) {
  SrvRequestMembers members;
  // Minor 5 is touch input under the DATA major, while START has the same number as a request, so
  // a minor means something only together with its major.
  const VELMAR_HEADER touch = Header(VELMAR_MAJOR_DATA, VELMAR_DATA_PC_TOUCH_INPUT, 20);
  EXPECT_FALSE(members.AdmitInput(touch));
  EXPECT_TRUE(LogHas("[CVelmar_SrvDlg::CallPacketParser_HID_Data] error: the tablet is not admitted, input dropped, minor_type: 5\n"));

  // The same success that opens the request gate opens the input gate; from then on this input
  // passes without a log line.
  members.ConfirmationAnswered(kSrvResultSuccess);
  ClearCapturedLog();
  EXPECT_TRUE(members.AdmitInput(touch));
  EXPECT_TRUE(CapturedLog().empty());
}

// ---------------------------------------------------------------------------------------------
// CONFIRMATION

struct AdmissionCase {
  const char* name;
  friend void PrintTo(const AdmissionCase& c, std::ostream* os) { *os << c.name; }
  int certTypeOption;         // m_Opt_CertType
  // A view into a string literal, which outlives the case; a temporary string here would leave it
  // dangling.
  std::u16string_view stored;  // the server's code
  bool usbClaim;
  std::vector<uint8_t> payload;
  const char* answer;  // the 5 result bytes; empty: the user is asked
};

class Admission : public LogTest, public ::testing::WithParamInterface<AdmissionCase> {};

TEST_P(Admission, Answer) {
  const AdmissionCase& c = GetParam();
  SrvRequestMembers members;
  // An empty payload is passed as a null pointer with length 0, so NoPayload covers the null path.
  const SrvConfirmDecision decision = members.ReadConfirmation(
      c.payload.empty() ? nullptr : c.payload.data(), c.payload.size(), {c.certTypeOption, c.stored, c.usbClaim});
  // When the user is to be asked, decision.result is not looked at; the result then comes from
  // PassiveAnswer.
  if (std::string_view(c.answer).empty()) {
    EXPECT_TRUE(decision.askUser);
    return;
  }
  EXPECT_FALSE(decision.askUser);
  EXPECT_EQ(Hex(ResultBytes(decision.result)), c.answer);
}

std::vector<uint8_t> Auto(std::u16string_view code, int32_t length) {
  return ConfirmationPayload(CERTIFICATION_TYPE_AUTO, u"Tab", 3, code, length);
}

// Cuts a payload to its first count bytes. The 136 used below ends just before the four-byte code
// length, which precedes the code at 140.
std::vector<uint8_t> Head(std::vector<uint8_t> bytes, size_t count) {
  bytes.resize(count);
  return bytes;
}

// Byte 0 is the result, 1 for success. Byte 1 tells the refusals apart: 3 for a failed
// confirmation and, further down, 1 for a user who said no.
constexpr const char* kAdmitted = "01 00 00 00 00";
constexpr const char* kRefused = "00 03 00 00 00";

// The claimed length is part of the match: 4711 sent with length 3 or -4 is refused. NoStoredCode
// is refused although Confirmation itself, tested below, calls two empty codes equal, so
// ReadConfirmation has to rule out an empty stored code on its own. A stored code of 16 characters
// cannot be matched either, since the payload has room for 15.
INSTANTIATE_TEST_SUITE_P(
    Confirmation, Admission,
    ::testing::Values(
        AdmissionCase{"RightCode", 1, u"4711", false, Auto(u"4711", 4), kAdmitted},
        AdmissionCase{"WrongCode", 1, u"4711", false, Auto(u"4712", 4), kRefused},
        AdmissionCase{"OtherCase", 1, u"abCD", false, Auto(u"abcd", 4), kRefused},
        AdmissionCase{"RightCodeOtherLength", 1, u"4711", false, Auto(u"4711", 3), kRefused},
        AdmissionCase{"LengthOverTheField", 1, u"4711", false, Auto(u"4711", 1000), kRefused},
        AdmissionCase{"NegativeLength", 1, u"4711", false, Auto(u"4711", -4), kRefused},
        // Fifteen characters: the last one lies in the two bytes behind the 28-byte field.
        AdmissionCase{"FifteenCharacters", 1, u"ABCDEFGHIJKLMNO", false, Auto(u"ABCDEFGHIJKLMNO", 15), kAdmitted},
        AdmissionCase{"FifteenLastDiffers", 1, u"ABCDEFGHIJKLMNO", false, Auto(u"ABCDEFGHIJKLMNx", 15), kRefused},
        // A stored code admits only while automatic admission is on, and only a stored one.
        AdmissionCase{"AutomaticOff", 0, u"4711", false, Auto(u"4711", 4), kRefused},
        AdmissionCase{"NoStoredCode", 1, u"", false, Auto(u"", 0), kRefused},
        AdmissionCase{"StoredCodeTooLong", 1, u"ABCDEFGHIJKLMNOP", false, Auto(u"ABCDEFGHIJKLMNO", 15), kRefused},
        // USB admits only on a connection a USB transport handed over.
        AdmissionCase{"UsbOverWifi", 1, u"4711", false, ConfirmationPayload(VELMAR_CERTIFICATION_TYPE_USB, u"", 0, u"", 0),
                      kRefused},
        AdmissionCase{"UsbClaimed", 1, u"4711", true, ConfirmationPayload(VELMAR_CERTIFICATION_TYPE_USB, u"", 0, u"", 0),
                      kAdmitted},
        AdmissionCase{"Passive", 1, u"4711", false, ConfirmationPayload(VELMAR_CERTIFICATION_TYPE_PASSIVE, u"Tab", 3, u"", 0),
                      ""},
        AdmissionCase{"UnknownTypeIsPassive", 1, u"4711", false, ConfirmationPayload(7, u"Tab", 3, u"", 0), ""},
        AdmissionCase{"NoPayload", 1, u"4711", false, {}, kRefused},
        // Short payloads read the missing bytes as 0: here the code length.
        AdmissionCase{"ShortPayload", 1, u"4711", false,
                      Head(Auto(u"4711", 4), 136), kRefused},
        AdmissionCase{"OneByte", 1, u"4711", false, std::vector<uint8_t>{1}, kRefused}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(LogTest, AutomaticAdmissionLogsThePartsLines) {
  SrvRequestMembers members;
  const std::vector<uint8_t> right = Auto(u"4711", 4);
  members.ReadConfirmation(right.data(), right.size(), {1, u"4711", false});
  // The exact list fixes the order too: the type, then the outcome of the code compare, then the
  // overall result.
  EXPECT_EQ(CapturedLog(), (std::vector<std::string>{
                               "[CVelmar_SrvDlg::GetResultConfirmation] CERTIFICATION_TYPE_AUTO\n",
                               "[CVelmar_SrvDlg::Confirmation] [Confirmation]Return Success.\n",
                               "[CVelmar_SrvDlg::GetResultConfirmation] [GetResultConfirmation]CONFIRMATION_SUCCESS.\n",
                           }));
  ClearCapturedLog();
  const std::vector<uint8_t> wrong = Auto(u"4712", 4);
  members.ReadConfirmation(wrong.data(), wrong.size(), {1, u"4711", false});
  // The texts are matched letter for letter, spelling included; changing a message in the server
  // means changing it here.
  EXPECT_TRUE(LogHas("[Confirmation]Code is not Equel to Server. Return Fail.\n"));
  EXPECT_TRUE(LogHas("[GetResultConfirmation]CONFIRMATION_REJECT.\n"));
}

TEST_F(LogTest, ConfirmationIsKeptWholeAndShortOnesReadAsZero) {
  SrvRequestMembers members;
  std::vector<uint8_t> payload = Auto(u"4711", 4);
  // Offsets 168 and 169 lie behind the 28-byte code field that starts at 140. The four-character
  // code ends at 147, so these two bytes are free to carry 0x1234, low byte first.
  payload[168] = 0x34;  // the trailing value
  payload[169] = 0x12;
  members.ReadConfirmation(payload.data(), payload.size(), {1, u"4711", false});
  EXPECT_EQ(BytesOf(members.m_ConfirmationInfo), payload);

  // Exactly as long as it came, so that a read past it is caught.
  std::vector<uint8_t> shortPayload(payload.begin(), payload.begin() + 10);
  // The second call reuses the same members, so this also shows that the 160 bytes beyond the
  // short payload are cleared and keep nothing of the first one.
  members.ReadConfirmation(shortPayload.data(), shortPayload.size(), {1, u"4711", false});
  std::vector<uint8_t> expected(170, 0);
  std::copy(shortPayload.begin(), shortPayload.end(), expected.begin());
  EXPECT_EQ(BytesOf(members.m_ConfirmationInfo), expected);
}

struct CompareCase {
  const char* name;
  friend void PrintTo(const CompareCase& c, std::ostream* os) { *os << c.name; }
  std::u16string_view server;
  std::u16string_view code;
  int32_t length;
  int result;
};

class CodeCompare : public LogTest, public ::testing::WithParamInterface<CompareCase> {};

TEST_P(CodeCompare, Result) {
  const CompareCase& c = GetParam();
  // Fifteen units, the longest code the payload can carry, zeroed beyond the case's text.
  // std::copy does not check the room, so a case's code must not exceed 15 characters.
  char16_t code[15] = {};
  std::copy(c.code.begin(), c.code.end(), code);
  EXPECT_EQ(SrvRequestMembers::Confirmation(c.server, code, c.length), c.result);
}

// Prefix claims 2 characters of abc, so the code falls short of the server's and differs. The
// server code with a NUL inside is built with an explicit length of 5, because a plain literal
// would already stop at the NUL; the result 0 shows that the compare does the cutting.
// ServerOverFifteen claims 16, one more than the array holds, and must come out as different.
INSTANTIATE_TEST_SUITE_P(Codes, CodeCompare,
                         ::testing::Values(CompareCase{"Equal", u"abc", u"abc", 3, 0},
                                           CompareCase{"BothEmpty", u"", u"", 0, 0},
                                           CompareCase{"NegativeLengthIsEmpty", u"", u"", -1, 0},
                                           CompareCase{"Different", u"abc", u"abd", 3, 1},
                                           CompareCase{"CaseSensitive", u"abc", u"ABC", 3, 1},
                                           CompareCase{"Prefix", u"abc", u"abc", 2, 1},
                                           CompareCase{"ServerCodeEndsAtNul", std::u16string_view(u"ab\0cd", 5), u"ab", 2, 0},
                                           CompareCase{"Fifteen", u"123456789012345", u"123456789012345", 15, 0},
                                           CompareCase{"ServerOverFifteen", u"1234567890123456", u"123456789012345", 16, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// Passive admission

TEST_F(LogTest, PassiveAdmissionAsksWithTheNameInParentheses) {
  SrvRequestMembers members;
  // An old name is planted so that the check below shows the tablet's name replacing it.
  members.m_szDeviceName = u"old";
  const std::vector<uint8_t> payload = ConfirmationPayload(VELMAR_CERTIFICATION_TYPE_PASSIVE, u"Galaxy Tab", 10, u"", 0);
  const SrvConfirmDecision decision = members.ReadConfirmation(payload.data(), payload.size(), {1, u"4711", false});
  EXPECT_TRUE(decision.askUser);
  EXPECT_EQ(decision.question, u"(Galaxy Tab)");
  EXPECT_EQ(members.m_szDeviceName, u"Galaxy Tab");
  EXPECT_TRUE(LogHas("[CVelmar_SrvDlg::GetResultConfirmation] CERTIFICATION_TYPE_PASSIVE\n"));
}

TEST_F(LogTest, PassiveNameLengthIsClampedToItsField) {
  // Fills the whole 64-unit field and leaves no NUL to end the text, so the claimed length alone
  // decides where the name stops.
  const std::u16string full(64, u'x');
  struct {
    int32_t length;
    // The name left after clamping: 1000 is cut to 64 characters, while 0, -5 and INT32_MIN give
    // an empty name.
    std::u16string name;
  } cases[] = {{1000, full}, {64, full}, {3, u"xxx"}, {0, u""}, {-5, u""}, {INT32_MIN, u""}};
  for (const auto& c : cases) {
    SrvRequestMembers members;
    const std::vector<uint8_t> payload = ConfirmationPayload(VELMAR_CERTIFICATION_TYPE_PASSIVE, full, c.length, u"", 0);
    // Default options are enough here: the passive type leads to the question without a stored
    // code.
    const SrvConfirmDecision decision = members.ReadConfirmation(payload.data(), payload.size(), {});
    EXPECT_EQ(members.m_szDeviceName, c.name) << c.length;
    EXPECT_EQ(decision.question, u"(" + c.name + u")") << c.length;
  }
}

TEST_F(LogTest, TheUsersAnswer) {
  const VELMAR_HEADER request = Request(VELMAR_MINOR_CONFIRMATION, 170);
  // Ten header bytes, each value low byte first: version 0x0201, major 1, the request's minor 1
  // and length 5. The five result bytes follow.
  EXPECT_EQ(Hex(SrvResponsePacket(request, SrvRequestMembers::PassiveAnswer(kSrvPopupOk))),
            "01 02 01 00 01 00 05 00 00 00 01 00 00 00 00");
  EXPECT_TRUE(LogHas("[GetResultConfirmation]RESULT_SUCCESS.\n"));
  // Cancel (2) and the close button (0) both refuse.
  for (int popupResult : {2, 0, -1}) {
    ClearCapturedLog();
    EXPECT_EQ(Hex(SrvResponsePacket(request, SrvRequestMembers::PassiveAnswer(popupResult))),
              "01 02 01 00 01 00 05 00 00 00 00 01 00 00 00");
    EXPECT_TRUE(LogHas("[GetResultConfirmation]RESULT_FAILURE.\n"));
  }
}

// ---------------------------------------------------------------------------------------------
// The admission itself

TEST_F(LogTest, OnlyASuccessfulConfirmationAdmits) {
  SrvRequestMembers members;
  const VELMAR_HEADER start = Request(VELMAR_MINOR_START);

  members.ConfirmationAnswered(kSrvResultRefused);
  EXPECT_FALSE(members.m_bConnected);
  EXPECT_EQ(members.CheckRequest(&start), SrvRequestVerdict::Refuse);
  EXPECT_TRUE(LogHas("retData_Result.result != RESULT_SUCCESS, denied connection\n"));

  members.ConfirmationAnswered(kSrvResultSuccess);
  EXPECT_TRUE(members.m_bConnected);
  EXPECT_TRUE(members.m_bConnectionAccepted);
  EXPECT_EQ(members.CheckRequest(&start), SrvRequestVerdict::Process);
  EXPECT_TRUE(LogHas("[CVelmar_SrvDlg::PacketParser_Req] Accepted Connection.\n"));

  // A later refusal (a second CONFIRMATION's wrong code, a question answered no) leaves the
  // admission: only the disconnect ends it.
  for (const VELMAR_RESPONSE_RESULT& refusal : {kSrvResultUserRefused, kSrvResultRefused}) {
    // Needed for the last check: the first refusal above has already logged "denied connection",
    // and without the clearing LogHas would still find it.
    ClearCapturedLog();
    members.ConfirmationAnswered(refusal);
    EXPECT_TRUE(members.m_bConnected);
    EXPECT_TRUE(members.m_bConnectionAccepted);
    EXPECT_EQ(members.CheckRequest(&start), SrvRequestVerdict::Process);
    EXPECT_TRUE(LogHas("the tablet was admitted before and stays admitted\n"));
    EXPECT_FALSE(LogHas("denied connection"));
  }
}

// The question is open while the tablet leaves (its protocol refused, the connection closed):
// an OK given afterwards must not admit whatever holds the control connection then.
TEST_F(LogTest, AnAnswerAfterTheTabletLeftIsDropped) {
  SrvRequestMembers members;
  const std::vector<uint8_t> payload = ConfirmationPayload(VELMAR_CERTIFICATION_TYPE_PASSIVE, u"Tab", 3, u"", 0);
  ASSERT_TRUE(members.ReadConfirmation(payload.data(), payload.size(), {}).askUser);
  // Taken while the question is open and compared once the answer comes; the ConnectionClosed in
  // between is what makes it stale.
  const uint64_t stamp = members.StampConnection();
  EXPECT_FALSE(members.IsStaleAnswer(stamp));

  members.ConnectionClosed();
  EXPECT_TRUE(members.IsStaleAnswer(stamp));
  EXPECT_TRUE(LogHas("[CVelmar_SrvDlg::GetResultConfirmation] the tablet that was asked is gone, answer dropped\n"));
  // IsStaleAnswer just reports. The test leaves ConfirmationAnswered uncalled, as a caller must
  // when the answer is stale.
  EXPECT_FALSE(members.m_bConnected);

  // The next tablet's question is current again.
  EXPECT_FALSE(members.IsStaleAnswer(members.StampConnection()));
}

TEST_F(LogTest, ADisconnectEndsTheAdmission) {
  SrvRequestMembers members;
  members.ConfirmationAnswered(kSrvResultSuccess);
  // Both values are moved away from what ConnectionClosed restores, 1 and false, so that the
  // checks below can fail.
  members.m_DeviceScreenNum = 0;
  members.m_bRetina = true;
  members.ConnectionClosed();
  EXPECT_FALSE(members.m_bConnected);
  EXPECT_EQ(members.m_DeviceScreenNum, 1);
  EXPECT_FALSE(members.m_bRetina);
  // START is refused again, so the next tablet has to pass its own CONFIRMATION.
  const VELMAR_HEADER start = Request(VELMAR_MINOR_START);
  EXPECT_EQ(members.CheckRequest(&start), SrvRequestVerdict::Refuse);
}

}  // namespace
