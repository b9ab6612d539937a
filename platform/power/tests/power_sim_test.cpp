// The simulated source (ZELNOR_POWER=sim in this binary's environment).
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <future>
#include <thread>

#include "event_log.h"
#include "power/power.h"

namespace zelnor::platform::power {
namespace {

using E = PowerEvent;

// The simulated source accepts Inject as a call but has not been started, so it answers -ESRCH;
// the logind source refuses the call itself. The two codes tell the kinds apart without starting
// either.
TEST(PowerSim, CreatePicksTheSimulation) {
  auto source = Create();
  EXPECT_EQ(source->Inject(E::Suspend), -ESRCH);  // a real source would say kPowerErrNotSim
  EXPECT_EQ(CreateLogind()->Inject(E::Suspend), kPowerErrNotSim);
}

TEST(PowerSim, InjectedEventsArriveInOrderOnTheSourcesThread) {
  auto source = Create();
  EventLog log;
  std::thread::id caller = std::this_thread::get_id();
  // Atomic because the handler sets it from the source's thread while the test reads it here.
  std::atomic<bool> onCaller{false};
  ASSERT_EQ(source->Start(log.Callback([&](E) {
    if (std::this_thread::get_id() == caller) onCaller = true;
  })), 0);
  // Ten events go in with LogOff doubled at the end. Dropping one LogOff leaves nine expected, and
  // the Resume added below makes ten again.
  std::vector<E> sent = {E::SessionInactive, E::Suspend,       E::Resume,   E::SessionActive,
                         E::SessionLock,     E::SessionUnlock, E::Shutdown, E::ShutdownCancelled,
                         E::LogOff,          E::LogOff};
  for (E e : sent) ASSERT_EQ(source->Inject(e), 0);
  // The session closes once: the second LogOff is the same one told again.
  sent.pop_back();
  // A marker behind the duplicate: events arrive in order, so once this Resume is logged, a second
  // LogOff would already stand before it and spoil the comparison. Waiting for nine events alone
  // could miss a late duplicate.
  ASSERT_EQ(source->Inject(E::Resume), 0);
  sent.push_back(E::Resume);
  EXPECT_EQ(log.WaitFor(sent.size()), sent);
  EXPECT_FALSE(onCaller);
  EXPECT_TRUE(source->SessionWatched());
  EXPECT_EQ(source->Stop(), 0);
  EXPECT_EQ(source->Inject(E::Suspend), -ESRCH);
  EXPECT_FALSE(source->SessionWatched());
}

TEST(PowerSim, LockFollowsSuspendAndResume) {
  auto source = Create();
  // -1 means the handler never saw the event, so the later check for 1 fails on a missed event as
  // well as on a lock that was not held.
  std::atomic<int> heldDuringSuspend{-1};
  std::atomic<int> heldDuringResume{-1};
  EventLog log;
  ASSERT_EQ(source->Start(log.Callback([&](E e) {
    if (e == E::Suspend) heldDuringSuspend = source->InhibitorHeld();
    if (e == E::Resume) heldDuringResume = source->InhibitorHeld();
  })), 0);
  EXPECT_TRUE(source->InhibitorHeld());
  ASSERT_EQ(source->Inject(E::Suspend), 0);
  log.WaitFor(1);
  // The event is logged from within the callback, but the lock goes only after the callback has
  // returned. WaitFor can therefore come back while the lock is still held, so this polls.
  EXPECT_TRUE(Eventually([&] { return !source->InhibitorHeld(); }));
  EXPECT_EQ(heldDuringSuspend.load(), 1);
  ASSERT_EQ(source->Inject(E::Resume), 0);
  log.WaitFor(2);
  EXPECT_EQ(heldDuringResume.load(), 1);
  // No polling here: the lock is taken again before the Resume handler runs.
  EXPECT_TRUE(source->InhibitorHeld());
  source->Stop();
  EXPECT_FALSE(source->InhibitorHeld());
}

TEST(PowerSim, ShutdownLockWaitsForTheExit) {
  auto source = Create();
  std::atomic<int> heldDuringShutdown{-1};
  std::atomic<int> heldDuringCancel{-1};
  EventLog log;
  ASSERT_EQ(source->Start(log.Callback([&](E e) {
    if (e == E::Shutdown) heldDuringShutdown = source->InhibitorHeld(Inhibitor::Shutdown);
    if (e == E::ShutdownCancelled) heldDuringCancel = source->InhibitorHeld(Inhibitor::Shutdown);
  })), 0);
  EXPECT_TRUE(source->InhibitorHeld(Inhibitor::Shutdown));
  ASSERT_EQ(source->Inject(E::Shutdown), 0);
  ASSERT_EQ(source->Inject(E::SessionLock), 0);  // the Shutdown handler has returned once this is in
  log.WaitFor(2);
  EXPECT_EQ(heldDuringShutdown.load(), 1);
  // Unlike the sleep lock after Suspend, this lock outlasts its handler and stays until
  // ShutdownHandled, which leaves the sleep lock alone.
  EXPECT_TRUE(source->InhibitorHeld(Inhibitor::Shutdown));
  EXPECT_TRUE(source->InhibitorHeld(Inhibitor::Sleep));
  source->ShutdownHandled();
  EXPECT_FALSE(source->InhibitorHeld(Inhibitor::Shutdown));
  EXPECT_TRUE(source->InhibitorHeld(Inhibitor::Sleep));
  ASSERT_EQ(source->Inject(E::ShutdownCancelled), 0);
  log.WaitFor(3);
  EXPECT_EQ(heldDuringCancel.load(), 1);
  EXPECT_TRUE(source->InhibitorHeld(Inhibitor::Shutdown));
  // This Shutdown is never followed by ShutdownHandled, so the Stop below must give up a lock that
  // is still waiting for the exit.
  ASSERT_EQ(source->Inject(E::Shutdown), 0);
  log.WaitFor(4);
  EXPECT_EQ(source->Stop(), 0);
  EXPECT_FALSE(source->InhibitorHeld(Inhibitor::Shutdown));
  EXPECT_FALSE(source->InhibitorHeld(Inhibitor::Sleep));
  source->ShutdownHandled();  // harmless when stopped
  // A new Start logs off again and holds both locks.
  ASSERT_EQ(source->Start(log.Callback()), 0);
  EXPECT_TRUE(source->InhibitorHeld(Inhibitor::Shutdown));
  ASSERT_EQ(source->Inject(E::LogOff), 0);
  // The log runs on across the restart: Shutdown, SessionLock, ShutdownCancelled and Shutdown came
  // before, so LogOff is the fifth.
  EXPECT_EQ(log.WaitFor(5).back(), E::LogOff);
}

TEST(PowerSim, StopWaitsForARunningHandlerAndRefusesFromIt) {
  auto source = Create();
  Gate gate;
  std::promise<int> fromCallback;
  std::atomic<bool> handlerDone{false};
  EventLog log;
  ASSERT_EQ(source->Start(log.Callback([&](E) {
    fromCallback.set_value(source->Stop());
    gate.Wait();
    handlerDone = true;
  })), 0);
  // Refused without replacing the first callback, which still has to fulfil the promise below.
  EXPECT_EQ(source->Start(log.Callback()), kPowerErrStarted);
  ASSERT_EQ(source->Inject(E::Suspend), 0);
  auto f = fromCallback.get_future();
  // The promise is set just before the handler waits at the gate, so from here on the handler is
  // known to be running and cannot finish until Open.
  ASSERT_EQ(f.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(f.get(), kPowerErrFromCallback);
  std::atomic<bool> doneWhenStopped{false};
  std::thread stopper([&] {
    source->Stop();
    // Read right after Stop returns, on the same thread: a Stop that did not wait could leave
    // false here. Reading handlerDone after the join would prove less, as the handler might have
    // finished in between.
    doneWhenStopped = handlerDone.load();
  });
  gate.Open();
  stopper.join();
  EXPECT_TRUE(doneWhenStopped);
  EXPECT_EQ(log.Events(), std::vector<E>{E::Suspend});
  // Stopping a stopped source is no error.
  EXPECT_EQ(source->Stop(), 0);
}

TEST(PowerSim, EventNames) {
  struct Case {
    E event;
    const char* name;
  } cases[] = {{E::Suspend, "Suspend"},
               {E::Resume, "Resume"},
               {E::SessionActive, "SessionActive"},
               {E::SessionInactive, "SessionInactive"},
               {E::SessionLock, "SessionLock"},
               {E::SessionUnlock, "SessionUnlock"},
               {E::LogOff, "LogOff"},
               {E::Shutdown, "Shutdown"},
               {E::ShutdownCancelled, "ShutdownCancelled"}};
  for (const Case& c : cases) EXPECT_STREQ(EventName(c.event), c.name);
}

}  // namespace
}  // namespace zelnor::platform::power
