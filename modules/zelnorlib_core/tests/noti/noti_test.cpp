// Notification delivery: order, one callback at a time on the notification thread, records
// that are dropped or discarded (and the extend-mode records they own), a callback that goes
// away or calls back into the core.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <ostream>
#include <thread>
#include <vector>

#include "core_log.h"
#include "zelnorcore.h"
#include "zelnorcore_noti.h"

#include "sanitizers.h"

#ifdef ZELNOR_TEST_ASAN
#include <sanitizer/lsan_interface.h>
// Set only in AddressSanitizer builds; without it ExpectNoLeak does nothing.
#define ZELNOR_TEST_LEAK_CHECK 1
#endif

namespace {

using namespace std::chrono_literals;

// What one callback received. extend is a copy, because Record frees the original, and stays zero
// for notifications without such a record.
struct Delivery {
  int32_t client;
  int32_t type;
  int32_t subtype;
  bool hadParam;
  GET_EXTEND_MODE extend;
  std::thread::id thread;
};

// What the tray program's handler would see. Deliveries wait while `hold` is set, so that a
// test can keep the notification thread inside a callback.
struct Receiver {
  std::mutex mutex;
  std::condition_variable cond;
  std::vector<Delivery> delivered;
  bool hold = false;
  // inside counts the callbacks running now; one that finds another inside sets overlapped, which
  // stays set until Reset.
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};

  // inside is left alone, since each Record takes back its own increment.
  void Reset() {
    std::lock_guard<std::mutex> lock(mutex);
    delivered.clear();
    hold = false;
    overlapped = false;
  }
  void Hold(bool on) {
    std::lock_guard<std::mutex> lock(mutex);
    hold = on;
    cond.notify_all();
  }
  // Record adds the delivery before it waits on hold, so this can return true while that callback
  // is still inside. It waits for at least n and gives up after 20 seconds.
  bool WaitCount(size_t n) {
    std::unique_lock<std::mutex> lock(mutex);
    return cond.wait_for(lock, 20s, [&] { return delivered.size() >= n; });
  }
  std::vector<Delivery> Delivered() {
    std::lock_guard<std::mutex> lock(mutex);
    return delivered;
  }
  std::vector<int32_t> Clients() {
    std::vector<int32_t> ids;
    for (const Delivery& d : Delivered()) ids.push_back(d.client);
    return ids;
  }
};
// The callback signature has no place for a context pointer, so deliveries reach the tests through
// this global, which SetUp resets.
Receiver receiver;

int Record(int32_t client, int32_t type, int32_t subtype, intptr_t param) {
  // fetch_add returns the value before the addition: 0 for a lone callback, 1 when another has not
  // left yet.
  if (receiver.inside.fetch_add(1) != 0) receiver.overlapped = true;
  Delivery d{client, type, subtype, param != 0, {}, std::this_thread::get_id()};
  if (type == ZELNOR_NOTI_TYPE_OPTION && param != 0) {
    std::memcpy(&d.extend, reinterpret_cast<void*>(param), sizeof d.extend);
    std::free(reinterpret_cast<void*>(param));  // the receiver owns it
  }
  {
    std::unique_lock<std::mutex> lock(receiver.mutex);
    receiver.delivered.push_back(d);
    // notify_all, because the test and a held callback may wait on the same condition. The wait
    // below gives up the mutex, so the test can read delivered while the callback is held.
    receiver.cond.notify_all();
    receiver.cond.wait(lock, [] { return !receiver.hold; });
  }
  std::this_thread::yield();  // widen the window for a second delivery to overlap
  receiver.inside.fetch_sub(1);
  return 0;
}

// As the tray program's shutdown does: the callback goes away under the queue's mutex.
int RecordThenUnregister(int32_t client, int32_t type, int32_t subtype, intptr_t param) {
  // With hold set this blocks, so the unregistration comes only after the test lets go.
  Record(client, type, subtype, param);
  ZelnorLibRegisterNotification(nullptr);
  return 0;
}

// Calls back into the core from the notification thread.
int RecordAndQueueNext(int32_t client, int32_t type, int32_t subtype, intptr_t param) {
  Record(client, type, subtype, param);
  // Started with client 1, this queues 2, then 3, and stops. Both calls run inside the callback,
  // so they would block if the core held a plain mutex they need while calling it.
  if (client < 3) {
    ZelnorLibRegisterNotification(RecordAndQueueNext);
    ZelnorCore_Notification_SendNoti(client + 1, ZELNOR_NOTI_TYPE_INITIALIZE, ZELNOR_NOTI_SUBTYPE_INITIALIZE_START);
  }
  return 0;
}

// The client number serves as a label by which the tests recognise a notification; no record goes
// with it.
int Send(int32_t client) {
  return ZelnorCore_Notification_SendNoti(client, ZELNOR_NOTI_TYPE_INITIALIZE, ZELNOR_NOTI_SUBTYPE_INITIALIZE_START);
}

// Allocated with malloc to match the std::free in Record. Ownership goes along with SendNoti, so a
// test must not free the record after queueing it.
GET_EXTEND_MODE* NewExtendMode(int32_t possible, int32_t cantUse, int32_t change, int32_t noVirtual) {
  auto* record = static_cast<GET_EXTEND_MODE*>(std::malloc(sizeof(GET_EXTEND_MODE)));
  *record = GET_EXTEND_MODE{possible, cantUse, change, noVirtual};
  return record;
}

bool QueueEmpty() {
  std::lock_guard<RankedMutex> lock(Global.NotiQueueMutex);
  return Global.NotiQueue.empty();
}

// An empty queue does not mean the last callback has returned: StoppedWhileDelivering sees it
// empty while Record is still held. A test that needs the delivery itself must wait on the
// receiver.
bool WaitQueueEmpty() {
  const auto end = std::chrono::steady_clock::now() + 20s;
  while (!QueueEmpty()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

void ExpectNoLeak() {
#ifdef ZELNOR_TEST_LEAK_CHECK
  // The recoverable check returns nonzero on a leak and lets the process go on, so a leak fails
  // this test instead of ending the run.
  EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0) << "an undelivered extend-mode record was not freed";
#endif
}

class Notifications : public ::testing::Test {
 protected:
  void SetUp() override {
    receiver.Reset();
    // Each test starts with no callback and registers its own, so it can also queue something
    // beforehand.
    ZelnorLibRegisterNotification(nullptr);
    ZelnorCore_Notification_ThreadStart();
  }
  void TearDown() override {
    // Released first: the stop waits for a callback in progress, and a test that failed with hold
    // set would otherwise hang here.
    receiver.Hold(false);
    ZelnorCore_Notification_ThreadStop();
    ZelnorLibRegisterNotification(nullptr);
  }
};

TEST_F(Notifications, ThreeThreadsAreDeliveredInQueueOrderOneAfterTheOther) {
  ZelnorLibRegisterNotification(Record);
  // Keep the thread inside the first callback while the three queue, one after another.
  receiver.Hold(true);
  ASSERT_EQ(Send(0), 0);
  ASSERT_TRUE(receiver.WaitCount(1));
  // Joining inside the loop lets the three threads send one at a time, which fixes the expected
  // order as 1, 2, 3 while each send still comes from a different thread.
  for (int32_t client = 1; client <= 3; ++client) std::thread([client] { EXPECT_EQ(Send(client), 0); }).join();
  receiver.Hold(false);

  ASSERT_TRUE(receiver.WaitCount(4));
  EXPECT_EQ(receiver.Clients(), (std::vector<int32_t>{0, 1, 2, 3}));
  EXPECT_FALSE(receiver.overlapped);
  // All deliveries must come from one thread, and not from the test's.
  for (const Delivery& d : receiver.Delivered()) {
    EXPECT_EQ(d.thread, receiver.Delivered()[0].thread);
    EXPECT_NE(d.thread, std::this_thread::get_id());
  }
}

TEST_F(Notifications, ConcurrentProducersKeepTheirOwnOrder) {
  ZelnorLibRegisterNotification(Record);
  constexpr int kProducers = 3, kEach = 100;
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p)
    producers.emplace_back([p] {
      // The client number carries producer and position: 2057 is number 57 of producer 2. kEach
      // must not exceed 1000, or the ranges would run into each other.
      for (int i = 0; i < kEach; ++i) EXPECT_EQ(Send(p * 1000 + i), 0);
    });
  for (auto& t : producers) t.join();

  ASSERT_TRUE(receiver.WaitCount(kProducers * kEach));
  // The next position expected from each producer. Producers may interleave freely, but a gap, a
  // repeat or a swap within one producer fails the comparison.
  int next[kProducers] = {};
  for (int32_t client : receiver.Clients()) {
    const int p = client / 1000;
    ASSERT_LT(p, kProducers);
    EXPECT_EQ(client % 1000, next[p]++) << "producer " << p;
  }
  EXPECT_FALSE(receiver.overlapped);
}

TEST_F(Notifications, QueuedBeforeRegistrationAreLoggedAndDropped) {
  core_log::Mark log;
  ASSERT_EQ(Send(7), 0);
  // Registering before the drop is logged could still let notification 7 be delivered.
  ASSERT_TRUE(log.WaitFor("Notification Error. Global.NotiCallback : "));
  EXPECT_TRUE(log.Has("ClientID: 7, Type: 0, SubType: 0"));

  ZelnorLibRegisterNotification(Record);
  ASSERT_EQ(Send(8), 0);
  ASSERT_TRUE(receiver.WaitCount(1));
  ASSERT_TRUE(WaitQueueEmpty());
  EXPECT_EQ(receiver.Clients(), (std::vector<int32_t>{8}));
}

TEST_F(Notifications, UnknownTypeIsDroppedAndTheNextDelivered) {
  ZelnorLibRegisterNotification(Record);
  core_log::Mark log;
  // Client 5 with type 7. The queue takes the raw pointer, so the test does not delete it.
  ASSERT_EQ(ZelnorCore_Notification_Add(new ZELNOR_NOTIFICATION{5, 7, 0, 0}), 0);
  ASSERT_EQ(Send(6), 0);
  ASSERT_TRUE(receiver.WaitCount(1));
  EXPECT_EQ(receiver.Clients(), (std::vector<int32_t>{6}));
  // No waiting is needed: 6 was queued behind 5, so its delivery means that 5 has already been
  // dealt with.
  EXPECT_TRUE(log.Has("Unknown ZELNOR_NOTI_TYPE : 7"));
}

TEST_F(Notifications, ExtendModeRecordPassesToTheReceiver) {
  ZelnorLibRegisterNotification(Record);
  // A null record is refused and queues nothing, which the count of one at the end confirms.
  EXPECT_EQ(ZelnorCore_Notification_SendNoti(nullptr), -1);
  // Alternating values, so that two neighbouring fields swapped on the way would show.
  ASSERT_EQ(ZelnorCore_Notification_SendNoti(NewExtendMode(1, 0, 1, 0)), 0);
  ASSERT_TRUE(receiver.WaitCount(1));
  const Delivery d = receiver.Delivered()[0];
  EXPECT_EQ(d.client, 0);
  EXPECT_EQ(d.type, ZELNOR_NOTI_TYPE_OPTION);
  EXPECT_EQ(d.subtype, ZELNOR_NOTI_SUBTYPE_OPTION_CHANGED_VIRTUALEXTEND);
  ASSERT_TRUE(d.hadParam);
  EXPECT_EQ(d.extend.bPossibleVExtDisplay, 1);
  EXPECT_EQ(d.extend.bCantUseVddm, 0);
  EXPECT_EQ(d.extend.bChangeToVddm, 1);
  EXPECT_EQ(d.extend.bNoExistVirtualDisplay, 0);
  EXPECT_EQ(receiver.Delivered().size(), 1u);
}

// An extend-mode record that never reaches the receiver is freed with its notification.
enum class NotDelivered { NoCallback, StoppedWhileDelivering, QueuedWhileNoThreadRuns };

// Also used as the test name suffix, where GoogleTest accepts only letters, digits and
// underscores.
const char* Name(NotDelivered c) {
  switch (c) {
    case NotDelivered::NoCallback: return "NoCallback";
    case NotDelivered::StoppedWhileDelivering: return "StoppedWhileDelivering";
    case NotDelivered::QueuedWhileNoThreadRuns: return "QueuedWhileNoThreadRuns";
  }
  return "Unknown";
}
// GoogleTest finds this through the enum's namespace, so it must stay in the same one; failures
// then print the case name instead of raw bytes.
void PrintTo(NotDelivered c, std::ostream* os) { *os << Name(c); }

class UndeliveredExtendMode : public Notifications, public ::testing::WithParamInterface<NotDelivered> {};

TEST_P(UndeliveredExtendMode, IsFreedAndNeverDelivered) {
  core_log::Mark log;
  switch (GetParam()) {
    case NotDelivered::NoCallback:
      ASSERT_EQ(ZelnorCore_Notification_SendNoti(NewExtendMode(1, 1, 1, 1)), 0);
      ASSERT_TRUE(log.WaitFor("Notification Error. Global.NotiCallback : "));
      ASSERT_TRUE(WaitQueueEmpty());
      break;
    case NotDelivered::StoppedWhileDelivering: {
      ZelnorLibRegisterNotification(Record);
      // Notification 1 keeps the thread busy, so the record and notification 2 are still queued
      // when the stop comes.
      receiver.Hold(true);
      ASSERT_EQ(Send(1), 0);
      ASSERT_TRUE(receiver.WaitCount(1));
      ASSERT_EQ(ZelnorCore_Notification_SendNoti(NewExtendMode(1, 1, 1, 1)), 0);
      ASSERT_EQ(Send(2), 0);
      // The stop discards the queue at once, then waits for the callback in progress.
      std::thread stopper([] { ZelnorCore_Notification_ThreadStop(); });
      // The stop runs on its own thread because it blocks until the callback is let go. Releasing
      // only once the queue is empty rules out that the thread picks up the record or notification
      // 2 afterwards.
      ASSERT_TRUE(WaitQueueEmpty());
      receiver.Hold(false);
      stopper.join();
      EXPECT_EQ(receiver.Clients(), (std::vector<int32_t>{1}));
      break;
    }
    case NotDelivered::QueuedWhileNoThreadRuns:
      ZelnorLibRegisterNotification(Record);
      // Ends the thread that SetUp started, so the record below stays in the queue with nothing to
      // take it.
      ZelnorCore_Notification_ThreadStop();
      ASSERT_EQ(ZelnorCore_Notification_SendNoti(NewExtendMode(1, 1, 1, 1)), 0);
      // The next start-up's stop clears what an old session left behind.
      ZelnorCore_Notification_ThreadStop();
      ZelnorCore_Notification_ThreadStart();
      ASSERT_EQ(Send(3), 0);
      ASSERT_TRUE(receiver.WaitCount(1));
      // Notification 3 alone shows both that the new thread works and that the old record did not
      // come ahead of it.
      EXPECT_EQ(receiver.Clients(), (std::vector<int32_t>{3}));
      break;
  }
  EXPECT_TRUE(QueueEmpty());
  for (const Delivery& d : receiver.Delivered()) EXPECT_NE(d.type, ZELNOR_NOTI_TYPE_OPTION);
  ExpectNoLeak();
}

INSTANTIATE_TEST_SUITE_P(Cases, UndeliveredExtendMode,
                         ::testing::Values(NotDelivered::NoCallback, NotDelivered::StoppedWhileDelivering,
                                           NotDelivered::QueuedWhileNoThreadRuns),
                         [](const ::testing::TestParamInfo<NotDelivered>& info) { return Name(info.param); });

TEST_F(Notifications, CallbackThatUnregistersItselfGetsNoMore) {
  ZelnorLibRegisterNotification(RecordThenUnregister);
  core_log::Mark log;
  // Holds the first callback before it unregisters, so 2 and 3 are queued while it is still
  // registered.
  receiver.Hold(true);
  ASSERT_EQ(Send(1), 0);
  ASSERT_TRUE(receiver.WaitCount(1));
  ASSERT_EQ(Send(2), 0);
  ASSERT_EQ(Send(3), 0);
  receiver.Hold(false);
  ASSERT_TRUE(log.WaitFor("ClientID: 3, Type: 0"));
  EXPECT_EQ(receiver.Clients(), (std::vector<int32_t>{1}));
  // One line each for 2 and 3, which found no callback. Waiting for the line of 3 above makes this
  // count final.
  EXPECT_EQ(log.Count("Notification Error. Global.NotiCallback : "), 2u);
}

// Shutdown clears the callback while the thread delivers: a callback read once is either
// called or not, never a null pointer.
TEST_F(Notifications, CallbackClearedConcurrentlyIsNeverCalledAsNull) {
  std::atomic<bool> stop{false};
  std::thread toggler([&] {
    while (!stop) {
      ZelnorLibRegisterNotification(Record);
      ZelnorLibRegisterNotification(nullptr);
    }
  });
  constexpr int kSent = 500;
  for (int i = 0; i < kSent; ++i) ASSERT_EQ(Send(i), 0);
  ASSERT_TRUE(WaitQueueEmpty());
  stop = true;
  toggler.join();

  // The toggling thread has been joined, so this registration stays. The loop sent 0 to 499, which
  // makes -5 an unmistakable end marker.
  ZelnorLibRegisterNotification(Record);
  ASSERT_EQ(Send(-5), 0);
  ASSERT_TRUE(WaitQueueEmpty());
  const auto end = std::chrono::steady_clock::now() + 20s;
  // An empty queue may still leave the last callback to run, so the marker itself is awaited.
  while (receiver.Clients().empty() || receiver.Clients().back() != -5) {
    ASSERT_LT(std::chrono::steady_clock::now(), end) << "the last notification was not delivered";
    std::this_thread::sleep_for(1ms);
  }
  // How many got through depends on timing: anything from the marker alone to all 501, so only the
  // upper limit is checked.
  EXPECT_LE(receiver.Delivered().size(), static_cast<size_t>(kSent + 1));
  EXPECT_FALSE(receiver.overlapped);
}

TEST_F(Notifications, CallbackMayCallBackIntoTheCore) {
  ZelnorLibRegisterNotification(RecordAndQueueNext);
  ASSERT_EQ(Send(1), 0);
  ASSERT_TRUE(receiver.WaitCount(3)) << "a callback that queues a notification blocked the thread";
  EXPECT_EQ(receiver.Clients(), (std::vector<int32_t>{1, 2, 3}));
}

}  // namespace
