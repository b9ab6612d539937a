// Waits of the GUI tests: Qt's events run while the test waits, and a wait that times out fails
// the GoogleTest test (Qt Test's QTRY_ macros only print outside QTest::qExec, and the test passes).
//   ASSERT_QT_WAIT(cond, ms)                  cond holds within ms
//   ASSERT_QT_WAIT_EQ(actual, expected, ms)   actual == expected within ms, both read anew each time
//   QtWaitInLoop(cond, ms[, every])           cond holds within ms, the thread idle in its event
//                                             loop between checks (a web engine's waits)
// Like ASSERT_*, a time-out ends the calling function; text streamed after it (<<) is read only
// when the wait failed. Condition and values are named in the failure.
#pragma once

#include <QEventLoop>
#include <QString>
#include <QTimer>
#include <QTest>

#include <gtest/gtest.h>

#include <string>
#include <type_traits>

namespace zelnor_test {

template <typename T>
std::string QtWaitShown(const T& value) {
  if constexpr (std::is_convertible_v<const T&, QString>) {
    return ::testing::PrintToString(QString(value).toStdString());
  } else {
    return ::testing::PrintToString(value);
  }
}

// Waits until cond() holds, at most ms: true when it did. The thread sleeps in an event loop
// between checks, so what is posted to it runs at once (QTest::qWaitFor sleeps 10 ms between
// rounds of events, and a web engine, whose browser side runs on this thread, then waits up to
// that long for each step of its work).
template <typename Cond>
bool QtWaitInLoop(Cond cond, int ms, int everyMs = 20) {
  if (cond()) return true;
  QEventLoop loop;
  bool met = false;
  QTimer check;
  QObject::connect(&check, &QTimer::timeout, &loop, [&] {
    if (!cond()) return;
    met = true;
    loop.quit();
  });
  QTimer deadline;
  deadline.setSingleShot(true);
  QObject::connect(&deadline, &QTimer::timeout, &loop, &QEventLoop::quit);
  check.start(everyMs);
  deadline.start(ms);
  loop.exec();
  return met || cond();
}

template <typename Cond>
::testing::AssertionResult QtWaitTrue(const char* text, Cond cond, int ms) {
  if (QTest::qWaitFor(cond, ms)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "still false after " << ms << " ms: " << text;
}

template <typename Actual, typename Expected>
::testing::AssertionResult QtWaitEq(const char* actualText, const char* expectedText, Actual actual,
                                    Expected expected, int ms) {
  if (QTest::qWaitFor([&] { return actual() == expected(); }, ms)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << actualText << " is not " << expectedText << " after " << ms
                                       << " ms\n    actual: " << QtWaitShown(actual())
                                       << "\n  expected: " << QtWaitShown(expected());
}

}  // namespace zelnor_test

// Built as GoogleTest's ASSERT_*: the switch keeps an `else` after the macro from binding to its
// `if`, and the failure returns from the function.
#define ZELNOR_QT_WAIT_CHECK_(result)                              \
  switch (0)                                                       \
  case 0:                                                          \
  default:                                                         \
    if (const ::testing::AssertionResult zelnor_qt_wait = (result)) \
      ;                                                            \
    else                                                           \
      GTEST_FATAL_FAILURE_(zelnor_qt_wait.message())

#define ASSERT_QT_WAIT(cond, ms) \
  ZELNOR_QT_WAIT_CHECK_(::zelnor_test::QtWaitTrue(#cond, [&] { return static_cast<bool>(cond); }, ms))

#define ASSERT_QT_WAIT_EQ(actual, expected, ms)                                                    \
  ZELNOR_QT_WAIT_CHECK_(::zelnor_test::QtWaitEq(#actual, #expected, [&] { return (actual); }, \
                                                [&] { return (expected); }, ms))
