// CDlgDisplaySet: the display arrangement dialog (dialog 221), used before Windows 7. The PC's
// displays are numbered boxes in a frame; while a tablet is connected with the extended
// display on, the box of the last display can be dragged, and on the drop the boxes are
// aligned, packed and turned back into desktop positions. OK gives the virtual display its
// new position and the chosen resolution through the display settings.
//
// The main window keeps one, fills its texts and copies before each use and runs it modally.
// Its watch thread wakes every period and hands the check to the GUI thread, where the
// dialog compares the main window's connection and image quality with its copies. GUI thread
// only, except the watch thread's wake-up.
#pragma once

#include <QComboBox>
#include <QString>

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>

#include "srv_bool.h"
#include "srv_display_set.h"
#include "srv_popup_window.h"

class CVelmar_SrvDlg;
class CXColorStatic;

class CDlgDisplaySet : public CSrvPopupWindow {
  Q_OBJECT

 public:
  static constexpr int IDC_BTN_OK = 1;
  static constexpr int IDC_BTN_CANCEL = 1144;
  static constexpr int IDC_ST_TITLE = 1091;
  static constexpr int IDC_ST_RESOLUTION = 1090;
  static constexpr int IDC_CB_RESOLUTION = 1089;
  static constexpr int IDC_ST_FRAME = 1099;
  static constexpr int IDC_ST_MONITOR1 = 1092;  // to 1097
  static constexpr int IDC_CB_IMGQUALITY = 1100;
  static constexpr int IDC_ST_IMGQUALITY = 1102;

  explicit CDlgDisplaySet(QWidget* parent = nullptr);
  ~CDlgDisplaySet() override;

  // OnInitDialog, then the modal loop: IDOK or IDCANCEL.
  int DoModal();

  // Set by the main window before each use.
  CVelmar_SrvDlg* m_pMainDlg = nullptr;
  BOOL m_bConnected = FALSE;
  uint8_t m_Extend_OnOff = 0;
  int m_iDeviceType = 0;
  uint16_t m_DeviceWidth_Native = 0;
  uint16_t m_DeviceHeight_Native = 0;
  uint32_t m_Opt_ImgQuality = 0;
  QString m_strTitle;       // "T00043"
  QString m_strResolution;  // "T00041"
  QString m_strOK;          // "T00001"
  QString m_strCancel;      // "T00002"
  // The watch thread's period.
  std::chrono::milliseconds m_WatchPeriod{500};

  // The records, the virtual display's one (or null) and the box being dragged (or null).
  const SrvDispList& DispInfo() const { return m_arrDispInfo; }
  _DISP_INFO* GetOurDisp() const { return DisplaySetOurDisp(m_arrDispInfo); }
  const _DISP_INFO* DragDisp() const { return m_pDragDisp; }
  CXColorStatic* MonitorBox(int index) const { return m_Monitors[index]; }
  QComboBox* ResolutionList() const { return m_cbResolution; }
  CxSkinButton* OkButton() const { return m_btnOk; }
  CxSkinButton* CancelButton() const { return m_btnCancel; }
  QWidget* Frame() const { return m_stFrame; }
  bool WatchRunning() const { return m_Watch.Running(); }
  // The landscape flag: the virtual display at least as wide as high.
  bool Landscape() const { return m_bLandscape; }

  void OnBnClickedOk();
  void OnBnClickedCancel();
  // WM_DISPLAYCHANGE: lays out again and refreshes.
  void OnDisplayChange();
  // RefreshFromMainDlg: the copies, the landscape flag and the resolution list.
  void RefreshFromMainDlg();

 protected:
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void closeEvent(QCloseEvent* event) override;

 private:
  void OnInitDialog();
  void LayoutBoxes();
  void FitBoxes();
  void ShowBoxes();
  void HighlightDisplay(const _DISP_INFO* info);
  void OnWatchTick();
  void StopThread_StopWatch();
  // The target of FitBoxes and the frame that holds a dragged box.
  SrvBoxRect FrameRect() const;

  SrvDispList m_arrDispInfo;
  _DISP_INFO* m_pDragDisp = nullptr;
  QPoint m_ptLastMouse;
  bool m_bLandscape = true;
  std::array<CXColorStatic*, kDisplaySetBoxes> m_Monitors{};
  CTransparentStatic* m_stTitle = nullptr;
  CTransparentStatic* m_stResolution = nullptr;
  QWidget* m_stFrame = nullptr;
  QComboBox* m_cbResolution = nullptr;
  QComboBox* m_cbImgQuality = nullptr;
  CTransparentStatic* m_stImgQuality = nullptr;
  CxSkinButton* m_btnOk = nullptr;
  CxSkinButton* m_btnCancel = nullptr;
  SrvDisplaySetWatch m_Watch;
};
