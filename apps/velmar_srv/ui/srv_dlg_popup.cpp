/*
 * Shows one message at a time in a reusable window and holds the asking window disabled until the
 * message goes. ShowPopup sets the texts, shows the window and remembers the caller; the OK and
 * Cancel handlers and HidePopup enable that caller and forget it. Keys and the window manager's
 * close lead to the same two handlers.
 */
#include "srv_dlg_popup.h"

#include <QCloseEvent>
#include <QKeyEvent>

#include "srv_log.h"

CDlgPopup::CDlgPopup(QWidget* parent, std::function<QString()> okCaption)
    : CSrvPopupWindow(parent, {{370, 204}, 285, false, true}), m_okCaption(std::move(okCaption)) {
  m_ok = AddButton(IDOK, QRect(153, 165, 70, 28), 198, 197, 199, ButtonFont(700));
  // Called already while constructing: an empty std::function would throw std::bad_function_call
  // here.
  m_ok->setText(m_okCaption());
  connect(m_ok, &QAbstractButton::clicked, this, &CDlgPopup::OnBnClickedOk);
  m_title = AddTitle(QRect(29, 4, 200, 20));
  m_title->SetWindowText(QStringLiteral("Sample Title"));
  m_message = AddText(QRect(55, 45, 305, 115), Qt::AlignLeft | Qt::AlignTop, MessageFont());
  m_message->SetTextColor(0x000000);
  m_message->SetWindowText(QStringLiteral("Sample Message"));
}

void CDlgPopup::SetMessage(const QString& title, const QString& message) {
  m_title->SetWindowText(SrvPopupText(title));
  m_message->SetWindowText(SrvPopupText(message));
  m_ok->setText(m_okCaption());
}

QString CDlgPopup::GetMessageText() const { return m_message->text(); }

void CDlgPopup::ShowPopup(int mode, QWidget* caller, const QString& title, const QString& message) {
  if (mode == 0) m_ok->show();
  if (mode == 1) m_ok->hide();
  SetMessage(title, message);
  // While the popup is visible, another ShowPopup changes texts and button only: the first caller
  // stays the one kept, and the new one is not disabled.
  if (!isVisible()) {
    show();
    if (caller) {
      caller->setEnabled(false);
      // Disabling a window disables the windows it owns: this one stays usable.
      setEnabled(true);
    }
    m_pCalledParent = caller;
  }
  raise();
  activateWindow();
}

// The QPointer reads as null once the caller is destroyed, so a caller that died during the
// showing is skipped. Clearing it makes a second call do nothing.
void CDlgPopup::EnableCaller(const wchar_t* logFormat) {
  if (!m_pCalledParent) return;
  WriteLog(logFormat, static_cast<void*>(m_pCalledParent.data()));
  m_pCalledParent->setEnabled(true);
  m_pCalledParent = nullptr;
}

void CDlgPopup::HidePopup() {
  hide();
  if (m_pCalledParent) {
    m_pCalledParent->setEnabled(true);
    m_pCalledParent = nullptr;
  }
}

void CDlgPopup::OnBnClickedOk() {
  EnableCaller(L"[CDlgPopup::OnBnClickedOk] m_pCalledParent: %p\n");
  hide();
}

// Clears the caller as OK does: a later showing disables its own caller, and this one is
// not enabled a second time by a later OK.
void CDlgPopup::OnBnClickedCancel() {
  EnableCaller(L"[CDlgPopup::OnBnClickedCancel] m_pCalledParent: %p\n");
  hide();
}

void CDlgPopup::keyPressEvent(QKeyEvent* event) {
  switch (event->key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
      OnBnClickedOk();
      return;
    case Qt::Key_Escape:
      OnBnClickedCancel();
      return;
    default:
      CSrvPopupWindow::keyPressEvent(event);
  }
}

// Alt+F4 or the window manager's close is Cancel.
void CDlgPopup::closeEvent(QCloseEvent* event) {
  // Ignored so that Qt does not close the window itself; the Cancel handler hides it after
  // enabling the caller.
  event->ignore();
  OnBnClickedCancel();
}
