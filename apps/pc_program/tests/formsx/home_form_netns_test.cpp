// The home form's watcher on the real system (netlink, getifaddrs): in the test's own network
// namespace a veth pair gets an address and loses it, and the form and the main window follow.
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QTest>

#include <cstdlib>
#include <cstring>
#include <string>

#include "forms/home_form_dlg.h"
#include "forms_test_util.h"
#include "home_form_test_util.h"

namespace {

using namespace forms_test;
using namespace home_form_test;

bool Ip(const std::string& args) { return std::system(("ip " + args + " >/dev/null 2>&1").c_str()) == 0; }

// IFF_RUNNING as this namespace sees it (sysfs would show the mounting namespace's links).
bool Running(const char* name) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ifreq request{};
  std::strncpy(request.ifr_name, name, IFNAMSIZ - 1);
  const bool running = ::ioctl(fd, SIOCGIFFLAGS, &request) == 0 && (request.ifr_flags & IFF_RUNNING) != 0;
  ::close(fd);
  return running;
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
  ASSERT_TRUE(QTest::qWaitFor([] { return Running("v0"); }, 10000));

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

}  // namespace
