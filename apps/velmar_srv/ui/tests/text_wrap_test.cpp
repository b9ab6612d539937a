// How the server's texts break into lines: between Japanese phrases and Korean words, never
// leaving a last character alone, Latin text as Qt breaks it; and a wrapped static's lines
// drawn that way, apart by its face's line height.
#include <QFontMetricsF>
#include <QImage>
#include <QPainter>
#include <QTextLayout>
#include <QtMath>

#include <gtest/gtest.h>

#include <ostream>
#include <vector>

#include "srv_statics.h"
#include "srv_text_wrap.h"

namespace {

QFont Face(const char* family, int pixels) {
  QFont font{QString::fromUtf8(family)};
  font.setPixelSize(pixels);
  font.setWeight(QFont::Bold);
  return font;
}

struct WrapCase {
  const char* name;
  const char* family;
  const char* text;
  const char* roomOf;  // the room is as wide as this text
  std::vector<const char*> lines;
};

void PrintTo(const WrapCase& c, std::ostream* os) { *os << c.name; }

class WrapLines : public ::testing::TestWithParam<WrapCase> {};

TEST_P(WrapLines, BreakBetweenWords) {
  const WrapCase& c = GetParam();
  const QFont font = Face(c.family, 15);
  const int room = qCeil(QFontMetricsF(font).horizontalAdvance(QString::fromUtf8(c.roomOf)));
  QStringList expected;
  for (const char* line : c.lines) expected << QString::fromUtf8(line);
  EXPECT_EQ(SrvWrapLines(QString::fromUtf8(c.text), font, room), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WrapLines,
    ::testing::Values(
        // Qt would leave "い。" alone on the second line.
        WrapCase{"JapaneseBetweenPhrases", "VL PGothic", "接続コードを入力してください。", "接続コードを入力してくださ",
                 {"接続コードを", "入力してください。"}},
        // Qt would break "オ" / "ン".
        WrapCase{"KatakanaWordWhole", "VL PGothic",
                 "タブレットの接続中にマウスカーソルがちらつく場合はオンにしてください。",
                 "タブレットの接続中にマウスカーソルがちらつく場合はオ",
                 {"タブレットの接続中にマウスカーソルがちらつく場合は", "オンにしてください。"}},
        WrapCase{"AfterPunctuation", "VL PGothic", "から接続の要求があります。接続を許可しますか？",
                 "から接続の要求があります。接", {"から接続の要求があります。", "接続を許可しますか？"}},
        WrapCase{"KoreanAtSpaces", "NanumGothic", "태블릿이 연결된 동안 마우스 커서가 깜박이면 켜세요.",
                 "태블릿이 연결된 동안 마우스 커", {"태블릿이 연결된 동안 마우스", "커서가 깜박이면 켜세요."}},
        // Wider than the room, a word breaks where Qt allows, but not before its last letter.
        WrapCase{"LongKatakanaWord", "VL PGothic", "マウスカーソル", "マウスカーソ", {"マウスカー", "ソル"}},
        WrapCase{"LongKoreanWord", "NanumGothic", "가나다라마바사", "가나다라", {"가나다라", "마바사"}},
        // Qt's word wrap leaves it wider than the room.
        WrapCase{"LatinWordAlone", "NanumGothic", "a abcdefghij", "abc", {"a", "abcdefghij"}},
        WrapCase{"LineFeeds", "NanumGothic", "A\n\nB C", "A", {"A", "", "B", "C"}}),
    [](const auto& info) { return std::string(info.param.name); });

// Latin text in the room Qt's word wrap would give it, at widths from narrow to wide.
TEST(WrapLines, LatinAsQtBreaksIt) {
  const QFont font = Face("NanumGothic", 13);
  const QString text = QStringLiteral(
      "Turn this on if the mouse-cursor flickers while a tablet is connected (see C:/Program Files/x).");
  for (int room = 40; room < 500; room += 7) {
    SCOPED_TRACE(room);
    QTextLayout layout(text, font);
    QTextOption option;
    option.setWrapMode(QTextOption::WordWrap);
    layout.setTextOption(option);
    QStringList qt;
    layout.beginLayout();
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
      line.setLineWidth(room);
      qt << text.mid(line.textStart(), line.textLength()).trimmed();
    }
    layout.endLayout();
    EXPECT_EQ(SrvWrapLines(text, font, room), qt);
  }
}

// The rows of `image` with anything darker than the background, as runs: [first, last].
std::vector<std::pair<int, int>> InkBands(const QImage& image) {
  std::vector<std::pair<int, int>> bands;
  for (int y = 0; y < image.height(); ++y) {
    bool ink = false;
    for (int x = 0; x < image.width() && !ink; ++x) ink = qGray(image.pixel(x, y)) < 160;
    if (!ink) continue;
    if (!bands.empty() && bands.back().second == y - 1) {
      bands.back().second = y;
    } else {
      bands.push_back({y, y});
    }
  }
  return bands;
}

// A wrapped static draws the lines it gives, with white rows between them: VL PGothic's
// typographic height is a bare em, at which its kanji would touch.
class White : public QWidget {
 protected:
  void paintEvent(QPaintEvent*) override { QPainter(this).fillRect(rect(), Qt::white); }
};

TEST(TransparentStatic, WrappedLinesAreDrawnApart) {
  White parent;
  parent.resize(220, 60);
  auto* label = new CTransparentStatic(&parent);
  label->setGeometry(10, 5, 200, 50);
  label->setWordWrap(true);
  label->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  label->setFont(Face("VL PGothic", 15));
  label->SetTextColor(0x000000);
  label->SetWindowText(QString::fromUtf8("接続コードを入力してください。"));
  parent.show();
  EXPECT_EQ(label->Lines(), (QStringList{QString::fromUtf8("接続コードを"), QString::fromUtf8("入力してください。")}));
  const auto bands = InkBands(parent.grab(label->geometry()).toImage());
  ASSERT_EQ(bands.size(), 2u);
  EXPECT_GE(bands[1].first - bands[0].second - 1, 3) << "blank rows between the lines";
  // Centred as a block.
  EXPECT_LE(std::abs(bands[0].first - (50 - bands[1].second - 1)), 2);
}

}  // namespace
