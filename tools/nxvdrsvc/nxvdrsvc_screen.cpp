#include "nxvdrsvc_screen.h"

#include <dbgout/dbgout.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "common/fs_util.h"
#include "nxvdrsvc_exchange.h"

namespace nxvdrsvc {
namespace {

namespace plat = zelnor::platform;

constexpr int32_t kMaxPictureSide = 8192;

// Next header token of a PPM ('#' comments skipped); empty at the end.
std::string Token(const std::string& s, size_t* at) {
  for (;;) {
    while (*at < s.size() && std::isspace(static_cast<unsigned char>(s[*at]))) ++*at;
    if (*at < s.size() && s[*at] == '#') {
      while (*at < s.size() && s[*at] != '\n') ++*at;
      continue;
    }
    break;
  }
  size_t begin = *at;
  while (*at < s.size() && !std::isspace(static_cast<unsigned char>(s[*at]))) ++*at;
  return s.substr(begin, *at - begin);
}

int ParseSide(const std::string& t) {
  if (t.empty() || t.size() > 5 || !std::all_of(t.begin(), t.end(), ::isdigit)) return -1;
  return std::stoi(t);
}

}  // namespace

int LoadPpm(const std::string& path, SecurePicture* out) {
  std::string data;
  const size_t maxBytes = 64 + 3u * kMaxPictureSide * kMaxPictureSide;
  int rc = plat::ReadFile(path, maxBytes, &data);
  if (rc != 0) {
    DBGOUT(DBG_GENERAL, DBG_WARN, L"cannot read %S: %d", path.c_str(), rc);
    return rc == -EFBIG ? -EINVAL : rc;
  }
  size_t at = 0;
  const std::string magic = Token(data, &at);
  const int w = ParseSide(Token(data, &at));
  const int h = ParseSide(Token(data, &at));
  const std::string maxval = Token(data, &at);
  if (magic != "P6" || w <= 0 || h <= 0 || w > kMaxPictureSide || h > kMaxPictureSide || maxval != "255" ||
      at >= data.size()) {
    DBGOUT(DBG_GENERAL, DBG_WARN, L"%S is not a binary PPM with maxval 255", path.c_str());
    return -EINVAL;
  }
  ++at;  // the one white-space byte before the pixels
  const size_t pixels = static_cast<size_t>(w) * static_cast<size_t>(h);
  if (data.size() - at < pixels * 3) {
    DBGOUT(DBG_GENERAL, DBG_WARN, L"%S is cut short", path.c_str());
    return -EINVAL;
  }
  out->width = w;
  out->height = h;
  out->bgrx.assign(pixels * 4, 0);
  const auto* rgb = reinterpret_cast<const uint8_t*>(data.data() + at);
  for (size_t i = 0; i < pixels; ++i) {
    out->bgrx[i * 4 + 0] = rgb[i * 3 + 2];
    out->bgrx[i * 4 + 1] = rgb[i * 3 + 1];
    out->bgrx[i * 4 + 2] = rgb[i * 3 + 0];
  }
  return 0;
}

int SecureScreen::Start() {
  auto objects = plat::CreatePosixSharedObjects();
  uint32_t err = 0;
  setting_ = objects->CreateMapping(kScreenSettingName, kScreenSettingBytes, &err);
  if (setting_) settingView_ = setting_->Map(kScreenSettingBytes, &err);
  if (settingView_) buf_ = objects->CreateMapping(kScreenBufName, kScreenBufBytes, &err);
  if (buf_) bufView_ = buf_->Map(kScreenBufBytes, &err);
  if (bufView_) start_ = objects->CreateEvent(kScreenStartName, &err);
  if (start_) end_ = objects->CreateEvent(kScreenEndName, &err);
  if (!end_) {
    DBGOUT(DBG_GENERAL, DBG_ERR, L"cannot create the screen objects, lastError: 0x%08x", err);
    Stop();
    return -1;
  }
  exchange::Launch(mutex_, stop_, thread_, [this] { Run(); });
  return 0;
}

void SecureScreen::Stop() {
  if (start_) exchange::Halt(mutex_, stop_, thread_, *start_, &wake_);
  end_.reset();
  start_.reset();
  bufView_.reset();
  buf_.reset();
  settingView_.reset();
  setting_.reset();
}

void SecureScreen::SetPicture(std::shared_ptr<const SecurePicture> picture) {
  std::lock_guard<std::mutex> lock(mutex_);
  picture_ = std::move(picture);
}

void SecureScreen::SetAnswering(bool answering) {
  std::lock_guard<std::mutex> lock(mutex_);
  answering_ = answering;
}

void SecureScreen::SetDelayMs(uint32_t ms) {
  std::lock_guard<std::mutex> lock(mutex_);
  delayMs_ = ms;
}

SecureScreen::Counts SecureScreen::GetCounts() {
  std::lock_guard<std::mutex> lock(mutex_);
  return counts_;
}

void SecureScreen::Run() {
  exchange::Serve("SvcScreen", "screen", *start_, [this] {
    int32_t req[5];
    std::memcpy(req, settingView_->Data(), sizeof(req));
    bool answering;
    uint32_t delayMs;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stop_) return false;
      ++counts_.requests;
      answering = answering_;
      delayMs = delayMs_;
    }
    const auto [x, y, width, height, bpp] = req;
    const int64_t bytes = static_cast<int64_t>(width) * height * 4;
    bool ok = false;
    if (!answering) {
      DBGOUT(DBG_GENERAL, DBG_TRACE, L"not answering the screen request");
      return true;
    }
    if (width <= 0 || height <= 0 || bpp != 4 || bytes > static_cast<int64_t>(kScreenBufBytes)) {
      DBGOUT(DBG_GENERAL, DBG_WARN, L"screen request refused: %d,%d %dx%d, %d bytes per pixel", x, y, width,
             height, bpp);
    } else {
      ok = Fill(x, y, width, height, bufView_->Data());
    }
    std::unique_lock<std::mutex> lock(mutex_);
    if (!ok) {
      ++counts_.refused;
      return true;
    }
    if (delayMs > 0 && wake_.wait_for(lock, std::chrono::milliseconds(delayMs), [this] { return stop_; })) {
      return false;
    }
    ++counts_.answered;
    lock.unlock();
    end_->Set(nullptr);
    return true;
  });
}

bool SecureScreen::Fill(int32_t x, int32_t y, int32_t width, int32_t height, uint8_t* dst) {
  std::shared_ptr<const SecurePicture> pic;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    pic = picture_;
  }
  if (!pic) return FillFromX(x, y, width, height, dst);
  const size_t rowBytes = static_cast<size_t>(width) * 4;
  for (int32_t r = 0; r < height; ++r) {
    uint8_t* row = dst + static_cast<size_t>(r) * rowBytes;
    std::memset(row, 0, rowBytes);
    const int64_t py = static_cast<int64_t>(y) + r - pic->y;
    if (py < 0 || py >= pic->height) continue;
    // Columns of the request that fall on the picture.
    const int64_t first = std::max<int64_t>(0, static_cast<int64_t>(pic->x) - x);
    const int64_t last = std::min<int64_t>(width, static_cast<int64_t>(pic->x) + pic->width - x);
    if (first >= last) continue;
    const int64_t px = static_cast<int64_t>(x) + first - pic->x;
    std::memcpy(row + first * 4, pic->bgrx.data() + (py * pic->width + px) * 4, static_cast<size_t>(last - first) * 4);
  }
  return true;
}

bool SecureScreen::FillFromX(int32_t x, int32_t y, int32_t width, int32_t height, uint8_t* dst) {
  if (!display_) display_ = plat::CreateDisplayProvider();
  plat::DisplaySnapshot snap;
  if (!display_ || display_->Snapshot(&snap) != 0) {
    DBGOUT(DBG_GENERAL, DBG_ERR, L"no display layout; screen request not answered");
    display_.reset();
    return false;
  }
  const plat::CaptureRect rect{x + snap.primaryRootX, y + snap.primaryRootY, width, height};
  const size_t size = static_cast<size_t>(width) * static_cast<size_t>(height) * 4;
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (!capturer_) capturer_ = plat::CreateScreenCapturer();
    if (!capturer_) break;
    const int rc = capturer_->Capture(rect, dst, size);
    if (rc == 0) return true;
    DBGOUT(DBG_GENERAL, DBG_WARN, L"screen copy of %d,%d %dx%d failed: %d", rect.x, rect.y, width, height, rc);
    if (rc != plat::kCaptureRecreate) return false;
    capturer_.reset();
  }
  DBGOUT(DBG_GENERAL, DBG_ERR, L"no screen capturer; screen request not answered");
  return false;
}

}  // namespace nxvdrsvc
