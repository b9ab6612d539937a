// The secure desktop's screen exchange of nxvdrsvc: the named objects the core opens per
// frame, and a thread that answers each screen request.
//
//   NXVDRSVC_MAP_SCREEN_SETTING  20 bytes: x, y, width, height, bytes per pixel (int32, LE)
//   NXVDRSVC_MAP_SCREEN_BUF      26,214,400 bytes: width * height B,G,R,x pixels from offset 0
//   NXVDRSVC_SCREEN_START_EVENT  set by the requester; NXVDRSVC_SCREEN_END_EVENT set by us
//
// The rectangle is on the virtual desktop, relative to the primary display's top-left. The
// picture comes from the X screen (root window, the primary's root position added), or from a
// picture a test puts in place (SetPicture). A request that does not fit the buffer, or whose
// picture cannot be read, gets no END: the requester's wait runs out.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "capture/capture.h"
#include "display/display.h"
#include "shm/shm.h"

namespace nxvdrsvc {

inline constexpr char kScreenSettingName[] = "NXVDRSVC_MAP_SCREEN_SETTING";
inline constexpr char kScreenBufName[] = "NXVDRSVC_MAP_SCREEN_BUF";
inline constexpr char kScreenStartName[] = "NXVDRSVC_SCREEN_START_EVENT";
inline constexpr char kScreenEndName[] = "NXVDRSVC_SCREEN_END_EVENT";
inline constexpr size_t kScreenSettingBytes = 20;
inline constexpr size_t kScreenBufBytes = 26214400;

// A fixed secure-desktop picture: width x height B,G,R,x pixels whose top-left lies at (x, y)
// of the virtual desktop. Pixels of a request outside it are black.
struct SecurePicture {
  int32_t x = 0, y = 0;
  int32_t width = 0, height = 0;
  std::vector<uint8_t> bgrx;
};

// Reads a binary PPM (P6, maxval 255, at most 8192 x 8192). 0, -ENOENT or another -errno when
// the file can't be read, -EINVAL when it is not such a picture.
int LoadPpm(const std::string& path, SecurePicture* out);

class SecureScreen {
 public:
  SecureScreen() = default;
  ~SecureScreen() { Stop(); }
  SecureScreen(const SecureScreen&) = delete;
  SecureScreen& operator=(const SecureScreen&) = delete;

  // Creates the named objects and starts answering. 0, or negative (logged).
  int Start();
  // Stops answering and removes the objects. Idempotent.
  void Stop();

  // Null: the X screen again.
  void SetPicture(std::shared_ptr<const SecurePicture> picture);
  // Not answering: requests are counted and left without END.
  void SetAnswering(bool answering);
  // Answers this long after the request (read at once, as a slow copy would).
  void SetDelayMs(uint32_t ms);

  struct Counts {
    uint64_t requests = 0, answered = 0, refused = 0;
  };
  Counts GetCounts();

 private:
  void Run();
  // Fills width * height pixels for the request; false when there is no picture.
  bool Fill(int32_t x, int32_t y, int32_t width, int32_t height, uint8_t* dst);
  bool FillFromX(int32_t x, int32_t y, int32_t width, int32_t height, uint8_t* dst);

  std::unique_ptr<zelnor::platform::ShmMapping> setting_, buf_;
  std::unique_ptr<zelnor::platform::ShmView> settingView_, bufView_;
  std::unique_ptr<zelnor::platform::ShmEvent> start_, end_;
  std::thread thread_;
  // The answering thread's own, made when the X screen is first wanted.
  std::unique_ptr<zelnor::platform::ScreenCapturer> capturer_;
  std::unique_ptr<zelnor::platform::DisplayProvider> display_;

  std::mutex mutex_;  // leaf; guards what follows
  std::condition_variable wake_;
  bool stop_ = false;
  bool answering_ = true;
  uint32_t delayMs_ = 0;
  std::shared_ptr<const SecurePicture> picture_;
  Counts counts_;
};

}  // namespace nxvdrsvc
