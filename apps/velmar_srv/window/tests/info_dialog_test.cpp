// The program information dialog over the real main window: its texts and fonts by language,
// the keys that must not close it, the update button, the log collection with a stub
// "grabber.exe" in a program folder of the test's own, and its end by the exit path.
#include <QDir>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QPixmap>
#include <QWindow>
#include <QTest>
#include <QTimer>

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>

#include "info_test_window.h"
#include "launcher/launcher.h"
#include "qt_wait.h"
#include "srv_dlg_popup.h"
#include "srv_info_dialog.h"
#include "srv_test_control.h"
#include "srv_text_fit.h"
#include "srv_ui.h"

namespace {

namespace fs = std::filesystem;
using srv_test::LinesWith;
using srv_test::LogLines;

class ProgramInfo : public srv_test::InfoTestWindow {
 protected:
  void SetUp() override {
    Start();
    dlg_->setGeometry(100, 80, 400, 193);
  }
  void TearDown() override {
    for (pid_t pid : leftCollectors_) kill(pid, SIGKILL);
    InfoTestWindow::TearDown();
  }

  Velmar_Srv_ProgramInfo* Info() const { return dlg_->m_pProgramInfo; }
  QString T(SrvText key) const { return dlg_->Text(key); }

  // Opens the dialog as the information button does and runs `script` while it is open; the
  // dialog is ended as Cancel afterwards if the script left it open. The dialog's answer.
  void WhileOpen(const std::function<void()>& script) {
    QTimer::singleShot(0, dlg_.get(), [this, script] {
      script();
      if (Info()) Info()->done(IDCANCEL);
    });
    dlg_->OnCommand(IDC_BNT_INFO);
  }

  // "<folder>/grabber.exe": writes its arguments ($0 first) into argv.txt, then ends when the
  // test writes a line into the fifo "release" (or, `neverEnds`, runs until it is killed).
  std::string WriteCollector(bool neverEnds) {
    folder_ = fs::path(std::getenv("ZELNOR_TEST_SANDBOX") ? std::getenv("ZELNOR_TEST_SANDBOX") : "/tmp") /
              ("prog" + std::to_string(counter_++));
    fs::remove_all(folder_);
    fs::create_directories(folder_);
    const std::string dir = folder_.string();
    EXPECT_EQ(mkfifo((folder_ / "release").c_str(), 0600), 0);
    std::string script = "#!/bin/sh\nprintf '%s\\n' \"$0\" \"$@\" > '" + dir + "/argv.tmp'\nmv '" + dir +
                         "/argv.tmp' '" + dir + "/argv.txt'\n";
    script += neverEnds ? "exec sleep 100000\n" : "read line < '" + dir + "/release'\nexit 0\n";
    { std::ofstream(folder_ / "grabber.exe") << script; }
    EXPECT_EQ(chmod((folder_ / "grabber.exe").c_str(), 0755), 0);
    return dir + "/";
  }
  std::vector<std::string> RecordedArgv() const {
    std::vector<std::string> lines;
    std::ifstream in(folder_ / "argv.txt");
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  bool PopupShows(SrvText key) const { return dlg_->MessagePopupShows(T(key)); }
  bool PopupOkVisible() const { return dlg_->MessagePopup()->OkButton()->isVisible(); }

  fs::path folder_;
  std::vector<pid_t> leftCollectors_;
  static inline int counter_ = 0;
};

// ---- Look ----

struct LanguageCase {
  uint32_t language;
  const char* iso;
  int smallHeight;  // labels 1068, 1070, the legal notice and the two action buttons
  SrvText link;
  int productHeight;
};

class ProgramInfoLanguage : public ProgramInfo, public ::testing::WithParamInterface<LanguageCase> {};

TEST_P(ProgramInfoLanguage, TextsFontsAndPlaceFollowTheLanguageAndKeysDoNotCloseIt) {
  const LanguageCase& c = GetParam();
  dlg_->m_Opt_Language = c.language;
  dlg_->UpdateLanguageTexts();
  int answer = -1;
  QTimer::singleShot(0, dlg_.get(), [&] {
    Velmar_Srv_ProgramInfo* info = Info();
    ASSERT_NE(info, nullptr);
    EXPECT_TRUE(dlg_->m_bProgramInfoOpen);
    // Centred over the main window (100, 80, 400 x 193).
    EXPECT_EQ(info->geometry(), QRect(100, 62, 400, 230));
    auto text = [&](int id) { return info->GetDlgItem(id)->property("text").toString(); };
    EXPECT_EQ(text(Velmar_Srv_ProgramInfo::IDC_ST_TITLE), T(SrvText::T00017));
    EXPECT_EQ(text(Velmar_Srv_ProgramInfo::IDC_ST_VERSION_LABEL), T(SrvText::T00044));
    EXPECT_EQ(text(Velmar_Srv_ProgramInfo::IDC_ST_VERSION), QStringLiteral("V") + dlg_->m_strSrvVer);
    EXPECT_EQ(text(Velmar_Srv_ProgramInfo::IDC_ST_LINK), T(c.link));
    EXPECT_EQ(text(Velmar_Srv_ProgramInfo::IDC_ST_INFO1), T(SrvText::T00046_1));
    EXPECT_EQ(text(Velmar_Srv_ProgramInfo::IDC_BTN_UPDATE), T(SrvText::T00039));
    EXPECT_EQ(text(Velmar_Srv_ProgramInfo::IDC_BTN_CREATE_LOG), T(SrvText::T00207));
    EXPECT_EQ(text(Velmar_Srv_ProgramInfo::IDC_ST_PRODUCT), QStringLiteral("Zelnor Windows Server"));
    EXPECT_EQ(text(IDOK), T(SrvText::T00001));
    for (int id : {Velmar_Srv_ProgramInfo::IDC_ST_VERSION_LABEL, Velmar_Srv_ProgramInfo::IDC_ST_LINK_LABEL}) {
      EXPECT_EQ(info->GetDlgItem(id)->font(), SrvFont(c.smallHeight, 500)) << id;
    }
    for (int id : {Velmar_Srv_ProgramInfo::IDC_BTN_UPDATE, Velmar_Srv_ProgramInfo::IDC_BTN_CREATE_LOG}) {
      EXPECT_EQ(info->GetDlgItem(id)->font(), SrvFont(c.smallHeight, 400)) << id;
    }
    for (int id : {Velmar_Srv_ProgramInfo::IDC_ST_VERSION, Velmar_Srv_ProgramInfo::IDC_ST_LINK}) {
      EXPECT_EQ(info->GetDlgItem(id)->font(), SrvFont(13, 400)) << id;
    }
    EXPECT_EQ(info->GetDlgItem(Velmar_Srv_ProgramInfo::IDC_ST_NOTICE)->font(), SrvFont(c.smallHeight, 400));
    EXPECT_EQ(info->GetDlgItem(Velmar_Srv_ProgramInfo::IDC_ST_PRODUCT)->font(), SrvFont(c.productHeight, 700));
    EXPECT_EQ(info->GetDlgItem(Velmar_Srv_ProgramInfo::IDC_ST_INFO2)->font(), SrvFont(12, 400));
    EXPECT_EQ(info->GetDlgItem(Velmar_Srv_ProgramInfo::IDC_ST_LINK)->palette().color(QPalette::WindowText),
              QColor(0, 0, 255));
    if (const char* dir = std::getenv("ZELNOR_SCREENSHOT_DIR")) {
      QDir().mkpath(dir);
      const QString name = QStringLiteral("%1/srv_info_%2.png").arg(dir, c.iso);
      EXPECT_TRUE(info->grab().save(name)) << name.toStdString();
    }

    // Only the buttons end it.
    QTest::keyClick(info, Qt::Key_Return);
    QTest::keyClick(info, Qt::Key_Escape);
    QTest::keyClick(info, Qt::Key_F4, Qt::AltModifier);
    info->close();
    QCoreApplication::processEvents();
    EXPECT_TRUE(info->isVisible());
    EXPECT_EQ(Info(), info);

    // The link opens its address.
    zelnor::platform::launcher::ClearSimOpened();
    QTest::mouseClick(info->GetDlgItem(Velmar_Srv_ProgramInfo::IDC_ST_LINK), Qt::LeftButton);
    EXPECT_EQ(zelnor::platform::launcher::SimOpened(), std::vector<std::string>{T(c.link).toStdString()});

    static_cast<QAbstractButton*>(info->GetDlgItem(IDOK))->click();
    answer = info->result();
  });
  dlg_->OnCommand(IDC_BNT_INFO);
  EXPECT_EQ(answer, IDOK);
  EXPECT_EQ(Info(), nullptr);
  EXPECT_FALSE(dlg_->m_bProgramInfoOpen);
}

// The fit table of the dialog: every text whole inside its control, in the language's face,
// and clear of the window's edges by as much as the other languages leave (the Japanese face
// draws Latin wider).
TEST_P(ProgramInfoLanguage, EveryTextFitsInTheLanguagesFace) {
  const LanguageCase& c = GetParam();
  const srv_test::Language* language = nullptr;
  for (const srv_test::Language& l : srv_test::kLanguages) {
    if (l.code == c.language) language = &l;
  }
  ASSERT_NE(language, nullptr);
  dlg_->m_Opt_Language = c.language;
  dlg_->UpdateLanguageTexts();
  constexpr int kMargin = 8;
  const struct {
    int id;
    const char* name;
  } items[] = {
      {Velmar_Srv_ProgramInfo::IDC_ST_TITLE, "title"},
      {Velmar_Srv_ProgramInfo::IDC_ST_VERSION_LABEL, "version label"},
      {Velmar_Srv_ProgramInfo::IDC_ST_VERSION, "version"},
      {Velmar_Srv_ProgramInfo::IDC_ST_LINK_LABEL, "link label"},
      {Velmar_Srv_ProgramInfo::IDC_ST_LINK, "link"},
      {Velmar_Srv_ProgramInfo::IDC_ST_NOTICE, "legal notice"},
      {Velmar_Srv_ProgramInfo::IDC_ST_INFO1, "information 1"},
      {Velmar_Srv_ProgramInfo::IDC_ST_INFO2, "information 2"},
      {Velmar_Srv_ProgramInfo::IDC_ST_PRODUCT, "product name"},
      {Velmar_Srv_ProgramInfo::IDC_BTN_UPDATE, "update"},
      {Velmar_Srv_ProgramInfo::IDC_BTN_CREATE_LOG, "create log"},
      {IDOK, "OK"},
  };
  bool seen = false;
  QTimer::singleShot(0, dlg_.get(), [&] {
    Velmar_Srv_ProgramInfo* info = Info();
    ASSERT_NE(info, nullptr);
    seen = true;
    for (const auto& item : items) {
      SCOPED_TRACE(item.name);
      QWidget* widget = info->GetDlgItem(item.id);
      ASSERT_NE(widget, nullptr);
      EXPECT_TRUE(srv_test::InFaceOf(widget->font(), *language));
      if (auto* label = qobject_cast<QLabel*>(widget)) EXPECT_TRUE(srv_test::TextFits(*label));
      EXPECT_TRUE(srv_test::LineClearOfEdges(*widget, kMargin));
    }
    info->done(IDCANCEL);
  });
  dlg_->OnCommand(IDC_BNT_INFO);
  EXPECT_TRUE(seen);
}

INSTANTIATE_TEST_SUITE_P(Languages, ProgramInfoLanguage,
                         ::testing::Values(LanguageCase{VELMAR_LANGUAGE_ENGLISH, "en", 13, SrvText::T10002, 14},
                                           LanguageCase{VELMAR_LANGUAGE_KOREAN, "ko", 13, SrvText::T10001, 14},
                                           LanguageCase{VELMAR_LANGUAGE_JAPANESE, "ja", 12, SrvText::T10002, 12}),
                         [](const auto& info) { return std::string(info.param.iso); });

// ---- Update ----
// The Update button and what the window answers: the update tests (they serve the version file).

// The exit confirmation's OK ends an open information dialog before the program ends.
TEST_F(ProgramInfo, ExitPathEndsTheOpenDialogAsOk) {
  dlg_->popupAnswer = kPopupOk;
  int answer = -1;
  WhileOpen([&] {
    Velmar_Srv_ProgramInfo* info = Info();
    dlg_->OnCommand(ID_TRAY_EXIT);
    QCoreApplication::processEvents();
    answer = info->result();
  });
  EXPECT_EQ(answer, IDOK);
  EXPECT_TRUE(dlg_->m_fCloseProgram);
}

// run.sh's picture tour opens it with COMMAND 6 and ends it with ANSWER OK.
TEST_F(ProgramInfo, TestControlOpensItAndAnswersItsOk) {
  CSrvTestControl control(dlg_.get());
  std::string answered;
  // The dialog runs its own loop: the answer comes from a timer once it is up.
  QTimer poll;
  QObject::connect(&poll, &QTimer::timeout, [&] {
    if (!Info() || !Info()->isVisible()) return;
    poll.stop();
    answered = control.Answer("ANSWER OK");
  });
  poll.start(5);
  EXPECT_EQ(control.Answer("COMMAND 6"), "OK");
  ASSERT_QT_WAIT(dlg_->hooks == std::vector<std::string>{"info"} && !dlg_->m_bProgramInfoOpen, 5000);
  EXPECT_EQ(answered, "OK");
}

// ---- Create log ----

TEST_F(ProgramInfo, CreateLogShowsT00209WhileTheCollectorRunsThenT00208WithItsOk) {
  const std::string folder = WriteCollector(false);
  WhileOpen([&] {
    Velmar_Srv_ProgramInfo* info = Info();
    info->m_strProgramFolder = folder;
    static_cast<QAbstractButton*>(info->GetDlgItem(Velmar_Srv_ProgramInfo::IDC_BTN_CREATE_LOG))->click();
    // Running: the message without its OK, the dialog disabled, the window still painting.
    EXPECT_TRUE(PopupShows(SrvText::T00209));
    EXPECT_FALSE(PopupOkVisible());
    EXPECT_FALSE(info->isEnabled());
    ASSERT_QT_WAIT(fs::exists(folder_ / "argv.txt"), 20000);
    EXPECT_EQ(RecordedArgv(), (std::vector<std::string>{folder + "grabber.exe", "-grab"}));
    EXPECT_TRUE(PopupShows(SrvText::T00209));
    { std::ofstream(folder_ / "release") << "go\n"; }
    ASSERT_QT_WAIT(PopupShows(SrvText::T00208), 20000);
    EXPECT_TRUE(PopupOkVisible());
    EXPECT_FALSE(info->isEnabled()) << "until the end message's OK";
    EXPECT_EQ(info->CollectorPid(), 0) << "the collector ended and was waited for";
    dlg_->MessagePopup()->OkButton()->click();
    QCoreApplication::processEvents();
    EXPECT_TRUE(info->isEnabled());
    EXPECT_TRUE(info->isVisible());
  });
  EXPECT_TRUE(LinesWith(LogLines(), "error: wfso").empty());
}

TEST_F(ProgramInfo, CollectorPastTheBoundIsLeftRunningWithTheLogLineAndTheEndMessage) {
  const std::string folder = WriteCollector(true);
  const size_t before = LogLines().size();
  pid_t collector = 0;
  WhileOpen([&] {
    Velmar_Srv_ProgramInfo* info = Info();
    info->m_strProgramFolder = folder;
    info->m_collectorWait = std::chrono::milliseconds(100);
    static_cast<QAbstractButton*>(info->GetDlgItem(Velmar_Srv_ProgramInfo::IDC_BTN_CREATE_LOG))->click();
    collector = info->CollectorPid();
    if (collector > 0) leftCollectors_.push_back(collector);
    ASSERT_GT(collector, 0);
    ASSERT_QT_WAIT(PopupShows(SrvText::T00208), 20000);
    EXPECT_TRUE(PopupOkVisible());
    dlg_->MessagePopup()->OkButton()->click();
  });
  EXPECT_EQ(kill(collector, 0), 0) << "the collector runs on";
  EXPECT_EQ(LinesWith(LogLines(), "[Velmar_Srv_ProgramInfo::OnBnClickedButtonCreateLog] error: wfso, ret: 258, "
                                  "lastError: 0(0x00000000",
                      before)
                .size(),
            1u);
}

// The end message over the modal dialog, answered as the desktop delivers a click or a key
// (through the popup's window, where a window blocked by a modal one gets nothing): the popup
// goes, the dialog is usable again and its own OK ends it. A collector that cannot start is
// reported as such.
enum class Collector { kExitsAtOnce, kMissing };
enum class Press { kOkClick, kEnter, kEscape };

struct EndMessageCase {
  const char* name;
  uint32_t language;
  const char* iso;
  Collector collector;
  Press press;
};

void PrintTo(const EndMessageCase& c, std::ostream* os) { *os << c.iso << "_" << c.name; }

class CreateLogEnd : public ProgramInfo, public ::testing::WithParamInterface<EndMessageCase> {
 protected:
  // The dialog with the popup over it where it lies on the screen, as one picture.
  static void SavePicture(QWidget* info, QWidget* popup, const QString& name) {
    const char* dir = std::getenv("ZELNOR_SCREENSHOT_DIR");
    if (!dir) return;
    QDir().mkpath(dir);
    QRect area = info->frameGeometry();
    if (popup && popup->isVisible()) area = area.united(popup->frameGeometry());
    QPixmap picture(area.size());
    picture.fill(Qt::darkGray);
    QPainter painter(&picture);
    painter.drawPixmap(info->pos() - area.topLeft(), info->grab());
    if (popup && popup->isVisible()) painter.drawPixmap(popup->pos() - area.topLeft(), popup->grab());
    painter.end();
    const QString path = QStringLiteral("%1/%2.png").arg(dir, name);
    EXPECT_TRUE(picture.save(path)) << path.toStdString();
  }
};

TEST_P(CreateLogEnd, ThePopupAnswersAndGivesTheDialogBack) {
  const EndMessageCase& c = GetParam();
  dlg_->m_Opt_Language = c.language;
  dlg_->UpdateLanguageTexts();
  const std::string folder = c.collector == Collector::kMissing ? std::string("/nonexistent/folder/") : [&] {
    WriteCollector(false);
    // Ends as soon as it has written its arguments.
    { std::ofstream(folder_ / "grabber.exe") << "#!/bin/sh\nexit 0\n"; }
    return folder_.string() + "/";
  }();
  const SrvText expected = c.collector == Collector::kMissing ? SrvText::T00280 : SrvText::T00208;
  bool ended = false;
  auto script = [&] {
    Velmar_Srv_ProgramInfo* info = Info();
    ASSERT_NE(info, nullptr);
    info->m_strProgramFolder = folder;
    static_cast<QAbstractButton*>(info->GetDlgItem(Velmar_Srv_ProgramInfo::IDC_BTN_CREATE_LOG))->click();
    ASSERT_QT_WAIT(PopupShows(expected), 20000);
    CDlgPopup* popup = dlg_->MessagePopup();
    ASSERT_TRUE(PopupOkVisible());
    EXPECT_FALSE(info->isEnabled());
    SavePicture(info, popup, QStringLiteral("srv_info_log_end_%1_%2_popup").arg(c.iso, c.name));

    QWindow* window = popup->windowHandle();
    ASSERT_NE(window, nullptr);
    switch (c.press) {
      case Press::kOkClick:
        QTest::mouseClick(window, Qt::LeftButton, {}, popup->OkButton()->geometry().center());
        break;
      case Press::kEnter:
        QTest::keyClick(window, Qt::Key_Return);
        break;
      case Press::kEscape:
        QTest::keyClick(window, Qt::Key_Escape);
        break;
    }
    ASSERT_QT_WAIT(!popup->isVisible(), 5000);
    EXPECT_TRUE(info->isEnabled());
    EXPECT_TRUE(info->isVisible());
    SavePicture(info, popup, QStringLiteral("srv_info_log_end_%1_%2_back").arg(c.iso, c.name));

    // Its own OK, clicked as the user would, ends it.
    QAbstractButton* ok = static_cast<QAbstractButton*>(info->GetDlgItem(IDOK));
    QTest::mouseClick(info->windowHandle(), Qt::LeftButton, {}, ok->geometry().center());
    ended = !info->isVisible();
  };
  QTimer::singleShot(0, dlg_.get(), [&] {
    script();
    // A failed case must not leave the dialog waiting for a hand.
    if (Info() && Info()->isVisible()) {
      dlg_->MessagePopup()->HidePopup();
      Info()->done(IDCANCEL);
    }
  });
  dlg_->OnCommand(IDC_BNT_INFO);
  EXPECT_TRUE(ended);
  EXPECT_EQ(Info(), nullptr);
  EXPECT_FALSE(dlg_->MessagePopup()->isVisible());
}

INSTANTIATE_TEST_SUITE_P(
    Answers, CreateLogEnd,
    ::testing::Values(
        EndMessageCase{"ExitsAtOnce_OkClick", VELMAR_LANGUAGE_ENGLISH, "en", Collector::kExitsAtOnce, Press::kOkClick},
        EndMessageCase{"Missing_OkClick", VELMAR_LANGUAGE_ENGLISH, "en", Collector::kMissing, Press::kOkClick},
        EndMessageCase{"ExitsAtOnce_Enter", VELMAR_LANGUAGE_KOREAN, "ko", Collector::kExitsAtOnce, Press::kEnter},
        EndMessageCase{"Missing_OkClick", VELMAR_LANGUAGE_KOREAN, "ko", Collector::kMissing, Press::kOkClick},
        EndMessageCase{"ExitsAtOnce_OkClick", VELMAR_LANGUAGE_JAPANESE, "ja", Collector::kExitsAtOnce, Press::kOkClick},
        EndMessageCase{"Missing_Escape", VELMAR_LANGUAGE_JAPANESE, "ja", Collector::kMissing, Press::kEscape}),
    [](const auto& info) { return std::string(info.param.iso) + "_" + info.param.name; });

TEST_F(ProgramInfo, MissingCollectorGivesT00280AtOnce) {
  WhileOpen([&] {
    Velmar_Srv_ProgramInfo* info = Info();
    info->m_strProgramFolder = "/nonexistent/folder/";
    static_cast<QAbstractButton*>(info->GetDlgItem(Velmar_Srv_ProgramInfo::IDC_BTN_CREATE_LOG))->click();
    EXPECT_TRUE(PopupShows(SrvText::T00280));
    EXPECT_TRUE(PopupOkVisible());
    EXPECT_FALSE(info->isEnabled());
    dlg_->MessagePopup()->OkButton()->click();
    QCoreApplication::processEvents();
    EXPECT_TRUE(info->isEnabled());
  });
}

}  // namespace
