/*
 * Reads embedded PNG and BMP resources by id and decodes them; each failure yields an empty result
 * rather than an exception.
 */
#include "shell/gdiplus_bitmap.h"

#include <QFile>

namespace {

QByteArray ReadResource(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return {};
  return file.readAll();
}

}  // namespace

CGdiPlusBitmap::~CGdiPlusBitmap() = default;

CGdiPlusBitmapResource::~CGdiPlusBitmapResource() {
  m_pBitmap.reset();  // the image before the bytes it was decoded from
  m_hBuffer.clear();
}

int CGdiPlusBitmapResource::Load(unsigned id) {
  // The old image goes first, so every failed return below leaves the object empty.
  m_pBitmap.reset();
  m_hBuffer.clear();
  QByteArray bytes = ReadResource(QStringLiteral(":/PNG/%1.png").arg(id));
  if (bytes.isEmpty()) return 0;
  // Decoding works on locals; the members are filled only after it succeeds, so no half-loaded
  // state shows.
  auto image = std::make_unique<QImage>();
  if (!image->loadFromData(bytes, "PNG") || image->isNull()) return 0;
  *image = image->convertToFormat(QImage::Format_ARGB32_Premultiplied);
  m_hBuffer = std::move(bytes);
  m_pBitmap = std::move(image);
  return 1;
}

QImage LoadBitmapResource(unsigned id) {
  QByteArray bytes = ReadResource(QStringLiteral(":/BITMAP/%1.bmp").arg(id));
  if (bytes.isEmpty()) return {};
  QImage image;
  if (!image.loadFromData(bytes, "BMP")) return {};
  return image;
}
