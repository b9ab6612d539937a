/*
 * Lets the user pick the program's language and carries out the switch. OnInitDialog fills the
 * list from theApp.m_arrLanguageCode, so an entry's index is also the language code that gets
 * stored. A choice goes through OnCbnSelchangeComboLanguageList to ChangeProgramLanguage, which
 * updates the setting and posts UM_CHANGE_LANGUAGE to the main window. The page takes its own new
 * texts when that message reaches its OnUserMessage.
 */
#include "forms/language_option_dlg.h"

#include <cstdint>

#include "app/pc_program_app.h"
#include "dbgout/dbgout.h"
#include "forms/option_pages.h"
#include "main_dlg/main_dlg.h"
#include "text/string_table.h"

using namespace option_page;

namespace {

// The same image ids as the on/off pages use in option_pages.cpp; change both together, or this
// page will look different from its neighbours.
constexpr UINT kPngTitleBand = 204;
constexpr UINT kPngBody = 205;
constexpr UINT kPngBullet = 180;
constexpr COLORREF kBodyText = 0x262626;
constexpr int kListWidth = 180;

}  // namespace

// The setting is updated before the message is posted, so windows that answer it by reading their
// texts again get the new language. Posting does not wait: the old texts can still be on screen
// when this returns.
void ChangeProgramLanguage(uint8_t code) {
  theApp.m_UserSetting.UpdateLanguage(code);
  PostUmMessage(theApp.GetMainWnd(), UM_CHANGE_LANGUAGE, 0, 0);
}

CLanguageOptionDlg::CLanguageOptionDlg(QWidget*) : CDialogSK(IDD_OPTION_LANGUAGE, nullptr) {
  // A choice of the user's (list, keys or wheel), not the page's own selection at start.
  connect(&m_cmbLanguage, &QComboBox::activated, this, [this] { OnCbnSelchangeComboLanguageList(); });
}

CLanguageOptionDlg::~CLanguageOptionDlg() { DestroyWindow(); }

void CLanguageOptionDlg::DoDataExchange() {
  CDialogSK::DoDataExchange();
  DDX_Control(1065, m_stcTitle);
  DDX_Control(1066, m_stcDescription);
  DDX_Control(IDC_COMBO_LANGUAGE_LIST, m_cmbLanguage);
}

BOOL CLanguageOptionDlg::OnInitDialog() {
  CDialogSK::OnInitDialog();
  AddSkinImage(kPngTitleBand);
  AddSkinImage(kPngBody);
  SetRoundRegion(*this);

  m_imgBullet.Create(QRect(25, 56, 0, 0), this);
  m_imgBullet.SetImage(kPngBullet);
  StyleTitle(m_stcTitle);
  StyleBody(m_stcDescription, 13, kBodyText);

  LOGFONT lf{};
  lf.lfHeight = 15;
  lf.lfWeight = FW_NORMAL;
  zelnor::pc::SetLogFontFace(lf, AppFontFace());
  m_fontList = zelnor::pc::FontFromLogFont(lf);
  m_cmbLanguage.setFont(m_fontList);
  // The field is as high as its font needs; the template's height is that of the closed list.
  m_cmbLanguage.resize(kListWidth, m_cmbLanguage.sizeHint().height());
  for (const _LANGUAGE_CODE& language : theApp.m_arrLanguageCode) {
    m_cmbLanguage.addItem(QStringLiteral("%1(%2)").arg(language.name, language.nationality));
  }
  const int stored = theApp.m_UserSetting.m_UserSetting.Language;
  // With 12 languages a stored 11 selects the last entry, while a stored 12 gives -1, which leaves
  // the list with nothing selected.
  m_cmbLanguage.setCurrentIndex(stored < m_cmbLanguage.count() ? stored : -1);

  UpdateTexts();
  m_cmbLanguage.move(287, 10);
  return TRUE;
}

LRESULT CLanguageOptionDlg::OnUserMessage(CUmEvent& message) {
  if (message.Message() == UM_CHANGE_LANGUAGE) {
    UpdateTexts();
    return 0;
  }
  return CDialogSK::OnUserMessage(message);
}

void CLanguageOptionDlg::UpdateTexts() {
  m_stcTitle.SetText(AppString("T00030"));
  m_stcDescription.SetText(AppString("T00038"));
}

void CLanguageOptionDlg::OnCbnSelchangeComboLanguageList() {
  DbgOut(DBG_UI, DBG_TRACE, "CLanguageOptionDlg::OnCbnSelchangeComboLanguageList", __LINE__, 1,
         L"Clicked change language listbox");
  const int index = m_cmbLanguage.currentIndex();
  // -1 means that nothing is selected. An index above 255 would wrap in the cast, so that entry
  // 256 would be stored as language 0.
  if (index < 0 || index > UINT8_MAX) return;
  ChangeProgramLanguage(static_cast<uint8_t>(index));
}
