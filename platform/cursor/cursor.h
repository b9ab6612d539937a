// The PC's mouse cursor as the Windows cursor APIs describe it: whether it shows, where it is,
// which cursor handle it is (the standard cursors have fixed handles), its hot spot and its
// image.
//
// Handles: the 14 standard cursors have the fixed values of kStandardCursorHandles, in the
// order the cursor kinds use (arrow, I-beam, wait, cross, up arrow, size NW-SE, size NE-SW,
// size W-E, size N-S, size all, no, hand, app starting, help). A cursor is one of them when its
// X cursor name is one of kStandardCursorNames. A fully transparent cursor is
// the null handle (kNullCursorHandle) and is still a successful read; any other cursor (an
// unknown name, or none) gets a handle outside the table (kCustomCursorHandleBase and up).
// Handles fit 32 bits, so they can cross the service's cursor mapping as they are.
//
// Positions: x and y are desktop positions, relative to the primary display's top-left as
// platform/display reports them (left of or above the primary is negative). rootX/rootY
// give the same point on the X root window; primaryRootX/Y is the difference.
//
// Images: pixels are unsigned long, one premultiplied ARGB value each (0xAARRGGBB), rows top
// down. Scaling lives here: an image up to 32 x 32 comes as it is; a larger one is scaled
// down to 32 x 32 (box filter) and the hot spot with it, so Image and Hotspot always agree
// and a caller only ever draws at most 32 x 32 pixels at (0, 0).
//
// Threads: the XFIXES source is used from one thread at a time (the cursor thread); its X
// connection is its own. A lost connection fails the reads (the next read tries a new
// connection) instead of ending the process: the first XFIXES source puts a process-wide Xlib
// I/O error handler in front of the one in place, passing every other connection on to it.
// A sim source may be used from any thread, and the sim's setters
// below may be called from any thread while sources read.
//
// Ownership: the caller owns the source; the source owns its X connection, closed on
// destruction.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace zelnor::platform::cursor {

using CursorHandle = uint32_t;

inline constexpr int kStandardCursorCount = 14;
// IDC_ARROW, IDC_IBEAM, IDC_WAIT, IDC_CROSS, IDC_UPARROW, IDC_SIZENWSE, IDC_SIZENESW,
// IDC_SIZEWE, IDC_SIZENS, IDC_SIZEALL, IDC_NO, IDC_HAND, IDC_APPSTARTING, IDC_HELP.
inline constexpr CursorHandle kStandardCursorHandles[kStandardCursorCount] = {
    0x10003, 0x10005, 0x10007, 0x10009, 0x1000B, 0x1000D, 0x1000F,
    0x10011, 0x10013, 0x10015, 0x10017, 0x10019, 0x1001B, 0x1001D};
inline constexpr CursorHandle kNullCursorHandle = 0;
// Cursors outside the table: this base plus a number of the cursor (never a standard one).
inline constexpr CursorHandle kCustomCursorHandleBase = 0x40000000;

// Flags of a read (CURSORINFO's flags).
inline constexpr uint32_t kCursorShowing = 0x1;

// The largest image a source hands out; larger cursors are scaled down to it.
inline constexpr int kMaxCursorImageSize = 32;

struct CursorName {
  const char* name;
  int index;  // into kStandardCursorHandles
};

// The names themes and toolkits give the cursors that stand for the standard ones.
inline constexpr CursorName kStandardCursorNames[] = {
    {"left_ptr", 0},
    {"default", 0},
    {"arrow", 0},
    {"xterm", 1},
    {"text", 1},
    {"watch", 2},
    {"wait", 2},
    {"crosshair", 3},
    {"cross", 3},
    {"center_ptr", 4},
    {"up-arrow", 4},
    {"nwse-resize", 5},
    {"bottom_right_corner", 5},
    {"top_left_corner", 5},
    {"nesw-resize", 6},
    {"bottom_left_corner", 6},
    {"top_right_corner", 6},
    {"ew-resize", 7},
    {"sb_h_double_arrow", 7},
    {"ns-resize", 8},
    {"sb_v_double_arrow", 8},
    {"fleur", 9},
    {"all-scroll", 9},
    {"move", 9},
    {"not-allowed", 10},
    {"crossed_circle", 10},
    {"hand2", 11},
    {"pointer", 11},
    {"left_ptr_watch", 12},
    {"progress", 12},
    {"question_arrow", 13},
    {"help", 13},
};

// The standard handle of an X cursor name of kStandardCursorNames (e.g. "left_ptr" → the arrow,
// "watch" → wait); kCustomCursorHandleBase for an unknown name or none (null or "").
CursorHandle CursorHandleForName(const char* name);
// Position of a handle in kStandardCursorHandles, or -1.
int StandardCursorIndex(CursorHandle handle);

struct CursorState {
  uint32_t flags = 0;                          // kCursorShowing unless the cursor is fully transparent
  int32_t x = 0, y = 0;                        // desktop position of the hot spot (relative to the primary)
  int32_t rootX = 0, rootY = 0;                // the same on the X root window
  int32_t primaryRootX = 0, primaryRootY = 0;  // the primary's top-left on the root
  CursorHandle handle = kNullCursorHandle;
  bool operator==(const CursorState&) const = default;
};

struct CursorImage {
  int width = 0, height = 0;          // at most kMaxCursorImageSize each
  int xhot = 0, yhot = 0;             // hot spot in the image
  std::vector<unsigned long> pixels;  // width * height premultiplied ARGB, rows top down
};

inline constexpr int kCursorError = -1;  // the cursor cannot be read (X unreachable)
inline constexpr int kCursorBadArgument = -2;
inline constexpr int kCursorNoImage = -3;  // no cursor has been read yet

class CursorSource {
 public:
  virtual ~CursorSource() = default;

  // Reads the cursor now: position on every call, shape (handle, hot spot, image) refreshed
  // when it changed. 0, or negative only when the cursor cannot be read at all (on the PC this
  // is the secure desktop); a transparent cursor is 0 with the null handle.
  virtual int Read(CursorState* out) = 0;
  // Hot spot of the cursor of the last successful Read (scaled like Image). 0 or negative.
  virtual int Hotspot(int* xhot, int* yhot) = 0;
  // Image of the cursor of the last successful Read. 0 or negative.
  virtual int Image(CursorImage* out) = 0;
};

// ZELNOR_CURSOR=real|sim (default real). Null when the real backend cannot reach the X server.
std::unique_ptr<CursorSource> CreateCursorSource();
// The X server named by display (null: $DISPLAY); null when it cannot be opened or lacks XFIXES.
std::unique_ptr<CursorSource> CreateXfixesCursorSource(const char* display = nullptr);
std::unique_ptr<CursorSource> CreateSimCursorSource();

// An image as a source hands it out: up to 32 x 32 unchanged, larger scaled to 32 x 32 with
// the hot spot (pixels are width * height premultiplied ARGB values).
CursorImage FitCursorImage(int width, int height, int xhot, int yhot,
                           const std::vector<unsigned long>& pixels);

// The sim's model, one per process and shared by every sim source. Starts as the arrow
// (a 12 x 19 opaque black image, hot spot 0, 0) at (0, 0), primary at the root's (0, 0).
// Desktop position of the hot spot; the root position is it plus the primary's offset.
void SetSimCursorPosition(int32_t x, int32_t y);
void SetSimPrimaryRootOffset(int32_t x, int32_t y);
// The shape by X cursor name (mapped like the real backend; an unknown name gets a handle
// outside the table), or by handle directly.
void SetSimCursorName(const std::string& name);
void SetSimCursorHandle(CursorHandle handle);
void SetSimCursorHotspot(int xhot, int yhot);
// The image (scaled like the real backend); a fully transparent one makes the null handle,
// as on the real backend.
void SetSimCursorImage(int width, int height, const std::vector<unsigned long>& pixels);
// Every Read fails (kCursorError) while set: the secure desktop.
void SetSimCursorReadFails(bool fails);
// How many Reads the sim sources have answered (failed ones included).
uint64_t SimCursorReadCount();
// Back to the starting model.
void ResetSimCursor();

}  // namespace zelnor::platform::cursor
