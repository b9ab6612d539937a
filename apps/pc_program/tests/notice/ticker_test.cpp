// The notice ticker's model with injected text widths and ticks called by hand: a lone entry
// stands still, several scroll in from the right edge, pause once where their text follows the
// icon, follow each other 600 pixels apart and leave on the left; hover, click and next; and
// one picture holding every occurrence.
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QImage>
#include <QMap>
#include <QPainter>
#include <QApplication>
#include <QMouseEvent>
#include <QPaintEvent>
#include <QPixmap>
#include <QRegion>
#include <QScreen>
#include <QtTest/QTest>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "controls/notice_static.h"
#include "launcher/launcher.h"
#include "log_capture.h"
#include "qt_wait.h"
#include "shell/gdiplus_bitmap.h"

namespace launcher = zelnor::platform::launcher;

namespace {

constexpr int kRight = 658;  // text-area right of a 660-pixel control
constexpr int kLeft = 2;

class Ticker : public ::testing::Test {
 protected:
  void SetUp() override {
    launcher::UseSimLauncher();
    launcher::ClearSimOpened();
    ticker_ = std::make_unique<NoticeStatic>();
    ticker_->resize(660, 20);
    ticker_->SetManualTimers(true);
    ticker_->SetTextMeasurer([this](const QString& text) { return QSize(widths_.value(text, 40), 15); });
  }
  // Adds entries "n0", "n1", ... of the given widths and starts.
  void Start(const std::vector<int>& widths, const QString& link = {}) {
    for (size_t i = 0; i < widths.size(); ++i) {
      const QString text = QStringLiteral("n%1").arg(i);
      widths_[text] = widths[i];
      ticker_->AddNotice(text, link, QStringLiteral("notice"));
    }
    ASSERT_TRUE(ticker_->StartNotice());
  }
  int X(size_t visibleIndex) const {
    const int entry = ticker_->VisibleList().at(visibleIndex);
    size_t k = 0;
    for (size_t i = 0; i < visibleIndex; ++i) k += ticker_->VisibleList()[i] == entry ? 1 : 0;
    return ticker_->Entries().at(static_cast<size_t>(entry))->m_arrX.at(k);
  }
  // Ticks until the scroll timer stops (a pause), at most `limit` ticks; the ticks taken.
  int TickUntilPause(int limit) {
    for (int i = 1; i <= limit; ++i) {
      ticker_->OnScrollTick();
      if (!ticker_->ScrollTimerActive()) return i;
    }
    return -1;
  }

  QMap<QString, int> widths_;
  std::unique_ptr<NoticeStatic> ticker_;
};

TEST_F(Ticker, TimersAreAPrecise16MsFrameAndA3SecondPause) {
  EXPECT_EQ(ticker_->ScrollTimerInterval(), 16);
  EXPECT_TRUE(ticker_->ScrollTimerIsPrecise());
  EXPECT_EQ(ticker_->PauseTimerInterval(), 3000);
  EXPECT_FALSE(ticker_->StartNotice());  // nothing to show
}

// Frames take the 5 ms steps due at their time, however the frames fall: the position at any
// frame is 2 pixels per whole 5 ms since the scroll began, the same as stepping one by one.
// The pause comes at its step even when the frame is later, and lasts 3 s from that step.
TEST_F(Ticker, FramesShowThePositionOfTheTimeGoneBy) {
  const struct {
    const char* name;
    std::vector<qint64> frames;  // ms since the start
  } cases[] = {
      {"every16ms", {16, 32, 48, 64, 80, 96, 112, 128}},
      {"uneven", {1, 4, 5, 6, 9, 10, 33, 34, 35, 36, 250, 251}},
      {"late", {0, 700, 700, 1234}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ticker_->RemoveAllNotices();
    widths_.clear();
    Start({50, 50});
    for (qint64 t : c.frames) {
      ticker_->AdvanceTo(t);
      ASSERT_EQ(ticker_->StepsTaken(), t / 5) << t;
      ASSERT_EQ(X(0), kRight - 2 * static_cast<int>(t / 5)) << t;
      ASSERT_TRUE(ticker_->ScrollTimerActive());
    }
  }

  // The pause's step (x reaches 34) is due at 312 * 5 = 1560 ms; a frame 13 ms after it stops
  // there, and the pause is 13 ms shorter so that it still ends 3 s after its step.
  ticker_->RemoveAllNotices();
  widths_.clear();
  Start({50, 50});
  ticker_->AdvanceTo(1400);
  ticker_->AdvanceTo(1573);
  EXPECT_EQ(X(0), 34);
  EXPECT_EQ(ticker_->StepsTaken(), 312);
  EXPECT_FALSE(ticker_->ScrollTimerActive());
  EXPECT_TRUE(ticker_->PauseTimerActive());
  EXPECT_EQ(ticker_->PauseTimerInterval(), 3000 - 13);
  ticker_->AdvanceTo(5000);  // paused: frames take no steps
  EXPECT_EQ(X(0), 34);
  // After the pause the time starts over.
  ticker_->OnPauseTick();
  EXPECT_EQ(ticker_->StepsTaken(), 0);
  ticker_->AdvanceTo(20);
  EXPECT_EQ(X(0), 26);
  // A pause reached by a frame right on its step is a whole one.
  EXPECT_GT(TickUntilPause(1000), 0);
  ticker_->OnPauseTick();
  for (qint64 t = 5; t <= 5000 && ticker_->ScrollTimerActive(); t += 5) ticker_->AdvanceTo(t);
  ASSERT_TRUE(ticker_->PauseTimerActive());
  EXPECT_EQ(ticker_->PauseTimerInterval(), 3000);
}

// Frames and one-by-one steps give the same positions and visible lists all the way, with the
// feeds, pauses and retirements in between.
TEST_F(Ticker, FramesAndStepsAgree) {
  NoticeStatic stepped;
  stepped.resize(660, 20);
  stepped.SetManualTimers(true);
  stepped.SetTextMeasurer([this](const QString& text) { return QSize(widths_.value(text, 40), 15); });
  Start({300, 20, 120});
  for (int i = 0; i < 3; ++i) stepped.AddNotice(QStringLiteral("n%1").arg(i), {}, QStringLiteral("notice"));
  ASSERT_TRUE(stepped.StartNotice());
  qint64 t = 0;
  qint64 stepsByHand = 0;  // of the current stretch between pauses
  int pauses = 0;
  for (int frame = 0; frame < 2000; ++frame) {
    t += 16;
    ticker_->AdvanceTo(t);
    while (stepsByHand < ticker_->StepsTaken()) {
      stepped.OnScrollTick();
      ++stepsByHand;
    }
    for (size_t e = 0; e < 3; ++e) ASSERT_EQ(stepped.Entries()[e]->m_arrX, ticker_->Entries()[e]->m_arrX) << frame;
    ASSERT_EQ(stepped.VisibleList(), ticker_->VisibleList()) << frame;
    ASSERT_EQ(stepped.PauseTimerActive(), ticker_->PauseTimerActive()) << frame;
    if (ticker_->PauseTimerActive()) {
      ++pauses;
      ticker_->OnPauseTick();
      stepped.OnPauseTick();
      stepsByHand = 0;
      t = 0;
    }
  }
  EXPECT_GE(pauses, 3);
}

TEST_F(Ticker, ALoneEntryStaysAt22WithoutASecondCopy) {
  // Short entries (under 36 pixels, the width that used to bring a still copy in at the right
  // edge) and long ones alike.
  for (int width : {1, 10, 30, 35, 300, 700}) {
    SCOPED_TRACE(width);
    ticker_->RemoveAllNotices();
    Start({width});
    EXPECT_EQ(ticker_->Step(), 0);
    for (int i = 0; i < 1000; ++i) {
      ticker_->OnScrollTick();
      ASSERT_EQ(ticker_->VisibleList(), std::vector<int>{0}) << "tick " << i;
      ASSERT_EQ(ticker_->Entries()[0]->m_arrX, std::vector<int>{22}) << "tick " << i;
    }
    // Standing still needs no timer.
    EXPECT_FALSE(ticker_->ScrollTimerActive());
    EXPECT_FALSE(ticker_->PauseTimerActive());
    ticker_->ShowNextNotice();  // nothing else to show
    EXPECT_EQ(ticker_->Entries()[0]->m_arrX, std::vector<int>{22});
  }
}

// Every tick is checked against the rules: each occurrence moves 2 to the left; the scroll
// stops with a 3-second pause exactly when an occurrence reaches 34; a new occurrence enters at
// the right edge exactly when the last one's x + width + 600 drops below it; the leftmost
// leaves exactly when its x + width reaches the text area's left.
TEST_F(Ticker, SeveralEntriesEnterPauseFeedAndRetireByTheRules) {
  struct Case {
    std::vector<int> widths;
    int ticks;
  };
  const Case cases[] = {
      {{50, 80}, 3000},
      {{300, 20}, 3000},
      {{5, 5}, 3000},
      {{1, 2, 3}, 3000},
      {{700, 10, 120}, 4000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.widths));
    ticker_->RemoveAllNotices();
    widths_.clear();
    Start(c.widths);
    EXPECT_EQ(ticker_->Step(), 2);
    ASSERT_EQ(ticker_->VisibleList(), std::vector<int>{0});
    EXPECT_EQ(X(0), kRight);
    std::vector<int> pausesPerPass;  // for each entry's pass: pauses seen
    std::vector<int> passOfOccurrence = {0};
    pausesPerPass.push_back(0);
    int feeds = 0, retires = 0;
    for (int t = 0; t < c.ticks; ++t) {
      std::vector<int> before;
      for (size_t i = 0; i < ticker_->VisibleList().size(); ++i) before.push_back(X(i));
      const std::vector<int> visibleBefore = ticker_->VisibleList();
      ticker_->OnScrollTick();
      const std::vector<int>& visible = ticker_->VisibleList();
      // Advanced positions of the occurrences that were there.
      std::vector<int> moved;
      for (int x : before) moved.push_back(x - 2);
      size_t first = 0;
      const bool retired = moved.size() > 0 &&
                           moved[0] + c.widths[static_cast<size_t>(visibleBefore[0])] <= kLeft;
      if (retired) {
        first = 1;
        ++retires;
        passOfOccurrence.erase(passOfOccurrence.begin());
      }
      const size_t kept = moved.size() - first;
      ASSERT_GE(visible.size(), kept) << "tick " << t;
      for (size_t i = 0; i < kept; ++i) {
        ASSERT_EQ(visible[i], visibleBefore[i + first]) << "tick " << t;
        ASSERT_EQ(X(i), moved[i + first]) << "tick " << t;
      }
      // Leftmost left in place only while still inside.
      if (!retired && !moved.empty()) {
        ASSERT_GT(moved[0] + c.widths[static_cast<size_t>(visibleBefore[0])], kLeft);
      }
      const int lastEntry = kept ? visible[kept - 1] : -1;
      const bool shouldFeed = kept && X(kept - 1) + c.widths[static_cast<size_t>(lastEntry)] + 600 < kRight;
      if (shouldFeed) {
        ASSERT_EQ(visible.size(), kept + 1) << "tick " << t;
        EXPECT_EQ(visible.back(), (lastEntry + 1) % static_cast<int>(c.widths.size()));
        EXPECT_EQ(X(kept), kRight);
        ++feeds;
        passOfOccurrence.push_back(static_cast<int>(pausesPerPass.size()));
        pausesPerPass.push_back(0);
      } else {
        ASSERT_EQ(visible.size(), kept) << "tick " << t;
      }
      // A pause starts exactly when an occurrence lands on 34.
      bool at34 = false;
      for (size_t i = 0; i < kept; ++i) {
        if (X(i) == 34) {
          at34 = true;
          ++pausesPerPass[static_cast<size_t>(passOfOccurrence[i])];
        }
      }
      EXPECT_EQ(ticker_->PauseTimerActive(), at34) << "tick " << t;
      EXPECT_EQ(ticker_->ScrollTimerActive(), !at34) << "tick " << t;
      if (at34) ticker_->OnPauseTick();  // the 3 seconds are over
      EXPECT_TRUE(ticker_->ScrollTimerActive());
    }
    EXPECT_GE(feeds, 2);
    EXPECT_GE(retires, 1);
    // Each pass that went by 34 paused there once.
    for (size_t p = 0; p + passOfOccurrence.size() < pausesPerPass.size(); ++p) EXPECT_EQ(pausesPerPass[p], 1) << p;
  }
}

TEST_F(Ticker, TwoEntriesEnterAt658AndPauseOnceAt34) {
  Start({50, 50});
  EXPECT_EQ(X(0), kRight);
  EXPECT_EQ(TickUntilPause(1000), (kRight - 34) / 2);
  EXPECT_EQ(X(0), 34);
  EXPECT_TRUE(ticker_->PauseTimerActive());
  ticker_->OnScrollTick();  // a paused ticker still draws when asked, but nothing moves on its own
  ticker_->OnPauseTick();
  EXPECT_FALSE(ticker_->PauseTimerActive());
  EXPECT_TRUE(ticker_->ScrollTimerActive());
  // The next pause is the second entry's, not the first's again.
  TickUntilPause(1000);
  ASSERT_EQ(ticker_->VisibleList().back(), 1);
  EXPECT_EQ(X(ticker_->VisibleList().size() - 1), 34);
}

TEST_F(Ticker, NextBringsTheFollowingEntryInAtOnceAndWraps) {
  Start({50, 50, 50});
  ASSERT_GT(TickUntilPause(1000), 0);  // entry 0 paused at 34
  ticker_->ShowNextNotice();
  EXPECT_EQ(ticker_->VisibleList(), std::vector<int>{1});
  EXPECT_EQ(X(0), kRight);
  EXPECT_TRUE(ticker_->ScrollTimerActive());
  EXPECT_FALSE(ticker_->PauseTimerActive());
  ticker_->ShowNextNotice();
  ticker_->ShowNextNotice();
  EXPECT_EQ(ticker_->VisibleList(), std::vector<int>{0});  // after the last comes the first
  EXPECT_EQ(ticker_->Entries()[0]->m_arrX, std::vector<int>{kRight});
  EXPECT_TRUE(ticker_->Entries()[1]->m_arrX.empty());
  EXPECT_TRUE(ticker_->Entries()[2]->m_arrX.empty());
}

TEST_F(Ticker, IconsByType) {
  const struct {
    const char* type;
    UINT icon;
  } cases[] = {
      {"notice", 229}, {"info", 232}, {"Notice", 228}, {"event", 228}, {"", 228}, {"NOTICE", 228},
  };
  for (const auto& c : cases) EXPECT_EQ(NoticeStatic::IconIdForType(QString::fromLatin1(c.type)), c.icon) << c.type;
}

// Hover stops the scrolling; leaving starts it again; a click opens web links only.
TEST_F(Ticker, HoverLeaveAndClickOpenOnlyWebLinks) {
  const struct {
    const char* link;
    bool opened;
  } cases[] = {
      {"https://example.com/news?id=1", true},
      {"http://example.com/", true},
      {"HTTPS://example.com/", true},
      {"file:///etc/passwd", false},
      {"/usr/bin/xterm", false},
      {"calc.exe", false},
      {"javascript:alert(1)", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link);
    ticker_->RemoveAllNotices();
    launcher::ClearSimOpened();
    widths_.clear();
    Start({100}, QString::fromLatin1(c.link));
    // Off the text: nothing hovered.
    ticker_->OnMouseMoveAt(QPoint(300, 8));
    EXPECT_FALSE(ticker_->Hovering());
    EXPECT_EQ(ticker_->HoveredIndex(), -1);
    ticker_->OnStnClicked();
    EXPECT_TRUE(launcher::SimOpened().empty());
    // On the text (22 .. 122): scrolling stops.
    ticker_->OnMouseMoveAt(QPoint(60, 8));
    EXPECT_TRUE(ticker_->Hovering());
    EXPECT_EQ(ticker_->HoveredIndex(), 0);
    EXPECT_FALSE(ticker_->ScrollTimerActive());
    zelnor_test::LogCapture capture;
    ticker_->OnStnClicked();
    const std::string log = capture.Stop();
    if (c.opened) {
      EXPECT_EQ(launcher::SimOpened(), std::vector<std::string>{c.link});
    } else {
      EXPECT_TRUE(launcher::SimOpened().empty());
      if (*c.link) {
        EXPECT_NE(log.find("link not opened"), std::string::npos) << log;
      }
    }
    // Off the entry again, then out of the control: a lone entry still stands, with no timer.
    ticker_->OnMouseMoveAt(QPoint(400, 8));
    EXPECT_FALSE(ticker_->Hovering());
    EXPECT_FALSE(ticker_->ScrollTimerActive());
    ticker_->OnMouseMoveAt(QPoint(60, 8));
    ticker_->OnMouseLeave();
    EXPECT_FALSE(ticker_->Hovering());
    EXPECT_FALSE(ticker_->ScrollTimerActive());
    EXPECT_FALSE(ticker_->PauseTimerActive());
  }
}

// The same through the widget's own mouse events.
TEST_F(Ticker, MouseEventsHoverClickAndLeave) {
  ticker_->SetNoticeFont();  // the program's face, whatever the machine's default
  Start({100}, QStringLiteral("https://example.com/"));
  ticker_->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(ticker_.get()));
  const QPoint on(60, 8);
  QMouseEvent move(QEvent::MouseMove, QPointF(on), ticker_->mapToGlobal(QPointF(on)), Qt::NoButton, Qt::NoButton,
                   Qt::NoModifier);
  QApplication::sendEvent(ticker_.get(), &move);
  EXPECT_TRUE(ticker_->Hovering());
  EXPECT_FALSE(ticker_->ScrollTimerActive());
  // The hovered link is drawn in the link colour; before, in grey. Anti-aliased: near the colour.
  auto linkPixels = [this] {
    const QImage image = ticker_->grab().toImage();
    int n = 0;
    for (int y = 0; y < image.height(); ++y) {
      for (int x = 22; x < 122; ++x) {
        const QColor c = image.pixelColor(x, y);
        n += std::abs(c.red() - 2) <= 48 && std::abs(c.green() - 115) <= 48 && std::abs(c.blue() - 202) <= 48;
      }
    }
    return n;
  };
  EXPECT_GT(linkPixels(), 5);
  QTest::mouseClick(ticker_.get(), Qt::RightButton, {}, on);
  EXPECT_TRUE(launcher::SimOpened().empty());
  QTest::mouseClick(ticker_.get(), Qt::LeftButton, {}, on);
  EXPECT_EQ(launcher::SimOpened(), std::vector<std::string>{"https://example.com/"});
  QEvent leave(QEvent::Leave);
  QApplication::sendEvent(ticker_.get(), &leave);
  EXPECT_FALSE(ticker_->Hovering());
  EXPECT_FALSE(ticker_->ScrollTimerActive()) << "a lone entry stands still";
  EXPECT_EQ(linkPixels(), 0);
}

// With several entries, resting on one freezes the scrolling and leaving it, or the control,
// starts it again; a paused entry stays paused until its time is up.
TEST_F(Ticker, HoverFreezesScrollingAndLeavingResumesIt) {
  Start({100, 100});
  for (int i = 0; i < 100; ++i) ticker_->OnScrollTick();
  const int x = X(0);
  ASSERT_LT(x, kRight - 100);
  ticker_->OnMouseMoveAt(QPoint(x + 10, 8));
  ASSERT_TRUE(ticker_->Hovering());
  EXPECT_FALSE(ticker_->ScrollTimerActive());
  ticker_->OnMouseMoveAt(QPoint(x - 30, 8));
  EXPECT_FALSE(ticker_->Hovering());
  EXPECT_TRUE(ticker_->ScrollTimerActive());
  ticker_->OnMouseMoveAt(QPoint(x + 10, 8));
  EXPECT_FALSE(ticker_->ScrollTimerActive());
  ticker_->OnMouseLeave();
  EXPECT_TRUE(ticker_->ScrollTimerActive());
  EXPECT_EQ(X(0), x) << "nothing moved while hovered";
}

// Off screen nothing needs to move: hidden, the control's timers rest and its notices stand
// where they were; shown again they go on, a pause with the time it had left.
TEST_F(Ticker, TimersRestWhileTheControlIsHidden) {
  ticker_->SetManualTimers(false);
  Start({100, 100});
  EXPECT_FALSE(ticker_->TimersTicking()) << "never shown yet";
  ticker_->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(ticker_.get()));
  EXPECT_TRUE(ticker_->TimersTicking());
  ticker_->hide();
  EXPECT_FALSE(ticker_->TimersTicking());
  EXPECT_TRUE(ticker_->ScrollTimerActive());
  const int x = X(0);
  QTest::qWait(100);
  EXPECT_EQ(X(0), x);
  ticker_->show();
  EXPECT_TRUE(ticker_->TimersTicking());
  ASSERT_TRUE(QTest::qWaitFor([this, x] { return X(0) < x; }, 5000));

  // Paused, hidden and shown: the pause goes on rather than starting over.
  ticker_->SetManualTimers(true);
  ASSERT_GT(TickUntilPause(1000), 0);
  ticker_->SetManualTimers(false);
  ASSERT_TRUE(ticker_->PauseTimerActive());
  QTest::qWait(300);
  ticker_->hide();
  ticker_->show();
  EXPECT_TRUE(ticker_->TimersTicking());
  EXPECT_TRUE(ticker_->PauseTimerActive());
  EXPECT_FALSE(ticker_->ScrollTimerActive());
  EXPECT_LT(ticker_->PauseTimerInterval(), 3000);
}

// Counts the paint events a widget gets and keeps their regions.
class PaintLog : public QObject {
 public:
  explicit PaintLog(QWidget* widget) { widget->installEventFilter(this); }
  std::vector<QRegion> regions;

 protected:
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::Paint) regions.push_back(static_cast<QPaintEvent*>(event)->region());
    return false;
  }
};

// Shown with its real timers: a lone notice is drawn once and then never again, however long
// it stands; a hovered link is drawn underlined and plain again, once each. Scrolling notices
// repaint their text area only, never the frame around it, and at most once a frame.
TEST_F(Ticker, RepaintsOnlyWhatMoves) {
  ticker_->SetManualTimers(false);
  Start({100}, QStringLiteral("https://example.com/"));
  ticker_->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(ticker_.get()));
  QTest::qWait(20);  // the first paint
  PaintLog log(ticker_.get());
  QTest::qWait(1000);  // 200 scroll intervals
  EXPECT_TRUE(log.regions.empty()) << log.regions.size() << " paints of a lone notice in a second";
  EXPECT_FALSE(ticker_->ScrollTimerActive());

  ticker_->OnMouseMoveAt(QPoint(60, 8));
  ticker_->OnMouseLeave();
  QTest::qWait(50);
  EXPECT_LE(log.regions.size(), 2u) << "the underline drawn and taken away";
  EXPECT_GE(log.regions.size(), 1u);

  ticker_->RemoveAllNotices();
  widths_.clear();
  Start({100, 100});
  QTest::qWait(20);
  log.regions.clear();
  QElapsedTimer span;
  span.start();
  QTest::qWait(300);
  const qint64 spanMs = span.elapsed();
  ASSERT_TRUE(ticker_->ScrollTimerActive() || ticker_->PauseTimerActive());
  EXPECT_GE(log.regions.size(), 5u) << "the notices scroll";
  // One repaint a frame at most, not one for each 5 ms step.
  EXPECT_LE(log.regions.size(), static_cast<size_t>(spanMs / NoticeStatic::kFrameInterval + 2)) << spanMs << " ms";
  for (const QRegion& region : log.regions) {
    EXPECT_TRUE(ticker_->TextArea().contains(region.boundingRect()))
        << "painted " << region.boundingRect().x() << "," << region.boundingRect().y() << " "
        << region.boundingRect().width() << "x" << region.boundingRect().height();
  }
}

// Stepped with each step's repaint taken before the next, the screen shows what the ticker
// draws after every step: also after the step that brings the next notice in at the right edge,
// where nothing had moved since the first notice left it.
TEST_F(Ticker, TheScreenShowsEveryStep) {
  ticker_->SetTextMeasurer({});
  ticker_->AddNotice(QStringLiteral("Aa"), {}, QStringLiteral("notice"));
  ticker_->AddNotice(QStringLiteral("Bb"), {}, QStringLiteral("event"));
  ASSERT_TRUE(ticker_->StartNotice());
  PaintLog log(ticker_.get());
  ticker_->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(ticker_.get()));
  const auto paintedSince = [&](size_t paints) {
    return zelnor_test::QtWaitInLoop([&] { return log.regions.size() > paints; }, 5000, 0);
  };
  ASSERT_TRUE(paintedSince(0));
  const auto shown = [&] {
    return ticker_->screen()->grabWindow(ticker_->winId()).toImage().convertToFormat(QImage::Format_RGB32);
  };
  const auto drawn = [&] { return ticker_->grab().toImage().convertToFormat(QImage::Format_RGB32); };
  for (int step = 1; ticker_->VisibleList().size() < 2; ++step) {
    ASSERT_LT(step, 1000);
    const size_t paints = log.regions.size();
    ticker_->OnScrollTick();
    if (!ticker_->ScrollTimerActive()) ticker_->OnPauseTick();
    ASSERT_TRUE(paintedSince(paints)) << "step " << step;
    ASSERT_TRUE(shown() == drawn()) << "step " << step << ": the screen is not what the ticker draws";
  }
  EXPECT_EQ(X(1), kRight);
}

TEST_F(Ticker, HitTestUsesTheVisiblePartAndTheTextHeight) {
  Start({100});  // x 22, height 15 centred in a 16-pixel text area: rows 0 to 14
  const struct {
    QPoint point;
    int hit;
  } cases[] = {
      {{22, 5}, 0}, {{121, 5}, 0}, {{122, 5}, -1}, {{21, 5}, -1},
      {{50, 0}, 0}, {{50, 14}, 0}, {{50, 15}, -1}, {{50, -1}, -1},
  };
  for (const auto& c : cases) EXPECT_EQ(ticker_->HitTestNotice(c.point), c.hit) << c.point.x() << "," << c.point.y();
}

TEST_F(Ticker, AfterRemoveAllAClickOrTickDoesNothing) {
  Start({100, 100}, QStringLiteral("https://example.com/"));
  for (int i = 0; i < 400; ++i) ticker_->OnScrollTick();  // entry 0 well inside
  ticker_->OnPauseTick();
  const int x = X(0);
  ticker_->OnMouseMoveAt(QPoint(x + 10, 8));
  ASSERT_TRUE(ticker_->Hovering());
  ticker_->RemoveAllNotices();
  EXPECT_FALSE(ticker_->Hovering());
  EXPECT_EQ(ticker_->HoveredIndex(), -1);
  ticker_->OnStnClicked();
  EXPECT_TRUE(launcher::SimOpened().empty());
  ticker_->OnScrollTick();
  ticker_->OnPauseTick();
  ticker_->ShowNextNotice();
  ticker_->OnMouseMoveAt(QPoint(x + 10, 8));
  EXPECT_EQ(ticker_->HoveredIndex(), -1);
  EXPECT_TRUE(ticker_->VisibleList().empty());
  // A new board after the removal starts clean.
  widths_.clear();
  Start({60});
  EXPECT_EQ(ticker_->VisibleList(), std::vector<int>{0});
}

// Non-zero alpha-weighted difference from the background inside `r`.
int PixelsDifferentFrom(const QImage& image, const QRect& r, QColor background) {
  int count = 0;
  for (int y = r.top(); y <= r.bottom(); ++y) {
    for (int x = r.left(); x <= r.right(); ++x) {
      if (image.pixelColor(x, y).rgb() != background.rgb()) ++count;
    }
  }
  return count;
}

// Both occurrences on screen at once are in the one picture (a fresh picture per occurrence
// kept only the last one).
TEST_F(Ticker, TwoOccurrencesAreDrawnIntoOnePicture) {
  ticker_->SetTextMeasurer({});
  ticker_->AddNotice(QStringLiteral("Aa"), {}, QStringLiteral("notice"));
  ticker_->AddNotice(QStringLiteral("Bb"), QStringLiteral("https://example.com/"), QStringLiteral("info"));
  ASSERT_TRUE(ticker_->StartNotice());
  while (ticker_->VisibleList().size() < 2) {
    ticker_->OnScrollTick();
    if (!ticker_->ScrollTimerActive()) ticker_->OnPauseTick();
  }
  const int x0 = X(0);
  ASSERT_GT(x0 - 20, 0);
  ASSERT_EQ(X(1), kRight);
  const int x0Now = X(0), x1Now = X(1);
  ASSERT_GT(x0Now + ticker_->Entries()[0]->m_nWidth, kLeft);
  QImage picture(660, 20, QImage::Format_RGB32);
  {
    QPainter painter(&picture);
    ticker_->DrawNotices(painter);
  }
  const QColor bg = ticker_->m_crBackground;
  // Icons where each occurrence puts them, text after each.
  CGdiPlusBitmapResource notice, info;
  ASSERT_TRUE(notice.Load(229));
  ASSERT_TRUE(info.Load(232));
  EXPECT_GT(PixelsDifferentFrom(picture, QRect(x1Now - 20, 2, 16, 15), bg), 20);
  EXPECT_GT(PixelsDifferentFrom(picture, QRect(x0Now - 20, 2, 16, 15), bg), 20);
  EXPECT_GT(PixelsDifferentFrom(picture, QRect(std::max(kLeft, x0Now), 2, 10, 16), bg), 3);
  // The same through the widget's own paint.
  const QImage grabbed = ticker_->grab().toImage().convertToFormat(QImage::Format_RGB32);
  EXPECT_EQ(grabbed.size(), QSize(660, 20));
  EXPECT_GT(PixelsDifferentFrom(grabbed, QRect(x1Now - 20, 2, 16, 15), bg), 20);
  EXPECT_GT(PixelsDifferentFrom(grabbed, QRect(std::max(kLeft, x0Now), 2, 10, 16), bg), 3);
  // The frame outside the text area stays background.
  EXPECT_EQ(PixelsDifferentFrom(picture, QRect(0, 0, 660, 2), bg), 0);
  EXPECT_EQ(PixelsDifferentFrom(picture, QRect(658, 0, 2, 20), bg), 0);
}

}  // namespace
