// Requests of the tray program. They run on its GUI thread while the core's threads run.
#include "zelnorcore_uirequest.h"

#include <cstring>
#include <exception>

#include "zelnorcore.h"
#include "zelnorcore_client.h"
#include "zelnorcore_display_thread.h"
#include "zelnorcore_packet.h"
#include "zelnorcore_send.h"
#include "zelnorcore_socket.h"
#include "zelnorcore_error.h"

namespace {

constexpr int kNoRecord = ZELNOR_ERROR_INVALID_RECORD;

// Codes without a request: refused without a log line.
constexpr int kUnassigned11 = 11;
constexpr int kUnassigned13 = 13;

// The record is both input and output: its ClientID selects the client, then the client's stored
// DeviceInfo replaces the whole record. While ZelnorCoreState is 0 the result is 1, which is not
// negative, so ZelnorCore_UIRequest passes it on without logging a failure.
int ZelnorCore_GetClientDeviceInfo(ZELNOR_UI_CLIENT_INFO* info) {
  if (Global.ZelnorCoreState == 0) return 1;
  if (info == nullptr) {
    DBGOUT(DBG_GENERAL, DBG_ERR, L"ClientInfo is null");
    return kNoRecord;
  }
  // Read before the copy below overwrites the record.
  const int32_t clientId = info->ClientID;
  const ClientPtr client = ZelnorCore_Client_Find(clientId);
  if (!client) {
    DBGOUT(DBG_GENERAL, DBG_ERR, L"ZelnorCore_Client_Find fail. ClientID : %d", clientId);
    return ZELNOR_ERROR_GENERAL;
  }
  // Held over both the null test and the copy, so the info cannot be replaced in between by code
  // that takes the same mutex.
  std::lock_guard<RankedMutex> lock(client->DeviceInfoMutex);
  if (!client->DeviceInfo) {
    DBGOUT(DBG_GENERAL, DBG_ERR, L"Memcpy exception(Get client id).");
    return ZELNOR_ERROR_GENERAL;
  }
  std::memcpy(info, client->DeviceInfo.get(), sizeof(ZELNOR_UI_CLIENT_INFO));
  return 0;
}

// Applies the user's answer to a waiting client and tells the tablet. An admitted client gets its
// virtual display enabled and is marked before the response is built; a refused one skips that
// step but is still sent a response. An unknown ClientID ends the request with nothing sent.
int ZelnorCore_ConfirmationResult(const ZELNOR_UI_CONFIRMATION_RESULT* confirmation) {
  if (confirmation == nullptr) {
    DBGOUT(DBG_GENERAL, DBG_ERR, L"ConfirmationResult is null");
    return kNoRecord;
  }
  const int32_t clientId = confirmation->ClientID;
  DBGOUT(DBG_GENERAL, DBG_INFO, L" clientID : %d, result : %d", clientId, confirmation->Result);
  const ClientPtr client = ZelnorCore_Client_Find(clientId);
  if (!client) {
    DBGOUT(DBG_GENERAL, DBG_ERR, L"ZelnorCore_Client_Find fail. ClientID : %d", clientId);
    return ZELNOR_ERROR_GENERAL;
  }
  // Only the low byte counts, and only 1 admits: the tablet never sees another value.
  const bool admitted = (confirmation->Result & 0xFF) == RESULT_SUCCESS;
  // For example, a Result of 0x101 has the low byte 1 and admits, while 0x100 has the low byte 0
  // and refuses.
  if (admitted) {
    DBGOUT(DBG_GENERAL, DBG_INFO, L"Confirmation Success.");
    ZelnorCore_Client_EnableVirtualDisplayForTablet(client, true, "ZelnorCore_UIRequest");
    client->Admitted = 1;
  }

  uint8_t* packet =
      ZelnorCore_Socket_GetVelmarHeader(VELMAR_MAJOR_RESPONSE, VELMAR_MINOR_CONFIRMATION, sizeof(VELMAR_RESPONSE_RESULT));
  if (packet == nullptr) {
    DBGOUT(DBG_GENERAL, DBG_ERR, L"ZelnorCore_Socket_GetVelmarHeader fail. ClientID : %d", clientId);
    return ZELNOR_ERROR_GENERAL;
  }
  // A refusal travels as RESULT_FAILURE with VELMAR_ERROR_NONE: it is the user's decision, not a
  // protocol error.
  ZelnorCore_Socket_MakeVelmarPacket(VELMAR_MINOR_CONFIRMATION, admitted ? RESULT_SUCCESS : RESULT_FAILURE,
                                     VELMAR_ERROR_NONE, packet);

  int err;
  {
    // The lock covers both the choice of the connection and the start of the send. A
    // CLIENT_NETWORK_GOOGLE client is answered on its tunnel stream 0, every other one on its
    // control connection.
    std::lock_guard<RankedMutex> lock(Global.ClientContextListMutex);
    const ConnectionPtr control = client->ClientNetworkType == CLIENT_NETWORK_GOOGLE
                                      ? client->TunnelStream[0].load()
                                      : client->ClientConnectionArray[VELMAR_PORT_TYPE_CONTROL].load();
    // The send takes the packet, also when it cannot start.
    err = ZelnorCore_Socket_SendPacket_Async(packet, client, control);
  }
  if (err < 0) DBGOUT(DBG_GENERAL, DBG_ERR, L"ZelnorCore_Socket_SendPacket_Async fail. Error Code : %d", err);
  return err;
}

// Returns a copy, so the lock is released before the caller logs or copies out, and all fields
// come from the same moment.
ZELNOR_USER_SETTING ReadUserSetting() {
  std::lock_guard<RankedMutex> lock(Global.UserSettingMutex);
  return Global.UserSetting;
}

// The format must hold exactly seven %d in the order of the arguments below, since both callers
// pass their own text. Only the low byte of AutoConnect is printed: 0x0101 shows as 1.
void LogUserSetting(const char* function, const ZELNOR_USER_SETTING& setting, const wchar_t* format) {
  DbgOut(DBG_GENERAL, DBG_INFO, function, __LINE__, 0, format, static_cast<int>(setting.AutoConnect & 0xFF),
         static_cast<int>(setting.AutoConnectCodeLength), setting.AutoTilt, setting.ScreenMode,
         setting.ZelnorVirtualExtend, setting.CursorOption, setting.Hidpi);
}

int ZelnorCore_GetUserSetting(ZELNOR_USER_SETTING* out) {
  if (out == nullptr) {
    DBGOUT(DBG_GENERAL, DBG_ERR, L"UserSetting is null");
    return kNoRecord;
  }
  const ZELNOR_USER_SETTING setting = ReadUserSetting();
  std::memcpy(out, &setting, sizeof setting);
  DBGOUT(DBG_GENERAL, DBG_INFO, L"Get User Setting ===================================>>>>>>>>>>>>>>>>>>>>>>>>>>>");
  LogUserSetting(__func__, setting,
                 L"Set userSetting. AutoConnect: %d, AutoConnectCodeLength: %d, AutoTilt: %d, ScreenMode: %d, "
                 L"ZelnorVirtualExtend: %d, CursorOption: %d, Hidpi : %d");
  DBGOUT(DBG_GENERAL, DBG_INFO, L"Get User Setting ===================================<<<<<<<<<<<<<<<<<<<<<<<<<<<");
  return 0;
}

// Checks the incoming settings, stores them as a whole, then applies what depends on them. A
// refused record leaves the stored settings untouched. The display work and the notification run
// after UserSettingMutex is released.
int ZelnorCore_SetUserSetting(const ZELNOR_USER_SETTING* in) {
  if (in == nullptr) {
    DBGOUT(DBG_GENERAL, DBG_ERR, L"UserSetting is null");
    return kNoRecord;
  }
  ZELNOR_USER_SETTING incoming;
  // Works on a private copy, so the values checked are the very ones stored and logged.
  std::memcpy(&incoming, in, sizeof incoming);
  // The admission compares that many code units of the stored code.
  if (incoming.AutoConnectCodeLength > VELMAR_CONNECTION_CODE_UNITS) {
    DBGOUT(DBG_GENERAL, DBG_ERR, L"Invalid AutoConnectCodeLength : %u (at most %d)", incoming.AutoConnectCodeLength,
           static_cast<int>(VELMAR_CONNECTION_CODE_UNITS));
    return kNoRecord;
  }

  bool encoderChanged;
  {
    std::lock_guard<RankedMutex> lock(Global.UserSettingMutex);
    // The comparison must come before the assignment, which overwrites the old values. Only
    // ScreenMode and Reserved count here; a change of CursorOption alone, for instance, leaves the
    // frame limit and image quality as they are.
    encoderChanged = Global.UserSetting.ScreenMode != incoming.ScreenMode ||
                     Global.UserSetting.Reserved != incoming.Reserved;
    Global.UserSetting = incoming;
  }
  DBGOUT(DBG_GENERAL, DBG_INFO, L"Set User Setting ===================================>>>>>>>>>>>>>>>>>>>>>>>>>>>");
  LogUserSetting(__func__, incoming,
                 L"AutoConnect: %d, AutoConnectCodeLength: %d, AutoTilt: %d, ScreenMode: %d, ZelnorVirtualExtend: %d, "
                 L"CursorOption: %d, Hidpi : %d");
  DBGOUT(DBG_GENERAL, DBG_INFO, L"Set User Setting ===================================<<<<<<<<<<<<<<<<<<<<<<<<<<<");

  if (encoderChanged) {
    // A rate of 0 means the mode brings none, and the present FrameLimit stays. Otherwise the
    // mode's rate replaces it, including a value set earlier through TuningSetting.
    if (const int rate = ZelnorCore_Display_FrameRateOfScreenMode(incoming.ScreenMode); rate != 0) Global.FrameLimit = rate;
    std::lock_guard<RankedMutex> lock(Global.DisplayLock);
    ZelnorCore_Display_ResetAllImgQuality();
  }

  // Sent after every accepted request, even when no value changed. If it fails, the caller gets
  // the error although the new settings are already stored and stay in force.
  const int err = ZelnorCore_Socket_SendNoti_SrvStatusChanged();
  if (err < 0) {
    DBGOUT(DBG_GENERAL, DBG_ERR, L"ZelnorCore_Socket_SendNoti_SrvStatusChanged Fail.");
    return err;
  }
  return 0;
}

// No part marks a display as extended, so there is never one to describe.
int ZelnorCore_FillExtendedDisplayInfo(ZELNOR_UI_EXTEND_DISPLAY_INFO* /*info*/) {
  // The record is not written, so the caller finds its old contents after this result.
  std::lock_guard<RankedMutex> lock(Global.DisplayLock);
  DBGOUT(DBG_GENERAL, DBG_WARN, L"Can not found ExtendDisplay.");
  return ZELNOR_ERROR_GENERAL;
}

// One record serves both directions: a nonzero bGet fills it from the globals, 0 writes its four
// values to them. With bGet 0 and FrameLimit 30, Global.FrameLimit becomes 30 until another tuning
// request or a screen mode change replaces it.
int TuningSetting(ZELNOR_TUNING_SETTING* tuning) {
  if (tuning == nullptr) {
    DBGOUT(DBG_GENERAL, DBG_ERR, L"TuningSetting is null");
    return kNoRecord;
  }
  if (tuning->bGet != 0) {
    tuning->FixedDelayTime = Global.FixedDelayTime;
    tuning->ScreenChangeDetect = Global.ScreenChangeDetect;
    tuning->FrameLimit = Global.FrameLimit;
    tuning->AudioFetchCnt = Global.AudioFetchCnt;
  } else {
    Global.FixedDelayTime = tuning->FixedDelayTime;
    Global.ScreenChangeDetect = tuning->ScreenChangeDetect;
    Global.FrameLimit = tuning->FrameLimit;
    Global.AudioFetchCnt = tuning->AudioFetchCnt;
  }
  return 0;
}

// A null record gives ZELNOR_ERROR_GENERAL here, not kNoRecord as in the other requests. The mutex
// keeps the copied figures from mixing two updates made under it.
int GetFrameStatistics(ZELNOR_FRAME_STATISTICS* out) {
  if (out == nullptr) {
    DBGOUT(DBG_GENERAL, DBG_ERR, L"FrameStatistics is null");
    return ZELNOR_ERROR_GENERAL;
  }
  std::lock_guard<RankedMutex> lock(Global.FrameStatisticsMutex);
  std::memcpy(out, &Global.FrameStatistics, sizeof(ZELNOR_FRAME_STATISTICS));
  return 0;
}

}  // namespace

// Picks the handler by type and returns its result unchanged. The type alone decides what record
// is cast to, so the caller must pass the structure that belongs to it; nothing here can detect a
// mismatch. Types that ignore the record accept null, and the handlers that read or fill one test
// for null themselves.
int ZelnorCore_UIRequest(int type, void* record) {
  int err = 0;
  switch (type) {
    case ZELNOR_UI_REQUEST_TYPE_NONE:
    case ZELNOR_UI_REQUEST_TYPE_SET_FLAG:
      return 0;

    case ZELNOR_UI_REQUEST_TYPE_DISCONNECT_ALL:
      DBGOUT(DBG_GENERAL, DBG_TRACE, L"type: ZELNOR_UI_REQUEST_TYPE_DISCONNECT_ALL (%d)", type);
      ZelnorCore_Socket_DisconnectAll();
      // Lets the adb scan look for devices again. No event before the first start-up.
      if (Global.DeviceChangeEvent) ZelnorCore_Event_WakeupSignal(Global.DeviceChangeEvent.get());
      return 0;

    case ZELNOR_UI_REQUEST_TYPE_SLEEP:
      return ZelnorCore_Sleep();

    case ZELNOR_UI_REQUEST_TYPE_WAKE:
      return ZelnorCore_Wake();

    case ZELNOR_UI_REQUEST_TYPE_GET_CLIENT_INFO:
      err = ZelnorCore_GetClientDeviceInfo(static_cast<ZELNOR_UI_CLIENT_INFO*>(record));
      if (err < 0) DBGOUT(DBG_GENERAL, DBG_ERR, L"ZelnorCore_GetClientDeviceInfo fail.");
      return err;

    case ZELNOR_UI_REQUEST_TYPE_RESULT_CONFIRMATION:
      DBGOUT(DBG_GENERAL, DBG_INFO, L"type: ZELNOR_UI_REQUEST_TYPE_RESULT_CONFIRMATION (%d)", type);
      err = ZelnorCore_ConfirmationResult(static_cast<const ZELNOR_UI_CONFIRMATION_RESULT*>(record));
      if (err < 0) DBGOUT(DBG_GENERAL, DBG_ERR, L"ZelnorCore_ConfirmationResult fail.");
      return err;

    case ZELNOR_UI_REQUEST_TYPE_GET_USER_SETTING:
      err = ZelnorCore_GetUserSetting(static_cast<ZELNOR_USER_SETTING*>(record));
      if (err < 0) DBGOUT(DBG_GENERAL, DBG_ERR, L"ZelnorCore_GetUserSetting fail.");
      return err;

    case ZELNOR_UI_REQUEST_TYPE_SET_USER_SETTING:
      err = ZelnorCore_SetUserSetting(static_cast<const ZELNOR_USER_SETTING*>(record));
      if (err < 0) DBGOUT(DBG_GENERAL, DBG_ERR, L"ZelnorCore_SetUserSetting fail.");
      return err;

    case ZELNOR_UI_REQUEST_TYPE_SCREENS_SLEEP:
      // Only logged: the request succeeds without changing any state, as does the wake below.
      DBGOUT(DBG_GENERAL, DBG_INFO, L"ZELNOR_UI_REQUEST_TYPE_SCREENS_SLEEP");
      return 0;

    case ZELNOR_UI_REQUEST_TYPE_SCREENS_WAKE:
      DBGOUT(DBG_GENERAL, DBG_INFO, L"ZELNOR_UI_REQUEST_TYPE_SCREENS_WAKE");
      return 0;

    case ZELNOR_UI_REQUEST_TYPE_GET_EXTEND_DISPLAY_INFO:
      return ZelnorCore_FillExtendedDisplayInfo(static_cast<ZELNOR_UI_EXTEND_DISPLAY_INFO*>(record));

    case kUnassigned11:
    case kUnassigned13:
      return ZELNOR_ERROR_GENERAL;

    case ZELNOR_UI_REQUEST_TYPE_TUNING_SETTING:
      err = TuningSetting(static_cast<ZELNOR_TUNING_SETTING*>(record));
      if (err < 0) DBGOUT(DBG_GENERAL, DBG_ERR, L"ZelnorCore_SetUserSetting fail.");
      return err;

    case ZELNOR_UI_REQUEST_TYPE_GET_FRAME_STATISTICS:
      return GetFrameStatistics(static_cast<ZELNOR_FRAME_STATISTICS*>(record));
  }
  // Every case above returns, so only a type without a case arrives here.
  DBGOUT(DBG_GENERAL, DBG_ERR, L"Unknown Request type. type : %d", type);
  return ZELNOR_ERROR_GENERAL;
}

// ---------------------------------------------------------------------------------------
// Exports.

extern "C" {

ZELNORLIB_API int ZelnorLibUIRequest(int requestType, void* record) {
  EXPORT_GUARD("ZelnorLibUIRequest", ZELNOR_ERROR_GENERAL, return ZelnorCore_UIRequest(requestType, record);)
}

ZELNORLIB_API int ZelnorLibGetConnectedDeviceNum(void) {
  EXPORT_GUARD("ZelnorLibGetConnectedDeviceNum", ZELNOR_ERROR_GENERAL, return ZelnorCore_Client_GetCountConnectedDevice();)
}

}  // extern "C"
