// The tablet's five connections: one per port, all from one address, the listening sockets
// closed while a set is connected and open again after it; the IP-change watch, which lives
// through disconnects.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

#include "qt_wait.h"
#include "srv_tablet.h"
#include "srv_window_fixture.h"

namespace {

using srv_test::LinesWith;
using srv_test::LogLines;
using srv_test::ServerWindow;
using srv_test::TabletConn;

class TabletSockets : public ServerWindow {
 protected:
  void SetUp() override { StartWindow(); }

  // Connects the ports in order from `from`, each accepted before the next.
  void ConnectAll(TabletConn (&conns)[5], const char* from = "127.0.0.1") {
    for (int i = 0; i < 5; ++i) {
      ASSERT_EQ(conns[i].Connect(static_cast<uint16_t>(5112 + i), from), 0) << 5112 + i;
      ASSERT_QT_WAIT(dlg_->m_bSocketOpen[i] != 0, 5000) << 5112 + i;
    }
  }
};

TEST_F(TabletSockets, SecondConnectionToAPortIsNotAccepted) {
  TabletConn first, second;
  ASSERT_EQ(first.Connect(5113), 0);
  ASSERT_QT_WAIT(dlg_->m_bSocketOpen[1] != 0, 5000);
  const size_t before = LogLines().size();
  ASSERT_EQ(second.Connect(5113), 0);  // queued by the kernel, never taken
  ASSERT_QT_WAIT(!LinesWith(LogLines(), "data socket already accepted. do not accept again", before).empty(), 5000);
  uint16_t peerPort = 0;
  ASSERT_TRUE(dlg_->m_Socket_Data.GetPeerName(nullptr, &peerPort));
  EXPECT_EQ(peerPort, first.LocalPort());
}

TEST_F(TabletSockets, ConnectionFromAnotherAddressIsClosed) {
  TabletConn control, stranger, data;
  ASSERT_EQ(control.Connect(5112, "127.0.0.1"), 0);
  ASSERT_QT_WAIT(dlg_->m_bSocketOpen[0] != 0, 5000);
  ASSERT_EQ(stranger.Connect(5113, "127.0.0.2"), 0);
  EXPECT_TRUE(stranger.WaitClosed());
  EXPECT_EQ(dlg_->m_bSocketOpen[1], 0);
  EXPECT_EQ(dlg_->m_bPortAccepted[1], 0);
  // The tablet's own data connection still gets the port.
  ASSERT_EQ(data.Connect(5113, "127.0.0.1"), 0);
  ASSERT_QT_WAIT(dlg_->m_bSocketOpen[1] != 0, 5000);
}

TEST_F(TabletSockets, FullSetClosesTheListenersUntilItsDisconnect) {
  TabletConn conns[5];
  ConnectAll(conns);
  ASSERT_FALSE(dlg_->m_Socket_Listen_Con.IsOpen());
  TabletConn late;
  EXPECT_EQ(late.Connect(5112), ECONNREFUSED);
  // Discovery goes on meanwhile: the reply names the computer.
  const srv_test::Bytes reply = srv_test::Probe();
  ASSERT_EQ(reply.size(), 38u);
  EXPECT_EQ(reply[0], 0x02);
  EXPECT_EQ(reply[1], 0x01);
  EXPECT_EQ(QString::fromUtf16(reinterpret_cast<const char16_t*>(reply.data() + 2), 6), QStringLiteral("TESTPC"));

  // The tablet goes: the server closes its other connections and listens again.
  conns[0].Close();
  for (int i = 1; i < 5; ++i) EXPECT_TRUE(conns[i].WaitClosed()) << 5112 + i;
  ASSERT_QT_WAIT(dlg_->m_Socket_Listen_Con.IsOpen(), 2000);
  EXPECT_EQ(late.Connect(5112), 0);
  // And a set from another host is taken now.
  ASSERT_QT_WAIT(dlg_->m_bSocketOpen[0] != 0, 5000);
}

// A close reported with an error (the tablet reset the connection) is a notification with an
// error code: dropped, as the close of Windows' sockets is.
TEST_F(TabletSockets, ResetConnectionIsANotificationWithAnErrorAndIsDropped) {
  TabletConn control;
  ASSERT_EQ(control.Connect(5112), 0);
  ASSERT_QT_WAIT(dlg_->m_bSocketOpen[0] != 0, 5000);
  const size_t before = LogLines().size();
  const linger reset{1, 0};
  ASSERT_EQ(::setsockopt(control.Fd(), SOL_SOCKET, SO_LINGER, &reset, sizeof(reset)), 0);
  control.Close();
  ASSERT_QT_WAIT(!LinesWith(LogLines(), "[TilvoSocket::OnClose] error: 104, ignored", before).empty(), 5000);
  QCoreApplication::processEvents();
  EXPECT_TRUE(LinesWith(LogLines(), "[CVelmar_SrvDlg::OnClose]", before).empty());
  EXPECT_EQ(dlg_->m_bSocketOpen[0], 1);
}

// The watch reports an address change, and keeps doing so after a tablet came and went.
TEST_F(TabletSockets, AddressChangeIsSeenAlsoAfterADisconnect) {
  ASSERT_EQ(std::system("ip addr add 10.77.0.1/32 dev lo"), 0);
  ASSERT_QT_WAIT(std::count(dlg_->mapped.begin(), dlg_->mapped.end(), UM_SRV_IP_CHANGED) == 1, 5000);

  TabletConn conns[5];
  ConnectAll(conns);
  conns[0].Close();
  ASSERT_QT_WAIT(dlg_->m_Socket_Listen_Con.IsOpen(), 2000);

  ASSERT_EQ(std::system("ip addr add 10.77.0.2/32 dev lo"), 0);
  ASSERT_QT_WAIT(std::count(dlg_->mapped.begin(), dlg_->mapped.end(), UM_SRV_IP_CHANGED) == 2, 5000);
  EXPECT_NE(dlg_->m_strPCInfo.indexOf(QStringLiteral("TESTPC(10.77.0.")), -1) << dlg_->m_strPCInfo.toStdString();
}

}  // namespace
