/*
 * Implements the fake core as one process-wide object that the C exports and the test-side
 * functions share. An export takes mutex_, builds a Call, looks up its scripted result, applies
 * any effect on the stored state and records the call, which wakes waiting tests. Notifications
 * take another path: Raise queues them and starts a worker thread if needed, and the worker hands
 * them one by one to the callback registered at that moment. Counters of raised and finished
 * notifications let a test wait for delivery. Code that needs both mutexes takes threadMutex_
 * first, since the worker needs mutex_ to finish while another thread joins it.
 */
#include "fake_zelnorlib/fake_zelnorlib.h"

#include <pthread.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

namespace zelnor::testing::fakecore {
namespace {

struct Notification {
  int32_t clientId;
  int32_t type;
  int32_t subType;
  intptr_t param;
};

// An OPTION notification owns its record until a callback takes it.
void FreeUndelivered(const Notification& n) {
  // Only an OPTION param is treated as a heap pointer; for other types it is a plain value and
  // must not reach free.
  if (n.type == ZELNOR_NOTI_TYPE_OPTION && n.param != 0) free(reinterpret_cast<void*>(n.param));
}

// Holds the scripts, the call log and the notification worker. Its methods do not lock alike:
// ExportResult and Record expect the caller to hold mutex_, EnsureThread and JoinLocked expect
// threadMutex_, and StopThread takes both itself, so it must be entered with neither held.
class FakeCore {
 public:
  // Joining at process exit matters because destroying a std::thread that is still joinable ends
  // the program through std::terminate.
  ~FakeCore() { StopThread(); }

  // Guards everything below except thread_ (owned by whoever holds threadMutex_).
  // Lock order: threadMutex_, then mutex_.
  std::mutex mutex_;
  std::condition_variable changed_;  // a call recorded, a notification queued or finished
  std::vector<Call> calls_;
  // The transparent comparator lets ExportResult look up a string_view without building a
  // std::string.
  std::map<std::string, int, std::less<>> exportResults_;
  std::map<int, int> requestResults_;
  // Keyed by the id given to SetClientInfo, which may differ from the ClientID inside the stored
  // record.
  std::map<int32_t, ZELNOR_UI_CLIENT_INFO> clients_;
  ZELNOR_USER_SETTING setting_{};
  ZELNOR_TUNING_SETTING tuning_{};
  ZELNOR_FRAME_STATISTICS statistics_{};
  ZELNOR_NOTI_CALLBACK callback_ = nullptr;
  bool started_ = false;
  std::deque<Notification> queue_;
  bool stopping_ = false;
  // Between resets, raised_ equals finished_ plus the queued notifications plus the one the worker
  // is handling, if there is one. WaitNotificationsDelivered relies on this.
  uint64_t raised_ = 0;
  uint64_t finished_ = 0;  // delivered or dropped
  int delivered_ = 0;

  std::mutex threadMutex_;
  std::thread thread_;

  int ExportResult(std::string_view name) {
    auto it = exportResults_.find(name);
    return it == exportResults_.end() ? 0 : it->second;
  }

  // Caller holds mutex_. The call is taken by value, so an export that passes a copy can still
  // read its result afterwards.
  void Record(Call call) {
    calls_.push_back(std::move(call));
    // The worker, call waiters and delivery waiters share this condition variable. Waking just one
    // could pick a thread whose condition is still false and leave the right one asleep.
    changed_.notify_all();
  }

  // Caller holds threadMutex_.
  void EnsureThread() {
    {
      std::lock_guard lock(mutex_);
      if (thread_.joinable() && !stopping_) return;
    }
    // mutex_ is released before this join because Run must lock it to see stopping_ and return.
    // The flag is cleared only afterwards, since a worker that woke to a cleared flag would carry
    // on.
    JoinLocked();
    std::lock_guard lock(mutex_);
    stopping_ = false;
    thread_ = std::thread([this] { Run(); });
  }

  // Caller holds threadMutex_. A thread never joins itself: called on the notification thread
  // (a callback that cleans up), the join is left to the next owner call or to exit.
  void JoinLocked() {
    if (!thread_.joinable()) return;
    if (thread_.get_id() == std::this_thread::get_id()) return;
    thread_.join();
  }

  // Stops the notification thread; whatever is still queued is dropped.
  void StopThread() {
    std::lock_guard threadLock(threadMutex_);
    std::deque<Notification> dropped;
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      dropped.swap(queue_);
      // Dropped notifications count as finished; otherwise a test waiting for delivery would sit
      // until its time-out.
      finished_ += dropped.size();
      changed_.notify_all();
    }
    for (const auto& n : dropped) FreeUndelivered(n);
    JoinLocked();
  }

  void Run() {
    pthread_setname_np(pthread_self(), "fake_core_noti");
    std::unique_lock lock(mutex_);
    for (;;) {
      changed_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      // Checked before the queue is read, so a stop takes effect even when notifications are
      // waiting.
      if (stopping_) return;
      Notification n = queue_.front();
      queue_.pop_front();
      // The callback is read at delivery, not at Raise, so one registered after the notification
      // was queued still receives it.
      ZELNOR_NOTI_CALLBACK cb = callback_;
      // Unlocked during the callback because exports lock mutex_, which is not recursive; a
      // callback that called one would otherwise deadlock.
      lock.unlock();
      if (cb != nullptr) {
        cb(n.clientId, n.type, n.subType, n.param);
      } else {
        FreeUndelivered(n);
      }
      lock.lock();
      // Tests the local copy, as the callback may have changed callback_ through Cleanup or a new
      // registration. Both counters change under one lock, so a waiter that sees finished_ move
      // also sees delivered_ up to date.
      if (cb != nullptr) ++delivered_;
      ++finished_;
      changed_.notify_all();
    }
  }
};

// A function-local static is built on first use, and the language makes that initialization
// thread-safe.
FakeCore& Core() {
  static FakeCore core;
  return core;
}

}  // namespace

// ZelnorLibUIRequest copies this many bytes from the caller's pointer, so a size larger than the
// real record would read past its end. For a type that yields 0, a non-null pointer is noted in
// hasRecord but no bytes are kept.
size_t RecordSize(int requestType) {
  switch (requestType) {
    case ZELNOR_UI_REQUEST_TYPE_GET_CLIENT_INFO: return sizeof(ZELNOR_UI_CLIENT_INFO);
    case ZELNOR_UI_REQUEST_TYPE_RESULT_CONFIRMATION: return sizeof(ZELNOR_UI_CONFIRMATION_RESULT);
    case ZELNOR_UI_REQUEST_TYPE_GET_USER_SETTING:
    case ZELNOR_UI_REQUEST_TYPE_SET_USER_SETTING: return sizeof(ZELNOR_USER_SETTING);
    case ZELNOR_UI_REQUEST_TYPE_GET_EXTEND_DISPLAY_INFO: return sizeof(ZELNOR_UI_EXTEND_DISPLAY_INFO);
    case ZELNOR_UI_REQUEST_TYPE_TUNING_SETTING: return sizeof(ZELNOR_TUNING_SETTING);
    case ZELNOR_UI_REQUEST_TYPE_GET_FRAME_STATISTICS: return sizeof(ZELNOR_FRAME_STATISTICS);
    default: return 0;
  }
}

void Reset() {
  FakeCore& core = Core();
  // Must come before mutex_ is locked, because StopThread locks it too. With the worker gone, no
  // late delivery can touch the counters after they are zeroed.
  core.StopThread();
  std::lock_guard lock(core.mutex_);
  core.calls_.clear();
  core.exportResults_.clear();
  core.requestResults_.clear();
  core.clients_.clear();
  core.setting_ = {};
  core.tuning_ = {};
  core.statistics_ = {};
  core.callback_ = nullptr;
  core.started_ = false;
  core.raised_ = core.finished_ = 0;
  core.delivered_ = 0;
}

std::vector<Call> Calls() {
  std::lock_guard lock(Core().mutex_);
  return Core().calls_;
}

std::vector<Call> CallsOf(std::string_view name, int requestType) {
  std::vector<Call> out;
  // Calls returns a copy, so moving elements out of it leaves the log itself intact.
  for (auto& c : Calls()) {
    if (c.name == name && (requestType < 0 || c.requestType == requestType)) out.push_back(std::move(c));
  }
  return out;
}

// The matcher runs with mutex_ held, so it must not call exports or functions such as Calls, which
// would lock it again. The index seen survives wake-ups, so a call that failed to match is not
// tested twice.
bool WaitForCall(const std::function<bool(const Call&)>& match, std::chrono::milliseconds timeout) {
  FakeCore& core = Core();
  std::unique_lock lock(core.mutex_);
  size_t seen = 0;
  return core.changed_.wait_for(lock, timeout, [&] {
    for (; seen < core.calls_.size(); ++seen) {
      if (match(core.calls_[seen])) return true;
    }
    return false;
  });
}

bool WaitForRequest(int requestType, std::chrono::milliseconds timeout) {
  return WaitForCall(
      [&](const Call& c) { return c.name == "ZelnorLibUIRequest" && c.requestType == requestType; },
      timeout);
}

void SetResult(std::string_view exportName, int result) {
  std::lock_guard lock(Core().mutex_);
  Core().exportResults_[std::string(exportName)] = result;
}

void SetRequestResult(int requestType, int result) {
  std::lock_guard lock(Core().mutex_);
  Core().requestResults_[requestType] = result;
}

void SetClientInfo(int32_t clientId, const ZELNOR_UI_CLIENT_INFO& info) {
  std::lock_guard lock(Core().mutex_);
  Core().clients_[clientId] = info;
}

void RemoveClientInfo(int32_t clientId) {
  std::lock_guard lock(Core().mutex_);
  Core().clients_.erase(clientId);
}

ZELNOR_UI_CLIENT_INFO MakeClientInfo(int32_t clientId, int32_t networkType, std::u16string_view name,
                                     int32_t width, int32_t height) {
  ZELNOR_UI_CLIENT_INFO info{};
  info.ClientID = clientId;
  info.NetworkType = networkType;
  // Keeps the full length even when the name is cut: a name of 70 units gives length 70 with 64
  // units stored. A name of 64 units or more fills the field with no terminator.
  info.DeviceNameLength = static_cast<int32_t>(name.size());
  const size_t n = std::min<size_t>(name.size(), 64);
  memcpy(info.DeviceName, name.data(), n * sizeof(char16_t));
  info.Width = width;
  info.Height = height;
  return info;
}

void SetUserSetting(const ZELNOR_USER_SETTING& setting) {
  std::lock_guard lock(Core().mutex_);
  Core().setting_ = setting;
}

ZELNOR_USER_SETTING UserSetting() {
  std::lock_guard lock(Core().mutex_);
  return Core().setting_;
}

void SetTuningSetting(const ZELNOR_TUNING_SETTING& tuning) {
  std::lock_guard lock(Core().mutex_);
  Core().tuning_ = tuning;
  // The stored flag stays 0 by this line and because a request only stores a record whose flag is
  // 0, so TuningSetting returns values without a leftover get flag.
  Core().tuning_.bGet = 0;
}

ZELNOR_TUNING_SETTING TuningSetting() {
  std::lock_guard lock(Core().mutex_);
  return Core().tuning_;
}

void SetFrameStatistics(const ZELNOR_FRAME_STATISTICS& statistics) {
  std::lock_guard lock(Core().mutex_);
  Core().statistics_ = statistics;
}

bool IsStarted() {
  std::lock_guard lock(Core().mutex_);
  return Core().started_;
}

ZELNOR_NOTI_CALLBACK RegisteredCallback() {
  std::lock_guard lock(Core().mutex_);
  return Core().callback_;
}

void Raise(int32_t clientId, int32_t type, int32_t subType, intptr_t param) {
  FakeCore& core = Core();
  // Held across both steps so that StopThread cannot slip in between and leave the notification
  // queued with no worker to take it.
  std::lock_guard threadLock(core.threadMutex_);
  core.EnsureThread();
  std::lock_guard lock(core.mutex_);
  core.queue_.push_back({clientId, type, subType, param});
  ++core.raised_;
  core.changed_.notify_all();
}

intptr_t MakeExtendMode(bool possibleVExtDisplay, bool cantUseVddm, bool changeToVddm,
                        bool noExistVirtualDisplay) {
  auto* mode = static_cast<GET_EXTEND_MODE*>(malloc(sizeof(GET_EXTEND_MODE)));
  if (mode == nullptr) abort();
  mode->bPossibleVExtDisplay = possibleVExtDisplay ? 1 : 0;
  mode->bCantUseVddm = cantUseVddm ? 1 : 0;
  mode->bChangeToVddm = changeToVddm ? 1 : 0;
  mode->bNoExistVirtualDisplay = noExistVirtualDisplay ? 1 : 0;
  return reinterpret_cast<intptr_t>(mode);
}

void RaiseOption(bool cantUseVddm, bool changeToVddm, bool noExistVirtualDisplay,
                 bool possibleVExtDisplay) {
  // The argument order differs: possibleVExtDisplay is last here but first in MakeExtendMode. As
  // all four are bool, the compiler would not notice a swap.
  Raise(-1, ZELNOR_NOTI_TYPE_OPTION, ZELNOR_NOTI_SUBTYPE_OPTION_CHANGED_VIRTUALEXTEND,
        MakeExtendMode(possibleVExtDisplay, cantUseVddm, changeToVddm, noExistVirtualDisplay));
}

bool WaitNotificationsDelivered(std::chrono::milliseconds timeout) {
  FakeCore& core = Core();
  std::unique_lock lock(core.mutex_);
  // The target is fixed on entry, so notifications raised later do not prolong the wait. Called
  // from inside a callback this can only time out, since that callback's own notification finishes
  // after it returns.
  const uint64_t target = core.raised_;
  return core.changed_.wait_for(lock, timeout, [&] { return core.finished_ >= target; });
}

int DeliveredCount() {
  std::lock_guard lock(Core().mutex_);
  return Core().delivered_;
}

}  // namespace zelnor::testing::fakecore

using zelnor::testing::fakecore::Call;
using zelnor::testing::fakecore::Core;

namespace {

int Simple(const char* name) {
  auto& core = Core();
  std::lock_guard lock(core.mutex_);
  Call call;
  call.name = name;
  call.result = core.ExportResult(name);
  core.Record(call);
  return call.result;
}

int GoogleLogin(const char* name, const char* account, const char* secret) {
  auto& core = Core();
  std::lock_guard lock(core.mutex_);
  Call call;
  call.name = name;
  // Building a std::string from a null pointer is undefined, hence the check. It also keeps null
  // apart from an empty string, which is stored as a present but empty value.
  if (account != nullptr) call.account = account;
  if (secret != nullptr) call.secret = secret;
  call.result = core.ExportResult(name);
  core.Record(call);
  return call.result;
}

}  // namespace

extern "C" {

int ZelnorLibStartup(void) {
  auto& core = Core();
  std::lock_guard lock(core.mutex_);
  Call call;
  call.name = "ZelnorLibStartup";
  call.result = core.ExportResult(call.name);
  // A negative result leaves the flag as it was, so a failed second start does not mark a running
  // core as stopped.
  if (call.result >= 0) core.started_ = true;
  core.Record(call);
  return call.result;
}

int ZelnorLibCleanup(void) {
  auto& core = Core();
  // The core's notification thread stops with it.
  core.StopThread();
  std::lock_guard lock(core.mutex_);
  Call call;
  call.name = "ZelnorLibCleanup";
  call.result = core.ExportResult(call.name);
  // The flag and callback are cleared whatever result is scripted.
  core.started_ = false;
  core.callback_ = nullptr;
  core.Record(call);
  return call.result;
}

int ZelnorLibRegisterNotification(ZELNOR_NOTI_CALLBACK callback) {
  auto& core = Core();
  std::lock_guard lock(core.mutex_);
  Call call;
  call.name = "ZelnorLibRegisterNotification";
  call.callback = callback;
  call.result = core.ExportResult(call.name);
  // Stored even when the scripted result is negative. A null callback unregisters the current one,
  // after which notifications are dropped.
  core.callback_ = callback;
  core.Record(call);
  return call.result;
}

int ZelnorLibSetMaxClient(int maxClient) {
  auto& core = Core();
  std::lock_guard lock(core.mutex_);
  Call call;
  call.name = "ZelnorLibSetMaxClient";
  call.argument = maxClient;
  call.result = core.ExportResult(call.name);
  core.Record(call);
  return call.result;
}

int ZelnorLibGetMaxClient(void) { return Simple("ZelnorLibGetMaxClient"); }
int ZelnorLibGetConnectedDeviceNum(void) { return Simple("ZelnorLibGetConnectedDeviceNum"); }
int ZelnorLibTestInput(void) { return Simple("ZelnorLibTestInput"); }
int ZelnorLibiDeviceDrvRefresh(void) { return Simple("ZelnorLibiDeviceDrvRefresh"); }
int ZelnorLibGoogleLogout(void) { return Simple("ZelnorLibGoogleLogout"); }

int ZelnorLibGoogleOAuth2Login(const char* account, const char* token) {
  return GoogleLogin("ZelnorLibGoogleOAuth2Login", account, token);
}

int ZelnorLibGoogleLogin(const char* account, const char* password) {
  return GoogleLogin("ZelnorLibGoogleLogin", account, password);
}

int ZelnorLibUIRequest(int requestType, void* record) {
  auto& core = Core();
  std::lock_guard lock(core.mutex_);
  Call call;
  call.name = "ZelnorLibUIRequest";
  call.requestType = requestType;
  call.hasRecord = record != nullptr;
  const size_t size = zelnor::testing::fakecore::RecordSize(requestType);
  if (record != nullptr && size > 0) {
    const auto* bytes = static_cast<const uint8_t*>(record);
    // Copied before the switch below, which may overwrite the caller's record, so the log shows
    // what came in and not what was answered.
    call.record.assign(bytes, bytes + size);
  }
  auto it = core.requestResults_.find(requestType);
  call.result = it == core.requestResults_.end() ? 0 : it->second;

  if (record != nullptr) {
    switch (requestType) {
      case ZELNOR_UI_REQUEST_TYPE_GET_CLIENT_INFO: {
        auto* info = static_cast<ZELNOR_UI_CLIENT_INFO*>(record);
        auto client = core.clients_.find(info->ClientID);
        if (client != core.clients_.end()) {
          // With a record holding id 42 scripted for client 9, a caller asking for 9 gets that
          // record's other fields but still reads 9.
          const int32_t id = info->ClientID;
          *info = client->second;
          info->ClientID = id;
        }
        break;
      }
      case ZELNOR_UI_REQUEST_TYPE_GET_USER_SETTING:
        // The two user setting requests copy even when a negative result is scripted, unlike the
        // tuning and frame statistics requests below.
        memcpy(record, &core.setting_, sizeof(core.setting_));
        break;
      case ZELNOR_UI_REQUEST_TYPE_SET_USER_SETTING:
        memcpy(&core.setting_, record, sizeof(core.setting_));
        break;
      case ZELNOR_UI_REQUEST_TYPE_TUNING_SETTING: {
        // As the core: a get fills the four values and keeps the caller's flag.
        if (call.result < 0) break;
        auto* tuning = static_cast<ZELNOR_TUNING_SETTING*>(record);
        if (tuning->bGet != 0) {
          const int32_t get = tuning->bGet;
          *tuning = core.tuning_;
          tuning->bGet = get;
        } else {
          core.tuning_ = *tuning;
        }
        break;
      }
      case ZELNOR_UI_REQUEST_TYPE_GET_FRAME_STATISTICS:
        if (call.result >= 0) memcpy(record, &core.statistics_, sizeof(core.statistics_));
        break;
      default:
        break;
    }
  }
  // Saved first because the call is moved into the log on the next line.
  const int result = call.result;
  core.Record(std::move(call));
  return result;
}

}  // extern "C"
