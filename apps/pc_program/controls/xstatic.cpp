/*
 * Paints a static control: a caption over a fill colour, a stretched bitmap or whatever lies under
 * the control. The setters store state and ask for a repaint; paintEvent does the work, drawing
 * through CMemoryDC, cutting the caption with WrapLines when wrapping is on and putting each line
 * down with DrawTextDT. PreSubclassWindow supplies the style bits that decide alignment and
 * ellipses. Bitmaps arrive by resource id or as a dropped file, and both ways end in ShowBitmap.
 */
#include "controls/xstatic.h"

#include <QApplication>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileInfo>
#include <QMimeData>
#include <QPainter>
#include <QPalette>
#include <QUrl>

#include "controls/line_wrap.h"
#include "controls/memory_dc.h"
#include "dbgout/dbgout.h"
#include "shell/gdiplus_bitmap.h"

using namespace zelnor::pc;

namespace {

// Number of runs of text between carriage returns and line feeds, an empty last run not counted.
int CountExplicitLines(const QString& text) {
  int runs = 1;
  for (QChar c : text) {
    if (c == u'\r' || c == u'\n') ++runs;
  }
  // An empty text gives 0, "a" with a line feed gives 1, and "a", CR, LF, "b" gives 3, as CR and
  // LF each end a run.
  if (text.isEmpty() || text.back() == u'\r' || text.back() == u'\n') --runs;
  return runs;
}

// LR_LOADMAP3DCOLORS: the grey shades of a bitmap become the system's 3-D colours.
QImage Map3DColors(QImage bitmap) {
  const QPalette palette = QApplication::palette();
  const QRgb shadow = palette.color(QPalette::Dark).rgb();
  const QRgb face = palette.color(QPalette::Button).rgb();
  const QRgb light = palette.color(QPalette::Midlight).rgb();
  // 32-bit rows let each pixel be compared and replaced as one value, whatever the format before.
  // Only exact matches of the three greys change.
  bitmap = bitmap.convertToFormat(QImage::Format_RGB32);
  for (int y = 0; y < bitmap.height(); ++y) {
    auto* row = reinterpret_cast<QRgb*>(bitmap.scanLine(y));
    for (int x = 0; x < bitmap.width(); ++x) {
      switch (row[x] & 0xFFFFFF) {
        case 0x808080: row[x] = shadow; break;
        case 0xC0C0C0: row[x] = face; break;
        case 0xDFDFDF: row[x] = light; break;
        default: break;
      }
    }
  }
  return bitmap;
}

}  // namespace

CxStatic::CxStatic(QWidget* parent)
    : QWidget(parent),
      m_crCaption(RefFromColor(QApplication::palette().color(QPalette::WindowText))),
      m_crFill(RefFromColor(QApplication::palette().color(QPalette::Button))),
      m_pFillBrush(ColorFromRef(m_crFill)),
      m_fontCaption(font()) {}

CxStatic::~CxStatic() = default;

void CxStatic::PreSubclassWindow() {
  // Read before the next line replaces the type bits: paintEvent takes the alignment from this
  // copy, which SS_OWNERDRAW would otherwise have overwritten.
  m_dwDesignStyle = GetWindowStyle(this);
  SetWindowStyle(this, (m_dwDesignStyle & ~SS_TYPEMASK) | SS_OWNERDRAW);
  m_fontCaption = font();
  m_sCaption = m_sWindowText;
  setAcceptDrops(true);
  update();
}

void CxStatic::SetWindowTextOf(const QString& text) {
  m_sWindowText = text;
  m_sCaption = m_sWindowText;
  update();
}

void CxStatic::SetText(const QString& text) {
  m_sCaption = text;
  m_sWindowText = text;
  if (m_bSeeThrough && parentWidget()) {
    // The parent's pixels under the control are the control's background: redraw them now.
    parentWidget()->repaint(geometry().adjusted(-1, -1, 1, 1));
  } else {
    update();
  }
  // Counts only the breaks in the text itself; lines that WrapLines cuts for width are not
  // included.
  m_nLineCount = m_bWrapLines ? CountExplicitLines(text) : 0;
}

void CxStatic::SetTextFont(const QString& face, int size, int weight) {
  LOGFONT lf{};
  lf.lfHeight = size;
  lf.lfWeight = weight;
  SetLogFontFace(lf, face);
  m_fontCaption = FontFromLogFont(lf);
  update();
}

void CxStatic::SetBkColor(COLORREF color) {
  m_crFill = color;
  m_pFillBrush = QBrush(ColorFromRef(color));
  update();
}

void CxStatic::SetBitmap(int nBitmapRes) {
  m_nBitmapRes = nBitmapRes;
  // The id and the path exclude each other: dropEvent sets the id to -1 when it stores a path. If
  // the load fails, the picture shown before stays.
  m_sBitmapPath.clear();
  m_bSeeThrough = FALSE;
  const QImage bitmap = LoadBitmapResource(static_cast<UINT>(nBitmapRes));
  if (bitmap.isNull()) {
    DbgOut(DBG_UI, DBG_ERR, "CxStatic::SetBitmap", __LINE__, 0, L"bitmap %d not loaded",
           nBitmapRes);
    return;
  }
  ShowBitmap(Map3DColors(bitmap));
}

void CxStatic::ShowBitmap(const QImage& bitmap) {
  m_bShowBitmap = TRUE;
  m_hShownBitmap = bitmap;
  update();
}

void CxStatic::changeEvent(QEvent* event) {
  // WM_SETFONT: only a font given to this control, not one inherited from the dialog.
  if (event->type() == QEvent::FontChange && testAttribute(Qt::WA_SetFont)) {
    m_fontCaption = font();
    update();
  }
  QWidget::changeEvent(event);
}

void CxStatic::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  update();
}

void CxStatic::paintEvent(QPaintEvent*) {
  const QRect rc = rect();
  QPainter target(this);
  target.setBackground(QBrush(ColorFromRef(m_crFill)));
  {
    CMemoryDC dc(&target, m_bSeeThrough, rc);
    QPainter& p = dc.Painter();

    if (m_bShowBitmap) {
      // Stretched from all but the last row and column of the bitmap, as the control always did.
      const QRect source(0, 0, m_hShownBitmap.width() - 1, m_hShownBitmap.height() - 1);
      // A 32x16 bitmap gives a 31x15 source; one that is a single pixel wide or high gives an
      // empty source and nothing is drawn.
      if (!source.isEmpty()) {
        p.save();
        p.setCompositionMode(QPainter::CompositionMode_Source);
        p.setRenderHint(QPainter::SmoothPixmapTransform, false);
        p.drawImage(rc, m_hShownBitmap, source);
        p.restore();
      }
      // A bitmap takes the place of what lies under the control, so SetText need not repaint the
      // parent from now on.
      m_bSeeThrough = FALSE;
    } else if (!m_bSeeThrough) {
      p.fillRect(rc, m_pFillBrush);
    }

    p.setFont(m_fontCaption);
    p.setPen(ColorFromRef(m_crCaption));
    p.setBackgroundMode(Qt::TransparentMode);
    if (m_bSeeThrough) p.setBrush(Qt::NoBrush);

    uint32_t flags = 0;
    if (m_dwDesignStyle & SS_RIGHT) flags |= DT_RIGHT;
    if (m_dwDesignStyle & SS_CENTER) flags |= DT_CENTER;
    if (m_dwDesignStyle & SS_NOPREFIX) flags |= DT_NOPREFIX;
    if (m_dwDesignStyle & SS_ELLIPSISMASK) {
      flags |= DT_WORD_ELLIPSIS;
      if (m_dwDesignStyle & SS_ENDELLIPSIS) flags |= DT_END_ELLIPSIS;
      if (m_dwDesignStyle & SS_PATHELLIPSIS) flags |= DT_PATH_ELLIPSIS;
    }
    if (m_sCaption.contains(u'\t')) flags |= DT_EXPANDTABS;

    const QFontMetrics metrics(m_fontCaption, this);
    const QStringList lines =
        m_bWrapLines ? WrapLines(m_sCaption, rc.width(), metrics) : QStringList{m_sCaption};

    const int t = metrics.height();
    const int spare = rc.height() - static_cast<int>(lines.size()) * t;
    // Two lines of 16 in a height of 50 leave 18 and start at 9. Too many lines make spare
    // negative, so the block overflows evenly at top and bottom.
    const int top = (m_dwDesignStyle & SS_CENTERIMAGE) ? spare / 2 : rc.top();

    m_lastLines.clear();
    for (qsizetype i = 0; i < lines.size(); ++i) {
      const int y = top + static_cast<int>(i) * t;
      // The box runs to the bottom of the control, not for one line; bottom() is the last row
      // inside, hence the + 1. A line starting below gets height 0, and DrawTextDT returns at
      // once.
      const QRect line(rc.left(), y, rc.width(), std::max(0, rc.bottom() + 1 - y));
      if (m_bEmboss) {
        p.setPen(ColorFromRef(m_crEmboss));
        DrawTextDT(p, lines[i], line.adjusted(0, 1, 0, 0), flags);
        p.setPen(ColorFromRef(m_crCaption));
      }
      DrawTextDT(p, lines[i], line, flags);
      m_lastLines.append({lines[i], line});
    }
  }
}

void CxStatic::dragEnterEvent(QDragEnterEvent* event) {
  if (event->mimeData()->hasUrls()) event->acceptProposedAction();
}

void CxStatic::dropEvent(QDropEvent* event) {
  event->acceptProposedAction();  // the drop is over whatever it held
  const QList<QUrl> urls = event->mimeData()->urls();
  if (urls.size() != 1 || !urls[0].isLocalFile()) return;
  // The name goes through a MAX_PATH buffer: longer names lose their end.
  const QString name = urls[0].toLocalFile().left(MAX_PATH - 1);
  // The cut comes before this test, so a name that loses its .bmp ending is ignored. Case does not
  // matter: picture.BMP passes.
  const qsizetype dot = name.lastIndexOf(u'.');
  if (dot < 0 || name.mid(dot).compare(u".bmp", Qt::CaseInsensitive) != 0) return;
  m_nBitmapRes = -1;
  m_sBitmapPath = name;
  QImage bitmap;
  if (!bitmap.load(name, "BMP")) {
    DbgOut(DBG_UI, DBG_ERR, "CxStatic::OnDropFiles", __LINE__, 0, L"%s not loaded",
           name.toStdWString().c_str());
    return;
  }
  // Shown with its own colours, without the Map3DColors step of SetBitmap.
  ShowBitmap(bitmap);
}
