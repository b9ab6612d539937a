#include "controls/line_wrap.h"

#include "win_ui.h"

namespace zelnor::pc {

namespace {

// Marks that never start a line of Japanese text: the full stop and comma (ideographic and
// fullwidth) and the closing brackets.
bool NeverStartsALine(QChar c) {
  static const QString kMarks = QStringLiteral(u"。、，．」』）〕］｝〉》】");
  return kMarks.contains(c);
}

}  // namespace

QStringList WrapLines(QString text, int maxWidth, const QFontMetrics& metrics) {
  QStringList lines;
  qsizetype n = 1;
  while (n <= text.size()) {
    const QChar c = text[n - 1];
    if (c == u'\r' || c == u'\n') {
      lines << text.left(n - 1);
      text.remove(0, n);
      n = 1;
    } else if (metrics.horizontalAdvance(text.left(n)) <= maxWidth) {
      ++n;
    } else {
      qsizetype fit = n - 1;
      // Never split a surrogate pair.
      if (fit > 0 && text[fit - 1].isHighSurrogate()) --fit;
      const QString part = text.left(fit);
      const qsizetype space = part.lastIndexOf(u' ');
      if (space >= 0 && !part.endsWith(u' ')) {
        lines << part.left(space);
        text.remove(0, space + 1);
      } else if (fit == 0) {
        const qsizetype one = (text.size() > 1 && text[0].isHighSurrogate()) ? 2 : 1;
        lines << text.left(one);
        text.remove(0, one);
      } else {
        // A mark that would start the next line takes the character before it along.
        qsizetype cut = fit;
        while (NeverStartsALine(text[cut])) {
          qsizetype back = cut - 1;
          if (back > 0 && text[back].isLowSurrogate()) --back;
          if (back == 0) break;
          cut = back;
        }
        if (NeverStartsALine(text[cut])) {
          // Only marks follow the line's first character: they stay at the end of this line.
          cut = fit;
          while (cut < text.size() && NeverStartsALine(text[cut])) ++cut;
        }
        lines << text.left(cut);
        text.remove(0, cut);
      }
      n = 1;
    }
  }
  if (!text.isEmpty()) lines << text;
  return lines;
}

int QtTextFlags(uint32_t dtFlags) {
  int flags = 0;
  if (dtFlags & DT_CENTER) {
    flags |= Qt::AlignHCenter;
  } else if (dtFlags & DT_RIGHT) {
    flags |= Qt::AlignRight;
  } else {
    flags |= Qt::AlignLeft;
  }
  if (dtFlags & DT_SINGLELINE) {
    flags |= Qt::TextSingleLine;
    flags |= (dtFlags & DT_VCENTER) ? Qt::AlignVCenter : Qt::AlignTop;
  } else {
    flags |= Qt::AlignTop;
  }
  if (!(dtFlags & DT_NOPREFIX)) flags |= Qt::TextShowMnemonic;
  if (dtFlags & DT_EXPANDTABS) flags |= Qt::TextExpandTabs;
  return flags;
}

void DrawTextDT(QPainter& painter, const QString& text, const QRect& rect, uint32_t dtFlags) {
  if (rect.width() <= 0 || rect.height() <= 0 || text.isEmpty()) return;
  QString shown = text;
  if (dtFlags & (DT_END_ELLIPSIS | DT_PATH_ELLIPSIS | DT_WORD_ELLIPSIS)) {
    const Qt::TextElideMode mode = (dtFlags & DT_PATH_ELLIPSIS) ? Qt::ElideMiddle : Qt::ElideRight;
    QStringList out;
    for (const QString& line : text.split(u'\n'))
      out << painter.fontMetrics().elidedText(line, mode, rect.width());
    shown = out.join(u'\n');
  }
  painter.save();
  painter.setClipRect(rect, Qt::IntersectClip);
  painter.drawText(rect, QtTextFlags(dtFlags), shown);
  painter.restore();
}

}  // namespace zelnor::pc
