// The real opener is an xdg-open of the test's own, first on $PATH, which writes its arguments
// one per line: a target reaches it as one argument, whatever characters it holds.
#include "launcher/launcher.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace launcher = zelnor::platform::launcher;

namespace {

// Tests the launcher with a substitute opener and with its sim backend. The fixture writes a shell
// script named xdg-open into a folder of its own and puts that folder first on $PATH; its tests
// start the script through Open or Run and then poll for the record of arguments it leaves. The
// sim test switches the whole process to recording for good, so the fixture's tests have to run
// before it. The last test puts a table of command lines through the word splitter and needs no
// backend.
std::string ReadWhenComplete(const std::string& path) {
  // The fake renames its record into place when it is done.
  for (int i = 0; i < 500; ++i) {
    std::ifstream in(path);
    if (in) {
      std::stringstream text;
      text << in.rdbuf();
      return text.str();
    }
    // Open and Run do not wait for the program, so the record may come after they return; 500
    // tries 10 ms apart allow about five seconds.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return "(no record)";
}

class LauncherReal : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time out of each other's folder.
    dir_ = std::filesystem::temp_directory_path() / ("launcher-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir_ / "bin");
    const std::string script = (dir_ / "bin" / "xdg-open").string();
    // The temporary stream is closed at the end of this statement, so the script is complete
    // before anything starts it.
    std::ofstream(script) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"" << dir_.string()
                          << "/args.tmp\"\nmv \"" << dir_.string() << "/args.tmp\" \"" << dir_.string()
                          << "/args\"\n";
    chmod(script.c_str(), 0755);
    oldPath_ = getenv("PATH");
    // The old $PATH stays behind the test's folder because the script itself needs mv from it.
    setenv("PATH", ((dir_ / "bin").string() + ":" + oldPath_).c_str(), 1);
  }
  void TearDown() override {
    setenv("PATH", oldPath_.c_str(), 1);
    std::filesystem::remove_all(dir_);
  }
  std::filesystem::path dir_;
  std::string oldPath_;
};

TEST_F(LauncherReal, TargetIsOneArgumentNeverShellText) {
  for (const std::string& target : {std::string("https://example.test/a b?x=1&y=$(id);rm -rf ~"),
                                   std::string("/tmp/zelnor update/setup 1.exe")}) {
    SCOPED_TRACE(target);
    // The record of the previous round would otherwise satisfy ReadWhenComplete at once.
    std::filesystem::remove(dir_ / "args");
    ASSERT_EQ(launcher::Open(target), 0);
    EXPECT_EQ(ReadWhenComplete((dir_ / "args").string()), target + "\n");
  }
}

TEST_F(LauncherReal, MissingOpenerAndEmptyTargetAreErrors) {
  EXPECT_EQ(launcher::Open(""), -EINVAL);
  // $PATH now names only a folder that was not created, so the look-up finds nothing; TearDown
  // restores the old value.
  setenv("PATH", (dir_ / "nothing-here").c_str(), 1);
  EXPECT_EQ(launcher::Open("https://example.test/"), -ENOENT);
}

// A command's words reach the program each as one argument; a bare name is found on $PATH.
TEST_F(LauncherReal, RunPassesEachWordAsItsOwnArgument) {
  ASSERT_EQ(launcher::Run({"xdg-open", "display", "a b;$(id)"}), 0);
  EXPECT_EQ(ReadWhenComplete((dir_ / "args").string()), "display\na b;$(id)\n");
  std::filesystem::remove(dir_ / "args");
  // A path with a slash skips the $PATH search. Without arguments the script still leaves a
  // record, an empty one, which differs from the "(no record)" text.
  ASSERT_EQ(launcher::Run({(dir_ / "bin" / "xdg-open").string()}), 0);
  EXPECT_EQ(ReadWhenComplete((dir_ / "args").string()), "");
}

// In order: no words, an empty program name, a bare name that $PATH does not have, and a path that
// fails the executable check.
TEST_F(LauncherReal, RunOfNothingOrOfAMissingProgramIsAnError) {
  EXPECT_EQ(launcher::Run({}), -EINVAL);
  EXPECT_EQ(launcher::Run({""}), -EINVAL);
  EXPECT_EQ(launcher::Run({"no-such-program-here"}), -ENOENT);
  EXPECT_EQ(launcher::Run({(dir_ / "bin" / "missing").string()}), -ENOENT);
}

TEST(LauncherSim, RecordsTargetsAndGivesTheSetResult) {
  launcher::UseSimLauncher();
  launcher::ClearSimOpened();
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(launcher::Open("https://example.test/"), 0);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "launcher (sim): recorded https://example.test/, nothing opened\n");
  // The target is still recorded when the set result is an error. ClearSimOpened empties only the
  // list, so this result stays set after the test.
  launcher::SetSimResult(-ENOENT);
  EXPECT_EQ(launcher::Open("/tmp/file"), -ENOENT);
  EXPECT_EQ(launcher::Run({"gnome-control-center", "display"}), -ENOENT);
  EXPECT_EQ(launcher::SimOpened(),
            (std::vector<std::string>{"https://example.test/", "/tmp/file", "gnome-control-center display"}));
  launcher::ClearSimOpened();
  EXPECT_TRUE(launcher::SimOpened().empty());
}

}  // namespace

TEST(SplitCommandWords, WordsQuotesAndEscapes) {
  struct Case {
    const char* text;
    bool ok;
    std::vector<std::string> words;
  };
  const Case cases[] = {
      {"gnome-control-center display", true, {"gnome-control-center", "display"}},
      {"  a \t b\n c  ", true, {"a", "b", "c"}},
      {"", true, {}},
      {"   ", true, {}},
      {"'/opt/my tools/set up' --x", true, {"/opt/my tools/set up", "--x"}},
      {"'it''s'", true, {"its"}},
      {"a'b c'd", true, {"ab cd"}},
      {"'' x \"\"", true, {"", "x", ""}},
      {"'a\\b' \"c\\\"d\\\\e\\f\"", true, {"a\\b", "c\"d\\e\\f"}},
      {"it\\'s two\\ words", true, {"it's", "two words"}},
      {"$HOME *.cfg ~ a;b |c", true, {"$HOME", "*.cfg", "~", "a;b", "|c"}},
      {"'unclosed", false, {}},
      {"\"unclosed \\\"", false, {}},
      {"trailing\\", false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // The leftover entry shows that the vector is emptied for a failing text too.
    std::vector<std::string> words{"left over"};
    EXPECT_EQ(zelnor::platform::launcher::SplitCommandWords(c.text, &words), c.ok);
    EXPECT_EQ(words, c.words);
  }
}
