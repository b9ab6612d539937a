#include "main_dlg/main_dlg.h"

// STUB: filled in by the engine work.

CZelnorPCProgramDlg::CZelnorPCProgramDlg(QWidget* parent)
    : CDialogSK(IDD_ZELNORPCPROGRAM_DIALOG, parent),
      m_ConfirmPopup(nullptr),
      m_VirtualDisplayPopup(nullptr),
      m_NoVirtualDisplayPopup(nullptr) {}

CZelnorPCProgramDlg::~CZelnorPCProgramDlg() = default;

BOOL CZelnorPCProgramDlg::Create() {
  return 0;
}

BOOL CZelnorPCProgramDlg::OnInitDialog() {
  return 0;
}

void CZelnorPCProgramDlg::DoDataExchange() {
}

void CZelnorPCProgramDlg::LayoutForm() {
}

LRESULT CZelnorPCProgramDlg::OnUserMessage(CUmEvent& message) {
  return CDialogSK::OnUserMessage(message);
}

BOOL CZelnorPCProgramDlg::PreTranslateMessage(QKeyEvent*, bool) {
  return 0;
}

void CZelnorPCProgramDlg::OnCancel() {
}

void CZelnorPCProgramDlg::OnDestroy() {
}

void CZelnorPCProgramDlg::OnBnClickedButtonMinimize() {
}

void CZelnorPCProgramDlg::OnBnClickedButtonHome() {
}

void CZelnorPCProgramDlg::OnBnClickedButtonOption() {
}

void CZelnorPCProgramDlg::OnBnClickedButtonDisplaySetting() {
}

void CZelnorPCProgramDlg::OnBnClickedButtonGoogleLogin() {
}

void CZelnorPCProgramDlg::OnBnClickedButtonInformation() {
}

void CZelnorPCProgramDlg::OnBnClickedButtonAgreements() {
}

void CZelnorPCProgramDlg::OnBnClickedButtonNextNotice() {
}

void CZelnorPCProgramDlg::SetNavButtonTexts() {
}

void CZelnorPCProgramDlg::OnTimer(UINT) {
}

QString CZelnorPCProgramDlg::FormatConnectedTime(int64_t seconds) {
  return {};
}

QString CZelnorPCProgramDlg::FormatDataUse(uint64_t bytes) {
  return {};
}

LRESULT CZelnorPCProgramDlg::OnUmChangeLanguage(WPARAM, LPARAM) {
  return 0;
}

LRESULT CZelnorPCProgramDlg::OnUmNetworkChanged(WPARAM, LPARAM) {
  return 0;
}

LRESULT CZelnorPCProgramDlg::OnDuplicateExecution(WPARAM, LPARAM) {
  return 0;
}

void CZelnorPCProgramDlg::OnMove() {
}

BOOL CZelnorPCProgramDlg::OnMouseWheel(UINT, short, QPoint) {
  return 0;
}

void CZelnorPCProgramDlg::SetMainDlgShow() {
}

void CZelnorPCProgramDlg::ExitProgram(BOOL) {
}


CHomeFormDlg* CZelnorPCProgramDlg::HomeForm() const {
  return nullptr;
}

COptionFormDlg* CZelnorPCProgramDlg::OptionForm() const {
  return nullptr;
}

CDisplaySettingFormDlg* CZelnorPCProgramDlg::DisplaySettingForm() const {
  return nullptr;
}

CGoogleFormDlg* CZelnorPCProgramDlg::GoogleForm() const {
  return nullptr;
}

bool CZelnorPCProgramDlg::TimerActive(UINT) const {
  return false;
}

void CZelnorPCProgramDlg::keyPressEvent(QKeyEvent* event) {
  CDialogSK::keyPressEvent(event);
}

void CZelnorPCProgramDlg::closeEvent(QCloseEvent* event) {
  CDialogSK::closeEvent(event);
}

void CZelnorPCProgramDlg::moveEvent(QMoveEvent* event) {
  CDialogSK::moveEvent(event);
}

void CZelnorPCProgramDlg::wheelEvent(QWheelEvent* event) {
  CDialogSK::wheelEvent(event);
}

void CZelnorPCProgramDlg::setVisible(bool visible) {
  CDialogSK::setVisible(visible);
}

void CZelnorPCProgramDlg::SetTimer(UINT, int) {
}

void CZelnorPCProgramDlg::KillTimer(UINT) {
}
