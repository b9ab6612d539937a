// The display-setting form's button 1041: the command of ZELNOR_DISPLAY_SETTINGS_CMD started
// once with its words as the argument vector, no shell, and reaped when it ends; without a
// usable command nothing runs. Also the form's screenshots.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QTest>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "forms/display_setting_form_dlg.h"
#include "forms_test_util.h"
#include "log_capture.h"
#include "scoped_env.h"
#include "screenshot.h"
#include "skin/dialog_templates.h"

namespace {

using namespace forms_test;
using zelnor_test::LogCapture;
using zelnor_test::ScopedEnv;

// Drives the form with mouse clicks and direct handler calls while the command variable names a
// recording script, a long sleep or something unusable. The script writes its arguments to a file
// beside itself, and RecordedRuns turns that file back into one vector per run. A child started by
// a click is held in m_arrSettingsChildren; the tests wait for its end without reaping it, so that
// the form's timer handler is what collects it. A child that outlives its form passes to the
// process module's leftovers, which ReapLeftovers collects.
std::string Sandbox() {
  const char* dir = std::getenv("ZELNOR_TEST_SANDBOX");
  return dir ? dir : ::testing::TempDir();
}

// A stand-in for the desktop's display settings: each run appends its arguments to
// <path>.runs, each ended by a NUL, and the run by a line break.
std::string WriteRecordingStub(const std::string& path) {
  // The temporary stream is closed at the end of this statement, so the script is complete and no
  // longer open for writing when the form starts it; Linux refuses to execute a file that is still
  // open for writing. The record's name comes from $0, which is the script's own path, also when
  // it was found through PATH.
  std::ofstream(path) << "#!/bin/sh\n"
                         "for a in \"$@\"; do printf '%s\\0' \"$a\"; done >>\"$0.runs\"\n"
                         "printf '\\n' >>\"$0.runs\"\n";
  // A file made by ofstream has no execute bit, and without one the start would fail.
  chmod(path.c_str(), 0755);
  // The script appends, so a record left by an earlier run would show up as extra runs. The file
  // may well be absent, hence the ignored result.
  unlink((path + ".runs").c_str());
  return path;
}

// Splits the record at line breaks into runs and each run at NULs into arguments: "one", NUL, line
// break becomes {{"one"}}. A missing file gives no runs, and a run without arguments gives an
// empty vector. An argument that itself holds a line break would be read as two runs, so the cases
// avoid one.
std::vector<std::vector<std::string>> RecordedRuns(const std::string& stub) {
  std::ifstream in(stub + ".runs", std::ios::binary);
  std::vector<std::vector<std::string>> runs;
  std::string line;
  while (std::getline(in, line)) {
    std::vector<std::string> args;
    std::istringstream fields(line);
    // The NUL after the last argument yields no extra empty one, because the next getline finds
    // nothing left and fails. An empty argument in the middle is kept.
    for (std::string arg; std::getline(fields, arg, '\0');) args.push_back(arg);
    runs.push_back(args);
  }
  return runs;
}

// Blocks until the child has ended, without reaping it: the form must do that.
void AwaitEndUnreaped(pid_t pid) {
  siginfo_t info{};
  // WNOWAIT leaves the ended child waitable, so its zombie is still there for the form. A wait
  // interrupted by a signal is repeated; another error fails the assertion, which leaves this
  // helper but not the test that called it.
  while (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0) {
    ASSERT_EQ(errno, EINTR);
  }
}

// Neither running nor a zombie.
bool Gone(pid_t pid) { return kill(pid, 0) != 0 && errno == ESRCH; }

class DisplaySettingForm : public FormsTest {
 protected:
  // The base set-up comes first, since it loads the string table and selects Korean before the
  // form's controls are made.
  void SetUp() override {
    FormsTest::SetUp();
    ASSERT_TRUE(form_.CreateForm(IDD_DISPLAY_SETTING_FORM, nullptr, QRect(0, 0, 542, 359)));
    form_.show();
  }
  // Collects children of forms destroyed during the test, so they don't carry over to the next
  // one. The member form_ is still alive here; it is destroyed after TearDown.
  void TearDown() override {
    zelnor::platform::process::ReapLeftovers();
    FormsTest::TearDown();
  }
  CDisplaySettingFormDlg form_{nullptr};
};

// Both cases use the same form in turn, so the checks at the end of the first, an empty child list
// and a stopped timer, are also what the size check of the second relies on.
TEST_F(DisplaySettingForm, Button1041RunsTheCommandOnceWithItsArgumentsAndReapsIt) {
  // The space in the directory name makes the quoting matter: without it the first command would
  // break apart at "display".
  const std::string dir = Sandbox() + "/display tools";
  std::filesystem::create_directories(dir);
  struct Case {
    const char* name;
    std::string stub;
    std::string command;
    std::optional<std::string> path;  // $PATH for the click
    std::vector<std::string> args;
  };
  // Adjacent quoted and bare pieces join into one word, so 'a b'c becomes "a bc", and the
  // backslash keeps the apostrophe in "it's". "$HOME;x" must arrive unchanged: a shell would have
  // expanded the variable and ended the command at the semicolon.
  const Case cases[] = {
      {"quoted path, quoted words", WriteRecordingStub(dir + "/display settings"),
       "'" + dir + "/display settings' --page \"display layout\" it\\'s 'a b'c $HOME;x",
       std::nullopt, {"--page", "display layout", "it's", "a bc", "$HOME;x"}},
      {"name found on PATH", WriteRecordingStub(dir + "/zelnor-display-stub"), "zelnor-display-stub one",
       "/nonexistent:" + dir, {"one"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv command(kDisplaySettingsCmdVar, c.command.c_str());
    std::optional<ScopedEnv> path;
    // The directory that does not exist comes first, so the search has to go on after a miss. The
    // changed PATH is dropped again right after the click.
    if (c.path) path.emplace("PATH", c.path->c_str());
    LogCapture log;
    QTest::mouseClick(&form_.m_btnDisplay, Qt::LeftButton);
    const std::string text = log.Stop();
    path.reset();
    EXPECT_NE(text.find("Clicked display setting button"), std::string::npos) << text;
    ASSERT_EQ(form_.m_arrSettingsChildren.size(), 1u) << text;
    EXPECT_TRUE(form_.m_timerReap.isActive());

    const pid_t pid = form_.m_arrSettingsChildren[0].Pid();
    // The record is complete once the script has ended, so this wait must come before reading it.
    AwaitEndUnreaped(pid);
    EXPECT_EQ(RecordedRuns(c.stub), std::vector<std::vector<std::string>>{c.args});
    // Signal 0 still reaches a zombie, so this shows that nothing but the coming timer call has
    // reaped the child.
    EXPECT_FALSE(Gone(pid)) << "a zombie until the form's timer looks";
    // Called by hand in place of a real timer tick, which would need a running event loop.
    form_.OnTimer(kDisplaySettingsReapTimer);
    EXPECT_TRUE(form_.m_arrSettingsChildren.empty());
    EXPECT_FALSE(form_.m_timerReap.isActive());
    EXPECT_TRUE(Gone(pid)) << "no zombie left";
  }
}

TEST_F(DisplaySettingForm, ARunningCommandStaysWatchedAndIsLeftToTheLeftoversWithTheForm) {
  // Long enough to outlast the test, so the children end by the signals sent below and not by
  // themselves.
  ScopedEnv command(kDisplaySettingsCmdVar, "sleep 600");
  // A form of its own on the heap, so that it can be destroyed while a child still runs.
  auto form = std::make_unique<CDisplaySettingFormDlg>(nullptr);
  ASSERT_TRUE(form->CreateForm(IDD_DISPLAY_SETTING_FORM, nullptr, QRect(0, 0, 542, 359)));
  form->OnBnClickedButtonDisplaySetting();
  form->OnBnClickedButtonDisplaySetting();
  ASSERT_EQ(form->m_arrSettingsChildren.size(), 2u) << "each click starts one";
  const pid_t first = form->m_arrSettingsChildren[0].Pid();
  const pid_t second = form->m_arrSettingsChildren[1].Pid();

  form->OnTimer(kDisplaySettingsReapTimer);
  EXPECT_EQ(form->m_arrSettingsChildren.size(), 2u) << "running: kept, and the tick did not wait";
  ASSERT_EQ(kill(first, SIGKILL), 0);
  AwaitEndUnreaped(first);
  form->OnTimer(kDisplaySettingsReapTimer);
  ASSERT_EQ(form->m_arrSettingsChildren.size(), 1u);
  // With the first child removed, the second has moved up to index 0; the timer keeps running for
  // it.
  EXPECT_EQ(form->m_arrSettingsChildren[0].Pid(), second);
  EXPECT_TRUE(form->m_timerReap.isActive());
  EXPECT_TRUE(Gone(first));

  form.reset();  // the second still runs: it goes to platform/process's leftovers
  // The signal can be sent only while the process has not been reaped, so success here shows that
  // destroying the form did not collect the child.
  ASSERT_EQ(kill(second, SIGKILL), 0);
  AwaitEndUnreaped(second);
  zelnor::platform::process::ReapLeftovers();
  EXPECT_TRUE(Gone(second));
}

TEST_F(DisplaySettingForm, WithoutAUsableCommandNothingRuns) {
  struct Case {
    const char* name;
    const char* command;  // null: unset
    const char* logged;
  };
  // An empty value is reported like an unset one, while a blank one is set but splits into no
  // words and gets its own message. A bare name is looked up on PATH; a name with a slash is taken
  // as a path, so its absence shows up when the start is tried.
  const Case cases[] = {
      {"unset", nullptr, "ZELNOR_DISPLAY_SETTINGS_CMD is not set: no display settings to open"},
      {"empty", "", "ZELNOR_DISPLAY_SETTINGS_CMD is not set: no display settings to open"},
      {"blank", "  \t ", "ZELNOR_DISPLAY_SETTINGS_CMD names no program"},
      {"unclosed quote", "'/usr/bin/true x", "ZELNOR_DISPLAY_SETTINGS_CMD has an unclosed quote"},
      {"not on PATH", "zelnor-no-such-display-tool x", "zelnor-no-such-display-tool is not found on PATH"},
      {"missing file", "/nonexistent/display-tool", "cannot start /nonexistent/display-tool: -2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv command(kDisplaySettingsCmdVar, c.command);
    LogCapture log;
    QTest::mouseClick(&form_.m_btnDisplay, Qt::LeftButton);
    const std::string text = log.Stop();
    EXPECT_NE(text.find("Clicked display setting button"), std::string::npos) << text;
    EXPECT_NE(text.find(c.logged), std::string::npos) << text;
    // The form is shared by the cases, so a child or a running timer left by one would also spoil
    // the next.
    EXPECT_TRUE(form_.m_arrSettingsChildren.empty());
    EXPECT_FALSE(form_.m_timerReap.isActive());
  }
}

// The form in Korean and in English with the shipped texts, for a person to look at.
TEST_F(DisplaySettingForm, Screenshots) {
  const char* bin = std::getenv("ZELNOR_BIN_DIR");
  ASSERT_NE(bin, nullptr);
  ASSERT_TRUE(GetAppStringTable().InitStringTable(QString::fromLocal8Bit(bin) + "/string/string_table.xml"));
  struct Shot {
    int language;
    const char* file;
  };
  // Language 0 is Korean and 1 is English. The loop ends in English; the next test's set-up
  // selects Korean again.
  for (const Shot& shot : {Shot{0, "display_setting_form_ko.png"}, Shot{1, "display_setting_form_en.png"}}) {
    SCOPED_TRACE(shot.file);
    ASSERT_TRUE(GetAppStringTable().SetLanguage(shot.language));
    PostUmMessage(&form_, UM_CHANGE_LANGUAGE, 0, 0);
    // The form's queue is emptied before its page's, so that a message the form posts on to the
    // page is already waiting when the second call runs.
    QCoreApplication::sendPostedEvents(&form_);
    QCoreApplication::sendPostedEvents(form_.m_pVirtualExtendPage);
    const QImage image = form_.grab().toImage();
    // The image is measured in device pixels, so a display scale of 2 would give 1084 by 718 and
    // fail here.
    ASSERT_EQ(image.size(), QSize(542, 359));
    ASSERT_TRUE(image.save(QString::fromStdString(zelnor_test::ScreenshotPath(shot.file))));
  }
  zelnor_test::WriteChecklist(
      "display_setting_form_ko.png",
      "- A white card from the top to about y 160 (thin grey edges), the dark-grey title in "
      "NanumGothic wrapped on two lines inside it, a dark-blue info bullet beside it.\n"
      "- Below, the light-grey rounded button \"디스플레이 설정\" with its caption centred.\n"
      "- The virtual-extend page from y 175: dark title band with the white title on its blue "
      "box and the grey on/off switch at the right; the bulleted description on white, every "
      "line inside the page.\n"
      "- display_setting_form_en.png: the same in English (\"Display settings\").\n");
}

}  // namespace
