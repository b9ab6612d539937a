// The home form's watcher on the real system (netlink, getifaddrs): in the test's own network
// namespace a veth pair gets an address and loses it, or keeps it while its far end is plugged
// in or pulled out, and the form, the main window and the Google form follow.
#include <QTest>

#include <functional>
#include <string>

#include "forms/google_form_dlg.h"
#include "forms/home_form_dlg.h"
#include "forms_test_util.h"
#include "home_form_test_util.h"
#include "netns_links.h"

namespace {

using namespace forms_test;
using namespace home_form_test;
using zelnor_test::Ip;

// True once cond holds, each of the form's pauses after a change ended at once meanwhile;
// false when it still does not after a bound.
bool FollowUntil(CHomeFormDlg& form, const std::function<bool()>& cond) {
  return QTest::qWaitFor(
      [&] {
        EndPauses(form);
        return cond();
      },
      10000);
}

class HomeFormNetns : public FormsTest {};

TEST_F(HomeFormNetns, FollowsAnAddressAddedAndDeleted) {
  FakeMainWindow main;
  theApp.GatherLocalIPv4();
  CHomeFormDlg form(nullptr);
  ASSERT_TRUE(form.CreateForm(0, nullptr, QRect(0, 0, 542, 359)));
  ASSERT_TRUE(form.m_pThread_IPChangeNoti) << "the netlink wait could not be armed";
  EXPECT_TRUE(form.m_stcPcInfo.WindowText().endsWith("(0.0.0.0)")) << "loopback only";

  ASSERT_TRUE(Ip("link add v0 type veth peer name v1"));
  ASSERT_TRUE(Ip("link set v0 up"));
  ASSERT_TRUE(Ip("link set v1 up"));
  // A veth end runs once its peer is up, which the kernel's link watch notes a moment later.
  ASSERT_TRUE(QTest::qWaitFor([] { return zelnor_test::LinkRunning("v0"); }, 10000));

  ASSERT_TRUE(Ip("addr add 10.9.9.9/24 dev v0"));
  ASSERT_TRUE(EndPausesOnceStarted(form));
  ASSERT_TRUE(
      QTest::qWaitFor([&] { return !main.Messages().empty() && main.Messages().back().second == 1; }, 10000));
  EXPECT_TRUE(form.m_stcPcInfo.WindowText().endsWith("(10.9.9.9)")) << form.m_stcPcInfo.WindowText().toStdString();

  const size_t before = main.Messages().size();
  ASSERT_TRUE(Ip("addr del 10.9.9.9/24 dev v0"));
  ASSERT_TRUE(EndPausesOnceStarted(form));
  ASSERT_TRUE(QTest::qWaitFor(
      [&] { return main.Messages().size() > before && main.Messages().back().second == 0; }, 10000));
  EXPECT_TRUE(form.m_stcPcInfo.WindowText().endsWith("(0.0.0.0)")) << form.m_stcPcInfo.WindowText().toStdString();
  for (const auto& [message, lParam] : main.Messages()) EXPECT_EQ(message, UM_NETWORK_CHANGED);

  EXPECT_TRUE(Ip("link del v0"));
}

// The Google form learns of the network from the home form's watcher through the main window.
// A link gets its address while its far end is out, or in: plugging the far end in makes the
// network usable, and sign-in possible; pulling it out makes it unusable. The address stays.
TEST_F(HomeFormNetns, TheGoogleFormFollowsTheCarrierOfALinkWithAnAddress) {
  struct Case {
    const char* name;
    bool plugged;  // the far end's state when the address is added; the test then turns it
    const char* near;
    const char* far;
    const char* address;
  };
  const Case cases[] = {{"plugged in", false, "vi0", "vi1", "10.9.8.1"},
                        {"pulled out", true, "vo0", "vo1", "10.9.7.1"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeMainWindow main;
    auto* google = new CGoogleFormDlg(nullptr);
    auto& forms = main.Window().m_SubForms.m_arrForms;  // it owns them
    forms.resize(3);
    forms.emplace_back(google);  // the fourth form
    ASSERT_TRUE(google->CreateForm(0, nullptr, QRect(0, 0, 542, 359)));
    MessageRecorder told;
    google->installEventFilter(&told);
    // The network state the Google form was last told; -1 before it was told any.
    auto network = [&told] {
      for (auto it = told.messages.rbegin(); it != told.messages.rend(); ++it)
        if (it->first == UM_NETWORK_CHANGED) return static_cast<int>(it->second);
      return -1;
    };
    const USER_SETTING_INFO& setting = theApp.m_UserSetting.m_UserSetting;
    theApp.GatherLocalIPv4();
    CHomeFormDlg form(nullptr);
    ASSERT_TRUE(form.CreateForm(0, nullptr, QRect(0, 0, 542, 359)));
    ASSERT_TRUE(form.m_pThread_IPChangeNoti) << "the netlink wait could not be armed";

    zelnor_test::PeerNamespace farSide;
    ASSERT_TRUE(farSide.Ok());
    const std::string near = c.near, far = c.far;
    ASSERT_TRUE(Ip("link add " + near + " type veth peer name " + far + " netns " + farSide.Pid()));
    ASSERT_TRUE(Ip("link set " + near + " up"));
    if (c.plugged) {
      ASSERT_TRUE(farSide.Ip("link set " + far + " up"));
      ASSERT_TRUE(QTest::qWaitFor([&] { return zelnor_test::LinkRunning(c.near); }, 10000));
    }
    ASSERT_TRUE(Ip("addr add " + std::string(c.address) + "/24 dev " + near));
    const int before = c.plugged ? 1 : 0;
    const QString shown = QStringLiteral("(%1)").arg(c.address);
    ASSERT_TRUE(
        FollowUntil(form, [&] { return form.m_stcPcInfo.WindowText().endsWith(shown) && network() == before; }));
    EXPECT_EQ(setting.NetworkConnected, before);
    EXPECT_EQ(google->m_btnLogin.isEnabled(), c.plugged);

    ASSERT_TRUE(farSide.Ip("link set " + far + (c.plugged ? " down" : " up")));
    EXPECT_TRUE(FollowUntil(form, [&] { return network() == 1 - before; })) << "the carrier changed";
    EXPECT_EQ(setting.NetworkConnected, 1 - before);
    EXPECT_EQ(google->m_btnLogin.isEnabled(), !c.plugged);
    EXPECT_TRUE(form.m_stcPcInfo.WindowText().endsWith(shown)) << form.m_stcPcInfo.WindowText().toStdString();
    EXPECT_TRUE(Ip("link del " + near));
  }
}

}  // namespace
