// The core library's exported interface (libzelnor.so), its notification records and the
// user-setting record shared with the tray program.
//
// ABI on 64-bit Linux: the notification parameter is pointer-sized (intptr_t), there is no
// stdcall, exports are extern "C" with default visibility.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "dbgout/dbgout.h"

#define ZELNORLIB_API __attribute__((visibility("default")))

// Notification types.
enum {
  ZELNOR_NOTI_TYPE_INITIALIZE = 0,
  ZELNOR_NOTI_TYPE_USB = 1,
  ZELNOR_NOTI_TYPE_GOOGLE = 2,
  ZELNOR_NOTI_TYPE_OPTION = 3,
  ZELNOR_NOTI_TYPE_MAX = 4,
  ZELNOR_NOTI_TYPE_UNKNOWN = 99,
};

// Notification subtypes.
enum {
  ZELNOR_NOTI_SUBTYPE_INITIALIZE_START = 0,
  ZELNOR_NOTI_SUBTYPE_INITIALIZE_STOP = 1,
  ZELNOR_NOTI_SUBTYPE_INITIALIZE_CONFIRMATION = 2,
  ZELNOR_NOTI_SUBTYPE_INITIALIZE_SETDEVICE = 3,
  ZELNOR_NOTI_SUBTYPE_INITIALIZE_SCREEN_MODE_CHANGED = 4,
  ZELNOR_NOTI_SUBTYPE_INITIALIZE_NOT_EXIST_ITUNES = 5,
  ZELNOR_NOTI_SUBTYPE_ERROR_SOUND = 6,
  ZELNOR_NOTI_SUBTYPE_GOOGLE_LOGIN_SUCCESS = 256,
  ZELNOR_NOTI_SUBTYPE_GOOGLE_LOGIN_ERROR = 257,
  ZELNOR_NOTI_SUBTYPE_GOOGLE_LOGOUT_SUCCESS = 258,
  ZELNOR_NOTI_SUBTYPE_GOOGLE_LOGOUT_ERROR = 259,
  ZELNOR_NOTI_SUBTYPE_USB_ATTACHED = 512,
  ZELNOR_NOTI_SUBTYPE_USB_DETACHED = 513,
  ZELNOR_NOTI_SUBTYPE_USB_MAX = 514,
  ZELNOR_NOTI_SUBTYPE_CONNECT_ERROR = 768,
  ZELNOR_NOTI_SUBTYPE_OPTION_CHANGED_VIRTUALEXTEND = 1024,
  ZELNOR_NOTI_SUBTYPE_MAX = 1025,
  ZELNOR_NOTI_SUBTYPE_UNKNOWN = 1026,
};

// How a client is connected.
enum {
  CLIENT_NETWORK_WIFI = 0,
  CLIENT_NETWORK_ITUNES_USB = 1,
  CLIENT_NETWORK_ADB_USB = 2,
  CLIENT_NETWORK_QVZNSDK = 3,
  CLIENT_NETWORK_GOOGLE = 4,
};

typedef struct _ZELNOR_NOTIFICATION {
  int32_t ClientID;  // -1 or 0 when not about one client
  int32_t Type;      // ZELNOR_NOTI_TYPE_*
  int32_t SubType;   // ZELNOR_NOTI_SUBTYPE_*
  intptr_t Param;    // 0, or for OPTION a GET_EXTEND_MODE record that the receiver frees
} ZELNOR_NOTIFICATION;

// Called on the core's notification thread; the result is ignored.
typedef int (*ZELNOR_NOTI_CALLBACK)(int32_t ClientID, int32_t Type, int32_t SubType, intptr_t Param);

// Natural alignment, as the tray program lays it out: one padding byte before the last field.
typedef struct _ZELNOR_USER_SETTING {
  uint32_t AutoConnect;            // low byte: 1 admits tablets with the connection code
  uint32_t AutoConnectCodeLength;  // UTF-16 code units
  char16_t AutoConnectCode[15];
  uint8_t AutoTilt;
  uint8_t ZelnorVirtualExtend;
  uint8_t CursorOption;
  uint8_t Hidpi;
  uint8_t ScreenMode;  // 1, 2 or 3: 20, 30 or 60 frames per second
  uint32_t Reserved;   // compared on set: a change resets the encoders like ScreenMode
} ZELNOR_USER_SETTING;
static_assert(sizeof(ZELNOR_USER_SETTING) == 48, "user setting record is 48 bytes");
static_assert(offsetof(ZELNOR_USER_SETTING, ScreenMode) == 42, "");
static_assert(offsetof(ZELNOR_USER_SETTING, Reserved) == 44, "");


// UI requests of the tray program (ZelnorLibUIRequest).
enum {
  ZELNOR_UI_REQUEST_TYPE_NONE = 0,
  ZELNOR_UI_REQUEST_TYPE_DISCONNECT_ALL = 1,
  ZELNOR_UI_REQUEST_TYPE_SLEEP = 2,
  ZELNOR_UI_REQUEST_TYPE_WAKE = 3,
  ZELNOR_UI_REQUEST_TYPE_GET_CLIENT_INFO = 4,
  ZELNOR_UI_REQUEST_TYPE_RESULT_CONFIRMATION = 5,
  ZELNOR_UI_REQUEST_TYPE_GET_USER_SETTING = 6,
  ZELNOR_UI_REQUEST_TYPE_SET_USER_SETTING = 7,
  ZELNOR_UI_REQUEST_TYPE_SCREENS_SLEEP = 8,
  ZELNOR_UI_REQUEST_TYPE_SCREENS_WAKE = 9,
  ZELNOR_UI_REQUEST_TYPE_GET_EXTEND_DISPLAY_INFO = 10,
  ZELNOR_UI_REQUEST_TYPE_SET_FLAG = 12,
  ZELNOR_UI_REQUEST_TYPE_TUNING_SETTING = 50,
  ZELNOR_UI_REQUEST_TYPE_GET_FRAME_STATISTICS = 51,
};

// A tablet as the tray program sees it.
typedef struct _ZELNOR_UI_CLIENT_INFO {
  int32_t ClientID;  // chosen by the caller
  int32_t Unused;
  int32_t NetworkType;  // CLIENT_NETWORK_*
  int32_t DeviceNameLength;  // UTF-16 code units
  char16_t DeviceName[64];
  int32_t Width;   // asked for by the tablet
  int32_t Height;
  uint64_t DataTransferSize;  // bytes sent to the tablet
  uint8_t Reserved[8];
} ZELNOR_UI_CLIENT_INFO;
static_assert(sizeof(ZELNOR_UI_CLIENT_INFO) == 168, "client info record is 168 bytes");
static_assert(offsetof(ZELNOR_UI_CLIENT_INFO, Width) == 144, "");
static_assert(offsetof(ZELNOR_UI_CLIENT_INFO, DataTransferSize) == 152, "");

typedef struct _ZELNOR_UI_CONFIRMATION_RESULT {
  int32_t ClientID;
  int32_t Result;  // low byte: 1 admits the tablet, anything else refuses
} ZELNOR_UI_CONFIRMATION_RESULT;
static_assert(sizeof(ZELNOR_UI_CONFIRMATION_RESULT) == 8, "");

typedef struct _ZELNOR_UI_EXTEND_DISPLAY_INFO {
  int32_t X;
  int32_t Y;
  uint16_t Width;
  uint16_t Height;
  int32_t Reserved1;
  int32_t Reserved2;
} ZELNOR_UI_EXTEND_DISPLAY_INFO;
static_assert(sizeof(ZELNOR_UI_EXTEND_DISPLAY_INFO) == 20, "");

typedef struct _ZELNOR_TUNING_SETTING {
  int32_t bGet;  // not 0: read the current values; 0: apply these
  int32_t FixedDelayTime;
  int32_t ScreenChangeDetect;
  int32_t FrameLimit;
  int32_t AudioFetchCnt;
} ZELNOR_TUNING_SETTING;
static_assert(sizeof(ZELNOR_TUNING_SETTING) == 20, "");

typedef struct _ZELNOR_FRAME_STATISTICS {
  uint8_t Reserved0[8];
  int32_t TransferSize;
  int32_t Padding0;
  double CaptureTime;
  double TranscodeTime;
  double EncodeTime;
  double TransferTime;
  double ElapsedTime;
  double ExtraTime;
  int32_t NormalizeCnt;
  int32_t Padding1;
  double ExtraTime2;
  int32_t Reserved1;
  int32_t QueueCnt;
} ZELNOR_FRAME_STATISTICS;
static_assert(sizeof(ZELNOR_FRAME_STATISTICS) == 88, "frame statistics record is 88 bytes");
static_assert(offsetof(ZELNOR_FRAME_STATISTICS, ExtraTime2) == 72, "");

// The extend-mode decision, the parameter of an OPTION notification; the receiver frees it
// with free().
typedef struct _GET_EXTEND_MODE {
  int32_t bPossibleVExtDisplay;
  int32_t bCantUseVddm;
  int32_t bChangeToVddm;
  int32_t bNoExistVirtualDisplay;
} GET_EXTEND_MODE;
static_assert(sizeof(GET_EXTEND_MODE) == 16, "");

#ifdef __cplusplus
extern "C" {
#endif

ZELNORLIB_API int ZelnorLibStartup(void);
ZELNORLIB_API int ZelnorLibCleanup(void);
ZELNORLIB_API int ZelnorLibRegisterNotification(ZELNOR_NOTI_CALLBACK callback);
ZELNORLIB_API int ZelnorLibSetMaxClient(int maxClient);
ZELNORLIB_API int ZelnorLibGetMaxClient(void);
ZELNORLIB_API int ZelnorLibGetConnectedDeviceNum(void);
// Runs one UI request on the caller's thread; the core copies into or out of the record during
// the call and keeps no pointer to it.
ZELNORLIB_API int ZelnorLibUIRequest(int requestType, void* record);
// Types a fixed sequence of keys through the virtual keyboard (a check of the input path).
ZELNORLIB_API int ZelnorLibTestInput(void);
// Asks the helper service to switch the Apple device driver off and on again (a stuck usbmuxd
// device comes back). Always 0: nothing depends on the outcome.
ZELNORLIB_API int ZelnorLibiDeviceDrvRefresh(void);

// Google sign-in with an OAuth 2.0 access token, or with a password. 0 when the sign-in was
// started (or one exists already), -1 otherwise (core not started, bad account). How it went
// comes as ZELNOR_NOTI_TYPE_GOOGLE notifications (LOGIN_SUCCESS 256, LOGIN_ERROR 257). The
// secret is used for this sign-in only and never logged.
ZELNORLIB_API int ZelnorLibGoogleOAuth2Login(const char* account, const char* token);
ZELNORLIB_API int ZelnorLibGoogleLogin(const char* account, const char* password);
// Signs out (LOGOUT_SUCCESS 258 when signed in) and releases the sign-in; also after a failed
// sign-in. Always 0.
ZELNORLIB_API int ZelnorLibGoogleLogout(void);

#ifdef __cplusplus
}
#endif
