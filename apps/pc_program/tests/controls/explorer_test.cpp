/*
 * Loads local pages in the browser control and checks the completion signal, its address and the
 * title.
 */
#include "controls/explorer_ga_info.h"

#include <QDir>
#include <QFile>
#include <QSignalSpy>

#include <gtest/gtest.h>

namespace {

QString Sandbox() {
  // Without the environment variable the page is written to the system's temporary directory.
  const char* dir = std::getenv("ZELNOR_TEST_SANDBOX");
  return dir ? QString::fromLocal8Bit(dir) : QDir::tempPath();
}

TEST(ExplorerGaInfo, ReadsTheTitleOfALoadedPage) {
  const QString path = Sandbox() + "/signin.html";
  QFile page(path);
  ASSERT_TRUE(page.open(QIODevice::WriteOnly));
  page.write("<html><head><title>Success code=4/0Ab_x</title></head><body>ok</body></html>");
  page.close();

  CExplorer_ga_info browser;
  browser.resize(480, 640);
  browser.show();
  QSignalSpy complete(&browser, &CExplorer_ga_info::DocumentComplete);
  const QString address = QUrl::fromLocalFile(path).toString();
  browser.Navigate(address);
  // Loading is asynchronous; wait() runs the event loop until the signal arrives or a minute
  // passes.
  ASSERT_TRUE(complete.wait(60000));
  EXPECT_EQ(complete.takeFirst().at(0).toUrl(), QUrl(address));
  EXPECT_EQ(browser.GetLocationName(), "Success code=4/0Ab_x");

  // A page that cannot be loaded completes too.
  browser.Navigate(QUrl::fromLocalFile(Sandbox() + "/missing.html").toString());
  // wait() counts only signals emitted during this call, so the first page's completion cannot
  // satisfy it.
  ASSERT_TRUE(complete.wait(60000));
}

}  // namespace
