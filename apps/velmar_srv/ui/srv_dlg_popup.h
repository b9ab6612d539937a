// The main window's one message popup: modeless, made once and shown again and again. While it
// shows, the window that asked for it is disabled; OK, Cancel (Esc) or a hide from outside
// enable that window again. GUI thread only.
#pragma once

#include <QPointer>
#include <QString>

#include <functional>

#include "srv_popup_window.h"

class CDlgPopup : public CSrvPopupWindow {
  Q_OBJECT

 public:
  // `okCaption` gives the button's caption (the owner's T00001 text) whenever texts are set.
  CDlgPopup(QWidget* parent, std::function<QString()> okCaption);

  void SetMessage(const QString& title, const QString& message);
  QString GetMessageText() const;

  // The showing steps of the main window's ShowPopupMessage: mode 0 shows the OK button, 1
  // hides it, others leave it; the texts, their line breaks made; a popup not yet visible
  // shows, disables `caller` and keeps it; in any case it comes to the top.
  void ShowPopup(int mode, QWidget* caller, const QString& title, const QString& message);
  // Hides it and enables the window that showed it.
  void HidePopup();

  void OnBnClickedOk();
  void OnBnClickedCancel();

  QWidget* CalledParent() const { return m_pCalledParent; }
  CxSkinButton* OkButton() const { return m_ok; }
  CTransparentStatic* Title() const { return m_title; }
  CTransparentStatic* Message() const { return m_message; }

 protected:
  void keyPressEvent(QKeyEvent* event) override;
  void closeEvent(QCloseEvent* event) override;

 private:
  void EnableCaller(const wchar_t* logFormat);

  std::function<QString()> m_okCaption;
  QPointer<QWidget> m_pCalledParent;
  CxSkinButton* m_ok;
  CTransparentStatic* m_message;
  CTransparentStatic* m_title;
};
