// The tray program's requests to the core (ZelnorLibUIRequest), GUI thread only. A negative
// result is logged and returned.
#pragma once

#include "settings/connected_device_info.h"

class CReqCommunicator {
 public:
  // `devices` (owned by the application object, as this is) keeps what SendReqGetClientInfo
  // fetches; it must outlive this.
  explicit CReqCommunicator(CConnectedDeviceInfo& devices);
  virtual ~CReqCommunicator();
  CReqCommunicator(const CReqCommunicator&) = delete;
  CReqCommunicator& operator=(const CReqCommunicator&) = delete;

  int SendReqDisconnectAll();
  int SendReqSleep();
  int SendReqWake();
  // The 8-byte record: the client id, then the result byte (1 admitted, 0 refused).
  int SendReqConfirmationResult(int clientId, bool accepted);
  // Fetches the tablet's record; only a result of 0 replaces the kept record and its name.
  // -10 when the record could not be allocated.
  int SendReqGetClientInfo(int clientId);

 private:
  CConnectedDeviceInfo& m_Devices;
};
