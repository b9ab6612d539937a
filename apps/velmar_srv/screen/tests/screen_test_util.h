// What the screen thread's tests share: a dialog as the thread sees it, the tablet's end of
// the data connection, and the thread streaming to it.
#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "capture/capture.h"
#include "srv_frame_gate.h"
#include "srv_messages.h"
#include "srv_screen.h"
#include "srv_thread.h"
#include "tablet_sim_video.h"
#include "tablet_sim_wire.h"
#include "wait_until.h"

namespace screen_test {

using namespace std::chrono_literals;

// Counts the thread's requests to disconnect.
class ClosePoster : public SrvWindowPoster {
 public:
  // Each message is accepted with true, so the thread never sees a failed post here; those other
  // than the close request leave no trace.
  bool PostMessage(UINT message, WPARAM, LPARAM, std::unique_ptr<SrvPosted>) override {
    if (message == UM_SRV_CLOSESOCKET_FROM_WT) ++closes;
    return true;
  }
  std::atomic<int> closes{0};
};

// The fields are atomics because a test changes them while the streaming thread reads them through
// the overrides. They are read one by one, not as a unit, so a test that moves the area first
// closes the frame gate and waits for the frame in work, as DisplaysAreStreamedAsShown does.
class FakeHost : public SrvScreenHost {
 public:
  SrvScreenArea Area() override { return {x, y, width, height}; }
  // exchange hands a reset request over once: the first call after a test sets the flag gets true,
  // the next gets false.
  bool TakeResetRequest() override { return reset.exchange(false); }
  bool IsVirtualScreen() override { return false; }
  bool SecureDesktop() override { return secure; }
  bool ScreenEx() override { return screenEx; }
  int Qmin() override { return qmin; }
  int GopSize() override { return gop; }
  bool CursorFix() override { return true; }
  int ClientQueueCount() override { return 0; }
  bool TakeDataReconnect() override { return false; }
  bool UsbDeviceConnected() override { return false; }
  int ActiveDeviceType() override { return 0; }
  int ActiveDeviceId() override { return 0; }
  int GetUSBMUXDDeviceRecord(int) override { return -1; }
  int ConnectUsbmuxdDataPort(int) override { return -1; }
  bool Online() override { return online; }
  const uint8_t* ScreenBuffXpdm() override { return nullptr; }
  const uint8_t* ScreenBuffKmdod() override { return nullptr; }
  void RootOrigin(int32_t* rx, int32_t* ry) override { *rx = *ry = 0; }

  std::atomic<int32_t> x{0}, y{0};
  std::atomic<uint16_t> width{320}, height{240};
  std::atomic<bool> reset{false}, secure{false}, screenEx{false}, online{true};
  std::atomic<int> qmin{2}, gop{12};
};

// The tablet's end of the data connection: packets cut as the tablet cuts them, screen
// packets decoded.
class TabletReader {
 public:
  // Takes ownership of fd, which the destructor closes. The sink is started and told of the
  // connection before the reader thread exists, so no packet can reach it earlier.
  explicit TabletReader(int fd)
      : fd_(fd),
        sink_(tablet_sim::VideoOptions{}, [this](const std::string& t) { Problem(t); }, [](const std::string&) {}) {
    std::string why;
    EXPECT_EQ(sink_.Start(&why), 0) << why;
    sink_.ConnectionOpened();
    thread_ = std::thread([this] { Read(); });
  }
  ~TabletReader() {
    ::shutdown(fd_, SHUT_RDWR);
    // The shutdown above makes a blocked recv return, which lets the reader end. The descriptor is
    // closed after the join, so its number cannot be reused while recv still works on it.
    thread_.join();
    ::close(fd_);
  }
  // While paused, Read leaves the bytes in the socket and the sender's buffer can fill up. The
  // flag is looked at before each recv, so a recv already waiting can still bring in one more
  // chunk.
  void Pause(bool paused) { paused_ = paused; }
  tablet_sim::VideoSink& Sink() { return sink_; }
  std::vector<std::string> Problems() {
    std::lock_guard<std::mutex> lock(mu_);
    return problems_;
  }
  std::vector<tablet_sim::Packet> Packets() {
    std::lock_guard<std::mutex> lock(mu_);
    return packets_;
  }
  size_t Count() {
    std::lock_guard<std::mutex> lock(mu_);
    return packets_.size();
  }

 private:
  void Problem(const std::string& t) {
    std::lock_guard<std::mutex> lock(mu_);
    problems_.push_back(t);
  }
  void Read() {
    std::vector<uint8_t> chunk(1 << 16);
    for (;;) {
      if (paused_) {
        std::this_thread::sleep_for(5ms);
        continue;
      }
      const ssize_t n = ::recv(fd_, chunk.data(), chunk.size(), 0);
      if (n <= 0) break;
      // A stream socket keeps no packet borders: a chunk may hold part of a packet or several. The
      // one framer_ therefore sees the chunks in the order they came.
      std::vector<tablet_sim::Packet> packets;
      std::vector<std::string> problems;
      framer_.Feed(std::span(chunk.data(), static_cast<size_t>(n)), &packets, &problems);
      std::lock_guard<std::mutex> lock(mu_);
      problems_.insert(problems_.end(), problems.begin(), problems.end());
      for (tablet_sim::Packet& p : packets) {
        p.connection = VELMAR_PORT_TYPE_DATA;
        // The copy for Packets() has to be taken here, before the next line moves the packet into
        // the sink.
        packets_.push_back(p);
        sink_.OnScreenPacket(std::move(p), std::chrono::steady_clock::now());
      }
    }
    sink_.ConnectionClosed();
  }

  const int fd_;
  std::atomic<bool> paused_{false};
  tablet_sim::Framer framer_;
  tablet_sim::VideoSink sink_;
  std::mutex mu_;
  std::vector<std::string> problems_;
  std::vector<tablet_sim::Packet> packets_;
  std::thread thread_;
};

// PSNR of the picture against want(x, y) at (left + x, top + y) over blue, green and red.
inline double Psnr(const tablet_sim::Picture& picture, int left, int top, const std::function<uint32_t(int, int)>& want) {
  double sum = 0;
  size_t count = 0;
  for (uint32_t y = 0; y < picture.height; ++y) {
    for (uint32_t x = 0; x < picture.width; ++x) {
      const uint32_t w = want(left + static_cast<int>(x), top + static_cast<int>(y));
      for (int c = 0; c < 3; ++c) {
        // want gives blue in the low byte, in step with the BGRA order of the picture. For
        // 0x00C82840 the expected values are 64 for blue (c = 0), 40 for green and 200 for red;
        // alpha is not compared.
        const double d = double(picture.bgra[(y * picture.width + x) * 4 + c]) - double((w >> (8 * c)) & 0xFF);
        sum += d * d;
        ++count;
      }
    }
  }
  const double mse = sum / static_cast<double>(count);
  // Equal pictures would divide by zero, so they get a fixed 99. When each channel is off by 8,
  // mse is 64 and the result is about 30.07 dB, just over the limit WaitForPicture sets.
  return mse == 0 ? 99 : 10 * std::log10(255.0 * 255.0 / mse);
}

// The thread on one end of a socket pair, the tablet on the other.
class Stream {
 public:
  explicit Stream(std::shared_ptr<FakeHost> host,
                  std::function<std::unique_ptr<zelnor::platform::ScreenCapturer>()> makeCapturer = nullptr)
      : host_(std::move(host)) {
    // The gate event is shared by the whole process. An earlier test may have left it reset, which
    // would hold this stream's thread at the gate.
    g_Screen_Encode_Event.SetEvent();
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    tablet_ = std::make_unique<TabletReader>(fds[1]);
    // This end belongs to the thread's record and is closed by ~Stream; the other end belongs to
    // the TabletReader.
    thread_.Param()->hSocket = fds[0];
    SrvScreenThreadSetup setup;
    setup.host = host_;
    setup.state = std::make_shared<SrvScreenState>();
    setup.poster = poster_;
    setup.makeCapturer = std::move(makeCapturer);
    // The function holds its own copy of setup, so host, state and poster live as long as the
    // thread uses them.
    EXPECT_TRUE(thread_.Start([setup](SrvThreadRun& run) { SrvDataThread(run, setup); }));
  }
  // tablet_ is destroyed after this body, so the tablet still reads while the thread is being
  // stopped. exchange takes the descriptor out of the record, so it is closed here only if it is
  // still there.
  ~Stream() {
    thread_.Stop();
    const int fd = thread_.Param()->hSocket.exchange(-1);
    if (fd >= 0) ::close(fd);
  }
  TabletReader& Tablet() { return *tablet_; }
  SrvThread& Thread() { return thread_; }
  int Closes() const { return poster_->closes.load(); }

  // The last picture decoded once it is the picture of want at (left, top) with 30 dB or more.
  bool WaitForPicture(uint32_t width, uint32_t height, const std::function<uint32_t(int, int)>& want,
                      std::chrono::milliseconds limit = 10s) {
    // The size is checked before Psnr, so a picture left from an earlier area size does not count.
    // A failed LastPicture just means another try until the limit.
    return zelnor_test::WaitUntil([&] {
      tablet_sim::Picture p;
      std::string why;
      return tablet_->Sink().LastPicture(&p, &why) == 0 && p.width == width && p.height == height &&
             Psnr(p, 0, 0, want) >= 30.0;
    }, limit);
  }

 private:
  std::shared_ptr<FakeHost> host_;
  std::shared_ptr<ClosePoster> poster_ = std::make_shared<ClosePoster>();
  std::unique_ptr<TabletReader> tablet_;
  SrvThread thread_{{L"CVelmar_SrvDlg::StopThread_Data", L"m_pThread_Data", "DataThread"}, 5000ms};
};

}  // namespace screen_test
