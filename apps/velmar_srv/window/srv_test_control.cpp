#include "srv_test_control.h"

#include <QApplication>
#include <QLineEdit>
#include <QPointer>
#include <QSocketNotifier>
#include <QTimer>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "srv_dlg.h"
#include "srv_log.h"
#include "srv_option_dialog.h"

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

}  // namespace

CSrvTestControl::CSrvTestControl(CVelmar_SrvDlg* dlg) : m_pDlg(dlg) {}

CSrvTestControl::~CSrvTestControl() {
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
  m_notifier = std::make_unique<QSocketNotifier>(m_fd, QSocketNotifier::Read);
  connect(m_notifier.get(), &QSocketNotifier::activated, this, [this] { OnConnection(); });
  WriteLog(L"[CSrvTestControl::StartFromEnvironment] test control on %S\n", path);
  return true;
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
