// The tablet's screen: the DATA connection's screen packets are checked and stamped by the
// reader, then decoded (MPEG-4 Part 2) on a decoder thread of their own, so that a slow decode
// never delays the reader's answers to check-connection requests.
//
// Threads: OnScreenPacket is called by the DATA connection's reader only; ConnectionOpened by
// the owner before that reader starts, ConnectionClosed when it ended. Everything else may be
// called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "media_encode.h"
#include "tablet_sim_wire.h"

struct AVCodecContext;
struct AVFrame;
struct AVPacket;

namespace tablet_sim {

using SteadyTime = std::chrono::steady_clock::time_point;

struct FrameArrival {
  uint64_t index = 0;   // 0 for the first screen packet accepted since EnableVideo
  size_t bytes = 0;     // encoded frame bytes (without the headers)
  SteadyTime arrival;   // when the packet's last byte was read
  bool screenEx = false;
  bool keyFrame = false;
};

struct VideoOptions {
  // Encoded frames waiting for the decoder are kept up to this much; beyond it frames are
  // dropped up to the next key frame, so the decoder never sees a broken reference chain.
  size_t queueLimitBytes = 64u << 20;
  size_t arrivalRing = 4096;  // arrival stamps kept (the latest)
  uint32_t maxWidth = 8192;   // a SCREEN_EX picture size above these is not plausible
  uint32_t maxHeight = 8192;
  // Called on the DATA reader for every accepted screen packet, before it is queued. Keep it
  // short: the reader answers check-connection requests too.
  std::function<void(const FrameArrival&)> onFrameArrived;
};

struct VideoStatistics {
  uint64_t framesReceived = 0;  // accepted screen packets (SCREEN and SCREEN_EX)
  uint64_t screenExFrames = 0;  // of them SCREEN_EX
  uint64_t keyFrames = 0;       // of them key frames
  uint64_t framesDecoded = 0;   // pictures the decoder gave, whole
  uint64_t decodeErrors = 0;    // frames the decoder refused or gave damaged
  uint64_t framesRejected = 0;  // packets with a broken layout, not decoded
  uint64_t framesDropped = 0;   // frames lost to a full queue
  uint64_t bytes = 0;           // encoded frame bytes of the accepted packets
  uint32_t width = 0;           // of the last decoded picture
  uint32_t height = 0;
  SteadyTime firstArrival{};
  SteadyTime lastArrival{};
  double fps = 0;  // frames received per second between the first and the last arrival
};

// A decoded picture as 32-bit BGRA (libyuv's ARGB), rows of width * 4 bytes.
struct Picture {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> bgra;
};

// Problems of a screen packet's layout (empty when it is sound). For SCREEN_EX *frameOffset is
// where the frame starts in the payload (28), for SCREEN 0; *width, *height are its picture size
// (0 for SCREEN). A packet with a problem that makes its frame unknown sets *usable to false.
std::vector<std::string> CheckScreenPacket(const Packet& packet, const VideoOptions& options, size_t* frameOffset,
                                           uint32_t* width, uint32_t* height, bool* usable);

// True when the MPEG-4 Part 2 frame's first picture (VOP) is intra-coded.
bool IsMpeg4KeyFrame(std::span<const uint8_t> frame);

class VideoSink {
 public:
  using Report = std::function<void(const std::string& text)>;

  // violation: something the PC must never send; log: everything else worth a line.
  VideoSink(VideoOptions options, Report violation, Report log);
  ~VideoSink();  // Shutdown()
  VideoSink(const VideoSink&) = delete;
  VideoSink& operator=(const VideoSink&) = delete;

  // Opens the decoder and starts its thread. TSIM_ERROR when libavcodec has no MPEG-4 decoder.
  int Start(std::string* why);
  // Ends the decoder thread; frames still queued are not decoded. Safe to call again.
  void Shutdown();

  void OnScreenPacket(Packet&& packet, SteadyTime arrival);
  // A new DATA connection starts a new stream: the decoder forgets the old one.
  void ConnectionOpened();
  void ConnectionClosed();

  VideoStatistics Stats() const;
  std::vector<FrameArrival> Arrivals() const;  // oldest first
  // TSIM_OK once framesDecoded >= count; TSIM_ERROR_CLOSED when the DATA connection ended
  // and every frame it brought was decoded; TSIM_ERROR_TIMEOUT.
  int WaitFrames(uint64_t count, int timeoutMs, std::string* why);
  // TSIM_OK once every accepted frame went through the decoder.
  int WaitIdle(int timeoutMs, std::string* why);
  int LastPicture(Picture* out, std::string* why) const;
  int WriteLastPicturePng(const std::string& path, std::string* why) const;

 private:
  struct Item {
    bool reset = false;  // a new stream starts here
    uint64_t index = 0;
    std::vector<uint8_t> frame;
    uint32_t width = 0;  // announced by SCREEN_EX; 0: not announced
    uint32_t height = 0;
  };

  void DecoderMain();
  void Decode(const Item& item);
  void Drain();
  void CountDecodeError(const std::string& text);

  const VideoOptions options_;
  const Report violation_;
  const Report log_;

  // Owned by the decoder thread once it runs.
  zelnor::media::CodecContextPtr decoder_;
  zelnor::media::PacketPtr packet_;
  zelnor::media::FramePtr decoded_;
  struct Announced {
    uint64_t index;
    uint32_t width;
    uint32_t height;
  };
  std::deque<Announced> announced_;  // SCREEN_EX sizes of frames sent and not yet given back

  uint64_t nextIndex_ = 0;  // the reader's

  // Guards everything below; taken alone.
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool running_ = false;
  bool busy_ = false;           // the decoder thread holds an item
  bool connectionEnded_ = false;
  bool skipUntilKey_ = false;   // frames were dropped: wait for a key frame
  std::deque<Item> queue_;
  size_t queuedBytes_ = 0;
  VideoStatistics stats_;
  std::deque<FrameArrival> arrivals_;
  zelnor::media::FramePtr last_;  // a reference to the last whole picture

  std::thread thread_;
};

}  // namespace tablet_sim
