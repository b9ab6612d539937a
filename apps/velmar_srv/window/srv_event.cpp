/*
 * Carries a message and its record from any thread to one window's Qt event queue; a shared,
 * mutex-guarded pointer decides whether a post still goes out.
 */
#include "srv_event.h"

#include <QCoreApplication>

QEvent::Type CSrvEvent::EventType() {
  // The function-local static registers the type once, even when several threads post first.
  static const QEvent::Type type = static_cast<QEvent::Type>(QEvent::registerEventType());
  return type;
}

CSrvEvent::CSrvEvent(UINT message, WPARAM wParam, LPARAM lParam, std::unique_ptr<SrvPosted> record)
    : QEvent(EventType()), m_message(message), m_wParam(wParam), m_lParam(lParam), m_record(std::move(record)) {}

CSrvEvent::~CSrvEvent() = default;

CSrvWindowPoster::CSrvWindowPoster(QObject* window) : m_target(std::make_shared<Target>()) {
  m_target->window = window;
}

bool CSrvWindowPoster::PostMessage(UINT message, WPARAM wParam, LPARAM lParam, std::unique_ptr<SrvPosted> record) {
  auto event = std::make_unique<CSrvEvent>(message, wParam, lParam, std::move(record));
  // Held across postEvent, so Detach cannot clear the window between the check and the post.
  std::lock_guard<std::mutex> lock(m_target->mutex);
  if (!m_target->window) return false;
  // Qt owns the event from here, and deletes it (and the record) when the window goes first.
  QCoreApplication::postEvent(m_target->window, event.release());
  return true;
}

void CSrvWindowPoster::Detach() {
  std::lock_guard<std::mutex> lock(m_target->mutex);
  m_target->window = nullptr;
}
