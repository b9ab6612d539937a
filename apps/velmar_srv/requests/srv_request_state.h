// What the server decides about a tablet's requests and notifications: admission, the tablet's
// description, its page, its protocol version. The main dialog inherits SrvRequestMembers, so
// the members keep their names there, and its handlers call these functions, then do what the
// result asks (send, show the question, start or stop threads).
//
// Everything here runs on the window thread, except the three atomics that the streaming
// threads read. Every function logs under the name of the dialog's function it stands for.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "velmar/velmar_protocol.h"
#include "velmar/velmar_srv_records.h"

inline constexpr VELMAR_RESPONSE_RESULT kSrvResultSuccess{RESULT_SUCCESS, 0};
// A refused code, a CONFIRMATION without payload, a request before admission or too short.
inline constexpr VELMAR_RESPONSE_RESULT kSrvResultRefused{RESULT_FAILURE, 3};
// The user said no to the tablet.
inline constexpr VELMAR_RESPONSE_RESULT kSrvResultUserRefused{RESULT_FAILURE, 1};

// A question's result that means yes (IDOK).
inline constexpr int kSrvPopupOk = 1;

// Text fields of the tablet's records hold 64 UTF-16 units.
inline constexpr int kSrvTextUnits = 64;
// The server's connection code has at most this many characters.
inline constexpr size_t kSrvCodeUnits = 15;


// Tablet kinds (m_iDeviceType).
inline constexpr int kSrvDeviceUnknown = -1;
inline constexpr int kSrvDeviceAndroid = 200;

// What PacketParser_Req does with a request before processing it.
enum class SrvRequestVerdict {
  Ignore,   // no response; PacketParser_Req returns 3
  Refuse,   // answer kSrvResultRefused at once; no processing before or after the response
  Process,  // process by minor and answer
};

// The options the admission reads.
struct SrvAdmissionOptions {
  int certType = 0;           // m_Opt_CertType: 1 admits by connection code
  std::u16string_view code;   // the stored connection code, up to its first NUL
  // The control connection was handed over by a USB transport under its claim.
  bool usbClaim = false;
};

// GetResultConfirmation's outcome.
struct SrvConfirmDecision {
  // Passive admission: ask the user with `question` (the tablet's name in parentheses), then
  // answer PassiveAnswer(the question's result), unless IsStaleAnswer says the tablet is gone.
  bool askUser = false;
  VELMAR_RESPONSE_RESULT result = kSrvResultRefused;  // the answer when askUser is false
  std::u16string question;
};

// A CONFIRMATION that came while the admission question was open.
struct SrvWaitingConfirmation {
  VELMAR_HEADER header{};
  std::vector<uint8_t> payload;
  uint64_t stamp = 0;  // StampConnection() when it came
};

// What SET_DEVICE reads and writes of the options.
struct SrvDeviceInfoOptions {
  int dispMode = 0;            // m_Opt_DispMode
  bool dispModeUnset = false;  // m_bDispModeUnset: no display mode was stored
  bool extend2InUse = false;   // Windows 7 or later with m_fExtend2Enabled
  // Stores the mode in m_Opt_DispMode and calls SetReg_Resolution. May be empty.
  std::function<void(int mode)> setRegResolution;
};

struct SrvDeviceInfoResult {
  VELMAR_RESPONSE_RESULT result = kSrvResultSuccess;
  int dispMode = 0;  // the new m_Opt_DispMode; it is not saved here
};

// A page change of the tablet (VIEW_CHANGED).
struct SrvPageChange {
  // Left the display page: start the keep-alive thread when it is not running, then suspend the
  // screen, cursor and sound threads.
  bool suspend = false;
  // Back on the display page: stop the keep-alive thread when it runs, then resume the screen,
  // cursor and sound threads.
  bool resume = false;
};

struct SrvNotiOutcome {
  int result = 3;  // PacketParser_Noti's: 0 handled (dump it), 3 ignored
  SrvPageChange page;
};

// The tablet's protocol version against ours (CHKCONNECTION).
enum class SrvClientVersion {
  Ignored,      // no header: send nothing, return 3
  Same,         // answer only
  ClientNewer,  // answer, then ShowPopup_ClientProtocolHigh (T00052)
  ClientOlder,  // answer, then ShowPopup_ServerProtocolHigh (T00053)
};

struct SrvRequestMembers {
  // Connection state.
  // The admission: a CONFIRMATION answered {1, 0}. The USB threads read it too.
  std::atomic<bool> m_bConnected{false};
  bool m_bConnectionAccepted = false;
  bool m_bClientRefused = false;  // turned away for its protocol version: no notices at the disconnect
  int m_DeviceScreenNum = 1;      // the tablet's page; 1 the display page
  // Counts the connections: a stamp taken before a question tells whether the answer is stale.
  uint64_t m_nConnectionGeneration = 0;
  std::vector<SrvWaitingConfirmation> m_WaitingConfirmations;

  // Tablet description.
  SRV_CONFIRMATION_INFO m_ConfirmationInfo{};
  std::u16string m_szDeviceName;
  std::u16string m_szDeviceType;
  std::u16string m_szDeviceOSInfo;
  uint8_t m_client_extra = 0;  // VELMAR_CLIENT_EXTRA_*
  uint16_t m_DeviceWidth_Native = 0;
  uint16_t m_DeviceHeight_Native = 0;
  int m_iDeviceType = 0;
  bool m_bRetina = false;  // the high-density flag
  // The record the tablet is shown (100 the whole desktop); the screen thread reads it.
  std::atomic<uint16_t> m_DeviceMonitorIndex{0};
  uint8_t m_soundOnOff = 0;
  uint8_t m_soundBitrate = 0;
  uint8_t m_Extend_OnOff = 0;
  uint16_t m_Extend_Width = 0;  // 0 x 0: the native size
  uint16_t m_Extend_Height = 0;

  // Read by the streaming threads.
  std::atomic<int32_t> m_nClientQueueCount{0};
  std::atomic<bool> m_bDataReconnect{false};
  std::atomic<bool> m_bCursorReconnect{false};

  // --- Requests ---

  // The first step of PacketParser_Req: logs the minor, refuses START, SET_RESOLUTION,
  // DISP_EXTEND and SOUND before the admission, and SET_RESOLUTION, DISP_EXTEND and SOUND
  // shorter than their records.
  SrvRequestVerdict CheckRequest(const VELMAR_HEADER* header) const;
  // DATA input is taken only after the admission; false (logged): drop it.
  bool AdmitInput(const VELMAR_HEADER& header) const;

  // GetResultConfirmation up to the question. Keeps the payload in m_ConfirmationInfo (missing
  // bytes read as 0) and, for a passive admission, the name in m_szDeviceName.
  SrvConfirmDecision ReadConfirmation(const uint8_t* payload, size_t length, const SrvAdmissionOptions& options);
  // The answer to the question: kSrvPopupOk {1, 0}, anything else {0, 1}.
  static VELMAR_RESPONSE_RESULT PassiveAnswer(int popupResult);
  // The code compare: 0 equal, 1 different. serverCode is taken up to its first NUL; code holds
  // at least kSrvCodeUnits units; codeLength as the tablet sent it.
  static int Confirmation(std::u16string_view serverCode, const char16_t* code, int32_t codeLength);
  // After the CONFIRMATION response was sent (and, on success, after the display's admission
  // steps): sets the admission, or logs the refusal. A refusal never takes back an admission
  // already given: only the disconnect ends it.
  void ConfirmationAnswered(const VELMAR_RESPONSE_RESULT& result);

  // One admission question at a time. A CONFIRMATION that comes while it is open asks nothing:
  // it is kept (logged) and answered with that question's answer, after the request that asked
  // it. Take the ones kept once the question has ended.
  static constexpr size_t kMaxWaitingConfirmations = 16;
  void WaitForOpenQuestion(const VELMAR_HEADER& header, const uint8_t* payload, size_t length);
  std::vector<SrvWaitingConfirmation> TakeWaitingConfirmations();

  // Take a stamp before showing the question. true (logged): the tablet that was asked is gone
  // (ConnectionClosed ran meanwhile): drop the answer, send nothing, take no admission step.
  uint64_t StampConnection() const { return m_nConnectionGeneration; }
  bool IsStaleAnswer(uint64_t stamp) const;
  // OnClose's share, once it has read m_bConnected and m_bClientRefused for its notices: the
  // admission ends, the page is the display page again, the high-density flag is cleared, and
  // an answer to a question still open is stale from now on.
  void ConnectionClosed();

  // SetDeviceInfo without the window: reads the payload (missing bytes as 0) into the tablet's
  // description. The caller stores the returned mode in m_Opt_DispMode and shows the name.
  SrvDeviceInfoResult ReadDeviceInfo(const uint8_t* payload, size_t length, const SrvDeviceInfoOptions& options);

  // The kind of an iOS tablet by its screen size, either orientation; -1 for another size.
  static int CheckiOSDeviceType(int width, int height);
  // The kind's native size and high-density flag; -1 (nothing changed) for an unknown kind.
  int SetDeviceTypeResolution(int deviceType);
  // false when the text, upper-cased, begins with "ANDROID".
  static bool IsNotAndroidOS(std::u16string_view osText);
  // Replaces a size the virtual monitor does not support by the closest one that fits in it.
  static void CheckResol_Supported(uint16_t& width, uint16_t& height);
  // The display mode of an extend size for a kind; may set m_Extend_Width/m_Extend_Height to
  // the native size. Saves dispMode (the current mode, not the result) before returning.
  int Update_DispOption(int deviceType, int width, int height, int dispMode,
                        const std::function<void(int mode)>& setRegResolution);

  // --- Notifications ---

  // PacketParser_Noti without the window. streamThreadsRunning: the screen and the cursor
  // thread both run.
  SrvNotiOutcome ReadNotification(const VELMAR_HEADER* header, const uint8_t* payload, bool streamThreadsRunning);
  // ThreadController: the tablet is now on page n.
  SrvPageChange ChangePage(uint32_t page, bool streamThreadsRunning);
  // CheckConnection_Req's version rule: sets m_bClientRefused for another version. The
  // connection stays either way.
  SrvClientVersion CheckConnectionVersion(const VELMAR_HEADER* header);
};

// Logs "minor_type == VELMAR_MINOR_..." for a request minor, under PacketParser_Req.
void SrvLogRequestMinor(uint16_t minor);
