/*
 * Lets the first instance of a program hold a named mutex while later ones ask its window to show.
 * Take makes the claim or sends that request; Listen receives requests in the running instance and
 * passes them to the callbacks until StopListening.
 */
#include "shell/single_instance.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QWidget>

#include "instance/instance.h"
#include "shell/window_show.h"

namespace zelnor::shell {

namespace inst = zelnor::platform::instance;

void ShowAndActivate(QWidget* window) {
  if (!window) return;
  ClearMinimised(window);  // a hidden window maps normal
  // A window still on the desktop but minimised needs this: show() does nothing for one that
  // already counts as visible.
  if (window->isMinimized()) window->showNormal();
  window->show();
  window->raise();
  window->activateWindow();
}

SingleInstance::SingleInstance() = default;

SingleInstance::~SingleInstance() { StopListening(); }

SingleInstance::Claim SingleInstance::Take(const std::string& name, const std::string& title) {
  m_mutex = std::make_unique<inst::NamedMutex>();
  const inst::MutexResult result = m_mutex->Create(name);
  if (result == inst::MutexResult::Created) return Claim::First;
  // Only the instance that created the mutex keeps it; m_mutex stays null on every path below,
  // also when First is returned after a failure.
  m_mutex.reset();
  if (result == inst::MutexResult::Failed) return Claim::First;  // runs without the guarantee
  if (!inst::FindWindowByTitle(name, title)) return Claim::OtherWithoutWindow;
  inst::ShowInstanceWindow(name, title);
  return Claim::OtherShown;
}

int SingleInstance::Listen(const std::string& name, const std::string& title, std::function<void()> onShow,
                           PostHandler onPost) {
  m_listener = std::make_unique<inst::InstanceListener>();
  return m_listener->Start(
      name, title, [onShow = std::move(onShow), onPost = std::move(onPost)](const inst::WindowRequest& request) {
        if (request.kind == inst::WindowRequest::Kind::Post) {
          if (onPost) onPost(request.msg, request.wParam, request.lParam);
          return;
        }
        // Queued, so onShow runs later from the application's event loop on its thread; onPost
        // above runs at once, on whichever thread the listener calls from.
        if (onShow) QMetaObject::invokeMethod(qApp, onShow, Qt::QueuedConnection);
      });
}

void SingleInstance::StopListening() {
  if (m_listener) m_listener->Stop();
  m_listener.reset();
}

}  // namespace zelnor::shell
