// A web view as its engine tells it, for the tests that look at a page on the screen:
// WaitForPage waits on what the engine says (the load ended, a frame rendered since it began),
// and Text tells each step with its time for a failure message: the load's start, progress
// and end, the renderer process, the frames the page rendered, and the native windows it
// draws into (expose, hide, made anew). A page that does not show then says whether it never
// loaded, never rendered, or was never put on the screen.
// GUI thread only.
#pragma once

#include <QElapsedTimer>
#include <QEvent>
#include <QGuiApplication>
#include <QObject>
#include <QPointer>
#include <QKeyEvent>
#include <QQuickItem>
#include <QQuickWidget>
#include <QQuickWindow>
#include <QString>
#include <QWebEngineLoadingInfo>
#include <QWebEnginePage>
#include <QWebEngineView>
#include <QWidget>
#include <QWindow>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "qt_wait.h"

namespace zelnor_test {

// A wait on a web engine's word, bounded only for an engine that never gets there: however
// long a page takes on a starved machine, the tests wait on what the engine says. The programs
// that use it have a time-out of ten minutes, so such a failure is told before ctest's.
constexpr int kEngineBoundMs = 150000;

class WebViewTrace : public QObject {
 public:
  explicit WebViewTrace(QWebEngineView* view) : view_(view) {
    clock_.start();
    QWebEnginePage* page = view->page();
    // Made once the load had begun (a window that loads as it opens).
    if (page->isLoading()) {
      started_ = true;
      Add("trace starts while the page loads");
    } else if (!view->url().isEmpty()) {
      // What the page shows was rendered before.
      started_ = finished_ = true;
      framesSinceStart_ = 1;
      Add("trace starts after the page loaded");
    }
    connect(page, &QWebEnginePage::loadingChanged, this, [this](const QWebEngineLoadingInfo& info) {
      switch (info.status()) {
        case QWebEngineLoadingInfo::LoadStartedStatus:
          started_ = true;
          finished_ = false;
          framesSinceStart_ = 0;
          Add("load started: " + info.url().toString());
          break;
        case QWebEngineLoadingInfo::LoadSucceededStatus:
        case QWebEngineLoadingInfo::LoadFailedStatus:
        case QWebEngineLoadingInfo::LoadStoppedStatus:
          finished_ = true;
          Add(info.status() == QWebEngineLoadingInfo::LoadSucceededStatus
                  ? QStringLiteral("load succeeded")
                  : QStringLiteral("load ended: status %1%2, error %3 %4")
                        .arg(int(info.status()))
                        .arg(info.isErrorPage() ? QStringLiteral(" (error page)") : QString())
                        .arg(info.errorCode())
                        .arg(info.errorString()));
          break;
      }
    });
    connect(page, &QWebEnginePage::loadProgress, this, [this](int p) {
      if (p == 100 || p / 25 != lastProgress_ / 25) Add(QStringLiteral("load progress %1").arg(p));
      lastProgress_ = p;
    });
    connect(page, &QWebEnginePage::renderProcessPidChanged, this,
            [this](qint64 pid) { Add(QStringLiteral("renderer process %1").arg(pid)); });
    connect(page, &QWebEnginePage::renderProcessTerminated, this,
            [this](QWebEnginePage::RenderProcessTerminationStatus s, int code) {
              Add(QStringLiteral("renderer ended: status %1, code %2").arg(int(s)).arg(code));
            });
    connect(qApp, &QGuiApplication::focusWindowChanged, this, [this](QWindow* w) {
      const auto it = windows_.find(w);
      Add("keyboard to " + (w ? (it != windows_.end() ? it->second : QStringLiteral("another window of this program"))
                              : QStringLiteral("none of this program's windows")));
    });
    // The widget the page renders into comes once the engine has made it.
    view->installEventFilter(this);
    WatchPageWidget();
  }

  // Also the native window of `widget` (one made anew too).
  void WatchWindowOf(QWidget* widget, const QString& name) {
    widget->installEventFilter(this);
    widgets_[widget] = name;
    WatchWindow(widget->windowHandle(), name);
  }
  void WatchWindow(QWindow* window, const QString& name) {
    if (!window || windows_.count(window)) return;
    windows_[window] = name;
    window->installEventFilter(this);
    Add(QStringLiteral("%1: window 0x%2, %3").arg(name).arg(window->winId(), 0, 16).arg(State(window)));
  }

  // The engine has ended the load (whatever its result) and rendered a frame since it began:
  // what it will show is on its way to the screen. However long the engine takes, as on a
  // starved machine; `ms` is only there for an engine that never gets there.
  bool WaitForPage(int ms) {
    return QtWaitInLoop([this] { return finished_ && framesSinceStart_ > 0; }, ms);
  }

  void Add(const QString& line) {
    lines_.push_back(QStringLiteral("%1 ms %2").arg(clock_.elapsed(), 6).arg(line));
  }
  // `line` once, and again only when it changes (a reading taken while waiting).
  void AddIfNew(const QString& key, const QString& line) {
    QString& last = last_[key];
    if (last == line) return;
    last = line;
    Add(key + ": " + line);
  }

  std::string Text() const {
    std::string out = "what the web page went through:\n";
    for (const QString& l : lines_) out += "  " + l.toStdString() + "\n";
    return out + "  frames rendered " + std::to_string(frames_) + ", since the load began " +
           std::to_string(framesSinceStart_) + "\n";
  }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (watched == view_ && event->type() == QEvent::ChildAdded) WatchPageWidget();
    if (event->type() == QEvent::KeyPress || event->type() == QEvent::FocusIn || event->type() == QEvent::FocusOut) {
      if (auto* quick = qobject_cast<QQuickWidget*>(watched); quick && watchedQuick_.count(quick)) {
        QQuickItem* item = quick->quickWindow()->activeFocusItem();
        Add(QStringLiteral("page widget: %1, active focus item %2")
                .arg(event->type() == QEvent::KeyPress ? QStringLiteral("key %1").arg(static_cast<QKeyEvent*>(event)->key(), 0, 16)
                     : event->type() == QEvent::FocusIn ? QStringLiteral("focus in")
                                                         : QStringLiteral("focus out"))
                .arg(QString::fromLatin1(item ? item->metaObject()->className() : "none")));
      }
    }
    if (event->type() == QEvent::WinIdChange) {
      if (auto it = widgets_.find(qobject_cast<QWidget*>(watched)); it != widgets_.end()) {
        Add(it->second + ": made anew");
        WatchWindow(it->first->windowHandle(), it->second);
      }
    }
    if (auto it = windows_.find(qobject_cast<QWindow*>(watched)); it != windows_.end()) {
      const char* what = nullptr;
      switch (event->type()) {
        case QEvent::Expose: what = "expose"; break;
        case QEvent::Show: what = "show"; break;
        case QEvent::Hide: what = "hide"; break;
        case QEvent::PlatformSurface: what = "surface made or gone"; break;
        default: break;
      }
      if (what) Add(QStringLiteral("%1: %2, %3").arg(it->second, what, State(it->first)));
    }
    return QObject::eventFilter(watched, event);
  }

 private:
  // The page's frames are rendered on this thread, into the view's QQuickWidget.
  void WatchPageWidget() {
    if (!view_) return;
    for (QQuickWidget* quick : view_->findChildren<QQuickWidget*>()) {
      if (!quick->quickWindow() || !watchedQuick_.insert({quick, true}).second) continue;
      Add(QStringLiteral("page widget %1 made").arg(QString::fromLatin1(quick->metaObject()->className())));
      quick->installEventFilter(this);
      connect(quick->quickWindow(), &QQuickWindow::afterRendering, this, [this] {
        if (frames_++ == 0) Add("first frame rendered");
        if (started_ && framesSinceStart_++ == 0) Add("first frame rendered since the load began");
      });
      connect(quick, &QQuickWidget::sceneGraphError, this,
              [this](QQuickWindow::SceneGraphError, const QString& m) { Add("scene graph error: " + m); });
    }
  }
  static QString State(QWindow* w) {
    return QStringLiteral("visible %1 exposed %2 %3x%4 %5")
        .arg(w->isVisible())
        .arg(w->isExposed())
        .arg(w->width())
        .arg(w->height())
        .arg(w->surfaceType() == QSurface::RasterSurface ? QStringLiteral("raster") : QStringLiteral("gl"));
  }

  QPointer<QWebEngineView> view_;
  QElapsedTimer clock_;
  std::vector<QString> lines_;
  std::map<QString, QString> last_;
  std::map<QWidget*, QString> widgets_;
  std::map<QWindow*, QString> windows_;
  std::map<QQuickWidget*, bool> watchedQuick_;
  bool started_ = false;
  bool finished_ = false;
  int frames_ = 0;
  int framesSinceStart_ = 0;
  int lastProgress_ = -1;
};

// How far the page is scrolled down, in the page's own words (window.scrollY), asked anew at
// each call: the view's scrollPosition() stays 0 on the first page a process shows, whatever
// the page does. Ask returns the last answer, -1 before the first.
class PageScrollY {
 public:
  explicit PageScrollY(QWebEngineView* view) : view_(view) {}
  int Ask() {
    if (view_) {
      view_->page()->runJavaScript(QStringLiteral("window.scrollY"),
                                   [y = y_](const QVariant& v) { *y = v.toInt(); });
    }
    return *y_;
  }

 private:
  QPointer<QWebEngineView> view_;
  std::shared_ptr<int> y_ = std::make_shared<int>(-1);
};

}  // namespace zelnor_test
