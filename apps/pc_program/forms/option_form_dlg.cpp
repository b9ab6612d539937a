#include "forms/option_form_dlg.h"

#include <new>

#include "settings/windows_version.h"
#include "skin/dialog_templates.h"

namespace {

constexpr UINT kBmpBackground = 163;
constexpr int kPageX = 22;
constexpr int kPageWidth = 493;    // as created
constexpr int kLayoutWidth = 495;  // as laid out
constexpr int kPageGap = 16;

}  // namespace

COptionFormDlg::COptionFormDlg(QWidget*) : CDialogSK(IDD_OPTION_FORM, nullptr) {}

COptionFormDlg::~COptionFormDlg() {
  for (CDialogSK* page : m_arrOptionPages) delete page;
  m_arrOptionPages.clear();
  m_pScreenModePage = nullptr;
  m_pAutoConnectPage = nullptr;
  DestroyWindow();
}

BOOL COptionFormDlg::OnInitDialog() {
  CDialogSK::OnInitDialog();
  m_bVScroll = TRUE;
  SetBackgroundBitmap(kBmpBackground);

  std::vector<UINT> ids = {IDD_OPTION_SCREENMODE, IDD_OPTION_AUTOCONNECT, IDD_OPTION_AUTOTILT};
  if (!IsWindowsVersionOrGreater(6, 2, 0)) ids.push_back(IDD_OPTION_CURSOR);  // before Windows 8 only
  ids.insert(ids.end(), {IDD_OPTION_AUTOSTART, IDD_OPTION_AUTOUPDATE, IDD_OPTION_LANGUAGE});

  int y = 22;
  for (UINT id : ids) {
    CDialogSK* page = nullptr;
    if (id == IDD_OPTION_SCREENMODE) {
      auto* screenMode = new (std::nothrow) CScreenModeOptionDlg(nullptr);
      if (!screenMode) return FALSE;
      m_pScreenModePage = screenMode;
      page = screenMode;
    } else {
      page = NewOptionPage(id);
      if (!page) continue;  // a page this build does not have
    }
    const DlgTemplate* t = FindDialogTemplate(id);
    page->CreateForm(id, this, QRect(kPageX, y, kPageWidth, t ? t->clientSize.height() : 0));
    page->move(kPageX, y);
    m_arrOptionPages.push_back(page);
    if (id == IDD_OPTION_AUTOCONNECT) m_pAutoConnectPage = page;
    if (id == IDD_OPTION_AUTOTILT) page->show();
    y += page->height() + kPageGap;
  }
  LayoutForm();
  return TRUE;
}

void COptionFormDlg::LayoutForm() {
  int y = 22;
  for (CDialogSK* page : m_arrOptionPages) {
    const int h = page->height();
    page->setGeometry(kPageX, y, kLayoutWidth, h);
    page->show();
    y += h + kPageGap;
  }
  // The content ends 16 px below the last page; the base scrolls over it.
  m_rcWindow.top = 0;
  m_rcWindow.bottom = y;
}

void COptionFormDlg::OnFormActivate() {
  if (m_pAutoConnectPage) m_pAutoConnectPage->OnFormActivate();
}

void COptionFormDlg::OnFormDeactivate() {
  if (m_pAutoConnectPage) m_pAutoConnectPage->OnFormActivate();
}

LRESULT COptionFormDlg::OnUserMessage(CUmEvent& message) {
  if (message.Message() == UM_CHANGE_LANGUAGE) return OnUmChangeLanguage(message.WParam(), message.LParam());
  return CDialogSK::OnUserMessage(message);
}

LRESULT COptionFormDlg::OnUmChangeLanguage(WPARAM wParam, LPARAM lParam) {
  for (CDialogSK* page : m_arrOptionPages) PostUmMessage(page, UM_CHANGE_LANGUAGE, wParam, lParam);
  return 0;
}
