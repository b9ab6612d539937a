// The tray program's own window messages. A message is a Qt event of type QEvent::User + its
// value, posted to the receiving window (QCoreApplication::postEvent), so it is handled on the
// GUI thread in the order posted, also inside a popup's nested loop. CDialogSK hands it to the
// window's OnUserMessage.
#pragma once

#include <QEvent>

#include <cstdint>
#include <cstdlib>

#include "win_ui.h"

using WPARAM = uintptr_t;
using LPARAM = intptr_t;
using LRESULT = intptr_t;

constexpr UINT WM_USER = 0x400;
constexpr UINT UM_TRAY_NOTIFY = 0x401;
constexpr UINT UM_NOTI_INITIALIZE = 0x403;
constexpr UINT UM_NOTI_OPTION_CHANGED = 0x404;
constexpr UINT UM_NOTI_GOOGLE = 0x405;
constexpr UINT UM_CHANGE_LANGUAGE = 0x500;
constexpr UINT UM_DOWNLOAD_PROGRESS = 0x601;
constexpr UINT UM_DOWNLOAD_FAILED = 0x605;
constexpr UINT UM_DOWNLOAD_COMPLETE = 0x606;
constexpr UINT UM_NETWORK_CHANGED = 0x700;
constexpr UINT UM_DUPLICATE_EXECUTION = 0x800;

// A posted message. A record handed over with it (the core's GET_EXTEND_MODE) belongs to the
// event until the receiver takes it; an event dropped unhandled frees it.
class CUmEvent : public QEvent {
 public:
  CUmEvent(UINT message, WPARAM wParam, LPARAM lParam, void* ownedRecord = nullptr)
      : QEvent(static_cast<QEvent::Type>(QEvent::User + message)),
        m_message(message), m_wParam(wParam), m_lParam(lParam), m_pRecord(ownedRecord) {}
  ~CUmEvent() override { std::free(m_pRecord); }
  CUmEvent(const CUmEvent&) = delete;
  CUmEvent& operator=(const CUmEvent&) = delete;

  static bool Is(const QEvent* e) { return e->type() > QEvent::User && e->type() < QEvent::User + 0x1000; }
  UINT Message() const { return m_message; }
  WPARAM WParam() const { return m_wParam; }
  // The record when one was handed over (then also lParam), else lParam.
  LPARAM LParam() const { return m_lParam; }
  // The receiver takes the record: from now on it frees it.
  void* TakeRecord() {
    void* p = m_pRecord;
    m_pRecord = nullptr;
    return p;
  }

 private:
  UINT m_message;
  WPARAM m_wParam;
  LPARAM m_lParam;
  void* m_pRecord;
};

class QObject;
// PostMessage: false when there is no receiver (the record, if any, is freed then).
bool PostUmMessage(QObject* receiver, UINT message, WPARAM wParam, LPARAM lParam);
bool PostUmMessageWithRecord(QObject* receiver, UINT message, WPARAM wParam, void* record);
