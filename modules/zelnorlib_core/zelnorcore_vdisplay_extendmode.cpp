// The extend mode the OPTION notification reports: an object library of its own, which the
// hidden window's tests replace with a fake.
#include "dbgout/dbgout.h"
#include "zelnorcore.h"
#include "zelnorcore_display.h"
#include "zelnorcore_vdisplay.h"

namespace {

// Zero and NXVDRDISP_INVALID_HANDLE both count as closed, since either can stand in the global
// handle.
bool IsOpen(intptr_t handle) { return handle != 0 && handle != NXVDRDISP_INVALID_HANDLE; }

}  // namespace

// The first failing test picks the row: OS support, then an open device, then whether the extra
// monitor is possible. A null record returns before any state is read; otherwise the row is built
// locally and copied out whole.
void ZelnorCore_Display_GetExtendMode(uint8_t virtualExtend, GET_EXTEND_MODE* record) {
  if (record == nullptr) return;
  const bool supported = ZelnorCore_Display_IsSupportedOSUseVExtDisplay();
  const bool open = IsOpen(Global.DeviceHandle);
  const bool possible = ZelnorCore_Display_IsPossibleUseVExtDisplay();
  GET_EXTEND_MODE m{};
  if (!supported) {
    m = {possible ? 1 : 0, open ? 0 : 1, 0, 1};
  } else if (!open) {
    m = possible ? GET_EXTEND_MODE{1, 1, 0, 0} : GET_EXTEND_MODE{0, 1, 0, 1};
  } else if (!possible) {
    // Only this row depends on virtualExtend: 0 gives {0, 0, 1, 0}, any other value gives all
    // zeros.
    m = {0, 0, virtualExtend == 0 ? 1 : 0, 0};
  } else {
    m = {1, 0, 0, 0};
  }
  *record = m;
  DBGOUT(DBG_DISP, DBG_TRACE, L"[ZelnorCore_Display_GetExtendMode] bPossibleVExtDisplay : %d", m.bPossibleVExtDisplay);
  DBGOUT(DBG_DISP, DBG_TRACE, L"[ZelnorCore_Display_GetExtendMode] bChangeToVddm : %d", m.bChangeToVddm);
  DBGOUT(DBG_DISP, DBG_TRACE, L"[ZelnorCore_Display_GetExtendMode] bCantUseVddm : %d", m.bCantUseVddm);
  DBGOUT(DBG_DISP, DBG_TRACE, L"[ZelnorCore_Display_GetExtendMode] bNoExistVirtualDisplay : %d", m.bNoExistVirtualDisplay);
}
