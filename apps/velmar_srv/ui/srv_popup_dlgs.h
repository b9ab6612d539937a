// The modal popups, one class per use. The caller sets the public members (texts of the
// language table as they stand: the popup makes their line breaks), then DoModal gives IDOK or
// IDCANCEL (the question also kChoiceClosedFromOutside). Enter, Esc and Alt+F4 do not end
// them: only their buttons or a message from outside do. GUI thread; PostMessage from any.
#pragma once

#include <QString>

#include "srv_popup_window.h"
#include "srv_post.h"

class CSrvModalPopup : public CSrvPopupWindow, public SrvWindowPoster {
  Q_OBJECT

 public:
  // How the message is made of m_strPrefix and m_strMessage.
  enum Join { kMessageOnly, kPrefixSpace, kPrefixNoSpace };
  struct Layout {
    SrvPopupLook look;
    QRect title;           // none when empty
    QRect message;
    Qt::Alignment messageAlign;
    Join join;
    QRect ok;
    QRect cancel;          // none when empty
    QRect closeBox;        // a close box that gives IDOK; none when empty
    unsigned skins[3];     // buttons: normal, pressed, hover
    const char* windowText;
  };

  int DoModal();
  // Queued to the GUI thread; what the popup does with it is its class's.
  bool PostMessage(UINT message, WPARAM wParam, LPARAM lParam,
                   std::unique_ptr<SrvPosted> record = nullptr) override;

  int m_nPosX = 0;
  int m_nPosY = 0;
  QString m_strOK;
  QString m_strCancel;
  QString m_strMessage;
  QString m_strPrefix;
  QString m_strTitle;

  // While DoModal runs: what it shows.
  CTransparentStatic* Title() const { return m_title; }
  CTransparentStatic* Message() const { return m_message; }
  CxSkinButton* OkButton() const { return m_ok; }
  CxSkinButton* CancelButton() const { return m_cancel; }
  CxSkinButton* CloseBox() const { return m_close; }

 protected:
  CSrvModalPopup(QWidget* parent, const Layout& layout);
  virtual void OnMessage(UINT message);

  void keyPressEvent(QKeyEvent* event) override;
  void closeEvent(QCloseEvent* event) override;

 private:
  void OnInitDialog();

  Layout m_layout;
  CTransparentStatic* m_title = nullptr;
  CTransparentStatic* m_message = nullptr;
  CxSkinButton* m_ok = nullptr;
  CxSkinButton* m_cancel = nullptr;
  CxSkinButton* m_close = nullptr;
};

// An OK message, above every window; UM_SRV_HIDE ends it as OK.
class Velmar_Srv_PopupDlg_OK : public CSrvModalPopup {
  Q_OBJECT
 public:
  explicit Velmar_Srv_PopupDlg_OK(QWidget* parent = nullptr);
  // The room of its message (MessageFont, word-wrapped).
  static QSize MessageSize();
 protected:
  void OnMessage(UINT message) override;
};

// An OK message that stays among the other windows.
class Velmar_Srv_PopupDlg_OK_X : public CSrvModalPopup {
  Q_OBJECT
 public:
  explicit Velmar_Srv_PopupDlg_OK_X(QWidget* parent = nullptr);
};

// Help texts without title, which do not drag; OK and the close box give IDOK.
class Velmar_Srv_PopupDlg_Tooltip_Small : public CSrvModalPopup {
  Q_OBJECT
 public:
  explicit Velmar_Srv_PopupDlg_Tooltip_Small(QWidget* parent = nullptr);
};
class Velmar_Srv_PopupDlg_Tooltip_Large : public CSrvModalPopup {
  Q_OBJECT
 public:
  explicit Velmar_Srv_PopupDlg_Tooltip_Large(QWidget* parent = nullptr);
};

// The confirmations: prefix and message without a space between.
class CVelmar_Srv_PopupDlg_EndProgram : public CSrvModalPopup {
  Q_OBJECT
 public:
  explicit CVelmar_Srv_PopupDlg_EndProgram(QWidget* parent = nullptr);
};
class CVelmar_Srv_PopupDlg_Disconnect : public CSrvModalPopup {
  Q_OBJECT
 public:
  explicit CVelmar_Srv_PopupDlg_Disconnect(QWidget* parent = nullptr);
};

// The admission question: "prefix message"; UM_SRV_CLOSE_CHOICE ends it with
// kChoiceClosedFromOutside, which refuses the tablet.
class Velmar_Srv_PopupDlg_Choice : public CSrvModalPopup {
  Q_OBJECT
 public:
  explicit Velmar_Srv_PopupDlg_Choice(QWidget* parent = nullptr);
 protected:
  void OnMessage(UINT message) override;
};
