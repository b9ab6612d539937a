// The program's one message and confirmation box: a modal skinned popup with a message and
// one or two buttons captioned from the string table. GUI thread only.
#pragma once

#include <QRegion>
#include <QString>

#include "controls/gdip_button.h"
#include "controls/image_wnd.h"
#include "controls/xstatic.h"
#include "skin/dialog_sk.h"
#include "win_ui.h"

class QPainter;

// Button sets of ShowPopup.
constexpr int POPUP_TYPE_ONE_BUTTON = 0;     // "T00001", centred
constexpr int POPUP_TYPE_OK_CANCEL = 1;      // "T00001" and "T00002"
constexpr int POPUP_TYPE_YES_NO = 4;         // "T00003" and "T00004"
constexpr int POPUP_TYPE_NO_BUTTONS = static_cast<int>(0xC0000000u);

// The look the popup shares with the updater: the window's region, a rectangle from (0, 0) to
// (right, bottom) with corner ellipses of 9 x 9 as GDI makes it (right and bottom exclusive),
// and a caption button on the images 172 and 171 (pressed).
QRegion PopupWindowRegion(int right, int bottom);
void SetUpPopupButton(CGdipButton& button, const QString& caption);
// A window's title on the popups' band (PNG 176): in white, right of the band's tile and up to
// `right`, shortened with "..." where it does not fit.
void DrawPopupTitle(QPainter& p, const QString& title, int right);
// Moves `popup`, sized, onto the screen centred on its owner: its parent's window, or the main
// window when it has no parent. With the owner hidden (the program in the tray), or none yet,
// it goes to the middle of the owner's screen, or of the primary screen.
void PlacePopup(QWidget& popup);

class CSelectPopupDlg : public CDialogSK {
  Q_OBJECT

 public:
  explicit CSelectPopupDlg(QWidget* parent);
  ~CSelectPopupDlg() override;

  // Shows `message` modally with button set `type`; 1 (IDOK) after the first button, 2
  // (IDCANCEL) after the second.
  virtual int ShowPopup(const QString& message, int type, BOOL topMost);
  void OnBnClickedButtonOk();
  void OnBnClickedButtonCancel();

  void DoDataExchange() override;
  BOOL OnInitDialog() override;

  int m_nPopupType = POPUP_TYPE_NO_BUTTONS;
  BOOL m_bTopMost = FALSE;
  CGdipButton m_btnOk;
  CGdipButton m_btnCancel;
  CImageWnd m_imgBody;
  CImageWnd m_imgBottom;
  QString m_sMessage;
  QString m_sOkCaption;
  QString m_sCancelCaption;
  CxStatic m_stcMessage;
};
