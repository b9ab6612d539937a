/*
 * Holds the current face and language of the windows' fonts and turns the heights the windows use
 * into Qt pixel sizes. Both values sit in function-local statics that start as Korean.
 * SetSrvFontLanguage replaces them and then walks the existing widgets, while fonts made later
 * pick up the new face through SrvFontFace. The statics have no lock, so calls belong on the GUI
 * thread.
 */
#include "srv_ui.h"

#include <QApplication>
#include <QFontMetricsF>
#include <QGuiApplication>
#include <QScreen>
#include <QWidget>

#include <cmath>
#include <mutex>

#include "shell/language_face.h"
#include "shell/qt_language.h"
#include "srv_options.h"
#include "srv_text_util.h"

namespace {

void MapFaces() {
  static std::once_flag once;
  std::call_once(once, [] { QFont::insertSubstitution(QStringLiteral("Arial"), QStringLiteral("Liberation Sans")); });
}

QString& CurrentFace() {
  static QString face = LanguageFontFace(UiLanguage::kKorean);
  return face;
}

uint32_t& CurrentLanguage() {
  static uint32_t language = VELMAR_LANGUAGE_KOREAN;
  return language;
}

}  // namespace

QString SrvFontFace() { return CurrentFace(); }

uint32_t SrvFontLanguage() { return CurrentLanguage(); }

void SetSrvFontLanguage(uint32_t language) {
  const UiLanguage ui = language == VELMAR_LANGUAGE_JAPANESE ? UiLanguage::kJapanese
                        : language == VELMAR_LANGUAGE_KOREAN ? UiLanguage::kKorean
                                                             : UiLanguage::kEnglish;
  UseQtLanguage(ui);
  CurrentLanguage() = language;
  const QString face = LanguageFontFace(ui);
  // Copied before the next line overwrites it: the loop below recognises the widgets to change by
  // this old family.
  const QString previous = CurrentFace();
  CurrentFace() = face;
  if (face == previous) return;
  // Widgets that were not given a font of their own follow their parent's.
  for (QWidget* widget : QApplication::allWidgets()) {
    if (!widget->testAttribute(Qt::WA_SetFont) || widget->font().family() != previous) continue;
    QFont font = widget->font();
    font.setFamily(face);
    widget->setFont(font);
  }
}

void SetEnabledColor(QPalette& palette, QPalette::ColorRole role, const QColor& color) {
  palette.setColor(QPalette::Active, role, color);
  palette.setColor(QPalette::Inactive, role, color);
  palette.setColor(QPalette::Disabled, role, ColorFromRef(kSrvDisabledText));
}

QString SrvPopupText(const QString& text) {
  return QString::fromStdU16String(ConvertLineBreaks(text.toStdU16String()));
}

QFont SrvFont(const QString& face, int height, int weight) {
  MapFaces();
  QFont font(face);
  font.setWeight(static_cast<QFont::Weight>(qBound(100, weight, 900)));
  // A height of 0 takes neither branch and leaves Qt's default size.
  if (height < 0) {
    font.setPixelSize(-height);
  } else if (height > 0) {
    // A cell height: scale the character height by the face's own em-to-cell ratio.
    QFont probe = font;
    probe.setPixelSize(100);
    const QFontMetricsF m(probe);
    const qreal cell = m.ascent() + m.descent();
    // If the face measures 115 at 100 pixels, a cell of 15 gives 15 * 100 / 115 = 13.04, so 13
    // pixels; qMax keeps tiny heights at 1, as Qt rejects a pixel size of 0.
    font.setPixelSize(qMax(1, qRound(height * (cell > 0 ? 100.0 / cell : 1.0))));
  }
  return font;
}

int SrvFontHeightForPoints(int points) {
  const QScreen* screen = QGuiApplication::primaryScreen();
  // Without a screen 96 is assumed: 9 points then give -(9 * 96 / 72) = -12.
  const long dpi = std::lround(screen ? screen->logicalDotsPerInchY() : 96.0);
  // MulDiv rounds halves away from zero.
  return -static_cast<int>(std::lround(static_cast<double>(points) * dpi / 72.0));
}
