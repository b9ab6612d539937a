// One panel with every control, saved for a person to look at.
#include <QPainter>

#include <gtest/gtest.h>

#include "controls/auto_wrap_edit.h"
#include "controls/gdip_button.h"
#include "controls/image_wnd.h"
#include "controls/xstatic.h"
#include "screenshot.h"
#include "win_ui.h"

using namespace zelnor::pc;

namespace {

// Paints a coloured ground, so that see-through text and transparent picture parts can be told
// from a white or grey box.
class Panel : public QWidget {
 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.fillRect(rect(), QColor(0xDD, 0xE4, 0xEC));
    p.fillRect(QRect(0, 0, width(), 37), QColor(0x2B, 0x3A, 0x4A));  // the drag band
  }
};

// Asserts only that the picture was saved; whether the controls look right is left to the person
// who reads the checklist beside it.
TEST(ControlsScreenshot, PanelWithEveryControl) {
  Panel panel;
  panel.resize(420, 330);
  panel.show();

  auto* title = new CxStatic(&panel);
  SetWindowStyle(title, SS_LEFT);
  title->setGeometry(12, 50, 260, 24);
  // Style and place are set before this call, which takes over the style found at that moment;
  // font, colours and text follow it.
  title->PreSubclassWindow();
  title->SetTextFont(QStringLiteral(u"나눔고딕"), 18, 600);
  title->m_crCaption = 0x474747;
  title->m_bEmboss = TRUE;
  title->m_crEmboss = 0xFFFFFF;
  title->m_bSeeThrough = TRUE;
  title->SetText(QStringLiteral(u"연결된 장치 Connected device"));

  auto* wrapped = new CxStatic(&panel);
  SetWindowStyle(wrapped, SS_CENTER | SS_CENTERIMAGE);
  wrapped->setGeometry(12, 80, 180, 80);
  wrapped->PreSubclassWindow();
  wrapped->SetBkColor(0xF7F7F7);
  wrapped->SetText("A centred text that wraps to several lines in this label");

  auto* picture = new CxStatic(&panel);
  picture->setGeometry(210, 80, 200, 100);
  picture->PreSubclassWindow();
  picture->SetBitmap(61001);
  picture->m_crCaption = 0xFFFFFF;
  picture->SetText("over the bitmap");

  auto* toggle = new CGdipButton(&panel);
  toggle->move(12, 175);
  toggle->SetImages(61001);
  toggle->m_pImgAlternate = std::make_unique<CGdiPlusBitmapResource>();
  toggle->m_pImgAlternate->Load(61002);
  // Toggle and checked together select the alternate image: the checklist expects this button
  // green, while the plain one, with the same 61001 as its normal image, is red.
  toggle->m_bToggle = TRUE;
  toggle->m_bChecked = TRUE;
  toggle->m_nCaptionFormat = DT_CENTER;
  toggle->SetButtonFont(13, TRUE);
  SetWindowText(toggle, "On");

  auto* plain = new CGdipButton(&panel);
  plain->move(60, 175);
  plain->SetImages(61001);
  plain->m_nCaptionFormat = DT_CENTER;
  plain->SetButtonFont(13, FALSE);
  SetWindowText(plain, "Off");

  auto* image = new CImageWnd;
  // The 1 × 1 size is only a start, since SetImage resizes the control to its picture.
  image->Create(QRect(110, 175, 1, 1), &panel);
  image->SetImage(61010);

  auto* notes = new CAutoWrapEdit(&panel);
  notes->setGeometry(12, 210, 396, 110);
  notes->SetEditFont();
  notes->m_crEditText = MakeColorRef(51, 51, 51);
  notes->m_crEditBack = MakeColorRef(242, 244, 245);
  // Made from the colour just set, so the two must be changed together and in this order.
  notes->m_brEditBack = QBrush(ColorFromRef(notes->m_crEditBack));
  notes->show();
  notes->SetWrapText("- The tablet list refreshes by itself\nThe picture stays sharp when the "
                     "display changes and the sound follows the tablet that shows it");

  // Children added to a parent that is already visible stay hidden until shown. The image window
  // is not in the list because Create makes it visible, and the notes were shown above.
  for (QWidget* w : {static_cast<QWidget*>(title), static_cast<QWidget*>(wrapped),
                     static_cast<QWidget*>(picture), static_cast<QWidget*>(toggle),
                     static_cast<QWidget*>(plain)})
    w->show();
  // Renders the panel and its children straight to a picture, so no window on the screen has to be
  // captured.
  const QImage shot = panel.grab().toImage();
  ASSERT_TRUE(shot.save(QString::fromStdString(zelnor_test::ScreenshotPath("controls_panel.png"))));
  // Reached only when the picture was saved, because a failed ASSERT leaves the test; keep the
  // text in step with the controls built above.
  zelnor_test::WriteChecklist(
      "controls_panel.png",
      "- Dark band at the top, light blue-grey panel below.\n"
      "- \"연결된 장치 Connected device\" in dark grey with a white copy one pixel lower, on the "
      "panel colour (no box behind it).\n"
      "- A near-white box with centred lines, the block centred vertically.\n"
      "- At the right a red-green gradient picture, 200 x 100, no blue edge, with white text "
      "\"over the bitmap\" at its top-left.\n"
      "- Two 40 x 20 buttons: green \"On\" with white caption over a dark shadow, red \"Off\" in "
      "grey; then a black square whose right half is transparent (panel colour).\n"
      "- A text box on RGB(242, 244, 245): the first line starts with \"-\", the other lines "
      "are indented by two spaces and wrapped inside the box.\n");
}

}  // namespace
