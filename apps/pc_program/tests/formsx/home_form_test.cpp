// The home form: its look at start, the connection picture, the texts the main window writes,
// the Disconnect question, and the PC text and network message after an address change.
#include <arpa/inet.h>

#include <QTest>

#include "forms/home_form_dlg.h"
#include "forms_test_util.h"
#include "log_capture.h"
#include "net/net.h"

namespace {

using namespace forms_test;
using zelnor_test::LogCapture;
namespace net = zelnor::platform::net;

class HomeForm : public FormsTest {
 protected:
  void SetUp() override {
    FormsTest::SetUp();
    form_ = std::make_unique<CHomeFormDlg>(nullptr);
    ASSERT_TRUE(form_->CreateForm(0, nullptr, QRect(0, 0, 542, 359)));
    form_->show();
  }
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
  EXPECT_TRUE(f.m_imgNotConnected.isVisible());
  EXPECT_FALSE(f.m_imgUsb.isVisible());
  EXPECT_FALSE(f.m_imgWifi.isVisible());
  // 9 px in from the card's left edge, its bottom 17 px above the card's bottom.
  const QRect card = f.m_imgCard.geometry();
  EXPECT_EQ(card.topLeft(), QPoint(22, 21));
  EXPECT_EQ(f.m_btnDisconnect.x(), card.left() + 9);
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
  EXPECT_EQ(f.m_stcDeviceName.m_crCaption, 0x474747u);
  EXPECT_EQ(f.m_stcDeviceName.m_nBitmapRes, 229);
  EXPECT_EQ(f.m_stcDataUse.m_nBitmapRes, 222);
  EXPECT_EQ(f.m_btnDisconnect.m_crCaption, 0xF5F5F5u);
  EXPECT_EQ(f.m_btnDisconnect.m_crCaptionDisabled, 0x707070u);
}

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
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    theApp.m_ConnectedDeviceInfo.m_bConnected = c.connected;
    theApp.m_ConnectedDeviceInfo.m_bOverUsb = c.overUsb;
    form_->UpdateConnectionImage();
    EXPECT_EQ(form_->m_imgNotConnected.isVisible(), c.shown == 181);
    EXPECT_EQ(form_->m_imgUsb.isVisible(), c.shown == 182);
    EXPECT_EQ(form_->m_imgWifi.isVisible(), c.shown == 183);
  }
}

TEST_F(HomeForm, DisconnectAsksAndOnlyYesDisconnects) {
  struct Case {
    const char* name;
    uint8_t connected, overUsb;
    int answer;  // 0: no question expected; IDOK or IDCANCEL
    int coreResult;
    size_t requests;
    bool enabledAfter;
  };
  const Case cases[] = {
      {"not connected: no question", 0, 0, 0, 0, 0, true},
      {"yes", 1, 0, IDOK, 0, 1, false},
      {"yes over USB", 1, 1, IDOK, 0, 1, false},
      {"no", 1, 0, IDCANCEL, 0, 0, true},
      {"yes, the core refuses", 1, 0, IDOK, -5, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fakecore::Reset();
    fakecore::SetRequestResult(ZELNOR_UI_REQUEST_TYPE_DISCONNECT_ALL, c.coreResult);
    theApp.m_ConnectedDeviceInfo.m_bConnected = c.connected;
    theApp.m_ConnectedDeviceInfo.m_bOverUsb = c.overUsb;
    form_->m_btnDisconnect.setEnabled(true);
    QString asked;
    int questions = 0;
    if (c.answer) {
      WhenShown([&](CSelectPopupDlg& popup) {
        ++questions;
        asked = popup.m_sMessage;
        EXPECT_EQ(popup.m_nPopupType, POPUP_TYPE_YES_NO);
        EXPECT_TRUE(popup.m_bTopMost);
        // Pressing again while asked opens nothing more.
        form_->OnBnClickedButtonDisconnect();
        EXPECT_TRUE(popup.isVisible()) << "the open question is left alone";
        EXPECT_EQ(QApplication::activeModalWidget(), &popup);
        if (c.answer == IDOK) popup.OnBnClickedButtonOk();
        else popup.OnBnClickedButtonCancel();
      });
    }
    LogCapture log;
    QTest::mouseClick(&form_->m_btnDisconnect, Qt::LeftButton);
    const std::string text = log.Stop();
    EXPECT_NE(text.find("Clicked Disconnect Button"), std::string::npos);
    if (c.answer) {
      EXPECT_EQ(questions, 1);
      EXPECT_EQ(asked, Ko("T00013"));
    }
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
    EXPECT_EQ(Requests(ZELNOR_UI_REQUEST_TYPE_DISCONNECT_ALL).size(), c.requests);
    EXPECT_EQ(form_->m_btnDisconnect.isEnabled(), c.enabledAfter);
    if (c.coreResult < 0) {
      EXPECT_NE(text.find("[SendReqDisconnectAll] ZelnorLibUIRequest return error. ErrorCode : -5"), std::string::npos);
    }
  }
}

uint32_t Addr(const char* dotted) {
  in_addr a{};
  inet_pton(AF_INET, dotted, &a);
  return a.s_addr;  // network byte order, as the table keeps it
}

TEST_F(HomeForm, AddressChangeRefreshesThePcTextAndTellsTheMainWindow) {
  struct Case {
    const char* name;
    const char* address;  // null: loopback only
    bool internet;
    const char* shown;
    LPARAM lParam;
    const char* logged;
  };
  const Case cases[] = {
      {"address and Internet", "192.168.0.23", true, "192.168.0.23", 1, "NETWORK_AVAILABLE : "},
      {"address, no Internet", "10.1.2.3", false, "10.1.2.3", 0, "NETWORK_UNAVAILABLE : "},
      {"loopback only", nullptr, true, "0.0.0.0", 0, "NETWORK_UNAVAILABLE : "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeMainWindow main;
    std::vector<net::IpAddrRow> table = {{Addr("127.0.0.1"), 1, Addr("255.0.0.0")}};
    if (c.address) table.push_back({Addr(c.address), 2, Addr("255.255.255.0")});
    net::SetSimIpAddrTable(table);
    net::SetSimConnected(c.internet);
    // The list as GatherLocalIPv4 builds it from that table (loopback left out).
    theApp.m_arrLocalIPv4.clear();
    if (c.address) theApp.m_arrLocalIPv4.push_back(Addr(c.address));

    LogCapture log;
    form_->hide();  // a hidden form is refreshed all the same
    PostUmMessage(form_.get(), UM_NETWORK_CHANGED, 0, 0);  // as the address watcher does
    QTRY_COMPARE(main.Messages().size(), size_t{1});
    const std::string text = log.Stop();
    EXPECT_EQ(main.Messages()[0].first, UM_NETWORK_CHANGED);
    EXPECT_EQ(main.Messages()[0].second, c.lParam);
    const QString expected = QStringLiteral("%1 (%2)").arg(GetComputerNameShort(), QLatin1String(c.shown));
    EXPECT_EQ(form_->m_stcPcInfo.WindowText(), expected);
    EXPECT_EQ(CHomeFormDlg::PcInfoText(), expected);
    EXPECT_NE(text.find(c.logged + expected.toStdString()), std::string::npos) << text;
  }
}

TEST_F(HomeForm, EachAddressChangeGetsItsOwnAnswer) {
  FakeMainWindow main;
  net::SetSimIpAddrTable({{Addr("192.168.7.7"), 2, Addr("255.255.255.0")}});
  net::SetSimConnected(true);
  theApp.m_arrLocalIPv4 = {Addr("192.168.7.7")};
  form_->SetIpChange();
  form_->SetIpChange();
  QTRY_COMPARE(main.Messages().size(), size_t{2});
  for (const auto& [message, lParam] : main.Messages()) {
    EXPECT_EQ(message, UM_NETWORK_CHANGED);
    EXPECT_EQ(lParam, 1);
  }
}

}  // namespace
