#include "srv_text_wrap.h"

#include <QFontMetrics>
#include <QFontMetricsF>
#include <QHash>
#include <QRawFont>
#include <QTextBoundaryFinder>
#include <QtEndian>

#include <algorithm>
#include <cmath>
#include <vector>

namespace {

enum class Kind { kOther, kSpace, kHiragana, kKatakana, kKanji, kHangul, kOpen, kClose };

bool IsClose(char32_t c) {
  static const QString kMarks = QStringLiteral(u"、。，．・：；！？」』）〕］｝〉》】〙〗…‥");
  return c < 0x10000 && kMarks.contains(QChar(static_cast<char16_t>(c)));
}

bool IsOpen(char32_t c) {
  static const QString kMarks = QStringLiteral(u"「『（〔［｛〈《【〘〖");
  return c < 0x10000 && kMarks.contains(QChar(static_cast<char16_t>(c)));
}

Kind KindOf(char32_t c) {
  if (c == u' ' || c == u'\t' || c == 0x3000) return Kind::kSpace;
  if (IsClose(c)) return Kind::kClose;
  if (IsOpen(c)) return Kind::kOpen;
  if (c >= 0x3041 && c <= 0x309F) return Kind::kHiragana;
  // The prolonged sound mark and the small forms belong to the run they follow.
  if ((c >= 0x30A0 && c <= 0x30FF) || (c >= 0x31F0 && c <= 0x31FF) || (c >= 0xFF66 && c <= 0xFF9F)) {
    return Kind::kKatakana;
  }
  if ((c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0xF900 && c <= 0xFAFF) ||
      c == 0x3005 || c == 0x3006 || (c >= 0x20000 && c <= 0x3FFFF)) {
    return Kind::kKanji;
  }
  if ((c >= 0xAC00 && c <= 0xD7AF) || (c >= 0x1100 && c <= 0x11FF) || (c >= 0x3130 && c <= 0x318F)) {
    return Kind::kHangul;
  }
  return Kind::kOther;
}

bool IsJapanese(Kind k) { return k == Kind::kHiragana || k == Kind::kKatakana || k == Kind::kKanji; }

char32_t CodePointBefore(const QString& s, qsizetype at) {
  const QChar low = s.at(at - 1);
  if (low.isLowSurrogate() && at >= 2 && s.at(at - 2).isHighSurrogate()) {
    return QChar::surrogateToUcs4(s.at(at - 2), low);
  }
  return low.unicode();
}

char32_t CodePointAt(const QString& s, qsizetype at) {
  const QChar high = s.at(at);
  if (high.isHighSurrogate() && at + 1 < s.size() && s.at(at + 1).isLowSurrogate()) {
    return QChar::surrogateToUcs4(high, s.at(at + 1));
  }
  return high.unicode();
}

// Whether Qt's break between `a` and `b` falls between words. Korean breaks only after a
// space; Japanese after punctuation, before an opening bracket, and where a phrase's kana end
// and a word of kanji, katakana or Latin starts. Elsewhere Qt's break stands.
bool BetweenWords(char32_t a, char32_t b) {
  const Kind ka = KindOf(a);
  const Kind kb = KindOf(b);
  if (ka == Kind::kSpace) return true;
  if (ka == Kind::kHangul || kb == Kind::kHangul) return false;
  if (!IsJapanese(ka) && !IsJapanese(kb)) return true;
  if (ka == Kind::kClose || kb == Kind::kOpen) return true;
  return ka == Kind::kHiragana && (kb == Kind::kKanji || kb == Kind::kKatakana || kb == Kind::kOther);
}

// One CJK character, maybe with closing marks and spaces after it: too little for a line.
bool IsLone(const QString& s, qsizetype from) {
  int characters = 0;
  bool cjk = false;
  for (qsizetype i = from; i < s.size(); ++i) {
    const char32_t c = CodePointAt(s, i);
    if (c >= 0x10000) ++i;
    const Kind k = KindOf(c);
    if (k == Kind::kSpace || k == Kind::kClose) continue;
    if (++characters > 1) return false;
    cjk = IsJapanese(k) || k == Kind::kHangul;
  }
  return characters == 1 && cjk;
}

QString Trimmed(const QString& s, qsizetype from, qsizetype to) {
  while (to > from && KindOf(s.at(to - 1).unicode()) == Kind::kSpace) --to;
  return s.mid(from, to - from);
}

void WrapParagraph(const QString& text, const QFontMetricsF& metrics, int width, QStringList* lines) {
  // Qt's break opportunities, and the ones of them between words.
  std::vector<qsizetype> qt;
  std::vector<qsizetype> words;
  QTextBoundaryFinder finder(QTextBoundaryFinder::Line, text);
  for (qsizetype at = finder.toNextBoundary(); at > 0; at = finder.toNextBoundary()) {
    qt.push_back(at);
    if (at == text.size() || BetweenWords(CodePointBefore(text, at), CodePointAt(text, at))) words.push_back(at);
  }
  // As Qt measures a line: a last glyph's ink past its advance counts.
  const auto fits = [&](qsizetype from, qsizetype to) {
    const QString line = Trimmed(text, from, to);
    const qreal overhang = line.isEmpty() ? 0 : std::max<qreal>(0, -metrics.rightBearing(line.back()));
    return metrics.horizontalAdvance(line) + overhang <= width;
  };
  // The furthest break of `breaks` after `from` that fits, not leaving a lone character
  // behind; 0 when none fits.
  const auto furthest = [&](const std::vector<qsizetype>& breaks, qsizetype from, qsizetype limit) {
    auto it = std::upper_bound(breaks.begin(), breaks.end(), from);
    qsizetype best = 0;
    qsizetype before = 0;
    for (; it != breaks.end() && *it <= limit && fits(from, *it); ++it) {
      before = best;
      best = *it;
    }
    if (best != 0 && best < text.size() && before != 0 && IsLone(text, best)) return before;
    return best;
  };
  qsizetype start = 0;
  while (start < text.size()) {
    qsizetype end = furthest(words, start, text.size());
    if (end == 0) {
      // The first word alone is too wide: it breaks where Qt would break it.
      const qsizetype word = *std::upper_bound(words.begin(), words.end(), start);
      end = furthest(qt, start, word);
      if (end == 0) end = *std::upper_bound(qt.begin(), qt.end(), start);
    }
    lines->append(Trimmed(text, start, end));
    start = end;
  }
}

}  // namespace

QStringList SrvWrapLines(const QString& text, const QFont& font, int width) {
  const QFontMetricsF metrics(font);
  QStringList lines;
  for (const QString& paragraph : text.split(QLatin1Char('\n'))) {
    if (paragraph.isEmpty()) {
      lines.append(QString());
      continue;
    }
    WrapParagraph(paragraph, metrics, width, &lines);
  }
  return lines;
}

int SrvLinePitch(const QFont& font) {
  static QHash<QString, int> known;
  const QString key = font.key();
  if (auto it = known.constFind(key); it != known.constEnd()) return *it;
  int pitch = QFontMetrics(font).lineSpacing();
  const QRawFont raw = QRawFont::fromFont(font);
  const QByteArray hhea = raw.isValid() ? raw.fontTable("hhea") : QByteArray();
  if (hhea.size() >= 10 && raw.unitsPerEm() > 0) {
    const auto* bytes = reinterpret_cast<const uchar*>(hhea.constData());
    const int ascender = qFromBigEndian<qint16>(bytes + 4);
    const int descender = qFromBigEndian<qint16>(bytes + 6);
    const int gap = qFromBigEndian<qint16>(bytes + 8);
    const double units = ascender - descender + std::max(gap, 0);
    pitch = std::max(pitch, static_cast<int>(std::lround(units * raw.pixelSize() / raw.unitsPerEm())));
  }
  known.insert(key, pitch);
  return pitch;
}

QSize SrvLinesSize(const QStringList& lines, const QFont& font) {
  if (lines.isEmpty()) return {};
  const QFontMetricsF metrics(font);
  qreal widest = 0;
  for (const QString& line : lines) widest = std::max(widest, metrics.horizontalAdvance(line));
  return {static_cast<int>(std::ceil(widest)),
          QFontMetrics(font).height() + static_cast<int>(lines.size() - 1) * SrvLinePitch(font)};
}
