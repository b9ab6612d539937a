/*
 * Turns the tablet's raw payloads into report structs and leaves the sending to the caller. Each
 * report builder checks the payload's length before it reads a byte, then decodes it, and returns
 * nullopt for input that must not go out. The absolute mouse is mapped through
 * SrvCalAbsolutePosition against the whole desktop, a touch against the size of one display; both
 * check the shown index before using it on the records and end in Scale. The total size that one
 * mouse input stores in the shared monitor members is what the next one compares with.
 */
#include "srv_input.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "msgloop/lockkeys.h"
#include "srv_log.h"
#include "velmar/velmar_protocol.h"

namespace {

constexpr int64_t kHidMax = 32767;
// Must stay in upper case: IsKdod folds only the record's name before it compares.
constexpr char16_t kKdodName[] = u"ACPI\\NXVDRKDOD";

// Caps the stored count, so loops and index checks stay within kSrvMaxMonitorRecords even when
// m_nMonitorCount is larger.
int RecordCount(const SrvInputView& view) {
  return std::min<int>(view.monitors.m_nMonitorCount, kSrvMaxMonitorRecords);
}

// The shown index names a record or the whole desktop; any other value (it comes from the
// tablet unchecked) would read past the records.
bool ShownIndexValid(const SrvInputView& view, const wchar_t* routine) {
  const int count = RecordCount(view);
  // With 2 records the values 0, 1 and 100 pass, while 2 and 200 fail. As 100 passes too, callers
  // must rule out the whole desktop before they index with the value.
  if (view.deviceMonitorIndex == kSrvWholeDesktopIndex || view.deviceMonitorIndex < count) return true;
  WriteLog(L"[CVelmar_SrvDlg::%s] error: m_DeviceMonitorIndex: %d, records: %d, input dropped\n", routine,
           static_cast<int>(view.deviceMonitorIndex), count);
  return false;
}

bool IsKdod(const __SRV_MONITOR_RECORD& r) {
  const std::u16string name = SrvRecordNameUnits(r);
  const size_t want = std::char_traits<char16_t>::length(kKdodName);
  if (name.size() != want) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    char16_t c = name[i];
    // Folds only a to z, so the match does not depend on the locale.
    if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - u'a' + u'A');
    if (c != kKdodName[i]) return false;
  }
  return true;
}

bool CentredScaling(const __SRV_MONITOR_DEVICE& d) { return d.scaling == 2 || d.scaling == 4; }

// floor(v * 32767 / size + 0.5), the quotient rounded to single precision first.
int64_t Scale(int64_t v, int32_t size) {
  // The size must not be zero; both callers reject an empty size before they get here.
  const float q = static_cast<float>(static_cast<double>(v) * static_cast<double>(kHidMax) / size);
  // Halves round up: 960 of 1920 gives 16383.5 and so 16384.
  return static_cast<int64_t>(std::floor(static_cast<double>(q) + 0.5));
}

// A payload shorter than its routine's layout is dropped with a line.
bool LongEnough(std::span<const uint8_t> payload, size_t size, const wchar_t* routine) {
  // Only a lower bound: a longer payload passes.
  if (payload.size() >= size) return true;
  WriteLog(L"[CVelmar_SrvDlg::%s] error: payload of %d bytes, ignored\n", routine, static_cast<int>(payload.size()));
  return false;
}

}  // namespace

bool SrvIsWin7OrLater(uint32_t major, uint32_t minor) { return major > 6 || (major == 6 && minor >= 1); }
// 6.1 fails here, and 6.2 is the first version to pass.
bool SrvIsWin8OrLater(uint32_t major, uint32_t minor) { return major > 6 || (major == 6 && minor > 1); }

// The total size is stored even when the input is then dropped; outX and outY are written only on
// success.
bool SrvCalAbsolutePosition(SrvInputView& view, uint16_t x, uint16_t y, int64_t* outX, int64_t* outY) {
  SrvMonitorMembers& m = view.monitors;
  const int count = RecordCount(view);
  const SrvRect box = GetMonitorsBoundingRect(m.m_arrMonitorRecord.data(), count);
  const auto width = static_cast<uint16_t>(box.right - box.left);
  const auto height = static_cast<uint16_t>(box.bottom - box.top);
  // Logs only when the total differs from the stored one, not at each input. The line must come
  // before the two assignments, as it prints the old values.
  if (width != m.m_Srv_TotalWidth || height != m.m_Srv_TotalHeight) {
    WriteLog(L"[CVelmar_SrvDlg::Cal_AbsolutePosition] prev_twidth: %d, prev_theight: %d, m_Srv_TotalWidth: %d, "
             L"m_Srv_TotalHeight: %d\n",
             m.m_Srv_TotalWidth, m.m_Srv_TotalHeight, width, height);
    m.m_Srv_TotalWidth = width;
    m.m_Srv_TotalHeight = height;
  }
  if (!ShownIndexValid(view, L"Cal_AbsolutePosition")) return false;
  // No records give a 0 x 0 desktop. Scale divides by both values, and converting the resulting
  // infinity or NaN to an integer is undefined.
  if (width == 0 || height == 0) {
    WriteLog(L"[CVelmar_SrvDlg::Cal_AbsolutePosition] error: m_Srv_TotalWidth: %d, m_Srv_TotalHeight: %d, input "
             L"dropped\n",
             width, height);
    return false;
  }
  int64_t X = x, Y = y;
  // For the whole desktop the point already counts from the desktop's corner and is scaled as it
  // is.
  if (view.deviceMonitorIndex != kSrvWholeDesktopIndex) {
    // Record 0 exists here, since a shown index below count has passed the check.
    int32_t minX = m.m_arrMonitorRecord[0].x, minY = m.m_arrMonitorRecord[0].y;
    for (int i = 1; i < count; ++i) {
      const int32_t rx = m.m_arrMonitorRecord[i].x, ry = m.m_arrMonitorRecord[i].y;
      minX = std::min(minX, rx);
      minY = std::min(minY, ry);
    }
    const __SRV_MONITOR_RECORD& r = m.m_arrMonitorRecord[view.deviceMonitorIndex];
    // Moves the point from the shown display to the desktop's top-left corner. With displays at x
    // 0 and -1280, x 0 on the first becomes 1280, which is 13107 on a desktop 3200 wide.
    X = std::llabs(int64_t{x} + r.x - minX);
    Y = std::llabs(int64_t{y} + r.y - minY);
  }
  *outX = Scale(X, width);
  *outY = Scale(Y, height);
  return true;
}

std::optional<NXVDRBUS_APMOUSE_DATA> SrvApMouseReport(SrvInputView& view, std::span<const uint8_t> payload) {
  if (!LongEnough(payload, kVelmarApMouseInputSize, L"AP_Mouse_Input")) return std::nullopt;
  bool undefined = false;
  const uint8_t buttons = VelmarMouseButtons(payload[0], payload[1], &undefined);
  // Undefined buttons do not drop the input: the position still goes out.
  if (undefined) WriteLog(L"[CVelmar_SrvDlg::AP_Mouse_Input] [AP_Mouse_Input]button state is not define. Set zero.\n");
  // Low byte first: 0x80, 0x07 is 1920.
  const auto x = static_cast<uint16_t>(payload[2] | (payload[3] << 8));
  const auto y = static_cast<uint16_t>(payload[4] | (payload[5] << 8));
  int64_t mx = 0, my = 0;
  if (!SrvCalAbsolutePosition(view, x, y, &mx, &my)) return std::nullopt;
  // One axis out of range zeroes both. On the right one of two 1920-wide displays, x 2000 becomes
  // 3920 of 3840 and scales to 33450, above the range; touches are clamped instead.
  if (mx < 0 || my < 0 || mx > kHidMax || my > kHidMax) {
    WriteLog(L"[CVelmar_SrvDlg::AP_Mouse_Input] [AP_Mouse_Input]Mouse position is not define. Set zero.\n");
    mx = 0;
    my = 0;
  }
  return VelmarApMouseReport(buttons, static_cast<uint16_t>(mx), static_cast<uint16_t>(my));
}

std::optional<NXVDRBUS_RPMOUSE_DATA> SrvRpMouseReport(std::span<const uint8_t> payload) {
  if (!LongEnough(payload, kVelmarRpMouseInputSize, L"RP_Mouse_Input")) return std::nullopt;
  bool undefined = false;
  // Passes a bare pointer without a length, so LongEnough has to run first.
  const NXVDRBUS_RPMOUSE_DATA report = VelmarRpMouseReport(payload.data(), &undefined);
  if (undefined) WriteLog(L"[CVelmar_SrvDlg::RP_Mouse_Input] [RP_Mouse_Input]button state is not define. Set zero.\n");
  return report;
}

std::optional<NXVDRBUS_KEYBOARD_DATA> SrvKeyboardReport(std::span<const uint8_t> payload) {
  if (!LongEnough(payload, kVelmarKeyboardInputSize, L"Keyboard_Input")) return std::nullopt;
  bool invalid = false;
  const NXVDRBUS_KEYBOARD_DATA report = VelmarKeyboardReport(payload.data(), &invalid);
  // The report still goes out; a modifier sum above four, for instance, sends every key up.
  if (invalid) WriteLog(L"[CVelmar_SrvDlg::Keyboard_Input] [Keyboard_Input]ERROR : Invalid input. Set zero.\n");
  return report;
}

std::optional<NXVDRBUS_TOUCH_DATA> SrvTouchReport(SrvInputView& view, std::span<const uint8_t> payload,
                                                  int* touchScreenIndex, const SrvTouchBinder& bind) {
  if (!SrvIsWin7OrLater(view.osMajor, view.osMinor)) {
    WriteLog(L"[CVelmar_SrvDlg::Multi_Touch_Input] winxp, vista not support touch input!\n");
    return std::nullopt;
  }
  if (!LongEnough(payload, kVelmarTouchInputSize, L"Multi_Touch_Input")) return std::nullopt;
  // Must come before scaledShown, which indexes the device entries with the same value.
  if (!ShownIndexValid(view, L"Multi_Touch_Input")) return std::nullopt;
  const SrvMonitorMembers& m = view.monitors;
  const auto& records = m.m_arrMonitorRecord;
  const int count = RecordCount(view);
  const bool win8 = SrvIsWin8OrLater(view.osMajor, view.osMinor);
  // Any index that is no record becomes -1, so the tests below need only compare v with -1.
  const int v = view.ourMonitorIndex >= 0 && view.ourMonitorIndex < count ? view.ourMonitorIndex : -1;
  const int shown = view.deviceMonitorIndex;
  // CentredScaling comes last because shown is a usable index only once the whole desktop is ruled
  // out.
  const bool scaledShown = win8 && shown != kSrvWholeDesktopIndex && shown != v && CentredScaling(m.m_arrMonitorDevice[shown]);

  VelmarTouchInput touch = VelmarReadTouchInput(payload.data());
  // Which slots hold a contact is the tablet's word, judged before the points move.
  const VelmarTouchSlots slots = VelmarJudgeTouchSlots(touch);
  if (v != -1 && touch.screen_index == records[v].monitorIndex && IsKdod(records[v]))
    VelmarRecenterTouchPoints(&touch, records[v].width, records[v].height, kSrvKdodFrame, kSrvKdodFrame);
  if (scaledShown)
    VelmarRecenterTouchPoints(&touch, records[shown].width, records[shown].height,
                              m.m_arrMonitorDevice[shown].preferredWidth, m.m_arrMonitorDevice[shown].preferredHeight);

  const int s = touch.screen_index;
  // The screen index comes from the payload, so this test must stand before each use of
  // records[s].
  if (s >= count) return std::nullopt;

  // MapTouchPoint's reference size.
  int32_t W = 0, H = 0;
  if (shown == kSrvWholeDesktopIndex) {
    const int at = records[s].monitorIndex;
    // If the record's own index is beyond the records, W and H stay 0 and the size test below
    // drops the touch.
    if (at < count) {
      W = records[at].width;
      H = records[at].height;
    }
  } else {
    W = records[shown].width;
    H = records[shown].height;
  }
  // The reference must be the frame the points were re-centred into. On a 1280 x 1600 virtual
  // display, (640, 800) comes out as (16384, 16384), the middle of the frame.
  if (win8 && v != -1 && records[v].monitorIndex == s) {
    W = H = kSrvKdodFrame;
  } else if (scaledShown) {
    // Same rule for a centred scaling: (640, 360) of 1280 x 720 in a preferred 1920 x 1080 maps to
    // the middle, 16384 on both axes.
    W = m.m_arrMonitorDevice[shown].preferredWidth;
    H = m.m_arrMonitorDevice[shown].preferredHeight;
  }
  // Keeps Scale from dividing by zero, and stands before the binding so that a touch without a
  // size cannot change it.
  if (W <= 0 || H <= 0) {
    WriteLog(L"[CVelmar_SrvDlg::MapTouchPoint] error: reference size %d x %d, touch dropped\n", W, H);
    return std::nullopt;
  }

  // Binds at the first touch and whenever the screen changes. A failure leaves *touchScreenIndex
  // as it was, so the next touch tries again.
  if (*touchScreenIndex == kSrvTouchUnbound || *touchScreenIndex != s) {
    const int fRet = bind(touch);
    if (fRet == 0) {
      WriteLog(L"[CVelmar_SrvDlg::Multi_Touch_Input] Set_Touch_Disp, fRet: %d, skip touch input!\n", fRet);
      return std::nullopt;
    }
    *touchScreenIndex = s;
  }

  // Judged by the touch's own screen, not the shown one; the virtual display is never turned.
  const bool turn = SrvIsWin7OrLater(view.osMajor, view.osMinor) && !IsKdod(records[s]) &&
                    records[s].width < records[s].height;
  return VelmarTouchReport(touch, slots, [&](uint16_t* x, uint16_t* y) {
    // A touch beyond the display stays on the digitizer's edge; the portrait turn follows.
    const int64_t mx = std::clamp<int64_t>(Scale(*x, W), 0, kHidMax);
    // Clamping has to precede the turn, or kHidMax - mx could go negative and wrap in the cast. On
    // a 768 x 1024 display (900, 1100) gives (32767, 0), and (1, 1) gives (32, 32724).
    const int64_t my = std::clamp<int64_t>(Scale(*y, H), 0, kHidMax);
    *x = static_cast<uint16_t>(turn ? my : mx);
    *y = static_cast<uint16_t>(turn ? kHidMax - mx : my);
  });
}

bool SrvUpdateKeyLockState(std::array<uint8_t, 4>& state, int* sent, uint32_t lockBits) {
  namespace msgloop = zelnor::platform::msgloop;
  const uint8_t now[3] = {static_cast<uint8_t>((lockBits & msgloop::kLockCaps) ? 1 : 0),
                          static_cast<uint8_t>((lockBits & msgloop::kLockNum) ? 1 : 0),
                          static_cast<uint8_t>((lockBits & msgloop::kLockScroll) ? 1 : 0)};
  bool changed = false;
  for (int i = 0; i < 3; ++i) {
    // Compares before the old value is overwritten, and still stores all three toggles once a
    // change is found.
    changed = changed || state[i] != now[i];
    state[i] = now[i];
  }
  state[3] = 0;
  // Forces one notification after the caller has cleared *sent. State and flag are already updated
  // when true is returned, so a caller that does not send then loses the change.
  if (!*sent) {
    changed = true;
    *sent = 1;
  }
  return changed;
}

std::vector<uint8_t> SrvKeyChangedPacket(const std::array<uint8_t, 4>& state) {
  // The four state bytes follow a 10-byte header; caps alone ends the packet in 1, 0, 0, 0.
  return VelmarBuildPacket(VELMAR_MAJOR_NOTIFICATION, VELMAR_NOTIFICATION_SRV_KEY_CHANGED,
                           std::span<const uint8_t>(state.data(), state.size()));
}
