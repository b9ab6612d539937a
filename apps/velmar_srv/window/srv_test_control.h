// A control socket for tests of the whole program, served only when $ZELNOR_SRV_TEST_CONTROL
// names its path: what posted messages cannot do from outside. One line per connection, one
// answer, then the server closes it:
//   "STATE"           -> one line of name=value pairs of the window's state
//   "WINDOWS"         -> the visible top-level windows' class names, comma-separated, a modal
//                        one followed by '*' ("NONE" when none shows)
//   "ANSWER OK"       -> the open popup answered with OK ("OK", or "NO" when none is open):
//   "ANSWER CANCEL"      the admission question first (CLOSE ends it from outside), else the
//   "ANSWER CLOSE"       modal popup running or the display arrangement dialog, else the
//                        message popup; CANCEL and CLOSE are Cancel where there is one; then the
//                        option window's open entry or popup, and the option window itself (OK,
//                        or Close)
//   "COMMAND <id>"    -> WM_COMMAND <id> posted to the window (a button or tray menu entry)
//   "SHOW <notice>"   -> a notice of the window shown: CLIENT_PROTOCOL, SERVER_PROTOCOL (the OK
//                        popups), EXTEND2 (the extend-mode notice), DISPLAYSET (the display
//                        arrangement dialog, as the Display button runs it before Windows 7),
//                        CODE_ENTRY (the option window's connection-code entry as ON opens it,
//                        also when automatic connection is already on; "NO" unless the option
//                        window shows)
//   "ANSWER CODE <c>" -> the open code entry given the code <c> (at most 15 characters kept)
//                        and OK ("NO" when no entry is open)
//   "WINDOW LIST"     -> every window the program can open, comma-separated: its class name,
//                        and after a '/' the place where the class opens at more than one
//   "OPEN <window>"   -> that window opened as the user reaches it, after the window it opens
//                        from ("ERR" for a name the list does not hold)
//   "UNLISTED"        -> the classes of windows shown since the start that the list does not
//                        hold, comma-separated ("NONE" when none)
#pragma once

#include <QObject>

#include <memory>
#include <set>
#include <string>

class CVelmar_SrvDlg;
class QSocketNotifier;

class CSrvTestControl : public QObject {
  Q_OBJECT
 public:
  explicit CSrvTestControl(CVelmar_SrvDlg* dlg);
  ~CSrvTestControl() override;
  // Serves the path of the environment variable when it is set, as a socket only its user may
  // connect to; false when unset or failed. The path may hold only a socket nobody serves any more
  // (an earlier run's); anything else there is left alone and logged.
  bool StartFromEnvironment();
  std::string Answer(const std::string& request);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void OnConnection();

  CVelmar_SrvDlg* m_pDlg;
  int m_fd = -1;
  std::string m_path;
  std::unique_ptr<QSocketNotifier> m_notifier;
  // The class of every window shown while the control is served.
  std::set<std::string> m_shown;
};
