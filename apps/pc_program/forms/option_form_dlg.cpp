/*
 * Builds the option pages, stacks them in one scrolled column and filters the input that reaches
 * them. OnInitDialog chooses the page ids, has NewPage make each page and then calls LayoutForm,
 * which places them by the scroll position and records the content height. m_arrOptionPages gives
 * the order for layout and for relaying language changes, while the typed members point to the
 * same objects. An event filter on the whole application hands wheel and key events from inside
 * the form to PreTranslateMessage before their target sees them.
 */
#include "forms/option_form_dlg.h"

#include <QApplication>
#include <QKeyEvent>
#include <QWheelEvent>

#include <algorithm>
#include <new>

#include "settings/windows_version.h"
#include "skin/dialog_templates.h"

namespace {

constexpr UINT kBmpBackground = 163;
constexpr int kPageX = 22;
constexpr int kPageWidth = 493;    // as created
constexpr int kLayoutWidth = 495;  // as laid out
constexpr int kPageGap = 16;
constexpr int kFirstPageY = 22;

}  // namespace

COptionFormDlg::COptionFormDlg(QWidget*) : CDialogSK(IDD_OPTION_FORM, nullptr) {
  // Installed before any page's: the pages' own pre-translation comes first.
  qApp->installEventFilter(this);
}

// The filter goes first, so no event is examined while the pages are being deleted. Deleting a
// page detaches it from its Qt parent, so the parent does not delete it again. The typed members
// pointed to the same objects and are cleared before DestroyWindow, because other methods test
// them for null.
COptionFormDlg::~COptionFormDlg() {
  qApp->removeEventFilter(this);
  for (CDialogSK* page : m_arrOptionPages) delete page;
  m_arrOptionPages.clear();
  m_pScreenModePage = nullptr;
  m_pAutoConnectPage = nullptr;
  m_pAutoTiltPage = nullptr;
  m_pCursorPage = nullptr;
  m_pAutoStartPage = nullptr;
  m_pAutoUpdatePage = nullptr;
  m_pLanguagePage = nullptr;
  DestroyWindow();
}

// Each page is reachable twice, through its typed member and through the array, but is deleted
// through the array alone. An id without a case gives null, which OnInitDialog treats just like a
// failed allocation. The nothrow form is what makes that null test work: plain new would throw
// instead.
CDialogSK* COptionFormDlg::NewPage(UINT dialogId) {
  CDialogSK* page = nullptr;
  switch (dialogId) {
    case IDD_OPTION_SCREENMODE: page = m_pScreenModePage = new (std::nothrow) CScreenModeOptionDlg(nullptr); break;
    case IDD_OPTION_AUTOCONNECT: page = m_pAutoConnectPage = new (std::nothrow) CAutoConnectOptionDlg(nullptr); break;
    case IDD_OPTION_AUTOTILT: page = m_pAutoTiltPage = new (std::nothrow) CAutoTiltOptionDlg(nullptr); break;
    case IDD_OPTION_CURSOR: page = m_pCursorPage = new (std::nothrow) CCursorOptionDlg(nullptr); break;
    case IDD_OPTION_AUTOSTART: page = m_pAutoStartPage = new (std::nothrow) CAutoStartOptionDlg(nullptr); break;
    case IDD_OPTION_AUTOUPDATE: page = m_pAutoUpdatePage = new (std::nothrow) CAutoUpdateOptionDlg(nullptr); break;
    case IDD_OPTION_LANGUAGE: page = m_pLanguagePage = new (std::nothrow) CLanguageOptionDlg(nullptr); break;
    default: break;
  }
  if (page) m_arrOptionPages.push_back(page);
  return page;
}

BOOL COptionFormDlg::OnInitDialog() {
  CDialogSK::OnInitDialog();
  m_bVScroll = TRUE;
  SetBackgroundBitmap(kBmpBackground);

  std::vector<UINT> ids = {IDD_OPTION_SCREENMODE, IDD_OPTION_AUTOCONNECT, IDD_OPTION_AUTOTILT};
  // Pages are stacked in the order of this list, so the cursor page has to be added before the
  // last three.
  if (!IsWindowsVersionOrGreater(6, 2, 0)) ids.push_back(IDD_OPTION_CURSOR);  // before Windows 8 only
  ids.insert(ids.end(), {IDD_OPTION_AUTOSTART, IDD_OPTION_AUTOUPDATE, IDD_OPTION_LANGUAGE});

  int y = kFirstPageY;
  for (UINT id : ids) {
    CDialogSK* page = NewPage(id);
    // Returning here skips LayoutForm. The pages already made are in the array, so the destructor
    // still deletes them.
    if (!page) return FALSE;
    const DlgTemplate* t = FindDialogTemplate(id);
    page->CreateForm(id, this, QRect(kPageX, y, kPageWidth, t ? t->clientSize.height() : 0));
    page->move(kPageX, y);
    if (id == IDD_OPTION_AUTOTILT) page->show();
    y += page->height() + kPageGap;
  }
  LayoutForm();
  return TRUE;
}

// The scroll position shifts only where a page is placed, not the running y, so the content height
// stays the same while scrolling. Example: pages 100 and 80 high start at 22 and 22 + 100 + 16 =
// 138, and the bottom is 138 + 80 + 16 = 234. With m_nScrollPos 30 they are placed at -8 and 108.
void COptionFormDlg::LayoutForm() {
  int y = kFirstPageY;
  for (CDialogSK* page : m_arrOptionPages) {
    const int h = page->height();
    page->setGeometry(kPageX, y - m_nScrollPos, kLayoutWidth, h);
    page->show();
    y += h + kPageGap;
  }
  // The base scrolls over this height.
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

bool COptionFormDlg::eventFilter(QObject* watched, QEvent* event) {
  const QEvent::Type type = event->type();
  // The filter sees the events of every widget in the program, so those outside this form must be
  // let through untouched.
  if ((type == QEvent::Wheel || type == QEvent::KeyPress) && HasWindow() && option_page::IsInside(watched, this) &&
      PreTranslateMessage(watched, event)) {
    // Accepted, or Qt hands a wheel on to the parent and the form would scroll again.
    event->accept();
    return true;
  }
  return false;
}

BOOL COptionFormDlg::PreTranslateMessage(QObject* target, QEvent* event) {
  if (event->type() == QEvent::Wheel) {
    // Over the language list the wheel changes the selection.
    if (m_pLanguagePage && option_page::IsInside(target, &m_pLanguagePage->m_cmbLanguage)) return FALSE;
    auto* wheel = static_cast<QWheelEvent*>(event);
    const int delta = wheel->angleDelta().y();
    // Clamped because the cast to short would wrap: 40000 would become -25536 and scroll the other
    // way. A purely horizontal wheel movement has delta 0 and is used up without scrolling.
    if (delta != 0) OnMouseWheel(0, static_cast<short>(std::clamp(delta, -32768, 32767)), wheel->globalPosition().toPoint());
    return TRUE;
  }
  if (event->type() == QEvent::KeyPress) {
    const int key = static_cast<QKeyEvent*>(event)->key();
    return (key == Qt::Key_Return || key == Qt::Key_Enter || key == Qt::Key_Escape) ? TRUE : FALSE;
  }
  return FALSE;
}
