// The home sub-form (dialog 146, index 0): the connected tablet's name and connection picture,
// the PC's name and address, the connected time and data used (written by the main window),
// and the Disconnect button with its question.
#pragma once

#include <QPointer>
#include <QString>
#include <QTimer>

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "controls/gdip_button.h"
#include "controls/image_wnd.h"
#include "controls/xstatic.h"
#include "forms/select_popup_dlg.h"
#include "net/addr_change.h"
#include "skin/dialog_sk.h"
#include "win_ui.h"

constexpr int IDC_BUTTON_DISCONNECT = 1016;
constexpr int IDC_STATIC_DEVICE_NAME = 1042;
constexpr int IDC_STATIC_LABEL_PC = 1043;
constexpr int IDC_STATIC_LABEL_TIME = 1044;
constexpr int IDC_STATIC_LABEL_DATA = 1045;
constexpr int IDC_STATIC_PC_INFO = 1046;
constexpr int IDC_STATIC_CONNECTED_TIME = 1047;
constexpr int IDC_STATIC_DATA_USE = 1048;

class CHomeFormDlg;

// What the watcher's worker needs of the home form. One for the program, made by the form's
// constructor and let go by its destructor; the worker keeps its own reference, so a worker
// left running after its stop still reads a live record.
struct _IPCHANGE_THREAD_PARAM {
  QPointer<CHomeFormDlg> pHomeForm;  // the form the worker posts to; null once it is gone
  std::atomic<uint8_t> bRun{0};      // 1 while the form wants to hear of changes
};
extern std::shared_ptr<_IPCHANGE_THREAD_PARAM> g_pIpChangeThreadParam;

// The watcher's worker thread, after each wake of its wait: on a change, UM_NETWORK_CHANGED
// (0, 0) to the form.
void IpChangeCheckThread(_IPCHANGE_THREAD_PARAM& param, zelnor::platform::net::AddrChangeEvent event, int error);

class CHomeFormDlg : public CDialogSK {
  Q_OBJECT

 public:
  explicit CHomeFormDlg(QWidget* parent = nullptr);  // the parent is not used
  ~CHomeFormDlg() override;

  void DoDataExchange() override;
  BOOL OnInitDialog() override;
  LRESULT OnUserMessage(CUmEvent& message) override;
  LRESULT OnUmChangeLanguage(WPARAM wParam, LPARAM lParam);
  void UpdateTexts();

  void SetDeviceName(QString text);
  void SetConnectedTime(QString text);
  void SetDataUse(QString text);
  void UpdateConnectionImage();
  void OnBnClickedButtonDisconnect();
  // After a change of the local addresses or of a link's state (up, carrier): once the 200 ms
  // pause (m_tmIpChange) has passed, the PC text and UM_NETWORK_CHANGED to the main window.
  void SetIpChange();
  // The watcher of address and link changes: posts UM_NETWORK_CHANGED to this form on each.
  // Without a wait that can be armed there is no worker, and the form goes without.
  void StartThread_IpChangeCheck();
  // Cancels the wait and waits up to 5 s for the worker, which is never killed.
  void StopThread_IpChangeCheck();

  // "<computer name> (a.b.c.d)" from the first local address (0.0.0.0 without one).
  static QString PcInfoText();
  // The same text of a computer name (shortened here) and an address list (network order).
  static QString FormatPcInfo(const QString& computerName, const std::vector<uint32_t>& localIPv4);

  CSelectPopupDlg m_SelectPopup;
  CGdipButton m_btnDisconnect;
  CImageWnd m_imgCard;
  CImageWnd m_imgBullet[3];
  CImageWnd m_imgNotConnected;  // PNG 181
  CImageWnd m_imgUsb;           // PNG 182
  CImageWnd m_imgWifi;          // PNG 183
  CxStatic m_stcDeviceName;     // 1042
  CxStatic m_stcLabelPc;        // 1043
  CxStatic m_stcLabelTime;      // 1044
  CxStatic m_stcLabelData;      // 1045
  CxStatic m_stcPcInfo;         // 1046
  CxStatic m_stcConnectedTime;  // 1047
  CxStatic m_stcDataUse;        // 1048

  // The worker (null while none runs).
  std::unique_ptr<zelnor::platform::net::AddrChangeWatcher> m_pThread_IPChangeNoti;
  // The pause after a change before the addresses are read again (single shot, 200 ms). Each
  // change gets its own answer, one pause after the one before.
  QTimer m_tmIpChange;
  int m_nIpChangesPending = 0;

 private:
  void OnIpChangePauseElapsed();
  void FinishIpChange();
};
