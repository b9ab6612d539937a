// The video encoder of a display and the screen packet: a captured BGRA picture becomes one
// MPEG-4 Part 2 frame, sent to every tablet bound to the display.
//
// Every function here runs on the display's own thread, on that display's own encoder objects.
// Set-up and tear-down of encoder objects are serialised across all display threads; the
// set-up takes the client-list mutex inside that serialisation, so neither may be called with
// the client-list mutex (or any lock after it) held.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

struct AVCodec;
struct AVCodecContext;
struct AVFrame;
struct AVPacket;
struct _DISP_INFO;

// Owners of the FFmpeg objects of a display record.
struct AVCodecContextDeleter {
  void operator()(AVCodecContext* context) const;
};
struct AVFrameDeleter {
  void operator()(AVFrame* frame) const;
};
struct AVPacketDeleter {
  void operator()(AVPacket* packet) const;
};
// Memory from av_malloc.
struct AVMallocDeleter {
  void operator()(uint8_t* buffer) const;
};
using AVCodecContextPtr = std::unique_ptr<AVCodecContext, AVCodecContextDeleter>;
using AVFramePtr = std::unique_ptr<AVFrame, AVFrameDeleter>;
using AVPacketPtr = std::unique_ptr<AVPacket, AVPacketDeleter>;
using AVMallocPtr = std::unique_ptr<uint8_t[], AVMallocDeleter>;

// Sets up the record's pictures, buffers and opened encoder context for its Width x Height.
// 0, or -1 on any failure; what was set up stays in the record for FFmpegCleanup.
int ZelnorCore_Display_FFmpegInit(const std::shared_ptr<_DISP_INFO>& display);
// Creates and configures (does not open) the record's context for codecId (an AVCodecID); the
// bit rate and minimum quantiser come from the last tablet in the client list bound to the record.
bool add_CodecContext(const std::shared_ptr<_DISP_INFO>& display, int codecId);
// Releases whatever FFmpegInit set up; safe to call again.
void ZelnorCore_Display_FFmpegCleanup(const std::shared_ptr<_DISP_INFO>& display);

// Converts the picture at rgb_frame_buff (BGRA, Width x Height, tightly packed) to YUV 4:2:0:
// only the rows the capture's change check found changed (none for a resent unchanged picture)
// when the YUV picture held the previous picture's conversion, otherwise the whole picture.
// The YUV picture is reference-counted: the encoder takes a reference, not a copy. 0, or -1.
int ZelnorCore_Display_Transcode(const std::shared_ptr<_DISP_INFO>& display);
// Encodes the converted picture into encode_buff: the frame's size, 0 when there is nothing
// to send yet (no frame came out, or no key frame has been produced), -1 on failure.
int ZelnorCore_Display_Thread_Encode(const std::shared_ptr<_DISP_INFO>& display);

// Sends the n bytes of frame as a screen packet to every tablet bound to the record, on its
// data connection (a Google tablet: its screen stream). The result is that of the last bound
// tablet: 0 sent (or none bound), -10 no header memory, -125 no data connection, -128 not on
// the display page, -129 not connected, or the send's negative result.
int ZelnorCore_Display_SendSync(int n, const uint8_t* frame, const std::shared_ptr<_DISP_INFO>& display);
