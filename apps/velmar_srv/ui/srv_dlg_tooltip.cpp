/*
 * Runs a help text as a blocking dialog: the setters only store strings, DoModal copies them into
 * the widgets and then blocks in exec, which returns the code that a click or key passes to done.
 */
#include "srv_dlg_tooltip.h"

#include <QKeyEvent>

CDlgToolTip::CDlgToolTip(QWidget* parent) : CSrvPopupWindow(parent, {{320, 244}, 286, false, true}) {
  setModal(true);
  m_ok = AddButton(IDOK, QRect(125, 207, 59, 25), 202, 201, 203, ButtonFont());
  connect(m_ok, &QAbstractButton::clicked, this, [this] { done(IDOK); });
  m_close = AddButton(1088, QRect(296, 8, 16, 16), 208, 207, 209, ButtonFont());
  m_close->hide();  // the template keeps it hidden
  m_text = AddText(QRect(10, 10, 300, 180), Qt::AlignLeft | Qt::AlignTop, MessageFont());
}

int CDlgToolTip::DoModal() {
  // A text set after this point waits for the next DoModal.
  m_ok->setText(m_strButton);
  m_text->SetWindowText(SrvPopupText(m_strText));
  return exec();
}

void CDlgToolTip::keyPressEvent(QKeyEvent* event) {
  switch (event->key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
      done(IDOK);
      return;
    case Qt::Key_Escape:
      done(IDCANCEL);
      return;
    default:
      CSrvPopupWindow::keyPressEvent(event);
  }
}
