/*
 * Prints demo lines and saves window pictures while the environment names a folder, which is read
 * again at each call. Pictures are taken on request or, through an application-wide event filter,
 * at a window class's first show. DeliverPostedEvents works whether or not the switch is set.
 */
#include "shell/demo_output.h"

#include <QCoreApplication>
#include <QDir>
#include <QMetaObject>
#include <QTimer>
#include <QPixmap>
#include <QScreen>
#include <QWidget>

#include <cstdio>
#include <cstdlib>
#include <set>

namespace {

QString DemoDir() {
  const char* dir = std::getenv("ZELNOR_PC_DEMO");
  return dir ? QString::fromLocal8Bit(dir) : QString();
}

}  // namespace

bool DemoEnabled() { return !DemoDir().isEmpty(); }

void DemoLine(const QString& text) {
  if (!DemoEnabled()) return;
  std::printf("ZELNOR_PC_DEMO: %s\n", text.toUtf8().constData());
  // Piped output is normally buffered in blocks; flushing lets a reader see each line as it
  // happens.
  std::fflush(stdout);
}

void DemoScreenshot(QWidget* window, const QString& name, bool fromScreen) {
  if (!DemoEnabled() || !window) return;
  QDir().mkpath(DemoDir());
  const QString path = DemoDir() + "/" + name + ".png";
  QPixmap picture;
  if (fromScreen && window->screen()) {
    const QRect area = window->frameGeometry();
    picture = window->screen()->grabWindow(0, area.x(), area.y(), area.width(), area.height());
  } else {
    picture = window->grab();
  }
  // The path is printed only once the file is written, so a reader of the line can open it.
  if (picture.save(path)) DemoLine("screenshot " + path);
}

void DeliverPostedEvents(QEvent::Type type) {
  // Counts the deliveries: a round that delivered nothing leaves none pending.
  struct Counter : QObject {
    QEvent::Type type;
    int delivered = 0;
    explicit Counter(QEvent::Type t) : type(t) {}
    bool eventFilter(QObject*, QEvent* event) override {
      if (event->type() == type) ++delivered;
      return false;
    }
  } counter(type);
  QCoreApplication::instance()->installEventFilter(&counter);
  // Differs from the initial count of 0, so at least one round runs. If that round delivers 3
  // events, a second runs; when it leaves the count at 3, the loop ends.
  int before = -1;
  while (counter.delivered != before) {
    before = counter.delivered;
    QCoreApplication::sendPostedEvents(nullptr, type);
  }
  QCoreApplication::instance()->removeEventFilter(&counter);
}

void DemoPictureFirstShows(const QString& prefix) {
  if (!DemoEnabled()) return;
  struct FirstShows : QObject {
    QString prefix;
    std::set<QString> seen;  // the names pictured
    bool eventFilter(QObject* watched, QEvent* event) override {
      if (event->type() != QEvent::Show || !watched->isWidgetType()) return false;
      auto* window = static_cast<QWidget*>(watched);
      const Qt::WindowType type = window->windowType();
      if (type != Qt::Window && type != Qt::Dialog) return false;
      // With prefix "tray-", class CFooDlg gives "tray-cfoodlg". A class without Q_OBJECT reports
      // its nearest base that has it, and so shares that name.
      const QString name = prefix + QString::fromLatin1(window->metaObject()->className()).toLower();
      // The name is taken before the picture, so a window hidden again too soon is not retried at
      // its next show.
      if (!seen.insert(name).second) return false;
      // After the show's own painting.
      QTimer::singleShot(0, window, [window, name] {
        if (window->isVisible()) DemoScreenshot(window, name);
      });
      return false;
    }
  };
  auto* filter = new FirstShows;
  filter->prefix = prefix;
  filter->setParent(QCoreApplication::instance());
  QCoreApplication::instance()->installEventFilter(filter);
}
