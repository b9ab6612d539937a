// Files of the text tests, in the test's sandbox.
#pragma once

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QString>

#include <cstdlib>
#include <string>

namespace text_test {

inline QString SandboxDir(const QString& sub) {
  const char* sandbox = std::getenv("ZELNOR_TEST_SANDBOX");
  QString dir = QString::fromStdString(sandbox ? sandbox : ::testing::TempDir()) + "/" + sub;
  QDir().mkpath(dir);
  return dir;
}

inline QString WriteFile(const QString& path, const std::string& bytes) {
  QDir().mkpath(QFileInfo(path).absolutePath());
  QFile f(path);
  EXPECT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate)) << path.toStdString();
  f.write(bytes.data(), static_cast<qint64>(bytes.size()));
  return path;
}

// Position of `what` in `log` at or after `from`; npos when missing.
inline size_t FindFrom(const std::string& log, const std::string& what, size_t from) {
  return from == std::string::npos ? std::string::npos : log.find(what, from);
}

}  // namespace text_test
