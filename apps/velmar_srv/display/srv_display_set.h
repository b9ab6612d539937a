// The display arrangement dialog's work without the window: its list of displays with their
// monitor boxes, the fitting of the boxes into the frame, the alignment and packing after a
// drop, the resolution of desktop positions from the boxes, the resolution list, OK's change
// of the virtual display's settings and the watch thread's clock.
//
// Window thread only, except SrvDisplaySetWatch, whose tick runs on its own thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "display/display.h"
#include "srv_display.h"

using SrvDispList = std::vector<std::unique_ptr<_DISP_INFO>>;

// The dialog has six monitor boxes; displays beyond them are not shown.
inline constexpr int kDisplaySetBoxes = 6;

// BuildDisplayList: the attached displays in enumeration order (up to the first whose settings
// cannot be read), each with its arrangement geometry equal to its current one. The primary
// gets box 0, every other display the next box in order; displays beyond six are skipped.
SrvDispList DisplaySetBuildList(zelnor::platform::DisplayProvider* display);

// GetOurDisp: the first record of one of the virtual display drivers, or null.
_DISP_INFO* DisplaySetOurDisp(const SrvDispList& list);

// FitBoxes: every box scaled and centred into target. Returns the scale divisor (at least 1).
int DisplaySetFitBoxes(SrvDispList& list, const SrvBoxRect& target);

// The corner search: box moved so that one of its corners lies on a corner of an earlier box,
// the nearest pair first, at the first place where it overlaps none of them; when every place
// overlaps, the last one tried. Without earlier boxes the box stays.
SrvBoxRect DisplaySetCornerSearch(const SrvBoxRect& box, const std::vector<SrvBoxRect>& earlier);

// Two boxes overlap (boxes that only touch do not).
bool DisplaySetOverlap(const SrvBoxRect& a, const SrvBoxRect& b);

// AlignAfterVirtualDisplay and PackBoxes, on the boxes sorted by their left edge.
void DisplaySetAlignAfterVirtualDisplay(SrvDispList& list, const _DISP_INFO* ours);
void DisplaySetPackBoxes(SrvDispList& list);

// ResolvePositions: new ax and ay from the boxes' edges, starting from the record at desktop
// (0, 0). Without such a record nothing is changed and false is returned.
bool DisplaySetResolvePositions(SrvDispList& list);

// The dragged box moved by (dx, dy) and held inside the frame.
SrvBoxRect DisplaySetDragBox(const SrvBoxRect& box, int dx, int dy, const SrvBoxRect& frame);

// "%dx%d", width first.
std::string DisplaySetResolutionText(int width, int height);

// The resolution list's entries for the tablet's device type and the virtual display's
// orientation; native is the tablet's native size, current the virtual display's size. Empty
// for an unknown device type.
std::vector<std::string> DisplaySetResolutionList(int deviceType, bool landscape, int nativeWidth, int nativeHeight,
                                                  int currentWidth, int currentHeight);

// GetRightMostPosition: the position right of the right-most attached display.
void DisplaySetRightMostPosition(zelnor::platform::DisplayProvider* display, int32_t* x, int32_t* y);

// AttachPosition_CheckReg: stores the position as "xpos_attach" and "ypos_attach". A failed
// write, or a stored (0, 0), puts the right-most position into x and y (stored in the second
// case). A key that cannot be opened stores nothing.
void DisplaySetStoreAttachPosition(zelnor::platform::DisplayProvider* display, int32_t* x, int32_t* y);

// OK's change (OnBnClickedOk after the checks): the virtual display's device gets its
// arrangement position and either the chosen size (both non-zero) or its arrangement size;
// the position is stored and the settings are applied. True when a device was changed.
bool DisplaySetApply(zelnor::platform::DisplayProvider* display, const SrvDispList& list, const _DISP_INFO& ours,
                     int chosenWidth, int chosenHeight);

// DisplaySetWatchThread's clock: calls tick every period until Stop, which wakes and joins the
// thread. Stop may be called again; it must not be called from tick.
class SrvDisplaySetWatch {
 public:
  SrvDisplaySetWatch() = default;
  ~SrvDisplaySetWatch();
  SrvDisplaySetWatch(const SrvDisplaySetWatch&) = delete;
  SrvDisplaySetWatch& operator=(const SrvDisplaySetWatch&) = delete;

  void Start(std::chrono::milliseconds period, std::function<void()> tick);
  void Stop();
  bool Running() const { return m_thread.joinable(); }

 private:
  std::mutex m_mutex;  // guards m_bRun; a leaf
  std::condition_variable m_wake;
  bool m_bRun = false;
  std::thread m_thread;
};
