// Real backend of capture: the rectangle of the X root window, read through MIT-SHM, or with
// XGetImage when the server has no MIT-SHM.
//
// A destination that is a frame buffer (frame_buffer.h) is itself a shared-memory segment: the
// server is given it once and then writes every picture straight into it. Any other destination
// gets the picture copied from a segment of the capturer's own.
//
// The connection is guarded (common/x11_guard.h): a lost server fails the copies with
// kCaptureRecreate, and an X error fails the copy it came from. The rectangle is checked against
// the root's size before each read so that a layout change is a result; a change between that
// check and the read is an X error of the read, answered as the same result.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xrandr.h>
#include <dbgout/dbgout.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <thread>

#include "capture/capture.h"
#include "capture/capture_seam.h"
#include "capture/frame_buffer.h"
#include "capture/xshm_reader.h"
#include "common/x11_guard.h"
#include "common/x11_util.h"

namespace zelnor::platform {
namespace {

std::atomic<int> g_readPauseMs{0};

// The reads' log lines name the copy they serve.
constexpr const char* kReadFn = "XShmScreenCapturer::Capture";

// Server attachments of frame buffers kept per capturer: the two buffers a display swaps, and
// room for a resize.
constexpr size_t kKeptAttachments = 4;

void DestroyImage(XImage* img) {
  if (img == nullptr) return;
  // A shared-memory image's data is the segment, which the segment's owner detaches.
  img->data = nullptr;
  XDestroyImage(img);
}

// The image can be read as width x height pixels of our layout, rows width * 4 bytes apart
// when packed.
bool ImageLayoutOk(const XImage* img, int32_t width, int32_t height, bool packed) {
  return img->width >= width && img->height >= height && img->bits_per_pixel == 32 &&
         img->byte_order == LSBFirst &&
         (packed ? img->bytes_per_line == width * 4 : img->bytes_per_line >= width * 4);
}

}  // namespace

bool XPixelFormatSupported(::Display* d, const char* fn) {
  Visual* v = DefaultVisual(d, DefaultScreen(d));
  const int depth = DefaultDepth(d, DefaultScreen(d));
  if ((depth != 24 && depth != 32) || v->red_mask != 0xFF0000 || v->green_mask != 0xFF00 ||
      v->blue_mask != 0xFF || ImageByteOrder(d) != LSBFirst) {
    DBGOUT(DBG_DISP, DBG_ERR, L"%S: pixel format of depth %d, masks %06x/%06x/%06x not supported",
           fn, depth, unsigned(v->red_mask), unsigned(v->green_mask), unsigned(v->blue_mask));
    return false;
  }
  return true;
}

bool XShmAvailable(::Display* d, const char* fn) {
  if (XShmQueryExtension(d)) return true;
  DBGOUT(DBG_DISP, DBG_WARN, L"%S: the X server has no MIT-SHM; capturing with XGetImage", fn);
  return false;
}

XShmReader::XShmReader(GuardedXDisplay& dpy, bool useShm) : dpy_(dpy), useShm_(useShm) {
  ::Display* d = dpy_.get();
  root_ = DefaultRootWindow(d);
  visual_ = DefaultVisual(d, DefaultScreen(d));
  depth_ = DefaultDepth(d, DefaultScreen(d));
}

XShmReader::~XShmReader() {
  for (auto& a : attached_) Detach(*a);
  attached_.clear();
  DropImage();
}

bool XShmReader::RefreshRoot(CaptureStats& stats) {
  Window rootRet = None;
  int gx = 0, gy = 0;
  unsigned gw = 0, gh = 0, border = 0, depth = 0;
  ++stats.roundTrips;
  if (!XGetGeometry(dpy_.get(), root_, &rootRet, &gx, &gy, &gw, &gh, &border, &depth)) {
    if (!dpy_.Lost()) DBGOUT(DBG_DISP, DBG_ERR, L"%S: XGetGeometry of the root failed", kReadFn);
    rootKnown_ = false;
    return false;
  }
  rootW_ = int32_t(gw);
  rootH_ = int32_t(gh);
  rootKnown_ = true;
  return true;
}

void XShmReader::Detach(Attachment& a) {
  DestroyImage(a.image);
  a.image = nullptr;
  // Sent with the next request; a lost connection sends nothing. The server lets go of the
  // segment then, and the kernel frees it once nobody has it mapped.
  if (!dpy_.Lost()) XShmDetach(dpy_.get(), &a.info);
}

void XShmReader::DetachFreed() {
  auto freed = [&](const std::unique_ptr<Attachment>& a) {
    if (FrameSegmentAlive(a->serial)) return false;
    Detach(*a);
    return true;
  };
  attached_.erase(std::remove_if(attached_.begin(), attached_.end(), freed), attached_.end());
}

XShmReader::Attachment* XShmReader::AttachmentFor(const uint8_t* dst, size_t need, CaptureStats& stats, int* rc) {
  *rc = 0;
  FrameSegment seg;
  if (!FindFrameSegment(dst, need, &seg)) return nullptr;
  // A freed buffer's segment may still be attached, and its address given to a new buffer.
  DetachFreed();
  for (auto& a : attached_)
    if (a->serial == seg.serial) return a.get();
  if (std::find(refused_.begin(), refused_.end(), seg.serial) != refused_.end()) return nullptr;

  if (attached_.size() >= kKeptAttachments) {
    Detach(*attached_.front());
    attached_.erase(attached_.begin());
  }
  auto a = std::make_unique<Attachment>();
  a->serial = seg.serial;
  a->info.shmid = seg.shmid;
  a->info.shmaddr = reinterpret_cast<char*>(const_cast<uint8_t*>(dst));
  a->info.readOnly = False;
  ::Display* d = dpy_.get();
  int err = 0;
  {
    // The buffer's segment was marked for removal when it was made; Linux lets the server
    // attach it all the same while it is mapped, as it is for the buffer's life.
    XErrorTrap attachTrap(d);
    const Bool sent = XShmAttach(d, &a->info);
    err = attachTrap.Sync();
    stats.roundTrips += uint64_t(attachTrap.RoundTrips());
    if (dpy_.Lost()) {
      *rc = kCaptureRecreate;
      return nullptr;
    }
    if (!sent && err == 0) err = -1;
  }
  if (err != 0) {
    DBGOUT(DBG_DISP, DBG_WARN, L"%S: the X server refused a frame buffer's segment (X error %d); copying into it",
           kReadFn, err);
    refused_.push_back(seg.serial);
    if (refused_.size() > 16) refused_.erase(refused_.begin());
    return nullptr;
  }
  attached_.push_back(std::move(a));
  return attached_.back().get();
}

int XShmReader::MakeImage(int32_t width, int32_t height, const XErrorTrap& trap, CaptureStats& stats) {
  static const char* const fn = "XShmScreenCapturer::MakeImage";
  DropImage();
  ::Display* d = dpy_.get();
  shmInfo_ = XShmSegmentInfo{};
  XImage* image = XShmCreateImage(d, visual_, unsigned(depth_), ZPixmap, nullptr, &shmInfo_, unsigned(width),
                                  unsigned(height));
  if (image == nullptr) {
    DBGOUT(DBG_DISP, DBG_ERR, L"%S: XShmCreateImage %dx%d failed", fn, width, height);
    return kCaptureRecreate;
  }
  image_ = image;
  const size_t bytes = size_t(image->bytes_per_line) * size_t(image->height);
  // A frame buffer is a segment already marked for removal: it goes with the last detach, even
  // when this process dies.
  own_ = AllocateFrameBuffer(bytes);
  FrameSegment seg;
  if (!FindFrameSegment(own_.get(), bytes, &seg)) {
    DBGOUT(DBG_DISP, DBG_ERR, L"%S: no shared-memory segment of %zu bytes", fn, bytes);
    return kCaptureRetry;
  }
  shmInfo_.shmid = seg.shmid;
  shmInfo_.shmaddr = reinterpret_cast<char*>(own_.get());
  shmInfo_.readOnly = False;
  if (!XShmAttach(d, &shmInfo_)) {
    DBGOUT(DBG_DISP, DBG_ERR, L"%S: XShmAttach failed", fn);
    return kCaptureRecreate;
  }
  serverAttached_ = true;
  XSync(d, False);
  ++stats.roundTrips;
  if (dpy_.Lost()) return kCaptureRecreate;
  if (trap.Error() != 0) {
    DBGOUT(DBG_DISP, DBG_ERR, L"%S: the X server refused the segment (X error %d)", fn, trap.Error());
    return kCaptureRecreate;
  }
  image->data = shmInfo_.shmaddr;
  imageW_ = width;
  imageH_ = height;
  return 0;
}

void XShmReader::DropImage() {
  DestroyImage(image_);
  image_ = nullptr;
  if (serverAttached_ && !dpy_.Lost()) {
    XShmDetach(dpy_.get(), &shmInfo_);
    XSync(dpy_.get(), False);
  }
  serverAttached_ = false;
  own_.reset();
  imageW_ = imageH_ = 0;
}

int XShmReader::CopyRows(const XImage* img, int32_t width, int32_t height, uint8_t* dst, CaptureStats& stats) {
  if (!ImageLayoutOk(img, width, height, false)) {
    DBGOUT(DBG_DISP, DBG_ERR, L"%S: image %dx%d of %d bits per pixel, %d bytes a row", kReadFn, img->width,
           img->height, img->bits_per_pixel, img->bytes_per_line);
    return kCaptureRecreate;
  }
  const size_t rowBytes = size_t(width) * 4;
  for (int32_t row = 0; row < height; ++row) {
    std::memcpy(dst + size_t(row) * rowBytes, img->data + size_t(row) * size_t(img->bytes_per_line), rowBytes);
  }
  stats.copiedBytes += uint64_t(rowBytes) * uint64_t(height);
  return 0;
}

int XShmReader::ReadFailed(const CaptureRect& rect, const char* what, XErrorTrap& trap) {
  // The read's X error: the root changed since the size check (BadMatch), or something else.
  rootKnown_ = false;
  if (dpy_.Lost()) return kCaptureRecreate;
  const int err = trap.Sync();
  if (err == BadMatch) {
    DBGOUT(DBG_DISP, DBG_ERR, L"%S: %S %dx%d at %d,%d is no longer on the root", kReadFn, what, rect.width,
           rect.height, rect.x, rect.y);
    return kCaptureOutsideRoot;
  }
  DBGOUT(DBG_DISP, DBG_ERR, L"%S: %S %dx%d at %d,%d failed (X error %d)", kReadFn, what, rect.width, rect.height,
         rect.x, rect.y, err);
  return dpy_.Lost() ? kCaptureRecreate : kCaptureRetry;
}

int XShmReader::Read(const CaptureRect& rect, uint8_t* dst, size_t dstSize, XErrorTrap& trap, CaptureStats& stats) {
  // The kept size answers while the rectangle fits it; one that does not may fit a root that
  // grew since, so the size is read again before the rectangle is refused.
  const bool fitsKept = rootKnown_ && rect.x >= 0 && rect.y >= 0 && rect.width > 0 && rect.height > 0 &&
                        int64_t(rect.x) + rect.width <= rootW_ && int64_t(rect.y) + rect.height <= rootH_;
  if (!fitsKept && !RefreshRoot(stats)) return kCaptureRecreate;
  int rc = CheckCaptureArgs(rect, dst, dstSize, rootW_, rootH_, kReadFn);
  if (rc != 0) return rc;
  if (const int pause = g_readPauseMs.load(std::memory_order_relaxed); pause > 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(pause));
  if (useShm_) return ReadShm(rect, dst, dstSize, trap, stats);

  ::Display* d = dpy_.get();
  ++stats.roundTrips;
  XImage* img = XGetImage(d, root_, rect.x, rect.y, unsigned(rect.width), unsigned(rect.height), AllPlanes, ZPixmap);
  if (img == nullptr) return ReadFailed(rect, "XGetImage", trap);
  rc = CopyRows(img, rect.width, rect.height, dst, stats);
  XDestroyImage(img);
  return rc;
}

int XShmReader::ReadShm(const CaptureRect& rect, uint8_t* dst, size_t dstSize, XErrorTrap& trap,
                        CaptureStats& stats) {
  ::Display* d = dpy_.get();
  const size_t need = size_t(rect.width) * size_t(rect.height) * 4;
  int rc = 0;
  Attachment* a = AttachmentFor(dst, need, stats, &rc);
  if (rc != 0) return rc;
  if (a != nullptr) {
    if (a->image == nullptr || a->image->width != rect.width || a->image->height != rect.height) {
      DestroyImage(a->image);
      a->image = XShmCreateImage(d, visual_, unsigned(depth_), ZPixmap, a->info.shmaddr, &a->info,
                                 unsigned(rect.width), unsigned(rect.height));
      // The server writes rows as the image lays them out: only a packed image is our layout.
      if (a->image != nullptr && !ImageLayoutOk(a->image, rect.width, rect.height, true)) {
        DBGOUT(DBG_DISP, DBG_WARN, L"%S: an image of %d bytes a row cannot be read in place; copying", kReadFn,
               a->image->bytes_per_line);
        DestroyImage(a->image);
        a->image = nullptr;
      }
    }
    if (a->image != nullptr) {
      ++stats.roundTrips;
      if (!XShmGetImage(d, root_, a->image, rect.x, rect.y, AllPlanes)) return ReadFailed(rect, "XShmGetImage", trap);
      return 0;
    }
  }

  if (image_ == nullptr || imageW_ != rect.width || imageH_ != rect.height) {
    rc = MakeImage(rect.width, rect.height, trap, stats);
    if (rc != 0) {
      DropImage();
      return rc;
    }
  }
  ++stats.roundTrips;
  if (!XShmGetImage(d, root_, image_, rect.x, rect.y, AllPlanes)) return ReadFailed(rect, "XShmGetImage", trap);
  return CopyRows(image_, rect.width, rect.height, dst, stats);
}

namespace {

class XShmScreenCapturer final : public ScreenCapturer {
 public:
  XShmScreenCapturer(GuardedXDisplay dpy, bool useShm, int randrEventBase)
      : dpy_(std::move(dpy)), randrEventBase_(randrEventBase), reader_(dpy_, useShm) {
    // The root's size is kept between copies and read again when RandR says it changed.
    if (randrEventBase_ >= 0) SelectRandrChanges(dpy_.get());
  }

  int Capture(const CaptureRect& rect, uint8_t* dst, size_t dstSize) override {
    // A lost connection was logged when it was found; every later copy fails the same way.
    if (dpy_.Lost()) return kCaptureRecreate;
    ::Display* d = dpy_.get();
    // Only RandR's events are selected; reading them needs no round trip.
    while (XPending(d) > 0) {
      XEvent ev;
      XNextEvent(d, &ev);
      if (IsRandrChange(ev, randrEventBase_)) reader_.RootChanged();
    }
    if (dpy_.Lost()) return kCaptureRecreate;
    if (randrEventBase_ < 0) reader_.RootChanged();
    XErrorTrap trap(d);
    const int rc = reader_.Read(rect, dst, dstSize, trap, stats_);
    trap.Sync();
    stats_.roundTrips += uint64_t(trap.RoundTrips());
    return dpy_.Lost() ? kCaptureRecreate : rc;
  }

  CaptureStats Stats() const override { return stats_; }

 private:
  GuardedXDisplay dpy_;  // declared first: the reader detaches through it
  const int randrEventBase_;  // -1: the server has no RandR, and the size is read every copy
  XShmReader reader_;
  CaptureStats stats_;
};

}  // namespace

void SetCaptureReadPauseForTest(std::chrono::milliseconds pause) {
  g_readPauseMs.store(static_cast<int>(pause.count()), std::memory_order_relaxed);
}

std::unique_ptr<ScreenCapturer> CreateXShmScreenCapturer(const char* display, bool useShm) {
  static const char* const fn = "CreateXShmScreenCapturer";
  GuardedXDisplay dpy;
  if (!dpy.Open(display, DBG_DISP)) {
    DBGOUT(DBG_DISP, DBG_ERR, L"%S: cannot open X display %S", fn, display ? display : "($DISPLAY)");
    return nullptr;
  }
  ::Display* d = dpy.get();
  if (!XPixelFormatSupported(d, fn)) return nullptr;
  if (useShm && !XShmAvailable(d, fn)) {
    useShm = false;
  } else if (!useShm) {
    DBGOUT(DBG_DISP, DBG_TRACE, L"%S: capturing with XGetImage", fn);
  }
  int randrEvent = -1, randrError = 0;
  if (!XRRQueryExtension(d, &randrEvent, &randrError)) randrEvent = -1;
  return std::make_unique<XShmScreenCapturer>(std::move(dpy), useShm, randrEvent);
}

}  // namespace zelnor::platform
