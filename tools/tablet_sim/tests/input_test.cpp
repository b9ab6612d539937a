// The tablet's input: payload bytes at their offsets, what a character, a key name and a tap
// are on the wire, and the lock-key notifications collected from a fake PC.
#include "tablet_sim.h"

#include <sys/socket.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <ostream>
#include <thread>

#include "fake_pc.h"

namespace {

using namespace tablet_sim;
using Bytes = std::vector<uint8_t>;

// ---------------------------------------------------------------------------------------------
// Payloads

struct PayloadCase {
  const char* name;
  // GoogleTest finds this by argument-dependent lookup when it prints a parameter. Without it a
  // case would be shown as a dump of the struct's raw bytes.
  friend void PrintTo(const PayloadCase& c, std::ostream* os) { *os << c.name; }
  // Computed while the case table is evaluated, before a test body runs, so the test itself only
  // compares two byte vectors.
  Bytes built;
  Bytes expected;
};

class Payloads : public testing::TestWithParam<PayloadCase> {};

TEST_P(Payloads, SitAtTheirOffsets) { EXPECT_EQ(GetParam().built, GetParam().expected); }

// Multi-byte fields go low byte first: 960 is 0x03C0 and is written C0 03. Signed movement is
// two's complement, so -128 becomes 80. A touch payload is 2 + 1 + 6 + 6 = 15 bytes, and the
// second contact's six bytes stay zero when only one is given. The lambda turns each name into
// part of the test's name, so names must be unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Input, Payloads,
    testing::Values(
        PayloadCase{"KeyboardEachModifierIsOneByte",
                    KeyboardPayload(kModCtrl | kModAlt | kModGui, KeyUsages{0x04, 0x05, 0, 0, 0, 0x39}),
                    {1, 0, 1, 1, 0x04, 0x05, 0, 0, 0, 0x39}},
        PayloadCase{"KeyboardShiftOnly", KeyboardPayload(kModShift, KeyUsages{0x1e}), {0, 1, 0, 0, 0x1e, 0, 0, 0, 0, 0}},
        PayloadCase{"ApMouseButtonsThenLittleEndianPoint", ApMousePayload(kButtonLeft | kButtonRight, 0x1234, 600),
                    {1, 1, 0x34, 0x12, 0x58, 0x02}},
        PayloadCase{"ApMouseNoButton", ApMousePayload(0, 0, 0xFFFF), {0, 0, 0, 0, 0xFF, 0xFF}},
        PayloadCase{"RpMouseSignedMovement", RpMousePayload(kButtonRight, -1, 5, -128), {0, 1, 0xFF, 0x05, 0x80}},
        PayloadCase{"TouchOneContact", TouchPayload(0x0102, 1, TouchContact{1, 7, 960, 540}),
                    {0x02, 0x01, 1, 1, 7, 0xC0, 0x03, 0x1C, 0x02, 0, 0, 0, 0, 0, 0}},
        PayloadCase{"TouchTwoContacts", TouchPayload(1, 2, TouchContact{1, 0, 1, 2}, TouchContact{1, 1, 0x0300, 4}),
                    {1, 0, 2, 1, 0, 1, 0, 2, 0, 1, 1, 0x00, 0x03, 4, 0}},
        PayloadCase{"TouchUp", TouchPayload(0, 0, TouchContact{}), Bytes(15, 0)}),
    [](const auto& info) { return std::string(info.param.name); });

// The sizes don't depend on the content: no modifiers, no keys and zero contacts still give a
// payload of full length.
TEST(PayloadSizes, AreThoseOfTheProtocol) {
  EXPECT_EQ(KeyboardPayload(0, {}).size(), kKeyboardInputSize);
  EXPECT_EQ(ApMousePayload(0, 0, 0).size(), kApMouseInputSize);
  EXPECT_EQ(RpMousePayload(0, 0, 0, 0).size(), kRpMouseInputSize);
  EXPECT_EQ(TouchPayload(0, 0, {}).size(), kTouchInputSize);
}

// ---------------------------------------------------------------------------------------------
// Keys

struct CharacterCase {
  char c;
  // Empty when no key types the character; shift is then not compared.
  std::optional<uint8_t> usage;
  bool shift;
};

TEST(Keys, CharactersAreKeysOfAUsKeyboard) {
  const CharacterCase cases[] = {
      {'a', 0x04, false}, {'z', 0x1d, false}, {'A', 0x04, true},  {'Z', 0x1d, true},   {'1', 0x1e, false},
      {'0', 0x27, false}, {'!', 0x1e, true},  {')', 0x27, true},  {' ', 0x2c, false},  {'\n', 0x28, false},
      {'-', 0x2d, false}, {'_', 0x2d, true},  {'/', 0x38, false}, {'?', 0x38, true},   {'~', 0x35, true},
      {'"', 0x34, true},  {'\x01', {}, false}, {'\xe9', {}, false},
  };
  for (const CharacterCase& c : cases) {
    const std::optional<TypedKey> key = KeyForCharacter(c.c);
    // The cast through unsigned char makes '\xe9' show as 233 even where char is signed and would
    // give -23.
    SCOPED_TRACE(testing::Message() << "character " << int(static_cast<unsigned char>(c.c)));
    // Must be fatal: past this point both optionals are known to be filled or empty together,
    // which the dereferences below rely on.
    ASSERT_EQ(key.has_value(), c.usage.has_value());
    if (!key) continue;
    EXPECT_EQ(key->usage, *c.usage);
    EXPECT_EQ(key->shift, c.shift);
  }
}

TEST(Keys, NamesAndNumbers) {
  // Case doesn't matter, and a key's name wins over a number: "0" is the digit key 0x27, while
  // "57" is read as decimal and "0x39" as hexadecimal, both giving 0x39. A number that doesn't fit
  // a byte, such as "256", gives no usage, like an unknown or empty name.
  const std::pair<const char*, std::optional<uint8_t>> cases[] = {
      {"capslock", kUsageCapsLock}, {"CapsLock", kUsageCapsLock}, {"numlock", kUsageNumLock},
      {"scrolllock", kUsageScrollLock}, {"enter", 0x28},          {"f1", 0x3a},
      {"F12", 0x45},                {"f13", {}},                  {"q", 0x14},
      {"57", 0x39},                 {"0x39", 0x39},               {"0", 0x27},
      {"256", {}},                  {"", {}},                     {"Q", 0x14},
      {"nosuchkey", {}},
  };
  for (const auto& [name, usage] : cases) EXPECT_EQ(UsageByName(name), usage) << name;
}

// ---------------------------------------------------------------------------------------------
// Taps: display pixels and the screen index of the display under the point

struct TapCase {
  const char* name;
  friend void PrintTo(const TapCase& c, std::ostream* os) { *os << c.name; }
  // A display's screen index, or VELMAR_TOTAL_SCREEN_INDEX, in which case x and y count from the
  // top left corner of the whole desktop.
  uint16_t monitor;
  int32_t x, y;
  // Empty when the tap lands on no display.
  std::optional<TouchTarget> expected;
};

class Taps : public testing::TestWithParam<TapCase> {};

// A 1280x1024 display left of a 1920x1080 primary, lower by 100, and the total-screen entry.
std::vector<ServerDisplay> TwoDisplays() {
  // The last entry is the bounding box of the other two: x runs from -1280 to 1920, which is 3200
  // wide, and y from 0 to 100 + 1024 = 1124. Changing either display means recomputing it. The box
  // has corners that no display covers, above the left one and below the primary.
  return {ServerDisplay{0, 0, u"\\\\.\\DISPLAY1", 0, 0, 1920, 1080},
          ServerDisplay{1, 1, u"\\\\.\\DISPLAY2", -1280, 100, 1280, 1024},
          ServerDisplay{2, VELMAR_TOTAL_SCREEN_INDEX, u"", -1280, 0, 3200, 1124}};
}

TEST_P(Taps, GoToTheDisplayUnderThePoint) {
  const std::optional<TouchTarget> got = TargetForTap(TwoDisplays(), GetParam().monitor, GetParam().x, GetParam().y);
  ASSERT_EQ(got.has_value(), GetParam().expected.has_value());
  if (!got) return;
  EXPECT_EQ(got->screenIndex, GetParam().expected->screenIndex);
  EXPECT_EQ(got->x, GetParam().expected->x);
  EXPECT_EQ(got->y, GetParam().expected->y);
}

// Right and bottom edges are exclusive, so x 1919 hits a 1920 wide display and 1920 misses. For
// the total screen, (640, 612) is desktop point (-640, 612); less the left display's origin
// (-1280, 100) that gives (640, 512). At y 50 the same column is above that display's top edge,
// and (1290, 1100) is desktop point (10, 1100), below the primary's 1080 rows.
INSTANTIATE_TEST_SUITE_P(
    Input, Taps,
    testing::Values(TapCase{"OwnDisplayKeepsItsPixels", 1, 640, 512, TouchTarget{1, 640, 512}},
                    TapCase{"OwnDisplayLastPixel", 0, 1919, 1079, TouchTarget{0, 1919, 1079}},
                    TapCase{"OwnDisplayOutside", 0, 1920, 10, std::nullopt},
                    TapCase{"UnknownDisplay", 7, 10, 10, std::nullopt},
                    // The whole desktop starts at (-1280, 0): the primary begins 1280 in.
                    TapCase{"TotalOnThePrimary", VELMAR_TOTAL_SCREEN_INDEX, 1280 + 960, 540, TouchTarget{0, 960, 540}},
                    TapCase{"TotalOnTheLeftDisplay", VELMAR_TOTAL_SCREEN_INDEX, 640, 612, TouchTarget{1, 640, 512}},
                    TapCase{"TotalAboveTheLeftDisplay", VELMAR_TOTAL_SCREEN_INDEX, 640, 50, std::nullopt},
                    TapCase{"TotalBelowThePrimary", VELMAR_TOTAL_SCREEN_INDEX, 1280 + 10, 1100, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// The lock-key notification's payload

TEST(KeyLockState, OnlyFourBytesOfZerosAndOnesPass) {
  // The number is how many problems are reported. Each bad byte counts by itself, so four 3s give
  // 4, while a wrong length gives a single problem. The fourth byte has to be 0: a 1 there is a
  // problem although the three states accept it.
  const std::pair<Bytes, size_t> cases[] = {
      {{0, 0, 0, 0}, 0}, {{1, 1, 1, 0}, 0}, {{2, 0, 0, 0}, 1}, {{0, 0, 1, 1}, 1},
      {{1, 0, 0}, 1},    {{1, 0, 0, 0, 0}, 1}, {{}, 1},        {{3, 3, 3, 3}, 4},
  };
  for (const auto& [payload, problems] : cases) {
    EXPECT_EQ(CheckKeyLockState(payload).size(), problems) << HexBytes(payload);
  }
}

TEST(KeyLockState, LineShowsTheStatesAndTheWholePacket) {
  KeyLockChange change;
  // The span views a temporary vector that lives only until the end of this statement, so the
  // packet has to be built within it.
  const Bytes packet = VelmarBuildPacket(VELMAR_MAJOR_NOTIFICATION, VELMAR_NOTIFICATION_SRV_KEY_CHANGED,
                                         std::span<const uint8_t>(Bytes{1, 0, 1, 0}));
  // The copy checks no bounds: the destination needs room for all 14 bytes, a 10-byte header and 4
  // of payload.
  std::copy(packet.begin(), packet.end(), change.bytes.begin());
  change.caps = 1;
  change.scroll = 1;
  EXPECT_EQ(KeyLockChangeLine(change),
            "tablet_sim: key-changed caps=1 num=0 scroll=1 bytes=01 02 03 00 04 00 04 00 00 00 01 00 01 00");
}

// ---------------------------------------------------------------------------------------------
// Against fake PC listeners: the packets on the wire and the notifications collected

class InputSession : public testing::Test {
 protected:
  void SetUp() override {
    sim_.SetResponseTimeout(5000);
    // Can run before anything here waits for a connection, because the listeners accept on their
    // own thread.
    ASSERT_EQ(sim_.Connect(ConnectOptions{}), TSIM_OK) << sim_.LastError();
    for (VELMAR_PORT_TYPE type : kAllConnections) {
      pcSide_[type] = pc_.WaitAccepted(type).fd;
      // A fatal failure in SetUp skips the test body, so no test runs with a descriptor of -1.
      ASSERT_GE(pcSide_[type], 0);
    }
  }
  void TearDown() override { sim_.Stop(0); }

  // The next packet the PC reads on a connection, whole.
  Bytes NextPacket(VELMAR_PORT_TYPE type) {
    // ReadPacket splits the packet, so it is rebuilt here from its types and payload to compare as
    // one byte string. When the read fails the result is empty, which equals no expected packet.
    VELMAR_HEADER header;
    Bytes payload;
    if (!fake_pc::ReadPacket(pcSide_[type], &header, &payload)) return {};
    return VelmarBuildPacket(header.major_type, header.minor_type, std::span<const uint8_t>(payload));
  }
  // A failed assertion returns from this helper only; the calling test goes on.
  void PcSends(const Bytes& bytes) { ASSERT_TRUE(fake_pc::WriteAll(pcSide_[VELMAR_PORT_TYPE_CONTROL], bytes)); }
  // Takes a payload of any length, so a test can also send a malformed notification.
  static Bytes KeyChanged(Bytes payload) {
    return VelmarBuildPacket(VELMAR_MAJOR_NOTIFICATION, VELMAR_NOTIFICATION_SRV_KEY_CHANGED,
                             std::span<const uint8_t>(payload));
  }

  // Members are destroyed in reverse order: the simulator goes before the log sink, whose address
  // its log callback holds, and before the listeners. Keep this order.
  fake_pc::Listeners pc_;
  fake_pc::LogSink log_;
  TabletSim sim_{log_.Fn()};
  // Indexed by port type. The descriptors belong to pc_, so tests may shut them down but must not
  // close them.
  int pcSide_[VELMAR_PORT_TYPE_COUNT] = {};
};

TEST_F(InputSession, InputPacketsGoOutWholeOnTheInputConnection) {
  ASSERT_EQ(sim_.SendKeyboard(kModShift, KeyUsages{0x0b}), TSIM_OK);
  ASSERT_EQ(sim_.SendApMouse(kButtonLeft, 640, 400), TSIM_OK);
  ASSERT_EQ(sim_.SendRpMouse(0, -3, 4, 1), TSIM_OK);
  ASSERT_EQ(sim_.SendTouch(1, 1, TouchContact{1, 0, 10, 20}), TSIM_OK);
  // Two bytes where a mouse payload has six: SendRaw passes them on unpadded, and the size field
  // in the last expected packet is 2.
  const uint8_t shortMouse[] = {1, 0};
  ASSERT_EQ(sim_.SendRaw(VELMAR_DATA_AP_MOUSE_INPUT, shortMouse), TSIM_OK);
  // In each header the byte at offset 4 tells the kind of input and the four from offset 6 give
  // the payload size. For the mouse, 640 is 0x0280, sent as 80 02, and 400 is 0x0190, sent as 90
  // 01.
  const Bytes expected[] = {
      {0x01, 0x02, 0x02, 0x00, 0x06, 0x00, 0x0a, 0x00, 0x00, 0x00, 0, 1, 0, 0, 0x0b, 0, 0, 0, 0, 0},
      {0x01, 0x02, 0x02, 0x00, 0x03, 0x00, 0x06, 0x00, 0x00, 0x00, 1, 0, 0x80, 0x02, 0x90, 0x01},
      {0x01, 0x02, 0x02, 0x00, 0x04, 0x00, 0x05, 0x00, 0x00, 0x00, 0, 0, 0xfd, 0x04, 0x01},
      {0x01, 0x02, 0x02, 0x00, 0x05, 0x00, 0x0f, 0x00, 0x00, 0x00, 1, 0, 1, 1, 0, 10, 0, 20, 0, 0, 0, 0, 0, 0, 0},
      {0x01, 0x02, 0x02, 0x00, 0x03, 0x00, 0x02, 0x00, 0x00, 0x00, 1, 0},
  };
  for (const Bytes& packet : expected) EXPECT_EQ(NextPacket(VELMAR_PORT_TYPE_HID), packet);

  // Moved to the control connection, nothing more on HID.
  sim_.SetInputConnection(VELMAR_PORT_TYPE_CONTROL);
  ASSERT_EQ(sim_.SendApMouse(0, 1, 2), TSIM_OK);
  EXPECT_EQ(NextPacket(VELMAR_PORT_TYPE_CONTROL),
            (Bytes{0x01, 0x02, 0x02, 0x00, 0x03, 0x00, 0x06, 0x00, 0x00, 0x00, 0, 0, 1, 0, 2, 0}));
  // A timeout, rather than 0 or a reset, also shows that the HID connection is still open.
  EXPECT_EQ(fake_pc::NextReadOutcome(pcSide_[VELMAR_PORT_TYPE_HID], 100), -ETIMEDOUT);
}

TEST_F(InputSession, InputWithoutItsConnectionFails) {
  sim_.SetInputConnection(VELMAR_PORT_TYPE_HID);
  ASSERT_EQ(sim_.Drop(VELMAR_PORT_TYPE_HID), TSIM_OK);
  EXPECT_EQ(sim_.SendKeyboard(0, {}), TSIM_ERROR_ARGUMENT);
  EXPECT_NE(sim_.LastError().find("hid connection is not open"), std::string::npos) << sim_.LastError();
}

TEST_F(InputSession, KeyLockChangesAreCollectedInOrderBesideTheControlExchange) {
  // A notification before the answer to a request, one after: the request still gets its
  // answer and both notifications are kept with their bytes.
  fake_pc::Script pc([&] {
    // Runs on the script's thread because CheckConnection blocks the test's thread until this
    // answer arrives.
    VELMAR_HEADER header;
    Bytes payload;
    ASSERT_TRUE(fake_pc::ReadPacket(pcSide_[VELMAR_PORT_TYPE_CONTROL], &header, &payload));
    // Notification and answer go out in one write, so the simulator has to pick the notification
    // out while it is waiting for the response.
    Bytes both = KeyChanged({1, 0, 0, 0});
    const Bytes answer = VelmarBuildPacket(VELMAR_MAJOR_RESPONSE, VELMAR_MINOR_CHKCONNECTION, std::span<const uint8_t>());
    both.insert(both.end(), answer.begin(), answer.end());
    PcSends(both);
    PcSends(KeyChanged({1, 1, 0, 0}));
  });
  const auto before = std::chrono::steady_clock::now();
  ASSERT_EQ(sim_.CheckConnection(), TSIM_OK) << sim_.LastError();
  KeyLockChange second;
  // Waiting for sequence 1 makes sure that the notification sent after the answer has arrived
  // before the list is copied below.
  ASSERT_EQ(sim_.WaitKeyLockChange(1, 5000, &second), TSIM_OK) << sim_.LastError();
  const std::vector<KeyLockChange> changes = sim_.KeyLockChanges();
  ASSERT_EQ(changes.size(), 2u);
  EXPECT_EQ(changes[0].sequence, 0u);
  EXPECT_EQ(second.sequence, 1u);
  EXPECT_EQ(HexBytes(changes[0].bytes, 14), "01 02 03 00 04 00 04 00 00 00 01 00 00 00");
  EXPECT_EQ(HexBytes(second.bytes, 14), "01 02 03 00 04 00 04 00 00 00 01 01 00 00");
  EXPECT_EQ((std::array<uint8_t, 3>{second.caps, second.num, second.scroll}), (std::array<uint8_t, 3>{1, 1, 0}));
  EXPECT_GE(changes[0].arrival, before);
  EXPECT_GE(second.arrival, changes[0].arrival);
  // Not left in the queue for WaitPacket.
  EXPECT_EQ(sim_.QueuedPackets(VELMAR_PORT_TYPE_CONTROL), 0u);
  EXPECT_EQ(sim_.ViolationCount(), 0u);
}

TEST_F(InputSession, WaitForAStateSkipsOthersAndTimesOut) {
  PcSends(KeyChanged({0, 0, 0, 0}));
  PcSends(KeyChanged({1, 0, 0, 0}));
  KeyLockChange found;
  // The search starts at sequence 0, whose caps state is off, and passes over it to sequence 1.
  ASSERT_EQ(sim_.WaitKeyLockState(0, 1, 0, 0, 5000, &found), TSIM_OK) << sim_.LastError();
  EXPECT_EQ(found.sequence, 1u);
  // Nothing newer with caps off.
  EXPECT_EQ(sim_.WaitKeyLockState(found.sequence + 1, 0, 0, 0, 100, &found), TSIM_ERROR_TIMEOUT);
  EXPECT_NE(sim_.LastError().find("caps=0 num=0 scroll=0"), std::string::npos) << sim_.LastError();
}

TEST_F(InputSession, MalformedNotificationIsAViolationAndStillCollected) {
  PcSends(KeyChanged({2, 0, 0, 0}));
  PcSends(KeyChanged({1, 0, 0}));
  // Sequence numbers count malformed notifications too, so reaching 1 means both were handled
  // before the violations are read.
  ASSERT_EQ(sim_.WaitKeyLockChange(1, 5000, nullptr), TSIM_OK) << sim_.LastError();
  const std::vector<std::string> violations = sim_.Violations();
  ASSERT_EQ(violations.size(), 2u);
  EXPECT_NE(violations[0].find("Caps Lock state 2"), std::string::npos) << violations[0];
  EXPECT_NE(violations[1].find("3 payload bytes"), std::string::npos) << violations[1];
}

TEST_F(InputSession, ClosedControlConnectionEndsTheWait) {
  // Shuts down without closing, since the listeners own the descriptor. The 20-second limit is far
  // longer than this takes, so the wait ends because of the closed connection and not by timing
  // out.
  fake_pc::Script pc([&] { shutdown(pcSide_[VELMAR_PORT_TYPE_CONTROL], SHUT_RDWR); });
  EXPECT_EQ(sim_.WaitKeyLockChange(0, 20000, nullptr), TSIM_ERROR_CLOSED);
}

}  // namespace
