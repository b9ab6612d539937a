// DataThread: capture, conversion, encode, packet, send, statistics and pacing of every frame.
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/error.h>
#include <libavutil/imgutils.h>
#include <libavutil/mem.h>
#include <libavutil/opt.h>
}

#include <unistd.h>

#include <cstring>
#include <thread>
#include <vector>

#include "capture/capture.h"
#include "media_encode.h"
#include "shm/shm.h"
#include "srv_frame_gate.h"
#include "srv_log.h"
#include "srv_screen.h"
#include "srv_send_retry.h"
#include "srv_writer.h"
#include "zelnor/data_size_text.h"

namespace {

namespace plat = zelnor::platform;

constexpr size_t kEncodeBufferSize = 0x2800000;
constexpr size_t kPrivateSlack = 1 << 20;
// How long one look at a closed gate waits before the run flag is tested again.
constexpr std::chrono::milliseconds kGateWait{50};

std::atomic<uint64_t> g_totalBytes{0};
std::atomic<uint64_t> g_totalFrames{0};

// The encoder of one picture size; the frames go into the encode buffer, kSrvScreenHeadRoom
// bytes from its start.
class ScreenEncoder {
 public:
  // The encode buffer (40 MiB, else 20 MiB) and the two frame descriptors; false (logged).
  bool Allocate() {
    size_t size = kEncodeBufferSize;
    encode_.reset(static_cast<uint8_t*>(av_malloc(size)));
    if (!encode_) encode_.reset(static_cast<uint8_t*>(av_malloc(size /= 2)));
    if (!encode_) {
      WriteLog(L"[DataThread] av_malloc error, es: %d\n", static_cast<int>(size));
      return false;
    }
    encodeSize_ = size;
    rgb_.reset(av_frame_alloc());
    if (!rgb_) {
      WriteLog(L"[DataThread] avcodec_alloc_frame error, pRGBFrame: %p\n", nullptr);
      return false;
    }
    yuv_.reset(av_frame_alloc());
    if (!yuv_) {
      WriteLog(L"[DataThread] avcodec_alloc_frame error, pYuvFrame: %p\n", nullptr);
      return false;
    }
    packet_.reset(av_packet_alloc());
    return packet_ != nullptr;
  }

  // The YUV buffer and an open encoder for the size; false (logged).
  bool Open(int width, int height, int qmin, int gop) {
    context_.reset();
    yuvBuffer_.reset();
    width_ = width;
    height_ = height;
    const int size = av_image_get_buffer_size(AV_PIX_FMT_YUV420P, width, height, 1);
    if (size <= 0) {
      WriteLog(L"[DataThread] avpicture_get_size error, ret: %d, width: %d, height: %d\n", size, width, height);
      return false;
    }
    yuvBuffer_.reset(static_cast<uint8_t*>(av_malloc(size)));
    if (!yuvBuffer_) {
      WriteLog(L"[DataThread] av_malloc error, ret: %p, size: %d\n", nullptr, size);
      return false;
    }
    const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_MPEG4);
    if (!codec) {
      WriteLog(L"[DataThread] avcodec_find_encoder error, ret: %p\n", nullptr);
      return false;
    }
    context_.reset(avcodec_alloc_context3(codec));
    if (!context_) {
      WriteLog(L"[DataThread] avcodec_alloc_context3 error, close data thread and disconnect network\n");
      return false;
    }
    AVCodecContext& c = *context_;
    c.codec_type = AVMEDIA_TYPE_VIDEO;
    c.width = width;
    c.height = height;
    c.time_base = AVRational{1, 1};
    c.gop_size = gop;
    c.max_b_frames = 1;
    c.qmin = qmin;
    c.pix_fmt = AV_PIX_FMT_YUV420P;
    if (av_opt_set(c.priv_data, "motion_est", "epzs", 0) < 0) {
      WriteLog(L"[DataThread] add_CodecContext error, close data thread and disconnect network\n");
      return false;
    }
    const int opened = avcodec_open2(context_.get(), codec, nullptr);
    if (opened < 0) {
      WriteLog(L"[DataThread] avcodec_open error, ret: %d, close data thread and disconnect network\n", opened);
      return false;
    }
    WriteLog(L"[DataThread] encoder opened, width: %d, height: %d, qmin: %d, gop_size: %d\n", width, height, qmin,
             gop);
    pts_ = 0;
    return true;
  }

  // 0, or negative (logged).
  int Convert(const uint8_t* bgra) {
    const int ret = zelnor::media::BgraToI420(rgb_.get(), yuv_.get(), bgra, yuvBuffer_.get(), width_, height_);
    if (ret < 0) WriteLog(L"[DataThread] QVSwsScale error, close data thread and disconnect network\n");
    return ret;
  }

  // One frame in, every packet out: the bytes now after the head room, 0 for none, or negative
  // (logged).
  int Encode() {
    yuv_->pts = pts_++;
    size_t n = 0;
    bool tooLarge = false;
    const int ret = zelnor::media::SendAndReceive(
        context_.get(), yuv_.get(), packet_.get(), [&](const uint8_t* data, size_t size) {
          if (size > encodeSize_ - kSrvScreenHeadRoom - n) {
            tooLarge = true;
            return;
          }
          std::memcpy(encode_.get() + kSrvScreenHeadRoom + n, data, size);
          n += size;
        });
    if (ret < 0 || tooLarge) {
      WriteLog(L"[DataThread] encode error, ret: %d, size: %d\n", ret, static_cast<int>(n));
      return ret < 0 ? ret : -1;
    }
    return static_cast<int>(n);
  }

  uint8_t* Room() { return encode_.get(); }

 private:
  zelnor::media::AvBufferPtr encode_;
  size_t encodeSize_ = 0;
  zelnor::media::AvBufferPtr yuvBuffer_;
  zelnor::media::FramePtr rgb_, yuv_;
  zelnor::media::PacketPtr packet_;
  zelnor::media::CodecContextPtr context_;
  int width_ = 0, height_ = 0;
  int64_t pts_ = 0;
};

class DataThreadBody {
 public:
  DataThreadBody(SrvThreadRun& run, const SrvScreenThreadSetup& setup)
      : run_(run),
        s_(setup),
        host_(*setup.host),
        state_(*setup.state),
        writer_(setup.sendTimeout),
        sendLinks_(SendLinks()),
        sender_(run, writer_, sendLinks_) {}

  void Run() {
    WriteLog(L"[DataThread] ==>\n");
    // A tunnel client's packets go to the tunnel: the handed-over socket stays in the record.
    if (!s_.streamWrite) writer_.Attach(run_.Param().hSocket.exchange(-1));
    if (Start()) Loop();
    End();
  }

 private:
  double Now() const {
    if (s_.nowMs) return s_.nowMs();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
  }

  void Close() {
    closed_ = true;
    if (s_.poster) s_.poster->PostMessage(UM_SRV_CLOSESOCKET_FROM_WT, 0, 0);
  }

  // Size and position, with the fallback of the first display.
  void TakeArea() { area_ = host_.Area(); }

  // QVDispGetDisplayBuff: the back-end for the flag.
  bool PrepareBackend(bool virtualScreen) {
    backend_ = SrvChooseScreenBackend(virtualScreen);
    switch (backend_) {
      case SrvScreenBackend::kXpdm:
        if (!host_.ScreenBuffXpdm()) {
          WriteLog(L"[QVDispGetDisplayBuff] GetScreenBuff_XPDM error\n");
          return false;
        }
        return true;
      case SrvScreenBackend::kKmdod:
        if (!host_.ScreenBuffKmdod()) {
          WriteLog(L"[QVDispGetDisplayBuff] GetScreenBuff_KMDOD error\n");
          return false;
        }
        return true;
      case SrvScreenBackend::kGdi:
        // X has no layered windows to include, nor a cursor in the copy: the raster operation
        // is only noted.
        WriteLog(L"[QVDispGetDisplayBuff] desktop copy, rop: 0x%08x\n",
                 host_.CursorFix() ? 0x00CC0020u : 0x40CC0020u);
        return true;
    }
    return false;
  }

  bool AllocatePrivate() {
    const size_t size = static_cast<size_t>(area_.width) * area_.height * 4 + kPrivateSlack;
    private_.clear();
    try {
      private_.resize(size);
    } catch (const std::bad_alloc&) {
      WriteLog(L"[DataThread] malloc error, preInBuffer: %p, size: %d\n", nullptr, static_cast<int>(size));
      return false;
    }
    return true;
  }

  bool OpenEncoder() { return encoder_.Open(area_.width, area_.height, host_.Qmin(), host_.GopSize()); }

  bool Start() {
    if (!encoder_.Allocate()) return Fail();
    TakeArea();
    if (!PrepareBackend(false)) {
      WriteLog(L"[DataThread] GetScreenBuff, fRet: %d\n", 0);
      return Fail();
    }
    // The secure desktop may be shown before any rebuild: the buffer is there from the start.
    if (!AllocatePrivate()) return Fail();
    return OpenForArea() || Fail();
  }

  // The encoder for the area. With no display known yet (0 x 0) nothing is streamed until a
  // rebuild brings one: the connection stays.
  bool OpenForArea() {
    ready_ = false;
    if (area_.width == 0 || area_.height == 0) {
      WriteLog(L"[DataThread] no area to show, width: %d, height: %d\n", area_.width, area_.height);
      return true;
    }
    if (!OpenEncoder()) return false;
    ready_ = true;
    return true;
  }

  bool Fail() {
    Close();
    return false;
  }

  bool Rebuild() {
    WriteLog(L"[DataThread] ==> reset display information\n");
    WriteLog(L"[DataThread] m_bReset_DispPosition: %d, reset data thread with new information\n", 1);
    const bool virtualScreen = host_.IsVirtualScreen();
    TakeArea();
    capturer_.reset();
    if (!PrepareBackend(virtualScreen)) {
      WriteLog(L"[DataThread] GetScreenBuff, fRet: %d\n", 0);
      return false;
    }
    if (!AllocatePrivate() || !OpenForArea()) return false;
    captureMs_ = convertMs_ = encodeMs_ = 0;
    pacing_ = SrvPacingState{};
    state_.m_nPacingSleep = 0;
    state_.m_nExtraDelay = 0;
    state_.m_nExtraDelayCount = 0;
    WriteLog(L"[DataThread] <== reset display information\n");
    run_.Sleep(s_.rebuildPause);
    sender_.ResetRetries();
    return true;
  }

  // The frame's pixels, or null when this frame has none.
  const uint8_t* Capture() {
    if (host_.SecureDesktop()) {
      plat::SharedObjects* objects = s_.sharedObjects.get();
      if (!objects) {
        if (!ownObjects_) ownObjects_ = plat::CreateSharedObjects();
        objects = ownObjects_.get();
      }
      // A failed copy sends the buffer's last picture again.
      QVSvcCopyScreenBuff(*objects, private_.data(), area_.x, area_.y, area_.width, area_.height);
      return private_.data();
    }
    switch (backend_) {
      case SrvScreenBackend::kXpdm:
        return host_.ScreenBuffXpdm();
      case SrvScreenBackend::kKmdod: {
        const uint8_t* driver = host_.ScreenBuffKmdod();
        if (!driver || !SrvCopyKmdodArea(driver, area_.width, area_.height, private_.data())) return nullptr;
        return private_.data();
      }
      case SrvScreenBackend::kGdi:
        return CopyDesktop();
    }
    return nullptr;
  }

  const uint8_t* CopyDesktop() {
    if (!capturer_) {
      capturer_ = s_.makeCapturer ? s_.makeCapturer() : plat::CreateScreenCapturer();
      if (!capturer_) {
        if (!noCapturerLogged_) WriteLog(L"[DataThread] error: no screen copy, the X server is not reachable\n");
        noCapturerLogged_ = true;
        return nullptr;
      }
      noCapturerLogged_ = false;
    }
    int32_t rootX = 0, rootY = 0;
    host_.RootOrigin(&rootX, &rootY);
    const plat::CaptureRect rect{area_.x + rootX, area_.y + rootY, area_.width, area_.height};
    const int ret = capturer_->Capture(rect, private_.data(), private_.size());
    if (ret == 0) return private_.data();
    WriteLog(L"[DataThread] error: screen copy, ret: %d\n", ret);
    if (ret == plat::kCaptureRecreate) capturer_.reset();
    return nullptr;
  }

  // Capture, convert and encode until the encoder gives a packet: its length, 0 when the thread
  // is to stop, negative to end it.
  int NextFrame() {
    while (run_.KeepRunning()) {
      double t = Now();
      const uint8_t* pixels = Capture();
      captureMs_ += Now() - t;
      if (!pixels) {
        // Nothing to encode this time (the copy failed or the area was refused).
        if (!run_.Sleep(s_.retryGap)) return 0;
        continue;
      }
      t = Now();
      if (encoder_.Convert(pixels) < 0) return -1;
      convertMs_ += Now() - t;
      t = Now();
      const int n = encoder_.Encode();
      encodeMs_ += Now() - t;
      if (n != 0) return n;
    }
    return 0;
  }

  // Sends one packet with the retries; false ends the thread.
  bool Send(std::span<const uint8_t> packet) {
    if (s_.streamWrite) {
      const int ret = s_.streamWrite(packet);
      if (ret != 1) {
        WriteLog(L"[DataThread] error in StreamWrite, result: %d\n", ret);
        return false;
      }
      return true;
    }
    return sender_.Send(packet);
  }

  SrvSendRetryLinks SendLinks() {
    SrvSendRetryLinks links;
    links.takeReconnect = [this] { return host_.TakeDataReconnect(); };
    links.usbDeviceConnected = [this] { return host_.UsbDeviceConnected(); };
    links.activeDeviceType = [this] { return host_.ActiveDeviceType(); };
    links.activeDeviceId = [this] { return host_.ActiveDeviceId(); };
    links.getUSBMUXDDeviceRecord = [this](int deviceId) { return host_.GetUSBMUXDDeviceRecord(deviceId); };
    links.connectUsbmuxdPort = [this](int deviceId) { return host_.ConnectUsbmuxdDataPort(deviceId); };
    links.online = [this] { return host_.Online(); };
    links.gap = s_.retryGap;
    return links;
  }

  void Statistics(size_t bytes, double frameMs) {
    const uint64_t total = g_totalBytes += bytes;
    // The tray program's form ("67.54 KBytes"), not whole units run into their names.
    state_.SetDataSize(zelnor::DataSizeText(total));
    state_.m_nFrameCount = ++g_totalFrames;
    state_.m_nLastFrameBytes = static_cast<int>(bytes);
    state_.m_nFrameElapsed = static_cast<int>(frameMs);
  }

  void Pace(double frameMs) {
    const SrvPacingSettings settings{state_.m_bUseFixedDelay, state_.m_nFixedDelay, state_.m_bUseFrameLimit,
                                     state_.m_nFrameLimit};
    const int sleep = SrvPaceFrame(settings, static_cast<int>(frameMs), host_.ClientQueueCount(), &pacing_);
    if (!settings.useFixedDelay) {
      state_.m_nPacingSleep = pacing_.pacingSleep;
      state_.m_nExtraDelay = pacing_.extraDelay;
      state_.m_nExtraDelayCount = pacing_.extraDelayCount;
    }
    run_.Sleep(std::chrono::milliseconds(sleep));
  }

  void Loop() {
    while (run_.KeepRunning()) {
      run_.PassGate();
      // A closed gate is looked at again after a bounded wait, so that a stop still ends us.
      if (!g_Screen_Encode_Event.Wait(kGateWait)) continue;
      if (!run_.KeepRunning()) break;
      g_Screen_Encode_Done_Event.ResetEvent();
      if (host_.TakeResetRequest() && !Rebuild()) {
        Close();
        break;
      }
      if (!ready_) {
        g_Screen_Encode_Done_Event.SetEvent();
        run_.Sleep(kGateWait);
        continue;
      }
      const int n = NextFrame();
      if (n == 0) break;
      if (n < 0) {
        Close();
        break;
      }
      const bool screenEx = host_.ScreenEx();
      uint8_t* room = encoder_.Room();
      const size_t start = SrvWriteScreenHead(room, screenEx, static_cast<uint32_t>(n), area_.width, area_.height);
      const std::span<const uint8_t> packet(room + start, kSrvScreenHeadRoom - start + static_cast<size_t>(n));
      const double t = Now();
      if (!Send(packet)) {
        // A stop during a retry's wait is no failure of the connection.
        if (run_.KeepRunning()) Close();
        break;
      }
      const double frameMs = captureMs_ + convertMs_ + encodeMs_ + (Now() - t);
      captureMs_ = convertMs_ = encodeMs_ = 0;
      Statistics(packet.size(), frameMs);
      Pace(frameMs);
      g_Screen_Encode_Done_Event.SetEvent();
    }
  }

  void End() {
    // No frame is in work any more: a dialog waiting for one goes on at once.
    g_Screen_Encode_Done_Event.SetEvent();
    WriteLog(L"[DataThread] [End Sending Thread]Exit Thread DoWhile\n");
    if (!s_.streamWrite) {
      run_.Param().hSocket = writer_.Detach();
      WriteLog(L"[DataThread] [End Sending Thread]Thread Socket is Detached\n");
    } else {
      WriteLog(L"[DataThread] google stream does not uses thread socket\n");
    }
    // The stop-watch is the window's: the disconnect that follows stops it.
    capturer_.reset();
    // Ended on its own while the PC is offline: the connection goes. A stopped thread leaves
    // that to its stopper, and a failure above has asked already.
    if (run_.KeepRunning() && !closed_ && !host_.UsbDeviceConnected() && !host_.Online()) Close();
    WriteLog(L"[DataThread] <==\n");
  }

  SrvThreadRun& run_;
  const SrvScreenThreadSetup& s_;
  SrvScreenHost& host_;
  SrvScreenState& state_;
  SrvConnectionWriter writer_;
  const SrvSendRetryLinks sendLinks_;
  SrvRetryingSender sender_;
  ScreenEncoder encoder_;
  SrvScreenArea area_;
  SrvScreenBackend backend_ = SrvScreenBackend::kGdi;
  std::unique_ptr<plat::ScreenCapturer> capturer_;
  std::unique_ptr<plat::SharedObjects> ownObjects_;
  bool noCapturerLogged_ = false;
  std::vector<uint8_t> private_;
  double captureMs_ = 0, convertMs_ = 0, encodeMs_ = 0;
  SrvPacingState pacing_;
  bool ready_ = false;  // an encoder is open for the area
  bool closed_ = false;  // UM_SRV_CLOSESOCKET_FROM_WT was posted
};

}  // namespace

uint64_t SrvScreenTotalBytes() { return g_totalBytes.load(); }
uint64_t SrvScreenTotalFrames() { return g_totalFrames.load(); }

void SrvDataThread(SrvThreadRun& run, const SrvScreenThreadSetup& setup) {
  DataThreadBody body(run, setup);
  body.Run();
}
