// Named mappings and events, on both backends, between threads and between processes.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "shm/shm.h"

namespace zelnor::platform {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Checks that both backends keep the same contract, then checks the POSIX one between real
// processes. ShmBackends runs each of its tests once per BackendCase, with the creator and the
// opener in one process. ShmProcesses forks children to cover what a single process cannot show:
// an exchange of data and events, and the cleanup after a creator that died. Its last test changes
// the prefix in the environment to separate objects of the same name.
struct BackendCase {
  const char* name;
  std::unique_ptr<SharedObjects> (*make)();
};

class ShmBackends : public ::testing::TestWithParam<BackendCase> {
 protected:
  // Built anew for each test from the factory in its parameter. The simulated backend's names are
  // still global to the process, so a test frees its names by closing its handles.
  std::unique_ptr<SharedObjects> objects_ = GetParam().make();
};

TEST_P(ShmBackends, MappingIsSharedBetweenCreatorAndOpener) {
  uint32_t err = 0;
  auto created = objects_->CreateMapping("RoundTrip", 4096, &err);
  ASSERT_TRUE(created) << err;
  auto creatorView = created->Map(0, &err);
  ASSERT_TRUE(creatorView);
  EXPECT_EQ(creatorView->Size(), 4096u);
  for (size_t i = 0; i < 4096; ++i) EXPECT_EQ(creatorView->Data()[i], 0) << "fresh objects are zeroed";

  auto opened = objects_->OpenMapping("RoundTrip", &err);
  ASSERT_TRUE(opened) << err;
  EXPECT_EQ(opened->Size(), 4096u);
  auto openerView = opened->Map(20, &err);
  ASSERT_TRUE(openerView);
  // The 8 bytes are seven letters and the terminating zero. The reply goes in at offset 8 and
  // takes 7 bytes, so both fit in the opener's 20-byte view.
  std::memcpy(creatorView->Data(), "request", 8);
  EXPECT_STREQ(reinterpret_cast<const char*>(openerView->Data()), "request");
  std::memcpy(openerView->Data() + 8, "answer", 7);
  EXPECT_STREQ(reinterpret_cast<const char*>(creatorView->Data() + 8), "answer");

  // A view larger than the object is refused, not mapped past its end.
  err = 0;
  EXPECT_FALSE(opened->Map(4097, &err));
  EXPECT_EQ(err, kShmErrorAccessDenied);

  // Once the creator closes, the name is gone; views already made stay readable.
  created.reset();
  err = 0;
  EXPECT_FALSE(objects_->OpenMapping("RoundTrip", &err));
  EXPECT_EQ(err, kErrorFileNotFound);
  EXPECT_STREQ(reinterpret_cast<const char*>(openerView->Data()), "request");
}

struct BadOpen {
  const char* what;
  // A std::string rather than a pointer, because the overlong name is built at run time.
  std::string name;
  uint32_t error;
};

TEST_P(ShmBackends, OpensThatFailSayWhy) {
  const BadOpen cases[] = {
      {"missing", "NXVDRSVC_NOT_THERE", kErrorFileNotFound},
      {"empty name", "", kErrorInvalidName},
      {"slash", "a/b", kErrorInvalidName},
      {"too long", std::string(201, 'x'), kErrorInvalidName},
  };
  for (const BadOpen& c : cases) {
    // Cleared before each open, so a code left by the previous one cannot satisfy the check.
    uint32_t err = 0;
    EXPECT_FALSE(objects_->OpenMapping(c.name, &err)) << c.what;
    EXPECT_EQ(err, c.error) << c.what;
    err = 0;
    EXPECT_FALSE(objects_->OpenEvent(c.name, &err)) << c.what;
    EXPECT_EQ(err, c.error) << c.what;
  }
}

TEST_P(ShmBackends, NameHeldByALiveCreatorIsNotCreatedTwice) {
  uint32_t err = 0;
  auto first = objects_->CreateMapping("Twice", 64, &err);
  ASSERT_TRUE(first);
  // On the POSIX backend this call goes through all its retries before it gives up, so it takes at
  // least 0.2 s.
  EXPECT_FALSE(objects_->CreateMapping("Twice", 64, &err));
  EXPECT_EQ(err, kErrorAlreadyExists);
  auto ev = objects_->CreateEvent("Twice", &err);
  ASSERT_TRUE(ev) << "events and mappings have names of their own";
  EXPECT_FALSE(objects_->CreateEvent("Twice", &err));
  first.reset();
  // The handle returned here is a temporary, so the name is released again right away.
  EXPECT_TRUE(objects_->CreateMapping("Twice", 64, &err)) << "free again once closed";
}

TEST_P(ShmBackends, EventIsAutoResetAndDoesNotCount) {
  uint32_t err = 0;
  auto created = objects_->CreateEvent("Ev", &err);
  ASSERT_TRUE(created) << err;
  auto opened = objects_->OpenEvent("Ev", &err);
  ASSERT_TRUE(opened) << err;

  // A timeout of 0 polls the state without blocking.
  EXPECT_EQ(opened->Wait(0, &err), ShmWait::Timeout) << "not set when created";
  ASSERT_TRUE(created->Set(&err));
  ASSERT_TRUE(created->Set(&err));
  EXPECT_EQ(opened->Wait(1000, &err), ShmWait::Signaled);
  // Two sets before the wait are one: the next wait runs out its time.
  const auto start = Clock::now();
  EXPECT_EQ(opened->Wait(150, &err), ShmWait::Timeout);
  // Only the lower bound is checked: a loaded machine may return late, but an early return would
  // mean that the second set had been counted.
  EXPECT_GE(Clock::now() - start, 150ms);

  ASSERT_TRUE(opened->Set(&err));
  // The opener sets and the creator resets, which shows that both handles act on one state.
  ASSERT_TRUE(created->Reset(&err));
  EXPECT_EQ(created->Wait(0, &err), ShmWait::Timeout) << "reset clears a pending set";
}

TEST_P(ShmBackends, WaiterWakesWhenAnotherThreadSets) {
  uint32_t err = 0;
  auto created = objects_->CreateEvent("Wake", &err);
  auto opened = objects_->OpenEvent("Wake", &err);
  ASSERT_TRUE(created && opened);
  // -1 means still waiting; done() counts the entries that have changed.
  std::atomic<int> results[2] = {-1, -1};
  // The null lastError also checks that a wait works without a place for the error code.
  std::thread limited([&] { results[0] = static_cast<int>(opened->Wait(60000, nullptr)); });
  std::thread unlimited([&] { results[1] = static_cast<int>(opened->Wait(kShmInfinite, nullptr)); });
  // Each set releases exactly one waiter.
  ASSERT_TRUE(created->Set(&err));
  const auto deadline = Clock::now() + 30s;
  auto done = [&] { return (results[0] >= 0) + (results[1] >= 0); };
  while (done() < 1 && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
  // Sent only after one waiter has returned or the 30 s have run out. Two sets in a row could
  // merge into one, and the unlimited waiter might then never wake and the join would hang.
  ASSERT_TRUE(created->Set(&err));
  limited.join();
  unlimited.join();
  EXPECT_EQ(results[0], 0);
  EXPECT_EQ(results[1], 0);
}

// The last argument names each instance after its backend, so a failure shows whether posix or sim
// broke.
INSTANTIATE_TEST_SUITE_P(Backends, ShmBackends,
                         ::testing::Values(BackendCase{"posix", &CreatePosixSharedObjects},
                                           BackendCase{"sim", &CreateSimSharedObjects}),
                         [](const auto& info) { return std::string(info.param.name); });

// The real backend across processes.
class ShmProcesses : public ::testing::Test {
 protected:
  // Runs fn in a child process; its exit status.
  template <class Fn>
  static int InChild(Fn fn) {
    pid_t pid = fork();
    // _exit ends the child without running the destructors of objects copied from the parent, or
    // the test framework's own exit code.
    if (pid == 0) _exit(fn());
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
    // A child killed by a signal gives 128 plus its number, so signal 9 comes back as 137, apart
    // from the small codes the tests return. -1 above means that fork or waitpid failed.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  std::unique_ptr<SharedObjects> objects_ = CreatePosixSharedObjects();
};

TEST_F(ShmProcesses, RequestAndAnswerThroughTheObjects) {
  uint32_t err = 0;
  // All four objects are created before the fork, so the child can open them at once without
  // retrying.
  auto setting = objects_->CreateMapping("XSetting", 20, &err);
  auto buf = objects_->CreateMapping("XBuf", 1 << 20, &err);
  auto start = objects_->CreateEvent("XStart", &err);
  auto end = objects_->CreateEvent("XEnd", &err);
  ASSERT_TRUE(setting && buf && start && end);

  // The child plays the requester, as the core does: it opens everything, asks, checks.
  pid_t child = fork();
  if (child == 0) {
    auto objs = CreatePosixSharedObjects();
    uint32_t e = 0;
    auto s = objs->OpenMapping("XSetting", &e);
    auto b = objs->OpenMapping("XBuf", &e);
    auto st = objs->OpenEvent("XStart", &e);
    auto en = objs->OpenEvent("XEnd", &e);
    // Each failing step has its own exit code, 10 to 14, which the parent's last check prints,
    // since a failed expectation in the child would go unnoticed.
    if (!s || !b || !st || !en) _exit(10);
    auto sv = s->Map(20, &e);
    auto bv = b->Map(1 << 20, &e);
    if (!sv || !bv) _exit(11);
    // Five 32-bit values fill the 20-byte mapping exactly. The last three multiply to 100 * 50 * 4
    // = 20000, the number of bytes the parent writes back.
    const int32_t req[5] = {3, 4, 100, 50, 4};
    std::memcpy(sv->Data(), req, sizeof(req));
    // Set only after the request is in place, because the parent reads it as soon as its wait
    // returns.
    if (!st->Set(&e)) _exit(12);
    if (en->Wait(30000, &e) != ShmWait::Signaled) _exit(13);
    for (size_t i = 0; i < 100 * 50 * 4; ++i) {
      // The pattern is cut to a byte: index 36 gives 255, and index 37 gives 262, stored as 6.
      // Neighbouring bytes differ, so shifted or unwritten data shows up.
      if (bv->Data()[i] != static_cast<uint8_t>(i * 7 + 3)) _exit(14);
    }
    _exit(0);
  }
  ASSERT_GT(child, 0);
  auto sv = setting->Map(20, &err);
  auto bv = buf->Map(0, &err);
  ASSERT_TRUE(sv && bv);
  ASSERT_EQ(start->Wait(30000, &err), ShmWait::Signaled);
  int32_t req[5];
  std::memcpy(req, sv->Data(), sizeof(req));
  EXPECT_EQ(req[0], 3);
  EXPECT_EQ(req[1], 4);
  const size_t n = static_cast<size_t>(req[2]) * req[3] * req[4];
  // Must hold before the loop below, which writes n bytes into a 1048576-byte mapping.
  ASSERT_EQ(n, 100u * 50 * 4);
  for (size_t i = 0; i < n; ++i) bv->Data()[i] = static_cast<uint8_t>(i * 7 + 3);
  ASSERT_TRUE(end->Set(&err));
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(ShmProcesses, ObjectsOfACreatorThatDiedAreGoneAndCanBeMadeAgain) {
  // The child creates and dies without closing anything, as a killed service would.
  ASSERT_EQ(InChild([] {
              auto objs = CreatePosixSharedObjects();
              uint32_t e = 0;
              // release() gives up ownership, so the handle's destructor never runs and the name
              // stays behind. The kernel still drops the lock when the process ends.
              auto m = objs->CreateMapping("Orphan", 64, &e).release();
              auto ev = objs->CreateEvent("Orphan", &e).release();
              if (!m || !ev) return 1;
              auto v = m->Map(0, &e).release();
              std::memcpy(v->Data(), "old", 4);
              return 0;
            }),
            0);
  uint32_t err = 0;
  // The object still exists with its size of 64, but its lock is free, so it counts as missing.
  EXPECT_FALSE(objects_->OpenMapping("Orphan", &err));
  EXPECT_EQ(err, kErrorFileNotFound);
  EXPECT_FALSE(objects_->OpenEvent("Orphan", &err));
  EXPECT_EQ(err, kErrorFileNotFound);

  auto again = objects_->CreateMapping("Orphan", 64, &err);
  ASSERT_TRUE(again) << err;
  auto v = again->Map(0, &err);
  // The dead creator left 'o' in this byte, so 0 shows that the old object was replaced and not
  // reused.
  EXPECT_EQ(v->Data()[0], 0) << "a new object, not the dead one's";
  EXPECT_TRUE(objects_->CreateEvent("Orphan", &err));
}

TEST_F(ShmProcesses, PrefixKeepsSessionsApart) {
  uint32_t err = 0;
  setenv("ZELNOR_SHM_PREFIX", "zelnor-test-a", 1);
  auto mineA = objects_->CreateMapping("Session", 64, &err);
  ASSERT_TRUE(mineA);
  // Takes effect at once, because the prefix is read again for each create or open.
  setenv("ZELNOR_SHM_PREFIX", "zelnor-test-b", 1);
  EXPECT_FALSE(objects_->OpenMapping("Session", &err));
  EXPECT_EQ(err, kErrorFileNotFound);
  auto mineB = objects_->CreateMapping("Session", 64, &err);
  EXPECT_TRUE(mineB) << "the same name under another prefix is another object";
  setenv("ZELNOR_SHM_PREFIX", "bad/prefix", 1);
  EXPECT_EQ(ShmPrefix(), "");
  // An empty prefix makes the open fail before any object is looked up.
  EXPECT_FALSE(objects_->OpenMapping("Session", &err));
  // Closed while the prefix is unusable: the handle removes the full name it stored at creation
  // and does not build it again.
  mineB.reset();
  setenv("ZELNOR_SHM_PREFIX", "zelnor-test-a", 1);
  mineA.reset();  // removes its name under its own prefix
  unsetenv("ZELNOR_SHM_PREFIX");
  // With the variable unset, a default prefix containing "zelnor-" applies.
  EXPECT_NE(ShmPrefix().find("zelnor-"), std::string::npos);
}

}  // namespace
}  // namespace zelnor::platform
