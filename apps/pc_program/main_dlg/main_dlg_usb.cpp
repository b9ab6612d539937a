#include "main_dlg/main_dlg.h"

#include <QDir>
#include <QFile>
#include <QStringDecoder>

#include <string>

#include "app/pc_program_app.h"
#include "dbgout/dbgout.h"
#include "usb/usb.h"

namespace {

namespace usb = zelnor::platform::usb;

// The first compatible ID of an Android debug-bridge interface.
const QString kAdbCompatibleId = QStringLiteral("USB\\CLASS_FF&SUBCLASS_42&PROT_01");

std::vector<QString> ToQStrings(const std::vector<std::string>& texts) {
  std::vector<QString> out;
  out.reserve(texts.size());
  for (const auto& t : texts) out.push_back(QString::fromStdString(t));
  return out;
}

// A driver file's whole text: UTF-16 when it starts with a byte-order mark, else UTF-8.
QString ReadDriverFile(const QString& path, bool* ok) {
  QFile file(path);
  *ok = file.open(QIODevice::ReadOnly);
  if (!*ok) return {};
  const QByteArray bytes = file.readAll();
  std::optional<QStringConverter::Encoding> encoding = QStringConverter::encodingForData(bytes);
  if (!encoding || (*encoding != QStringConverter::Utf16LE && *encoding != QStringConverter::Utf16BE &&
                    *encoding != QStringConverter::Utf8)) {
    encoding = QStringConverter::Utf8;
  }
  QStringDecoder decoder(*encoding);  // drops the byte-order mark
  return decoder.decode(bytes);
}

}  // namespace

void CZelnorPCProgramDlg::CheckUsbDriver() {
  // One check at a time: a timer firing while this check's popups wait runs it again after.
  if (m_bUsbCheckRunning) {
    m_bUsbCheckAgain = true;
    return;
  }
  std::vector<usb::UsbDeviceNode> devices;
  if (usb::ListPresentDevices(&devices) != 0) return;  // logged by the service

  m_bUsbCheckRunning = true;
  for (const usb::UsbDeviceNode& device : devices) {
    if (device.compatibleIds.empty() || device.hardwareIds.empty()) continue;
    const std::vector<QString> hardwareIds = ToQStrings(device.hardwareIds);
    const QString first = QString::fromStdString(device.compatibleIds.front()).toUpper();

    const char* message = nullptr;
    if (first == kAdbCompatibleId) {
      if (device.hasDriverKey) continue;
      if (!DrvGetInstalledDriverInf(hardwareIds)) message = "T00318";
    } else if (IsAppleUsbDevice(hardwareIds) && !device.driverInstalled && !DrvGetInstalledDriverInf(hardwareIds)) {
      message = "T00319";
    }
    if (!message) continue;

    CSelectPopupDlg popup(this);
    popup.ShowPopup(theApp.m_StringTable.GetString(QString::fromLatin1(message)), POPUP_TYPE_ONE_BUTTON, FALSE);
  }
  m_bUsbCheckRunning = false;

  if (m_bUsbCheckAgain) {
    m_bUsbCheckAgain = false;
    SetTimer(TIMER_USB_DRIVER_CHECK, 500);
  }
}

int CZelnorPCProgramDlg::IsAppleUsbDevice(const std::vector<QString>& hardwareIds) const {
  for (const QString& apple : m_arrAppleDevice) {
    for (const QString& id : hardwareIds) {
      if (apple.compare(id, Qt::CaseInsensitive) == 0) return 1;
    }
  }
  return 0;
}

int CZelnorPCProgramDlg::DrvGetInstalledDriverInf(const std::vector<QString>& hardwareIds) const {
  // Stands in for %WINDIR%\inf: the installed driver packages' folder, none when unset.
  const QString folder = qEnvironmentVariable("ZELNOR_DRIVER_DIR");
  if (folder.isEmpty()) return 0;
  const QDir dir(folder);
  const QStringList files =
      dir.entryList({QStringLiteral("oem*.inf")}, QDir::Files | QDir::Readable, QDir::Unsorted);
  for (const QString& name : files) {
    bool ok = false;
    const QString text = ReadDriverFile(dir.filePath(name), &ok).toUpper();
    if (!ok) continue;
    for (const QString& id : hardwareIds) {
      DbgOut(DBG_UI, DBG_INFO, "CZelnorPCProgramDlg::DrvGetInstalledDriverInf", __LINE__, 0, L"H/W ID : %s",
             id.toStdWString().c_str());
      // Exact case: Windows reports the IDs in upper case, as the text now is.
      if (!id.isEmpty() && text.contains(id)) return 1;
    }
  }
  return 0;
}
