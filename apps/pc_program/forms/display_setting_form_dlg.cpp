/*
 * Shows a form with one button that starts the desktop's display settings, and holds the
 * virtual-extend page below it. A click takes the command from the environment, splits it into
 * words, finds the program and starts it. The started process is kept in m_arrSettingsChildren,
 * where a timer polls it until it has ended. The timer runs only while that list has entries, so
 * whatever adds a child must also see that the timer is running.
 */
#include "forms/display_setting_form_dlg.h"

#include <chrono>
#include <cstdlib>
#include <memory>
#include <new>
#include <utility>

#include "dbgout/dbgout.h"
#include "launcher/launcher.h"
#include "skin/dialog_templates.h"
#include "text/string_table.h"

namespace process = zelnor::platform::process;

namespace {

constexpr UINT kBmpBackground = 163;
constexpr UINT kPngCard = 179;
constexpr UINT kPngBullet = 180;
constexpr UINT kPngButton = 172;
constexpr UINT kPngButtonPressed = 171;

}  // namespace

CDisplaySettingFormDlg::CDisplaySettingFormDlg(QWidget*) : CDialogSK(IDD_DISPLAY_SETTING_FORM, nullptr) {
  connect(&m_btnDisplay, &QAbstractButton::clicked, this, [this] { OnBnClickedButtonDisplaySetting(); });
  // Only the interval is set here; the first program started sets the timer going.
  m_timerReap.setInterval(kDisplaySettingsReapMs);
  connect(&m_timerReap, &QTimer::timeout, this, [this] { OnTimer(kDisplaySettingsReapTimer); });
}

CDisplaySettingFormDlg::~CDisplaySettingFormDlg() {
  delete m_pVirtualExtendPage;
  // Cleared so that code running during DestroyWindow which tests the pointer does not meet a
  // deleted page.
  m_pVirtualExtendPage = nullptr;
  DestroyWindow();
}

void CDisplaySettingFormDlg::DoDataExchange() {
  CDialogSK::DoDataExchange();
  DDX_Control(1040, m_stcTitle);
  DDX_Control(1041, m_btnDisplay);
}

BOOL CDisplaySettingFormDlg::OnInitDialog() {
  CDialogSK::OnInitDialog();
  SetBackgroundBitmap(kBmpBackground);

  m_imgCard.Create(QRect(22, 21, 0, 0), this);
  m_imgCard.SetImage(kPngCard);
  // A widget made later lies above its siblings, so the card is sent to the bottom, where it
  // cannot cover the title and the button.
  m_imgCard.lower();
  m_imgBullet.Create(QRect(44, 44, 0, 0), this);
  m_imgBullet.SetImage(kPngBullet);

  m_stcTitle.SetTextFont(AppFontFace(), 15, FW_SEMIBOLD);
  m_stcTitle.m_crCaption = 0x3B3B3B;
  m_stcTitle.SetBkColor(0xFFFFFF);
  m_stcTitle.m_bSeeThrough = TRUE;
  m_stcTitle.setGeometry(65, 23, 428, 70);

  m_btnDisplay.SetImages(kPngButton);
  auto pressed = std::make_unique<CGdiPlusBitmapResource>();
  // The picture is handed over only if it loaded; after a failure m_pImgPressed stays as it was.
  if (pressed->Load(kPngButtonPressed)) m_btnDisplay.m_pImgPressed = std::move(pressed);
  m_btnDisplay.SetButtonFont(15, FALSE);
  m_btnDisplay.m_crCaption = 0x333333;
  m_btnDisplay.m_crCaptionChecked = 0x333333;
  m_btnDisplay.m_crCaptionDisabled = 0x707070;
  m_btnDisplay.m_nCaptionFormat = DT_CENTER;

  // An existing page is used again. If the allocation fails the pointer stays null, and the form
  // opens without the page.
  if (!m_pVirtualExtendPage) m_pVirtualExtendPage = new (std::nothrow) CVirtualExtendOptionDlg(nullptr);
  if (m_pVirtualExtendPage) m_pVirtualExtendPage->CreateForm(IDD_OPTION_VIRTUAL_EXTEND, this, QRect(22, 180, 493, 105));
  UpdateTexts();
  m_btnDisplay.move(170, 110);
  if (m_pVirtualExtendPage) {
    // Changes the position only: the page is created at y 180 and ends up at 175.
    m_pVirtualExtendPage->move(22, 175);
    m_pVirtualExtendPage->show();
  }
  return TRUE;
}

LRESULT CDisplaySettingFormDlg::OnUserMessage(CUmEvent& message) {
  if (message.Message() == UM_CHANGE_LANGUAGE) return OnUmChangeLanguage(message.WParam(), message.LParam());
  return CDialogSK::OnUserMessage(message);
}

LRESULT CDisplaySettingFormDlg::OnUmChangeLanguage(WPARAM wParam, LPARAM lParam) {
  UpdateTexts();
  // UpdateTexts covers this form's own title and button only, so the page gets the message with
  // the same parameters to renew its texts.
  PostUmMessage(m_pVirtualExtendPage, UM_CHANGE_LANGUAGE, wParam, lParam);
  return 0;
}

void CDisplaySettingFormDlg::UpdateTexts() {
  m_stcTitle.SetText(AppString("T00251"));
  m_btnDisplay.setText(AppString("T00250"));
  m_btnDisplay.update();
}

// Each failure on the way is logged and returns before the list or the timer is touched. With
// "gnome-control-center display" the words are the program, looked up on PATH, and the single
// argument "display".
void CDisplaySettingFormDlg::OnBnClickedButtonDisplaySetting() {
  static constexpr char kFn[] = "CDisplaySettingFormDlg::OnBnClickedButtonDisplaySetting";
  DbgOut(DBG_UI, DBG_TRACE, kFn, __LINE__, 1, L"Clicked display setting button");
  const char* command = std::getenv(kDisplaySettingsCmdVar);
  std::vector<std::string> argv;
  if (!command || !*command) {
    DbgOut(DBG_UI, DBG_WARN, kFn, __LINE__, 1, L"%hs is not set: no display settings to open", kDisplaySettingsCmdVar);
    return;
  }
  if (!zelnor::platform::launcher::SplitCommandWords(command, &argv)) {
    DbgOut(DBG_UI, DBG_ERR, kFn, __LINE__, 1, L"%hs has an unclosed quote or ends in a backslash: %hs",
           kDisplaySettingsCmdVar, command);
    return;
  }
  // A command of blanks alone passes the empty test above yet can yield no words; without this
  // check argv[0] would be read from an empty vector.
  if (argv.empty()) {
    DbgOut(DBG_UI, DBG_WARN, kFn, __LINE__, 1, L"%hs names no program: no display settings to open",
           kDisplaySettingsCmdVar);
    return;
  }
  process::SpawnOptions options;
  options.program = argv[0];
  if (options.program.find('/') == std::string::npos) {
    options.program = process::FindOnPath(argv[0]);
    if (options.program.empty()) {
      DbgOut(DBG_UI, DBG_ERR, kFn, __LINE__, 1, L"%hs is not found on PATH", argv[0].c_str());
      return;
    }
  }
  // The first word is already in options.program, so the arguments start at the second; a lone
  // program name gives an empty list.
  options.args.assign(argv.begin() + 1, argv.end());
  process::Child child;
  const int result = process::Spawn(options, &child);
  if (result != 0) {
    DbgOut(DBG_UI, DBG_ERR, kFn, __LINE__, 1, L"cannot start %hs: %d", options.program.c_str(), result);
    return;
  }
  DbgOut(DBG_UI, DBG_TRACE, kFn, __LINE__, 1, L"started %hs, pid %d", options.program.c_str(),
         static_cast<int>(child.Pid()));
  // The move empties the local child, which is why its pid is logged before this line.
  m_arrSettingsChildren.push_back(std::move(child));
  // Starting an active timer would begin its interval again, and repeated clicks could keep
  // putting off the next check.
  if (!m_timerReap.isActive()) m_timerReap.start();
}

void CDisplaySettingFormDlg::OnTimer(int nIDEvent) {
  if (nIDEvent != kDisplaySettingsReapTimer) return;
  // A wait of 0 ms only asks whether the program has ended, so the GUI thread does not block.
  // Ended children are erased and their exit code is ignored: with two started and one ended, one
  // stays and the timer goes on.
  std::erase_if(m_arrSettingsChildren, [](process::Child& child) {
    int exitCode = 0;
    return child.Wait(std::chrono::milliseconds(0), &exitCode);
  });
  if (m_arrSettingsChildren.empty()) m_timerReap.stop();
}
