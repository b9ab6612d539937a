// A stand-in for libzelnor.so in tests of the tray program: it defines every export of
// "zelnorlib/zelnorlib.h", records each call with the bytes of its record, answers with
// scripted results and records, and raises notifications from a thread of its own, in the
// order they were raised, as the core's notification thread does. DbgOut is the real debug
// log's (linked in), so tests read log lines with LogCapture as usual.
//
// Every function here may be called from any thread. The callback runs on the fake's
// notification thread without any of the fake's locks held, so it may call exports.
#pragma once

#include <stdint.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zelnorlib/zelnorlib.h"

namespace zelnor::testing::fakecore {

// One call of an export, as it came in.
struct Call {
  std::string name;       // export name, e.g. "ZelnorLibUIRequest"
  int requestType = 0;    // ZelnorLibUIRequest's request type
  int argument = 0;       // ZelnorLibSetMaxClient's argument
  bool hasRecord = false;                   // the record pointer was not null
  std::vector<uint8_t> record;              // its bytes before the call (size per request type)
  std::optional<std::string> account;       // Google logins: null pointers stay empty
  std::optional<std::string> secret;        // token or password
  ZELNOR_NOTI_CALLBACK callback = nullptr;  // ZelnorLibRegisterNotification's argument
  int result = 0;                           // what the fake returned
};

// The record size the fake copies for a request type (0: the request takes no record).
size_t RecordSize(int requestType);

// Back to the state of a fresh process: notification thread stopped (queued notifications
// dropped, their records freed), calls, scripts, callback and started flag cleared.
void Reset();

// Every call so far, in order.
std::vector<Call> Calls();
// The calls of one export (and, for ZelnorLibUIRequest, of one request type when >= 0).
std::vector<Call> CallsOf(std::string_view name, int requestType = -1);

// Waits until a recorded call (earlier or later) matches; false after the time-out.
bool WaitForCall(const std::function<bool(const Call&)>& match,
                 std::chrono::milliseconds timeout = std::chrono::seconds(10));
bool WaitForRequest(int requestType, std::chrono::milliseconds timeout = std::chrono::seconds(10));

// Scripted results (default 0). For ZelnorLibStartup a negative result leaves the core stopped;
// ZelnorLibGetMaxClient and ZelnorLibGetConnectedDeviceNum return their scripted value.
void SetResult(std::string_view exportName, int result);
void SetRequestResult(int requestType, int result);

// GET_CLIENT_INFO copies this record into the caller's (keeping the caller's client id) when
// a record is scripted for that client id; otherwise the caller's record stays as it was.
void SetClientInfo(int32_t clientId, const ZELNOR_UI_CLIENT_INFO& info);
void RemoveClientInfo(int32_t clientId);
// Builds a client record: name in UTF-16 (length = its size, at most 64 units stored).
ZELNOR_UI_CLIENT_INFO MakeClientInfo(int32_t clientId, int32_t networkType, std::u16string_view name,
                                     int32_t width = 0, int32_t height = 0);

// The core's user settings: GET_USER_SETTING copies them out, SET_USER_SETTING (and this
// function) replaces them. Zero at the start.
void SetUserSetting(const ZELNOR_USER_SETTING& setting);
ZELNOR_USER_SETTING UserSetting();

// The core's tuning values: TUNING_SETTING with a get flag copies them out (keeping the flag),
// without one replaces them. Zero at the start. A failing request copies nothing.
void SetTuningSetting(const ZELNOR_TUNING_SETTING& tuning);
ZELNOR_TUNING_SETTING TuningSetting();
// What GET_FRAME_STATISTICS copies out (zero at the start) unless its result is scripted < 0.
void SetFrameStatistics(const ZELNOR_FRAME_STATISTICS& statistics);

// Started flag (Startup with a result >= 0 sets it, Cleanup clears it and drops the callback)
// and the registered callback.
bool IsStarted();
ZELNOR_NOTI_CALLBACK RegisteredCallback();

// Queues a notification for the registered callback (the one registered when it is
// delivered). Without a callback it is dropped; an OPTION record is then freed.
void Raise(int32_t clientId, int32_t type, int32_t subType, intptr_t param = 0);
// A malloc'ed GET_EXTEND_MODE record, owned by whoever receives it with an OPTION notification.
intptr_t MakeExtendMode(bool possibleVExtDisplay, bool cantUseVddm, bool changeToVddm,
                        bool noExistVirtualDisplay);
// Raise(-1, OPTION, OPTION_CHANGED_VIRTUALEXTEND, MakeExtendMode(...)).
void RaiseOption(bool cantUseVddm, bool changeToVddm, bool noExistVirtualDisplay,
                 bool possibleVExtDisplay = true);
// Waits until every notification raised so far has returned from the callback (or was
// dropped); false after the time-out.
bool WaitNotificationsDelivered(std::chrono::milliseconds timeout = std::chrono::seconds(10));
// Notifications handed to a callback since the last reset.
int DeliveredCount();

}  // namespace zelnor::testing::fakecore
