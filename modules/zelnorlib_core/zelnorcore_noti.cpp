// Notifications to the tray program: producers on any thread append to Global's queue, one
// thread delivers the records in order to the registered callback.
#include "zelnorcore_noti.h"

#include <cassert>
#include <cstdlib>
#include <deque>
#include <exception>
#include <memory>

#include "zelnorcore.h"
#include "zelnorcore_error.h"

void ZelnorCore_GlobalNotificationThread();

namespace {

using NotiRecord = std::unique_ptr<ZELNOR_NOTIFICATION>;

// A notification that is not delivered still owns the extend-mode record of an OPTION
// notification (from malloc; on delivery the receiver frees it).
void FreeExtendMode(int32_t type, intptr_t param) {
  if (type == ZELNOR_NOTI_TYPE_OPTION && param != 0) std::free(reinterpret_cast<void*>(param));
}

void ReleaseUndelivered(NotiRecord item) {
  if (item) FreeExtendMode(item->Type, item->Param);
}

void DiscardQueue() {
  std::deque<NotiRecord> discarded;
  {
    std::lock_guard<RankedMutex> lock(Global.NotiQueueMutex);
    discarded.swap(Global.NotiQueue);
  }
  for (auto& item : discarded) ReleaseUndelivered(std::move(item));
}

int Queue(int32_t clientId, int32_t type, int32_t subtype, intptr_t param) {
  DBGOUT(DBG_GENERAL, DBG_TRACE, L"ClientID : %d, Type: %hs, SubType : %hs", clientId,
         ZelnorCore_Convert_NOTI_TYPE_to_STRING(type), ZelnorCore_Convert_NOTI_SUBTYPE_to_STRING(subtype));
  NotiRecord item;
  try {
    item = std::make_unique<ZELNOR_NOTIFICATION>(ZELNOR_NOTIFICATION{clientId, type, subtype, param});
  } catch (const std::bad_alloc&) {
    FreeExtendMode(type, param);
  }
  const int err = item ? ZelnorCore_Notification_Add(item.release()) : ZELNOR_ERROR_GENERAL;
  if (err < 0) DBGOUT(DBG_GENERAL, DBG_ERR, L"ZelnorCore_Notification_Add fail. Error Code : %d", err);
  return err;
}

}  // namespace

int ZelnorCore_Notification_SendNoti(int32_t clientId, int32_t type, int32_t subtype) {
  return Queue(clientId, type, subtype, 0);
}

int ZelnorCore_Notification_SendNoti(GET_EXTEND_MODE* extendMode) {
  // The tray program reads the record it is handed; never hand it a null one.
  if (extendMode == nullptr) {
    DBGOUT(DBG_GENERAL, DBG_ERR, L"extendMode is null");
    return ZELNOR_ERROR_GENERAL;
  }
  return Queue(0, ZELNOR_NOTI_TYPE_OPTION, ZELNOR_NOTI_SUBTYPE_OPTION_CHANGED_VIRTUALEXTEND,
               reinterpret_cast<intptr_t>(extendMode));
}

// Takes the record in every case: queued, or released with its extend-mode record when it
// cannot be queued.
int ZelnorCore_Notification_Add(ZELNOR_NOTIFICATION* item) {
  assert(item != nullptr && "NotiItem != 0");
  if (item == nullptr) {
    DBGOUT(DBG_GENERAL, DBG_ERR, L"NotiItem is null");
    return ZELNOR_ERROR_GENERAL;
  }
  NotiRecord owned(item);
  try {
    std::lock_guard<RankedMutex> lock(Global.NotiQueueMutex);
    Global.NotiQueue.push_back(std::move(owned));
  } catch (const std::exception& e) {
    DBGOUT(DBG_GENERAL, DBG_ERR, L"queue exception: %S", e.what());
    ReleaseUndelivered(std::move(owned));
    return ZELNOR_ERROR_GENERAL;
  }
  ZelnorCore_Event_WakeupSignal(&Global.NotiEvent);
  return 0;
}

void ZelnorCore_GlobalNotificationThread() {
  while (Global.NotiThreadRun) {
    ZelnorCore_Event_WaitSignal(&Global.NotiEvent);

    std::unique_lock<RankedMutex> lock(Global.NotiQueueMutex);
    // Once stopping, nothing more is delivered: the stop discards what is left.
    while (Global.NotiThreadRun && !Global.NotiQueue.empty()) {
      NotiRecord item = std::move(Global.NotiQueue.front());
      Global.NotiQueue.pop_front();
      if (item->Type >= ZELNOR_NOTI_TYPE_MAX) {
        DBGOUT(DBG_GENERAL, DBG_ERR, L"Unknown ZELNOR_NOTI_TYPE : %d", item->Type);
        ReleaseUndelivered(std::move(item));
        continue;
      }
      // Read once under the mutex: shutdown clears it under the same mutex, and the call
      // itself runs unlocked so that the callback may call back into the core.
      const ZELNOR_NOTI_CALLBACK callback = Global.NotiCallback.load();
      lock.unlock();
      if (callback != nullptr) {
        try {
          callback(item->ClientID, item->Type, item->SubType, item->Param);
        } catch (...) {
          DBGOUT(DBG_GENERAL, DBG_ERR, L"exception from the notification callback");
        }
      } else {
        DBGOUT(DBG_GENERAL, DBG_ERR, L"Notification Error. Global.NotiCallback : %p, ClientID: %d, Type: %d, SubType: %d",
               reinterpret_cast<void*>(callback), item->ClientID, item->Type, item->SubType);
        ReleaseUndelivered(std::move(item));
      }
      item.reset();
      lock.lock();
    }
  }
  DBGOUT(DBG_GENERAL, DBG_TRACE, L"Exit thread.");
}

void ZelnorCore_Notification_ThreadStart() {
  // A callback restarting the core cannot replace the thread it runs on.
  if (Global.NotiThread.IsCurrent()) {
    DBGOUT(DBG_GENERAL, DBG_ERR, L"called on the notification thread");
    return;
  }
  if (Global.NotiThread.Joinable()) ZelnorCore_Notification_ThreadStop();
  // Set before the thread exists, so that a stop right after this start cannot be missed.
  Global.NotiThreadRun = 1;
  Global.NotiThread.Start("ZelnorNoti", ZelnorCore_GlobalNotificationThread);
}

void ZelnorCore_Notification_ThreadStop() {
  if (Global.NotiThread.Joinable()) {
    Global.NotiThreadRun = 0;
    DiscardQueue();
    ZelnorCore_Event_WakeupSignal(&Global.NotiEvent);
    // A callback that shuts the core down stops its own thread: the owner joins it later.
    Global.NotiThread.Join();
  }
  // Also what was queued while no thread ran, or while this one was ending.
  DiscardQueue();
}
