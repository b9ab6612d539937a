/*
 * Keeps the last client record in a one-element vector and turns its raw name field into display
 * text: DeviceNameOf reads the field, ShortDeviceName then shortens the result.
 */
#include "settings/connected_device_info.h"

#include <dbgout/dbgout.h>

#include <algorithm>
#include <iterator>

namespace {

constexpr int kNameUnits = static_cast<int>(std::size(ZELNOR_UI_CLIENT_INFO{}.DeviceName));
constexpr int kShownNameMax = 25;
constexpr int kShownNameCut = 22;

}  // namespace

CConnectedDeviceInfo::CConnectedDeviceInfo() : m_arrDeviceInfo(1, ZELNOR_UI_CLIENT_INFO{}) {}

CConnectedDeviceInfo::~CConnectedDeviceInfo() = default;

// TRUE does not mean a tablet was fetched: the constructor's zeroed record counts as kept too.
BOOL CConnectedDeviceInfo::GetDeviceInfo(int /*index*/, ZELNOR_UI_CLIENT_INFO* out) {
  if (m_arrDeviceInfo.empty()) {
    DbgOut(DBG_UI, DBG_ERR, "CConnectedDeviceInfo::GetDeviceInfo", __LINE__, 0,
           L"[GetDeviceInfo] m_arrDeviceInfo.GetSize() : %d", static_cast<int>(m_arrDeviceInfo.size()));
    return FALSE;
  }
  *out = m_arrDeviceInfo.front();
  return TRUE;
}

BOOL CConnectedDeviceInfo::SetDeviceInfo(int /*index*/, const ZELNOR_UI_CLIENT_INFO& record) {
  if (m_arrDeviceInfo.empty()) m_arrDeviceInfo.resize(1);
  m_arrDeviceInfo.front() = record;
  return TRUE;
}

// Leaves the flags, the shown name and the client id as they are; with nothing kept it still
// returns TRUE.
BOOL CConnectedDeviceInfo::RemoveDeviceInfo() {
  if (!m_arrDeviceInfo.empty()) m_arrDeviceInfo.erase(m_arrDeviceInfo.begin());
  return TRUE;
}

QString DeviceNameOf(const ZELNOR_UI_CLIENT_INFO& record) {
  // A negative length becomes 0 and a too large one the field's size, so the loop can't index
  // outside the field.
  const int limit = std::clamp(record.DeviceNameLength, 0, kNameUnits);
  int n = 0;
  while (n < limit && record.DeviceName[n] != 0) ++n;
  return QString::fromUtf16(record.DeviceName, n);
}

QString ShortDeviceName(const QString& name) {
  // 26 characters become 22 + 3 = 25; a name of exactly 25 stays whole.
  if (name.size() > kShownNameMax) return name.left(kShownNameCut) + QStringLiteral("...");
  return name;
}
