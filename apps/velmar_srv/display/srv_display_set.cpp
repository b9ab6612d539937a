// The display arrangement dialog's boxes, positions, resolution list and display change.
#include "srv_display_set.h"

#include <pthread.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include "registry/reg_api.h"
#include "srv_display_util.h"
#include "srv_log.h"
#include "srv_options.h"

namespace plat = zelnor::platform;

namespace {

struct Corner {
  int32_t x, y;
};

// Top-left, bottom-left, top-right, bottom-right: the corner search's order.
void CornersOf(const SrvBoxRect& r, Corner out[4]) {
  out[0] = {r.left, r.top};
  out[1] = {r.left, r.bottom()};
  out[2] = {r.right(), r.top};
  out[3] = {r.right(), r.bottom()};
}

// Works on its own copy, so the caller's box stays as it was. Width and height are kept, so the
// right and bottom edges shift along.
SrvBoxRect Moved(SrvBoxRect r, int32_t dx, int32_t dy) {
  r.left += dx;
  r.top += dy;
  return r;
}

// The records that have a box, sorted by the box's left edge (ties in list order).
std::vector<_DISP_INFO*> SortedByLeft(SrvDispList& list) {
  // The pointers refer to the list's own records, so writing through them moves the real boxes,
  // and they hold only while those records live. The order is fixed here: boxes moved afterwards
  // are not sorted again.
  std::vector<_DISP_INFO*> sorted;
  for (const auto& info : list) {
    if (info && info->box >= 0) sorted.push_back(info.get());
  }
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const _DISP_INFO* a, const _DISP_INFO* b) { return a->boxRect.left < b->boxRect.left; });
  return sorted;
}

// Copies the rectangles as they are at the call, so boxes already moved in the same pass count at
// their new places.
std::vector<SrvBoxRect> BoxesBefore(const std::vector<_DISP_INFO*>& sorted, size_t end) {
  std::vector<SrvBoxRect> boxes;
  for (size_t i = 0; i < end; ++i) boxes.push_back(sorted[i]->boxRect);
  return boxes;
}

// Box edges are scaled down and cut to whole pixels, so edges that touch on the desktop may differ
// slightly here. A gap of 4 still matches, 5 does not.
bool Near(int32_t a, int32_t b) { return std::abs(a - b) < 5; }

bool Within1(const SrvBoxRect& a, const SrvBoxRect& b) {
  return std::abs(a.left - b.left) <= 1 && std::abs(a.top - b.top) <= 1 && std::abs(a.right() - b.right()) <= 1 &&
         std::abs(a.bottom() - b.bottom()) <= 1;
}

// One box covers the other: their intersection is one of them, within a pixel on every side.
bool Covers(const SrvBoxRect& a, const SrvBoxRect& b) {
  // Example: a box of 100x50 at (0, 0) and one of 60x30 at (10, 10) intersect in exactly the
  // second box, so the result is true. Boxes that only touch give an empty intersection and false.
  const int32_t l = std::max(a.left, b.left), t = std::max(a.top, b.top);
  const int32_t r = std::min(a.right(), b.right()), btm = std::min(a.bottom(), b.bottom());
  if (r <= l || btm <= t) return false;
  const SrvBoxRect cut{l, t, r - l, btm - t};
  return Within1(cut, a) || Within1(cut, b);
}

// Tests the desktop position x and y, not the edited ax and ay, so a changed arrangement does not
// alter which record is the anchor.
bool AtOrigin(const _DISP_INFO& info) { return info.x == 0 && info.y == 0; }

// Hands on the positions of ref to records whose box edges line up with its own, each axis
// separately and only where ref itself is placed. Example: ref has ax 0, aw 1920 and a box from
// 100 to 237; a box starting at 240 is within 4 of the right edge, so its ax becomes 1920.
void ResolveFrom(SrvDispList& list, const _DISP_INFO& ref) {
  const SrvBoxRect& r = ref.boxRect;
  for (const auto& item : list) {
    _DISP_INFO& i = *item;
    // A record at the desktop origin keeps its arrangement position, since the others are measured
    // from it.
    if (&i == &ref || AtOrigin(i)) continue;
    const SrvBoxRect& b = i.boxRect;
    if (ref.xPlaced && !i.xPlaced) {
      // Set in advance and taken back in the last branch when no edge matches. The first matching
      // pair of edges decides, so equal left edges win over the other cases.
      i.xPlaced = 1;
      if (Near(r.left, b.left)) {
        i.ax = ref.ax;
      } else if (Near(r.left, b.right())) {
        i.ax = ref.ax - i.width;
      } else if (Near(r.right(), b.left)) {
        i.ax = ref.ax + ref.aw;
      } else if (Near(r.right(), b.right())) {
        i.ax = ref.ax + ref.aw - i.aw;
      } else {
        // The axis stays open for a later reference; until one matches, ax keeps its former value.
        i.xPlaced = 0;
      }
    }
    if (ref.yPlaced && !i.yPlaced) {
      i.yPlaced = 1;
      if (Near(r.top, b.top)) {
        i.ay = ref.ay;
      } else if (Near(r.top, b.bottom())) {
        i.ay = ref.ay - i.height;
      } else if (Near(r.bottom(), b.top)) {
        i.ay = ref.ay + ref.ah;
      } else if (Near(r.bottom(), b.bottom())) {
        i.ay = ref.ay + ref.ah - i.ah;
      } else {
        i.yPlaced = 0;
      }
    }
  }
}

// Expects upperId in upper case already; the driver ids contain lower-case letters, so they are
// converted too. Only the start is compared, so text after the id does not matter.
bool StartsWithVirtualId(const std::string& upperId) {
  for (const char* id : {kSrvXddmDeviceId, kSrvKdodDeviceId, kSrvWddmDeviceId}) {
    if (upperId.rfind(SrvUpper(id), 0) == 0) return true;
  }
  return false;
}

// The attached adapters in enumeration order, up to the first whose settings cannot be read.
std::vector<plat::DisplayAdapter> AttachedAdapters(plat::DisplayProvider* display) {
  std::vector<plat::DisplayAdapter> out;
  if (!display) return out;
  for (const plat::DisplayAdapter& a : SrvAdapters(*display)) {
    if (!(a.stateFlags & plat::kDisplayAttachedToDesktop)) continue;
    const plat::DisplayRect mode = SrvCurrentMode(a);
    // An empty mode ends the enumeration instead of skipping one adapter. The list, the right-most
    // position and the applied change all build on this result, so they see the same displays.
    if (mode.width <= 0 || mode.height <= 0) break;
    out.push_back(a);
  }
  return out;
}

}  // namespace

SrvDispList DisplaySetBuildList(plat::DisplayProvider* display) {
  SrvDispList list;
  // Box 0 is kept for the primary, wherever it comes in the enumeration. Example: a secondary, the
  // primary and another secondary get boxes 1, 0 and 2.
  int next = 1;
  for (const plat::DisplayAdapter& a : AttachedAdapters(display)) {
    const bool primary = (a.stateFlags & plat::kDisplayPrimaryDevice) != 0;
    if (!primary && next >= kDisplaySetBoxes) {
      WriteLog(L"[CDlgDisplaySet::BuildDisplayList] no box left for %S\n", a.deviceId.c_str());
      // Goes on instead of stopping, because the primary may still follow and its box 0 is free.
      continue;
    }
    std::unique_ptr<_DISP_INFO> info = SrvDispInfoOf(a);
    info->box = primary ? 0 : next++;
    list.push_back(std::move(info));
  }
  return list;
}

// The record still belongs to the list; the pointer must not be used after the list drops it.
_DISP_INFO* DisplaySetOurDisp(const SrvDispList& list) {
  for (const auto& info : list) {
    if (!info || !StartsWithVirtualId(SrvUpper(info->deviceId))) continue;
    WriteLog(L"[CDlgDisplaySet::GetOurDisp] found %S\n", info->deviceId.c_str());
    return info.get();
  }
  WriteLog(L"[CDlgDisplaySet::GetOurDisp] ERROR: virtual display not found!\n");
  return nullptr;
}

// Example: two 1920x1080 displays side by side in a 400x200 target give bw 3840 and bh 1080. The
// whole-number ratios are 9 and 5, and 1.6 * 9 cut to an integer is the divisor 14. The area is
// 274x77, each box 137x77, and the lefts are 63 and 200 from the target's left edge.
int DisplaySetFitBoxes(SrvDispList& list, const SrvBoxRect& target) {
  // The bounding rectangle always holds the origin.
  int32_t left = 0, top = 0, right = 0, bottom = 0;
  for (const auto& info : list) {
    if (info->box < 0) continue;
    left = std::min(left, info->ax);
    top = std::min(top, info->ay);
    right = std::max(right, info->ax + info->aw);
    bottom = std::max(bottom, info->ay + info->ah);
  }
  const int32_t bw = right - left, bh = bottom - top;
  // At least 1, so that a target without size does not lead to a division by zero.
  const int32_t w = std::max(target.width, 1), h = std::max(target.height, 1);
  // An arrangement smaller than the frame gives 0: it is drawn at full size instead.
  const int divisor = std::max(static_cast<int>(1.6 * std::max(bw / w, bh / h)), 1);
  const int32_t areaW = bw / divisor, areaH = bh / divisor;
  const int32_t areaLeft = target.left + w / 2 - areaW / 2;
  const int32_t areaTop = target.top + h / 2 - areaH / 2;
  for (const auto& info : list) {
    if (info->box < 0) continue;
    SrvBoxRect& box = info->boxRect;
    // Subtracting left brings the left-most display to the area's edge even when its ax is
    // negative: with ax and left both -1920 the box starts at areaLeft. A bounding rectangle
    // without width would divide by zero, hence the other case.
    box.left = bw > 0 ? static_cast<int32_t>(static_cast<float>(info->ax - left) / static_cast<float>(bw) *
                                                 static_cast<float>(areaW) +
                                             static_cast<float>(areaLeft))
                      : areaLeft;
    box.top = bh > 0 ? static_cast<int32_t>(static_cast<float>(info->ay - top) / static_cast<float>(bh) *
                                                static_cast<float>(areaH) +
                                            static_cast<float>(areaTop))
                     : areaTop;
    // Sizes are cut to whole pixels separately from the positions, so boxes of adjoining displays
    // can miss each other by a pixel or so; the edge matching in ResolveFrom tolerates that.
    box.width = info->aw / divisor;
    box.height = info->ah / divisor;
  }
  return divisor;
}

// The comparisons are strict because the corner search sets boxes edge to edge, and such a place
// must count as free.
bool DisplaySetOverlap(const SrvBoxRect& a, const SrvBoxRect& b) {
  return a.left < b.right() && b.left < a.right() && a.top < b.bottom() && b.top < a.bottom();
}

// Every corner of the box is paired with every corner of each earlier box, 16 moves per earlier
// box. Example: a 100x50 box at (110, 5) beside an equal one at (0, 0) has its shortest move at
// (-10, -5), about 11.2 long; it lands at (100, 0), where the two only touch.
SrvBoxRect DisplaySetCornerSearch(const SrvBoxRect& box, const std::vector<SrvBoxRect>& earlier) {
  struct Candidate {
    double distance;
    int32_t dx, dy;
  };
  std::vector<Candidate> candidates;
  Corner own[4];
  CornersOf(box, own);
  for (const Corner& c : own) {
    for (const SrvBoxRect& other : earlier) {
      Corner theirs[4];
      CornersOf(other, theirs);
      for (const Corner& t : theirs) {
        // Converted before subtracting, so that squaring large distances cannot overflow an
        // int32_t.
        const double dx = static_cast<double>(t.x) - c.x, dy = static_cast<double>(t.y) - c.y;
        candidates.push_back({std::sqrt(dx * dx + dy * dy), t.x - c.x, t.y - c.y});
      }
    }
  }
  // The stable sort keeps equal distances in the order they were generated: own corner first, then
  // earlier box, then that box's corner. This makes the choice among ties repeatable.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Candidate& a, const Candidate& b) { return a.distance < b.distance; });
  SrvBoxRect tried = box;
  for (const Candidate& c : candidates) {
    // Each move starts from the original box, not from the previous try, since the offsets were
    // measured there.
    tried = Moved(box, c.dx, c.dy);
    const bool free = std::none_of(earlier.begin(), earlier.end(),
                                   [&](const SrvBoxRect& other) { return DisplaySetOverlap(tried, other); });
    if (free) return tried;
  }
  return tried;
}

// Walks from left to right and leaves the first box where it is as the anchor. Each later box is
// either chained to its neighbour, pushed clear of the virtual display, shifted with the group or
// placed by the corner search, tested in that order.
void DisplaySetAlignAfterVirtualDisplay(SrvDispList& list, const _DISP_INFO* ours) {
  const std::vector<_DISP_INFO*> sorted = SortedByLeft(list);
  if (sorted.empty()) return;
  // When the virtual display leads, the boxes after it move as a group.
  const bool oursFirst = ours && sorted[0] == ours;
  bool chain = false;
  bool haveOffset = false;
  int32_t offX = 0, offY = 0;
  for (size_t i = 1; i < sorted.size(); ++i) {
    SrvBoxRect& box = sorted[i]->boxRect;
    const _DISP_INFO* prev = sorted[i - 1];
    // Once a box was pushed out from under the virtual display, all boxes after it line up edge to
    // edge. Only left changes, the tops stay.
    if (chain) {
      box.left = prev->boxRect.right();
      continue;
    }
    // A null ours never equals prev, so it is not dereferenced. Example: ours spans 0 to 200 and a
    // 100 wide box at 20 lies inside it; that box goes to 200 and the next one to 300.
    if (prev == ours && Covers(box, ours->boxRect)) {
      box.left = ours->boxRect.right();
      chain = true;
      continue;
    }
    // The remaining boxes take the offset of the first one placed, without a search, which keeps
    // their layout among themselves. If the search moved that box from 230 to 200, each following
    // box moves by -30 too.
    if (oursFirst && haveOffset) {
      box = Moved(box, offX, offY);
      continue;
    }
    const SrvBoxRect before = box;
    box = DisplaySetCornerSearch(box, BoxesBefore(sorted, i));
    if (oursFirst && !haveOffset) {
      offX = box.left - before.left;
      offY = box.top - before.top;
      haveOffset = true;
    }
  }
}

// Each box is searched against the boxes already packed to its left in the sorted order; the first
// one stays in place.
void DisplaySetPackBoxes(SrvDispList& list) {
  const std::vector<_DISP_INFO*> sorted = SortedByLeft(list);
  for (size_t i = 1; i < sorted.size(); ++i) {
    sorted[i]->boxRect = DisplaySetCornerSearch(sorted[i]->boxRect, BoxesBefore(sorted, i));
  }
}

bool DisplaySetResolvePositions(SrvDispList& list) {
  _DISP_INFO* ref = nullptr;
  for (const auto& info : list) {
    // With several records at (0, 0) the first in the list becomes the reference.
    if (!ref && AtOrigin(*info)) ref = info.get();
  }
  // Without the primary at the origin nothing can be resolved.
  if (!ref) {
    WriteLog(L"[CDlgDisplaySet::ResolvePositions] no display at (0, 0): positions kept\n");
    return false;
  }
  // Flags left from an earlier run would make ResolveFrom skip those records. The positions
  // themselves are not cleared, so an axis that finds no match keeps its old value.
  for (const auto& info : list) info->xPlaced = info->yPlaced = 0;
  ref->xPlaced = ref->yPlaced = 1;
  ResolveFrom(list, *ref);
  for (const auto& info : list) {
    // Each other record serves as reference once, in list order, with the axes it has by then.
    // That reaches a display that touches only a neighbour of the origin display: the neighbour is
    // placed first and then passes its position on.
    if (info.get() != ref) ResolveFrom(list, *info);
  }
  return true;
}

SrvBoxRect DisplaySetDragBox(const SrvBoxRect& box, int dx, int dy, const SrvBoxRect& frame) {
  SrvBoxRect moved = Moved(box, dx, dy);
  // The frame's left edge is applied last, so a box wider than the frame sits at the left; the top
  // works the same way. Example: in a frame from 0 to 300 a 100 wide box at 180 dragged by 50
  // would reach 230 and is held at 200.
  moved.left = std::max(std::min(moved.left, frame.right() - moved.width), frame.left);
  moved.top = std::max(std::min(moved.top, frame.bottom() - moved.height), frame.top);
  return moved;
}

std::string DisplaySetResolutionText(int width, int height) {
  // Two int values of up to 11 characters, the x and the terminator need 24 bytes.
  char text[32];
  std::snprintf(text, sizeof text, "%dx%d", width, height);
  return text;
}

std::vector<std::string> DisplaySetResolutionList(int deviceType, bool landscape, int nativeWidth, int nativeHeight,
                                                  int currentWidth, int currentHeight) {
  const auto t = DisplaySetResolutionText;
  // The 1024 x 768 slot shows the native size in the orientation of the virtual display.
  const std::string slot = landscape ? t(nativeWidth, nativeHeight) : t(nativeHeight, nativeWidth);
  switch (deviceType) {
    case 11:
      return landscape ? std::vector<std::string>{t(480, 320)} : std::vector<std::string>{t(320, 480)};
    case 12:
      return landscape ? std::vector<std::string>{t(960, 640), t(480, 320)}
                       : std::vector<std::string>{t(640, 960), t(320, 480)};
    case 13:
      return landscape ? std::vector<std::string>{t(1136, 640), t(568, 320)}
                       : std::vector<std::string>{t(640, 1136), t(320, 568)};
    case 101:
      return landscape ? std::vector<std::string>{slot, t(800, 600), t(640, 480)}
                       : std::vector<std::string>{slot, t(600, 800), t(480, 640)};
    case 102:
      return landscape ? std::vector<std::string>{t(2048, 1536), slot, t(800, 600), t(640, 480)}
                       : std::vector<std::string>{t(1536, 2048), slot, t(600, 800), t(480, 640)};
    case 200: {
      int w = currentWidth, h = currentHeight;
      // Sorting the two sides makes this case independent of which way round the native size is
      // given.
      const int longer = std::max(nativeWidth, nativeHeight), shorter = std::min(nativeWidth, nativeHeight);
      const int big = landscape ? 800 : 600, small = landscape ? 640 : 480;
      const std::string bigText = landscape ? t(800, 600) : t(600, 800);
      const std::string smallText = landscape ? t(640, 480) : t(480, 640);
      // The two fixed sizes stand for the native size.
      if (t(w, h) == bigText || t(w, h) == smallText) {
        w = landscape ? longer : shorter;
        h = landscape ? shorter : longer;
      }
      const std::string own = t(w, h);
      // Puts the display's own size among the two fixed ones by falling width. In landscape,
      // 720x480 lies between 640 and 800 and gives 800x600, 720x480, 640x480; a current 800x600
      // was replaced by the native size above.
      if (w >= big) return {own, bigText, smallText};
      if (w < small) return {bigText, smallText, own};
      return {bigText, own, smallText};
    }
    default:
      return {};
  }
}

// With no attached display x and y are left untouched, so the caller must set them beforehand.
// Example: a display at (0, 0) 1920 wide and one at (1920, 200) 1280 wide give (3200, 200).
void DisplaySetRightMostPosition(plat::DisplayProvider* display, int32_t* x, int32_t* y) {
  bool first = true;
  for (const plat::DisplayAdapter& a : AttachedAdapters(display)) {
    const plat::DisplayRect mode = SrvCurrentMode(a);
    // A display that starts where the right-most one ends lies further right.
    if (first || mode.x >= *x) {
      *x = mode.x + mode.width;
      *y = mode.y;
    }
    first = false;
  }
  WriteLog(L"[CDlgDisplaySet::GetRightMostPosition] DisplaySet ::GetRightMostPosition => x = %d\n", *x);
}

void DisplaySetStoreAttachPosition(plat::DisplayProvider* display, int32_t* x, int32_t* y) {
  plat::RegKey key;
  if (key.Create(plat::RegRoot::CurrentUser, kSrvOptionKey) != plat::kErrorSuccess) {
    WriteLog(L"[CDlgDisplaySet::AttachPosition_CheckReg] cannot open the option key\n");
    return;
  }
  // The cast keeps the bit pattern, so negative coordinates can be stored: -1920 becomes
  // 4294965376 and converts back unchanged.
  if (!SrvWriteDword(key, "xpos_attach", static_cast<uint32_t>(*x)) ||
      !SrvWriteDword(key, "ypos_attach", static_cast<uint32_t>(*y))) {
    WriteLog(L"Fail Set Position.\n");
    DisplaySetRightMostPosition(display, x, y);
  }
  // A value that cannot be read counts as 0. One non-zero coordinate is enough to keep the
  // position, so (0, 500) stays, while (0, 0), the primary's own place, is replaced.
  const std::optional<uint32_t> rx = SrvReadDword(key, "xpos_attach");
  const std::optional<uint32_t> ry = SrvReadDword(key, "ypos_attach");
  if (rx.value_or(0) != 0 || ry.value_or(0) != 0) return;
  key.DeleteValue("xpos_attach");
  key.DeleteValue("ypos_attach");
  DisplaySetRightMostPosition(display, x, y);
  SrvWriteDword(key, "xpos_attach", static_cast<uint32_t>(*x));
  SrvWriteDword(key, "ypos_attach", static_cast<uint32_t>(*y));
}

bool DisplaySetApply(plat::DisplayProvider* display, const SrvDispList& list, const _DISP_INFO& ours,
                     int chosenWidth, int chosenHeight) {
  if (!display) return false;
  for (const plat::DisplayAdapter& a : AttachedAdapters(display)) {
    // The device whose record is the virtual display's: several adapters of one driver may
    // share a key, so the id must match as well.
    const auto record = std::find_if(list.begin(), list.end(), [&](const auto& info) {
      return info->deviceKey == a.deviceKey && info->deviceId == a.deviceId;
    });
    // The first adapter that passes is changed and ends the loop. An adapter without a record in
    // the list, such as one beyond the six boxes, is passed over.
    if (record == list.end() || (*record)->deviceId != ours.deviceId) continue;
    plat::DisplayModeRequest mode;
    mode.setPosition = true;
    mode.x = ours.ax;
    mode.y = ours.ay;
    const bool chosen = chosenWidth != 0 && chosenHeight != 0;
    mode.width = chosen ? chosenWidth : ours.aw;
    mode.height = chosen ? chosenHeight : ours.ah;
    // Copies, because storing may replace them with the right-most position; the mode request
    // keeps the arrangement position.
    int32_t x = mode.x, y = mode.y;
    DisplaySetStoreAttachPosition(display, &x, &y);
    const int result = display->SetMode(a.deviceName, mode);
    if (result != 0) {
      WriteLog(L"[CDlgDisplaySet::OnBnClickedOk] cannot set the mode of %S: %d\n", a.deviceName.c_str(), result);
    }
    display->ResetDisplaySettings();
    WriteLog(L"[CDlgDisplaySet::OnBnClickedOk] dmPosition.x: %d, dmPosition.y: %d, dmPelsWidth: %d, dmPelsHeight: %d\n",
             mode.x, mode.y, mode.width, mode.height);
    return true;
  }
  return false;
}

// Destroying a std::thread that is still joinable would terminate the program.
SrvDisplaySetWatch::~SrvDisplaySetWatch() { Stop(); }

void SrvDisplaySetWatch::Start(std::chrono::milliseconds period, std::function<void()> tick) {
  // Ends an earlier run first, since assigning to a joinable std::thread terminates the program.
  // The run flag is set before the thread starts, or its loop could end at once.
  Stop();
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_bRun = true;
  }
  m_thread = std::thread([this, period, tick = std::move(tick)] {
    pthread_setname_np(pthread_self(), "DispSetWatch");
    std::unique_lock<std::mutex> lock(m_mutex);
    while (m_bRun) {
      // Returns true as soon as Stop clears the flag and false when the period has passed, so the
      // first tick comes one period after Start. The predicate also absorbs spurious wake-ups.
      if (m_wake.wait_for(lock, period, [this] { return !m_bRun; })) break;
      // The tick runs without the mutex, so Stop can clear the flag meanwhile; its join still
      // waits for the tick to finish.
      lock.unlock();
      // An exception leaving the thread function would terminate the program; one derived from
      // std::exception is logged and the clock goes on.
      try {
        tick();
      } catch (const std::exception& e) {
        WriteLog(L"[CDlgDisplaySet::DisplaySetWatchThread] %S\n", e.what());
      }
      lock.lock();
    }
  });
}

void SrvDisplaySetWatch::Stop() {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Changed under the mutex so that the notification cannot fall between the thread's test of
    // the flag and its wait, which would delay the stop by a whole period.
    m_bRun = false;
  }
  m_wake.notify_all();
  // A thread cannot join itself, hence the id check. After a join the thread is no longer
  // joinable, which makes a repeated Stop harmless.
  if (m_thread.joinable() && m_thread.get_id() != std::this_thread::get_id()) m_thread.join();
}
