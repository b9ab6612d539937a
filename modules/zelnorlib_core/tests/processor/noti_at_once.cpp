// Notifications delivered at once, on the thread that raises them, in place of the queue and
// its delivery thread: the receiver reads before the raiser takes one more step, the earliest
// a tray program's handler can come.
#include <cstdlib>
#include <memory>

#include "zelnorcore.h"
#include "zelnorcore_error.h"
#include "zelnorcore_noti.h"

int ZelnorCore_Notification_Add(ZELNOR_NOTIFICATION* item) {
  const std::unique_ptr<ZELNOR_NOTIFICATION> owned(item);
  if (!item) return ZELNOR_ERROR_GENERAL;
  if (const ZELNOR_NOTI_CALLBACK callback = Global.NotiCallback.load()) {
    callback(item->ClientID, item->Type, item->SubType, item->Param);
  } else if (item->Type == ZELNOR_NOTI_TYPE_OPTION) {
    std::free(reinterpret_cast<void*>(item->Param));
  }
  return 0;
}

int ZelnorCore_Notification_SendNoti(int32_t clientId, int32_t type, int32_t subtype) {
  return ZelnorCore_Notification_Add(new ZELNOR_NOTIFICATION{clientId, type, subtype, 0});
}

int ZelnorCore_Notification_SendNoti(GET_EXTEND_MODE* extendMode) {
  return ZelnorCore_Notification_Add(new ZELNOR_NOTIFICATION{0, ZELNOR_NOTI_TYPE_OPTION,
                                                             ZELNOR_NOTI_SUBTYPE_OPTION_CHANGED_VIRTUALEXTEND,
                                                             reinterpret_cast<intptr_t>(extendMode)});
}

void ZelnorCore_Notification_ThreadStart() {}
void ZelnorCore_Notification_ThreadStop() {}
