/*
 * Swaps one font family for another throughout a widget tree, in the fonts that labels and buttons
 * keep for their captions as well as in fonts set on the widgets themselves.
 */
#include "controls/font_face.h"

#include <QFont>

#include "controls/gdip_button.h"
#include "controls/xstatic.h"
#include "win_ui.h"

namespace zelnor::pc {

void ChangeFontFace(QWidget& root, const QString& from, const QString& to) {
  if (from == to) return;
  QList<QWidget*> widgets = root.findChildren<QWidget*>();
  // findChildren leaves out the widget it is called on, so the root is added here.
  widgets.prepend(&root);
  for (QWidget* w : widgets) {
    if (auto* label = qobject_cast<CxStatic*>(w); label && label->m_fontCaption.family() == from) {
      label->m_fontCaption.setFamily(to);
      label->update();
    }
    if (auto* button = qobject_cast<CGdipButton*>(w);
        button && QString::fromUtf16(button->m_lfCaption.lfFaceName) == from) {
      // The LOGFONT changes first, because the QFont is built from it.
      SetLogFontFace(button->m_lfCaption, to);
      button->m_fontCaption = FontFromLogFont(button->m_lfCaption);
    }
    // A button paints its caption in its widget font, set with its caption font.
    if (w->testAttribute(Qt::WA_SetFont) && w->font().family() == from) {
      QFont font = w->font();
      font.setFamily(to);
      w->setFont(font);
    }
  }
}

}  // namespace zelnor::pc
