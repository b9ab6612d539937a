// The main window's core bridge against the fake core: what the notification callback posts
// from the core's thread (and what it drops), the admission question (one per tablet, one
// tablet at a time, cancelled by a stop), the OPTION record's handling and the subtypes that
// only log.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCoreApplication>
#include <QObject>
#include <QPointer>
#include <QTimer>
#include <QtTest/QTest>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "../common/app_text.h"
#include "app/pc_program_app.h"
#include "fake_zelnorlib/fake_zelnorlib.h"
#include "log_capture.h"
#include "main_dlg/main_dlg.h"
#include "um_messages.h"

namespace {

namespace fakecore = zelnor::testing::fakecore;
using zelnor_test::LogCapture;

using zelnor_test::Text;

// Every UM_* event reaching the window, taken before the window sees it (and so deleted, with
// any record it owns, by the event loop).
struct PostedEvent {
  UINT message;
  WPARAM wParam;
  // For an OPTION event this holds the record's address. The event loop frees the record along
  // with the event, so by the time a test reads this value it may be compared but not
  // dereferenced.
  LPARAM lParam;
};
class EventTap : public QObject {
 public:
  // Returning true ends the delivery, so the window's own handler does not run and opens no popup.
  // The message and both parameters are copied here because the event is gone once the loop has
  // finished with it. Other Qt events return false and go on to the window.
  bool eventFilter(QObject*, QEvent* e) override {
    if (!CUmEvent::Is(e)) return false;
    auto* um = static_cast<CUmEvent*>(e);
    events.push_back({um->Message(), um->WParam(), um->LParam()});
    return true;
  }
  std::vector<PostedEvent> events;
};

// The confirmation results sent so far: (client id, result byte).
std::vector<std::pair<int32_t, int>> ConfirmationResults() {
  // Goes through the fake core's recorded calls, so the list grows from the last fakecore::Reset()
  // and keeps the order in which the window sent its answers.
  std::vector<std::pair<int32_t, int>> out;
  for (const auto& call : fakecore::CallsOf("ZelnorLibUIRequest", ZELNOR_UI_REQUEST_TYPE_RESULT_CONFIRMATION)) {
    ZELNOR_UI_CONFIRMATION_RESULT r{};
    EXPECT_EQ(call.record.size(), sizeof r);
    // A record of the wrong size already fails the check above, but that check does not stop the
    // function. Taking the smaller size keeps the copy inside both buffers, and the zeroed r
    // supplies whatever a short record lacks.
    std::memcpy(&r, call.record.data(), std::min(call.record.size(), sizeof r));
    // Just the low byte of Result is compared, so a Result of 0x101 would also be listed as 1.
    out.emplace_back(r.ClientID, r.Result & 0xFF);
  }
  return out;
}

// Holds a window that is constructed but not started with Create(), so the tests call its handlers
// directly or deliver its posted events by hand. theApp is global and outlives a test, which is
// why SetUp puts back the fields these tests change.
class Bridge : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(GetAppStringTable().InitStringTable(QCoreApplication::applicationDirPath() +
                                                    "/string/string_table.xml"));
  }
  void SetUp() override {
    // Comes before the window is constructed, so that tests expecting an empty call list also
    // cover what the constructor does.
    fakecore::Reset();
    dlg_ = std::make_unique<CZelnorPCProgramDlg>();
    theApp.m_ConnectedDeviceInfo.RemoveDeviceInfo();
    theApp.m_ConnectedDeviceInfo.m_bConnected = 0;
    theApp.m_ConnectedDeviceInfo.m_bOverUsb = 0;
    theApp.m_ConnectedDeviceInfo.m_strDeviceName.clear();
    theApp.m_bVirtualExtendUsable = 1;
    theApp.SetMainWnd(dlg_.get());
  }
  void TearDown() override {
    // The order matters. With no main window the callback drops what still arrives, the reset then
    // clears the fake core, and events already posted are delivered while the window they point to
    // is still alive. The window is destroyed last.
    theApp.SetMainWnd(nullptr);
    fakecore::Reset();
    QCoreApplication::sendPostedEvents();
    dlg_.reset();
  }

  // Runs `answer` on each popup as it opens, in order; counts the popups seen.
  void AnswerPopups(std::vector<std::function<void(CSelectPopupDlg&)>> answers) {
    // Call this before the code that opens a popup: that call does not return until the popup is
    // closed, and the answer runs from inside its event loop. popupsSeen_ is left alone, so a
    // second script in the same test has to set it back to 0 itself.
    answers_ = std::move(answers);
    ArmNextAnswer();
  }
  void ArmNextAnswer() {
    // A zero timer fires on the next turn of whichever event loop is running, including the
    // popup's own modal loop. That is how an answer gets in while the tested call is still
    // blocked.
    QTimer::singleShot(0, [this] {
      auto* popup = qobject_cast<CSelectPopupDlg*>(QApplication::activeModalWidget());
      // The window can ask two questions with the same popup object, so the pointer alone does not
      // show that a new one has opened; a changed message does. If the popup has been deleted, the
      // QPointer reads null and a new popup at the same address still counts as new.
      if (popup == nullptr || (popup == lastPopup_.data() && popup->m_sMessage == lastMessage_)) {
        // Nothing new is open yet, so it looks again on the next turn, but just while answers
        // remain. Otherwise the timer would re-arm itself without end.
        if (popupsSeen_ < answers_.size()) ArmNextAnswer();
        return;
      }
      lastPopup_ = popup;
      lastMessage_ = popup->m_sMessage;
      messages_.push_back(popup->m_sMessage);
      // The answer is copied and the counter moved on before the answer runs, since the answer may
      // enter the window's code again and let another timer fire.
      auto answer = answers_[popupsSeen_++];
      // Armed before the answer is given, so the poll for the next popup is already pending if
      // that popup opens as a consequence of this answer.
      if (popupsSeen_ < answers_.size()) ArmNextAnswer();
      answer(*popup);
    });
  }

  std::unique_ptr<CZelnorPCProgramDlg> dlg_;
  std::vector<std::function<void(CSelectPopupDlg&)>> answers_;
  // Counts the popups answered and is also the index of the next entry in answers_.
  size_t popupsSeen_ = 0;
  QPointer<CSelectPopupDlg> lastPopup_;
  QString lastMessage_;
  std::vector<QString> messages_;
};

void Ok(CSelectPopupDlg& p) { p.OnBnClickedButtonOk(); }
void Cancel(CSelectPopupDlg& p) { p.OnBnClickedButtonCancel(); }

// --- The callback ---------------------------------------------------------------------------

struct CallbackCase {
  const char* name;
  int32_t clientId, type, subType;
  bool withRecord;
  UINT posted;      // 0: nothing posted
  const char* log;  // a line the callback writes (empty: none asked for)
};

class BridgeCallback : public Bridge, public ::testing::WithParamInterface<CallbackCase> {};

TEST_P(BridgeCallback, PostsFromTheCoresThreadOrLogs) {
  const CallbackCase& c = GetParam();
  EventTap tap;
  // Installed before the callback is registered, so no notification can reach the window unseen.
  dlg_->installEventFilter(&tap);
  ASSERT_EQ(dlg_->SetZelnorCoreNoti(), 0);
  ASSERT_EQ(fakecore::RegisteredCallback(), &CZelnorPCProgramDlg::ZelnorNotificationHandler);

  LogCapture log;
  const intptr_t param = c.withRecord ? fakecore::MakeExtendMode(true, false, false, false) : 0;
  fakecore::Raise(c.clientId, c.type, c.subType, param);
  // The callback runs on the fake core's thread. Without this wait the next line could run before
  // the event is posted, and the cases that expect nothing would pass for the wrong reason.
  ASSERT_TRUE(fakecore::WaitNotificationsDelivered());
  QCoreApplication::sendPostedEvents(dlg_.get());
  const std::string text = log.Stop();

  if (c.posted == 0) {
    EXPECT_TRUE(tap.events.empty());
  } else {
    // Has to stop the test on failure, because the lines below read events[0].
    ASSERT_EQ(tap.events.size(), 1u);
    EXPECT_EQ(tap.events[0].message, c.posted);
    if (c.withRecord) {
      // OPTION: the subtype, then the record itself (freed with the event: LeakSanitizer).
      EXPECT_EQ(tap.events[0].wParam, static_cast<WPARAM>(c.subType));
      EXPECT_EQ(tap.events[0].lParam, param);
    } else {
      // Without a record the client id travels in wParam and the subtype in lParam: the Initialize
      // case arrives as 7 and 3.
      EXPECT_EQ(tap.events[0].wParam, static_cast<WPARAM>(c.clientId));
      EXPECT_EQ(tap.events[0].lParam, c.subType);
    }
  }
  if (*c.log) {
    EXPECT_NE(text.find(c.log), std::string::npos) << text;
  }
  dlg_->removeEventFilter(&tap);
}

INSTANTIATE_TEST_SUITE_P(
    Types, BridgeCallback,
    ::testing::Values(
        CallbackCase{"Initialize", 7, ZELNOR_NOTI_TYPE_INITIALIZE, ZELNOR_NOTI_SUBTYPE_INITIALIZE_SETDEVICE, false,
                     UM_NOTI_INITIALIZE,
                     "[ZelnorNotificationHandler] ZELNOR_NOTI_TYPE_INITIALIZE. Client ID : 7, SubType: 3"},
        CallbackCase{"Usb", 7, ZELNOR_NOTI_TYPE_USB, ZELNOR_NOTI_SUBTYPE_USB_ATTACHED, false, 0,
                     "[ZelnorNotificationHandler] ZELNOR_NOTI_TYPE_USB. Client ID : 7"},
        CallbackCase{"Google", 0, ZELNOR_NOTI_TYPE_GOOGLE, ZELNOR_NOTI_SUBTYPE_GOOGLE_LOGIN_ERROR, false,
                     UM_NOTI_GOOGLE, ""},
        CallbackCase{"Option", -1, ZELNOR_NOTI_TYPE_OPTION, ZELNOR_NOTI_SUBTYPE_OPTION_CHANGED_VIRTUALEXTEND, true,
                     UM_NOTI_OPTION_CHANGED, "[ZelnorNotificationHandler] ZELNOR_NOTI_TYPE_OPTION. SubType : 1024, Param: "},
        CallbackCase{"Unknown", 7, 9, 0, false, 0, "[ZelnorNotificationHandler] ZelnorNotificationHandler. Unkown Type: 9"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Bridge, NotificationBeforeTheMainWindowIsDroppedAndItsRecordFreed) {
  ASSERT_EQ(dlg_->SetZelnorCoreNoti(), 0);
  // The callback stays registered while the main window is taken away, so both notifications below
  // do reach the handler and find nowhere to post.
  theApp.SetMainWnd(nullptr);
  EventTap tap;
  dlg_->installEventFilter(&tap);
  LogCapture log;
  fakecore::RaiseOption(true, false, true);  // a malloc'ed record LeakSanitizer watches
  fakecore::Raise(3, ZELNOR_NOTI_TYPE_INITIALIZE, ZELNOR_NOTI_SUBTYPE_INITIALIZE_START);
  ASSERT_TRUE(fakecore::WaitNotificationsDelivered());
  QCoreApplication::sendPostedEvents(dlg_.get());
  const std::string text = log.Stop();
  EXPECT_TRUE(tap.events.empty());
  size_t count = 0;
  for (size_t at = 0; (at = text.find("[ZelnorNotificationHandler] theApp.GetMainWnd() return null.", at)) !=
                      std::string::npos;
       ++at) {
    ++count;
  }
  EXPECT_EQ(count, 2u) << text;
  dlg_->removeEventFilter(&tap);
}

TEST(BridgeRecord, AnEventNobodyHandlesFreesItsRecord) {
  // A receiver that lets every event go: the record must still be freed (LeakSanitizer).
  QObject receiver;
  void* record = std::malloc(sizeof(GET_EXTEND_MODE));
  // Ownership of the record passes to the call, and from there to the event. Its bytes are never
  // filled in, which is fine as nothing here reads them.
  ASSERT_TRUE(PostUmMessageWithRecord(&receiver, UM_NOTI_OPTION_CHANGED, 1024, record));
  QCoreApplication::sendPostedEvents(&receiver);
  // With no receiver the post fails and returns false. The test keeps no pointer to this block, so
  // the call itself has to free it even then.
  EXPECT_FALSE(PostUmMessageWithRecord(nullptr, UM_NOTI_OPTION_CHANGED, 1024, std::malloc(16)));
}

// --- The admission question -----------------------------------------------------------------

void ScriptTablet(int32_t clientId, std::u16string_view name) {
  // Sets what the fake core replies when the window asks for this client's details. It must run
  // before the confirmation arrives, because the question's text contains the name.
  fakecore::SetClientInfo(clientId, fakecore::MakeClientInfo(clientId, CLIENT_NETWORK_WIFI, name));
}

QString AskText(const QString& name) { return Text("T00007").replace("[CLIENT_NAME]", name); }

struct AnswerCase {
  const char* name;
  bool ok;
  int resultByte;
};
class BridgeAnswer : public Bridge, public ::testing::WithParamInterface<AnswerCase> {};

TEST_P(BridgeAnswer, TheAnswerGoesToTheCore) {
  ScriptTablet(5, u"Galaxy Tab S9");
  AnswerPopups({GetParam().ok ? Ok : Cancel});
  // Blocks until the scripted answer has closed the popup, so the checks below see the finished
  // exchange.
  dlg_->OnReceiveNoti_Initialize(5, ZELNOR_NOTI_SUBTYPE_INITIALIZE_CONFIRMATION);
  ASSERT_EQ(messages_.size(), 1u);
  EXPECT_EQ(messages_[0], AskText("Galaxy Tab S9"));
  EXPECT_EQ(dlg_->m_ConfirmPopup.m_nPopupType, POPUP_TYPE_YES_NO);
  EXPECT_EQ(fakecore::CallsOf("ZelnorLibUIRequest", ZELNOR_UI_REQUEST_TYPE_GET_CLIENT_INFO).size(), 1u);
  EXPECT_EQ(ConfirmationResults(), (std::vector<std::pair<int32_t, int>>{{5, GetParam().resultByte}}));
}

INSTANTIATE_TEST_SUITE_P(Answers, BridgeAnswer,
                         ::testing::Values(AnswerCase{"Ok", true, 1}, AnswerCase{"Cancel", false, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Bridge, ARepeatedConfirmationWhileAskedIsOneQuestion) {
  ScriptTablet(5, u"Galaxy Tab S9");
  bool stillOpen = false;
  // Runs inside the first call's modal loop, so the repeated request enters the handler while the
  // outer call is still waiting.
  AnswerPopups({[&](CSelectPopupDlg& p) {
    // The tablet asks again while the user is being asked: nothing new may open or be sent.
    dlg_->OnReceiveNoti_Initialize(5, ZELNOR_NOTI_SUBTYPE_INITIALIZE_CONFIRMATION);
    stillOpen = QApplication::activeModalWidget() == &p;
    EXPECT_TRUE(ConfirmationResults().empty()) << "no answer before the user gave one";
    p.OnBnClickedButtonOk();
  }});
  dlg_->OnReceiveNoti_Initialize(5, ZELNOR_NOTI_SUBTYPE_INITIALIZE_CONFIRMATION);
  // Also proves that the scripted answer ran at all, since the flag starts out false.
  EXPECT_TRUE(stillOpen);
  EXPECT_EQ(messages_.size(), 1u);
  EXPECT_EQ(fakecore::CallsOf("ZelnorLibUIRequest", ZELNOR_UI_REQUEST_TYPE_GET_CLIENT_INFO).size(), 1u);
  EXPECT_EQ(ConfirmationResults(), (std::vector<std::pair<int32_t, int>>{{5, 1}}));

  // Once answered, a new request of the same tablet is a new question.
  AnswerPopups({Cancel});
  // The counter still stands at 1, past the end of the new one-entry script, and the same tablet
  // gives the same text, which would pass for the question already answered. Both are reset here,
  // which is early enough because the armed timer cannot fire before an event loop runs.
  popupsSeen_ = 0;
  messages_.clear();
  lastMessage_.clear();
  dlg_->OnReceiveNoti_Initialize(5, ZELNOR_NOTI_SUBTYPE_INITIALIZE_CONFIRMATION);
  EXPECT_EQ(messages_.size(), 1u);
  // The fake core was not reset in between, so the first answer is still in the list.
  EXPECT_EQ(ConfirmationResults(), (std::vector<std::pair<int32_t, int>>{{5, 1}, {5, 0}}));
}

TEST_F(Bridge, AnotherTabletsQuestionWaitsItsTurn) {
  ScriptTablet(5, u"Galaxy Tab S9");
  ScriptTablet(6, u"iPad Pro");
  AnswerPopups({[&](CSelectPopupDlg& p) {
                  dlg_->OnReceiveNoti_Initialize(6, ZELNOR_NOTI_SUBTYPE_INITIALIZE_CONFIRMATION);
                  // Sent twice on purpose: tablet 6 must end up with one waiting question, not
                  // two.
                  dlg_->OnReceiveNoti_Initialize(6, ZELNOR_NOTI_SUBTYPE_INITIALIZE_CONFIRMATION);
                  EXPECT_EQ(QApplication::activeModalWidget(), &p) << "the first question stays";
                  p.OnBnClickedButtonOk();
                },
                Cancel});
  // A single call covers both questions: tablet 6 is asked about after tablet 5 is answered and
  // before this returns.
  dlg_->OnReceiveNoti_Initialize(5, ZELNOR_NOTI_SUBTYPE_INITIALIZE_CONFIRMATION);
  EXPECT_EQ(messages_, (std::vector<QString>{AskText("Galaxy Tab S9"), AskText("iPad Pro")}));
  EXPECT_EQ(ConfirmationResults(), (std::vector<std::pair<int32_t, int>>{{5, 1}, {6, 0}}));
}

TEST_F(Bridge, AStopWhileAskedClosesTheQuestionAndRefuses) {
  ScriptTablet(5, u"Galaxy Tab S9");
  ScriptTablet(6, u"iPad Pro");
  AnswerPopups({[&](CSelectPopupDlg&) {
    // Tablet 6 waits its turn, then goes; tablet 5 goes while asked.
    dlg_->OnReceiveNoti_Initialize(6, ZELNOR_NOTI_SUBTYPE_INITIALIZE_CONFIRMATION);
    dlg_->OnReceiveNoti_Initialize(6, ZELNOR_NOTI_SUBTYPE_INITIALIZE_STOP);
    // The script presses no button, so this stop is what has to close the popup and let the outer
    // call return.
    dlg_->OnReceiveNoti_Initialize(5, ZELNOR_NOTI_SUBTYPE_INITIALIZE_STOP);
  }});
  LogCapture log;
  dlg_->OnReceiveNoti_Initialize(5, ZELNOR_NOTI_SUBTYPE_INITIALIZE_CONFIRMATION);
  const std::string text = log.Stop();
  EXPECT_FALSE(dlg_->m_ConfirmPopup.HasWindow());
  EXPECT_EQ(messages_.size(), 1u) << "the tablet that went is not asked about";
  // Tablet 5 gets a refusal because its question was open. Tablet 6 was never asked about, so no
  // result is sent for it.
  EXPECT_EQ(ConfirmationResults(), (std::vector<std::pair<int32_t, int>>{{5, 0}}));
  EXPECT_NE(text.find("Client 5 - ZELNOR_NOTI_SUBTYPE_INITIALIZE_STOP"), std::string::npos) << text;
}

// --- OPTION ---------------------------------------------------------------------------------

TEST_F(Bridge, OptionWithoutARecordOnlyLogs) {
  LogCapture log;
  EXPECT_EQ(dlg_->OnReceiveNoti_OptionChanged(1024, nullptr), 0);
  EXPECT_NE(log.Stop().find("[OnReceiveNoti_OptionChanged] parma is NULL."), std::string::npos);
  EXPECT_TRUE(fakecore::Calls().empty());
}

TEST_F(Bridge, OptionCantUseVddmAndNoVirtualDisplaySwitchesOffAndTellsOnce) {
  theApp.m_UserSetting.UpdateVirtualExtend(1);
  ASSERT_EQ(theApp.m_UserSetting.m_UserSetting.Core.ZelnorVirtualExtend, 1);
  // Forgets the calls made by switching the setting on, so the pushes examined below come from the
  // handler.
  fakecore::Reset();
  AnswerPopups({Ok});
  auto* record = reinterpret_cast<GET_EXTEND_MODE*>(fakecore::MakeExtendMode(true, true, false, true));
  LogCapture log;
  // The record is the handler's from here on: freed exactly once (AddressSanitizer).
  EXPECT_EQ(dlg_->OnReceiveNoti_OptionChanged(ZELNOR_NOTI_SUBTYPE_OPTION_CHANGED_VIRTUALEXTEND, record), 0);
  const std::string text = log.Stop();
  EXPECT_EQ(messages_, (std::vector<QString>{Text("T00241")}));
  EXPECT_EQ(dlg_->m_NoVirtualDisplayPopup.m_nPopupType, POPUP_TYPE_ONE_BUTTON);
  EXPECT_EQ(theApp.m_bVirtualExtendUsable, 0);
  EXPECT_EQ(theApp.m_UserSetting.m_UserSetting.Core.ZelnorVirtualExtend, 0);
  const auto pushes = fakecore::CallsOf("ZelnorLibUIRequest", ZELNOR_UI_REQUEST_TYPE_SET_USER_SETTING);
  ASSERT_FALSE(pushes.empty());
  // Reads the byte at the field's offset in the last push, as that is the value the core is left
  // with if there were several.
  EXPECT_EQ(pushes.back().record[offsetof(ZELNOR_USER_SETTING, ZelnorVirtualExtend)], 0);
  EXPECT_NE(text.find("[OnReceiveNoti_OptionChanged] Notification received. SubType: 1024"), std::string::npos);
}

// --- Subtypes that only log -----------------------------------------------------------------

TEST_F(Bridge, ScreenModeOutOfRangeOnlyLogs) {
  ZELNOR_USER_SETTING core{};
  core.ScreenMode = 5;
  // The handler fetches the settings from the core, so the value under test is planted there and
  // not in theApp.
  fakecore::SetUserSetting(core);
  LogCapture log;
  dlg_->OnReceiveNoti_Initialize(0, ZELNOR_NOTI_SUBTYPE_INITIALIZE_SCREEN_MODE_CHANGED);
  EXPECT_NE(log.Stop().find("[ScreenMode] Unknown type. ScreenMode: 5"), std::string::npos);
  EXPECT_EQ(theApp.m_UserSetting.m_UserSetting.Core.ScreenMode, 5) << "the core's settings were read";
  // Reading a mode the window does not know must not lead to writing settings back to the core.
  EXPECT_TRUE(fakecore::CallsOf("ZelnorLibUIRequest", ZELNOR_UI_REQUEST_TYPE_SET_USER_SETTING).empty());
}

TEST_F(Bridge, UnknownInitializeSubtypeOnlyLogs) {
  LogCapture log;
  dlg_->OnReceiveNoti_Initialize(4, 77);
  EXPECT_NE(log.Stop().find("[OnReceiveNoti_Initialize] Unknown type. Client ID : 4, SubType: 77"), std::string::npos);
  EXPECT_TRUE(fakecore::Calls().empty());
}

}  // namespace
