// The packet processor: admission, the tablet's description, answers to its requests, state
// changes, notifications, and input handed to the injection part.
#include "zelnorcore_processor.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include "zelnorcore.h"
#include "zelnorcore_air.h"
#include "zelnorcore_bufferpool.h"
#include "zelnorcore_client.h"
#include "zelnorcore_connection.h"
#include "zelnorcore_packet.h"
#include "zelnorcore_send.h"
#include "zelnorcore_uirequest.h"
#include "zelnorcore_error.h"

namespace {

// Sent with RESULT_FAILURE when an automatic confirmation is turned down. The tablet gets the same
// value whether automatic admission is off, the stored code's length is out of range or the codes
// differ.
constexpr int32_t kErrorCodeMismatch = 2;
// Covers each failure of a DISP_EXTEND request after its size check, an unknown OnOff value
// included. A payload of the wrong size is answered with error 0 instead.
constexpr int32_t kErrorVirtualDisplay = 3;

// Sends an answer packet; the send takes it.
int SendAnswer(uint8_t* packet, const ClientPtr& client, const ConnectionPtr& connection, const char* function) {
  // The packet is not touched after this call, whatever it returns. A failure is logged under the
  // name in `function`, so the log shows the handler and not this helper, and the code goes back
  // up as the packet's result.
  const int err = ZelnorCore_Socket_SendPacket_Async(packet, client, connection);
  if (err < 0) DbgOut(DBG_SOCKET, DBG_ERR, function, __LINE__, 0, L"ZelnorCore_Socket_SendPacket_Async fail. Error Code : %d", err);
  return err;
}

// A RESPONSE of minor type `minor` with VELMAR_RESPONSE_RESULT {result, error}.
int AnswerResult(uint16_t minor, uint8_t result, int32_t error, const ClientPtr& client, const ConnectionPtr& connection,
                 const char* function) {
  // Room for the 10 byte header, the one byte result and the four byte error: 15 bytes in all,
  // which MakeVelmarPacket fills in.
  uint8_t* packet = BufferPool::malloc(VELMAR_RESPONSE_PACKET_SIZE);
  if (!packet) {
    DbgOut(DBG_SOCKET, DBG_ERR, function, __LINE__, 0, L"Memory allocation fail.");
    return ZELNOR_ERROR_NO_MEMORY;
  }
  ZelnorCore_Socket_MakeVelmarPacket(minor, result, error, packet);
  return SendAnswer(packet, client, connection, function);
}

// The tablet's own description, read under the client's mutex (the GUI thread reads it too).
REQUEST_CLIENT_INFO RequestInfoOf(const _CLIENT_CONTEXT& client) {
  // The record is returned by value, so the caller can go on reading it after the mutex is
  // released and can call other functions without holding it.
  REQUEST_CLIENT_INFO info;
  // Locking changes the mutex, which a const context does not allow; the cast is for the lock
  // alone, and the record itself is only read.
  std::lock_guard<RankedMutex> lock(const_cast<RankedMutex&>(client.DeviceInfoMutex));
  std::memcpy(&info, client.RequestClientInfo.get(), sizeof info);
  return info;
}

// Copies the whole settings record under its mutex. A caller that needs several fields should take
// one snapshot and read them all from it: two snapshots could straddle a change and pair, say, an
// old code length with a new code. The copy is complete before the lock is released.
ZELNOR_USER_SETTING UserSettingSnapshot() {
  std::lock_guard<RankedMutex> lock(Global.UserSettingMutex);
  return Global.UserSetting;
}

// The two cable transports count as one here. USB certification depends on this test, and so does
// keeping a tablet's client after STOP.
bool IsUsbNetwork(int32_t network) { return network == CLIENT_NETWORK_ADB_USB || network == CLIENT_NETWORK_ITUNES_USB; }

// A UTF-16 field of the tablet as a wide string, at most its field's size.
std::wstring Text(const char16_t* field, uint32_t length) {
  // Copying ends at the first of three limits: the length the tablet gave, the size of the field,
  // or a zero unit. A length of 40 on a field holding "Tab" and a zero gives three characters, and
  // a huge length still cannot read past the field.
  std::wstring out;
  for (uint32_t i = 0; i < std::min<uint32_t>(length, VELMAR_NAME_UNITS) && field[i]; ++i) out.push_back(field[i]);
  return out;
}

// Works on a local copy of the payload: the copy is completed and corrected first, then stored for
// the client, and only then announced. It needs no admission, and a payload of unexpected size is
// still accepted and answered with success.
int OnSetDevice(const uint8_t* payload, uint32_t length, const ClientPtr& client, const ConnectionPtr& connection) {
  const char* fn = "ZelnorCore_Socket_VelmarPacketProccessor";
  DbgOut(DBG_SOCKET, DBG_TRACE, fn, __LINE__, 0, L"ClientNetworkType : %hs",
         ZelnorCore_Convert_CLIENT_NETWORK_TYPE_to_STRING(client->ClientNetworkType));
  // Only a short payload is reported. A longer one passes without a word, and the bytes past the
  // record are ignored.
  if (length < sizeof(REQUEST_CLIENT_INFO))
    DbgOut(DBG_SOCKET, DBG_WARN, fn, __LINE__, 0, L"packet size: %d, unknown size", static_cast<int>(length));
  // Never read beyond the payload: what a short one leaves out reads as zero.
  REQUEST_CLIENT_INFO info{};
  std::memcpy(&info, payload, std::min<size_t>(length, sizeof info));
  // This and the fields below are taken out with memcpy, which works wherever a field happens to
  // lie in the record, with no regard to alignment.
  DISP_EXTEND extend;
  std::memcpy(&extend, &info.dispExtend, sizeof extend);
  RESOLUTION_INFO resolution;
  std::memcpy(&resolution, &info.resolution, sizeof resolution);
  uint32_t nameLength, typeLength, infoLength;
  std::memcpy(&nameLength, &info.nameLength, 4);
  std::memcpy(&typeLength, &info.typeLength, 4);
  std::memcpy(&infoLength, &info.infoLength, 4);
  // These arrays are copied at full size and need not end in a zero, so each travels with its
  // length and is printed through Text.
  char16_t name[VELMAR_NAME_UNITS], type[VELMAR_NAME_UNITS], os[VELMAR_NAME_UNITS];
  std::memcpy(name, &info.deviceName, sizeof name);
  std::memcpy(type, &info.deviceType, sizeof type);
  std::memcpy(os, &info.deviceOSInfo, sizeof os);
  SOUND_INFO sound;
  std::memcpy(&sound, &info.sound, sizeof sound);
  DbgOut(DBG_SOCKET, DBG_TRACE, fn, __LINE__, 0,
         L"\nclient_extra : %d\n, deviceName : %s, nameLength : %d\n, deviceOSInfo : %s, infoLength : %d\n, deviceType : %s, "
         L"typeLength : %d\n, dispExtend.OnOff : %d, dispExtend.width : %d, dispExtend.height : %d\n, resolution.width : %d, "
         L"resolution.height : %d, resolution.imgQuality : %d, resolution.monitorIndex : %d\n, sound.bitrate : %d, "
         L"sound.OnOff : %d",
         info.client_extra, Text(name, nameLength).c_str(), nameLength, Text(os, infoLength).c_str(), infoLength,
         Text(type, typeLength).c_str(), typeLength, extend.OnOff, extend.width, extend.height, resolution.width,
         resolution.height, resolution.imgQuality, resolution.monitorIndex, sound.bitrate, sound.OnOff);
  // One zero side is enough to replace both: 1920 x 0 becomes 1024 x 768, not 1920 x 768. A
  // payload too short to reach these fields ends up here too, since they were zeroed. The pair is
  // written back into info so that the stored record agrees with the globals set below; OnOff is
  // kept.
  if (extend.width == 0 || extend.height == 0) {
    DbgOut(DBG_SOCKET, DBG_WARN, fn, __LINE__, 0, L"native resolution is invalid; set value to 1024, 768");
    extend.width = ZELNOR_FALLBACK_NATIVE_WIDTH;
    extend.height = ZELNOR_FALLBACK_NATIVE_HEIGHT;
    std::memcpy(&info.dispExtend, &extend, sizeof extend);
  }
  {
    // The finished record replaces the old one in a single copy under the mutex, so a reader that
    // takes the same mutex sees either the old description or the new one, not a mixture. The lock
    // ends with this block, before the calls that follow.
    std::lock_guard<RankedMutex> lock(client->DeviceInfoMutex);
    std::memcpy(client->RequestClientInfo.get(), &info, sizeof info);
  }
  // One pair for the whole process, not one for each tablet: the latest SET_DEVICE decides it.
  Global.TabletNativeWidth = extend.width;
  Global.TabletNativeHeight = extend.height;
  ZelnorCore_Client_SetDeviceInfo(client->ClientNetworkType, nameLength, name, client);
  // Only now: the tray program reads the tablet's name as soon as this arrives.
  const int err = ZelnorCore_Notification_SendNoti(client->ClientID, ZELNOR_NOTI_TYPE_INITIALIZE,
                                                   ZELNOR_NOTI_SUBTYPE_INITIALIZE_SETDEVICE);
  // A failed notification is only logged; the description is stored by now, so the tablet still
  // hears success.
  if (err < 0) DbgOut(DBG_SOCKET, DBG_ERR, fn, __LINE__, 0, L"ZelnorCore_Notification_SendNoti fail. Error Code : %d", err);
  return AnswerResult(VELMAR_MINOR_SET_DEVICE, RESULT_SUCCESS, 0, client, connection, fn);
}

// Builds the answer in two steps: a zeroed packet with its header, then the record, composed in a
// local variable and copied in behind the header. Admission is not required, so a tablet may ask
// before it is confirmed.
int OnGetServerInfo(const ClientPtr& client, const ConnectionPtr& connection) {
  const char* fn = "ZelnorCore_Socket_VelmarPacketProccessor";
  uint8_t* packet = ZelnorCore_Socket_GetVelmarHeader(VELMAR_MAJOR_RESPONSE, VELMAR_MINOR_GET_SRV_INFO, sizeof(PC_SET_INFO));
  if (!packet) {
    DbgOut(DBG_SOCKET, DBG_ERR, fn, __LINE__, 0, L"ZelnorCore_Socket_GetVelmarHeader failed. packet is null.");
    return ZELNOR_ERROR_NO_MEMORY;
  }
  PC_SET_INFO info;
  // The result can be ignored: the only failure GetPCSetInfo reports is a null destination, and
  // the address of a local is not null.
  ZelnorCore_Socket_GetPCSetInfo(&info, client);
  std::memcpy(packet + VELMAR_HEADER_SIZE, &info, sizeof info);
  const int err = ZelnorCore_Socket_SendPacket_Async(packet, client, connection);
  if (err < 0) DbgOut(DBG_SOCKET, DBG_ERR, fn, __LINE__, 0, L"ZelnorCore_Socket_SendPacket_Async(in GET_SRV_INFO) Fail. ErrorCode : %d", err);
  return err;
}

// Reached only by an admitted tablet, since OnRequest refuses START before that. The tablet is
// marked CONNECTED first, then answered, and the notices and the waking of its display come last.
// Only the sending of the answer decides the return value; failures in the other steps do not stop
// the start.
int OnStart(const ClientPtr& client, const ConnectionPtr& connection) {
  const char* fn = "ZelnorCore_Socket_VelmarPacketProccessor";
  int err = ZelnorCore_Notification_SendNoti(client->ClientID, ZELNOR_NOTI_TYPE_INITIALIZE, ZELNOR_NOTI_SUBTYPE_INITIALIZE_START);
  if (err < 0) DbgOut(DBG_SOCKET, DBG_WARN, fn, __LINE__, 0, L"ZelnorCore_Notification_SendNoti fail. Error Code : %d", err);
  DbgOut(DBG_SOCKET, DBG_TRACE, fn, __LINE__, 0, L"ClientID : %d, ZelnorCore_Client_UpdateStatus -> CLIENT_STATE_CONNECTED", client->ClientID);
  // Stored before NotifyReady and before the count below, so that both run with this tablet
  // already CONNECTED.
  client->ClientState = CLIENT_STATE_CONNECTED;
  ZelnorCore_Client_NotifyReady();
  // With a maximum of 2, a count of 1 leaves the acceptor open and a count of 2 closes it. If
  // closing fails, that is logged and the start goes on.
  if (ZelnorCore_Client_GetCountConnectedDevice() >= ZelnorCore_GetMaxClient()) {
    err = ZelnorCore_Air_CloseAcceptor();
    if (err < 0) DbgOut(DBG_SOCKET, DBG_ERR, fn, __LINE__, 0, L"ZelnorCore_Air_CloseAcceptor fail. Error Code : %d", err);
  }
  DbgOut(DBG_SOCKET, DBG_TRACE, fn, __LINE__, 0, L"ClientID : %d, ZelnorCore_Client_UpdateStatus -> VELMAR_SCREEN_DISPLAY_PAGE", client->ClientID);
  ZelnorCore_Client_UpdateStatus(client, static_cast<int32_t>(VELMAR_SCREEN_DISPLAY_PAGE));
  // The outcome is kept for the return at the end, so nothing done after the answer can change
  // what the caller sees.
  const int answered = AnswerResult(VELMAR_MINOR_START, RESULT_SUCCESS, 0, client, connection, fn);
  ZelnorCore_HID_SendNotification();
  // malloc: the tray program releases the record with free.
  if (auto* mode = static_cast<GET_EXTEND_MODE*>(std::malloc(sizeof(GET_EXTEND_MODE)))) {
    *mode = GET_EXTEND_MODE{};
    ZelnorCore_Display_GetExtendMode(UserSettingSnapshot().ZelnorVirtualExtend, mode);
    // The record belongs to the receiver from here on and must not be used or freed in this
    // function. When the allocation above fails, this notice is simply left out and START still
    // succeeds.
    ZelnorCore_Notification_SendNoti(mode);
  }
  // Held to the end of the function, so the display is loaded and woken under one lock. A client
  // without a display has nothing to wake.
  std::lock_guard<RankedMutex> lock(Global.DisplayLock);
  if (auto display = client->DispInfo.load()) ZelnorCore_Display_WakeThread(display);
  return answered;
}

// Ends the session but not necessarily the client. The state is lowered and the answer handed to
// the send first; only then does the network type decide whether the client becomes READY again,
// stays as it is or is removed. Like SET_DEVICE, this request is served without admission.
int OnStop(const ClientPtr& client, const ConnectionPtr& connection) {
  const char* fn = "ZelnorCore_Socket_VelmarPacketProccessor";
  ZelnorCore_Display_ResetDisplaySettings();
  ZelnorCore_Notification_SendNoti(client->ClientID, ZELNOR_NOTI_TYPE_INITIALIZE, ZELNOR_NOTI_SUBTYPE_INITIALIZE_STOP);
  // Read once, so that the change of state here and the decision at the end follow the same
  // transport.
  const int32_t network = client->ClientNetworkType;
  if (network == CLIENT_NETWORK_GOOGLE) {
    // A tunnel tablet keeps its streams and readers and is READY again at once. It never
    // passes through INITIALIZING here: to the tunnel that state means disconnected, and a
    // disconnect racing with this STOP would find it and leave the streams open.
    int32_t connected = CLIENT_STATE_CONNECTED;
    // The swap succeeds only from CONNECTED. If a disconnect has already set INITIALIZING, nothing
    // is written and that state stands.
    client->ClientState.compare_exchange_strong(connected, CLIENT_STATE_READY);
  } else {
    // For the other transports this is an interim state: further down it becomes READY if the
    // connections are still open.
    client->ClientState = CLIENT_STATE_INITIALIZING;
  }
  // The name is set again from the stored description of the last SET_DEVICE, not from this
  // packet; a STOP payload is not even passed to this function. RequestInfoOf hands back a copy,
  // so DeviceInfoMutex is free again when SetDeviceInfo is called.
  const REQUEST_CLIENT_INFO info = RequestInfoOf(*client);
  uint32_t nameLength;
  std::memcpy(&nameLength, &info.nameLength, 4);
  char16_t name[VELMAR_NAME_UNITS];
  std::memcpy(name, &info.deviceName, sizeof name);
  ZelnorCore_Client_SetDeviceInfo(client->ClientNetworkType, nameLength, name, client);
  // Sent before the client may be removed below, while its context and connection are still in
  // place.
  const int answered = AnswerResult(VELMAR_MINOR_STOP, RESULT_SUCCESS, 0, client, connection, fn);
  // Its display's frame loop may be waiting on a still screen: it lets go of the display now.
  ZelnorCore_Display_WakeFrameLoop(client->DispInfo.load());
  // A Wi-Fi tablet whose connections stay open keeps its place, ready for another START;
  // dropping it would leave the connections reading for a context nothing else can find.
  // A USB tablet keeps its place too: its client is made only when the cable is plugged in,
  // so removing it would leave the tablet without one until it is unplugged. It is READY again
  // while its four port connections are open; otherwise its monitor opens them anew.
  if (network == CLIENT_NETWORK_GOOGLE) {
    // Left as it is: READY with its streams, or INITIALIZING when it was disconnected meanwhile.
  } else if (network == CLIENT_NETWORK_WIFI && connection && ZelnorCore_Socket_IsOpen(*connection)) {
    // The state comes before the call, so that whatever NotifyReady sets going finds the tablet
    // READY.
    client->ClientState = CLIENT_STATE_READY;
    ZelnorCore_Client_NotifyReady();
  } else if (IsUsbNetwork(network)) {
    if (ZelnorCore_Client_IsConnectedAllVelmarPort(network, client, connection) == 0) {
      client->ClientState = CLIENT_STATE_READY;
      ZelnorCore_Client_NotifyReady();
    }
  } else {
    // Left for a Wi-Fi tablet whose connection is null or closed, and for a network type none of
    // the branches above names.
    ZelnorCore_Client_Remove(client);
  }
  return answered;
}

// Applies the admission gate and then picks the handler. Certification, confirmation, SET_DEVICE,
// GET_SRV_INFO, STOP and the connection check stay open to a tablet not yet admitted, because it
// needs some of them to become admitted. A new request that acts on displays or sound belongs in
// the gated list.
int OnRequest(uint16_t minor, const ClientPtr& client, const ConnectionPtr& connection, const uint8_t* payload,
              uint32_t length) {
  const char* fn = "ZelnorCore_Socket_VelmarPacketProccessor";
  // Admission first: these requests wait for it and are refused until then.
  const bool gated = minor == VELMAR_MINOR_START || minor == VELMAR_MINOR_SET_RESOLUTION ||
                     minor == VELMAR_MINOR_DISP_EXTEND || minor == VELMAR_MINOR_SOUND;
  // The refusal is an ordinary answer under the request's own minor type, so the tablet can match
  // it. The return value is then that of the send: a refusal that was sent is no error to the
  // caller.
  if (gated && !client->Admitted) {
    DbgOut(DBG_SOCKET, DBG_WARN, fn, __LINE__, 0, L"ClientID : %d, not admitted; %hs refused", client->ClientID,
           ZelnorCore_Convert_VELMAR_MINOR_TYPE_to_STRING(VELMAR_MAJOR_REQUEST, minor));
    return AnswerResult(minor, RESULT_FAILURE, 0, client, connection, fn);
  }
  switch (minor) {
    case VELMAR_MINOR_CERTIFICATION: {
      uint8_t* packet = ZelnorCore_Socket_GetVelmarHeader(VELMAR_MAJOR_RESPONSE, VELMAR_MINOR_CERTIFICATION, 4);
      if (!packet) {
        DbgOut(DBG_SOCKET, DBG_ERR, fn, __LINE__, 0, L"ZelnorCore_Socket_GetVelmarHeader failed. packet is null.");
        return ZELNOR_ERROR_NO_MEMORY;
      }
      const int32_t network = client->ClientNetworkType;
      // Tells the tablet whether automatic admission is switched on; a USB tablet gets 0, as it is
      // confirmed by its cable. Only the low byte counts, as in the confirmation itself: a setting
      // of 0x0101 is sent as 1.
      const uint32_t automatic = network == CLIENT_NETWORK_WIFI || network == CLIENT_NETWORK_GOOGLE
                                     ? (UserSettingSnapshot().AutoConnect & 0xFF)
                                     : 0;
      // The value lands 10 bytes into the packet, which is not a multiple of four, hence memcpy
      // and not a store through a uint32_t pointer.
      std::memcpy(packet + VELMAR_HEADER_SIZE, &automatic, sizeof automatic);
      return SendAnswer(packet, client, connection, fn);
    }
    case VELMAR_MINOR_CONFIRMATION: {
      DbgOut(DBG_SOCKET, DBG_TRACE, fn, __LINE__, 0, L"ClientNetworkType : %hs, ClientContext : %p",
             ZelnorCore_Convert_CLIENT_NETWORK_TYPE_to_STRING(client->ClientNetworkType), static_cast<void*>(client.get()));
      // The exchange returns the old flag, so on other networks than Wi-Fi the first confirmation
      // finds 0 and goes on, while a repeat finds 1 and is dropped with no answer as long as the
      // flag stays set. A Wi-Fi tablet skips the exchange and may confirm again, for instance
      // after a wrong code.
      if (client->ClientNetworkType != CLIENT_NETWORK_WIFI && client->ConfirmationFlag.exchange(1) != 0) return 0;
      // Sets the flag for Wi-Fi, where the test above stopped before the exchange; for the others
      // it is 1 already.
      client->ConfirmationFlag = 1;
      const int err = ZelnorCore_Socket_ConfirmationProccessor(length, payload, client, connection);
      if (err < 0) DbgOut(DBG_SOCKET, DBG_ERR, fn, __LINE__, 0, L"ZelnorCore_Socket_ConfirmationProccessor fail. Error Code : %d", err);
      return err;
    }
    case VELMAR_MINOR_SET_DEVICE:
      return OnSetDevice(payload, length, client, connection);
    case VELMAR_MINOR_SET_RESOLUTION: {
      int err = ZELNOR_ERROR_GENERAL;
      // A longer payload is accepted and its tail ignored, whereas the sound and extend requests
      // insist on the exact size.
      if (length >= sizeof(RESOLUTION_INFO)) {
        RESOLUTION_INFO resolution;
        std::memcpy(&resolution, payload, sizeof resolution);
        err = ZelnorCore_Socket_SetDispInfoToClientContext(resolution, client);
        if (err < 0)
          DbgOut(DBG_DISP | DBG_SOCKET, DBG_TRACE, fn, __LINE__, 0, L"ZelnorCore_Socket_SetDispInfoToClientContext fail. Error Code : %d", err);
      } else {
        DbgOut(DBG_SOCKET, DBG_WARN, fn, __LINE__, 0, L"Unmatched packet size. PacketSize : %d, sizeof(RESOLUTION_INFO) : %d",
               static_cast<int>(length), static_cast<int>(sizeof(RESOLUTION_INFO)));
        // Returns at once, so a malformed request does not reach the secure desktop step below.
        return AnswerResult(minor, RESULT_FAILURE, 0, client, connection, fn);
      }
      // The tablet gets the error translated into the protocol's own values, not the internal
      // code.
      const int answered = err < 0 ? AnswerResult(minor, RESULT_FAILURE, ZelnorCore_Convert_ZELNOR_ERROR_to_VELMAR_ERROR(err),
                                                  client, connection, fn)
                                   : AnswerResult(minor, RESULT_SUCCESS, 0, client, connection, fn);
      // Comes after the answer was handed to the send, so the tablet is not kept waiting for it by
      // the pause; the status notice follows once the pause is over.
      if (ZelnorCore_Cursor_IsSecureDesktop()) {
        ZelnorCore_MicroSleep(2000000);
        ZelnorCore_Socket_SendNoti_SrvStatusChanged();
      }
      return answered;
    }
    case VELMAR_MINOR_GET_SRV_INFO:
      return OnGetServerInfo(client, connection);
    case VELMAR_MINOR_START:
      return OnStart(client, connection);
    case VELMAR_MINOR_STOP:
      return OnStop(client, connection);
    case VELMAR_MINOR_CHKCONNECTION: {
      // Length 0 makes a packet of just the 10 byte header: the answer itself is the sign of life.
      uint8_t* packet = ZelnorCore_Socket_GetVelmarHeader(VELMAR_MAJOR_RESPONSE, VELMAR_MINOR_CHKCONNECTION, 0);
      if (!packet) {
        DbgOut(DBG_SOCKET, DBG_ERR, fn, __LINE__, 0, L"ZelnorCore_Socket_GetVelmarHeader failed. packet is null.");
        return ZELNOR_ERROR_NO_MEMORY;
      }
      return SendAnswer(packet, client, connection, fn);
    }
    case VELMAR_MINOR_SOUND: {
      const int err = ZelnorCore_Socket_SoundProccessor(length, payload, client, connection);
      if (err < 0) DbgOut(DBG_SOCKET, DBG_ERR, fn, __LINE__, 0, L"ZelnorCore_Socket_SoundProccessor fail. Error Code : %d", err);
      return err;
    }
    case VELMAR_MINOR_DISP_EXTEND: {
      const int err = ZelnorCore_Socket_ExtendProccessor(length, payload, client, connection);
      if (err < 0) DbgOut(DBG_SOCKET, DBG_ERR, fn, __LINE__, 0, L"ZelnorCore_Socket_ExtendProccessor fail. Error Code : %d", err);
      return err;
    }
    // An unknown request gets no answer and counts as success for the caller.
    default:
      return 0;
  }
}

// Goes through the minor type twice: first to find the size the payload must have, without any
// lock, and then to inject under DisplayLock. A new kind of input needs a case in both switches;
// with only the second it would be dropped at the first one's default.
void OnData(uint16_t minor, const ClientPtr& client, const uint8_t* payload, uint32_t length) {
  const char* fn = "ZelnorCore_Socket_VelmarPacketProccessor";
  // Recorded before any test, so it also reflects input that is dropped below.
  Global.LastInputKind = minor;
  if (!client->Admitted) {
    DbgOut(DBG_SOCKET, DBG_WARN, fn, __LINE__, 0, L"ClientID : %d, not admitted; input dropped", client->ClientID);
    return;
  }
  uint32_t needed = 0;
  switch (minor) {
    case VELMAR_DATA_AP_MOUSE_INPUT: needed = VELMAR_AP_MOUSE_INPUT_SIZE; break;
    case VELMAR_DATA_RP_MOUSE_INPUT: needed = VELMAR_RP_MOUSE_INPUT_SIZE; break;
    case VELMAR_DATA_PC_TOUCH_INPUT: needed = VELMAR_TOUCH_INPUT_SIZE; break;
    case VELMAR_DATA_KEYBOARD_INPUT: needed = VELMAR_KEYBOARD_INPUT_SIZE; break;
    default: return;
  }
  // The injection functions get a pointer and no length, so this is where their reads are bounded.
  // A keyboard payload of 9 bytes is dropped; one of 10 or 12 goes on.
  if (length < needed) {
    DbgOut(DBG_SOCKET, DBG_WARN, fn, __LINE__, 0, L"input too short. minor : %d, length : %d", minor, static_cast<int>(length));
    return;
  }
  // Keeps the display list from changing, for code that takes the same lock, between loading the
  // client's display and the end of the injection.
  std::lock_guard<RankedMutex> lock(Global.DisplayLock);
  switch (minor) {
    case VELMAR_DATA_AP_MOUSE_INPUT: ZelnorCore_HID_AP_Mouse(client->DispInfo.load(), payload); break;
    case VELMAR_DATA_RP_MOUSE_INPUT: ZelnorCore_HID_RP_Mouse(client->DispInfo.load(), payload); break;
    case VELMAR_DATA_PC_TOUCH_INPUT: ZelnorCore_HID_PC_TOUCH(payload, client); break;
    case VELMAR_DATA_KEYBOARD_INPUT: ZelnorCore_HID_Keyboard_Input(payload); break;
  }
}

// Both kinds handled here carry a single 32 bit value, so it is read once and then used by kind.
// Nothing is answered, and a payload too short for the value changes nothing.
void OnNotification(uint16_t minor, const ClientPtr& client, const uint8_t* payload, uint32_t length) {
  const char* fn = "ZelnorCore_Socket_VelmarPacketProccessor";
  // Other kinds leave before the payload is read, so they do not cause a warning about its length.
  if (minor != VELMAR_NOTIFICATION_VIEW_CHANGED && minor != VELMAR_NOTIFICATION_CLIENT_QUEUE_CNT) return;
  uint32_t value = 0;
  if (!VelmarReadU32Payload(payload, length, &value)) {
    DbgOut(DBG_SOCKET, DBG_WARN, fn, __LINE__, 0, L"notification payload too short. minor : %d, length : %d", minor,
           static_cast<int>(length));
    return;
  }
  if (minor == VELMAR_NOTIFICATION_VIEW_CHANGED) {
    // The log shows the number as it was received. The update still takes place, with the clamped
    // value, so a page beyond the known range is not stored as such.
    if (value > VELMAR_SCREEN_PAGE_MAX)
      DbgOut(DBG_SOCKET, DBG_ERR, "ZelnorCore_Socket_GetClientScreenPage", __LINE__, 0,
             L"Unknown Screen Number. Client ScreenNumber : %d", static_cast<int>(value));
    ZelnorCore_Client_UpdateStatus(client, static_cast<int32_t>(VelmarClampScreenPage(value)));
  } else {
    ZelnorCore_Client_SetClientQueueCount(client, static_cast<int32_t>(value));
  }
}

}  // namespace

// Handles one packet from start to finish and passes it on by major type. Only requests can give a
// result other than 0: input and notifications report their troubles in the log alone, and a null
// client or another major type does nothing and returns 0.
int ZelnorCore_Socket_VelmarPacketProccessor(uint16_t major, uint16_t minor, const ClientPtr& client,
                                             const ConnectionPtr& connection, uint8_t* payload, uint32_t length) {
  // Lets one packet through at a time in the whole process, whichever tablet or connection it came
  // from, so the handlers never run side by side. They take DeviceInfoMutex, UserSettingMutex and
  // DisplayLock inside it; calling this function with one of those held would reverse the order
  // and could deadlock.
  std::unique_lock<RankedMutex> lock(Global.ProcessingLock);
  const bool logged = major != VELMAR_MAJOR_DATA && major != VELMAR_MAJOR_NOTIFICATION;
  // Taken once for both trace lines; -9999 marks a packet without a client.
  const int id = client ? client->ClientID : -9999;
  if (logged)
    DBGOUT(DBG_SOCKET, DBG_TRACE, L"ClientID : %d, Type Mj : %hs / Mn : %hs =========================================>>>", id,
           ZelnorCore_Convert_VELMAR_MAJOR_TYPE_to_STRING(major), ZelnorCore_Convert_VELMAR_MINOR_TYPE_to_STRING(major, minor));
  int result = 0;
  if (client) {
    switch (major) {
      case VELMAR_MAJOR_REQUEST: result = OnRequest(minor, client, connection, payload, length); break;
      case VELMAR_MAJOR_DATA: OnData(minor, client, payload, length); break;
      case VELMAR_MAJOR_NOTIFICATION: OnNotification(minor, client, payload, length); break;
      default: break;
    }
  }
  // Released by hand so that the closing trace line is written without holding up the next packet.
  lock.unlock();
  if (logged)
    DBGOUT(DBG_SOCKET, DBG_TRACE, L"ClientID : %d, Type Mj : %hs / Mn : %hs <<<=========================================", id,
           ZelnorCore_Convert_VELMAR_MAJOR_TYPE_to_STRING(major), ZelnorCore_Convert_VELMAR_MINOR_TYPE_to_STRING(major, minor));
  return result;
}

// Decides whether a tablet is admitted, by one of three ways: asking the user, comparing a stored
// code, or trusting the cable. The last two set Admitted and answer here. The first only notifies,
// leaving Admitted untouched. A payload of the wrong size or an unknown type is answered with
// failure.
int ZelnorCore_Socket_ConfirmationProccessor(uint32_t length, const uint8_t* payload, const ClientPtr& client,
                                             const ConnectionPtr& connection) {
  const char* fn = "ZelnorCore_Socket_ConfirmationProccessor";
  if (length != sizeof(CONFIRMATION_INFO)) {
    DbgOut(DBG_SOCKET, DBG_ERR, fn, __LINE__, 0, L"Unmatched packet size. PacketSize : %d, sizeof(CONFIRMATION_INFO) : %d",
           static_cast<int>(length), static_cast<int>(sizeof(CONFIRMATION_INFO)));
    return AnswerResult(VELMAR_MINOR_CONFIRMATION, RESULT_FAILURE, 0, client, connection, fn);
  }
  CONFIRMATION_INFO info;
  std::memcpy(&info, payload, sizeof info);
  uint32_t type, codeLength, nameLength;
  std::memcpy(&type, &info.certificationType, 4);
  std::memcpy(&codeLength, &info.codeLength, 4);
  std::memcpy(&nameLength, &info.nameLength, 4);
  switch (type) {
    case VELMAR_CERTIFICATION_TYPE_PASSIVE: {
      // The user is asked about the tablet by name: before SET_DEVICE, the confirmation's name.
      bool named;
      {
        // Held only for this read; the block ends before SetDeviceInfo is called.
        std::lock_guard<RankedMutex> lock(client->DeviceInfoMutex);
        named = client->DeviceInfo->DeviceNameLength != 0;
      }
      // A name already known from SET_DEVICE is kept and not replaced by the one in this packet.
      if (!named) {
        char16_t name[VELMAR_NAME_UNITS];
        std::memcpy(name, &info.deviceName, sizeof name);
        ZelnorCore_Client_SetDeviceInfo(client->ClientNetworkType, nameLength, name, client);
      }
      const int err = ZelnorCore_Notification_SendNoti(client->ClientID, ZELNOR_NOTI_TYPE_INITIALIZE,
                                                       ZELNOR_NOTI_SUBTYPE_INITIALIZE_CONFIRMATION);
      if (err < 0) DbgOut(DBG_SOCKET, DBG_ERR, fn, __LINE__, 0, L"ZelnorCore_Notification_SendNoti fail. Error Code : %d", err);
      // No answer goes to the tablet from here, as the decision is still open; the caller only
      // learns whether the notification could be sent.
      return err;
    }
    case CERTIFICATION_TYPE_AUTO: {
      // The switch, the code and its length all come from this one copy, so they belong together
      // even if the user changes them meanwhile.
      const ZELNOR_USER_SETTING setting = UserSettingSnapshot();
      // Counted in UTF-16 units, hence the doubling for memcmp. The range and length tests run
      // first and keep the comparison inside both arrays: a stored length of 6 compares 12 bytes,
      // the largest, 15, compares 30, and a tablet sending length 5 against 6 is refused without
      // comparing anything.
      const uint32_t stored = setting.AutoConnectCodeLength;
      char16_t code[VELMAR_CONNECTION_CODE_UNITS];
      std::memcpy(code, &info.connectionCode, sizeof code);
      // Only with automatic admission on, a stored code of 1 to 15 units, and the same code.
      const bool accepted = (setting.AutoConnect & 0xFF) == 1 && stored >= 1 && stored <= VELMAR_CONNECTION_CODE_UNITS &&
                            codeLength == stored && std::memcmp(code, setting.AutoConnectCode, stored * 2) == 0;
      if (!accepted) return AnswerResult(VELMAR_MINOR_CONFIRMATION, RESULT_FAILURE, kErrorCodeMismatch, client, connection, fn);
      DbgOut(DBG_SOCKET, DBG_INFO, fn, __LINE__, 0, L"Confirmation Success.");
      // Set before the answer goes out, so a tablet that reads success already passes the gates in
      // OnRequest and OnData.
      client->Admitted = 1;
      ZelnorCore_Client_EnableVirtualDisplayForTablet(client, true, fn);
      return AnswerResult(VELMAR_MINOR_CONFIRMATION, RESULT_SUCCESS, 0, client, connection, fn);
    }
    case VELMAR_CERTIFICATION_TYPE_USB: {
      // Only a tablet on a USB cable may claim it; from the network it would skip the code.
      if (!IsUsbNetwork(client->ClientNetworkType)) {
        DbgOut(DBG_SOCKET, DBG_ERR, fn, __LINE__, 0, L"USB certification from network type %hs refused",
               ZelnorCore_Convert_CLIENT_NETWORK_TYPE_to_STRING(client->ClientNetworkType));
        return AnswerResult(VELMAR_MINOR_CONFIRMATION, RESULT_FAILURE, 0, client, connection, fn);
      }
      DbgOut(DBG_SOCKET, DBG_TRACE, fn, __LINE__, 0, L"VELMAR_CERTIFICATION_TYPE_USB ===================================>>");
      ZelnorCore_Client_EnableVirtualDisplayForTablet(client, false, fn);
      DbgOut(DBG_SOCKET, DBG_TRACE, fn, __LINE__, 0, L"VELMAR_CERTIFICATION_TYPE_USB ===================================<<");
      client->Admitted = 1;
      return AnswerResult(VELMAR_MINOR_CONFIRMATION, RESULT_SUCCESS, 0, client, connection, fn);
    }
    default:
      DbgOut(DBG_SOCKET, DBG_ERR, fn, __LINE__, 0, L"Unknown certification type %d. ClientNetworkType : %hs",
             static_cast<int>(type), ZelnorCore_Convert_CLIENT_NETWORK_TYPE_to_STRING(client->ClientNetworkType));
      return AnswerResult(VELMAR_MINOR_CONFIRMATION, RESULT_FAILURE, 0, client, connection, fn);
  }
}

// Switches the virtual display on or off at once, at the size given in this packet; the
// description stored by SET_DEVICE is neither read nor changed. The outcomes of all branches meet
// in err, which picks the one answer at the end.
int ZelnorCore_Socket_ExtendProccessor(uint32_t length, const uint8_t* payload, const ClientPtr& client,
                                       const ConnectionPtr& connection) {
  const char* fn = "ZelnorCore_Socket_ExtendProccessor";
  if (length != sizeof(DISP_EXTEND)) {
    DbgOut(DBG_SOCKET, DBG_ERR, fn, __LINE__, 0, L"Unmatched packet size. PacketSize : %d, sizeof(DISP_EXTEND) : %d",
           static_cast<int>(length), static_cast<int>(sizeof(DISP_EXTEND)));
    return AnswerResult(VELMAR_MINOR_DISP_EXTEND, RESULT_FAILURE, 0, client, connection, fn);
  }
  DISP_EXTEND extend;
  std::memcpy(&extend, payload, sizeof extend);
  int err = 0;
  if (extend.OnOff == 0) {
    err = ZelnorCore_Display_DisableVirtualDisplay();
    if (err < 0) DbgOut(DBG_SOCKET, DBG_ERR, fn, __LINE__, 0, L"ZelnorCore_Display_DisableVirtualDisplay fail. Error Code : %d", err);
  } else if (extend.OnOff == 1) {
    err = ZelnorCore_Display_EnableVirtualDisplay(extend.width, extend.height);
    if (err < 0) DbgOut(DBG_SOCKET, DBG_ERR, fn, __LINE__, 0, L"ZelnorCore_Display_EnableVirtualDisplay fail. Error Code : %d", err);
  } else {
    DbgOut(DBG_SOCKET, DBG_ERR, fn, __LINE__, 0, L"Unknown flag. dispExtend.OnOff : %d", extend.OnOff);
    // No display call was made, so the error is set by hand to send this case down the same
    // failure path.
    err = ZELNOR_ERROR_GENERAL;
  }
  return err < 0 ? AnswerResult(VELMAR_MINOR_DISP_EXTEND, RESULT_FAILURE, kErrorVirtualDisplay, client, connection, fn)
                 : AnswerResult(VELMAR_MINOR_DISP_EXTEND, RESULT_SUCCESS, 0, client, connection, fn);
}

// Only records the tablet's wish in its stored description; nothing is started or stopped here.
// The bit rate in the packet is not taken over.
int ZelnorCore_Socket_SoundProccessor(uint32_t length, const uint8_t* payload, const ClientPtr& client,
                                      const ConnectionPtr& connection) {
  const char* fn = "ZelnorCore_Socket_SoundProccessor";
  if (length != sizeof(SOUND_INFO)) {
    DbgOut(DBG_SOCKET, DBG_ERR, fn, __LINE__, 0, L"Unmatched packet size. PacketSize : %d, sizeof(SOUND) : %d",
           static_cast<int>(length), static_cast<int>(sizeof(SOUND_INFO)));
    return AnswerResult(VELMAR_MINOR_SOUND, RESULT_FAILURE, 0, client, connection, fn);
  }
  SOUND_INFO sound;
  std::memcpy(&sound, payload, sizeof sound);
  DbgOut(DBG_SOCKET, DBG_INFO, fn, __LINE__, 0, L"Received sound request. sound.OnOff : %d", sound.OnOff);
  // Checked before the record is touched, so a refused value leaves the earlier setting in force.
  if (sound.OnOff > 1) return AnswerResult(VELMAR_MINOR_SOUND, RESULT_FAILURE, 0, client, connection, fn);
  {
    std::lock_guard<RankedMutex> lock(client->DeviceInfoMutex);
    // Finds the one byte to change by adding the offset of sound in the record to that of OnOff in
    // sound. Writing just this byte leaves the bit rate and the rest of the description as
    // SET_DEVICE stored them. It is done under the mutex that guards every copy of the record made
    // here.
    uint8_t* stored = reinterpret_cast<uint8_t*>(client->RequestClientInfo.get()) + offsetof(REQUEST_CLIENT_INFO, sound) +
                      offsetof(SOUND_INFO, OnOff);
    *stored = sound.OnOff;
  }
  return AnswerResult(VELMAR_MINOR_SOUND, RESULT_SUCCESS, 0, client, connection, fn);
}

// Gathers the user's settings, the system's version and the display list into one input structure,
// and leaves the layout of the record to VelmarFillPcSetInfo. UserSettingMutex and DisplayLock are
// taken one after the other, never together.
int ZelnorCore_Socket_GetPCSetInfo(PC_SET_INFO* destination, const ClientPtr& client) {
  if (!destination) {
    DBGOUT(DBG_SOCKET, DBG_ERR, L"destination is null");
    return ZELNOR_ERROR_GENERAL;
  }
  const ZELNOR_USER_SETTING setting = UserSettingSnapshot();
  // Both vectors live until the function returns, so anything the descriptions or the input
  // structure refer to in them is still there while the record is filled.
  std::vector<VelmarDisplayDesc> displays;
  std::vector<std::u16string> names;
  VelmarPcSetInfoInput in;
  in.AutoTilt = setting.AutoTilt;
  in.ScreenMode = setting.ScreenMode;
  in.OS_type = Global.SystemInfo.OS_type;
  in.OS_ver_major = Global.SystemInfo.OS_major;
  in.OS_ver_minor = Global.SystemInfo.OS_minor;
  in.OS_extra = Global.SystemInfo.OS_extra;
  {
    // Covers only the gathering, so list, total size and the virtual display flag describe the
    // same moment. Tracing and filling work on the results after the lock is released.
    std::lock_guard<RankedMutex> lock(Global.DisplayLock);
    ZelnorCore_Display_GetDisplayDescriptions(&displays, &names, &in.TotalWidth, &in.TotalHeight, &in.bNoExistVirtualDisplay);
  }
  for (const VelmarDisplayDesc& d : displays)
    DBGOUT(DBG_SOCKET, DBG_TRACE, L"monitorIndex : %d, name length : %d, x : %d, y : %d, width : %d, height : %d",
           d.monitorIndex, static_cast<int>(d.name.size()), d.x, d.y, static_cast<int>(d.width), static_cast<int>(d.height));
  in.displays = displays;
  VelmarFillPcSetInfo(destination, in);
  return 0;
}
