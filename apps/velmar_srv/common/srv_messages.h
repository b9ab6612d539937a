// The server main window's own messages, by their numbers. A worker thread reports to the
// window thread only by posting one of them (SrvWindowPoster); the window handles them in the
// order posted.
#pragma once

#include <cstdint>

using UINT = unsigned int;
using WPARAM = uintptr_t;
using LPARAM = intptr_t;

constexpr UINT WM_USER = 0x400;
constexpr UINT WM_DESTROY = 0x0002;

constexpr UINT UM_SRV_TRAY_NOTIFY = 0x0401;
constexpr UINT UM_SRV_UPDATE_STATUS = 0x0402;
constexpr UINT UM_SRV_CLOSESOCKET_FROM_WT = 0x0403;
constexpr UINT UM_SRV_DISCONNECT = 0x0405;
constexpr UINT UM_SRV_HIDE = 0x0406;
constexpr UINT UM_SRV_PACKET_CHKCONNECTION = 0x0407;
constexpr UINT UM_SRV_PACKET_REQUEST = 0x0408;
constexpr UINT UM_SRV_PACKET_NOTIFICATION = 0x0409;
constexpr UINT UM_SRV_PACKET_HID_DATA = 0x040A;
constexpr UINT UM_SRV_DOWNLOAD_PROGRESS = 0x040B;
constexpr UINT UM_SRV_DOWNLOAD_END = 0x040C;
constexpr UINT UM_SRV_CANCEL_DOWNLOAD = 0x040D;
constexpr UINT UM_SRV_CHECK_UPDATE = 0x040E;
constexpr UINT UM_SRV_UPDATE_RETRY = 0x040F;
constexpr UINT UM_SRV_IP_CHANGED = 0x0410;
constexpr UINT UM_SRV_SUSPEND_THREADS = 0x0411;
constexpr UINT UM_SRV_CURSOR_STATE_CHANGED = 0x0412;
constexpr UINT UM_SRV_MUTE_STATE_XP = 0x0900;
constexpr UINT UM_SRV_MUTE_STATE = 0x0901;
constexpr UINT UM_SRV_EXTEND2_FALLBACK = 0x1401;
// To the Google dialog: a login status (wParam), and a login without popups.
constexpr UINT UM_SRV_GOOGLE_LOGIN_STATE = 0x1402;
constexpr UINT UM_SRV_GOOGLE_LOGIN = 0x1403;

constexpr UINT UM_SRV_USBMUXD_ATTACHED = 0x1500;
constexpr UINT UM_SRV_USBMUXD_DETACHED = 0x1501;
constexpr UINT UM_SRV_USBMUXD_PORT_CONNECTED = 0x1502;
constexpr UINT UM_SRV_USBMUXD_RESTART = 0x1503;
constexpr UINT UM_SRV_USBMUXD_SERVICE_STOPPED = 0x1504;
constexpr UINT UM_SRV_USBMUXD_SERVICE_RUNNING = 0x1505;

constexpr UINT UM_QVXMPP_STATE_CHANGE = 0x1600;
constexpr UINT UM_QVXMPP_STATUS_UPDATE = 0x1601;
constexpr UINT UM_QVXMPP_STREAM_EVENT = 0x1602;
constexpr UINT UM_QVXMPP_STREAM_RECEIVE = 0x1603;

constexpr UINT UM_SRV_USBADB_CONNECTED = 0x1700;
constexpr UINT UM_SRV_USBADB_DISCONNECTED = 0x1701;
constexpr UINT UM_SRV_USBADB_PORT_CONNECTED = 0x1702;
constexpr UINT UM_SRV_USBADB_RESTART = 0x1703;
constexpr UINT UM_SRV_USBADB_STOP = 0x1704;
constexpr UINT UM_SRV_USBADB_START = 0x1705;

// Another program asks the server to end: wParam 1024, lParam 4613 (other values are ignored).
constexpr UINT UM_SRV_CLOSE_REQUEST = 0x07C0;
constexpr WPARAM kCloseRequestWParam = 1024;
constexpr LPARAM kCloseRequestLParam = 4613;
