/*
 * Builds a table that pairs a window's name with the classes it shows, what must hold beforehand
 * and a function that opens it. The openers go through the handlers of the main window and its
 * forms where they can; the updater dialog and the tray menu are shown directly. A caller takes
 * the table from ProgramWindows, picks an entry, meets its needs and calls its opener on the
 * running main window, after checking that the opener is not empty.
 */
#include "main_dlg/program_windows.h"

#include <QAction>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>

#include <cxxabi.h>

#include <cstdlib>
#include <memory>

#include "app/pc_program_app.h"
#include "app/updater_dlg.h"
#include "forms/agreement_form_dlg.h"
#include "forms/auto_connect_option_dlg.h"
#include "forms/display_setting_form_dlg.h"
#include "forms/engineer_dlg.h"
#include "forms/google_form_dlg.h"
#include "forms/home_form_dlg.h"
#include "forms/information_form_dlg.h"
#include "forms/language_option_dlg.h"
#include "forms/option_form_dlg.h"
#include "forms/option_pages.h"
#include "forms/select_popup_dlg.h"
#include "main_dlg/main_dlg.h"
#include "win_ui.h"

namespace {

using Needs = ProgramWindow::Needs;
using Open = std::function<void(CZelnorPCProgramDlg&)>;

// The class names come from typeid, so a renamed class can't leave a stale string in the table.
// typeid needs complete classes, hence the form headers above.
template <class... Windows>
ProgramWindow Entry(const char* name, Open open, Needs needs = Needs::Nothing) {
  return ProgramWindow{name, {WindowClassName(typeid(Windows))...}, needs, std::move(open)};
}

// The core's OPTION notification as the window receives it (it frees the record).
void OptionNotification(CZelnorPCProgramDlg& wnd, void (*set)(GET_EXTEND_MODE&)) {
  // Zeroed, so the flag raised by `set` is the only one on when the handler reads the record.
  auto* record = static_cast<GET_EXTEND_MODE*>(std::calloc(1, sizeof(GET_EXTEND_MODE)));
  set(*record);
  wnd.OnReceiveNoti_OptionChanged(0, record);
}

// Hands the five key presses straight to PreTranslateMessage, in this order and without the event
// queue, so Qt's focus handling plays no part in delivering them.
void TypeEngineerKeys(CZelnorPCProgramDlg& wnd) {
  for (const char letter : {'K', 'W', 'Y', 'F', 'B'}) {
    QKeyEvent key(QEvent::KeyPress, letter, Qt::NoModifier, QString(QChar::fromLatin1(letter)));
    wnd.PreTranslateMessage(&key, false);
  }
}

// Chooses the tray menu's entry `id` as the user would.
void ChooseTrayEntry(CZelnorPCProgramDlg& wnd, UINT id) {
  // Built afresh so the entries fit the present connection: the Disconnect entry exists only with
  // a tablet connected, and without it the loop ends with nothing chosen.
  wnd.BuildTrayMenu();
  for (QAction* action : wnd.TrayMenu()->actions()) {
    if (action->data().toUInt() == id) {
      // BuildTrayMenu connects the handlers as queued, so this returns before the command runs;
      // the window appears only once the event loop turns.
      action->trigger();
      return;
    }
  }
}

}  // namespace

// __cxa_demangle returns a malloc'ed buffer, which is why free is the deleter. If demangling
// fails, the raw type name is returned.
std::string WindowClassName(const std::type_info& type) {
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> name(abi::__cxa_demangle(type.name(), nullptr, nullptr, &status),
                                                   &std::free);
  return status == 0 && name ? std::string(name.get()) : std::string(type.name());
}

// Built at the first call and kept, so the reference stays valid. One class may stand under
// several names, as CSelectPopupDlg does, so look an entry up by its name, not its class.
const std::vector<ProgramWindow>& ProgramWindows() {
  static const std::vector<ProgramWindow> windows = {
      Entry<CZelnorPCProgramDlg, CHomeFormDlg>("Main", [](CZelnorPCProgramDlg& w) { w.OnBnClickedButtonHome(); }),
      Entry<COptionFormDlg, CScreenModeOptionDlg, CAutoConnectOptionDlg, CAutoTiltOptionDlg, CCursorOptionDlg,
            CAutoStartOptionDlg, CAutoUpdateOptionDlg, CLanguageOptionDlg>(
          "Option", [](CZelnorPCProgramDlg& w) { w.OnBnClickedButtonOption(); }),
      Entry<CDisplaySettingFormDlg, CVirtualExtendOptionDlg>(
          "DisplaySetting", [](CZelnorPCProgramDlg& w) { w.OnBnClickedButtonDisplaySetting(); }),
      Entry<CGoogleFormDlg>("Google", [](CZelnorPCProgramDlg& w) { w.OnBnClickedButtonGoogleLogin(); }),
      Entry<CInformationFormDlg>("Information", [](CZelnorPCProgramDlg& w) { w.OnBnClickedButtonInformation(); }),
      Entry<CAgreementFormDlg>("Agreement", [](CZelnorPCProgramDlg& w) { w.OnBnClickedButtonAgreements(); }),
      Entry<CGoogleOAuthDlg>("GoogleSignIn",
                             [](CZelnorPCProgramDlg& w) {
                               // The form has to be opened first, since the sign-in button belongs
                               // to it; if GoogleForm gives null, no sign-in is started.
                               w.OnBnClickedButtonGoogleLogin();
                               if (CGoogleFormDlg* google = w.GoogleForm()) google->OnBnClickedButtonGoogleLogin();
                             },
                             Needs::Network),
      Entry<CSelectPopupDlg>("ConnectQuestion",
                             [](CZelnorPCProgramDlg& w) {
                               w.OnReceiveNoti_Initialize(5, ZELNOR_NOTI_SUBTYPE_INITIALIZE_CONFIRMATION);
                             }),
      Entry<CSelectPopupDlg>("DisconnectQuestion",
                             [](CZelnorPCProgramDlg& w) {
                               if (CHomeFormDlg* home = w.HomeForm()) home->OnBnClickedButtonDisconnect();
                             },
                             Needs::Tablet),
      Entry<CSelectPopupDlg>("TrayDisconnect", [](CZelnorPCProgramDlg& w) { ChooseTrayEntry(w, ID_TRAY_DISCONNECT); },
                             Needs::Tablet),
      Entry<CSelectPopupDlg>("ExitQuestion", [](CZelnorPCProgramDlg& w) { w.ExitProgram(FALSE); }),
      Entry<CSelectPopupDlg>("Popup",  // the notice that no virtual display is installed
                             [](CZelnorPCProgramDlg& w) {
                               OptionNotification(w, [](GET_EXTEND_MODE& m) { m.bNoExistVirtualDisplay = 1; });
                             }),
      Entry<CSelectPopupDlg>("VirtualDisplayNotice",
                             [](CZelnorPCProgramDlg& w) {
                               OptionNotification(w, [](GET_EXTEND_MODE& m) { m.bChangeToVddm = 1; });
                             }),
      Entry<CUpdaterDlg>("UpdateQuestion",
                         [](CZelnorPCProgramDlg&) {
                           CUpdaterDlg updater;
                           updater.DoModal();
                         }),
      Entry<CUpdaterDlg>("StartupUpdateQuestion", nullptr, Needs::UpdateOffer),
      Entry<QMenu>("TrayMenu",
                   [](CZelnorPCProgramDlg& w) {
                     w.BuildTrayMenu();
                     // popup returns at once, unlike exec, so the menu is still open when the
                     // opener ends.
                     w.TrayMenu()->popup(w.geometry().center());
                   }),
      Entry<CEngineerDlg>("Engineer", TypeEngineerKeys),
      Entry<QMessageBox>("EngineerMessage",
                         [](CZelnorPCProgramDlg& w) {
                           TypeEngineerKeys(w);
                           CEngineerDlg* engineer = w.m_pEngineerDlg;
                           if (!engineer) return;
                           // No frame limit typed: the window says the value is invalid.
                           auto* edit = qobject_cast<QLineEdit*>(
                               zelnor::pc::FindDlgItem(engineer, CEngineerDlg::IDC_EDIT_FRAME_LIMIT));
                           if (edit) edit->clear();
                           engineer->OnBnClickedButtonSetFrameLimit();
                         }),
  };
  return windows;
}
