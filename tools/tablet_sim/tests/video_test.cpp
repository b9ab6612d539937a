// The screen stream: real MPEG-4 Part 2 frames from a fake PC, decoded by the simulator and
// compared with the pictures they were made of; broken layouts and broken frames.
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <ostream>
#include <string>

#include "fake_pc.h"
#include "tablet_sim.h"
#include "test_video.h"

namespace {

using namespace tablet_sim;
using test_video::Bgra;

// Runs the simulator against a fake PC: each test encodes pictures, wraps them in screen packets
// and writes them to the data connection, then checks counters, violations and the decoded
// picture. The Video fixture holds the connected pair, and the parameterised suites build on it
// for sound streams, broken layouts and broken frames. Decoding runs apart from the writing, so a
// test waits with WaitFrames or WaitVideoIdle before it reads statistics or the last picture. The
// final test drives a VideoSink without a connection, so that it can fill the queue before
// decoding starts.
constexpr int kWaitMs = 20000;  // generous: a loaded 2-core machine under ASan

using fake_pc::LogSink;

std::string TempPath(const std::string& name) {
  const char* dir = std::getenv("ZELNOR_RUNTIME_DIR");
  return std::string(dir != nullptr ? dir : "/tmp") + "/" + name;
}

// A tablet with video on, connected to fake listeners; the PC writes its bytes on Data().
class Video : public testing::Test {
 protected:
  // Video is enabled before Connect, so the first screen packet already finds the decoder in
  // place. A failed ASSERT here makes gtest skip the test body but still run TearDown.
  void SetUp() override {
    VideoOptions options;
    options.onFrameArrived = [this](const FrameArrival& arrival) {
      // The lock lets Callbacks() copy the vector while arrivals are still being recorded.
      std::lock_guard lock(callbackMutex_);
      callbacks_.push_back(arrival);
    };
    ASSERT_EQ(sim_.EnableVideo(options), TSIM_OK) << sim_.LastError();
    ASSERT_EQ(sim_.Connect(ConnectOptions{}), TSIM_OK) << sim_.LastError();
    data_ = pc_.WaitAccepted(VELMAR_PORT_TYPE_DATA).fd;
    ASSERT_GE(data_, 0);
  }
  // Stops the simulator while the whole fixture is still alive. callbacks_ and callbackMutex_ are
  // declared after sim_ and so are destroyed before it, and the frame callback uses both.
  void TearDown() override { sim_.Stop(0); }

  // A failing ASSERT leaves only this helper, not the calling test, which then goes on to its next
  // wait.
  void Write(const std::vector<uint8_t>& bytes) { ASSERT_TRUE(fake_pc::WriteAll(data_, bytes)); }

  // Returns a copy made under the lock, so the caller can walk it without holding the mutex.
  std::vector<FrameArrival> Callbacks() {
    std::lock_guard lock(callbackMutex_);
    return callbacks_;
  }

  fake_pc::Listeners pc_;
  // Declared before sim_, which takes a function from it at construction. Reverse destruction
  // keeps the sink alive longer than the simulator.
  LogSink log_;
  TabletSim sim_{log_.Fn()};
  // The PC's end of the data connection, taken from pc_ in SetUp; -1 until then.
  int data_ = -1;
  std::mutex callbackMutex_;
  std::vector<FrameArrival> callbacks_;
};

// ---------------------------------------------------------------------------------------------
// Pictures through the whole path

struct StreamCase {
  // Becomes both the gtest suffix and the PNG file name, so it must be unique within the suite and
  // hold only letters, digits and underscores.
  const char* name;
  // gtest finds this by argument-dependent lookup; otherwise it would print the case as raw bytes.
  friend void PrintTo(const StreamCase& c, std::ostream* os) { *os << c.name; }
  bool screenEx;
  int width;
  int height;
  // At least one picture, each of width by height. One encoder takes them in order, so later
  // frames may be predicted from earlier ones.
  std::vector<Bgra> pictures;
};

class Stream : public Video, public testing::WithParamInterface<StreamCase> {};

// Sends all pictures of a case, then checks from the outside in: the connection, the counters, the
// arrival records, the decoded picture and finally its PNG.
TEST_P(Stream, DecodesToThePicturesSent) {
  const StreamCase& c = GetParam();
  test_video::Encoder encoder(c.width, c.height);
  uint64_t bytes = 0;
  std::vector<size_t> sizes;
  for (const Bgra& picture : c.pictures) {
    const std::vector<uint8_t> frame = encoder.Encode(picture);
    ASSERT_FALSE(frame.empty());
    // Counts encoded frame bytes only, without packet headers or the ScreenEx head, because
    // stats.bytes is compared with this sum.
    bytes += frame.size();
    sizes.push_back(frame.size());
    Write(c.screenEx ? test_video::ScreenExPacket(frame, c.width, c.height) : test_video::ScreenPacket(frame));
  }
  // The reader still answers check-connection requests on the data connection while streaming.
  constexpr uint8_t kChk[] = {0x01, 0x02, 0x00, 0x00, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00};
  constexpr uint8_t kAnswer[] = {0x01, 0x02, 0x01, 0x00, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00};
  // The request follows the frames on the same byte stream, so its answer shows that the reader
  // got past them. It says nothing about decoding, which is why WaitFrames still follows.
  Write(std::vector<uint8_t>(std::begin(kChk), std::end(kChk)));
  uint8_t answer[sizeof kAnswer];
  ASSERT_TRUE(fake_pc::ReadExact(data_, answer, sizeof answer, kWaitMs));
  EXPECT_EQ(std::memcmp(answer, kAnswer, sizeof answer), 0);

  const uint64_t n = c.pictures.size();
  ASSERT_EQ(sim_.WaitFrames(n, kWaitMs), TSIM_OK) << sim_.LastError();
  const VideoStatistics stats = sim_.VideoStats();
  EXPECT_EQ(stats.framesReceived, n);
  EXPECT_EQ(stats.framesDecoded, n);
  EXPECT_EQ(stats.screenExFrames, c.screenEx ? n : 0u);
  // A lower bound, since the encoder may choose a key frame for a later picture as well.
  EXPECT_GE(stats.keyFrames, 1u);
  EXPECT_EQ(stats.decodeErrors, 0u);
  EXPECT_EQ(stats.framesRejected + stats.framesDropped, 0u);
  EXPECT_EQ(stats.bytes, bytes);
  EXPECT_EQ(stats.width, uint32_t(c.width));
  EXPECT_EQ(stats.height, uint32_t(c.height));
  EXPECT_LE(stats.firstArrival, stats.lastArrival);
  EXPECT_EQ(sim_.QueuedPackets(VELMAR_PORT_TYPE_DATA), 0u) << "screen packets go to the decoder, not the queue";
  EXPECT_EQ(sim_.ViolationCount(), 0u) << sim_.LastError();

  // The ring and the callback see the same frames in order, the first a key frame.
  const std::vector<FrameArrival> ring = sim_.FrameArrivals();
  const std::vector<FrameArrival> called = Callbacks();
  // Both sizes are asserted, not just expected, because the loop indexes the two vectors up to n.
  ASSERT_EQ(ring.size(), n);
  ASSERT_EQ(called.size(), n);
  for (size_t i = 0; i < n; ++i) {
    EXPECT_EQ(ring[i].index, i);
    EXPECT_EQ(ring[i].bytes, sizes[i]);
    EXPECT_EQ(ring[i].screenEx, c.screenEx);
    EXPECT_EQ(called[i].index, i);
    // Ring and callback must carry the same time stamp for a frame, not two separate clock
    // readings.
    EXPECT_EQ(called[i].arrival, ring[i].arrival);
    if (i > 0) {
      // Equal times are allowed: two frames may arrive within one clock tick.
      EXPECT_LE(ring[i - 1].arrival, ring[i].arrival);
    }
  }
  EXPECT_TRUE(ring[0].keyFrame);

  Picture picture;
  ASSERT_EQ(sim_.LastPicture(&picture), TSIM_OK) << sim_.LastError();
  ASSERT_EQ(picture.width, uint32_t(c.width));
  ASSERT_EQ(picture.height, uint32_t(c.height));
  const Bgra& sent = c.pictures.back();
  // With a peak of 255, 30 dB means a mean squared error of about 65, or roughly 8 steps per
  // channel. That is an average over the picture, so the block check after it catches an error
  // confined to one area.
  EXPECT_GE(test_video::Psnr(sent, picture.bgra), 30.0);
  // BT.601 limited range both ways costs a few steps per channel, no more.
  EXPECT_LE(test_video::WorstBlockMeanDifference(sent, picture.bgra), 6);

  // The PNG holds exactly the last picture.
  const std::string path = TempPath(std::string(c.name) + ".png");
  ASSERT_EQ(sim_.WriteLastPicturePng(path), TSIM_OK) << sim_.LastError();
  Bgra png;
  std::string why;
  ASSERT_TRUE(test_video::ReadPng(path, &png, &why)) << why;
  EXPECT_EQ(png.width, c.width);
  EXPECT_EQ(png.height, c.height);
  // PSNR is infinite only when the squared error is zero, so this demands identical pixels. PNG is
  // lossless and leaves no room for a tolerance.
  EXPECT_TRUE(std::isinf(test_video::Psnr(png, picture.bgra))) << "PNG differs from the decoded picture";
}

// Macroblocks are 16 pixels square: 1080 / 16 = 67.5, so 68 rows of blocks hold 1088 lines and 8
// are cropped. The 360-line cases also end in a half block, while 240 lines make exactly 15.
INSTANTIATE_TEST_SUITE_P(
    Tablet, Stream,
    testing::Values(
        StreamCase{"SolidColoursAsScreen", false, 320, 240,
                   {test_video::Solid(320, 240, 255, 0, 0), test_video::Solid(320, 240, 0, 255, 0),
                    test_video::Solid(320, 240, 0, 0, 255), test_video::Solid(320, 240, 255, 255, 255),
                    test_video::Solid(320, 240, 40, 120, 200)}},
        StreamCase{"SolidColoursAsScreenEx", true, 320, 240,
                   {test_video::Solid(320, 240, 0, 0, 0), test_video::Solid(320, 240, 200, 30, 90)}},
        StreamCase{"GradientAsScreen", false, 640, 360,
                   {test_video::Solid(640, 360, 128, 128, 128), test_video::Gradient(640, 360)}},
        StreamCase{"GradientAsScreenEx", true, 640, 360,
                   {test_video::Gradient(640, 360), test_video::Solid(640, 360, 10, 200, 30),
                    test_video::Gradient(640, 360)}},
        // 1080 rows are not a whole number of macroblocks: the decoder's picture is cropped.
        StreamCase{"FullHdAsScreenEx", true, 1920, 1080,
                   {test_video::Solid(1920, 1080, 30, 60, 90), test_video::Gradient(1920, 1080)}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Video, NoPictureBeforeTheFirstFrame) {
  Picture picture;
  EXPECT_EQ(sim_.LastPicture(&picture), TSIM_ERROR_NO_PICTURE);
  EXPECT_EQ(sim_.WriteLastPicturePng(TempPath("none.png")), TSIM_ERROR_NO_PICTURE);
  // This wait is meant to run out, so it uses 50 ms instead of kWaitMs.
  EXPECT_EQ(sim_.WaitFrames(1, 50), TSIM_ERROR_TIMEOUT);
}

TEST_F(Video, DataConnectionClosingEndsTheWaitForFrames) {
  test_video::Encoder encoder(160, 128);
  Write(test_video::ScreenPacket(encoder.Encode(test_video::Solid(160, 128, 9, 9, 9))));
  // Waiting for the first frame before the shutdown fixes the count in the later error text at 1.
  ASSERT_EQ(sim_.WaitFrames(1, kWaitMs), TSIM_OK) << sim_.LastError();
  // shutdown ends the connection in both directions but leaves the descriptor itself open.
  shutdown(data_, SHUT_RDWR);
  // The second frame can no longer come, so the wait must report the closed connection instead of
  // a timeout.
  EXPECT_EQ(sim_.WaitFrames(2, kWaitMs), TSIM_ERROR_CLOSED) << sim_.LastError();
  EXPECT_NE(sim_.LastError().find("1 of 2 frames decoded"), std::string::npos) << sim_.LastError();
}

// ---------------------------------------------------------------------------------------------
// Broken layouts: violations; the reader goes on with the next packet.

struct LayoutCase {
  const char* name;
  friend void PrintTo(const LayoutCase& c, std::ostream* os) { *os << c.name; }
  // Makes the broken packet from a good key frame of 320x240.
  std::vector<uint8_t> (*make)(const std::vector<uint8_t>& frame);
  // A part of the expected violation text, looked up with find, so the wording around it may
  // change.
  const char* violation;
  bool decoded;  // the frame still decodes (the layout around it was sound enough)
};

class Layout : public Video, public testing::WithParamInterface<LayoutCase> {};

// Sends one broken packet and then a sound one. Decoding the second proves that the reader still
// found the next packet boundary.
TEST_P(Layout, IsAViolation) {
  test_video::Encoder encoder(320, 240);
  const std::vector<uint8_t> key = encoder.Encode(test_video::Gradient(320, 240));
  Write(GetParam().make(key));
  // A sound stream goes on: a new encoder's key frame.
  test_video::Encoder next(320, 240);
  Write(test_video::ScreenExPacket(next.Encode(test_video::Solid(320, 240, 1, 2, 3)), 320, 240));

  // The sound frame always counts; the broken packet's frame adds one where the case says it still
  // decodes.
  const uint64_t expected = GetParam().decoded ? 2 : 1;
  ASSERT_EQ(sim_.WaitFrames(expected, kWaitMs), TSIM_OK) << sim_.LastError();
  // WaitFrames can return as soon as the count is reached. Waiting for idle lets a surplus frame
  // or late error show up in the exact counts below.
  ASSERT_EQ(sim_.WaitVideoIdle(kWaitMs), TSIM_OK) << sim_.LastError();
  const VideoStatistics stats = sim_.VideoStats();
  EXPECT_EQ(stats.framesDecoded, expected);
  EXPECT_EQ(stats.framesRejected, GetParam().decoded ? 0u : 1u);
  EXPECT_EQ(stats.decodeErrors, 0u);
  // Asserted because the next check reads Violations()[0].
  ASSERT_EQ(sim_.ViolationCount(), 1u) << sim_.LastError();
  EXPECT_NE(sim_.Violations()[0].find(GetParam().violation), std::string::npos) << sim_.Violations()[0];
  EXPECT_EQ(sim_.QueuedPackets(VELMAR_PORT_TYPE_DATA), 0u);
  EXPECT_TRUE(sim_.IsOpen(VELMAR_PORT_TYPE_DATA));
}

// Each case breaks one thing and names the text it must cause. In "0x240" the x separates width
// from height: width 0, height 240, not a hexadecimal number. Where decoded is true, the violation
// is reported but the frame is not rejected.
INSTANTIATE_TEST_SUITE_P(
    Tablet, Layout,
    testing::Values(
        LayoutCase{"FrameSizeTooLarge",
                   [](const std::vector<uint8_t>& f) {
                     return test_video::ScreenExPacket(f, 320, 240, uint32_t(f.size() + 1));
                   },
                   "frame bytes follow", false},
        LayoutCase{"FrameSizeTooSmall",
                   [](const std::vector<uint8_t>& f) {
                     return test_video::ScreenExPacket(f, 320, 240, uint32_t(f.size() - 10));
                   },
                   "frame bytes follow", false},
        LayoutCase{"ReservedBytesSet",
                   [](const std::vector<uint8_t>& f) {
                     // The size is passed correctly here only to reach the parameter after it, so
                     // the reserved bytes are the sole fault.
                     return test_video::ScreenExPacket(f, 320, 240, uint32_t(f.size()), 0xAA);
                   },
                   "reserved bytes not zero", true},
        LayoutCase{"ZeroWidth",
                   [](const std::vector<uint8_t>& f) { return test_video::ScreenExPacket(f, 0, 240); },
                   "implausible picture size 0x240", false},
        LayoutCase{"HugeHeight",
                   [](const std::vector<uint8_t>& f) { return test_video::ScreenExPacket(f, 320, 100000); },
                   "implausible picture size 320x100000", false},
        LayoutCase{"SizeOtherThanTheFrames",
                   [](const std::vector<uint8_t>& f) { return test_video::ScreenExPacket(f, 640, 480); },
                   "announces 640x480 but its frame is 320x240", true},
        LayoutCase{"ShorterThanItsHead",
                   [](const std::vector<uint8_t>&) {
                     // One byte under the 28-byte head, the longest payload that must still be
                     // refused as too short.
                     const std::vector<uint8_t> head(27);
                     return VelmarBuildPacket(VELMAR_MAJOR_DATA, VELMAR_DATA_SCREEN_EX, std::span(head));
                   },
                   "less than its 28-byte head", false},
        LayoutCase{"ScreenExWithoutFrame",
                   [](const std::vector<uint8_t>&) { return test_video::ScreenExPacket({}, 320, 240); },
                   "carries no frame", false},
        LayoutCase{"EmptyScreen",
                   [](const std::vector<uint8_t>&) { return test_video::ScreenPacket({}); }, "carries no frame",
                   false}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// Broken frames: counted as decode errors, never a crash; the next key frame decodes.

struct GarbageCase {
  const char* name;
  friend void PrintTo(const GarbageCase& c, std::ostream* os) { *os << c.name; }
  // Gets a good key frame to damage; cases that invent their bytes ignore it. As a plain function
  // pointer it accepts only lambdas without captures.
  std::vector<uint8_t> (*make)(const std::vector<uint8_t>& key);
};

class Garbage : public Video, public testing::WithParamInterface<GarbageCase> {};

// The packet layout is sound here and only the frame inside is broken, so the damage must appear
// in decodeErrors and not as a violation.
TEST_P(Garbage, IsADecodeError) {
  test_video::Encoder encoder(320, 240);
  const std::vector<uint8_t> key = encoder.Encode(test_video::Gradient(320, 240));
  Write(test_video::ScreenPacket(GetParam().make(key)));
  test_video::Encoder next(320, 240);
  // A flat colour unlike the gradient of the first frame, so the final comparison shows which
  // frame the last picture came from.
  const Bgra last = test_video::Solid(320, 240, 250, 250, 0);
  Write(test_video::ScreenPacket(next.Encode(last)));

  ASSERT_EQ(sim_.WaitFrames(1, kWaitMs), TSIM_OK) << sim_.LastError();
  ASSERT_EQ(sim_.WaitVideoIdle(kWaitMs), TSIM_OK) << sim_.LastError();
  const VideoStatistics stats = sim_.VideoStats();
  EXPECT_EQ(stats.framesReceived, 2u);
  // A lower bound, as one broken frame may raise more than one error.
  EXPECT_GE(stats.decodeErrors, 1u);
  EXPECT_EQ(stats.framesDecoded, 1u) << "only the sound frame";
  EXPECT_EQ(sim_.ViolationCount(), 0u) << "broken frame bytes are the decoder's business, not the layout's";
  Picture picture;
  ASSERT_EQ(sim_.LastPicture(&picture), TSIM_OK) << sim_.LastError();
  EXPECT_GE(test_video::Psnr(last, picture.bgra), 30.0);
}

INSTANTIATE_TEST_SUITE_P(
    Tablet, Garbage,
    testing::Values(GarbageCase{"RandomBytes",
                                [](const std::vector<uint8_t>&) {
                                  std::vector<uint8_t> bytes(3000);
                                  uint32_t x = 12345;
                                  // A linear congruential generator with a fixed start, so every
                                  // run feeds the same bytes. Unsigned overflow wraps by
                                  // definition. The shift takes bits 16 to 23, because the lowest
                                  // bits of such a generator repeat after very few steps.
                                  for (uint8_t& b : bytes) b = uint8_t((x = x * 1103515245 + 12345) >> 16);
                                  return bytes;
                                }},
                    GarbageCase{"ZerosOnly", [](const std::vector<uint8_t>&) { return std::vector<uint8_t>(500); }},
                    GarbageCase{"HeadersThenJunk",
                                [](const std::vector<uint8_t>& key) {
                                  std::vector<uint8_t> bytes = key;
                                  // The first 40 bytes stay as encoded and the rest become a fixed
                                  // pattern: at i = 40, 280 is cut to 24.
                                  for (size_t i = 40; i < bytes.size(); ++i) bytes[i] = uint8_t(i * 7);
                                  return bytes;
                                }}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// Without video, screen packets queue as any other packet.

TEST(VideoOff, ScreenPacketsQueue) {
  fake_pc::Listeners pc;
  LogSink log;
  TabletSim sim(log.Fn());
  ASSERT_EQ(sim.Connect(ConnectOptions{}), TSIM_OK) << sim.LastError();
  const int data = pc.WaitAccepted(VELMAR_PORT_TYPE_DATA).fd;
  ASSERT_GE(data, 0);
  // EnableVideo was not called, so nothing decodes these five bytes; only their count is checked
  // after queueing.
  ASSERT_TRUE(fake_pc::WriteAll(data, test_video::ScreenPacket({0, 0, 1, 0xB6, 0})));
  Packet packet;
  ASSERT_EQ(sim.WaitPacket(VELMAR_PORT_TYPE_DATA, VELMAR_MAJOR_DATA, VELMAR_DATA_SCREEN, kWaitMs, &packet), TSIM_OK);
  EXPECT_EQ(packet.payload.size(), 5u);
  EXPECT_EQ(sim.VideoStats().framesReceived, 0u);
  // Without video no frame can ever be counted, so the wait is refused as a wrong call and does
  // not time out.
  EXPECT_EQ(sim.WaitFrames(1, 10), TSIM_ERROR_ARGUMENT);
  sim.Stop(0);
}

// ---------------------------------------------------------------------------------------------
// The decoder's queue, held still by not starting the decoder until the frames are in.

TEST(VideoQueue, FullQueueDropsUpToTheNextKeyFrame) {
  test_video::Encoder encoder(160, 128);
  std::vector<std::vector<uint8_t>> frames;
  // The same picture again: predicted frames, never a scene change.
  for (int i = 0; i < 4; ++i) frames.push_back(encoder.Encode(test_video::Solid(160, 128, 100, 50, 50)));
  // A separate encoder has no earlier picture to predict from, so its first frame stands alone.
  test_video::Encoder restart(160, 128);
  const std::vector<uint8_t> key = restart.Encode(test_video::Solid(160, 128, 0, 0, 200));
  ASSERT_TRUE(IsMpeg4KeyFrame(frames[0]));
  // The expected drops depend on this: a key frame among the later ones could be decoded without
  // the lost frame.
  for (size_t i = 1; i < frames.size(); ++i) ASSERT_FALSE(IsMpeg4KeyFrame(frames[i])) << i;
  ASSERT_TRUE(IsMpeg4KeyFrame(key));

  std::mutex mutex;
  std::vector<std::string> violations;
  VideoOptions options;
  // Exactly the first two frames, so this also checks that a queue filled precisely to its limit
  // is not yet an overflow.
  options.queueLimitBytes = frames[0].size() + frames[1].size();
  // The callback captures mutex and violations by reference. Both are declared earlier and
  // therefore outlive the sink.
  VideoSink sink(
      options,
      [&](const std::string& text) {
        std::lock_guard lock(mutex);
        violations.push_back(text);
      },
      [](const std::string&) {});
  const auto packet = [](const std::vector<uint8_t>& frame) {
    Packet p;
    p.connection = VELMAR_PORT_TYPE_DATA;
    p.header.major_type = VELMAR_MAJOR_DATA;
    p.header.minor_type = VELMAR_DATA_SCREEN;
    p.header.message_length = uint32_t(frame.size());
    p.payload = frame;
    return p;
  };
  // One time serves all packets, as this test does not check arrivals.
  const auto now = std::chrono::steady_clock::now();
  // Key and P fit; the next P overflows, and the one after it depends on a lost frame.
  for (const auto& frame : frames) sink.OnScreenPacket(packet(frame), now);
  std::string why;
  ASSERT_EQ(sink.Start(&why), TSIM_OK) << why;
  // Both queued frames must be decoded before the key frame goes in, so that the queue has room
  // for it.
  ASSERT_EQ(sink.WaitFrames(2, kWaitMs, &why), TSIM_OK) << why;
  sink.OnScreenPacket(packet(key), now);
  ASSERT_EQ(sink.WaitFrames(3, kWaitMs, &why), TSIM_OK) << why;
  const VideoStatistics stats = sink.Stats();
  // Dropped frames count as received: 4 + 1 = 5 received, less 2 dropped, gives the 3 decoded.
  EXPECT_EQ(stats.framesReceived, 5u);
  EXPECT_EQ(stats.framesDropped, 2u);
  EXPECT_EQ(stats.decodeErrors, 0u);
  EXPECT_EQ(stats.keyFrames, 2u);
  Picture picture;
  ASSERT_EQ(sink.LastPicture(&picture, &why), TSIM_OK) << why;
  EXPECT_GE(test_video::Psnr(test_video::Solid(160, 128, 0, 0, 200), picture.bgra), 30.0);
  // Declared after sink, so the lock is released before the sink is destroyed and cannot block a
  // callback during that.
  std::lock_guard lock(mutex);
  // A full queue is reported through framesDropped alone; it is not a violation by the PC.
  EXPECT_TRUE(violations.empty());
}

}  // namespace
