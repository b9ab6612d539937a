// Notifications to the tray program: any thread queues, one thread delivers in order.
#pragma once

#include <cstdint>

#include "zelnorlib/zelnorlib.h"

int ZelnorCore_Notification_SendNoti(int32_t clientId, int32_t type, int32_t subtype);
// OPTION/OPTION_CHANGED_VIRTUALEXTEND for client 0; the record (from malloc) passes to the
// receiver, or is freed when it is not delivered.
int ZelnorCore_Notification_SendNoti(GET_EXTEND_MODE* extendMode);
int ZelnorCore_Notification_Add(ZELNOR_NOTIFICATION* item);
void ZelnorCore_Notification_ThreadStart();
void ZelnorCore_Notification_ThreadStop();
