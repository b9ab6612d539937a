/*
 * Builds a small fixed dialog with a progress bar and a Cancel button, whose click restores the
 * main window and posts a cancel message to it. The click leaves this dialog open; it ends through
 * DestroyWindow.
 */
#include "srv_popup_progress.h"

#include <QProgressBar>

#include "srv_skin_button.h"

CVelmar_Srv_Popup_Progressbar::CVelmar_Srv_Popup_Progressbar(QWidget* mainWindow, SrvWindowPoster& poster)
    : QDialog(mainWindow), m_mainWindow(mainWindow), m_poster(poster) {
  setAttribute(Qt::WA_DeleteOnClose);
  setFixedSize(300, 90);
  m_bar = new QProgressBar(this);
  m_bar->setObjectName(QStringLiteral("1136"));
  m_bar->setGeometry(15, 15, 270, 20);
  // The range starts at 1, so QProgressBar ignores a SetPos(0) and keeps the value it had.
  m_bar->setRange(1, 100);
  m_bar->setTextVisible(false);
  m_cancel = new CxSkinButton(this);
  m_cancel->setObjectName(QStringLiteral("1100"));
  m_cancel->setGeometry(115, 50, 70, 28);
  m_cancel->setFont(SrvFont(13, 700));
  m_cancel->SetSkin(198, 197, 199, 0);
  m_cancel->setText(QStringLiteral("Cancel"));
  connect(m_cancel, &QAbstractButton::clicked, this, [this] {
    if (m_mainWindow) m_mainWindow->showNormal();
    m_poster.PostMessage(UM_SRV_CANCEL_DOWNLOAD, 0, 0);
  });
}

void CVelmar_Srv_Popup_Progressbar::SetPos(int percent) { m_bar->setValue(percent); }

void CVelmar_Srv_Popup_Progressbar::DestroyWindow() {
  close();  // WA_DeleteOnClose: deleted from the event loop
}
