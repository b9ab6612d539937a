// Real backend of capture: the rectangle of the X root window, read through MIT-SHM into a
// segment shared with the server, or with XGetImage when the server has no MIT-SHM.
//
// The connection is guarded (common/x11_guard.h): a lost server fails the copies with
// kCaptureRecreate, and an X error fails the copy it came from. The rectangle is checked against
// the root's size before each read so that a layout change is a result; a change between that
// check and the read is an X error of the read, answered as the same result.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <dbgout/dbgout.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <thread>

#include "capture/capture.h"
#include "capture/capture_seam.h"
#include "common/x11_guard.h"
#include "common/x11_util.h"

namespace zelnor::platform {
namespace {

std::atomic<int> g_readPauseMs{0};

struct XImageDestroyer {
  void operator()(XImage* img) const {
    // A shared-memory image's data is the segment, which the segment's owner detaches.
    if (img->obdata != nullptr) img->data = nullptr;
    XDestroyImage(img);
  }
};
using XImagePtr = std::unique_ptr<XImage, XImageDestroyer>;

struct ShmDetacher {
  void operator()(void* addr) const { shmdt(addr); }
};
using ShmAddrPtr = std::unique_ptr<void, ShmDetacher>;

// Detaches the segment from the server; points at the capturer's own segment info.
struct ServerShmDetacher {
  ::Display* dpy = nullptr;
  void operator()(XShmSegmentInfo* info) const {
    XShmDetach(dpy, info);
    XSync(dpy, False);
  }
};
using ServerShmPtr = std::unique_ptr<XShmSegmentInfo, ServerShmDetacher>;

class XShmScreenCapturer final : public ScreenCapturer {
 public:
  XShmScreenCapturer(GuardedXDisplay dpy, bool useShm) : dpy_(std::move(dpy)), useShm_(useShm) {
    ::Display* d = dpy_.get();
    root_ = DefaultRootWindow(d);
    visual_ = DefaultVisual(d, DefaultScreen(d));
    depth_ = DefaultDepth(d, DefaultScreen(d));
  }
  ~XShmScreenCapturer() override { DropImage(); }

  int Capture(const CaptureRect& rect, uint8_t* dst, size_t dstSize) override;

 private:
  int MakeImage(int32_t width, int32_t height, const XErrorTrap& trap);
  void DropImage() {
    image_.reset();
    attached_.reset();
    shmAddr_.reset();
    imageW_ = imageH_ = 0;
  }
  int CopyRows(const XImage* img, int32_t width, int32_t height, uint8_t* dst, const char* fn);
  int Read(const CaptureRect& rect, uint8_t* dst, size_t dstSize, XErrorTrap& trap);

  GuardedXDisplay dpy_;
  const bool useShm_;
  Window root_ = None;
  Visual* visual_ = nullptr;
  int depth_ = 0;

  // Destroyed in reverse order: the image, then the server's attachment, then our mapping.
  XShmSegmentInfo shmInfo_{};
  ShmAddrPtr shmAddr_;
  ServerShmPtr attached_;
  XImagePtr image_;
  int32_t imageW_ = 0, imageH_ = 0;
};

int XShmScreenCapturer::MakeImage(int32_t width, int32_t height, const XErrorTrap& trap) {
  static const char* const fn = "XShmScreenCapturer::MakeImage";
  DropImage();
  ::Display* d = dpy_.get();
  shmInfo_ = XShmSegmentInfo{};
  XImagePtr image(
      XShmCreateImage(d, visual_, unsigned(depth_), ZPixmap, nullptr, &shmInfo_, unsigned(width),
                      unsigned(height)));
  if (!image) {
    DBGOUT(DBG_DISP, DBG_ERR, L"%S: XShmCreateImage %dx%d failed", fn, width, height);
    return kCaptureRecreate;
  }
  const size_t bytes = size_t(image->bytes_per_line) * size_t(image->height);
  shmInfo_.shmid = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
  if (shmInfo_.shmid < 0) {
    DBGOUT(DBG_DISP, DBG_ERR, L"%S: shmget of %zu bytes failed, errno %d", fn, bytes, errno);
    return kCaptureRetry;
  }
  void* addr = shmat(shmInfo_.shmid, nullptr, 0);
  if (addr == reinterpret_cast<void*>(-1)) {
    DBGOUT(DBG_DISP, DBG_ERR, L"%S: shmat failed, errno %d", fn, errno);
    shmctl(shmInfo_.shmid, IPC_RMID, nullptr);
    return kCaptureRetry;
  }
  ShmAddrPtr shmAddr(addr);
  shmInfo_.shmaddr = static_cast<char*>(addr);
  shmInfo_.readOnly = False;
  if (!XShmAttach(d, &shmInfo_)) {
    DBGOUT(DBG_DISP, DBG_ERR, L"%S: XShmAttach failed", fn);
    shmctl(shmInfo_.shmid, IPC_RMID, nullptr);
    return kCaptureRecreate;
  }
  ServerShmPtr attached(&shmInfo_, ServerShmDetacher{d});
  // Once the server holds it, mark the segment for removal: it goes with the last detach,
  // even when this process dies.
  XSync(d, False);
  shmctl(shmInfo_.shmid, IPC_RMID, nullptr);
  if (dpy_.Lost()) return kCaptureRecreate;
  if (trap.Error() != 0) {
    DBGOUT(DBG_DISP, DBG_ERR, L"%S: the X server refused the segment (X error %d)", fn, trap.Error());
    return kCaptureRecreate;
  }
  image->data = shmInfo_.shmaddr;

  shmAddr_ = std::move(shmAddr);
  attached_ = std::move(attached);
  image_ = std::move(image);
  imageW_ = width;
  imageH_ = height;
  return 0;
}

int XShmScreenCapturer::CopyRows(const XImage* img, int32_t width, int32_t height, uint8_t* dst,
                                 const char* fn) {
  if (img->width < width || img->height < height || img->bits_per_pixel != 32 ||
      img->byte_order != LSBFirst || img->bytes_per_line < width * 4) {
    DBGOUT(DBG_DISP, DBG_ERR, L"%S: image %dx%d of %d bits per pixel, %d bytes a row", fn,
           img->width, img->height, img->bits_per_pixel, img->bytes_per_line);
    return kCaptureRecreate;
  }
  const size_t rowBytes = size_t(width) * 4;
  for (int32_t row = 0; row < height; ++row) {
    std::memcpy(dst + size_t(row) * rowBytes, img->data + size_t(row) * size_t(img->bytes_per_line),
                rowBytes);
  }
  return 0;
}

int XShmScreenCapturer::Capture(const CaptureRect& rect, uint8_t* dst, size_t dstSize) {
  // A lost connection was logged when it was found; every later copy fails the same way.
  if (dpy_.Lost()) return kCaptureRecreate;
  XErrorTrap trap(dpy_.get());
  const int rc = Read(rect, dst, dstSize, trap);
  return dpy_.Lost() ? kCaptureRecreate : rc;
}

int XShmScreenCapturer::Read(const CaptureRect& rect, uint8_t* dst, size_t dstSize, XErrorTrap& trap) {
  static const char* const fn = "XShmScreenCapturer::Capture";
  ::Display* d = dpy_.get();
  Window rootRet = None;
  int gx = 0, gy = 0;
  unsigned gw = 0, gh = 0, border = 0, depth = 0;
  if (!XGetGeometry(d, root_, &rootRet, &gx, &gy, &gw, &gh, &border, &depth)) {
    if (dpy_.Lost()) return kCaptureRecreate;
    DBGOUT(DBG_DISP, DBG_ERR, L"%S: XGetGeometry of the root failed", fn);
    return kCaptureRecreate;
  }
  int rc = CheckCaptureArgs(rect, dst, dstSize, int32_t(gw), int32_t(gh), fn);
  if (rc != 0) return rc;
  if (const int pause = g_readPauseMs.load(std::memory_order_relaxed); pause > 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(pause));

  // The read's X error: the root changed since the size check (BadMatch), or something else.
  auto failed = [&](const char* what) {
    if (dpy_.Lost()) return kCaptureRecreate;
    const int err = trap.Sync();
    if (err == BadMatch) {
      DBGOUT(DBG_DISP, DBG_ERR, L"%S: %S %dx%d at %d,%d is no longer on the root", fn, what, rect.width,
             rect.height, rect.x, rect.y);
      return kCaptureOutsideRoot;
    }
    DBGOUT(DBG_DISP, DBG_ERR, L"%S: %S %dx%d at %d,%d failed (X error %d)", fn, what, rect.width, rect.height,
           rect.x, rect.y, err);
    return dpy_.Lost() ? kCaptureRecreate : kCaptureRetry;
  };

  if (!useShm_) {
    XImagePtr img(XGetImage(d, root_, rect.x, rect.y, unsigned(rect.width), unsigned(rect.height),
                            AllPlanes, ZPixmap));
    if (!img) return failed("XGetImage");
    return CopyRows(img.get(), rect.width, rect.height, dst, fn);
  }

  if (!image_ || imageW_ != rect.width || imageH_ != rect.height) {
    rc = MakeImage(rect.width, rect.height, trap);
    if (rc != 0) {
      DropImage();
      return rc;
    }
  }
  if (!XShmGetImage(d, root_, image_.get(), rect.x, rect.y, AllPlanes)) return failed("XShmGetImage");
  return CopyRows(image_.get(), rect.width, rect.height, dst, fn);
}

}  // namespace

void SetCaptureReadPauseForTest(std::chrono::milliseconds pause) {
  g_readPauseMs.store(static_cast<int>(pause.count()), std::memory_order_relaxed);
}

std::unique_ptr<ScreenCapturer> CreateXShmScreenCapturer(const char* display, bool useShm) {
  static const char* const fn = "CreateXShmScreenCapturer";
  GuardedXDisplay dpy;
  if (!dpy.Open(display, DBG_DISP)) {
    DBGOUT(DBG_DISP, DBG_ERR, L"%S: cannot open X display %S", fn,
           display ? display : "($DISPLAY)");
    return nullptr;
  }
  ::Display* d = dpy.get();
  // Our B,G,R,x layout is the server's own only for 24/32-bit true colour, little-endian.
  Visual* v = DefaultVisual(d, DefaultScreen(d));
  const int depth = DefaultDepth(d, DefaultScreen(d));
  if ((depth != 24 && depth != 32) || v->red_mask != 0xFF0000 || v->green_mask != 0xFF00 ||
      v->blue_mask != 0xFF || ImageByteOrder(d) != LSBFirst) {
    DBGOUT(DBG_DISP, DBG_ERR, L"%S: pixel format of depth %d, masks %06x/%06x/%06x not supported",
           fn, depth, unsigned(v->red_mask), unsigned(v->green_mask), unsigned(v->blue_mask));
    return nullptr;
  }
  if (useShm && !XShmQueryExtension(d)) {
    DBGOUT(DBG_DISP, DBG_WARN, L"%S: the X server has no MIT-SHM; capturing with XGetImage", fn);
    useShm = false;
  } else if (!useShm) {
    DBGOUT(DBG_DISP, DBG_TRACE, L"%S: capturing with XGetImage", fn);
  }
  return std::make_unique<XShmScreenCapturer>(std::move(dpy), useShm);
}

}  // namespace zelnor::platform
