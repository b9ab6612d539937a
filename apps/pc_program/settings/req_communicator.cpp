/*
 * Wraps requests to the core in methods that pass a request type and, where one is needed, a
 * record to ZelnorLibUIRequest, then log a negative result and hand the code back. Fetching a
 * client's record is the one request that changes state here: on success it stores the record and
 * the shown name in the shared CConnectedDeviceInfo. The connected flags and the client id kept
 * there are not touched.
 */
#include "settings/req_communicator.h"

#include <dbgout/dbgout.h>

#include <algorithm>
#include <memory>
#include <new>

namespace {

constexpr int kAllocationFailed = -10;

}  // namespace

CReqCommunicator::CReqCommunicator(CConnectedDeviceInfo& devices) : m_Devices(devices) {}

CReqCommunicator::~CReqCommunicator() = default;

int CReqCommunicator::SendReqDisconnectAll() {
  // This request carries no record, hence the null pointer; the sleep and wake requests do the
  // same.
  const int rc = ZelnorLibUIRequest(ZELNOR_UI_REQUEST_TYPE_DISCONNECT_ALL, nullptr);
  if (rc < 0) {
    DbgOut(DBG_UI, DBG_ERR, "CReqCommunicator::SendReqDisconnectAll", __LINE__, 0,
           L"[SendReqDisconnectAll] ZelnorLibUIRequest return error. ErrorCode : %d", rc);
  }
  return rc;
}

int CReqCommunicator::SendReqSleep() {
  const int rc = ZelnorLibUIRequest(ZELNOR_UI_REQUEST_TYPE_SLEEP, nullptr);
  if (rc < 0) {
    DbgOut(DBG_UI, DBG_ERR, "CReqCommunicator::SendReqSleep", __LINE__, 0,
           L"[SendReqSleep] ZelnorLibUIRequest return error. ErrorCode : %d", rc);
  }
  return rc;
}

int CReqCommunicator::SendReqWake() {
  const int rc = ZelnorLibUIRequest(ZELNOR_UI_REQUEST_TYPE_WAKE, nullptr);
  if (rc < 0) {
    DbgOut(DBG_UI, DBG_ERR, "CReqCommunicator::SendReqWake", __LINE__, 0,
           L"[SendReqWake] ZelnorLibUIRequest return error. ErrorCode : %d", rc);
  }
  return rc;
}

int CReqCommunicator::SendReqConfirmationResult(int clientId, bool accepted) {
  ZELNOR_UI_CONFIRMATION_RESULT record{};
  record.ClientID = clientId;
  record.Result = accepted ? 1 : 0;
  const int rc = ZelnorLibUIRequest(ZELNOR_UI_REQUEST_TYPE_RESULT_CONFIRMATION, &record);
  if (rc < 0) {
    DbgOut(DBG_UI, DBG_ERR, "CReqCommunicator::SendReqConfirmationResult", __LINE__, 0,
           L"[SendReqConfirmationResult] ZelnorLibUIRequest return error. ErrorCode : %d", rc);
  }
  return rc;
}

int CReqCommunicator::SendReqGetClientInfo(int clientId) {
  static constexpr char kFn[] = "CReqCommunicator::SendReqGetClientInfo";
  std::unique_ptr<ZELNOR_UI_CLIENT_INFO> info(new (std::nothrow) ZELNOR_UI_CLIENT_INFO{});
  // With nothrow a failed allocation gives null instead of an exception, so the check below can
  // report it as kAllocationFailed.
  if (!info) {
    DbgOut(DBG_UI, DBG_ERR, kFn, __LINE__, 0, L"[SendReqGetClientInfo] Fail allocation. Client ID : %d", clientId);
    return kAllocationFailed;
  }
  // Names the client wanted; the other fields are read back from this same record after the call.
  info->ClientID = clientId;
  const int rc = ZelnorLibUIRequest(ZELNOR_UI_REQUEST_TYPE_GET_CLIENT_INFO, info.get());
  if (rc < 0) {
    DbgOut(DBG_UI, DBG_ERR, kFn, __LINE__, 0, L"[SendReqGetClientInfo] ZelnorLibUIRequest return error. ErrorCode : %d",
           rc);
    return rc;
  }
  if (rc != 0) {
    // 1: the core has stopped and filled nothing; the kept record stays.
    DbgOut(DBG_UI, DBG_WARN, kFn, __LINE__, 0,
           L"[SendReqGetClientInfo] ZelnorLibUIRequest return %d. keep the device info. Client ID : %d", rc, clientId);
    return rc;
  }
  // Starts zeroed so that the units after the name stay 0, whatever the fetched record held there.
  ZELNOR_UI_CLIENT_INFO kept{};
  kept.ClientID = info->ClientID;
  kept.NetworkType = info->NetworkType;
  kept.DeviceNameLength = info->DeviceNameLength;
  // Copied up to the name's end only, so the kept name is always what DeviceNameOf reads.
  const QString name = DeviceNameOf(*info);
  std::copy_n(name.utf16(), name.size(), kept.DeviceName);
  m_Devices.SetDeviceInfo(0, kept);
  // Set together with the record so the two agree: the record keeps the full name, this string the
  // shortened one.
  m_Devices.m_strDeviceName = ShortDeviceName(name);
  return rc;
}
