/*
 * Shows wrapped read-only text and keeps the window text exactly as it was set, apart from the
 * copy given to the editor. Lines are broken only in SetWrapText, using the font and viewport
 * width of that moment, so call it again after either changes.
 */
#include "controls/auto_wrap_edit.h"

#include <QFontMetrics>
#include <QPalette>

#include "controls/line_wrap.h"
#include "text/string_table.h"

using namespace zelnor::pc;

CAutoWrapEdit::CAutoWrapEdit(QWidget* parent) : QPlainTextEdit(parent) { setReadOnly(true); }

CAutoWrapEdit::~CAutoWrapEdit() = default;

BOOL CAutoWrapEdit::SetEditFont(const QString&, int, int) {
  m_lfEdit = LOGFONT{};
  m_lfEdit.lfHeight = 15;
  m_lfEdit.lfWeight = FW_SEMIBOLD;
  SetLogFontFace(m_lfEdit, AppFontFace());
  m_fontEdit = FontFromLogFont(m_lfEdit);
  m_bHasFontEdit = true;
  setFont(m_fontEdit);
  return TRUE;
}

void CAutoWrapEdit::SetWrapText(const QString& text) {
  ApplyColors();
  const int limit = viewport()->width() - 20;
  const QFontMetrics metrics(m_bHasFontEdit ? m_fontEdit : font(), this);
  QString shown;
  for (const QString& line : WrapLines(text, limit, metrics)) {
    if (!line.startsWith(u'-')) shown += QStringLiteral("  ");
    shown += line;
    shown += QStringLiteral("\r\n");
  }
  SetWindowText(this, shown);
}

void CAutoWrapEdit::SetWindowTextOf(const QString& text) {
  m_sWindowText = text;
  QString plain = text;
  // Pairs go first; otherwise the CR replacement below would turn each CR LF into two breaks.
  plain.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
  plain.replace(u'\r', u'\n');
  setPlainText(plain);
}

void CAutoWrapEdit::ApplyColors() {
  QPalette pal = palette();
  const QColor text = ColorFromRef(m_crEditText);
  // A brush set by the owner wins over the background colour.
  const QBrush back = m_brEditBack.style() == Qt::NoBrush ? QBrush(ColorFromRef(m_crEditBack))
                                                         : m_brEditBack;
  // Setting the palette schedules a repaint, and paintEvent calls this method, so without the
  // early return painting would keep triggering itself.
  if (pal.color(QPalette::Text) == text && pal.brush(QPalette::Base) == back) return;
  pal.setColor(QPalette::Text, text);
  pal.setBrush(QPalette::Base, back);
  setPalette(pal);
}

void CAutoWrapEdit::paintEvent(QPaintEvent* event) {
  ApplyColors();
  QPlainTextEdit::paintEvent(event);
}
