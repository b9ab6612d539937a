// The home sub-form (dialog 146, index 0): the connected tablet's name and connection picture,
// the PC's name and address, the connected time and data used (written by the main window),
// and the Disconnect button with its question.
#pragma once

#include <QString>
#include <QTimer>

#include "controls/gdip_button.h"
#include "controls/image_wnd.h"
#include "controls/xstatic.h"
#include "forms/select_popup_dlg.h"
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
  // After a change of the local addresses: the PC text and UM_NETWORK_CHANGED to the main window.
  void SetIpChange();
  // The watcher of address changes: posts UM_NETWORK_CHANGED to this form on each change.
  void StartThread_IpChangeCheck();
  void StopThread_IpChangeCheck();

  // "<computer name> (a.b.c.d)" from the first local address (0.0.0.0 without one).
  static QString PcInfoText();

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

 private:
  void FinishIpChange();
  // The settle time after an address change before the table is read again.
  QTimer m_ipChangeWait;
};
