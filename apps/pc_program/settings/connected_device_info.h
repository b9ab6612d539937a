// The tray program's memory of the tablet it deals with: the client record last fetched from
// the core (at most one, element 0), the connected and over-USB flags, the name shown and the
// connected client's id. The core bridge writes it on the GUI thread; windows read it there.
#pragma once

#include <QString>
#include <vector>

#include "win_ui.h"
#include "zelnorlib/zelnorlib.h"

class CConnectedDeviceInfo {
 public:
  // One zeroed record, flags 0, empty name.
  CConnectedDeviceInfo();
  virtual ~CConnectedDeviceInfo();

  // The kept record into *out; FALSE (logged) when there is none. `index` is not used.
  BOOL GetDeviceInfo(int index, ZELNOR_UI_CLIENT_INFO* out);
  // Replaces the kept record. `index` is not used.
  BOOL SetDeviceInfo(int index, const ZELNOR_UI_CLIENT_INFO& record);
  BOOL RemoveDeviceInfo();

  std::vector<ZELNOR_UI_CLIENT_INFO> m_arrDeviceInfo;
  uint8_t m_bConnected = 0;
  uint8_t m_bOverUsb = 0;
  QString m_strDeviceName;
  int m_nConnectedClientId = 0;
};

// The record's device name: DeviceNameLength units at most (never past the 64-unit field),
// ending at the first 0.
QString DeviceNameOf(const ZELNOR_UI_CLIENT_INFO& record);
// The name as the tray, menu and home form show it: longer than 25 characters, its first 22
// and "...".
QString ShortDeviceName(const QString& name);
