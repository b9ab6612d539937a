// The video encoder of a display (libavcodec's MPEG-4 Part 2, colour conversion by libyuv) and
// the screen packets VELMAR_DATA_SCREEN and VELMAR_DATA_SCREEN_EX.
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/buffer.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
#include <libavutil/mem.h>
#include <libavutil/opt.h>
}

#include <chrono>
#include <cstring>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "media_encode.h"
#include "zelnorcore.h"
#include "zelnorcore_bufferpool.h"
#include "zelnorcore_display.h"
#include "zelnorcore_encoder.h"
#include "zelnorcore_error.h"
#include "zelnorcore_processor.h"
#include "zelnorcore_send.h"

// The libav free functions take the address of a pointer and null it. Here that is only the
// deleter's own parameter, so the smart pointer's state is not touched. Freeing the context also
// closes the encoder.
void AVCodecContextDeleter::operator()(AVCodecContext* context) const { avcodec_free_context(&context); }
void AVFrameDeleter::operator()(AVFrame* frame) const { av_frame_free(&frame); }
void AVPacketDeleter::operator()(AVPacket* packet) const { av_packet_free(&packet); }
// Memory from av_malloc has to go back through av_free; neither delete nor free() may take its
// place.
void AVMallocDeleter::operator()(uint8_t* buffer) const { av_free(buffer); }

namespace {

// Room beyond a raw picture in the YUV and encoded-frame buffers.
constexpr int kBufferSlack = 1048576;
// Each failed try is followed by the pause, so a setup that cannot open the encoder takes at least
// 300 ms, with the encoder mutex held throughout.
constexpr int kOpenAttempts = 3;
constexpr auto kOpenRetryDelay = std::chrono::milliseconds(100);
// Upper bound on the distance between key frames, in frames: at 30 frames per second a new one
// comes at least about every 4 seconds.
constexpr int kGopSize = 120;
constexpr size_t kScreenExHeaderSize = VELMAR_HEADER_SIZE + sizeof(VelmarScreenExInfo);
constexpr size_t kHeaderBufferSize = 39;
// WriteScreenHeader does not check its room, so the one buffer SendSync allocates must hold the
// longer of the two headers.
static_assert(kScreenExHeaderSize <= kHeaderBufferSize);

// qmin is the lowest quantiser the encoder may use: the smaller it is, the finer and larger a
// picture can become.
struct RateSetting {
  int qmin;
  int64_t bitRate;
};

// A USB link outranks the screen mode: mode 3 over USB gives {1, 2000000}, over another network
// {10, 500000}. Mode 2 and unknown values end at {5, 500000}.
RateSetting RateFor(int32_t networkType, uint8_t screenMode) {
  if (networkType == CLIENT_NETWORK_ITUNES_USB || networkType == CLIENT_NETWORK_ADB_USB) return {1, 2000000};
  if (screenMode == 1) return {1, 1000000};
  if (screenMode == 3) return {10, 500000};
  return {5, 500000};
}

// Returns a copy, so the settings mutex is already released when the caller goes on to take the
// client-list mutex.
uint8_t ScreenModeSetting() {
  std::lock_guard<RankedMutex> lock(Global.UserSettingMutex);
  return Global.UserSetting.ScreenMode;
}

// SendSync walks this copy, so slow socket sends do not hold the list mutex. A tablet added
// meanwhile gets its first picture with a later frame. The copy can throw when memory runs out,
// which SendSync catches.
std::vector<ClientPtr> CopyClientList() {
  std::lock_guard<RankedMutex> lock(Global.ClientContextListMutex);
  return Global.ClientContextList;
}

// client_extra is written by the packet processor under the client's DeviceInfo mutex.
bool TakesScreenEx(const ClientPtr& client) {
  std::lock_guard<RankedMutex> lock(client->DeviceInfoMutex);
  // A client without request info counts as one that takes the plain packet.
  return client->RequestClientInfo &&
         (client->RequestClientInfo->client_extra & VELMAR_CLIENT_EXTRA_SCREEN_EX) != 0;
}

// Writes the header for this client into head; the bytes used.
size_t WriteScreenHeader(uint8_t* head, bool screenEx, uint32_t n, const _DISP_INFO& display) {
  // In the plain packet the length given to the header is the encoded picture alone, n bytes.
  if (!screenEx) {
    VelmarWriteHeader(head, VELMAR_MAJOR_DATA, VELMAR_DATA_SCREEN, n);
    return VELMAR_HEADER_SIZE;
  }
  // The length covers all that follows the basic header: for n = 1000 it is 1000 plus the size of
  // VelmarScreenExInfo, while frameSize below stays 1000.
  VelmarWriteHeader(head, VELMAR_MAJOR_DATA, VELMAR_DATA_SCREEN_EX,
                    n + static_cast<uint32_t>(sizeof(VelmarScreenExInfo)));
  VelmarScreenExInfo info{};
  info.width = display.Width;
  info.height = display.Height;
  info.frameSize = n;
  VelmarStore(head + VELMAR_HEADER_SIZE, info);
  return kScreenExHeaderSize;
}

// The record owns yuv_frame_buff; the encoder context, which may hold a reference to it, is
// always freed before it.
void KeepYuvBuffer(void*, uint8_t*) {}

// Makes yuv_frame a reference-counted YUV 4:2:0 picture over yuv_frame_buff, so that handing it
// to the encoder takes a reference instead of a copy of the picture.
bool AttachYuvBuffer(_DISP_INFO& d) {
  AVFrame* yuv = d.yuv_frame.get();
  // Drops the reference to an earlier buffer and resets the frame's fields, so everything the
  // frame needs is set again below.
  av_frame_unref(yuv);
  // KeepYuvBuffer is the free callback, so the last reference going away releases only libav's
  // bookkeeping and not the memory. Flags of 0 leave the buffer writable, which
  // av_frame_make_writable depends on.
  yuv->buf[0] = av_buffer_create(d.yuv_frame_buff.get(), d.yuv_frame_buff_size, KeepYuvBuffer, nullptr, 0);
  if (yuv->buf[0] == nullptr) return false;
  // Alignment 1 packs the planes without padding. At 1920x1080, Y takes 2,073,600 bytes and U and
  // V 518,400 each, 3,110,400 in all, which matches the size InitLocked computes with the same
  // alignment.
  if (av_image_fill_arrays(yuv->data, yuv->linesize, d.yuv_frame_buff.get(), AV_PIX_FMT_YUV420P, d.Width, d.Height,
                           1) < 0) {
    // Leaves buf[0] null, the state by which Transcode recognises a picture without a buffer.
    av_frame_unref(yuv);
    return false;
  }
  // av_frame_make_writable needs the format and size to allocate and copy a picture that is still
  // shared, and the format must equal the encoder's pix_fmt.
  yuv->format = AV_PIX_FMT_YUV420P;
  yuv->width = d.Width;
  yuv->height = d.Height;
  return true;
}

// Builds everything the encoder needs, from the frames through the buffers to the opened context;
// the caller holds the encoder mutex. A failure returns at once and leaves the finished parts in
// the record, where the next init or FFmpegCleanup frees them. The BGRA buffer is not allocated
// here.
int InitLocked(const std::shared_ptr<_DISP_INFO>& display) {
  _DISP_INFO& d = *display;
  const int index = d.MonitorIndex;
  // A new YUV picture holds nothing yet. A context left from before goes first: it may hold a
  // reference to the buffer about to be replaced.
  d.I420Current = false;
  d.I420BandOnly = false;
  d.codec_context.reset();
  d.rgb_frame.reset(av_frame_alloc());
  if (!d.rgb_frame) {
    DBGOUT(DBG_DISP, DBG_ERR, L"avcodec_alloc_frame error, DispInfo->rgb_frame: %p, Monitorindex %d",
           static_cast<void*>(d.rgb_frame.get()), index);
    return ZELNOR_ERROR_GENERAL;
  }
  d.yuv_frame.reset(av_frame_alloc());
  if (!d.yuv_frame) {
    DBGOUT(DBG_DISP, DBG_ERR, L"avcodec_alloc_frame error, DispInfo->yuv_frame: %p, Monitorindex %d",
           static_cast<void*>(d.yuv_frame.get()), index);
    return ZELNOR_ERROR_GENERAL;
  }
  const int pictureSize = av_image_get_buffer_size(AV_PIX_FMT_YUV420P, d.Width, d.Height, 1);
  // At 1920x1080 this is 3,110,400 + 1,048,576 = 4,158,976 bytes. A negative size is an error code
  // and passes through unchanged, so that the slack cannot make it look valid.
  d.yuv_frame_buff_size = pictureSize > 0 ? pictureSize + kBufferSlack : pictureSize;
  if (d.yuv_frame_buff_size <= 0) {
    DBGOUT(DBG_DISP, DBG_ERR,
           L"avpicture_get_size error, DispInfo->yuv_frame_buff_size: %d, width: %d, height: %d, Monitorindex %d",
           d.yuv_frame_buff_size, d.Width, d.Height, index);
    return ZELNOR_ERROR_GENERAL;
  }
  // This frees the previous buffer, which is possible only because the old context and the old
  // yuv_frame, the holders of references to it, were released above.
  d.yuv_frame_buff.reset(static_cast<uint8_t*>(av_malloc(d.yuv_frame_buff_size)));
  if (!d.yuv_frame_buff) {
    DBGOUT(DBG_DISP, DBG_ERR,
           L"av_malloc error, DispInfo->yuv_frame_buff: %p, DispInfo->yuv_frame_buff_size: %d, Monitorindex %d",
           static_cast<void*>(d.yuv_frame_buff.get()), d.yuv_frame_buff_size, index);
    return ZELNOR_ERROR_GENERAL;
  }
  DBGOUT(DBG_DISP, DBG_TRACE, L"bfcs: %d, Monitorindex %d", d.yuv_frame_buff_size, index);
  if (!AttachYuvBuffer(d)) {
    DBGOUT(DBG_DISP, DBG_ERR, L"av_buffer_create error, DispInfo->yuv_frame_buff: %p, Monitorindex %d",
           static_cast<void*>(d.yuv_frame_buff.get()), index);
    return ZELNOR_ERROR_GENERAL;
  }

  d.encode_buff_size = d.yuv_frame_buff_size;
  d.encode_buff.reset(static_cast<uint8_t*>(av_malloc(d.encode_buff_size)));
  if (!d.encode_buff) {
    DBGOUT(DBG_DISP, DBG_WARN, L"av_malloc error, retry with half size. Monitorindex %d", index);
    // Half the room, 2,079,488 bytes in the example of 1920x1080, is acceptable because Encode
    // checks each packet against encode_buff_size before it copies. The size must therefore follow
    // the real allocation.
    d.encode_buff_size /= 2;
    d.encode_buff.reset(static_cast<uint8_t*>(av_malloc(d.encode_buff_size)));
    if (!d.encode_buff) {
      DBGOUT(DBG_DISP, DBG_ERR, L"av_malloc error, es: %d. Monitorindex %d", d.encode_buff_size, index);
      d.encode_buff_size = 0;
      return ZELNOR_ERROR_GENERAL;
    }
  }
  DBGOUT(DBG_DISP, DBG_TRACE, L"bfes: %d", d.encode_buff_size);

  // The settings have to be in the context before avcodec_open2 reads them, so a changed network
  // type or screen mode takes effect only when the encoder is rebuilt.
  if (!add_CodecContext(display, AV_CODEC_ID_MPEG4)) {
    DBGOUT(DBG_DISP, DBG_ERR, L"add_CodecContext error. Monitorindex %d", index);
    return ZELNOR_ERROR_GENERAL;
  }
  for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
    const int opened = avcodec_open2(d.codec_context.get(), d.codec, nullptr);
    if (opened >= 0) {
      // A fresh encoder starts a new stream: Encode holds output back until this count reaches 1,
      // and presentation times start again at 0.
      d.KeyFrameCount = 0;
      d.EncodedFrames = 0;
      return 0;
    }
    DBGOUT(DBG_DISP, DBG_ERR, L"avcodec_open error[%d], ret_codec: %d, Monitorindex %d", attempt, opened, index);
    std::this_thread::sleep_for(kOpenRetryDelay);
  }
  return ZELNOR_ERROR_GENERAL;
}

}  // namespace

// Can be called again for a display that is already set up: its old context, frames and buffers
// are replaced. Inside, the client-list mutex is taken while the encoder mutex is held, so no code
// may take the two in the opposite order.
int ZelnorCore_Display_FFmpegInit(const std::shared_ptr<_DISP_INFO>& display) {
  if (!display) {
    DBGOUT(DBG_DISP, DBG_ERR, L"DispInfo is null");
    return ZELNOR_ERROR_GENERAL;
  }
  try {
    std::lock_guard<RankedMutex> lock(Global.EncoderMutex);
    return InitLocked(display);
  } catch (const std::exception& e) {
    DBGOUT(DBG_DISP, DBG_ERR, L"exception: %S", e.what());
    return ZELNOR_ERROR_GENERAL;
  }
}

// Replaces the display's context with a configured but unopened one; the caller must still open
// it. Takes the settings mutex and then the client-list mutex, one after the other, so it must be
// called with neither held.
bool add_CodecContext(const std::shared_ptr<_DISP_INFO>& display, int codecId) {
  if (!display) {
    DBGOUT(DBG_DISP, DBG_ERR, L"DispInfo is null");
    return false;
  }
  _DISP_INFO& d = *display;
  d.codec = avcodec_find_encoder(static_cast<AVCodecID>(codecId));
  if (!d.codec) {
    DBGOUT(DBG_DISP, DBG_ERR, L"avcodec_find_encoder error, ret: %p", static_cast<const void*>(d.codec));
    return false;
  }
  d.codec_context.reset(avcodec_alloc_context3(d.codec));
  if (!d.codec_context) {
    DBGOUT(DBG_DISP, DBG_ERR, L"avcodec_alloc_context3 error");
    return false;
  }
  AVCodecContext& c = *d.codec_context;
  c.codec_id = static_cast<AVCodecID>(codecId);
  c.codec_type = AVMEDIA_TYPE_VIDEO;
  c.width = d.Width;
  c.height = d.Height;
  // One tick per frame, matching the pts that Encode raises by one each time. The encoder's rate
  // control derives its frame rate from this too, so another value would also change how bit_rate
  // is spread over the frames.
  c.time_base = AVRational{1, 1};
  c.gop_size = kGopSize;
  // Encode relies on this: with B-frames the encoder would hold pictures back, and a frame would
  // no longer yield its packet at once.
  c.max_b_frames = 0;
  c.pix_fmt = AV_PIX_FMT_YUV420P;
  // A private option of the encoder that selects a fast motion search. Failing to set it is no
  // reason to stop, since the encoder then keeps its default.
  const int me = av_opt_set(c.priv_data, "motion_est", "epzs", 0);
  if (me < 0) DBGOUT(DBG_DISP, DBG_WARN, L"motion_est not set, ret: %d", me);

  const uint8_t screenMode = ScreenModeSetting();
  std::lock_guard<RankedMutex> lock(Global.ClientContextListMutex);
  for (const ClientPtr& client : Global.ClientContextList) {
    if (!client || client->DispInfo.load() != display) continue;
    const int32_t networkType = client->ClientNetworkType;
    DBGOUT(DBG_DISP, DBG_TRACE,
           L"NetworkType: %d, MonitorIndex : %d, Width : %d, Height : %d, UserSetting.ImgQuality: %d", networkType,
           d.MonitorIndex, d.Width, d.Height, screenMode);
    // Each tablet on this display overwrites the values of the one before, so the last in the list
    // decides. With no tablet bound, libavcodec's defaults stay.
    const RateSetting rate = RateFor(networkType, screenMode);
    c.qmin = rate.qmin;
    c.bit_rate = rate.bitRate;
  }
  return true;
}

// Takes the same mutex as the init, so the two cannot interleave. Afterwards the null checks in
// Transcode and Encode turn frames away until the next init. The BGRA buffer is left as it is.
void ZelnorCore_Display_FFmpegCleanup(const std::shared_ptr<_DISP_INFO>& display) {
  if (!display) return;
  std::lock_guard<RankedMutex> lock(Global.EncoderMutex);
  _DISP_INFO& d = *display;
  // The context first: it may still hold a reference to the YUV picture's buffer.
  d.codec_context.reset();  // closes and frees
  d.codec = nullptr;
  d.rgb_frame.reset();
  d.yuv_frame.reset();
  d.I420Current = false;
  d.I420BandOnly = false;
  d.encode_buff.reset();
  d.encode_buff_size = 0;
  d.yuv_frame_buff.reset();
  d.yuv_frame_buff_size = 0;
}

// Converts the BGRA picture in rgb_frame_buff into yuv_frame for Encode. Needs a successful
// FFmpegInit first.
int ZelnorCore_Display_Transcode(const std::shared_ptr<_DISP_INFO>& display) {
  if (!display || !display->rgb_frame || !display->yuv_frame || !display->rgb_frame_buff || !display->yuv_frame_buff) {
    DBGOUT(DBG_DISP, DBG_ERR, L"encoder not set up");
    return ZELNOR_ERROR_GENERAL;
  }
  _DISP_INFO& d = *display;
  // The band the capture found is good for this conversion only.
  const bool bandOnly = std::exchange(d.I420BandOnly, false);
  // Set again only after a complete conversion, so an early return leaves the YUV picture marked
  // as not matching the capture.
  d.I420Current = false;
  AVFrame* rgb = d.rgb_frame.get();
  AVFrame* yuv = d.yuv_frame.get();
  // Copies nothing: it only points the frame at the captured pixels, with rows of Width * 4 bytes.
  // Doing it for every frame picks up a replaced rgb_frame_buff.
  if (av_image_fill_arrays(rgb->data, rgb->linesize, d.rgb_frame_buff, AV_PIX_FMT_BGRA, d.Width, d.Height, 1) < 0) {
    DBGOUT(DBG_DISP, DBG_ERR, L"avpicture_fill(IN) error.");
    return ZELNOR_ERROR_GENERAL;
  }
  if (yuv->buf[0] == nullptr) {
    DBGOUT(DBG_DISP, DBG_ERR, L"avpicture_fill(OUT) error.");
    return ZELNOR_ERROR_GENERAL;
  }
  // Free while the encoder holds no reference to the picture; otherwise the picture moves to a
  // copy of itself.
  const uint8_t* const before = yuv->data[0];
  // After a move the planes lie in memory libavutil allocated, no longer in yuv_frame_buff, so the
  // picture must be reached through yuv->data.
  const int writable = av_frame_make_writable(yuv);
  if (writable < 0) {
    DBGOUT(DBG_DISP, DBG_ERR, L"av_frame_make_writable error: %d. Monitorindex %d", writable, d.MonitorIndex);
    return ZELNOR_ERROR_GENERAL;
  }
  // Only the changed rows when the rest is known to hold this picture's conversion already.
  const bool band = bandOnly && yuv->data[0] == before;
  // The bottom row is exclusive: a band with top 100 and bottom 140 converts 40 rows, while a full
  // conversion runs from 0 to Height.
  const int top = band ? d.ChangedTop : 0;
  const int bottom = band ? d.ChangedBottom : d.Height;
  if (zelnor::media::BgraRowsToI420(rgb->data[0], rgb->linesize[0], yuv, d.Width, d.Height, top, bottom) != 0) {
    DBGOUT(DBG_DISP, DBG_ERR, L"ARGBToI420 error.");
    return ZELNOR_ERROR_GENERAL;
  }
  d.I420Current = true;
  return 0;
}

// Encodes yuv_frame into encode_buff and returns the byte count, 0 when there is nothing to send
// yet, or a negative error.
int ZelnorCore_Display_Thread_Encode(const std::shared_ptr<_DISP_INFO>& display) {
  if (!display || !display->codec_context || !display->yuv_frame || !display->encode_buff) {
    DBGOUT(DBG_DISP, DBG_ERR, L"encoder not set up");
    return ZELNOR_ERROR_GENERAL;
  }
  _DISP_INFO& d = *display;
  AVPacketPtr packet(av_packet_alloc());
  if (!packet) {
    DBGOUT(DBG_DISP, DBG_ERR, L"av_packet_alloc error. Monitorindex %d", d.MonitorIndex);
    return ZELNOR_ERROR_GENERAL;
  }
  // The encoder refuses presentation times that do not grow.
  d.yuv_frame->pts = d.EncodedFrames++;
  // The encoder may keep a reference to the picture after this call, which is why Transcode asks
  // for a writable frame before it converts the next one.
  int ret = avcodec_send_frame(d.codec_context.get(), d.yuv_frame.get());
  if (ret < 0) {
    DBGOUT(DBG_DISP, DBG_ERR, L"Monitorindex %d, ret: %d, packet.size: %d, got_packet: %d", d.MonitorIndex, ret, 0,
           0);
    return ZELNOR_ERROR_GENERAL;
  }
  // Without B-frames every frame gives one packet at once; whatever comes out is taken.
  int size = 0;
  while (true) {
    ret = avcodec_receive_packet(d.codec_context.get(), packet.get());
    // The normal end of the loop: the encoder has no more output until it is given another frame.
    if (ret == AVERROR(EAGAIN)) break;
    if (ret < 0) {
      DBGOUT(DBG_DISP, DBG_ERR, L"Monitorindex %d, ret: %d, packet.size: %d, got_packet: %d", d.MonitorIndex, ret,
             size, 0);
      return ZELNOR_ERROR_GENERAL;
    }
    // Compares with the room left instead of adding the sizes up: with 4,158,976 bytes and 60,000
    // used, a packet may have up to 4,098,976. One that does not fit fails the whole frame,
    // including packets already copied.
    if (packet->size > d.encode_buff_size - size) {
      DBGOUT(DBG_DISP, DBG_ERR, L"Monitorindex %d, ret: %d, packet.size: %d, got_packet: %d", d.MonitorIndex, ret,
             packet->size, 1);
      av_packet_unref(packet.get());
      return ZELNOR_ERROR_GENERAL;
    }
    std::memcpy(d.encode_buff.get() + size, packet->data, packet->size);
    size += packet->size;
    if (packet->flags & AV_PKT_FLAG_KEY) ++d.KeyFrameCount;
    av_packet_unref(packet.get());
  }
  // A decoder cannot start without a key frame, so anything before the first one is reported as 0
  // bytes.
  return d.KeyFrameCount >= 1 ? size : 0;
}

// Sends one encoded frame to the tablets bound to this display, one after another. A null frame is
// accepted only with n = 0.
int ZelnorCore_Display_SendSync(int n, const uint8_t* frame, const std::shared_ptr<_DISP_INFO>& display) {
  if (!display || n < 0 || (frame == nullptr && n > 0)) {
    DBGOUT(DBG_DISP, DBG_ERR, L"bad frame. size: %d", n);
    return ZELNOR_ERROR_GENERAL;
  }
  const int index = display->MonitorIndex;
  // One buffer serves all tablets in turn; the header is written anew before each send.
  PoolBuffer header(BufferPool::malloc(kHeaderBufferSize));
  if (!header) {
    DBGOUT(DBG_DISP, DBG_ERR, L"displayHeader == NULL. Monitorindex %d", index);
    return ZELNOR_ERROR_NO_MEMORY;
  }
  // The reserved bytes of the extended header go out as they are here.
  std::memset(header.get(), 0, kHeaderBufferSize);

  std::vector<ClientPtr> clients;
  try {
    clients = CopyClientList();
  } catch (const std::exception& e) {
    DBGOUT(DBG_DISP, DBG_ERR, L"ClientContextList copy exception. message : %S", e.what());
    return ZELNOR_ERROR_GENERAL;
  }

  // Holds the outcome of the last bound tablet only: an earlier tablet's error is overwritten by a
  // later success, and the reverse. It stays 0 when no tablet is bound.
  int r = 0;
  for (const ClientPtr& client : clients) {
    if (!client || client->DispInfo.load() != display) continue;
    const int32_t networkType = client->ClientNetworkType;
    // State and page are each read once, so the decision to send and the logged values agree even
    // if another thread changes them meanwhile.
    const int32_t state = client->ClientState;
    const ConnectionPtr connection = networkType == CLIENT_NETWORK_GOOGLE
                                         ? client->TunnelStream[1].load()
                                         : client->ClientConnectionArray[VELMAR_PORT_TYPE_DATA].load();
    if (!connection) {
      DBGOUT(DBG_DISP, DBG_ERR, L"pClientConnection == NULL. Monitorindex %d", index);
      DBGOUT(DBG_DISP, DBG_ERR, L"ClientState: %d,  NetworkType: %d, Width: %d, Height: %d, MonitorIndex: %d", state,
             networkType, display->Width, display->Height, index);
      r = ZELNOR_ERROR_NO_DATA_CONNECTION;
      continue;
    }
    const int32_t page = client->ClientScreenPage;
    if (page == static_cast<int32_t>(VELMAR_SCREEN_DISPLAY_PAGE) && state == CLIENT_STATE_CONNECTED) {
      // Built per tablet because two on the same display can differ in whether they take the
      // extended packet; the encoded bytes are the same for both.
      const size_t headLength = WriteScreenHeader(header.get(), TakesScreenEx(client), static_cast<uint32_t>(n), *display);
      r = ZelnorCore_Socket_SendPacket_Sync2Parts(header.get(), headLength, frame, static_cast<size_t>(n), connection,
                                                  client);
      if (r < 0) DBGOUT(DBG_DISP, DBG_WARN, L"ZelnorCore_Socket_SendPacket_Sync2, error: %d. Monitorindex %d", r, index);
      continue;
    }
    // A tablet that gets no frames must not hold back the pacing of the others.
    ZelnorCore_Client_SetClientQueueCount(client, 0);
    if (page != static_cast<int32_t>(VELMAR_SCREEN_DISPLAY_PAGE)) {
      DBGOUT(DBG_DISP, DBG_INFO,
             L"Client Screen page is not Display. Skip frame. clientContext->ClientScreenPage : %d", page);
      r = ZELNOR_ERROR_NOT_DISPLAY_PAGE;
    } else {
      DBGOUT(DBG_DISP, DBG_WARN, L"Client state is not CLIENT_STATE_CONNECTED. clientContext->ClientState : %d",
             state);
      r = ZELNOR_ERROR_NOT_CONNECTED;
    }
  }
  return r;
}
