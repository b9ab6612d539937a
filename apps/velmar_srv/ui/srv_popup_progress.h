// The installer download's window: a bar of the percentage and a Cancel button that restores
// the main window and asks it to cancel. Modeless, allocated for one download; destroying the
// window deletes it. GUI thread only.
#pragma once

#include <QDialog>

#include "srv_post.h"

class QProgressBar;
class CxSkinButton;

class CVelmar_Srv_Popup_Progressbar : public QDialog {
  Q_OBJECT

 public:
  // `mainWindow` is restored and told UM_SRV_CANCEL_DOWNLOAD through `poster`.
  CVelmar_Srv_Popup_Progressbar(QWidget* mainWindow, SrvWindowPoster& poster);

  // PBM_SETPOS: the download's percentage.
  void SetPos(int percent);
  // The window ends and the object with it (later, on the GUI thread's loop).
  void DestroyWindow();

  QProgressBar* Bar() const { return m_bar; }
  CxSkinButton* CancelButton() const { return m_cancel; }

 private:
  QWidget* m_mainWindow;
  SrvWindowPoster& m_poster;
  QProgressBar* m_bar;
  CxSkinButton* m_cancel;
};
