// CDlgOptMain: the server's option window (dialog 298), a captionless window dragged by any
// empty spot, with a tab control over three pages: General (automatic connection and its code,
// automatic start, tilt and update, the virtual display, the language), Network (the PC's IPv4
// addresses) and Advanced ("Fix Cursor"). OK saves the pages into the main window's members
// and the registry, tells a connected tablet what concerns it and refreshes every text; Close
// only hides the window. The main window makes it once, hidden, and reloads its pages before
// each showing.
//
// A window of its own (no Qt parent): the main window is disabled while it shows. GUI thread
// only; the USB threads reach DisableAutoConnectControls through the main window's queue.
#pragma once

#include <QImage>
#include <QString>
#include <QWidget>

#include <functional>
#include <map>

#include "shell/window_drag.h"
#include "srv_bool.h"
#include "srv_opt_code_edit.h"
#include "srv_popup_dlgs.h"

class CVelmar_SrvDlg;
class CDlgOptMain;
class CTransparentStatic;
class CxSkinButton;
class QButtonGroup;
class QCheckBox;
class QComboBox;
class QDialog;
class QGroupBox;
class QLineEdit;
class QRadioButton;
class QTabBar;
class QTableWidget;
enum class SrvText : int;

// What the three pages share: the white background, the controls by dialog id, the way to the
// main window, and Enter that does nothing inside a page.
class CDlgOptPage : public QWidget {
  Q_OBJECT

 public:
  CDlgOptPage(CDlgOptMain* parent, int dialogId);
  // The control of dialog id `id`, else null.
  QWidget* GetDlgItem(int id) const;

 protected:
  CVelmar_SrvDlg& Owner() const;
  QString Text(SrvText key) const;
  template <class W>
  W* Add(W* control, int id, const QRect& rect);
  void keyPressEvent(QKeyEvent* event) override;

  CDlgOptMain* m_pParent;
  std::map<int, QWidget*> m_controls;
};

class CDlgOptGeneral : public CDlgOptPage {
  Q_OBJECT

 public:
  static constexpr int IDC_RADIO_AUTOCONN_ON = 1173;
  static constexpr int IDC_RADIO_AUTOCONN_OFF = 1174;
  static constexpr int IDC_ST_AUTOCONN = 1175;
  static constexpr int IDC_BTN_HELP_AUTOCONN = 1176;
  static constexpr int IDC_EDIT_CODE = 1177;
  static constexpr int IDC_ST_CODE = 1178;
  static constexpr int IDC_RADIO_TILT_ON = 1179;
  static constexpr int IDC_RADIO_TILT_OFF = 1180;
  static constexpr int IDC_ST_TILT = 1181;
  static constexpr int IDC_BTN_HELP_TILT = 1182;
  static constexpr int IDC_RADIO_AUTOSTART_ON = 1183;
  static constexpr int IDC_RADIO_AUTOSTART_OFF = 1184;
  static constexpr int IDC_ST_AUTOSTART = 1185;
  static constexpr int IDC_BTN_HELP_AUTOSTART = 1186;
  static constexpr int IDC_RADIO_AUTOUPDATE_ON = 1187;
  static constexpr int IDC_RADIO_AUTOUPDATE_OFF = 1188;
  static constexpr int IDC_ST_AUTOUPDATE = 1189;
  static constexpr int IDC_BTN_HELP_AUTOUPDATE = 1190;
  static constexpr int IDC_RADIO_EXTEND_ON = 1191;
  static constexpr int IDC_RADIO_EXTEND_OFF = 1192;
  static constexpr int IDC_ST_EXTEND = 1193;
  static constexpr int IDC_BTN_HELP_EXTEND = 1194;
  static constexpr int IDC_ST_LANGUAGE = 1195;
  static constexpr int IDC_BTN_HELP_LANGUAGE = 1196;
  static constexpr int IDC_COMBO_LANGUAGE = 1035;
  // The bullets 1197-1203, one per row in this order.
  static constexpr int IDC_BULLET_FIRST = 1197;
  static constexpr int IDC_GROUP_TOP = 1204;
  static constexpr int IDC_GROUP_BOTTOM = 1205;

  explicit CDlgOptGeneral(CDlgOptMain* parent);

  void LoadSettings();
  void SaveSettings();
  void UpdateExtend2Controls(BOOL connected);
  // 1 disables the auto-connect radios and the code field; anything else enables the three.
  void DisableAutoConnectControls(BOOL disable);
  void UpdateTexts();
  void Layout();

  void OnAutoConnectOn();
  // The code entry placed on the page with its texts, run: IDOK or IDCANCEL.
  int RunCodeEntry();
  // ON's part once automatic connection was off: the code entry, then ON with the code entered,
  // or OFF with the field emptied.
  void EnterCode();
  void OnAutoConnectOff();
  void OnHelp(int buttonId);

  // The virtual-display row is shown; the main window sets it before each showing.
  BOOL m_bShowExtendOption = FALSE;
  // The automatic connection the page shows, 0 or 1.
  int AutoConnectState() const { return m_nAutoConnect; }
  Velmar_srv_Opt_CodeEdit& CodeEdit() { return m_CodeEdit; }
  // The modal window the page runs now (code entry, a popup, the help bubble), else null.
  QDialog* OpenModal() const { return m_pOpenModal; }

 private:
  QRadioButton* Radio(int id) const;
  void MakeFonts();
  void FitLabels();
  // Places a modal window of nominal `size` centred on the page.
  QPoint CentredOnPage(QSize size) const;
  void RadioPair(int onId, int offId, int y);
  void SetPair(int onId, int offId, bool on);
  int RunModal(QDialog& dialog, const std::function<int()>& run);

  int m_nAutoConnect = 0;
  QLineEdit* m_editCode = nullptr;
  QComboBox* m_comboLanguage = nullptr;
  Velmar_Srv_PopupDlg_OK m_PopupOk;
  Velmar_Srv_PopupDlg_Tooltip_Large m_PopupLarge;
  Velmar_Srv_PopupDlg_Tooltip_Small m_PopupSmall;
  Velmar_srv_Opt_CodeEdit m_CodeEdit;
  QDialog* m_pOpenModal = nullptr;
};

class CDlgOptNetwork : public CDlgOptPage {
  Q_OBJECT

 public:
  static constexpr int IDC_LIST_IP = 1145;
  static constexpr int IDC_BULLET = 1197;
  static constexpr int IDC_ST_TITLE = 1205;

  explicit CDlgOptNetwork(CDlgOptMain* parent);
  // Appends a row: its number ("%d", from 1) and the address.
  void AddIPAddress(const QString& address);
  void ClearIPAddresses();
  void UpdateTexts();
  QTableWidget* List() const { return m_list; }

 private:
  QTableWidget* m_list = nullptr;
};

class CDlgOptAdvanced : public CDlgOptPage {
  Q_OBJECT

 public:
  static constexpr int IDC_GROUP = 1204;
  static constexpr int IDC_CHK_CURSOR_FIX = 1206;
  static constexpr int IDC_ST_TEXT = 1207;

  explicit CDlgOptAdvanced(CDlgOptMain* parent);
  // "adv_cursor_fix" into m_Opt_CursorFix (1 when it cannot be read) and the check box.
  void LoadSettings();
  void SaveSettings();
  void UpdateTexts();
  QCheckBox* CursorFix() const { return m_check; }

 private:
  QCheckBox* m_check = nullptr;
};

class CDlgOptMain : public QWidget {
  Q_OBJECT

 public:
  static constexpr int IDC_TAB = 1172;
  static constexpr int IDC_ST_TITLE = 1091;
  static constexpr int IDC_BTN_OK = 1;
  static constexpr int IDC_BTN_CLOSE = 2;
  static constexpr int kPageCount = 3;

  explicit CDlgOptMain(CVelmar_SrvDlg* owner);
  ~CDlgOptMain() override;
  // Makes the pages and the controls; the owner keeps the window before it asks for this,
  // since the address list is filled through it.
  void Create();

  CVelmar_SrvDlg& Owner() const { return *m_pOwner; }
  CDlgOptGeneral* General() const { return m_pGeneral; }
  CDlgOptNetwork* Network() const { return m_pNetwork; }
  CDlgOptAdvanced* Advanced() const { return m_pAdvanced; }
  QTabBar* Tab() const { return m_tab; }
  CxSkinButton* OkButton() const { return m_btnOk; }
  CxSkinButton* CloseButton() const { return m_btnClose; }
  CTransparentStatic* Title() const { return m_stTitle; }
  int CurrentPage() const { return m_nCurrentPage; }

  void CenterOnParent();
  // Selects the tab and shows its page; an index other than 0-2 shows none.
  void SelectPage(int index);
  void ReloadOptions();
  void UpdateTexts();
  // OK: the pages saved, the texts refreshed, the window hidden.
  void OnOK();
  // Close: hidden without saving.
  void OnCancel();
  // The modal window the General page runs now, else null.
  QDialog* OpenModal() const { return m_pGeneral ? m_pGeneral->OpenModal() : nullptr; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void closeEvent(QCloseEvent* event) override;

 private:
  void OnInitDialog();
  void InsertTabs();
  void PlaceTabs();
  void EndDialog();

  CVelmar_SrvDlg* m_pOwner;
  int m_nCurrentPage = 0;
  CDlgOptGeneral* m_pGeneral = nullptr;
  CDlgOptNetwork* m_pNetwork = nullptr;
  CDlgOptAdvanced* m_pAdvanced = nullptr;
  QTabBar* m_tab = nullptr;
  QWidget* m_tabFrame = nullptr;
  CTransparentStatic* m_stTitle = nullptr;
  CxSkinButton* m_btnOk = nullptr;
  CxSkinButton* m_btnClose = nullptr;
  QImage m_bmpBackground;
  WindowDrag m_drag{this};
};
