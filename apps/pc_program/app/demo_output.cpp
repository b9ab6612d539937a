/*
 * Prints lines and saves window pictures for a demo run, gated by one environment variable that is
 * read afresh on each call.
 */
#include "app/demo_output.h"

#include <QDir>
#include <QPixmap>
#include <QScreen>
#include <QWidget>

#include <cstdio>
#include <cstdlib>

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
  // Piped stdout is block-buffered; without the flush a reader would get the line late.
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
  // The path is announced only once the file is written.
  if (picture.save(path)) DemoLine("screenshot " + path);
}
