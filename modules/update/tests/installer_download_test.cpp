// The updater's download loop without Qt, against the fake HTTP server: what is handed to the
// launcher, which answers and folders are refused, the watchdog, cancel and retry.
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "fake_http_server_control.h"
#include "installer_download.h"
#include "launcher/launcher.h"
#include "net/net.h"

namespace {

namespace fs = std::filesystem;
namespace launcher = zelnor::platform::launcher;
using zelnor::pc::CInstallerDownload;
using zelnor::pc::InstallerDownloadCallbacks;
using zelnor::testing::FakeHttpServer;
using Clock = std::chrono::steady_clock;

std::string Sha256(const std::string& bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  std::ostringstream out;
  // The two halves of a byte are printed apart so that a leading zero survives: 0x0a gives "0a",
  // where printing it whole would give "a". The shift and the mask also promote to int, which
  // keeps the stream from writing a raw character.
  for (unsigned char c : digest) out << std::hex << (c >> 4) << (c & 15);
  return out.str();
}

// A file that is missing or cannot be opened reads as an empty string, so a comparison with the
// expected content fails instead of throwing.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::string Body(size_t size) {
  std::string body(size, '\0');
  // The seed is fixed, so a size always gives the same bytes and a failing run can be repeated.
  // Each byte is taken from the top of the generator's state because the low bits of such a
  // generator repeat after a short cycle. Unsigned arithmetic wraps, as the recurrence needs.
  uint32_t x = 12345;
  for (char& c : body) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 24);
  }
  return body;
}

// What the download told its owner, in order.
struct Recorder {
  // Guards every field below, since the callbacks run on the download's worker thread. Tests read
  // the fields without it once Stop() has joined that thread.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<int> progress;
  int failed = 0;
  int complete = 0;
  Clock::time_point lastProgress{};
  Clock::time_point ended{};

  InstallerDownloadCallbacks Callbacks() {
    InstallerDownloadCallbacks cb;
    cb.progress = [this](int p) {
      std::lock_guard<std::mutex> lock(mu);
      progress.push_back(p);
      lastProgress = Clock::now();
      cv.notify_all();
    };
    cb.failed = [this] {
      std::lock_guard<std::mutex> lock(mu);
      ++failed;
      ended = Clock::now();
      cv.notify_all();
    };
    cb.complete = [this] {
      std::lock_guard<std::mutex> lock(mu);
      ++complete;
      ended = Clock::now();
      cv.notify_all();
    };
    return cb;
  }
  // Until the download ended (either way); false after a minute.
  bool WaitEnd(int ends = 1) {
    std::unique_lock<std::mutex> lock(mu);
    // The counts are never reset, so a second download on the same recorder is awaited with ends =
    // 2. The predicate also catches an end that came before this call.
    return cv.wait_for(lock, std::chrono::seconds(60), [&] { return failed + complete >= ends; });
  }
  bool WaitProgressAbove(int percent) {
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(60), [&] {
      // The whole history is searched, so a report that arrived before the wait began still
      // counts. A download that fails meanwhile does not end the wait, which then lasts the full
      // minute and returns false.
      for (int p : progress) {
        if (p > percent) return true;
      }
      return false;
    });
  }
};

// Gives each test an empty sandbox folder as TMPDIR, a simulated launcher and network, and a fake
// server without routes. The fixtures derived from this one are test suites of their own: each
// runs the suite setup again through the same static pointer, which is why the teardown resets it.
class InstallerDownload : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new FakeHttpServer();
    ASSERT_EQ(server_->Start(), 0);
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(server_, nullptr);
    ASSERT_TRUE(server_->Running());
    ASSERT_EQ(server_->ClearRoutes(), 0);
    // The counter keeps the folders of one run apart (dl0, dl1, ...). It starts at 0 in each
    // process, so a folder left by an earlier run can have the same name and is removed first.
    base_ = fs::path(std::getenv("ZELNOR_TEST_SANDBOX") ? std::getenv("ZELNOR_TEST_SANDBOX") : "/tmp") /
            ("dl" + std::to_string(counter_++));
    fs::remove_all(base_);
    fs::create_directories(base_);
    // Has to be set before a download starts, because the private folder is placed under it. The
    // next line repeats the naming rule of PrepareDownloadFolder: for uid 1000 the folder is
    // zelnor-update-1000 inside the sandbox.
    setenv("TMPDIR", base_.c_str(), 1);
    folder_ = base_ / ("zelnor-update-" + std::to_string(getuid()));
    launcher::UseSimLauncher();
    launcher::ClearSimOpened();
    launcher::SetSimResult(0);
    zelnor::platform::net::SetSimConnected(true);
    // The request log may still hold entries of earlier tests, so its present length is remembered
    // and Gets counts from there.
    requestsBefore_ = server_->Requests().value_or(std::vector<FakeHttpServer::Request>{}).size();
  }
  void TearDown() override {
    unsetenv("TMPDIR");
    // One of the folder tests takes the write permission off the sandbox; without it the entries
    // inside could not be deleted. The removal below takes an error code so that a failed cleanup
    // does not throw.
    fs::permissions(base_, fs::perms::owner_all, fs::perm_options::add);
    std::error_code ec;
    fs::remove_all(base_, ec);
  }
  // GETs of `path` since the test began.
  int Gets(const std::string& path) {
    auto all = server_->Requests();
    // An unreadable log must not look like "no requests": -1 matches none of the expected counts,
    // 0 included.
    if (!all) return -1;
    int n = 0;
    for (size_t i = requestsBefore_; i < all->size(); ++i) {
      // rfind with position 0 matches at the start only, so this is a prefix test: "/dl/a.exe?v=2"
      // counts for "/dl/a.exe", and "/dl/" counts whatever was asked for under it.
      if ((*all)[i].method == "GET" && (*all)[i].target.rfind(path, 0) == 0) ++n;
    }
    return n;
  }
  // A folder that was never made counts as empty, because a download refused early may not get as
  // far as creating it.
  bool FolderEmpty() { return !fs::exists(folder_) || fs::is_empty(folder_); }

  static FakeHttpServer* server_;
  static int counter_;
  fs::path base_, folder_;
  size_t requestsBefore_ = 0;
};
FakeHttpServer* InstallerDownload::server_ = nullptr;
int InstallerDownload::counter_ = 0;

TEST_F(InstallerDownload, WholeFileIsHandedToTheLauncherOnceUnchanged) {
  const std::string body = Body(300000);
  ASSERT_EQ(server_->AddRoute({.path = "/dl/setup.exe", .body = body}), 0);
  Recorder rec;
  CInstallerDownload dl(rec.Callbacks());
  ASSERT_TRUE(dl.Start(server_->Url("/dl/setup.exe")));
  ASSERT_TRUE(rec.WaitEnd());
  // The complete callback comes from the worker while that thread is still running. Joining it
  // here makes the unlocked reads of the recorder below well defined.
  dl.Stop();
  EXPECT_EQ(rec.complete, 1);
  EXPECT_EQ(rec.failed, 0);
  const std::string path = (folder_ / "setup.exe").string();
  EXPECT_EQ(launcher::SimOpened(), std::vector<std::string>{path});
  EXPECT_EQ(Sha256(ReadFile(path)), Sha256(body));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "never made executable";
  ASSERT_EQ(::stat(folder_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_FALSE(rec.progress.empty());
  EXPECT_EQ(rec.progress.front(), 0);
  EXPECT_EQ(rec.progress.back(), 100);
  // The reports may repeat a percentage but must not fall. Together with the two checks above,
  // this pins the run from 0 up to 100.
  EXPECT_TRUE(std::is_sorted(rec.progress.begin(), rec.progress.end()));
}

TEST_F(InstallerDownload, QueryAndFragmentAreNotPartOfTheName) {
  ASSERT_EQ(server_->AddRoute({.path = "/dl/a.exe", .body = "installer"}), 0);
  // The third address has a "/" inside its query. Taking the text after the last "/" before
  // dropping the query would give y.exe, so this case fixes the order of the two steps.
  for (const char* tail : {"/dl/a.exe?v=2", "/dl/a.exe#top", "/dl/a.exe?next=/x/y.exe"}) {
    SCOPED_TRACE(tail);
    // Each round expects a list of exactly one opened path, so the entry of the round before has
    // to go.
    launcher::ClearSimOpened();
    Recorder rec;
    CInstallerDownload dl(rec.Callbacks());
    ASSERT_TRUE(dl.Start(server_->Url(tail)));
    ASSERT_TRUE(rec.WaitEnd());
    dl.Stop();
    EXPECT_EQ(rec.complete, 1);
    EXPECT_EQ(launcher::SimOpened(), std::vector<std::string>{(folder_ / "a.exe").string()});
  }
}

struct FileNameCase {
  const char* location;
  const char* name;  // "" = refused
};

class InstallerFileNameTest : public ::testing::TestWithParam<FileNameCase> {};

TEST_P(InstallerFileNameTest, TailWithoutQueryChecked) {
  EXPECT_EQ(zelnor::pc::InstallerFileName(GetParam().location), GetParam().name);
}

INSTANTIATE_TEST_SUITE_P(
    Names, InstallerFileNameTest,
    ::testing::Values(FileNameCase{"https://h/dl/Setup_1.2.exe", "Setup_1.2.exe"},
                      FileNameCase{"https://h/dl/a.exe?v=2", "a.exe"},
                      FileNameCase{"https://h/dl/a.exe#x", "a.exe"},
                      FileNameCase{"https://h/dl/a%2E%2E.exe", "a%2E%2E.exe"},  // never decoded
                      FileNameCase{"a.exe", "a.exe"},                           // no "/": the whole
                      FileNameCase{"https://h/dl/..", ""}, FileNameCase{"https://h/dl/.", ""},
                      FileNameCase{"https://h/dl/", ""}, FileNameCase{"https://h/dl/?v=1", ""},
                      FileNameCase{"https://h/dl/..\\x.exe", ""}, FileNameCase{"https://h/dl/a\tb.exe", ""},
                      FileNameCase{"https://h/dl/a\x7f.exe", ""}, FileNameCase{"", ""}));

// Answers that must never reach the launcher; each fails at once (no watchdog) and leaves no
// file behind.
struct RefusedCase {
  const char* name;
  FakeHttpServer::Route route;
  const char* tail;  // requested address; the route's path when empty
  int gets;          // requests the download makes
};

class RefusedAnswer : public InstallerDownload, public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(RefusedAnswer, FailsWithoutLaunchOrFile) {
  const RefusedCase& c = GetParam();
  ASSERT_EQ(server_->AddRoute(c.route), 0);
  Recorder rec;
  // A watchdog far beyond the test: the failure comes from the download itself.
  CInstallerDownload dl(rec.Callbacks(), std::chrono::hours(1));
  // The result of Start is left unchecked because it differs between the cases: a refused name
  // makes it false at once, a refused answer is found later by the worker. Both must end in one
  // failed callback. A tail whose first character is the terminator stands for the route's own
  // path.
  dl.Start(server_->Url(*c.tail ? c.tail : c.route.path));
  ASSERT_TRUE(rec.WaitEnd());
  dl.Stop();
  EXPECT_EQ(rec.failed, 1);
  EXPECT_EQ(rec.complete, 0);
  EXPECT_TRUE(launcher::SimOpened().empty());
  EXPECT_TRUE(FolderEmpty());
  EXPECT_EQ(Gets("/dl/"), c.gets);
}

// The 404 and 500 answers carry a body and a length, so the status alone has to refuse them.
// LengthZero is a good status with an announced length below the one byte needed. The last three
// are refused by name, hence 0 requests.
INSTANTIATE_TEST_SUITE_P(
    Answers, RefusedAnswer,
    ::testing::Values(
        RefusedCase{"ChunkedHasNoLength", {.path = "/dl/c.exe", .body = Body(5000), .chunked = true}, "", 1},
        RefusedCase{"NotFoundWithLength", {.path = "/dl/n.exe", .status = 404, .body = "<html>gone</html>"}, "", 1},
        RefusedCase{"ServerError", {.path = "/dl/e.exe", .status = 500, .body = "oops"}, "", 1},
        RefusedCase{"LengthZero", {.path = "/dl/z.exe", .body = ""}, "", 1},
        RefusedCase{"DotDotName", {.path = "/dl/x.exe", .body = "x"}, "/dl/..", 0},
        RefusedCase{"EmptyName", {.path = "/dl/x.exe", .body = "x"}, "/dl/", 0},
        RefusedCase{"BackslashName", {.path = "/dl/x.exe", .body = "x"}, "/dl/..\\x.exe", 0}),

    [](const auto& info) { return std::string(info.param.name); });

// The standalone server's download goes where the user chose (no private folder, whatever the
// address's name), and is handed over from there.
TEST_F(InstallerDownload, ChosenDestinationGetsTheWholeFile) {
  const std::string body = Body(150000);
  ASSERT_EQ(server_->AddRoute({.path = "/dl/", .body = body}), 0);
  const std::string chosen = (base_ / "My Installer 2.0.15.exe").string();
  // An existing file at the chosen path must not stop the download, and the hash below shows that
  // none of its text is left.
  std::ofstream(chosen) << "an older file, replaced";
  Recorder rec;
  // The policy for a missing length must make no difference here, because this answer announces
  // its 150000 bytes.
  CInstallerDownload dl(rec.Callbacks(), CInstallerDownload::kWatchdogPeriod, zelnor::pc::UnknownLength::kFailAfterFirstBlock);
  ASSERT_TRUE(dl.Start(server_->Url("/dl/"), chosen));  // no file name in the address
  ASSERT_TRUE(rec.WaitEnd());
  dl.Stop();
  EXPECT_EQ(rec.complete, 1);
  EXPECT_EQ(dl.TargetPath(), chosen);
  EXPECT_EQ(launcher::SimOpened(), std::vector<std::string>{chosen});
  EXPECT_EQ(Sha256(ReadFile(chosen)), Sha256(body));
  // With a chosen destination the private folder is not even created.
  EXPECT_FALSE(fs::exists(folder_));
}

// An answer without a Content-Length: the tray program refuses it before writing; the server
// writes its first block (progress 0, never a division by the missing length) and then fails.
// Neither waits for the watchdog, and neither leaves a file.
struct UnknownLengthCase {
  const char* name;
  zelnor::pc::UnknownLength policy;
  size_t progressReports;  // the start's 0, and the first block's 0 for the server
};

class UnknownLengthAnswer : public InstallerDownload, public ::testing::WithParamInterface<UnknownLengthCase> {};

TEST_P(UnknownLengthAnswer, FailsWithoutLaunchOrFile) {
  const UnknownLengthCase& c = GetParam();
  ASSERT_EQ(server_->AddRoute({.path = "/dl/c.exe", .body = Body(300000), .chunked = true}), 0);
  const std::string chosen = (base_ / "chosen.exe").string();
  Recorder rec;
  // WaitEnd gives up after a minute, so with a watchdog of one hour a failure seen in time can
  // only come from the answer itself.
  CInstallerDownload dl(rec.Callbacks(), std::chrono::hours(1), c.policy);
  ASSERT_TRUE(dl.Start(server_->Url("/dl/c.exe"), chosen));
  ASSERT_TRUE(rec.WaitEnd());
  dl.Stop();
  EXPECT_EQ(rec.failed, 1);
  EXPECT_EQ(rec.complete, 0);
  // Parentheses matter here: they build a vector of progressReports zeros, {0} or {0, 0}. Braces
  // would build the two elements {2, 0}.
  EXPECT_EQ(rec.progress, std::vector<int>(c.progressReports, 0));
  EXPECT_TRUE(launcher::SimOpened().empty());
  EXPECT_FALSE(fs::exists(chosen));
}

INSTANTIATE_TEST_SUITE_P(Policies, UnknownLengthAnswer,
                         ::testing::Values(UnknownLengthCase{"Refused", zelnor::pc::UnknownLength::kRefuse, 1},
                                           UnknownLengthCase{"FirstBlockThenFail",
                                                             zelnor::pc::UnknownLength::kFailAfterFirstBlock, 2}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(InstallerDownload, NoNetworkNoRequest) {
  ASSERT_EQ(server_->AddRoute({.path = "/dl/a.exe", .body = "abc"}), 0);
  // Start still returns true, since the missing network is reported by the worker. The next test's
  // SetUp switches the simulated network on again.
  zelnor::platform::net::SetSimConnected(false);
  Recorder rec;
  CInstallerDownload dl(rec.Callbacks());
  ASSERT_TRUE(dl.Start(server_->Url("/dl/a.exe")));
  ASSERT_TRUE(rec.WaitEnd());
  dl.Stop();
  EXPECT_EQ(rec.failed, 1);
  EXPECT_EQ(Gets("/dl/"), 0);
  EXPECT_TRUE(launcher::SimOpened().empty());
}

TEST_F(InstallerDownload, FailedOpenOfTheLauncherFailsAndRemovesTheFile) {
  ASSERT_EQ(server_->AddRoute({.path = "/dl/a.exe", .body = "abc"}), 0);
  // The download itself succeeds here; the launcher's refusal comes after the whole file is on
  // disk. The file has to be removed even so.
  launcher::SetSimResult(-ENOENT);
  Recorder rec;
  CInstallerDownload dl(rec.Callbacks());
  ASSERT_TRUE(dl.Start(server_->Url("/dl/a.exe")));
  ASSERT_TRUE(rec.WaitEnd());
  dl.Stop();
  launcher::SetSimResult(0);
  EXPECT_EQ(rec.failed, 1);
  EXPECT_EQ(rec.complete, 0);
  EXPECT_TRUE(FolderEmpty());
}

// The private folder: anything but our own real folder is refused before a request is made.
enum class Plant { kFile, kSymlink, kOtherOwner, kUnwritableBase, kOpenMode };

// Runs one download against each kind of obstacle planted where the private folder belongs. The
// uid decides which of two cases can run: giving a folder away needs root, while root ignores the
// missing write permission. One of them is therefore skipped in any run.
class DownloadFolder : public InstallerDownload, public ::testing::WithParamInterface<Plant> {};

TEST_P(DownloadFolder, OnlyOurOwnPrivateFolder) {
  ASSERT_EQ(server_->AddRoute({.path = "/dl/a.exe", .body = "abc"}), 0);
  const fs::path elsewhere = base_ / "elsewhere";
  fs::create_directories(elsewhere);
  bool expectOk = false;
  switch (GetParam()) {
    case Plant::kFile:
      std::ofstream(folder_) << "x";
      break;
    case Plant::kSymlink:
      // The link leads to a real, writable folder of the same user, so a check that followed it
      // would find nothing wrong. That folder must still be empty at the end.
      fs::create_directory_symlink(elsewhere, folder_);
      break;
    case Plant::kOtherOwner:
      if (getuid() != 0) GTEST_SKIP() << "needs root to give a folder away";
      fs::create_directory(folder_);
      ASSERT_EQ(::chown(folder_.c_str(), 4242, 4242), 0);
      break;
    case Plant::kUnwritableBase:
      if (getuid() == 0) GTEST_SKIP() << "root writes anywhere";
      fs::permissions(base_, fs::perms::owner_read | fs::perms::owner_exec);
      break;
    case Plant::kOpenMode:
      fs::create_directory(folder_);
      fs::permissions(folder_, fs::perms::all);
      expectOk = true;  // ours: made private again
      break;
  }
  Recorder rec;
  CInstallerDownload dl(rec.Callbacks());
  // A refused folder has to show in the result of Start as well as in the failed callback, and
  // before any request goes out.
  EXPECT_EQ(dl.Start(server_->Url("/dl/a.exe")), expectOk);
  ASSERT_TRUE(rec.WaitEnd());
  dl.Stop();
  EXPECT_EQ(rec.failed, expectOk ? 0 : 1);
  EXPECT_EQ(Gets("/dl/"), expectOk ? 1 : 0);
  EXPECT_TRUE(fs::is_empty(elsewhere));
  if (expectOk) {
    struct stat st {};
    ASSERT_EQ(::stat(folder_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
  } else {
    EXPECT_TRUE(launcher::SimOpened().empty());
  }
}

INSTANTIATE_TEST_SUITE_P(Plants, DownloadFolder,
                         ::testing::Values(Plant::kFile, Plant::kSymlink, Plant::kOtherOwner, Plant::kUnwritableBase,
                                           Plant::kOpenMode));

TEST_F(InstallerDownload, LinkPlantedAtTheFileNameIsNotFollowed) {
  ASSERT_EQ(server_->AddRoute({.path = "/dl/a.exe", .body = "payload"}), 0);
  fs::create_directory(folder_);
  // The folder itself is in order, with mode 0700 and the right owner, so the download gets as far
  // as opening the file, and only that step can refuse the planted link.
  fs::permissions(folder_, fs::perms::owner_all);
  const fs::path victim = base_ / "victim";
  std::ofstream(victim) << "keep";
  fs::create_symlink(victim, folder_ / "a.exe");
  Recorder rec;
  CInstallerDownload dl(rec.Callbacks());
  ASSERT_TRUE(dl.Start(server_->Url("/dl/a.exe")));
  ASSERT_TRUE(rec.WaitEnd());
  dl.Stop();
  EXPECT_EQ(rec.failed, 1);
  EXPECT_EQ(ReadFile(victim.string()), "keep");
  EXPECT_TRUE(launcher::SimOpened().empty());
}

// A file that cannot be written whole (here: over the file-size limit) is never launched.
TEST_F(InstallerDownload, ShortWriteFails) {
  ASSERT_EQ(server_->AddRoute({.path = "/dl/big.exe", .body = Body(200000)}), 0);
  struct rlimit old {};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  struct sigaction ignore {}, previous {};
  // A write past the file-size limit raises SIGXFSZ, whose default action ends the process. When
  // the signal is ignored, the write fails with EFBIG instead, which is the error the download has
  // to handle.
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(sigaction(SIGXFSZ, &ignore, &previous), 0);
  struct rlimit small = old;
  // Only the soft limit is lowered, to 50000 of the 200000 bytes; the copied hard limit stays, so
  // the old value can be restored without privileges. The limit holds for the whole process, the
  // worker thread included.
  small.rlim_cur = 50000;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  Recorder rec;
  CInstallerDownload dl(rec.Callbacks());
  // The results are kept and asserted after the limit and the signal action are restored. An
  // ASSERT that fails returns at once and would leave both in force for the tests that follow.
  const bool started = dl.Start(server_->Url("/dl/big.exe"));
  const bool ended = rec.WaitEnd();
  dl.Stop();
  setrlimit(RLIMIT_FSIZE, &old);
  sigaction(SIGXFSZ, &previous, nullptr);
  ASSERT_TRUE(started);
  ASSERT_TRUE(ended);
  EXPECT_EQ(rec.failed, 1);
  EXPECT_EQ(rec.complete, 0);
  EXPECT_TRUE(launcher::SimOpened().empty());
  EXPECT_TRUE(FolderEmpty());
}

// A server that stops sending: the watchdog gives up between one and two periods after the
// last byte (plus libcurl's next progress call), and the partial file goes.
void ExpectStallFails(FakeHttpServer& server, const fs::path& folder, std::chrono::milliseconds period) {
  // 20000 of 100000 bytes arrive, so the last report lies strictly between 0 and 100.
  ASSERT_EQ(server.AddRoute({.path = "/dl/stall.exe", .body = Body(100000), .stallAfter = 20000}), 0);
  Recorder rec;
  CInstallerDownload dl(rec.Callbacks(), period);
  ASSERT_TRUE(dl.Start(server.Url("/dl/stall.exe")));
  ASSERT_TRUE(rec.WaitEnd());
  dl.Stop();
  EXPECT_EQ(rec.failed, 1);
  EXPECT_EQ(rec.complete, 0);
  ASSERT_GE(rec.progress.size(), 2u);
  EXPECT_GT(rec.progress.back(), 0);
  EXPECT_LT(rec.progress.back(), 100);
  const auto quiet = rec.ended - rec.lastProgress;
  // Example with a period of 1500 ms: a last byte at 200 ms still counts for the check at 1500,
  // and the one at 3000 finds nothing new, so the silence lasted 2800 ms. It cannot be shorter
  // than one period, and the three extra seconds allow for libcurl's next progress call.
  EXPECT_GE(quiet, period);
  EXPECT_LE(quiet, 2 * period + std::chrono::seconds(3));
  EXPECT_FALSE(fs::exists(folder / "stall.exe"));
  EXPECT_TRUE(launcher::SimOpened().empty());
}

// The period counts from the start, so it also has to cover connecting and the first block: on a
// busy machine 300 ms did not, and the download failed before any byte came.
TEST_F(InstallerDownload, StallFailsAfterTheWatchdog) {
  ExpectStallFails(*server_, folder_, std::chrono::milliseconds(1500));
}

TEST_F(InstallerDownload, StallFailsAfterTheWatchdogRealPeriod) {
  // With the real period of ten seconds the silence may last up to 23 seconds, still within the
  // minute that WaitEnd allows.
  ExpectStallFails(*server_, folder_, CInstallerDownload::kWatchdogPeriod);
}

TEST_F(InstallerDownload, CancelIsSilentAndRemovesTheFile) {
  ASSERT_EQ(server_->AddRoute({.path = "/dl/stall.exe", .body = Body(100000), .stallAfter = 20000}), 0);
  Recorder rec;
  CInstallerDownload dl(rec.Callbacks(), std::chrono::hours(1));
  ASSERT_TRUE(dl.Start(server_->Url("/dl/stall.exe")));
  // Waiting for a report above 0 makes sure that part of the file is on disk, so that the cancel
  // has something to remove. The server then sends nothing more, which leaves the download open
  // until Stop.
  ASSERT_TRUE(rec.WaitProgressAbove(0));
  ASSERT_TRUE(fs::exists(folder_ / "stall.exe"));
  dl.Stop();  // returns once libcurl's next progress call saw the flag
  EXPECT_FALSE(dl.Running());
  // Stop has joined both threads, so no late callback can change these counts after they are read.
  EXPECT_EQ(rec.failed, 0);
  EXPECT_EQ(rec.complete, 0);
  EXPECT_FALSE(fs::exists(folder_ / "stall.exe"));
  EXPECT_TRUE(launcher::SimOpened().empty());
}

TEST_F(InstallerDownload, RetryMakesASecondRequestWithProgressFromZero) {
  const std::string body = Body(100000);
  ASSERT_EQ(server_->AddRoute({.path = "/dl/r.exe", .body = body, .stallAfter = 50000}), 0);
  Recorder rec;
  // Long enough that the whole second download fits a busy machine's pauses.
  CInstallerDownload dl(rec.Callbacks(), std::chrono::milliseconds(1500));
  ASSERT_TRUE(dl.Start(server_->Url("/dl/r.exe")));
  ASSERT_TRUE(rec.WaitEnd());
  EXPECT_EQ(rec.failed, 1);
  size_t firstRun = 0;
  {
    // The failed callback has come, but its thread is joined only by the next Start, so the
    // recorder is still read under its lock.
    std::lock_guard<std::mutex> lock(rec.mu);
    firstRun = rec.progress.size();
  }
  // The same path now answers without a stall, so the second request can deliver the whole file.
  ASSERT_EQ(server_->AddRoute({.path = "/dl/r.exe", .body = body}), 0);
  ASSERT_TRUE(dl.Start(server_->Url("/dl/r.exe")));  // the same record, the thread joined first
  ASSERT_TRUE(rec.WaitEnd(2));
  dl.Stop();
  EXPECT_EQ(rec.complete, 1);
  EXPECT_EQ(Gets("/dl/r.exe"), 2);
  // Asks for at least two reports from the second run, which also keeps the index below in range.
  // If the first run left four entries, entry 4 is the second run's opening 0.
  ASSERT_GT(rec.progress.size(), firstRun + 1);
  EXPECT_EQ(rec.progress[firstRun], 0);
  EXPECT_EQ(rec.progress.back(), 100);
  // Checked from the second run's first entry, because the full list drops back to 0 where the
  // retry begins.
  EXPECT_TRUE(std::is_sorted(rec.progress.begin() + static_cast<long>(firstRun), rec.progress.end()));
  EXPECT_EQ(Sha256(ReadFile((folder_ / "r.exe").string())), Sha256(body));
}

}  // namespace
