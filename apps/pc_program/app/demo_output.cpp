#include "app/demo_output.h"

#include <QDir>
#include <QPixmap>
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
  std::fflush(stdout);
}

void DemoScreenshot(QWidget* window, const QString& name) {
  if (!DemoEnabled() || !window) return;
  QDir().mkpath(DemoDir());
  const QString path = DemoDir() + "/" + name + ".png";
  if (window->grab().save(path)) DemoLine("screenshot " + path);
}
