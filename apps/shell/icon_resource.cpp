/*
 * Gathers an icon's sizes from the resource file names.
 */
#include "shell/icon_resource.h"

#include <QDir>

QIcon LoadIconResource(unsigned id) {
  QIcon icon;
  const QString prefix = QStringLiteral("%1_").arg(id);
  QDir dir(QStringLiteral(":/ICON"));
  for (const QString& name : dir.entryList({prefix + "*.png"}, QDir::Files)) {
    bool ok = false;
    // For id 12, "12_32.png" has 9 characters: 9 - 3 - 4 (".png") leaves "32".
    int size = name.mid(prefix.size(), name.size() - prefix.size() - 4).toInt(&ok);
    if (!ok || size <= 0) continue;
    icon.addFile(dir.filePath(name), QSize(size, size));
  }
  return icon;
}
