#include "forms/agreement_form_dlg.h"

#include <QHideEvent>
#include <QShowEvent>
#include <QUrl>

#include <new>

#include "app/pc_program_app.h"
#include "dbgout/dbgout.h"
#include "skin/dialog_templates.h"

CAgreementFormDlg::CAgreementFormDlg(QWidget*) : CDialogSK(IDD_AGREEMENT_FORM, nullptr) {}

CAgreementFormDlg::~CAgreementFormDlg() {
  CloseLicenseView();
  DestroyWindow();
}

BOOL CAgreementFormDlg::OnInitDialog() {
  CDialogSK::OnInitDialog();
  // The view comes when the form shows.
  return TRUE;
}

void CAgreementFormDlg::LayoutForm() {
  if (!m_pLicenseview) return;
  m_pLicenseview->setGeometry(kLicenseViewRect);
  m_pLicenseview->update();
}

void CAgreementFormDlg::OnFormActivate() {
  if (m_pLicenseWindow) m_pLicenseWindow->FocusView();
}

void CAgreementFormDlg::showEvent(QShowEvent* event) {
  CDialogSK::showEvent(event);
  OpenLicenseView();
}

void CAgreementFormDlg::hideEvent(QHideEvent* event) {
  // Also when the main window goes to the tray: the page is then on no screen.
  if (!event->spontaneous()) CloseLicenseView();
  CDialogSK::hideEvent(event);
}

void CAgreementFormDlg::OpenLicenseView() {
  if (m_pLicenseview || !HasWindow() || !window()->windowHandle()) return;
  auto* view = new (std::nothrow) CLicenseview(nullptr);
  if (!view) return;
  zelnor::pc::SetDlgCtrlID(view, IDC_EXPLORER_LICENSE);
  // Never a child of this form: the main window would then be made anew (explorer_ga_info.h).
  m_pLicenseWindow = new (std::nothrow) CWebViewWindow(this, view, kLicenseViewRect);
  if (!m_pLicenseWindow) {
    delete view;
    return;
  }
  m_pLicenseview = view;
  NavigateLicense();
  m_pLicenseWindow->FocusView();
}

void CAgreementFormDlg::CloseLicenseView() {
  m_pLicenseview = nullptr;
  delete m_pLicenseWindow;
  m_pLicenseWindow = nullptr;
}

void CAgreementFormDlg::NavigateLicense() {
  if (!m_pLicenseview) return;
  const QString path = theApp.GetModulePath() + QLatin1String(kLicensePage);
  // Encoded, so that a folder name with '#' or '%' stays part of the path.
  const QString address = QUrl::fromLocalFile(path).toString(QUrl::FullyEncoded);
  DbgOut(DBG_UI, DBG_TRACE, "CAgreementFormDlg::NavigateLicense", __LINE__, 1, L"licence page: %hs",
         address.toUtf8().constData());
  m_pLicenseview->Navigate(address);
}
