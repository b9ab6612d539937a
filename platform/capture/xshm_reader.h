// The pixel reading of the X capturers, over a connection someone else owns: the screen copy
// (capture_xshm.cpp) over its own, the change-driven copy (damage_capture.cpp) over the one it
// watches for drawing, so that each capturer needs one connection only.
//
// The root's size is kept between reads and read again only after RootChanged (the owner
// selects and reads the RandR events) or when a rectangle does not fit the kept size. A change
// between the check and the read is an X error of the read, answered as kCaptureOutsideRoot.
//
// Threads: the thread using the connection. Private to platform/capture.
#pragma once

#include <X11/Xlib.h>
#include <X11/extensions/XShm.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "capture/capture.h"
#include "capture/frame_buffer.h"
#include "common/x11_guard.h"

namespace zelnor::platform {

// Whether the server's default visual is our B,G,R,x layout (24/32-bit true colour,
// little-endian); logged under fn when not.
bool XPixelFormatSupported(::Display* d, const char* fn);
// Whether the server has MIT-SHM; logged under fn when not (reads are then plain XGetImage).
bool XShmAvailable(::Display* d, const char* fn);

class XShmReader {
 public:
  // dpy must outlive the reader. useShm false: every read is a plain XGetImage.
  XShmReader(GuardedXDisplay& dpy, bool useShm);
  ~XShmReader();
  XShmReader(const XShmReader&) = delete;
  XShmReader& operator=(const XShmReader&) = delete;

  // The root's size is read again before the next read.
  void RootChanged() { rootKnown_ = false; }

  // Copies rect into dst as ScreenCapturer::Capture does; the caller holds trap on the
  // connection and checks for a lost connection afterwards. Adds what it cost to stats.
  int Read(const CaptureRect& rect, uint8_t* dst, size_t dstSize, XErrorTrap& trap, CaptureStats& stats);

 private:
  // A frame buffer's segment attached on the server, and an image of the last size read into it.
  struct Attachment {
    XShmSegmentInfo info{};
    uint64_t serial = 0;
    XImage* image = nullptr;
  };

  bool RefreshRoot(CaptureStats& stats);
  int ReadShm(const CaptureRect& rect, uint8_t* dst, size_t dstSize, XErrorTrap& trap, CaptureStats& stats);
  // The answer to a read that failed with an X error (what: the request), after the trap's sync.
  int ReadFailed(const CaptureRect& rect, const char* what, XErrorTrap& trap);
  // The attachment of dst's segment, attaching it when new; null when dst is no frame buffer or
  // the server will not take it (the read then copies). *rc gets kCaptureRecreate on a lost
  // connection.
  Attachment* AttachmentFor(const uint8_t* dst, size_t need, CaptureStats& stats, int* rc);
  void DetachFreed();
  void Detach(Attachment& a);
  int MakeImage(int32_t width, int32_t height, const XErrorTrap& trap, CaptureStats& stats);
  void DropImage();
  int CopyRows(const XImage* img, int32_t width, int32_t height, uint8_t* dst, CaptureStats& stats);

  GuardedXDisplay& dpy_;
  const bool useShm_;
  Window root_ = None;
  Visual* visual_ = nullptr;
  int depth_ = 0;
  bool rootKnown_ = false;
  int32_t rootW_ = 0, rootH_ = 0;

  std::vector<std::unique_ptr<Attachment>> attached_;  // oldest first
  std::vector<uint64_t> refused_;                        // segments the server would not attach

  // The capturer's own segment and image, for destinations that are not frame buffers.
  XShmSegmentInfo shmInfo_{};
  FrameBuffer own_;
  bool serverAttached_ = false;
  XImage* image_ = nullptr;
  int32_t imageW_ = 0, imageH_ = 0;
};

}  // namespace zelnor::platform
