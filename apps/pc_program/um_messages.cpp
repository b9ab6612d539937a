/*
 * Wraps each message in a heap-allocated CUmEvent and queues it with postEvent, which takes
 * ownership of the event.
 */
#include "um_messages.h"

#include <QCoreApplication>

bool PostUmMessage(QObject* receiver, UINT message, WPARAM wParam, LPARAM lParam) {
  if (!receiver) return false;
  QCoreApplication::postEvent(receiver, new CUmEvent(message, wParam, lParam));
  return true;
}

bool PostUmMessageWithRecord(QObject* receiver, UINT message, WPARAM wParam, void* record) {
  if (!receiver) {
    std::free(record);
    return false;
  }
  // The record goes in twice: as lParam for reading, and as the pointer the event frees. It must
  // come from malloc.
  QCoreApplication::postEvent(receiver,
                              new CUmEvent(message, wParam, reinterpret_cast<LPARAM>(record), record));
  return true;
}
