// A modal help bubble: a text (its line breaks made) and an OK button; Enter gives IDOK, Esc
// IDCANCEL. Built for one showing. GUI thread only.
#pragma once

#include <QString>

#include "srv_popup_window.h"

class CDlgToolTip : public CSrvPopupWindow {
  Q_OBJECT

 public:
  explicit CDlgToolTip(QWidget* parent = nullptr);

  void SetButtonText(const QString& text) { m_strButton = text; }
  void SetText(const QString& text) { m_strText = text; }
  int DoModal();

  CxSkinButton* OkButton() const { return m_ok; }
  CxSkinButton* CloseBox() const { return m_close; }
  CTransparentStatic* Text() const { return m_text; }

 protected:
  void keyPressEvent(QKeyEvent* event) override;

 private:
  QString m_strButton;
  QString m_strText;
  CxSkinButton* m_ok;
  CxSkinButton* m_close;
  CTransparentStatic* m_text;
};
