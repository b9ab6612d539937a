// The home form: its look at start, the connection picture, the texts the main window writes,
// the Disconnect question, the PC text, the network message after an address change seen by
// the form's own watcher (sim backend), the watcher's life, and screenshots.
#include <QCoreApplication>
#include <QImage>
#include <QTest>

#include <cerrno>

#include "forms/home_form_dlg.h"
#include "forms_test_util.h"
#include "home_form_test_util.h"
#include "log_capture.h"
#include "net/addr_change.h"
#include "net/net.h"
#include "screenshot.h"

namespace {

using namespace forms_test;
using namespace home_form_test;
using zelnor_test::LogCapture;
namespace net = zelnor::platform::net;

// Drives the home form against a simulated network table, a fake core and a fake main window.
// Tests either call the form's setters and click its button, or signal an address change and
// follow it through the form: the watcher's message starts the pause timer, the test ends that
// pause at once, and the form rewrites its PC line and sends UM_NETWORK_CHANGED with 1 or 0. State
// such as theApp and the simulated network belongs to the process, so each test sets what it
// relies on before it acts. This fixture holds one shown form per test; the lifetime tests make
// their own, to count threads and descriptors around it.
class HomeForm : public FormsTest {
 protected:
  void SetUp() override {
    FormsTest::SetUp();
    form_ = std::make_unique<CHomeFormDlg>(nullptr);
    ASSERT_TRUE(form_->CreateForm(0, nullptr, QRect(0, 0, 542, 359)));
    form_->show();
  }
  // The form goes before the base fixture cleans up, because destroying it also ends its watcher
  // thread.
  void TearDown() override {
    form_.reset();
    FormsTest::TearDown();
  }
  std::unique_ptr<CHomeFormDlg> form_;
};

TEST_F(HomeForm, StartsDisconnectedWithItsControlsInPlace) {
  CHomeFormDlg& f = *form_;
  EXPECT_FALSE(f.m_btnDisconnect.isEnabled());
  EXPECT_EQ(f.m_btnDisconnect.text(), Ko("T00012"));
  EXPECT_EQ(f.m_stcDeviceName.WindowText(), Ko("T00008"));
  EXPECT_EQ(f.m_stcLabelPc.WindowText(), Ko("T00018"));
  EXPECT_EQ(f.m_stcLabelTime.WindowText(), Ko("T00019"));
  EXPECT_EQ(f.m_stcLabelData.WindowText(), Ko("T00006"));
  // isVisible is true only when the parents are shown too, so these checks rely on the show() in
  // SetUp.
  EXPECT_TRUE(f.m_imgNotConnected.isVisible());
  EXPECT_FALSE(f.m_imgUsb.isVisible());
  EXPECT_FALSE(f.m_imgWifi.isVisible());
  // 9 px in from the card's left edge, its bottom 17 px above the card's bottom.
  const QRect card = f.m_imgCard.geometry();
  EXPECT_EQ(card.topLeft(), QPoint(22, 21));
  EXPECT_EQ(f.m_btnDisconnect.x(), card.left() + 9);
  // QRect::bottom() is top + height - 1 on both sides, so the one pixel cancels out and the
  // difference is the real 17 px.
  EXPECT_EQ(f.m_btnDisconnect.geometry().bottom(), card.bottom() - 17);
  struct Place {
    QWidget* control;
    int id;
    QRect rect;
  };
  const Place places[] = {
      {&f.m_stcDeviceName, 1042, {110, 42, 400, 45}},   {&f.m_stcLabelPc, 1043, {60, 105, 110, 40}},
      {&f.m_stcLabelTime, 1044, {60, 147, 110, 40}},    {&f.m_stcLabelData, 1045, {60, 188, 110, 40}},
      {&f.m_stcPcInfo, 1046, {195, 105, 318, 39}},      {&f.m_stcConnectedTime, 1047, {195, 147, 318, 39}},
      {&f.m_stcDataUse, 1048, {195, 188, 318, 39}},
  };
  for (const Place& p : places) {
    SCOPED_TRACE(p.id);
    EXPECT_EQ(zelnor::pc::GetDlgCtrlID(p.control), p.id);
    EXPECT_EQ(p.control->geometry(), p.rect);
  }
  // Each colour checked here has three equal bytes, so the order of red and blue in the value
  // makes no difference.
  EXPECT_EQ(f.m_stcDeviceName.m_crCaption, 0x474747u);
  EXPECT_EQ(f.m_stcDeviceName.m_nBitmapRes, 229);
  EXPECT_EQ(f.m_stcDataUse.m_nBitmapRes, 222);
  EXPECT_EQ(f.m_btnDisconnect.m_crCaption, 0xF5F5F5u);
  EXPECT_EQ(f.m_btnDisconnect.m_crCaptionDisabled, 0x707070u);
}

// The form passes these strings on as they are; the time and the amount of data come already
// formatted from the caller.
TEST_F(HomeForm, TheMainWindowsTextsLandInTheirControls) {
  form_->SetDeviceName("Tab S9");
  form_->SetConnectedTime("01 : 01 : 01");
  form_->SetDataUse("1.00 MBytes");
  EXPECT_EQ(form_->m_stcDeviceName.WindowText(), "Tab S9");
  EXPECT_EQ(form_->m_stcConnectedTime.WindowText(), "01 : 01 : 01");
  EXPECT_EQ(form_->m_stcDataUse.WindowText(), "1.00 MBytes");
}

TEST_F(HomeForm, ConnectionPictureFollowsTheFlags) {
  struct Case {
    const char* name;
    uint8_t connected, overUsb;
    int shown;  // 181, 182 or 183
  };
  const Case cases[] = {
      {"not connected", 0, 0, 181},
      {"USB", 1, 1, 182},
      {"Wi-Fi or Google", 1, 0, 183},
      {"USB flag left over after a stop", 0, 1, 181},
  };
  // The cases share one form, so each also has to take down the picture of the case before it. The
  // USB flag counts only while connected: (1, 1) shows 182, but (0, 1) shows 181.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    theApp.m_ConnectedDeviceInfo.m_bConnected = c.connected;
    theApp.m_ConnectedDeviceInfo.m_bOverUsb = c.overUsb;
    form_->UpdateConnectionImage();
    EXPECT_EQ(form_->m_imgNotConnected.isVisible(), c.shown == 181);
    EXPECT_EQ(form_->m_imgUsb.isVisible(), c.shown == 182);
    EXPECT_EQ(form_->m_imgWifi.isVisible(), c.shown == 183);
    // The three bools add up as integers, so a sum of 1 means exactly one picture, neither an
    // empty place nor two on top of each other.
    EXPECT_EQ(form_->m_imgNotConnected.isVisible() + form_->m_imgUsb.isVisible() + form_->m_imgWifi.isVisible(), 1);
  }
}

// Disconnect, as (connected, USB, question already open, answer) -> requests, button.
TEST_F(HomeForm, DisconnectAsksAndOnlyYesDisconnects) {
  struct Case {
    const char* name;
    uint8_t connected, overUsb;
    bool alreadyAsked;  // pressed again while the question is open
    int answer;         // 0: no question expected; IDOK (1) or IDCANCEL (2)
    // What the fake core returns for the request; a negative value is a refusal.
    int coreResult;
    size_t requests;
    // A yes leaves the button disabled whatever the core returns, so the refused request expects
    // false as well.
    bool enabledAfter;
  };
  const Case cases[] = {
      {"not connected: no question", 0, 0, false, 0, 0, 0, true},
      {"pressed while asked", 1, 0, true, IDCANCEL, 0, 0, true},
      {"no", 1, 0, false, IDCANCEL, 0, 0, true},
      {"yes", 1, 0, false, IDOK, 0, 1, false},
      {"yes, USB flag only", 0, 1, false, IDOK, 0, 1, false},
      {"yes, the core refuses", 1, 0, false, IDOK, -5, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the calls recorded by the case before, so that the count of requests below belongs to
    // this case alone.
    fakecore::Reset();
    fakecore::SetRequestResult(ZELNOR_UI_REQUEST_TYPE_DISCONNECT_ALL, c.coreResult);
    theApp.m_ConnectedDeviceInfo.m_bConnected = c.connected;
    theApp.m_ConnectedDeviceInfo.m_bOverUsb = c.overUsb;
    // A yes in an earlier case left the button disabled, and a disabled button takes no click.
    form_->m_btnDisconnect.setEnabled(true);
    int questions = 0;
    // The answer has to be arranged before the click: the question is modal, so the click returns
    // only after the popup has been closed.
    if (c.answer) {
      WhenShown([&](CSelectPopupDlg& popup) {
        ++questions;
        EXPECT_EQ(popup.m_sMessage, Ko("T00013"));
        EXPECT_EQ(popup.m_nPopupType, POPUP_TYPE_YES_NO);
        EXPECT_EQ(popup.m_sOkCaption, Ko("T00003"));
        EXPECT_EQ(popup.m_sCancelCaption, Ko("T00004"));
        EXPECT_TRUE(popup.m_bTopMost);
        if (c.alreadyAsked) {
          form_->OnBnClickedButtonDisconnect();  // returns at once: no second question
          EXPECT_EQ(QApplication::activeModalWidget(), &popup);
          // Nothing may reach the core while the question is still open, not even after a second
          // press.
          EXPECT_TRUE(Requests(ZELNOR_UI_REQUEST_TYPE_DISCONNECT_ALL).empty());
        }
        if (c.answer == IDOK) popup.OnBnClickedButtonOk();
        else popup.OnBnClickedButtonCancel();
      });
    }
    LogCapture log;
    QTest::mouseClick(&form_->m_btnDisconnect, Qt::LeftButton);
    const std::string text = log.Stop();
    EXPECT_NE(text.find("Clicked Disconnect Button"), std::string::npos);
    EXPECT_EQ(questions, c.answer ? 1 : 0);
    // No question may stay open, or the next case would begin with this one's popup still active.
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
    const std::vector<fakecore::Call> requests = Requests(ZELNOR_UI_REQUEST_TYPE_DISCONNECT_ALL);
    ASSERT_EQ(requests.size(), c.requests);
    if (c.requests) EXPECT_FALSE(requests[0].hasRecord) << "ZelnorLibUIRequest(1, null)";
    EXPECT_EQ(form_->m_btnDisconnect.isEnabled(), c.enabledAfter);
    // The literal -5 in the text is the result of the one case here in which the core refuses.
    if (c.coreResult < 0) {
      EXPECT_NE(text.find("[SendReqDisconnectAll] ZelnorLibUIRequest return error. ErrorCode : -5"), std::string::npos);
    }
  }
}

// The PC line: the computer name (longer than 16 characters: its first 13 and "...") and the
// first address of the list, in dotted order.
TEST(HomeFormPcLine, NameAndFirstAddress) {
  struct Case {
    const char* host;
    std::vector<uint32_t> addresses;
    const char* expected;
  };
  const Case cases[] = {
      {"abcdefghijklmnop", {Addr("192.168.1.7")}, "abcdefghijklmnop (192.168.1.7)"},
      {"abcdefghijklmnopq", {}, "abcdefghijklm... (0.0.0.0)"},
      {"PC", {Addr("10.0.0.2"), Addr("192.168.0.5")}, "PC (10.0.0.2)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(CHomeFormDlg::FormatPcInfo(QString::fromLatin1(c.host), c.addresses), QString::fromLatin1(c.expected));
  }
  // PcInfoText reads the list from theApp. This test has no fixture to tidy up after it, so it
  // empties the list itself at the end.
  theApp.m_arrLocalIPv4 = {Addr("172.16.3.4")};
  EXPECT_EQ(CHomeFormDlg::PcInfoText(), GetComputerNameShort() + " (172.16.3.4)");
  theApp.m_arrLocalIPv4.clear();
}

// One change seen by the form's own watcher while the form is hidden, as (first address,
// reachable) -> lParam.
struct ChangeCase {
  // Also becomes the end of the test's name, so it may hold letters, digits and underscores only.
  const char* name;
  const char* address;  // null: loopback only
  bool reachable;
  // 1 needs both an address other than loopback and a reachable network; lacking either gives 0.
  LPARAM lParam;
};

class HomeFormAddressChange : public HomeForm, public ::testing::WithParamInterface<ChangeCase> {};

TEST_P(HomeFormAddressChange, OneChangeGivesOneAnswerAndANewPcText) {
  const ChangeCase& c = GetParam();
  FakeMainWindow main;
  std::vector<net::IpAddrRow> table = {{Addr("127.0.0.1"), 1, Addr("255.0.0.0")}};
  if (c.address) table.push_back({Addr(c.address), 2, Addr("255.255.255.0")});
  // Table and reachability are set before the change is signalled, because the form's answer is
  // worked out from them.
  net::SetSimIpAddrTable(table);
  net::SetSimConnected(c.reachable);
  // An address that no case uses. If the form kept its old list instead of reading the table
  // again, this one would show up in the text.
  theApp.m_arrLocalIPv4 = {Addr("172.16.0.1")};  // what was there before the change
  form_->m_stcPcInfo.SetText("before");
  form_->hide();  // a hidden form is refreshed all the same
  ASSERT_TRUE(form_->m_pThread_IPChangeNoti) << "the form watches from its start";

  LogCapture log;
  net::SimAddrChange();
  ASSERT_TRUE(EndPausesOnceStarted(*form_));
  ASSERT_TRUE(QTest::qWaitFor([&] { return !main.Messages().empty(); }, 10000));
  // Nothing more is on its way: with the worker joined, every message it posted has arrived.
  form_->StopThread_IpChangeCheck();
  QCoreApplication::sendPostedEvents();
  EXPECT_FALSE(form_->m_tmIpChange.isActive());
  // The capture runs on past the stop above, since the lines about the thread's end are written
  // while it is being joined.
  const std::string text = log.Stop();

  // Exactly one message: the wait above is satisfied by the first, and joining the worker gave a
  // second one the chance to arrive.
  ASSERT_EQ(main.Messages().size(), 1u);
  EXPECT_EQ(main.Messages()[0].first, UM_NETWORK_CHANGED);
  EXPECT_EQ(main.Messages()[0].second, c.lParam);
  const QString expected =
      QStringLiteral("%1 (%2)").arg(GetComputerNameShort(), QLatin1String(c.address ? c.address : "0.0.0.0"));
  EXPECT_EQ(form_->m_stcPcInfo.WindowText(), expected);
  EXPECT_NE(text.find("ip change signalled"), std::string::npos) << text;
  // The log line carries the same PC text as the control, so the two are compared with one
  // expected string.
  const char* logged = c.lParam ? "NETWORK_AVAILABLE : " : "NETWORK_UNAVAILABLE : ";
  EXPECT_NE(text.find(logged + expected.toStdString()), std::string::npos) << text;
  EXPECT_NE(text.find("wfso: 0"), std::string::npos) << text;
  EXPECT_NE(text.find("thread closed"), std::string::npos) << text;
}

INSTANTIATE_TEST_SUITE_P(Cases, HomeFormAddressChange,
                         ::testing::Values(ChangeCase{"AddressReachable", "10.9.9.9", true, 1},
                                           ChangeCase{"NoAddressReachable", nullptr, true, 0},
                                           ChangeCase{"AddressUnreachable", "10.9.9.9", false, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

// Two changes before the first answer get two answers, each after its own pause.
TEST_F(HomeForm, EachAddressChangeGetsItsOwnAnswer) {
  FakeMainWindow main;
  net::SetSimIpAddrTable({{Addr("192.168.7.7"), 2, Addr("255.255.255.0")}});
  net::SetSimConnected(true);
  // Both calls come before the event loop runs again, so the second change arrives while the first
  // is still unanswered. They go straight to the form, without a simulated change.
  form_->SetIpChange();
  form_->SetIpChange();
  // Ending the first pause starts the one for the second change; the helper goes on until no pause
  // is running, so one call sees both through.
  ASSERT_TRUE(EndPausesOnceStarted(*form_));
  ASSERT_TRUE(QTest::qWaitFor([&] { return main.Messages().size() >= 2; }, 10000));
  // The wait ends at two or more, so the exact count is checked separately.
  EXPECT_EQ(main.Messages().size(), 2u);
  for (const auto& [message, lParam] : main.Messages()) {
    EXPECT_EQ(message, UM_NETWORK_CHANGED);
    EXPECT_EQ(lParam, 1);
  }
  EXPECT_EQ(form_->m_nIpChangesPending, 0);
}

// Makes no form in SetUp, because the tests need to count threads and descriptors, or to set an
// arming error, before a form exists.
class HomeFormLife : public FormsTest {
 protected:
  void TearDown() override {
    // The error applies to the whole process; left in place, it would keep the next test's form
    // from starting its watcher.
    net::SetSimAddrChangeArmError(0);
    FormsTest::TearDown();
  }
  // Uses EXPECT because ASSERT returns without a value and so needs a void function. The form is
  // returned hidden; a caller that needs it on screen shows it.
  static std::unique_ptr<CHomeFormDlg> NewForm() {
    auto form = std::make_unique<CHomeFormDlg>(nullptr);
    EXPECT_TRUE(form->CreateForm(0, nullptr, QRect(0, 0, 542, 359)));
    return form;
  }
};

TEST_F(HomeFormLife, CyclesLeaveNoThreadOrDescriptor) {
  NewForm().reset();  // what the first form loads stays for the process
  // Both baselines are taken after the warm-up form has gone, so what it loaded for good is
  // already counted.
  const size_t threads = Threads();
  const size_t fds = OpenDescriptors();
  for (int i = 0; i < 20; ++i) {
    SCOPED_TRACE(i);
    std::unique_ptr<CHomeFormDlg> form = NewForm();
    EXPECT_TRUE(form->m_pThread_IPChangeNoti);
    // True for i = 0, 4, 8, 12 and 16, so 5 of the 20 forms are destroyed just after a change and
    // the other 15 while idle.
    if (i % 4 == 0) {
      net::SimAddrChange();  // a change on its way while the form goes
      QCoreApplication::processEvents();
    }
    LogCapture log;
    form.reset();
    const std::string text = log.Stop();
    EXPECT_NE(text.find("wfso: 0"), std::string::npos) << text;
    // Waits for the count, since a joined thread can linger in the task list. ASSERT ends the test
    // here, otherwise a real leak would cost the full wait in each later cycle.
    ASSERT_TRUE(ThreadsBackTo(threads)) << Threads() << " threads, " << WatcherThreads() << " watchers";
    // Compared without waiting: a closed descriptor is gone at once, unlike a thread.
    EXPECT_EQ(OpenDescriptors(), fds);
  }
  EXPECT_FALSE(g_pIpChangeThreadParam) << "the record went with its form";
}

TEST_F(HomeFormLife, WithoutAWaitThereIsNoWorker) {
  // Set before the form is made, because the form arms its wait while it is being created.
  net::SetSimAddrChangeArmError(EMFILE);
  const size_t fds = OpenDescriptors();
  LogCapture log;
  std::unique_ptr<CHomeFormDlg> form = NewForm();
  EXPECT_FALSE(form->m_pThread_IPChangeNoti);
  EXPECT_EQ(WatcherThreads(), 0u);
  // Destroying a form without a worker still goes through the stop routine, which has to notice
  // that there is no thread and wait for none. That is why the text below must hold no "wfso:".
  form.reset();
  const std::string text = log.Stop();
  EXPECT_NE(text.find("NotifyAddrChange, ret: -1"), std::string::npos) << text;
  EXPECT_NE(text.find("WSAGetLastError, ret: " + std::to_string(EMFILE)), std::string::npos) << text;
  EXPECT_NE(text.find("thread not started or already closed, m_pThread_IPChangeNoti: "), std::string::npos) << text;
  EXPECT_EQ(text.find("wfso:"), std::string::npos) << text;
  EXPECT_EQ(OpenDescriptors(), fds);
}

// The home form idle and with a tablet connected over Wi-Fi, in the shipped texts.
TEST_F(HomeFormLife, Screenshots) {
  ASSERT_TRUE(GetAppStringTable().InitStringTable(QCoreApplication::applicationDirPath() + "/string/string_table.xml"));
  ASSERT_TRUE(GetAppStringTable().SetLanguage(0));
  net::SetSimIpAddrTable({{Addr("192.168.0.23"), 2, Addr("255.255.255.0")}});
  // The list is gathered before the form is made, so the PC line shows the address from the start,
  // without an address change.
  theApp.GatherLocalIPv4();
  std::unique_ptr<CHomeFormDlg> form = NewForm();
  form->show();

  const QImage idle = form->grab().toImage();
  EXPECT_EQ(idle.size(), QSize(542, 359));
  const std::string idlePath = zelnor_test::ScreenshotPath("home_form_idle.png");
  EXPECT_TRUE(idle.save(QString::fromStdString(idlePath)));
  zelnor_test::WriteChecklist(idlePath,
                              "Home form, no tablet: the grey not-connected picture; \"연결된 기기 없음\"; rows PC "
                              "정보 with the computer name and (192.168.0.23), 연결 시간 and 데이터 사용량 "
                              "with empty values; the Disconnect button greyed out at the card's bottom left.\n");

  // The flag is set first, since UpdateConnectionImage picks the picture from it.
  theApp.m_ConnectedDeviceInfo.m_bConnected = 1;
  form->SetDeviceName("Galaxy Tab S9");
  form->UpdateConnectionImage();
  form->SetConnectedTime("01 : 23 : 45");
  form->SetDataUse("12.34 MBytes");
  form->m_btnDisconnect.setEnabled(true);
  const QImage connected = form->grab().toImage();
  EXPECT_EQ(connected.size(), QSize(542, 359));
  // Guards against two equal grabs, which would pass the size checks without showing the connected
  // state.
  EXPECT_TRUE(connected != idle);
  const std::string connectedPath = zelnor_test::ScreenshotPath("home_form_connected.png");
  EXPECT_TRUE(connected.save(QString::fromStdString(connectedPath)));
  zelnor_test::WriteChecklist(connectedPath,
                              "Home form, a tablet over Wi-Fi: the Wi-Fi picture; \"Galaxy Tab S9\"; 01 : 23 : 45 "
                              "and 12.34 MBytes in their rows; the Disconnect button enabled with \"연결 해제\".\n");
}

}  // namespace
