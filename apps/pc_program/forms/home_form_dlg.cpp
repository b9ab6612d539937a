/*
 * Shows the connection, the PC's name and address and the Disconnect button, and keeps the address
 * current while the program runs. A change seen by the watcher's worker is posted to the form,
 * counted in SetIpChange and answered after a pause by FinishIpChange, which reads the addresses
 * again and tells the main window whether a network is available. Worker and form share one
 * record, g_pIpChangeThreadParam, whose bRun flag gates the posts. The constructor makes that
 * record, OnInitDialog starts the watcher last, and the destructor stops it before the window
 * goes.
 */
#include "forms/home_form_dlg.h"

#include <chrono>
#include <cstring>
#include <memory>
#include <string>

#include "app/pc_program_app.h"
#include "dbgout/dbgout.h"
#include "main_dlg/main_dlg.h"
#include "net/net.h"
#include "skin/dialog_templates.h"
#include "sysinfo/sysinfo.h"
#include "text/string_table.h"

namespace net = zelnor::platform::net;

// Belongs to the form built last, as each constructor puts its own record here. That is why the
// start, the stop and the destructor compare pHomeForm with this before they use or drop it.
std::shared_ptr<_IPCHANGE_THREAD_PARAM> g_pIpChangeThreadParam;

namespace {

constexpr UINT kBmpBackground = 163;
constexpr UINT kPngCard = 152;
constexpr UINT kPngBullet = 184;
constexpr UINT kPngNotConnected = 181;
constexpr UINT kPngUsb = 182;
constexpr UINT kPngWifi = 183;
constexpr UINT kPngDisconnect = 154;
constexpr UINT kPngDisconnectDisabled = 157;
constexpr int kBmpDeviceName = 229;
constexpr int kBmpValue = 222;
constexpr COLORREF kTextColor = 0x474747;
constexpr int kIpChangeWaitMs = 200;
constexpr std::chrono::milliseconds kStopLimit{5000};

void StyleLabel(CxStatic& label) {
  label.SetTextFont(AppFontFace(), 16, FW_SEMIBOLD);
  label.m_crCaption = kTextColor;
  label.SetBkColor(0xFFFFFF);
}

void StyleValue(CxStatic& value) {
  value.SetTextFont(AppFontFace(), 16, FW_SEMIBOLD);
  value.m_crCaption = kTextColor;
  value.SetBitmap(kBmpValue);
}

}  // namespace

// Called on the watcher's worker, so it touches no widget: a change crosses over as a posted
// message that OnUserMessage picks up. After a failure nothing is posted, and the form goes on
// showing the address it last read.
void IpChangeCheckThread(_IPCHANGE_THREAD_PARAM& param, net::AddrChangeEvent event, int error) {
  switch (event) {
    case net::AddrChangeEvent::Changed:
      DbgOut(DBG_UI, DBG_TRACE, "IpChangeCheckThread", __LINE__, 1, L"ip change signalled");
      // Once the form has stopped its worker it hears nothing more, even from one left running.
      if (param.bRun.load()) PostUmMessage(param.pHomeForm.data(), UM_NETWORK_CHANGED, 0, 0);
      break;
    case net::AddrChangeEvent::Cancelled:
      DbgOut(DBG_UI, DBG_TRACE, "IpChangeCheckThread", __LINE__, 1, L"wait cancelled (signalled by outside)");
      break;
    case net::AddrChangeEvent::Failed:
      // The worker ends; its descriptors are closed by the stop, once.
      DbgOut(DBG_UI, DBG_TRACE, "IpChangeCheckThread", __LINE__, 1, L"NotifyAddrChange, ret: %d", -1);
      DbgOut(DBG_UI, DBG_TRACE, "IpChangeCheckThread", __LINE__, 1, L"WSAGetLastError, ret: %d", error);
      break;
  }
}

CHomeFormDlg::CHomeFormDlg(QWidget*) : CDialogSK(IDD_HOME_FORM, nullptr), m_SelectPopup(nullptr) {
  connect(&m_btnDisconnect, &QAbstractButton::clicked, this, [this] { OnBnClickedButtonDisconnect(); });
  // Each timeout answers one change; OnIpChangePauseElapsed arms the timer again while others
  // wait.
  m_tmIpChange.setSingleShot(true);
  m_tmIpChange.setInterval(kIpChangeWaitMs);
  connect(&m_tmIpChange, &QTimer::timeout, this, [this] { OnIpChangePauseElapsed(); });
  // The record has to exist before OnInitDialog runs, because StartThread_IpChangeCheck refuses to
  // start without one that names this form.
  auto param = std::make_shared<_IPCHANGE_THREAD_PARAM>();
  param->pHomeForm = this;
  g_pIpChangeThreadParam = std::move(param);
}

CHomeFormDlg::~CHomeFormDlg() {
  // The worker is stopped first, while the form is still whole. The comparison below still works
  // at this point, since Qt clears a QPointer only in the base class destructors, which run later.
  StopThread_IpChangeCheck();
  DestroyWindow();
  if (g_pIpChangeThreadParam && g_pIpChangeThreadParam->pHomeForm == this) g_pIpChangeThreadParam.reset();
}

void CHomeFormDlg::DoDataExchange() {
  CDialogSK::DoDataExchange();
  DDX_Control(IDC_BUTTON_DISCONNECT, m_btnDisconnect);
  DDX_Control(IDC_STATIC_DEVICE_NAME, m_stcDeviceName);
  DDX_Control(IDC_STATIC_LABEL_PC, m_stcLabelPc);
  DDX_Control(IDC_STATIC_LABEL_TIME, m_stcLabelTime);
  DDX_Control(IDC_STATIC_LABEL_DATA, m_stcLabelData);
  DDX_Control(IDC_STATIC_PC_INFO, m_stcPcInfo);
  DDX_Control(IDC_STATIC_CONNECTED_TIME, m_stcConnectedTime);
  DDX_Control(IDC_STATIC_DATA_USE, m_stcDataUse);
}

BOOL CHomeFormDlg::OnInitDialog() {
  CDialogSK::OnInitDialog();
  SetBackgroundBitmap(kBmpBackground);

  StyleLabel(m_stcLabelPc);
  StyleLabel(m_stcLabelTime);
  StyleLabel(m_stcLabelData);
  StyleValue(m_stcPcInfo);
  StyleValue(m_stcConnectedTime);
  StyleValue(m_stcDataUse);
  // Uses the address list as the program holds it now; the list is gathered again only in
  // FinishIpChange.
  m_stcPcInfo.SetText(PcInfoText());

  m_imgCard.Create(QRect(22, 21, 0, 0), this);
  m_imgCard.SetImage(kPngCard);
  // Each row's bullet stands level with its label, whose text is written on the label's middle
  // (about y 125, 167 and 208).
  const CxStatic* labels[3] = {&m_stcLabelPc, &m_stcLabelTime, &m_stcLabelData};
  for (int i = 0; i < 3; ++i) {
    m_imgBullet[i].Create(QRect(43, labels[i]->y(), 0, 0), this);
    m_imgBullet[i].SetImage(kPngBullet);
    // Moved a second time because the bullet's height is read only once its picture is set. With a
    // label at y 115, 20 high, and a bullet 8 high, the bullet lands at 115 + (20 - 8) / 2 = 121.
    m_imgBullet[i].move(43, labels[i]->y() + (labels[i]->height() - m_imgBullet[i].height()) / 2);
  }
  // The three connection pictures lie on the same spot, so at most one may be visible. The form
  // starts with the not-connected one, and UpdateConnectionImage switches between them.
  m_imgNotConnected.Create(QRect(43, 39, 0, 0), this);
  m_imgNotConnected.SetImage(kPngNotConnected);
  m_imgUsb.Create(QRect(43, 39, 0, 0), this);
  m_imgUsb.SetImage(kPngUsb);
  m_imgUsb.hide();
  m_imgWifi.Create(QRect(43, 39, 0, 0), this);
  m_imgWifi.SetImage(kPngWifi);
  m_imgWifi.hide();
  m_imgCard.lower();  // the card lies under everything else

  m_stcDeviceName.SetTextFont(AppFontFace(), 28, FW_SEMIBOLD);
  m_stcDeviceName.m_crCaption = kTextColor;
  m_stcDeviceName.SetBitmap(kBmpDeviceName);

  m_btnDisconnect.m_crCaption = 0xF5F5F5;
  m_btnDisconnect.m_crCaptionChecked = 0xAD7900;
  m_btnDisconnect.m_crCaptionDisabled = 0x707070;
  m_btnDisconnect.m_crShadow = 0xAD7900;
  m_btnDisconnect.m_crShadowChecked = 0xAD7900;
  m_btnDisconnect.m_crShadowDisabled = 0xF0F0F0;
  m_btnDisconnect.SetImages(kPngDisconnect);
  auto disabled = std::make_unique<CGdiPlusBitmapResource>();
  // If the picture cannot be loaded, the button keeps whatever disabled image it had.
  if (disabled->Load(kPngDisconnectDisabled)) m_btnDisconnect.m_pImgDisabled = std::move(disabled);
  m_btnDisconnect.SetButtonFont(22, TRUE);
  m_btnDisconnect.m_nCaptionFormat = DT_CENTER;

  UpdateTexts();
  // Written whatever the connection state, whereas UpdateTexts leaves the name alone while a
  // tablet is connected.
  m_stcDeviceName.SetText(AppString("T00008"));

  // 9 px in from the card's left edge, its bottom 17 px above the card's bottom.
  const QRect card = m_imgCard.geometry();
  // Uses top() + height(), because QRect::bottom() is one pixel less. With the card at (22, 21)
  // and 300 high and a button 40 high, the button goes to x 31 and y 21 + 300 - 17 - 40 = 264.
  m_btnDisconnect.move(card.left() + 9, card.top() + card.height() - 17 - m_btnDisconnect.height());
  m_btnDisconnect.setEnabled(false);

  // Started last, since the answer to a change writes to m_stcPcInfo, which has to be set up by
  // then.
  StartThread_IpChangeCheck();
  return TRUE;
}

LRESULT CHomeFormDlg::OnUserMessage(CUmEvent& message) {
  switch (message.Message()) {
    case UM_CHANGE_LANGUAGE:
      return OnUmChangeLanguage(message.WParam(), message.LParam());
    // The worker's message carries no data and its parameters are ignored. The same message number
    // goes on to the main window later, there with the availability in its last parameter.
    case UM_NETWORK_CHANGED:
      SetIpChange();
      return 0;
    default:
      return CDialogSK::OnUserMessage(message);
  }
}

LRESULT CHomeFormDlg::OnUmChangeLanguage(WPARAM, LPARAM) {
  UpdateTexts();
  return 0;
}

void CHomeFormDlg::UpdateTexts() {
  m_stcLabelPc.SetText(AppString("T00018"));
  m_stcLabelTime.SetText(AppString("T00019"));
  m_stcLabelData.SetText(AppString("T00006"));
  m_btnDisconnect.setText(AppString("T00012"));
  m_btnDisconnect.update();
  // A connected tablet's name stays.
  if (!theApp.m_ConnectedDeviceInfo.m_bConnected) m_stcDeviceName.SetText(AppString("T00008"));
}

void CHomeFormDlg::SetDeviceName(QString text) { m_stcDeviceName.SetText(text); }

void CHomeFormDlg::SetConnectedTime(QString text) { m_stcConnectedTime.SetText(text); }

void CHomeFormDlg::SetDataUse(QString text) { m_stcDataUse.SetText(text); }

void CHomeFormDlg::UpdateConnectionImage() {
  // Hiding all three first means the state shown before need not be known. The flags are read at
  // the time of the call, so m_ConnectedDeviceInfo must be up to date beforehand; m_bOverUsb
  // matters here only while connected.
  m_imgNotConnected.hide();
  m_imgUsb.hide();
  m_imgWifi.hide();
  const CConnectedDeviceInfo& device = theApp.m_ConnectedDeviceInfo;
  if (!device.m_bConnected) {
    m_imgNotConnected.show();
  } else if (device.m_bOverUsb) {
    m_imgUsb.show();
  } else {
    m_imgWifi.show();
  }
}

void CHomeFormDlg::OnBnClickedButtonDisconnect() {
  DbgOut(DBG_UI, DBG_TRACE, "CHomeFormDlg::OnBnClickedButtonDisconnect", __LINE__, 1, L"Clicked Disconnect Button");
  const CConnectedDeviceInfo& device = theApp.m_ConnectedDeviceInfo;
  // Either flag is enough to go on, so a device marked as over USB can be disconnected even while
  // m_bConnected is not set.
  if (!device.m_bConnected && !device.m_bOverUsb) return;
  if (m_SelectPopup.HasWindow()) return;  // the question is already open
  // The call returns only with the user's answer. Anything but IDOK leaves the connection and the
  // button as they are.
  if (m_SelectPopup.ShowPopup(AppString("T00013"), POPUP_TYPE_YES_NO, TRUE) != IDOK) return;
  theApp.m_ReqCommunicator.SendReqDisconnectAll();  // a failure is logged there
  // Keeps a second click from sending the request again while the disconnect is under way.
  if (m_btnDisconnect.isEnabled()) m_btnDisconnect.setEnabled(false);
}

QString CHomeFormDlg::PcInfoText() {
  return FormatPcInfo(QString::fromStdString(zelnor::platform::GetSysInfo().ComputerName()), theApp.m_arrLocalIPv4);
}

QString CHomeFormDlg::FormatPcInfo(const QString& computerName, const std::vector<uint32_t>& localIPv4) {
  // Only the first address is shown. An empty list gives 0, which comes out as 0.0.0.0.
  const uint32_t address = localIPv4.empty() ? 0u : localIPv4.front();
  unsigned char b[4];
  std::memcpy(b, &address, sizeof b);  // network byte order: memory order is the dotted order
  return QStringLiteral("%1 (%2.%3.%4.%5)")
      .arg(ShortenComputerName(computerName))
      .arg(b[0])
      .arg(b[1])
      .arg(b[2])
      .arg(b[3]);
}

void CHomeFormDlg::SetIpChange() {
  // The new address needs a moment to settle; the window is not blocked meanwhile. Each change
  // gets its own answer, as the main window and the Google form expect.
  ++m_nIpChangesPending;
  // A running pause is not restarted, so a burst of changes cannot put off the first answer. Three
  // changes at nearly the same time are answered after about 200, 400 and 600 ms.
  if (!m_tmIpChange.isActive()) m_tmIpChange.start();
}

void CHomeFormDlg::OnIpChangePauseElapsed() {
  if (m_nIpChangesPending == 0) return;
  // Taken off before the answer is given, so that the check below counts only changes still
  // waiting.
  --m_nIpChangesPending;
  FinishIpChange();
  if (m_nIpChangesPending > 0) m_tmIpChange.start();
}

void CHomeFormDlg::FinishIpChange() {
  // Must come before PcInfoText, which formats the list this call refreshes.
  theApp.GatherLocalIPv4();
  const QString text = PcInfoText();
  m_stcPcInfo.SetText(text);
  // An address of 0 counts as having none, and the system's connection state is then not asked
  // for.
  const bool hasAddress = !theApp.m_arrLocalIPv4.empty() && theApp.m_arrLocalIPv4.front() != 0;
  const bool available = hasAddress && zelnor::platform::net::InternetGetConnectedState();
  const std::wstring wide = text.toStdWString();
  QObject* mainWnd = theApp.GetMainWnd();
  if (available) {
    // The last parameter is 1 for available and 0 for not. The main window gets one message for
    // each answered change, even when the address has stayed the same.
    PostUmMessage(mainWnd, UM_NETWORK_CHANGED, 0, 1);
    DbgOut(DBG_UI, DBG_TRACE, "CHomeFormDlg::SetIpChange", __LINE__, 1, L"NETWORK_AVAILABLE : %s", wide.c_str());
  } else {
    DbgOut(DBG_UI, DBG_TRACE, "CHomeFormDlg::SetIpChange", __LINE__, 1, L"NETWORK_UNAVAILABLE : %s", wide.c_str());
    PostUmMessage(mainWnd, UM_NETWORK_CHANGED, 0, 0);
  }
}

void CHomeFormDlg::StartThread_IpChangeCheck() {
  // A second call while a watcher exists changes nothing.
  if (m_pThread_IPChangeNoti) return;
  // The program has one home form; a record made for a later one is not this form's.
  std::shared_ptr<_IPCHANGE_THREAD_PARAM> param = g_pIpChangeThreadParam;
  if (!param || param->pHomeForm != this) {
    DbgOut(DBG_UI, DBG_ERR, "CHomeFormDlg::StartThread_IpChangeCheck", __LINE__, 1,
           L"no thread parameter of this form; no watcher");
    return;
  }
  // Set before the start, because the worker may report a change at once and IpChangeCheckThread
  // would drop it with the flag still 0.
  param->bRun.store(1);
  int error = 0;
  // The lambda holds its own shared_ptr, so the record outlives the form if the worker does.
  m_pThread_IPChangeNoti = net::AddrChangeWatcher::Start(
      [param](net::AddrChangeEvent event, int e) { IpChangeCheckThread(*param, event, e); }, &error);
  if (!m_pThread_IPChangeNoti) {
    // Undoes the flag, as no worker is there to read it. The form still works, but its address no
    // longer follows changes.
    param->bRun.store(0);
    DbgOut(DBG_UI, DBG_TRACE, "CHomeFormDlg::StartThread_IpChangeCheck", __LINE__, 1, L"NotifyAddrChange, ret: %d", -1);
    DbgOut(DBG_UI, DBG_TRACE, "CHomeFormDlg::StartThread_IpChangeCheck", __LINE__, 1, L"WSAGetLastError, ret: %d",
           error);
  }
}

void CHomeFormDlg::StopThread_IpChangeCheck() {
  // Also reached from the destructor of a form whose watcher was never started or has been stopped
  // already.
  if (!m_pThread_IPChangeNoti) {
    DbgOut(DBG_UI, DBG_TRACE, "CHomeFormDlg::StopThread_IpChangeCheck", __LINE__, 1,
           L"thread not started or already closed, m_pThread_IPChangeNoti: %p",
           static_cast<void*>(m_pThread_IPChangeNoti.get()));
    return;
  }
  // Cleared before the wait, so that a change noticed while the worker is ending is no longer
  // posted to the form.
  if (g_pIpChangeThreadParam && g_pIpChangeThreadParam->pHomeForm == this) g_pIpChangeThreadParam->bRun.store(0);
  // The wait is cancelled and the worker joined before its descriptors are closed, each once;
  // one that does not end in time keeps them and closes them itself.
  const int result = m_pThread_IPChangeNoti->Stop(kStopLimit);
  DbgOut(DBG_UI, DBG_TRACE, "CHomeFormDlg::StopThread_IpChangeCheck", __LINE__, 1, L"wfso: %d", result);
  if (result == 0) {
    DbgOut(DBG_UI, DBG_TRACE, "CHomeFormDlg::StopThread_IpChangeCheck", __LINE__, 1, L"thread closed");
  } else {
    DbgOut(DBG_UI, DBG_ERR, "CHomeFormDlg::StopThread_IpChangeCheck", __LINE__, 1,
           L"thread not closed; left to end on its own");
  }
  // Let go whatever the result; a null pointer here is what allows a later start.
  m_pThread_IPChangeNoti.reset();
}
