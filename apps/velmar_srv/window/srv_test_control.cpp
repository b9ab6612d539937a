#include "srv_test_control.h"

#include <QAbstractButton>
#include <QApplication>
#include <QEvent>
#include <QFileDialog>
#include <QFileInfo>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPointer>
#include <QSocketNotifier>
#include <QTimer>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <cstring>
#include <functional>
#include <set>
#include <vector>

#include "srv_display_dialog.h"
#include "srv_dlg.h"
#include "srv_dlg_popup.h"
#include "srv_dlg_tooltip.h"
#include "srv_google_dialog.h"
#include "srv_hidden_dialog.h"
#include "srv_info_dialog.h"
#include "srv_log.h"
#include "srv_option_dialog.h"
#include "srv_popup_dlgs.h"
#include "srv_popup_progress.h"

namespace {

// Whether something takes connections on the socket (a server running with the same path), or
// might: only a refusal says the socket was left behind.
bool Answers(const sockaddr_un& addr) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return true;
  const bool answered =
      ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0 || errno != ECONNREFUSED;
  ::close(fd);
  return answered;
}

// Every window the program can open, by its class (and after a '/' the place, where the class
// opens at more than one), each opened as the user would reach it: `over` names the window it
// opens from, which is opened first and runs while this one opens.
struct WindowOpener {
  std::string name;
  std::string over;
  std::function<void(CVelmar_SrvDlg&)> open;
};

template <class Window>
std::string ClassOf(const char* place = nullptr) {
  std::string name = Window::staticMetaObject.className();
  if (place) name += std::string("/") + place;
  return name;
}

void ClickOnGeneralPage(CVelmar_SrvDlg& dlg, int id) {
  CDlgOptMain* options = dlg.OptionWindow();
  if (!options) return;
  options->SelectPage(0);
  if (auto* button = qobject_cast<QAbstractButton*>(options->General()->GetDlgItem(id))) button->click();
}

// The update question's OK: the installer is fetched from the update server, to the place the
// Save-As dialog gives.
void AcceptUpdate(CVelmar_SrvDlg& dlg) {
  if (CSrvModalPopup* question = dlg.OpenModalPopup()) question->OkButton()->click();
}

// A Save-As dialog answered at once with a file in the runtime folder, so the download starts.
struct RuntimeFolderSaveAs : SrvSaveAsDialog {
  bool GetSaveFileName(const QString& suggested, QString* path) override {
    const char* run = std::getenv("ZELNOR_RUNTIME_DIR");
    *path = QString::fromUtf8(run ? run : "/tmp") + QLatin1Char('/') + QFileInfo(suggested).fileName();
    return true;
  }
};

const std::vector<WindowOpener>& WindowOpeners() {
  using General = CDlgOptGeneral;
  static const std::vector<WindowOpener> openers = {
      {ClassOf<CVelmar_SrvDlg>(), {}, [](CVelmar_SrvDlg& dlg) { dlg.ShowRunningWindow(); }},
      {ClassOf<QMenu>("Tray"), {},
       [](CVelmar_SrvDlg& dlg) {
         dlg.RebuildTrayMenu();
         dlg.TrayMenu()->popup(dlg.geometry().center());
       }},
      {ClassOf<CDlgOptMain>(), {}, [](CVelmar_SrvDlg& dlg) { dlg.OnCommand(IDC_BNT_OPTION); }},
      {ClassOf<Velmar_Srv_PopupDlg_Tooltip_Small>(), ClassOf<CDlgOptMain>(),
       [](CVelmar_SrvDlg& dlg) { ClickOnGeneralPage(dlg, General::IDC_BTN_HELP_AUTOCONN); }},
      {ClassOf<Velmar_Srv_PopupDlg_Tooltip_Large>(), ClassOf<CDlgOptMain>(),
       [](CVelmar_SrvDlg& dlg) { ClickOnGeneralPage(dlg, General::IDC_BTN_HELP_TILT); }},
      {ClassOf<CDlgToolTip>(), ClassOf<CDlgOptMain>(),
       [](CVelmar_SrvDlg& dlg) { ClickOnGeneralPage(dlg, General::IDC_BTN_HELP_EXTEND); }},
      {ClassOf<Velmar_srv_Opt_CodeEdit>(), ClassOf<CDlgOptMain>(),
       [](CVelmar_SrvDlg& dlg) {
         CDlgOptMain* options = dlg.OptionWindow();
         if (!options) return;
         // ON opens it while automatic connection is off; on already, the page runs it itself.
         if (options->General()->AutoConnectState() == 0) {
           ClickOnGeneralPage(dlg, General::IDC_RADIO_AUTOCONN_ON);
         } else {
           options->General()->EnterCode();
         }
       }},
      {ClassOf<Velmar_Srv_PopupDlg_OK_X>(), ClassOf<Velmar_srv_Opt_CodeEdit>(),
       [](CVelmar_SrvDlg& dlg) {
         CDlgOptMain* options = dlg.OptionWindow();
         auto* entry = qobject_cast<Velmar_srv_Opt_CodeEdit*>(options ? options->OpenModal() : nullptr);
         if (!entry) return;
         // OK with no code.
         entry->CodeField()->clear();
         entry->OkButton()->click();
       }},
      {ClassOf<Velmar_Srv_PopupDlg_OK>(), {}, [](CVelmar_SrvDlg& dlg) { dlg.ShowPopup_ClientProtocolHigh(); }},
      {ClassOf<Velmar_Srv_PopupDlg_OK>("AutoConnectOff"), {},
       [](CVelmar_SrvDlg& dlg) {
         // The page shows automatic connection on (not stored): OFF tells the user with a popup.
         dlg.m_Opt_CertType = 1;
         std::memcpy(dlg.m_szAutoCode, u"4321", sizeof(u"4321"));
         dlg.OnCommand(IDC_BNT_OPTION);
         ClickOnGeneralPage(dlg, General::IDC_RADIO_AUTOCONN_OFF);
       }},
      {ClassOf<CVelmar_Srv_PopupDlg_EndProgram>(), {}, [](CVelmar_SrvDlg& dlg) { dlg.OnCommand(ID_TRAY_EXIT); }},
      {ClassOf<CVelmar_Srv_PopupDlg_Disconnect>(), {}, [](CVelmar_SrvDlg& dlg) { dlg.OnUpdateRetry(); }},
      {ClassOf<QFileDialog>("Installer"), ClassOf<CVelmar_Srv_PopupDlg_Disconnect>(), AcceptUpdate},
      {ClassOf<CVelmar_Srv_Popup_Progressbar>(), ClassOf<CVelmar_Srv_PopupDlg_Disconnect>(),
       [](CVelmar_SrvDlg& dlg) {
         dlg.SetSaveAsDialog(std::make_unique<RuntimeFolderSaveAs>());
         AcceptUpdate(dlg);
         // A version file not read in time on a loaded machine asks again: answered until the
         // download runs (20 s at most).
         auto* retry = new QTimer(&dlg);
         auto tries = std::make_shared<int>(0);
         QObject::connect(retry, &QTimer::timeout, &dlg, [&dlg, retry, tries] {
           if (dlg.ProgressPopup() || ++*tries > 100) {
             retry->deleteLater();
             return;
           }
           AcceptUpdate(dlg);
         });
         retry->start(200);
       }},
      {ClassOf<Velmar_Srv_PopupDlg_Choice>(), {},
       [](CVelmar_SrvDlg& dlg) { dlg.RunAdmissionQuestion(QStringLiteral("(tablet)")); }},
      {ClassOf<CDlgDisplaySet>(), {}, [](CVelmar_SrvDlg& dlg) { dlg.RunDisplayArrangement(); }},
      {ClassOf<Velmar_Srv_ProgramInfo>(), {}, [](CVelmar_SrvDlg& dlg) { dlg.OnCommand(IDC_BNT_INFO); }},
      {ClassOf<CDlgPopup>(), {}, [](CVelmar_SrvDlg& dlg) { dlg.ShowExtend2Fallback(); }},
      {ClassOf<CDlgPopup>("OverInformation"), ClassOf<Velmar_Srv_ProgramInfo>(),
       [](CVelmar_SrvDlg& dlg) { dlg.ShowExtend2Fallback(); }},
      {ClassOf<CDlgGoogle>(), {}, [](CVelmar_SrvDlg& dlg) { dlg.OnCommand(IDC_BNT_GOOGLE); }},
      {ClassOf<HiddenDlg>(), {},
       [](CVelmar_SrvDlg& dlg) {
         for (const char* c = kHiddenKeySequence; *c; ++c) dlg.PreTranslateKey(Qt::Key_A + (*c - 'A'), false);
       }},
      {ClassOf<QMessageBox>("Engineering"), ClassOf<HiddenDlg>(),
       [](CVelmar_SrvDlg& dlg) {
         HiddenDlg* hidden = dlg.EngineeringDialog();
         if (!hidden) return;
         // Set with no fetch size: the warning box.
         static_cast<QLineEdit*>(hidden->GetDlgItem(HiddenDlg::IDC_EDIT_FETCH_SIZE))->clear();
         static_cast<QAbstractButton*>(hidden->GetDlgItem(HiddenDlg::IDC_BTN_SET_FETCH_SIZE))->click();
       }},
  };
  return openers;
}

bool ClassShows(const std::string& name) {
  const std::string className = name.substr(0, name.find('/'));
  for (QWidget* window : QApplication::topLevelWidgets()) {
    if (window->isVisible() && className == window->metaObject()->className()) return true;
  }
  return false;
}

struct OpenStep {
  std::string name;
  std::function<void(CVelmar_SrvDlg&)> open;
};

// The steps one after the other, each from the event loop once the window of the one before
// shows: a step that runs a modal window finds the next one started by that window's loop.
void RunSteps(CVelmar_SrvDlg* dlg, std::vector<OpenStep> steps, size_t at) {
  if (at >= steps.size()) return;
  auto* poll = new QTimer(dlg);
  QObject::connect(poll, &QTimer::timeout, poll, [poll, dlg, steps, at, tries = 0]() mutable {
    // A window that never shows ends the chain (the test sees it missing).
    if (at > 0 && !ClassShows(steps[at - 1].name) && ++tries < 1000) return;
    poll->stop();
    poll->deleteLater();
    RunSteps(dlg, steps, at + 1);
    steps[at].open(*dlg);
  });
  poll->start(at == 0 ? 0 : 10);
}

// Opens the window of that name after the ones it opens from; false when there is none.
bool OpenWindow(CVelmar_SrvDlg* dlg, const std::string& name) {
  std::vector<OpenStep> steps;
  std::string at = name;
  while (!at.empty()) {
    const auto& openers = WindowOpeners();
    const auto it = std::find_if(openers.begin(), openers.end(), [&at](const WindowOpener& o) { return o.name == at; });
    if (it == openers.end()) return false;
    steps.insert(steps.begin(), OpenStep{it->name, it->open});
    at = it->over;
  }
  RunSteps(dlg, std::move(steps), 0);
  return true;
}

}  // namespace

CSrvTestControl::CSrvTestControl(CVelmar_SrvDlg* dlg) : m_pDlg(dlg) {}

CSrvTestControl::~CSrvTestControl() {
  qApp->removeEventFilter(this);
  m_notifier.reset();
  if (m_fd >= 0) {
    ::close(m_fd);
    ::unlink(m_path.c_str());
  }
}

bool CSrvTestControl::StartFromEnvironment() {
  const char* path = std::getenv("ZELNOR_SRV_TEST_CONTROL");
  if (!path || !*path) return false;
  sockaddr_un addr{};
  if (std::strlen(path) >= sizeof(addr.sun_path)) return false;
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, path);
  // Only a socket an earlier run left behind gives way: a mistyped path must not cost a user a
  // file, nor a running server its control.
  struct stat st {};
  if (::lstat(path, &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      WriteLog(L"[CSrvTestControl::StartFromEnvironment] %S is not a socket: not served\n", path);
      return false;
    }
    if (Answers(addr)) {
      WriteLog(L"[CSrvTestControl::StartFromEnvironment] %S is served already: not served\n", path);
      return false;
    }
    ::unlink(path);
  }
  m_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  const bool bound = m_fd >= 0 && ::bind(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  // The user's alone, before anyone can connect: until listen() a connection is refused.
  if (!bound || ::chmod(path, 0600) != 0 || ::listen(m_fd, 4) != 0) {
    WriteLog(L"[CSrvTestControl::StartFromEnvironment] cannot serve %S\n", path);
    if (m_fd >= 0) ::close(m_fd);
    if (bound) ::unlink(path);
    m_fd = -1;
    return false;
  }
  m_path = path;
  qApp->installEventFilter(this);
  m_notifier = std::make_unique<QSocketNotifier>(m_fd, QSocketNotifier::Read);
  connect(m_notifier.get(), &QSocketNotifier::activated, this, [this] { OnConnection(); });
  WriteLog(L"[CSrvTestControl::StartFromEnvironment] test control on %S\n", path);
  return true;
}

bool CSrvTestControl::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::Show && watched->isWidgetType() && static_cast<QWidget*>(watched)->isWindow()) {
    // Qt's own windows of the tray icon on an XEmbed tray (the icon, its balloon) go with the icon.
    const std::string className = watched->metaObject()->className();
    if (className == "QSystemTrayIconSys" || className == "QBalloonTip") return false;
    m_shown.insert(className);
  }
  return false;
}

void CSrvTestControl::OnConnection() {
  const int client = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
  if (client < 0) return;
  // A test's request is one short line, sent at once: a bounded wait for it.
  std::string line;
  char c = 0;
  while (line.size() < 256) {
    pollfd p{client, POLLIN, 0};
    if (::poll(&p, 1, 2000) != 1 || ::recv(client, &c, 1, 0) != 1 || c == '\n') break;
    line.push_back(c);
  }
  // The answer goes before a request's effect runs (an answered question ends its modal loop
  // only after this returns).
  const std::string answer = Answer(line) + "\n";
  ::send(client, answer.data(), answer.size(), MSG_NOSIGNAL);
  ::close(client);
}

std::string CSrvTestControl::Answer(const std::string& request) {
  if (request == "STATE") return m_pDlg->TestStateText();
  // The visible top-level windows by class, a modal one marked '*'.
  if (request == "WINDOWS") {
    std::string names;
    for (QWidget* window : QApplication::topLevelWidgets()) {
      if (!window->isVisible()) continue;
      if (!names.empty()) names += ',';
      names += window->metaObject()->className();
      if (window->windowModality() != Qt::NonModal) names += '*';
    }
    return names.empty() ? "NONE" : names;
  }
  if (request == "WINDOW LIST") {
    std::string names;
    for (const WindowOpener& opener : WindowOpeners()) names += (names.empty() ? "" : ",") + opener.name;
    return names;
  }
  // A window the program showed that the list cannot open is a window the tests do not end.
  if (request == "UNLISTED") {
    std::set<std::string> listed;
    for (const WindowOpener& opener : WindowOpeners()) listed.insert(opener.name.substr(0, opener.name.find('/')));
    std::string names;
    for (const std::string& shown : m_shown) {
      if (!listed.count(shown)) names += (names.empty() ? "" : ",") + shown;
    }
    return names.empty() ? "NONE" : names;
  }
  if (request.rfind("OPEN ", 0) == 0) return OpenWindow(m_pDlg, request.substr(5)) ? "OK" : "ERR";
  if (request == "ANSWER OK") return m_pDlg->AnswerOpenPopup(1) ? "OK" : "NO";
  if (request == "ANSWER CANCEL") return m_pDlg->AnswerOpenPopup(2) ? "OK" : "NO";
  if (request == "ANSWER CLOSE") return m_pDlg->AnswerOpenPopup(0) ? "OK" : "NO";
  if (request.rfind("COMMAND ", 0) == 0) {
    char* end = nullptr;
    const unsigned long id = std::strtoul(request.c_str() + 8, &end, 10);
    if (end == request.c_str() + 8 || *end) return "ERR";
    return m_pDlg->PostMessage(WM_COMMAND, id, 0) ? "OK" : "NO";
  }
  // After the answer went: the OK popups run their own loop.
  CVelmar_SrvDlg* dlg = m_pDlg;
  if (request == "SHOW CLIENT_PROTOCOL") {
    QTimer::singleShot(0, dlg, [dlg] { dlg->ShowPopup_ClientProtocolHigh(); });
    return "OK";
  }
  if (request == "SHOW SERVER_PROTOCOL") {
    QTimer::singleShot(0, dlg, [dlg] { dlg->ShowPopup_ServerProtocolHigh(); });
    return "OK";
  }
  if (request == "SHOW DISPLAYSET") {
    QTimer::singleShot(0, dlg, [dlg] { dlg->RunDisplayArrangement(); });
    return "OK";
  }
  if (request == "SHOW EXTEND2") {
    QTimer::singleShot(0, dlg, [dlg] { dlg->ShowExtend2Fallback(); });
    return "OK";
  }
  // The open code entry given a code and OK.
  if (request.rfind("ANSWER CODE ", 0) == 0) {
    CDlgOptMain* options = dlg->OptionWindow();
    QDialog* open = options ? options->OpenModal() : nullptr;
    auto* entry = qobject_cast<Velmar_srv_Opt_CodeEdit*>(open);
    if (!entry || entry->OpenPopup()) return "NO";
    const QString code = QString::fromUtf8(request.substr(12).c_str());
    QPointer<Velmar_srv_Opt_CodeEdit> target(entry);
    QTimer::singleShot(0, dlg, [target, code] {
      if (!target) return;
      target->CodeField()->setText(code);
      target->OnOK();
    });
    return "OK";
  }
  // The code entry, as the option window's auto-connect ON opens it.
  if (request == "SHOW CODE_ENTRY") {
    CDlgOptMain* options = dlg->OptionWindow();
    if (!options || !options->isVisible() || options->OpenModal()) return "NO";
    // Also with automatic connection already on: the entry's answer then replaces the code (or,
    // cancelled, turns automatic connection off) as after a click on OFF and ON.
    QTimer::singleShot(0, options, [options] {
      options->SelectPage(0);
      options->General()->EnterCode();
    });
    return "OK";
  }
  return "ERR";
}
