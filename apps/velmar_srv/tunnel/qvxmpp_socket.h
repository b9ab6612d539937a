// QVXmppSocket: the server's Google tunnel library. It signs the account in with its e-mail and
// password (required TLS, PLAIN), announces the PC in its presence, accepts the two tunnel
// streams the tablet of the same account opens ("zelnor_tunnel:1:0" and "zelnor_tunnel:1:1")
// and reports everything by posting UM_QVXMPP_* to the window given to Initialize, each with
// a record the message owns (wParam is the record's address, lParam 0).
//
// Threads: a GLib main loop of its own runs the XMPP callbacks, the tunnel sessions and the
// reading of the streams; it posts in the order things happen. The methods are called from
// the window thread, StreamWrite also from the server's sending threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "srv_post.h"

enum QVXMPP_RESULT : int { QVXMPP_RESULT_FAIL = 0, QVXMPP_RESULT_SUCCESS = 1 };

enum QVXMPP_STATE : int {
  QVXMPP_STATE_NONE = 0,  // before any login
  QVXMPP_STATE_START = 1,
  QVXMPP_STATE_OPENING = 2,
  QVXMPP_STATE_OPEN = 3,  // logged in
  QVXMPP_STATE_CLOSED = 4,
};

enum QVXMPP_STATUS_SHOW : int {
  QVXMPP_SHOW_UNAVAILABLE = 0,
  QVXMPP_SHOW_ERROR = 1,
  QVXMPP_SHOW_AVAILABLE = 2,
  QVXMPP_SHOW_AWAY = 3,
  QVXMPP_SHOW_XA = 4,
  QVXMPP_SHOW_DND = 5,
};

enum QVXMPP_LOG_LEVEL : int {
  QVXMPP_LOG_NONE = 0,
  QVXMPP_LOG_ERROR = 1,
  QVXMPP_LOG_WARNING = 2,
  QVXMPP_LOG_INFO = 3,  // the default
  QVXMPP_LOG_TRACE = 4,
};

constexpr uint32_t QVXMPP_STREAM_EVENT_OPEN = 0x1;
constexpr uint32_t QVXMPP_STREAM_EVENT_CLOSE = 0x8;

constexpr size_t QVXMPP_JID_SIZE = 1024;
constexpr int QVXMPP_STREAMS = 2;  // 0: everything but the screen, 1: the screen
constexpr int QVXMPP_DEFAULT_FETCH_SIZE = 1024;
constexpr int QVXMPP_MAX_FETCH_SIZE = 65535;

#pragma pack(push, 1)
// What the PC tells tablets about itself, put into its presence's status extension as
// "zelnor,<product>,<six bytes>,<computer name>".
struct __QVXMPP_USER_INFO {
  int32_t product;        // 1
  uint8_t bytes[6];       // 2, 1, 0, OS major, OS minor, the server's flags
  char computerName[32];  // not terminated when it fills the field
  uint8_t reserved[98];
};
#pragma pack(pop)
static_assert(sizeof(__QVXMPP_USER_INFO) == 140, "user information record");

// UM_QVXMPP_STATE_CHANGE (own JID, a QVXMPP_STATE; the JID is empty until the login is bound)
// and UM_QVXMPP_STATUS_UPDATE (a peer's full JID, a QVXMPP_STATUS_SHOW).
struct __QVXMPP_SIGNAL_INFO final : SrvPosted {
  char szJid[QVXMPP_JID_SIZE] = {};
  int32_t value = 0;
};

// UM_QVXMPP_STREAM_EVENT: the peer's full JID, the stream index, QVXMPP_STREAM_EVENT_* bits.
struct __QVXMPP_STREAM_EVENT_INFO final : SrvPosted {
  char szJid[QVXMPP_JID_SIZE] = {};
  int32_t streamIndex = 0;
  uint32_t flags = 0;
};

// UM_QVXMPP_STREAM_RECEIVE: at most the fetch size of bytes read from a stream. The record
// owns the block `data` points to.
struct __QVXMPP_STREAM_DATA_INFO final : SrvPosted {
  __QVXMPP_STREAM_DATA_INFO() = default;
  __QVXMPP_STREAM_DATA_INFO(const __QVXMPP_STREAM_DATA_INFO&) = delete;
  __QVXMPP_STREAM_DATA_INFO& operator=(const __QVXMPP_STREAM_DATA_INFO&) = delete;
  ~__QVXMPP_STREAM_DATA_INFO() override { delete[] data; }

  int32_t streamIndex = 0;
  uint8_t* data = nullptr;
  int32_t length = 0;
};

// A JID as the log shows it: every character from the third up to the first '/' (to the end
// without one) replaced by '*'. "tablet@x.org/r1" -> "ta**********/r1".
std::string QVXmppMaskJid(const std::string& jid);

class QVXmppSocket {
 public:
  QVXmppSocket();
  ~QVXmppSocket();  // Deinitialize
  QVXmppSocket(const QVXmppSocket&) = delete;
  QVXmppSocket& operator=(const QVXmppSocket&) = delete;

  // Starts the library's thread; from now on it posts to window. 1 on success.
  int Initialize(SrvWindowPoster* window);
  // Keeps what the presence needs of the record. 1 on success.
  int SetUserInfo(const __QVXMPP_USER_INFO* info);
  // Starts a login: 1 when started; the outcome comes as state 3 or 4 (exactly one of them).
  // Refused (0, nothing posted) before Initialize, while a login runs or is open, for an
  // e-mail that is not node@domain or an empty password. The password goes to the XMPP client
  // only and is never logged.
  int GoogleLogin(const char* email, const char* password);
  // The most bytes read from a stream and delivered in one record (1 to 65535; 1024 by default).
  void SetFetchSize(int bytes);
  // Ends the login (jid is not used: null): the streams close, state 4 is posted. 0 when
  // nobody is logged in.
  int GoogleLogout(const char* jid);
  // Stops the posting, ends the login without a report and joins the library's thread. 1.
  int Deinitialize();

  // Writes all of length bytes to the stream as one packet, under the stream's writer lock,
  // waiting (about 5 s at most) while the tunnel's window is full. 1 when all of it went;
  // otherwise *written tells how much did, and a stream a packet went out of in part is
  // broken: no further write on it succeeds.
  int StreamWrite(int streamIndex, const void* data, int length, int* written);
  // Closes that stream (jid null: whoever holds it; otherwise only when that peer does). No
  // event is posted for a close of our own. 1 when a stream was closed.
  int StreamClose(const char* jid, int streamIndex);
  // Both streams of that peer (null: of anyone). 1.
  int StreamCloseAll(const char* jid);

  // Names for the log, into the caller's buffer of 1024 UTF-16 units.
  void GetXmppStateStr(int state, wchar_t* buffer);
  void GetXmppShowStr(int show, wchar_t* buffer);
  void SetLogLevel(int level);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};
