/*
 * Asks for a code in a masked field and hands it back in m_strCode. DoModal first resets the
 * field, the result and the texts, then runs the event loop; OnOK copies the field to m_strCode
 * and ends the loop with IDOK only when there is text. An empty field opens a second, nested popup
 * over the entry, and m_bPopupOpen is set for as long as that runs. After IDCANCEL m_strCode is
 * empty, so no earlier code is left in it.
 */
#include "srv_opt_code_edit.h"

#include <QCloseEvent>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPointer>

#include "shell/window_place.h"

namespace {

constexpr QSize kSize(370, 154);
constexpr unsigned IDB_CODE_EDIT = 244;

}  // namespace

Velmar_srv_Opt_CodeEdit::Velmar_srv_Opt_CodeEdit(QWidget* parent)
    : CSrvPopupWindow(parent, {kSize, IDB_CODE_EDIT, false, true}) {
  setModal(true);
  setObjectName(QStringLiteral("131"));
  m_edit = new QLineEdit(this);
  m_edit->setObjectName(QString::number(IDC_EDIT_CODE));
  m_edit->setEchoMode(QLineEdit::Password);
  m_edit->setAlignment(Qt::AlignCenter);
  m_edit->setGeometry(133, 59, 204, 20);
  m_prompt = AddText(QRect(30, 57, 300, 25), Qt::AlignLeft | Qt::AlignVCenter, MessageFont());
  m_prompt->setObjectName(QString::number(IDC_ST_MESSAGE));
  m_prompt->SetTextColor(0x000000);
  m_title = AddTitle(QRect(29, 4, 200, 20));
  m_title->setObjectName(QString::number(IDC_ST_TITLE));
  m_ok = AddButton(IDC_BTN_OK, QRect(113, 113, 70, 28), 198, 197, 199, ButtonFont());
  m_cancel = AddButton(IDC_BTN_CANCEL, QRect(187, 113, 70, 28), 198, 197, 199, ButtonFont());
  connect(m_ok, &QAbstractButton::clicked, this, &Velmar_srv_Opt_CodeEdit::OnOK);
  connect(m_cancel, &QAbstractButton::clicked, this, [this] { done(IDCANCEL); });
  m_pPopup = new Velmar_Srv_PopupDlg_OK_X(this);
  // The field lies over the prompt's right part: it must take the clicks.
  m_edit->raise();
}

void Velmar_srv_Opt_CodeEdit::OnInitDialog() {
  move(m_nPosX, m_nPosY);
  // Each showing starts empty.
  m_edit->selectAll();
  m_edit->clear();
  m_edit->setMaxLength(kMaxCode);
  m_strCode.clear();
  m_prompt->SetWindowText(SrvPopupText(m_strMessage));
  m_title->SetWindowText(m_strTitle);
  m_ok->setText(m_strOK);
  m_cancel->setText(m_strCancel);
}

int Velmar_srv_Opt_CodeEdit::DoModal() {
  OnInitDialog();
  m_edit->setFocus();
  return exec();
}

void Velmar_srv_Opt_CodeEdit::OnOK() {
  m_strCode = m_edit->text();
  if (!m_strCode.isEmpty()) {
    done(IDOK);
    return;
  }
  // The popup runs its own event loop, in which OnOK can be called again; the same popup must not
  // be started twice.
  if (m_bPopupOpen) return;
  m_pPopup->m_strMessage = m_strEmptyCodeMessage;
  m_pPopup->m_strOK = m_strOK;
  m_pPopup->m_strTitle = m_strTitle;
  // The popup is centred as if it had the entry's own size.
  const QPoint at = CentredOnWindow(this, kSize).topLeft();
  m_pPopup->m_nPosX = at.x();
  m_pPopup->m_nPosY = at.y();
  m_bPopupOpen = true;
  // The entry may be destroyed while the popup's loop runs, so no member is touched afterwards
  // until this pointer has been checked.
  const QPointer<Velmar_srv_Opt_CodeEdit> entry(this);
  m_pPopup->DoModal();
  if (!entry) return;
  m_bPopupOpen = false;
  m_edit->setFocus();
}

void Velmar_srv_Opt_CodeEdit::keyPressEvent(QKeyEvent* event) {
  switch (event->key()) {
    // OK is the default button.
    case Qt::Key_Return:
    case Qt::Key_Enter:
      OnOK();
      return;
    case Qt::Key_Escape:
      done(IDCANCEL);
      return;
    case Qt::Key_F4:
      if (event->modifiers() & Qt::AltModifier) return;
      break;
    default:
      break;
  }
  CSrvPopupWindow::keyPressEvent(event);
}

// Alt+F4 and the window manager's close do not end it: only OK, Cancel and Esc do.
void Velmar_srv_Opt_CodeEdit::closeEvent(QCloseEvent* event) { event->ignore(); }
