/*
 * Runs notices, help texts and questions through one shared class that takes its geometry,
 * pictures and way of joining texts from a Layout. The small classes at the end supply that Layout
 * and, in two cases, a reaction to posted messages. DoModal fills the widgets through
 * OnInitDialog, then blocks in exec until a button or a posted message calls done. The public
 * members are read at the start of each DoModal, so they must be set before it.
 */
#include "srv_popup_dlgs.h"

#include <QCloseEvent>
#include <QKeyEvent>

namespace {

constexpr QSize kPopupSize(370, 154);
constexpr QRect kOk(150, 113, 70, 28);
// The pair is centred: 113 pixels on the left, two buttons of 70 with 4 between them, and 113 on
// the right make 370.
constexpr QRect kTwoOk(113, 113, 70, 28);
constexpr QRect kTwoCancel(187, 113, 70, 28);
constexpr QRect kTitle(29, 4, 200, 20);
constexpr QRect kHelpClose(296, 8, 16, 16);
// The messages of the OK notice and of the confirmations: four lines, as the longest texts
// need in Japanese and Korean (a protocol notice, a tablet's long name before the question),
// at the Japanese face's line height.
constexpr QRect kOkMessage(30, 37, 310, 74);
// Ends at y 105, eight pixels above the buttons, and at x 370, the popup's right edge.
constexpr QRect kConfirmationMessage(70, 40, 300, 65);
// Two lines at the Japanese face's line height, about the template's middle.
constexpr QRect kLargeHelpMessage(10, 41, 295, 38);

using Layout = CSrvModalPopup::Layout;

constexpr Layout Confirmation(unsigned picture, CSrvModalPopup::Join join, const char* text) {
  return {{kPopupSize, picture, true, true}, kTitle, kConfirmationMessage, Qt::AlignLeft | Qt::AlignVCenter, join,
          kTwoOk, kTwoCancel, {}, {198, 197, 199}, text};
}

// The empty title and cancel rectangles leave m_title and m_cancel null, and kMessageOnly leaves
// m_strPrefix unused.
constexpr Layout Help(QSize size, QRect message, QRect ok) {
  return {{size, 220, false, false}, {}, message, Qt::AlignCenter, CSrvModalPopup::kMessageOnly, ok, {},
          kHelpClose, {202, 201, 203}, nullptr};
}

}  // namespace

CSrvModalPopup::CSrvModalPopup(QWidget* parent, const Layout& layout)
    : CSrvPopupWindow(parent, layout.look), m_layout(layout) {
  setModal(true);
}

void CSrvModalPopup::OnInitDialog() {
  if (m_layout.windowText) setWindowTitle(QString::fromUtf8(m_layout.windowText));
  move(m_nPosX, m_nPosY);
  QString message = m_strMessage;
  // With prefix "Tab" and message "asks", kPrefixSpace gives "Tab asks" and kPrefixNoSpace
  // "Tabasks"; the latter needs any separator to be in the texts themselves.
  if (m_layout.join == kPrefixSpace) message = m_strPrefix + QLatin1Char(' ') + m_strMessage;
  if (m_layout.join == kPrefixNoSpace) message = m_strPrefix + m_strMessage;
  // The widgets are made on the first run only; a later DoModal reuses them, so no button is
  // connected twice.
  if (!m_message) {
    if (!m_layout.title.isEmpty()) m_title = AddTitle(m_layout.title);
    m_message = AddText(m_layout.message, m_layout.messageAlign, MessageFont());
    const unsigned* s = m_layout.skins;
    m_ok = AddButton(IDOK, m_layout.ok, s[0], s[1], s[2], ButtonFont());
    connect(m_ok, &QAbstractButton::clicked, this, [this] { done(IDOK); });
    if (!m_layout.cancel.isEmpty()) {
      m_cancel = AddButton(IDCANCEL, m_layout.cancel, s[0], s[1], s[2], ButtonFont());
      connect(m_cancel, &QAbstractButton::clicked, this, [this] { done(IDCANCEL); });
    }
    if (!m_layout.closeBox.isEmpty()) {
      m_close = AddButton(0, m_layout.closeBox, 208, 207, 209, ButtonFont());
      connect(m_close, &QAbstractButton::clicked, this, [this] { done(IDOK); });
    }
  }
  if (m_title) m_title->SetWindowText(SrvPopupText(m_strTitle));
  // Converted after the join, so line breaks in the prefix are made too.
  m_message->SetWindowText(SrvPopupText(message));
  m_ok->setText(m_strOK);
  if (m_cancel) m_cancel->setText(m_strCancel);
}

int CSrvModalPopup::DoModal() {
  OnInitDialog();
  return exec();
}

// Only the message number travels: wParam and lParam are dropped, and the record is destroyed when
// the call ends. OnMessage runs later from the GUI thread's event loop, which exec keeps turning
// while the popup shows. True means queued, not handled.
bool CSrvModalPopup::PostMessage(UINT message, WPARAM, LPARAM, std::unique_ptr<SrvPosted>) {
  return QMetaObject::invokeMethod(this, [this, message] { OnMessage(message); }, Qt::QueuedConnection);
}

void CSrvModalPopup::OnMessage(UINT) {}

void CSrvModalPopup::keyPressEvent(QKeyEvent* event) {
  // Swallowed here, because QDialog's own handler would reject the dialog on Esc.
  if (IsDialogEndKey(event)) return;
  CSrvPopupWindow::keyPressEvent(event);
}

// Alt+F4 and the window manager's close: only the buttons end it.
void CSrvModalPopup::closeEvent(QCloseEvent* event) { event->ignore(); }

Velmar_Srv_PopupDlg_OK::Velmar_Srv_PopupDlg_OK(QWidget* parent)
    : CSrvModalPopup(parent, {{kPopupSize, 211, true, true}, kTitle, kOkMessage,
                              Qt::AlignLeft | Qt::AlignVCenter, kMessageOnly, kOk, {}, {},
                              {198, 197, 199}, nullptr}) {}

// Taken from the rectangle the popup itself uses, 310 by 74, so a text measured against it has the
// room it will really get.
QSize Velmar_Srv_PopupDlg_OK::MessageSize() { return kOkMessage.size(); }

void Velmar_Srv_PopupDlg_OK::OnMessage(UINT message) {
  // A queued message can arrive when the popup is not showing; it is then dropped, not kept for
  // the next DoModal.
  if (message == UM_SRV_HIDE && isVisible()) done(IDOK);
}

// Differs from Velmar_Srv_PopupDlg_OK in its picture, its message rectangle and the first look
// flag, which is false here.
Velmar_Srv_PopupDlg_OK_X::Velmar_Srv_PopupDlg_OK_X(QWidget* parent)
    : CSrvModalPopup(parent, {{kPopupSize, 245, false, true}, kTitle, QRect(91, 58, 200, 50),
                              Qt::AlignLeft | Qt::AlignVCenter, kMessageOnly, kOk, {}, {},
                              {198, 197, 199}, nullptr}) {}

Velmar_Srv_PopupDlg_Tooltip_Small::Velmar_Srv_PopupDlg_Tooltip_Small(QWidget* parent)
    : CSrvModalPopup(parent, Help({320, 150}, QRect(20, 45, 280, 80), QRect(131, 112, 59, 25))) {}

// The text ends at y 79, above the button at 87, and its middle, 60, is that of the 120 pixel
// window.
Velmar_Srv_PopupDlg_Tooltip_Large::Velmar_Srv_PopupDlg_Tooltip_Large(QWidget* parent)
    : CSrvModalPopup(parent, Help({320, 120}, kLargeHelpMessage, QRect(131, 87, 59, 25))) {}

CVelmar_Srv_PopupDlg_EndProgram::CVelmar_Srv_PopupDlg_EndProgram(QWidget* parent)
    : CSrvModalPopup(parent, Confirmation(254, kPrefixNoSpace, nullptr)) {}

CVelmar_Srv_PopupDlg_Disconnect::CVelmar_Srv_PopupDlg_Disconnect(QWidget* parent)
    : CSrvModalPopup(parent, Confirmation(252, kPrefixNoSpace, nullptr)) {}

// The one layout here with a window text, so OnInitDialog sets a window title for this popup
// alone.
Velmar_Srv_PopupDlg_Choice::Velmar_Srv_PopupDlg_Choice(QWidget* parent)
    : CSrvModalPopup(parent, Confirmation(214, kPrefixSpace, "Zelnor Windows Server_Choice")) {}

void Velmar_Srv_PopupDlg_Choice::OnMessage(UINT message) {
  // A result of its own lets DoModal's caller tell this end from a click on either button.
  if (message == UM_SRV_CLOSE_CHOICE && isVisible()) done(kChoiceClosedFromOutside);
}
