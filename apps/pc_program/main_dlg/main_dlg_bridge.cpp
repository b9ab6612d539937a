// The core's notifications: the callback on the core's thread only posts; the handlers run on
// the GUI thread in the order the core raised them, also inside a popup's nested loop.
#include <QString>

#include <algorithm>
#include <cstdlib>
#include <ctime>

#include "app/pc_program_app.h"
#include "app/usage_page.h"
#include "dbgout/dbgout.h"
#include "forms/display_setting_form_dlg.h"
#include "forms/google_form_dlg.h"
#include "forms/home_form_dlg.h"
#include "forms/option_form_dlg.h"
#include "forms/option_pages.h"
#include "main_dlg/main_dlg.h"
#include "zelnorlib/zelnorlib.h"

namespace {


// Every [CLIENT_NAME] in the text of that key is replaced, so a translation may place the name
// anywhere or repeat it; a text without the mark is returned as it is.
QString WithClientName(const char* key, const QString& name) {
  return AppString(key).replace(QStringLiteral("[CLIENT_NAME]"), name);
}

// Gives a name for the trace log alone. Null means a subtype this list does not know; the caller
// then skips the named trace line, and the default branch of its own switch reports the number as
// an error.
const wchar_t* SubTypeName(LPARAM subType) {
  switch (subType) {
    case ZELNOR_NOTI_SUBTYPE_INITIALIZE_START: return L"ZELNOR_NOTI_SUBTYPE_INITIALIZE_START";
    case ZELNOR_NOTI_SUBTYPE_INITIALIZE_STOP: return L"ZELNOR_NOTI_SUBTYPE_INITIALIZE_STOP";
    case ZELNOR_NOTI_SUBTYPE_INITIALIZE_CONFIRMATION: return L"ZELNOR_NOTI_SUBTYPE_INITIALIZE_CONFIRMATION";
    case ZELNOR_NOTI_SUBTYPE_INITIALIZE_SETDEVICE: return L"ZELNOR_NOTI_SUBTYPE_INITIALIZE_SETDEVICE";
    case ZELNOR_NOTI_SUBTYPE_INITIALIZE_SCREEN_MODE_CHANGED:
      return L"ZELNOR_NOTI_SUBTYPE_INITIALIZE_SCREEN_MODE_CHANGED";
    case ZELNOR_NOTI_SUBTYPE_INITIALIZE_NOT_EXIST_ITUNES: return L"ZELNOR_NOTI_SUBTYPE_INITIALIZE_NOT_EXIST_ITUNES";
    default: return nullptr;
  }
}

// "connect&connect=" and the way the tablet came; another type gives an empty query.
QString ConnectQuery(int32_t networkType) {
  // For example, a tablet on CLIENT_NETWORK_ADB_USB yields "connect&connect=ADB", which START
  // hands to GetUsagePageURL to build the address it loads.
  switch (networkType) {
    case CLIENT_NETWORK_WIFI: return QStringLiteral("connect&connect=WIFI");
    case CLIENT_NETWORK_ITUNES_USB: return QStringLiteral("connect&connect=ITUNES");
    case CLIENT_NETWORK_ADB_USB: return QStringLiteral("connect&connect=ADB");
    case CLIENT_NETWORK_GOOGLE: return QStringLiteral("connect&connect=GOOGLE");
    default: return {};
  }
}

}  // namespace

// Registered with the core as a plain function pointer, so it has no object of its own and finds
// the window through theApp. Both exits return 0, so the core is not told whether a message was
// posted or dropped.
int CZelnorPCProgramDlg::ZelnorNotificationHandler(int32_t clientId, int32_t type, int32_t subType,
                                                   intptr_t param) {
  CZelnorPCProgramDlg* wnd = theApp.GetMainWnd();
  if (wnd == nullptr) {
    DbgOut(DBG_UI, DBG_ERR, "CZelnorPCProgramDlg::ZelnorNotificationHandler", __LINE__, 0,
           L"[ZelnorNotificationHandler] theApp.GetMainWnd() return null.");
    // The record came to us with the notification: nobody else will free it.
    if (type == ZELNOR_NOTI_TYPE_OPTION) std::free(reinterpret_cast<void*>(param));
    return 0;
  }
  switch (type) {
    case ZELNOR_NOTI_TYPE_INITIALIZE:
      DbgOut(DBG_UI, DBG_TRACE, "CZelnorPCProgramDlg::ZelnorNotificationHandler", __LINE__, 0,
             L"[ZelnorNotificationHandler] ZELNOR_NOTI_TYPE_INITIALIZE. Client ID : %d, SubType: %d", clientId,
             subType);
      // The id travels as an unsigned WPARAM and is cast back to int by the receiver, so a
      // negative id survives the trip: -1 becomes the largest WPARAM value and reads as -1 again.
      PostUmMessage(wnd, UM_NOTI_INITIALIZE, static_cast<WPARAM>(clientId), subType);
      break;
    // USB notifications end here: they are traced, but no message goes to the window.
    case ZELNOR_NOTI_TYPE_USB:
      DbgOut(DBG_UI, DBG_TRACE, "CZelnorPCProgramDlg::ZelnorNotificationHandler", __LINE__, 0,
             L"[ZelnorNotificationHandler] ZELNOR_NOTI_TYPE_USB. Client ID : %d", clientId);
      break;
    case ZELNOR_NOTI_TYPE_GOOGLE:
      PostUmMessage(wnd, UM_NOTI_GOOGLE, static_cast<WPARAM>(clientId), subType);
      break;
    case ZELNOR_NOTI_TYPE_OPTION:
      DbgOut(DBG_UI, DBG_TRACE, "CZelnorPCProgramDlg::ZelnorNotificationHandler", __LINE__, 0,
             L"[ZelnorNotificationHandler] ZELNOR_NOTI_TYPE_OPTION. SubType : %d, Param: %d", subType,
             static_cast<int>(param));
      // The event owns the record until the window takes it; an unhandled event frees it.
      PostUmMessageWithRecord(wnd, UM_NOTI_OPTION_CHANGED, static_cast<WPARAM>(subType),
                              reinterpret_cast<void*>(param));
      break;
    default:
      DbgOut(DBG_UI, DBG_ERR, "CZelnorPCProgramDlg::ZelnorNotificationHandler", __LINE__, 0,
             L"[ZelnorNotificationHandler] ZelnorNotificationHandler. Unkown Type: %d", type);
      break;
  }
  return 0;
}

// A negative result means the registration failed. It is logged and passed on unchanged, so the
// caller decides whether the program can go on without notifications.
int CZelnorPCProgramDlg::SetZelnorCoreNoti() {
  const int result = ZelnorLibRegisterNotification(&CZelnorPCProgramDlg::ZelnorNotificationHandler);
  if (result < 0) {
    DbgOut(DBG_UI, DBG_ERR, "CZelnorPCProgramDlg::SetZelnorCoreNoti", __LINE__, 0,
           L"[SetZelnorCoreNoti] ZelnorLibRegisterNotification return error. ErrorCode : %d", result);
  }
  return result;
}

// START fills the shared device info, the home form and the tray, and STOP takes the same things
// back. CONFIRMATION waits in a popup that keeps handling messages, so this method can be entered
// again before an earlier call has returned; state read before a popup may be stale after it.
LRESULT CZelnorPCProgramDlg::OnReceiveNoti_Initialize(WPARAM wClientId, LPARAM subType) {
  const int clientId = static_cast<int>(wClientId);
  CConnectedDeviceInfo& devices = theApp.m_ConnectedDeviceInfo;
  DbgOut(DBG_UI, DBG_TRACE, "CZelnorPCProgramDlg::OnReceiveNoti_Initialize", __LINE__, 0,
         L"[OnReceiveNoti_Initialize] Notification received. Client ID : %d, SubType: %d", clientId,
         static_cast<int>(subType));
  if (const wchar_t* name = SubTypeName(subType)) {
    DbgOut(DBG_UI, DBG_TRACE, "CZelnorPCProgramDlg::OnReceiveNoti_Initialize", __LINE__, 0, L"Client %d - %s",
           clientId, name);
  }
  auto noHomeForm = [&] {
    DbgOut(DBG_UI, DBG_ERR, "CZelnorPCProgramDlg::OnReceiveNoti_Initialize", __LINE__, 0,
           L"[OnReceiveNoti_Initialize] m_SubForms.GetForm return NULL. Client ID : %d, SubType: %d", clientId,
           static_cast<int>(subType));
  };

  switch (subType) {
    // START does not look at who was connected before: it overwrites the device info, the tray
    // texts and the start time with those of the new connection.
    case ZELNOR_NOTI_SUBTYPE_INITIALIZE_START: {
      ZELNOR_UI_CLIENT_INFO record{};
      if (devices.GetDeviceInfo(0, &record)) {
        devices.m_bConnected = 1;
        // Wi-Fi and Google count as wireless, and whatever else the record holds counts as USB. So
        // CLIENT_NETWORK_ITUNES_USB and CLIENT_NETWORK_ADB_USB give 1, and so would a network type
        // not listed here.
        devices.m_bOverUsb =
            (record.NetworkType == CLIENT_NETWORK_WIFI || record.NetworkType == CLIENT_NETWORK_GOOGLE) ? 0 : 1;
        devices.m_strDeviceName = ShortDeviceName(DeviceNameOf(record));
        m_explorerUsage.Navigate(GetUsagePageURL(ConnectQuery(record.NetworkType)));
        m_explorerUsageTime.Navigate(GetUsagePageURL(QStringLiteral("connection_time&connection_time=connection_time")));
      } else {
        // Without a device record the tablet still counts as connected, under a placeholder name,
        // so that the steps below run and a later STOP finds m_bConnected set and undoes them. No
        // usage page is loaded in this case.
        devices.m_bConnected = 1;
        devices.m_bOverUsb = 0;
        devices.m_strDeviceName = QStringLiteral("Unknown");
      }
      CHomeFormDlg* home = HomeForm();
      if (home == nullptr) {
        noHomeForm();
        return 0;
      }
      home->m_btnDisconnect.setEnabled(true);
      home->SetDeviceName(devices.m_strDeviceName);
      home->UpdateConnectionImage();
      // The virtual display switch is locked while a tablet is connected. STOP unlocks it again,
      // and OnReceiveNoti_OptionChanged checks for a connection before it unlocks it.
      if (CDisplaySettingFormDlg* display = DisplaySettingForm(); display && display->m_pVirtualExtendPage) {
        display->m_pVirtualExtendPage->EnableSwitch(false);
      }
      devices.m_nConnectedClientId = clientId;
      SetTrayIconState(devices.m_bConnected, devices.m_bOverUsb);
      ShowTrayTipMessage(AppString("T00020"), WithClientName("T00274", devices.m_strDeviceName));
      SetTrayToolTip(WithClientName("T00051", devices.m_strDeviceName));
      // The start is kept in whole seconds. A clock set through SetClock takes precedence over the
      // system time, which lets a test decide how much time has passed.
      m_tConnectionStart = m_clock ? m_clock() : static_cast<int64_t>(std::time(nullptr));
      SetTimer(TIMER_CONNECTED_TIME, 1000);
      break;
    }
    case ZELNOR_NOTI_SUBTYPE_INITIALIZE_STOP: {
      CHomeFormDlg* home = HomeForm();
      // A STOP can also arrive when no tablet is marked as connected, for instance while one is
      // still waiting to be admitted. The icon, the balloon and the counters are then left alone,
      // but the cleanup after this block still runs.
      if (devices.m_bConnected) {
        if (home == nullptr) {
          noHomeForm();
          return 0;
        }
        home->m_btnDisconnect.setEnabled(false);
        // An open popup of the home form is closed as if its cancel button had been pressed, since
        // the connection it was opened under is gone.
        if (home->m_SelectPopup.HasWindow()) home->m_SelectPopup.OnBnClickedButtonCancel();
        SetTrayIconState(0, 0);
        // The balloon text contains the device name, so it has to be built before the name is
        // cleared two lines further down.
        ShowTrayTipMessage(AppString("T00020"), WithClientName("T00014", devices.m_strDeviceName));
        SetTrayToolTip(AppString("T00008"));
        devices.m_strDeviceName.clear();
        devices.m_bConnected = 0;
        devices.m_bOverUsb = 0;
        home->SetConnectedTime(QStringLiteral("00 : 00 : 00"));
        home->SetDataUse(QStringLiteral("0 Bytes"));
        home->UpdateConnectionImage();
      }
      // A tablet that is gone is not asked about any more once its turn comes.
      std::erase(m_arrWaitingClients, clientId);
      // An open popup belongs to a ShowPopup call still waiting further down the stack, in
      // AskConfirmation or OnReceiveNoti_OptionChanged. Pressing its cancel button lets that call
      // go on once this handler has returned. The loop does not compare client ids.
      for (CSelectPopupDlg* popup : {&m_ConfirmPopup, &m_VirtualDisplayPopup, &m_NoVirtualDisplayPopup}) {
        if (popup->HasWindow()) popup->OnBnClickedButtonCancel();
      }
      if (home) home->SetDeviceName(AppString("T00008"));
      // Stays locked if the core has reported that the virtual display cannot be used:
      // OnReceiveNoti_OptionChanged then set this flag to 0, and the end of a connection does not
      // change that.
      if (theApp.m_bVirtualExtendUsable) {
        if (CDisplaySettingFormDlg* display = DisplaySettingForm(); display && display->m_pVirtualExtendPage) {
          display->m_pVirtualExtendPage->EnableSwitch(true);
        }
      }
      devices.RemoveDeviceInfo();
      KillTimer(TIMER_CONNECTED_TIME);
      // Replaces the connection time page that START loaded into this hidden browser.
      m_explorerUsageTime.Navigate(QStringLiteral("about:Tabs"));
      break;
    }
    case ZELNOR_NOTI_SUBTYPE_INITIALIZE_CONFIRMATION: {
      // The core passes on a tablet's repeated request: the open question already stands for it.
      if (clientId == m_nAskingClient ||
          std::find(m_arrWaitingClients.begin(), m_arrWaitingClients.end(), clientId) != m_arrWaitingClients.end()) {
        DbgOut(DBG_UI, DBG_TRACE, "CZelnorPCProgramDlg::OnReceiveNoti_Initialize", __LINE__, 0,
               L"[OnReceiveNoti_Initialize] Client %d is already asked.", clientId);
        break;
      }
      // Another tablet is being asked (we are inside its popup's loop): this one waits its turn.
      if (m_nAskingClient != -1) {
        // Queued without opening a second popup. The outer call that is showing the current
        // question takes this id from the list when it gets there.
        m_arrWaitingClients.push_back(clientId);
        break;
      }
      // Only the outermost call gets this far, so questions never stack. If tablet 1 is being
      // asked while 2 and 3 arrive, the list becomes 2, 3; after the answer for 1 the loop asks 2,
      // then 3, and a tablet arriving meanwhile joins the end.
      AskConfirmation(clientId);
      while (!m_arrWaitingClients.empty()) {
        // The id is copied and taken off the list before the question opens, because notifications
        // handled during the popup add to and erase from the same vector. From then on
        // m_nAskingClient is what recognises a repeated request from this tablet.
        const int32_t next = m_arrWaitingClients.front();
        m_arrWaitingClients.erase(m_arrWaitingClients.begin());
        AskConfirmation(next);
      }
      break;
    }
    case ZELNOR_NOTI_SUBTYPE_INITIALIZE_SETDEVICE:
      theApp.m_ReqCommunicator.SendReqGetClientInfo(clientId);
      HideTrayBalloon();
      break;
    case ZELNOR_NOTI_SUBTYPE_INITIALIZE_SCREEN_MODE_CHANGED: {
      USER_SETTING_INFO& setting = theApp.m_UserSetting.m_UserSetting;
      // The request is given the address of the application's own settings, so it must come before
      // the switch, which reads the screen mode from there.
      ZelnorLibUIRequest(ZELNOR_UI_REQUEST_TYPE_GET_USER_SETTING, &setting);
      COptionFormDlg* option = OptionForm();
      CScreenModeOptionDlg* page = option ? option->m_pScreenModePage : nullptr;
      // The page is brought into line by calling the handlers of its own buttons: 1 is low, 2
      // normal, 3 high. Without the page a known mode changes nothing on screen, and another value
      // is just logged.
      switch (setting.Core.ScreenMode) {
        case 1:
          if (page) page->OnBnClickedButtonOptionScreenmodeLow();
          break;
        case 2:
          if (page) page->OnBnClickedButtonOptionScreenmodeNormal();
          break;
        case 3:
          if (page) page->OnBnClickedButtonOptionScreenmodeHigh();
          break;
        default:
          DbgOut(DBG_UI, DBG_ERR, "CZelnorPCProgramDlg::OnReceiveNoti_Initialize", __LINE__, 0,
                 L"[ScreenMode] Unknown type. ScreenMode: %d", static_cast<int>(setting.Core.ScreenMode));
          break;
      }
      break;
    }
    case ZELNOR_NOTI_SUBTYPE_INITIALIZE_NOT_EXIST_ITUNES:
      ShowTrayTipMessage(AppString("T00020"), AppString("T00315"));
      break;
    default:
      DbgOut(DBG_UI, DBG_ERR, "CZelnorPCProgramDlg::OnReceiveNoti_Initialize", __LINE__, 0,
             L"[OnReceiveNoti_Initialize] Unknown type. Client ID : %d, SubType: %d", clientId,
             static_cast<int>(subType));
      break;
  }
  return 0;
}

// Shows one admission question and sends its answer to the core. The caller makes sure no other
// question is open, as m_ConfirmPopup and m_nAskingClient each serve one client at a time.
void CZelnorPCProgramDlg::AskConfirmation(int32_t clientId) {
  // Once the core has stopped, this return also lets the caller's loop empty the waiting list
  // without showing another question.
  if (m_bCoreStopped) return;  // the program ended while an earlier tablet was asked
  m_nAskingClient = clientId;
  // The request goes out before the name is read, because the name comes from the shared device
  // info and not from a value returned here.
  theApp.m_ReqCommunicator.SendReqGetClientInfo(clientId);
  const QString name = theApp.m_ConnectedDeviceInfo.m_strDeviceName;
  CHomeFormDlg* home = HomeForm();
  if (home) home->SetDeviceName(name);
  SetMainDlgShow();
  // Waits for the user while messages go on being handled: a STOP may cancel the popup, other
  // tablets may queue up and the program may exit. That is why m_bCoreStopped and the home form
  // are looked up afresh afterwards.
  const int answer = m_ConfirmPopup.ShowPopup(WithClientName("T00007", name), POPUP_TYPE_YES_NO, FALSE);
  // Cleared before the checks below so that each way out leaves the value -1, meaning nobody is
  // being asked. Left set, it would make later requests queue with no loop to serve them.
  m_nAskingClient = -1;
  if (m_bCoreStopped) return;  // the program ended while it asked: the core is gone
  // Any result but IDOK is a refusal, so closing the question by its cancel button sends false to
  // the core.
  if (answer == IDOK) {
    theApp.m_ReqCommunicator.SendReqConfirmationResult(clientId, true);
  } else {
    // The form may have gone while we waited (the program is ending).
    if ((home = HomeForm()) != nullptr) home->SetDeviceName(AppString("T00008"));
    theApp.m_ReqCommunicator.SendReqConfirmationResult(clientId, false);
  }
}

// The three flags are handled one after another, not as alternatives, so one record can lock the
// switch, show a message and turn the virtual display on. If both bCantUseVddm and bChangeToVddm
// are set, the later block has the last word and the feature ends up usable.
LRESULT CZelnorPCProgramDlg::OnReceiveNoti_OptionChanged(WPARAM subType, GET_EXTEND_MODE* record) {
  if (record == nullptr) {
    DbgOut(DBG_UI, DBG_TRACE, "CZelnorPCProgramDlg::OnReceiveNoti_OptionChanged", __LINE__, 0,
           L"[OnReceiveNoti_OptionChanged] parma is NULL.");
    return 0;
  }
  // Ours from here on, whatever path we leave by.
  struct Free {
    GET_EXTEND_MODE* p;
    // Released with std::free, as in ZelnorNotificationHandler, so the record must come from
    // malloc or its kin, not from new. The release happens when the method returns, after any
    // popup has closed.
    ~Free() { std::free(p); }
  } owned{record};
  const GET_EXTEND_MODE mode = *record;
  DbgOut(DBG_UI, DBG_TRACE, "CZelnorPCProgramDlg::OnReceiveNoti_OptionChanged", __LINE__, 0,
         L"[OnReceiveNoti_OptionChanged] Notification received. SubType: %d", static_cast<int>(subType));

  CDisplaySettingFormDlg* display = DisplaySettingForm();
  CVirtualExtendOptionDlg* page = display ? display->m_pVirtualExtendPage : nullptr;
  const bool connected = theApp.m_ConnectedDeviceInfo.m_bConnected != 0;

  if (mode.bCantUseVddm) {
    theApp.m_bVirtualExtendUsable = 0;
    theApp.m_UserSetting.UpdateVirtualExtend(0);
    // The switch is set to off before ApplyVirtualExtend runs, and the block for bChangeToVddm
    // keeps the same order with on.
    if (page) {
      page->SetSwitchState(0);
      page->ApplyVirtualExtend();
      page->EnableSwitch(false);
    }
  } else {
    theApp.m_bVirtualExtendUsable = 1;
    // With a tablet connected the switch stays locked for now. The flag set above lets STOP unlock
    // it when the connection ends.
    if (page && !connected) page->EnableSwitch(true);
  }

  if (mode.bNoExistVirtualDisplay) {
    SetMainDlgShow();
    // The rest of the method waits until this popup closes, and a START or STOP may be handled in
    // the meantime.
    m_NoVirtualDisplayPopup.ShowPopup(AppString("T00241"), POPUP_TYPE_ONE_BUTTON, FALSE);
  }

  if (mode.bChangeToVddm) {
    theApp.m_UserSetting.UpdateVirtualExtend(1);
    theApp.m_bVirtualExtendUsable = 1;
    if (page) {
      // The connection state is read again here instead of using the value saved at the top, since
      // a tablet may have come or gone while the popup above was open.
      if (!theApp.m_ConnectedDeviceInfo.m_bConnected) page->EnableSwitch(true);
      page->SetSwitchState(1);
      page->ApplyVirtualExtend();
      page->update();
    }
    SetMainDlgShow();
    m_VirtualDisplayPopup.ShowPopup(AppString("T00199"), POPUP_TYPE_ONE_BUTTON, FALSE);
  }
  return 0;
}

// Passes the result of a Google login or logout to the Google form, which does the actual work.
// The client id is used in the log lines alone; without the form the notification is logged and
// dropped.
LRESULT CZelnorPCProgramDlg::OnReceiveNoti_Google(WPARAM wClientId, LPARAM subType) {
  const int clientId = static_cast<int>(wClientId);
  DbgOut(DBG_UI, DBG_TRACE, "CZelnorPCProgramDlg::OnReceiveNoti_Google", __LINE__, 0,
         L"[OnReceiveNoti_Google] Notification received. Client ID : %d, SubType: %d", clientId,
         static_cast<int>(subType));
  CGoogleFormDlg* google = GoogleForm();
  if (google == nullptr) {
    DbgOut(DBG_UI, DBG_ERR, "CZelnorPCProgramDlg::OnReceiveNoti_Google", __LINE__, 0,
           L"[OnReceiveNoti_Google] m_SubForms.GetForm return NULL. Client ID : %d, SubType: %d", clientId,
           static_cast<int>(subType));
    return 0;
  }
  switch (subType) {
    case ZELNOR_NOTI_SUBTYPE_GOOGLE_LOGIN_SUCCESS: google->GoogleLoginSuccess(); break;
    case ZELNOR_NOTI_SUBTYPE_GOOGLE_LOGIN_ERROR: google->GoogleLoginError(); break;
    case ZELNOR_NOTI_SUBTYPE_GOOGLE_LOGOUT_SUCCESS: google->GoogleLogoutSuccess(); break;
    case ZELNOR_NOTI_SUBTYPE_GOOGLE_LOGOUT_ERROR: google->GoogleLogoutError(); break;
    default:
      DbgOut(DBG_UI, DBG_ERR, "CZelnorPCProgramDlg::OnReceiveNoti_Google", __LINE__, 0,
             L"[OnReceiveNoti_Google] Unknown type. Client ID : %d, SubType: %d", clientId, static_cast<int>(subType));
      break;
  }
  return 0;
}

