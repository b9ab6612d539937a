#include "main_dlg/main_dlg.h"

// STUB: filled in by the engine work.

void CZelnorPCProgramDlg::CheckUsbDriver() {
}

int CZelnorPCProgramDlg::IsAppleUsbDevice(const std::vector<QString>& hardwareIds) const {
  return 0;
}

int CZelnorPCProgramDlg::DrvGetInstalledDriverInf(const std::vector<QString>& hardwareIds) const {
  return 0;
}
