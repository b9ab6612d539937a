// Images of the program's resources: PNGs by id (":/PNG/<id>.png") and bitmaps by id
// (":/BITMAP/<id>.bmp"), embedded at build time. GUI thread only.
#pragma once

#include <QByteArray>
#include <QImage>

#include <memory>

// One decoded image; empty when m_pBitmap is null. Drawn with its alpha (premultiplied ARGB).
class CGdiPlusBitmap {
 public:
  CGdiPlusBitmap() = default;
  CGdiPlusBitmap(const CGdiPlusBitmap&) = delete;
  CGdiPlusBitmap& operator=(const CGdiPlusBitmap&) = delete;
  virtual ~CGdiPlusBitmap();

  bool Empty() const { return !m_pBitmap; }
  int GetWidth() const { return m_pBitmap ? m_pBitmap->width() : 0; }
  int GetHeight() const { return m_pBitmap ? m_pBitmap->height() : 0; }

  std::unique_ptr<QImage> m_pBitmap;
};

// A PNG resource, decoded from a copy of the file's bytes that lives as long as the image.
class CGdiPlusBitmapResource : public CGdiPlusBitmap {
 public:
  ~CGdiPlusBitmapResource() override;
  // Replaces the current image by PNG resource `id`. 1 (TRUE), or 0 (FALSE) when the
  // resource is missing, empty or not decodable; the object is then empty.
  int Load(unsigned id);

 private:
  QByteArray m_hBuffer;
};

// Bitmap resource `id`; a null image when it is missing or cannot be decoded.
QImage LoadBitmapResource(unsigned id);
