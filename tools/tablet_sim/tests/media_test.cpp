// Judging cursor and sound payloads on bytes alone: the cursor layouts and PNG, MP3 frame
// headers and cutting, and the tone analysis of decoded sound.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "tablet_sim.h"
#include "test_media.h"

namespace {

using namespace tablet_sim;
using test_media::Bytes;

// Builds a packet in memory, with no socket involved. The header length follows the payload unless
// one is given, which lets a test make the two disagree.
Packet Make(uint16_t minor, const Bytes& payload, std::optional<uint32_t> length = std::nullopt) {
  Packet p;
  p.connection = VELMAR_PORT_TYPE_CURSOR;
  p.header = VELMAR_HEADER{0x0201, VELMAR_MAJOR_DATA, minor, length.value_or(static_cast<uint32_t>(payload.size()))};
  p.payload = payload;
  return p;
}

// Puts the problems into one string, so that a search covers them all and a failure prints them
// all.
std::string Join(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) out += s + "; ";
  return out;
}

// ---------------------------------------------------------------------------------------------
// Cursor packets

struct CursorCase {
  const char* name;
  uint16_t minor;
  // Called when the case runs. The lambdas that capture by reference use png and shortBy, which
  // must outlive the table.
  std::function<Bytes()> payload;
  // "Sound" means valid here, not audio.
  bool sound;                  // no problems expected
  const char* problem = "";    // a part of the first problem's text
};

TEST(CursorLayout, EachCaseIsJudged) {
  using test_media::CursorImage;
  using test_media::CursorPosition;
  using test_media::Png;
  const Bytes png = Png(32, 32);
  // Works on its own copy, so png stays whole for the other cases. n must not exceed the size, or
  // the subtraction wraps around.
  const auto shortBy = [](Bytes b, size_t n) { b.resize(b.size() - n); return b; };
  // A position is 1 + 4 + 4 + 4 = 13 bytes: inside flag, x, y, kind. An image has 18 bytes in
  // front of the picture, with a field at offset 9 that must be 1. ImageNHuge guards the length
  // check against overflow: 0xFFFFFFF0 + 18 wraps to 2 in 32 bits and would seem to fit.
  // ImageCutPng announces its shortened length correctly, so the layout holds and the refusal has
  // to come from decoding the picture.
  const CursorCase cases[] = {
      {"PositionArrow", VELMAR_DATA_CUR_POSITION, [] { return CursorPosition(1, 100, 200, 0); }, true},
      {"PositionOutsideNegative", VELMAR_DATA_CUR_POSITION, [] { return CursorPosition(0, -5, -1280, 255); }, true},
      {"PositionNoCursor", VELMAR_DATA_CUR_POSITION, [] { return CursorPosition(1, 0, 0, 15); }, true},
      {"PositionTwelveBytes", VELMAR_DATA_CUR_POSITION, [&] { return shortBy(CursorPosition(1, 1, 2, 0), 1); }, false,
       "expected 13"},
      {"PositionFourteenBytes", VELMAR_DATA_CUR_POSITION,
       [] { Bytes b = CursorPosition(1, 1, 2, 0); b.push_back(0); return b; }, false, "expected 13"},
      {"PositionKind14", VELMAR_DATA_CUR_POSITION, [] { return CursorPosition(1, 1, 2, 14); }, false, "kind 14"},
      {"PositionInside2", VELMAR_DATA_CUR_POSITION, [] { return CursorPosition(2, 1, 2, 0); }, false, "inside flag"},
      {"ImageExact", VELMAR_DATA_CURSOR_INPUT_EX, [&] { return CursorImage(1, 92, 192, png); }, true},
      // n below message_length - 18 still fits.
      {"ImageShorterN", VELMAR_DATA_CURSOR_INPUT_EX,
       [&] { Bytes b = CursorImage(1, 92, 192, png); b.insert(b.end(), 3, 0); return b; }, true},
      {"ImageNPastTheEnd", VELMAR_DATA_CURSOR_INPUT_EX,
       [&] { return CursorImage(1, 92, 192, png, static_cast<uint32_t>(png.size()) + 1); }, false, "does not fit"},
      {"ImageNHuge", VELMAR_DATA_CURSOR_INPUT_EX, [&] { return CursorImage(1, 0, 0, png, 0xFFFFFFF0u); }, false,
       "does not fit"},
      {"ImageNZero", VELMAR_DATA_CURSOR_INPUT_EX, [&] { return CursorImage(1, 0, 0, Bytes{}, 0); }, false,
       "does not fit"},
      {"ImageSeventeenBytes", VELMAR_DATA_CURSOR_INPUT_EX, [] { return Bytes(17, 0); }, false, "at least 18"},
      {"ImageFieldNotOne", VELMAR_DATA_CURSOR_INPUT_EX, [&] { return CursorImage(1, 0, 0, png, uint32_t(png.size()), 0); },
       false, "offset 9"},
      {"ImageSixteenSquare", VELMAR_DATA_CURSOR_INPUT_EX, [] { return CursorImage(1, 0, 0, Png(16, 16)); }, false,
       "16x16"},
      {"ImageRgbNotRgba", VELMAR_DATA_CURSOR_INPUT_EX, [] { return CursorImage(1, 0, 0, Png(32, 32, false)); }, false,
       "8-bit RGBA"},
      {"ImageNotAPng", VELMAR_DATA_CURSOR_INPUT_EX, [] { return CursorImage(1, 0, 0, Bytes(200, 0x42)); }, false,
       "not a PNG"},
      {"ImageCutPng", VELMAR_DATA_CURSOR_INPUT_EX, [&] { return CursorImage(1, 0, 0, shortBy(png, 20)); }, false,
       "does not decode"},
  };
  for (const CursorCase& c : cases) {
    SCOPED_TRACE(c.name);
    CursorPacketInfo info;
    const auto problems = CheckCursorPacket(Make(c.minor, c.payload()), &info);
    if (c.sound) {
      EXPECT_TRUE(problems.empty()) << Join(problems);
    } else {
      ASSERT_FALSE(problems.empty());
      // Searches the text of all problems, not just the first. An empty expected text would be
      // found in anything, so a refused case should name one.
      EXPECT_NE(Join(problems).find(c.problem), std::string::npos) << Join(problems);
    }
  }
}

// The position is written out byte by byte, so the order is checked without relying on the helper
// that builds the other packets.
TEST(CursorLayout, FieldsAreReadLittleEndian) {
  CursorPacketInfo info;
  // 0x64 at offset 1 is x = 100, 0xC8 at offset 5 is y = 200, 0x02 at offset 9 is the kind. Read
  // big-endian, x would be 0x64000000.
  ASSERT_TRUE(CheckCursorPacket(Make(VELMAR_DATA_CUR_POSITION,
                                     Bytes{0x01, 0x64, 0, 0, 0, 0xC8, 0, 0, 0, 0x02, 0, 0, 0}),
                                &info)
                  .empty());
  EXPECT_FALSE(info.image);
  EXPECT_EQ(info.inside, 1);
  EXPECT_EQ(info.x, 100);
  EXPECT_EQ(info.y, 200);
  EXPECT_EQ(info.kind, 2u);

  const Bytes png = test_media::Png(32, 32);
  ASSERT_TRUE(CheckCursorPacket(Make(VELMAR_DATA_CURSOR_INPUT_EX, test_media::CursorImage(0, -3, 7, png)), &info).empty());
  EXPECT_TRUE(info.image);
  // Coordinates are signed: -3 must not come back as a number near 4294967293.
  EXPECT_EQ(info.x, -3);
  EXPECT_EQ(info.y, 7);
  // The picture is handed over without the 18 bytes in front of it.
  EXPECT_EQ(info.png, png);
}

// The server sends the shape's place among the 14 standard cursors or 255, a fixed outside
// packet, and no images; the same bytes from the core are judged by the core's rules.
TEST(CursorLayout, TheServersFormIsJudgedByItsOwnRules) {
  using test_media::CursorImage;
  using test_media::CursorPosition;
  // One payload and the verdict expected from each of the two profiles.
  struct Case {
    const char* name;
    uint16_t minor;
    Bytes payload;
    bool soundFromCore;
    const char* serverProblem;  // nullptr: sound from the server too
  };
  // From the server, kinds 0 to 13 and 255 pass, so InsideHelp with 13 is the last place in the
  // list. Kind 15 passes only from the core. Outside has just one valid server form: flag 0,
  // position 0,0 and kind 255; changing either the place or the shape breaks it.
  const Case cases[] = {
      // 01 02 02 00 02 00 0D 00 00 00 | 01 64 00 00 00 C8 00 00 00 00 00 00 00: left_ptr at 100,200.
      {"InsideArrow", VELMAR_DATA_CUR_POSITION, Bytes{0x01, 0x64, 0, 0, 0, 0xC8, 0, 0, 0, 0, 0, 0, 0}, true, nullptr},
      {"InsideHelp", VELMAR_DATA_CUR_POSITION, CursorPosition(1, 3, 4, 13), true, nullptr},
      {"InsideUnknownShape", VELMAR_DATA_CUR_POSITION, CursorPosition(1, 3, 4, 255), true, nullptr},
      {"Outside", VELMAR_DATA_CUR_POSITION, Bytes{0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0, 0, 0}, true, nullptr},
      {"NoCursorKind", VELMAR_DATA_CUR_POSITION, CursorPosition(1, 3, 4, 15), true, "kind 15"},
      {"OutsideWithAPlace", VELMAR_DATA_CUR_POSITION, CursorPosition(0, -5, 7, 255), true, "the server sends 0,0"},
      {"OutsideWithAShape", VELMAR_DATA_CUR_POSITION, CursorPosition(0, 0, 0, 0), true, "the server sends 0,0"},
      {"Image", VELMAR_DATA_CURSOR_INPUT_EX, CursorImage(1, 92, 192, test_media::Png(32, 32)), true,
       "sends shape kinds only"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CursorPacketInfo info;
    // The same bytes are judged twice, so a difference in the verdict can only come from the
    // profile.
    const auto core = CheckCursorPacket(Make(c.minor, c.payload), &info, Profile::kCore);
    EXPECT_EQ(core.empty(), c.soundFromCore) << Join(core);
    const auto server = CheckCursorPacket(Make(c.minor, c.payload), &info, Profile::kServer);
    if (c.serverProblem == nullptr) {
      EXPECT_TRUE(server.empty()) << Join(server);
    } else {
      ASSERT_FALSE(server.empty());
      EXPECT_NE(Join(server).find(c.serverProblem), std::string::npos) << Join(server);
    }
  }
}

// The announced length is what the tablet reads; a header saying more than came is not taken.
TEST(CursorLayout, HeaderLengthMustMatchThePayload) {
  CursorPacketInfo info;
  // The payload has the right 13 bytes and the header says 14, so only the comparison of the two
  // can refuse it.
  EXPECT_FALSE(CheckCursorPacket(Make(VELMAR_DATA_CUR_POSITION, test_media::CursorPosition(1, 1, 1, 0), 14), &info).empty());
}

TEST(CursorPng, PixelsComeBackAsSent) {
  std::vector<uint8_t> rgba;
  ASSERT_TRUE(CheckCursorPng(test_media::Png(32, 32), &rgba).empty());
  // Four bytes for each of 32 x 32 pixels, 4096 in all. It is an ASSERT because the loop below
  // indexes into the buffer.
  ASSERT_EQ(rgba.size(), 32u * 32 * 4);
  // Samples 35 pixels, 5 rows by 7 columns. Rows follow each other without padding: the pixel at x
  // 5, y 7 starts at (7 * 32 + 5) * 4 = 916.
  for (unsigned y = 0; y < 32; y += 7) {
    for (unsigned x = 0; x < 32; x += 5) {
      uint8_t want[4];
      test_media::PatternPixel(x, y, want);
      for (int c = 0; c < 4; ++c) EXPECT_EQ(rgba[(y * 32 + x) * 4 + c], want[c]) << x << "," << y << " channel " << c;
    }
  }
}

// ---------------------------------------------------------------------------------------------
// MP3 frame headers

struct HeaderCase {
  const char* name;
  Bytes header;
  bool valid;
  // Left at zero in refused cases, where they are not compared.
  uint32_t bytes = 0, rate = 0, bitrate = 0, channels = 0, samples = 0;
};

TEST(Mp3Header, EachCaseIsParsed) {
  // MPEG-1 Layer III frames have 144 * bitrate / rate bytes, rounded down, plus one if padded: 144
  // * 128000 / 48000 = 384, and at 44100 Hz 417.9 becomes 417, or 418 with padding. MPEG-2 and 2.5
  // frames hold half the samples, so the factor is 72: 72 * 64000 / 24000 = 192. Most refused
  // headers differ from the first row in one field; ThreeBytes is cut before the fourth header
  // byte.
  const HeaderCase cases[] = {
      {"Mpeg1_48k_128k", {0xFF, 0xFB, 0x94, 0x64}, true, 384, 48000, 128000, 2, 1152},
      {"Mpeg1_44k1_128k", {0xFF, 0xFB, 0x90, 0x64}, true, 417, 44100, 128000, 2, 1152},
      {"Mpeg1_44k1_128kPadded", {0xFF, 0xFB, 0x92, 0x64}, true, 418, 44100, 128000, 2, 1152},
      {"Mpeg1_32k_128k", {0xFF, 0xFB, 0x98, 0x64}, true, 576, 32000, 128000, 2, 1152},
      {"Mpeg1WithCrc", {0xFF, 0xFA, 0x94, 0x64}, true, 384, 48000, 128000, 2, 1152},
      {"Mpeg1Mono", {0xFF, 0xFB, 0x94, 0xC4}, true, 384, 48000, 128000, 1, 1152},
      {"Mpeg2_24k_64k", {0xFF, 0xF3, 0x84, 0x64}, true, 192, 24000, 64000, 2, 576},
      {"Mpeg2_16k_128k", {0xFF, 0xF3, 0xC8, 0x64}, true, 576, 16000, 128000, 2, 576},
      {"Mpeg25_8k_8k", {0xFF, 0xE3, 0x18, 0x64}, true, 72, 8000, 8000, 2, 576},
      {"NoSync", {0xFE, 0xFB, 0x94, 0x64}, false},
      {"LayerII", {0xFF, 0xFD, 0x94, 0x64}, false},
      {"LayerI", {0xFF, 0xFF, 0x94, 0x64}, false},
      {"ReservedVersion", {0xFF, 0xEB, 0x94, 0x64}, false},
      {"FreeFormat", {0xFF, 0xFB, 0x04, 0x64}, false},
      {"BadBitrate", {0xFF, 0xFB, 0xF4, 0x64}, false},
      {"ReservedRate", {0xFF, 0xFB, 0x9C, 0x64}, false},
      {"ThreeBytes", {0xFF, 0xFB, 0x94}, false},
  };
  for (const HeaderCase& c : cases) {
    SCOPED_TRACE(c.name);
    Mp3Frame frame;
    ASSERT_EQ(ParseMp3Header(c.header, &frame), c.valid);
    // What frame holds after a refusal is not looked at.
    if (!c.valid) continue;
    EXPECT_EQ(frame.bytes, c.bytes);
    EXPECT_EQ(frame.sampleRate, c.rate);
    EXPECT_EQ(frame.bitrate, c.bitrate);
    EXPECT_EQ(frame.channels, c.channels);
    EXPECT_EQ(frame.samples, c.samples);
  }
}

// ---------------------------------------------------------------------------------------------
// Cutting and decoding real MP3 frames

class Mp3 : public testing::Test {
 protected:
  // ASSERT cannot be used in a function that returns a value, so a failed encoding is only
  // recorded here. Callers check the number of frames themselves before indexing.
  static std::vector<Bytes> Tone(int rate, int channels, double left, double right, double seconds = 1.0) {
    std::string why;
    std::vector<Bytes> frames = test_media::EncodeTone(rate, channels, left, right, seconds, 0.5f, &why);
    EXPECT_FALSE(frames.empty()) << why;
    return frames;
  }
};

TEST_F(Mp3, PayloadsAreCutIntoWholeFramesOrRefused) {
  // At 44100 Hz padding makes the frame size vary, so a cutter that reused the first frame's
  // length for all of them would lose its place.
  const std::vector<Bytes> frames = Tone(44100, 2, 440, 1000);  // 417- and 418-byte frames
  ASSERT_GE(frames.size(), 8u);
  // Frames 2 to 5; the broken payloads below are variations of these.
  const Bytes four = test_media::Concat(frames, 2, 4);
  struct Case {
    const char* name;
    Bytes payload;
    size_t frames;  // 0: refused
    const char* problem = "";
  };
  Bytes trailing = four;
  trailing.push_back(0xFF);
  // One byte short: the last header is intact but announces more than is left.
  Bytes cut = four;
  cut.pop_back();
  // Frames 2 and 3, two zero bytes, then frames 4 and 5. The cutter must refuse the payload and
  // not search ahead for the next header.
  Bytes garbageBetween = test_media::Concat(frames, 2, 2);
  garbageBetween.insert(garbageBetween.end(), {0x00, 0x00});
  const Bytes rest = test_media::Concat(frames, 4, 2);
  garbageBetween.insert(garbageBetween.end(), rest.begin(), rest.end());
  Bytes leading = {0x00};
  leading.insert(leading.end(), four.begin(), four.end());
  const Case cases[] = {
      {"FourFrames", four, 4},
      {"OneFrame", frames[3], 1},
      {"AllFrames", test_media::Concat(frames, 0, frames.size()), frames.size()},
      {"TrailingByte", trailing, 0, "starts no MP3 frame"},  // too short for a header
      {"LastFrameCut", cut, 0, "passes the end"},
      {"GarbageBetween", garbageBetween, 0, "starts no MP3 frame"},
      {"GarbageFirst", leading, 0, "byte 0"},
      {"Empty", Bytes{}, 0, "without frames"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::span<const uint8_t>> cutFrames;
    std::vector<Mp3Frame> headers;
    // The spans point into c.payload and are valid only as long as the case is.
    const auto problems = CutMp3Frames(c.payload, &cutFrames, &headers);
    if (c.frames == 0) {
      ASSERT_FALSE(problems.empty());
      EXPECT_NE(Join(problems).find(c.problem), std::string::npos) << Join(problems);
      continue;
    }
    ASSERT_TRUE(problems.empty()) << Join(problems);
    ASSERT_EQ(cutFrames.size(), c.frames);
    size_t total = 0;
    for (size_t i = 0; i < cutFrames.size(); ++i) {
      // Comparing addresses shows that each frame starts exactly where the one before it ended and
      // that nothing was copied.
      EXPECT_EQ(cutFrames[i].data(), c.payload.data() + total) << "frame " << i;
      EXPECT_TRUE(headers[i].bytes == 417 || headers[i].bytes == 418) << headers[i].bytes;
      total += cutFrames[i].size();
    }
    // With the check on the starts, this proves that no byte is left over.
    EXPECT_EQ(total, c.payload.size());
  }
}

struct ToneCase {
  const char* name;
  int rate;
  int channels;
  double left, right;
  // A range, because at 44100 and 22050 Hz the last frame may or may not be padded.
  uint32_t frameBytesLow, frameBytesHigh;  // of the last frame
};

TEST_F(Mp3, DecodedTonesShowTheirFrequencyAndLevel) {
  // The mono row gives the same frequency twice: with one channel the right side must report the
  // same tone as the left.
  const ToneCase cases[] = {
      {"Stereo48k", 48000, 2, 440, 1000, 384, 384},
      {"Stereo44k1", 44100, 2, 1000, 440, 417, 418},
      {"Stereo24kMpeg2", 24000, 2, 300, 2000, 384, 384},
      {"Mono22k05", 22050, 1, 700, 700, 417, 418},
  };
  for (const ToneCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<Bytes> frames = Tone(c.rate, c.channels, c.left, c.right, 1.5);
    ASSERT_GE(frames.size(), 8u);
    std::vector<std::string> violations;
    // Fed directly, without a connection. The callback refers to violations, which is declared
    // first so that it outlives the sink.
    SoundSink sink([&](const std::string& t) { violations.push_back(t); }, [](const std::string&) {});
    std::string why;
    ASSERT_EQ(sink.Start(&why), TSIM_OK) << why;
    Packet packet;
    packet.connection = VELMAR_PORT_TYPE_SOUND;
    uint64_t packets = 0;
    // Unlike a loop over full groups, this one also sends the frames left at the end, so the last
    // packet may hold fewer than four and the count must equal frames.size(). It relies on Concat
    // stopping at the last frame.
    for (size_t at = 0; at < frames.size(); at += 4) {
      packet.payload = test_media::Concat(frames, at, 4);
      packet.header = VELMAR_HEADER{0x0201, VELMAR_MAJOR_DATA, VELMAR_DATA_SOUND, uint32_t(packet.payload.size())};
      sink.OnPacket(packet, std::chrono::steady_clock::now());
      ++packets;
    }
    // The text after << is evaluated only on failure, so front() is not called on an empty vector.
    EXPECT_TRUE(violations.empty()) << violations.front();
    const SoundStatistics stats = sink.Stats();
    EXPECT_EQ(stats.packets, packets);
    EXPECT_EQ(stats.frames, frames.size());
    EXPECT_EQ(stats.decodeErrors, 0u);
    EXPECT_EQ(stats.sampleRate, static_cast<uint32_t>(c.rate));
    EXPECT_EQ(stats.channels, static_cast<uint32_t>(c.channels));
    EXPECT_GE(stats.lastFrameBytes, c.frameBytesLow);
    EXPECT_LE(stats.lastFrameBytes, c.frameBytesHigh);
    EXPECT_NEAR(stats.left.hz, c.left, 10);
    EXPECT_NEAR(stats.right.hz, c.right, 10);
    // A sine of amplitude 0.5 has an RMS of 0.5 / sqrt(2): -9.03 dB.
    EXPECT_NEAR(stats.left.rmsDb, -9.03, 1.0);
    EXPECT_NEAR(stats.right.rmsDb, -9.03, 1.0);
    EXPECT_EQ(sink.Arrivals().size(), packets);
  }
}

TEST_F(Mp3, BrokenPacketsAreViolationsAndNotDecoded) {
  const std::vector<Bytes> frames = Tone(48000, 2, 440, 1000, 0.5);
  ASSERT_GE(frames.size(), 5u);
  std::vector<std::string> violations;
  SoundSink sink([&](const std::string& t) { violations.push_back(t); }, [](const std::string&) {});
  std::string why;
  ASSERT_EQ(sink.Start(&why), TSIM_OK) << why;
  Packet packet;
  packet.payload = test_media::Concat(frames, 0, 4);
  // The last frame lacks one byte. The header is filled in afterwards and so matches the shortened
  // payload, which leaves the frame cut as the only fault.
  packet.payload.pop_back();
  packet.header = VELMAR_HEADER{0x0201, VELMAR_MAJOR_DATA, VELMAR_DATA_SOUND, uint32_t(packet.payload.size())};
  sink.OnPacket(packet, std::chrono::steady_clock::now());
  const SoundStatistics stats = sink.Stats();
  EXPECT_EQ(stats.packets, 0u);
  EXPECT_EQ(stats.rejected, 1u);
  // The three whole frames in front must not reach the decoder either: a payload is judged
  // completely before any of it is decoded.
  EXPECT_EQ(stats.samplesDecoded, 0u);
  ASSERT_EQ(violations.size(), 1u);
}

// ---------------------------------------------------------------------------------------------
// Tone analysis on known samples

TEST(ToneAnalysis, FindsThePeakAndTheLevel) {
  struct Case {
    const char* name;
    uint32_t rate;
    double hz;
    float amplitude;
    size_t samples;
  };
  const Case cases[] = {
      {"1234HzAt48k", 48000, 1234, 1.0f, 48000},
      {"50HzAt8k", 8000, 50, 0.25f, 8000},
      {"15kHzAt44k1", 44100, 15000, 0.1f, 44100},
      {"ShortSpan", 48000, 3000, 0.5f, 700},  // 512 samples analysed: coarse bins
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<float> s(c.samples);
    // hz is a double, so the division by the integer rate keeps its fraction.
    for (size_t i = 0; i < s.size(); ++i) s[i] = c.amplitude * static_cast<float>(std::sin(2 * M_PI * c.hz * i / c.rate));
    const Tone tone = AnalyseTone(s, c.rate);
    // The analysis length expected for the number of samples. ShortSpan has 700 samples and uses
    // 512, so one bin is 48000 / 512 = 93.75 Hz wide; 48000 samples use 32768 and give 1.46 Hz.
    const double bin = static_cast<double>(c.rate) / (c.samples >= 32768 ? 32768 : c.samples >= 8192 ? 8192 : 512);
    // Half a bin is allowed, but never less than 2 Hz: 46.9 Hz for ShortSpan, 7.8 Hz for 50HzAt8k,
    // 2 Hz for the other two.
    EXPECT_NEAR(tone.hz, c.hz, std::max(2.0, bin / 2));
    // The level of a pure sine: amplitude 1.0 gives -3.01 dB, 0.1 gives -23.01 dB.
    EXPECT_NEAR(tone.rmsDb, 20 * std::log10(c.amplitude / std::sqrt(2.0)), 0.1);
  }
  // The logarithm of a zero level would be minus infinity, so silence has the fixed values 0 Hz
  // and -200 dB.
  const Tone silence = AnalyseTone(std::vector<float>(4800, 0.0f), 48000);
  EXPECT_EQ(silence.hz, 0);
  EXPECT_EQ(silence.rmsDb, -200);
  // No samples at all must give 0 Hz as well, without a division by the length.
  EXPECT_EQ(AnalyseTone({}, 48000).hz, 0);
}

}  // namespace
