// The server's window messages on Qt: a posted message is a CSrvEvent sent to the main window
// with QCoreApplication::postEvent, so it is handled on the GUI thread in the order posted,
// also inside a modal question's loop. The event owns the record handed over with the message
// (a received packet, a connected socket): the handler takes it, and an event Qt drops unhandled
// (the window gone) frees it with itself.
#pragma once

#include <QEvent>
#include <QObject>

#include <memory>
#include <mutex>

#include "srv_post.h"

class CSrvEvent : public QEvent {
 public:
  static QEvent::Type EventType();

  CSrvEvent(UINT message, WPARAM wParam, LPARAM lParam, std::unique_ptr<SrvPosted> record);
  ~CSrvEvent() override;
  CSrvEvent(const CSrvEvent&) = delete;
  CSrvEvent& operator=(const CSrvEvent&) = delete;

  UINT Message() const { return m_message; }
  WPARAM WParam() const { return m_wParam; }
  LPARAM LParam() const { return m_lParam; }
  // The receiver takes the record: from then on it frees it.
  std::unique_ptr<SrvPosted> TakeRecord() { return std::move(m_record); }

 private:
  UINT m_message;
  WPARAM m_wParam;
  LPARAM m_lParam;
  std::unique_ptr<SrvPosted> m_record;
};

// Posts to one window from any thread. The window detaches it before it goes; a post after
// that returns false and frees the record. Copies share the target.
class CSrvWindowPoster : public SrvWindowPoster {
 public:
  explicit CSrvWindowPoster(QObject* window);
  bool PostMessage(UINT message, WPARAM wParam, LPARAM lParam,
                   std::unique_ptr<SrvPosted> record = nullptr) override;
  // Window thread only, before the window is destroyed.
  void Detach();

 private:
  struct Target {
    std::mutex mutex;  // guards window; innermost, taken by no other lock's holder
    QObject* window = nullptr;
  };
  std::shared_ptr<Target> m_target;
};
