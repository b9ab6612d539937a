// The main window's message model: the pre-dispatch before the message map, the close request,
// and the posted records, which are freed whichever way their message goes.
#include <QCoreApplication>
#include <QGuiApplication>
#include <QScreen>

#include <algorithm>
#include <atomic>

#include "qt_wait.h"
#include "srv_app.h"
#include "srv_ui.h"
#include "srv_window_fixture.h"

namespace {

using srv_test::ServerWindow;

std::atomic<int> g_liveRecords{0};

struct CountedRecord : SrvPosted {
  CountedRecord() { ++g_liveRecords; }
  ~CountedRecord() override { --g_liveRecords; }
};

bool Mapped(const std::vector<UINT>& mapped, UINT message) {
  return std::find(mapped.begin(), mapped.end(), message) != mapped.end();
}

// The USB, tunnel and adb ranges go to their processors and stop there, whatever the record.
TEST_F(ServerWindow, TransportMessagesNeverReachTheMap) {
  StartWindow();
  QCoreApplication::processEvents();  // the messages OnInitDialog posted to itself
  for (UINT message : {UM_SRV_USBMUXD_ATTACHED, UM_SRV_USBMUXD_SERVICE_RUNNING, UM_QVXMPP_STATE_CHANGE,
                       UM_QVXMPP_STREAM_RECEIVE, UM_SRV_USBADB_CONNECTED, UM_SRV_USBADB_START}) {
    dlg_->mapped.clear();
    ASSERT_TRUE(dlg_->PostMessage(message, 1, 2, std::make_unique<CountedRecord>()));
    ASSERT_TRUE(dlg_->PostMessage(UM_SRV_HIDE, 0, 0));
    ASSERT_QT_WAIT(Mapped(dlg_->mapped, UM_SRV_HIDE), 5000);
    EXPECT_FALSE(Mapped(dlg_->mapped, message)) << std::hex << message;
    EXPECT_EQ(g_liveRecords.load(), 0) << std::hex << message;
  }
  // Their neighbours outside the ranges do reach it.
  dlg_->mapped.clear();
  for (UINT message : {UM_SRV_USBMUXD_ATTACHED - 1, UM_SRV_USBMUXD_SERVICE_RUNNING + 1, UM_QVXMPP_STREAM_RECEIVE + 1,
                       UM_SRV_USBADB_START + 1}) {
    dlg_->PostMessage(message, 0, 0);
  }
  ASSERT_QT_WAIT_EQ(dlg_->mapped.size(), size_t{4}, 5000);
}

struct CloseRequestCase {
  const char* name;
  WPARAM wParam;
  LPARAM lParam;
  bool closes;
};

class CloseRequest : public ServerWindow, public ::testing::WithParamInterface<CloseRequestCase> {};

// Only (1024, 4613) ends the program: CloseProgram, then WM_DESTROY through the map.
TEST_P(CloseRequest, EndsTheProgramOnlyWithItsParameters) {
  const CloseRequestCase& c = GetParam();
  StartWindow();
  dlg_->PostMessage(UM_SRV_CLOSE_REQUEST, c.wParam, c.lParam);
  dlg_->PostMessage(UM_SRV_HIDE, 0, 0);
  ASSERT_QT_WAIT(Mapped(dlg_->mapped, UM_SRV_HIDE), 5000);
  QCoreApplication::processEvents();
  EXPECT_EQ(dlg_->m_fCloseProgram != 0, c.closes);
  EXPECT_EQ(Mapped(dlg_->mapped, WM_DESTROY), c.closes);
  EXPECT_EQ(dlg_->m_Socket_Listen_Con.IsOpen(), !c.closes);
}

INSTANTIATE_TEST_SUITE_P(Values, CloseRequest,
                         ::testing::Values(CloseRequestCase{"Right", 1024, 4613, true},
                                           CloseRequestCase{"OtherLParam", 1024, 4612, false},
                                           CloseRequestCase{"OtherWParam", 1023, 4613, false},
                                           CloseRequestCase{"Zero", 0, 0, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// A record goes with its message: handled, dropped with the window, or refused by a window
// that is gone, it is freed each time.
TEST_F(ServerWindow, PostedRecordsAreFreedOnEveryPath) {
  StartWindow();
  ASSERT_TRUE(dlg_->PostMessage(UM_SRV_HIDE, 0, 0, std::make_unique<CountedRecord>()));
  ASSERT_TRUE(dlg_->PostMessage(0x0499, 0, 0, std::make_unique<CountedRecord>()));  // unknown to the map
  EXPECT_EQ(g_liveRecords.load(), 2);
  ASSERT_QT_WAIT_EQ(g_liveRecords.load(), 0, 5000);

  // Still queued when the window goes.
  CSrvWindowPoster poster = dlg_->Poster();
  ASSERT_TRUE(poster.PostMessage(UM_SRV_HIDE, 0, 0, std::make_unique<CountedRecord>()));
  EXPECT_EQ(g_liveRecords.load(), 1);
  EndWindow();
  EXPECT_EQ(g_liveRecords.load(), 0);

  // Posted after it went.
  EXPECT_FALSE(poster.PostMessage(UM_SRV_HIDE, 0, 0, std::make_unique<CountedRecord>()));
  EXPECT_EQ(g_liveRecords.load(), 0);
}

// Font heights from points as MulDiv gives them, halves away from zero, on the display's
// dots per inch.
TEST(FontHeight, IsMinusPointsTimesDotsPerInchOver72) {
  const int dpi = static_cast<int>(QGuiApplication::primaryScreen()->logicalDotsPerInchY() + 0.5);
  ASSERT_EQ(dpi, 96) << "the offscreen display's dots per inch";
  const struct {
    int points;
    int height;
  } cases[] = {{0, 0}, {9, -12}, {10, -13}, {11, -15}, {12, -16}, {15, -20}, {-9, 12}};
  for (const auto& c : cases) EXPECT_EQ(SrvFontHeightForPoints(c.points), c.height) << c.points << " points";
}

}  // namespace
