// The main window's popups: the message popup (modeless, made once), the OK notices, the
// extend-mode notice, the confirmations of a disconnect and of the exit, and the admission
// question. The modal ones are built for each showing, centred over the window, and reachable
// from outside while they run.
#include <QApplication>
#include <QPointer>
#include <QThread>

#include <algorithm>
#include <vector>

#include "shell/window_place.h"
#include "shell/window_show.h"
#include "srv_dlg.h"
#include "srv_info_dialog.h"
#include "srv_display_dialog.h"
#include "srv_dlg_popup.h"
#include "srv_google_dialog.h"
#include "srv_hidden_dialog.h"
#include "srv_option_dialog.h"
#include "srv_log.h"
#include "srv_popup_dlgs.h"
#include "srv_ui.h"

namespace {

// The nominal size of the OK, confirmation and question popups.
constexpr QSize kModalPopupSize(370, 154);

}  // namespace

// ---- The message popup ----

void CVelmar_SrvDlg::CreateChildWindows() {
  // Windows of their own (no Qt parent): disabling the main window must not disable them.
  if (!m_pDlgPopup) {
    m_pDlgPopup = new CDlgPopup(nullptr, [this] { return Text(SrvText::T00001); });
    m_pDlgPopup->hide();
    CenterHiddenMessagePopup();
  }
  if (!m_pDlgGoogle) {
    m_pDlgGoogle = new CDlgGoogle(this);
    m_pDlgGoogle->hide();
  }
  if (!m_pDlgOptMain) {
    m_pDlgOptMain = new CDlgOptMain(this);
    m_pDlgOptMain->Create();
    m_pDlgOptMain->hide();
  }
}

void CVelmar_SrvDlg::DestroyChildWindows() {
  // The program's end may come inside a loop of one of them (a page's popup, the engineering
  // dialog's message box), whose code runs on once that loop returns: they go from the screen
  // now and from memory when every loop has returned.
  if (m_pHiddenDlg) {
    EndWindow(m_pHiddenDlg.data());
    m_pHiddenDlg.clear();
  }
  if (m_pDlgOptMain) {
    EndWindow(m_pDlgOptMain);
    m_pDlgOptMain = nullptr;
  }
  if (m_pDlgGoogle) {
    EndWindow(m_pDlgGoogle);
    m_pDlgGoogle = nullptr;
  }
  if (!m_pDlgPopup) return;
  m_pDlgPopup->HidePopup();
  EndWindow(m_pDlgPopup);
  m_pDlgPopup = nullptr;
}

void CVelmar_SrvDlg::EndWindow(QWidget* window) {
  window->hide();
  m_endedWindows.emplace_back(window);
}

void CVelmar_SrvDlg::DeleteEndedWindows() {
  // One may have deleted itself meanwhile (the engineering dialog's Close).
  for (QPointer<QWidget>& window : m_endedWindows) delete window.data();
  m_endedWindows.clear();
}

void CVelmar_SrvDlg::ShowPopupMessage(int mode, QWidget* caller, const QString& title, const QString& message) {
  if (QThread::currentThread() != thread()) {
    QPointer<QWidget> from(caller);
    QMetaObject::invokeMethod(
        this, [this, mode, from, title, message] { ShowPopupMessage(mode, from.data(), title, message); },
        Qt::QueuedConnection);
    return;
  }
  if (!m_pDlgPopup) return;
  if (!m_pDlgPopup->isVisible()) zelnor::shell::SetOwnerWindow(m_pDlgPopup, caller ? caller : this);
  TakeModalityOfOpenWindow(m_pDlgPopup);
  m_pDlgPopup->ShowPopup(mode, caller, title, message);
}

void CVelmar_SrvDlg::TakeModalityOfOpenWindow(QWidget* popup) {
  // A visible window keeps what it has: its modality cannot change while it shows.
  if (popup->isVisible()) return;
  // A window modal only for its owner (the option window) keeps nothing from the popup.
  QWidget* modal = QApplication::activeModalWidget();
  const bool blocking = modal && modal != popup && modal->windowModality() == Qt::ApplicationModal;
  popup->setWindowModality(blocking ? Qt::ApplicationModal : Qt::NonModal);
}

void CVelmar_SrvDlg::HideMessagePopup() {
  if (QThread::currentThread() != thread()) {
    QMetaObject::invokeMethod(this, [this] { HideMessagePopup(); }, Qt::QueuedConnection);
    return;
  }
  if (m_pDlgPopup && m_pDlgPopup->isVisible()) m_pDlgPopup->HidePopup();
}

bool CVelmar_SrvDlg::MessagePopupShows(const QString& text) const {
  return m_pDlgPopup && m_pDlgPopup->GetMessageText() == SrvPopupText(text);
}

void CVelmar_SrvDlg::CenterHiddenMessagePopup() {
  if (!m_pDlgPopup || m_pDlgPopup->isVisible()) return;
  m_pDlgPopup->move(PopupOrigin(m_pDlgPopup->size()));
}

// Centred over the window, kept on its screen.
QPoint CVelmar_SrvDlg::PopupOrigin(QSize size) const {
  return CentredOnWindow(this, size).topLeft();
}

// ---- The modal popups ----

template <class Popup>
int CVelmar_SrvDlg::RunModalPopup(Popup& popup, Popup*& slot, const QString& message, const QString& prefix,
                                  SrvText ok, SrvText cancel) {
  const QPoint origin = PopupOrigin(kModalPopupSize);
  popup.m_nPosX = origin.x();
  popup.m_nPosY = origin.y();
  popup.m_strTitle = Text(SrvText::T00020);
  popup.m_strPrefix = prefix;
  popup.m_strMessage = message;
  popup.m_strOK = Text(ok);
  popup.m_strCancel = Text(cancel);
  zelnor::shell::SetOwnerWindow(&popup, this);
  slot = &popup;
  const int answer = popup.DoModal();
  slot = nullptr;
  return answer;
}

CSrvModalPopup* CVelmar_SrvDlg::OpenModalPopup() const {
  // The one asked last runs innermost.
  if (m_pExitPopup) return m_pExitPopup;
  if (m_pDisconnectPopup) return m_pDisconnectPopup;
  if (m_pQuestion) return m_pQuestion;
  return m_pOkPopup;
}

void CVelmar_SrvDlg::ShowOkPopup(SrvText message) { ShowOkPopup(Text(message)); }

void CVelmar_SrvDlg::ShowOkPopup(const QString& text) {
  Set_MainDlgShow();
  if (m_bOkPopupOpen) return;
  Velmar_Srv_PopupDlg_OK popup;
  m_bOkPopupOpen = TRUE;
  RunModalPopup(popup, m_pOkPopup, text, QString(), SrvText::T00001, SrvText::T00004);
  m_bOkPopupOpen = FALSE;
}

void CVelmar_SrvDlg::ShowPopup_ClientProtocolHigh() { ShowOkPopup(SrvText::T00052); }
void CVelmar_SrvDlg::ShowPopup_ServerProtocolHigh() { ShowOkPopup(SrvText::T00053); }

void CVelmar_SrvDlg::CloseOkPopup() {
  if (!m_pOkPopup) return;
  WriteLog(L"[CVelmar_SrvDlg::CloseOkPopup] OK PopupDlg is opened. Close it\n");
  m_pOkPopup->PostMessage(UM_SRV_HIDE, 0, 0);
}

int CVelmar_SrvDlg::RunAdmissionQuestion(const QString& prefix) {
  Velmar_Srv_PopupDlg_Choice question;
  return RunModalPopup(question, m_pQuestion, Text(SrvText::T00007), prefix, SrvText::T00003, SrvText::T00004);
}

int CVelmar_SrvDlg::RunDisconnectPopup() {
  CVelmar_Srv_PopupDlg_Disconnect popup;
  return RunModalPopup(popup, m_pDisconnectPopup, Text(SrvText::T00013), QString(), SrvText::T00003, SrvText::T00004);
}

int CVelmar_SrvDlg::RunUpdatePopup(SrvText message) {
  Set_MainDlgShow();
  CVelmar_Srv_PopupDlg_Disconnect popup;
  m_bDisconnectPopupOpen = TRUE;
  const int answer =
      RunModalPopup(popup, m_pDisconnectPopup, Text(message), QString(), SrvText::T00003, SrvText::T00004);
  m_bDisconnectPopupOpen = FALSE;
  return answer;
}

int CVelmar_SrvDlg::RunEndProgramPopup() {
  CVelmar_Srv_PopupDlg_EndProgram popup;
  return RunModalPopup(popup, m_pExitPopup, Text(SrvText::T00049), QString(), SrvText::T00003, SrvText::T00004);
}

void CVelmar_SrvDlg::EndOpenQuestions() {
  if (m_pDisconnectPopup) m_pDisconnectPopup->done(kPopupCancel);
  if (m_pQuestion) m_pQuestion->PostMessage(UM_SRV_CLOSE_CHOICE, 0, 0);
}

void CVelmar_SrvDlg::CloseOpenPopups() {
  if (m_pOkPopup) m_pOkPopup->done(kPopupOk);
  if (m_pQuestion) m_pQuestion->done(kPopupCancel);
  if (m_pDisconnectPopup) m_pDisconnectPopup->done(kPopupCancel);
  HideMessagePopup();
}

void CVelmar_SrvDlg::EndModalWindows() {
  auto endAll = [] {
    while (QWidget* menu = QApplication::activePopupWidget()) {
      if (!menu->close()) break;
    }
    // As a refusal: a question closed from outside, any other window as its Cancel.
    auto end = [](QDialog* dialog) {
      dialog->done(qobject_cast<Velmar_Srv_PopupDlg_Choice*>(dialog) ? kChoiceClosedFromOutside : kPopupCancel);
    };
    // Innermost first: the loop of the window opened last returns first, before the loop of
    // the window it was opened from.
    std::vector<QWidget*> ended;
    while (auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget())) {
      if (std::find(ended.begin(), ended.end(), dialog) != ended.end()) break;
      ended.push_back(dialog);
      end(dialog);
    }
    std::vector<QPointer<QDialog>> open;
    for (QWidget* window : QApplication::topLevelWidgets()) {
      auto* dialog = qobject_cast<QDialog*>(window);
      if (dialog && dialog->isVisible() && dialog->windowModality() != Qt::NonModal) open.emplace_back(dialog);
    }
    for (const QPointer<QDialog>& dialog : open) {
      if (dialog) end(dialog.data());
    }
  };
  endAll();
  // A caller whose window just ended may open the next one before its loop is left.
  auto* sweep = new QTimer(this);
  connect(sweep, &QTimer::timeout, this, endAll);
  sweep->start(20);
}

// The display cannot give the tablet the extend mode it asked for: the notice that says why.
void CVelmar_SrvDlg::ShowExtend2Fallback() {
  SrvText notice = SrvText::T00242;
  if (m_fDisplayDriverAvailable) {
    notice = SrvText::T00199;
  } else if (m_fUSBDeviceConnected || ControlOverUsb()) {
    notice = SrvText::T00241;
  }
  ShowPopupMessage(0, this, Text(SrvText::T00020), Text(notice));
}

// ---- From outside (the test-control socket) ----

bool CVelmar_SrvDlg::AnswerQuestion(int button) {
  if (!m_pQuestion) return false;
  Velmar_Srv_PopupDlg_Choice* question = m_pQuestion;
  // After the control socket's answer went: the question's end runs the rest of the request.
  QTimer::singleShot(0, question, [question, button] {
    if (button == 1) {
      question->OkButton()->click();
    } else if (button == 2) {
      question->CancelButton()->click();
    } else {
      // The question has no close box: only its closing message ends it otherwise.
      question->PostMessage(UM_SRV_CLOSE_CHOICE, 0, 0);
    }
  });
  return true;
}

bool CVelmar_SrvDlg::AnswerOpenPopup(int button) {
  if (AnswerQuestion(button)) return true;
  if (m_pDlgDisplaySet && m_pDlgDisplaySet->isVisible()) {
    CDlgDisplaySet* dialog = m_pDlgDisplaySet.get();
    QTimer::singleShot(0, dialog, [dialog, button] {
      (button == 1 ? dialog->OkButton() : dialog->CancelButton())->click();
    });
    return true;
  }
  if (CSrvModalPopup* popup = OpenModalPopup()) {
    QTimer::singleShot(0, popup, [popup, button] {
      CxSkinButton* cancel = popup->CancelButton();
      (button != 1 && cancel ? cancel : popup->OkButton())->click();
    });
    return true;
  }
  if (AnswerOptionWindow(button, true)) return true;
  if (m_pDlgPopup && m_pDlgPopup->isVisible()) {
    QPointer<CDlgPopup> popup(m_pDlgPopup);
    QTimer::singleShot(0, this, [popup, button] {
      if (!popup) return;
      if (button == 1) {
        popup->OnBnClickedOk();
      } else {
        popup->OnBnClickedCancel();
      }
    });
    return true;
  }
  // The program information dialog: its OK, or its end as Cancel.
  if (m_pProgramInfo) {
    QPointer<Velmar_Srv_ProgramInfo> info(m_pProgramInfo);
    QTimer::singleShot(0, this, [info, button] {
      if (info) info->done(button == 1 ? IDOK : IDCANCEL);
    });
    return true;
  }
  if (AnswerOptionWindow(button, false)) return true;
  // Nothing else open: the Google dialog's Close.
  if (GoogleDialogVisible()) {
    QPointer<CDlgGoogle> google(m_pDlgGoogle);
    QTimer::singleShot(0, this, [google] {
      if (google) google->OnBnClickedClose();
    });
    return true;
  }
  return false;
}
