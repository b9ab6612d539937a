// The built server program in a process of its own, with its test control socket, and the
// simulated tablet in the server's profile run against it.
#pragma once

#include <QProcess>
#include <QProcessEnvironment>
#include <QStringList>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "instance/instance.h"
#include "qt_wait.h"
#include "shell/single_instance.h"
#include "srv_messages.h"
#include "srv_options.h"

namespace srv_test {

inline QString Bin(const char* name) {
  const char* bin = std::getenv("ZELNOR_BIN_DIR");
  return QString::fromUtf8(bin ? bin : ".") + QLatin1Char('/') + QLatin1String(name);
}

inline std::string ControlPath() {
  const char* run = std::getenv("ZELNOR_RUNTIME_DIR");
  return std::string(run ? run : "/tmp") + "/srv-control.sock";
}

// One request to the server's control socket; its answer line, empty when none came.
inline std::string AskServer(const std::string& request) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, ControlPath().c_str(), sizeof(addr.sun_path) - 1);
  std::string answer;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) {
    const std::string line = request + "\n";
    ::send(fd, line.data(), line.size(), MSG_NOSIGNAL);
    char c;
    while (::recv(fd, &c, 1, 0) == 1 && c != '\n') answer.push_back(c);
  }
  ::close(fd);
  return answer;
}

inline bool StateHas(const std::string& part) { return AskServer("STATE").find(part) != std::string::npos; }

class ServerProgram : public ::testing::Test {
 protected:
  void StartServer() {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("ZELNOR_SRV_TEST_CONTROL", QString::fromStdString(ControlPath()));
    server_.setProcessEnvironment(env);
    server_.setProcessChannelMode(QProcess::ForwardedChannels);
    server_.start(Bin("zelnor_windows_server"), {});
    ASSERT_TRUE(server_.waitForStarted(10000));
    ASSERT_QT_WAIT(StateHas("listening=1"), 20000);
  }

  // The close request, as another program posts it: the server ends on its own.
  void EndServer() {
    if (server_.state() == QProcess::NotRunning) return;
    // Every window the program showed is one the end-with-a-window tables open.
    EXPECT_EQ(AskServer("UNLISTED"), "NONE");
    EXPECT_TRUE(zelnor::platform::instance::PostInstanceMessage(kInstanceName, kMainWindowTitle, UM_SRV_CLOSE_REQUEST,
                                                               kCloseRequestWParam, kCloseRequestLParam));
    EXPECT_TRUE(server_.waitForFinished(20000));
    EXPECT_EQ(server_.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(server_.exitCode(), 0);
  }

  void TearDown() override {
    EndServer();
    if (server_.state() != QProcess::NotRunning) server_.kill();
    server_.waitForFinished(5000);
  }

  // Admission by the connection code "4321".
  void StoreConnectionCode4321() {
    SrvOptionMembers options;
    ASSERT_TRUE(options.CheckReg_Option());
    options.m_Opt_CertType = 1;
    std::memcpy(options.m_szAutoCode, u"4321", 10);
    ASSERT_TRUE(options.SetReg_Option());
  }

  // tablet_sim against the server with these arguments; its whole output.
  std::string RunTablet(const QStringList& args, int* exitCode) {
    QProcess tablet;
    tablet.setProcessChannelMode(QProcess::MergedChannels);
    tablet.start(Bin("tablet_sim"), QStringList{"--profile", "srv", "--discover-to", "127.0.0.1"} + args);
    // Qt's events run meanwhile: the answer to a question comes from a timer.
    EXPECT_TRUE(QTest::qWaitFor([&] { return tablet.state() == QProcess::NotRunning; }, 60000));
    *exitCode = tablet.exitCode();
    return tablet.readAll().toStdString();
  }

  QProcess server_;
};

}  // namespace srv_test
