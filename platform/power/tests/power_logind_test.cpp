// The logind backend against a fake logind on a private bus.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <thread>

#include "event_log.h"
#include "fake_logind.h"
#include "power/power.h"

namespace zelnor::platform::power {
namespace {

using E = PowerEvent;
using zelnor::testing::FakeLogind;

class PowerLogind : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(logind_.Start(), 0);
    setenv("ZELNOR_POWER_BUS", logind_.Address().c_str(), 1);
    unsetenv("XDG_SESSION_ID");
  }
  void TearDown() override {
    if (source_) source_->Stop();
    source_.reset();
    unsetenv("ZELNOR_POWER_BUS");
    unsetenv("XDG_SESSION_ID");
  }
  void StartSource(std::function<void(PowerEvent)> hook = nullptr) {
    source_ = Create();
    ASSERT_EQ(source_->Start(log_.Callback(std::move(hook))), 0);
  }
  int Held() { return logind_.InhibitorsHeld(); }

  FakeLogind logind_;
  EventLog log_;
  std::unique_ptr<PowerSource> source_;
};

TEST_F(PowerLogind, SuspendHoldsTheLockUntilTheHandlerReturns) {
  Gate gate;
  std::promise<void> entered;
  StartSource([&](E e) {
    if (e != E::Suspend) return;
    entered.set_value();
    gate.Wait();
  });
  ASSERT_TRUE(Eventually([&] { return Held() == 1; }));
  EXPECT_TRUE(source_->InhibitorHeld());

  ASSERT_EQ(logind_.EmitPrepareForSleep(true), 0);
  ASSERT_EQ(entered.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
  // The system must still be waiting for us while the handler runs.
  EXPECT_EQ(Held(), 1);
  EXPECT_TRUE(source_->InhibitorHeld());
  gate.Open();

  EXPECT_EQ(log_.WaitFor(1), std::vector<E>{E::Suspend});
  EXPECT_TRUE(Eventually([&] { return Held() == 0; }));
  EXPECT_FALSE(source_->InhibitorHeld());
}

TEST_F(PowerLogind, EachResumeTakesOneLockAgain) {
  StartSource();
  ASSERT_TRUE(Eventually([&] { return Held() == 1; }));
  for (int cycle = 1; cycle <= 2; ++cycle) {
    SCOPED_TRACE(cycle);
    ASSERT_EQ(logind_.EmitPrepareForSleep(true), 0);
    ASSERT_EQ(log_.WaitFor(2 * cycle - 1).size(), static_cast<size_t>(2 * cycle - 1));
    EXPECT_TRUE(Eventually([&] { return Held() == 0; }));
    ASSERT_EQ(logind_.EmitPrepareForSleep(false), 0);
    ASSERT_EQ(log_.WaitFor(2 * cycle).size(), static_cast<size_t>(2 * cycle));
    EXPECT_TRUE(Eventually([&] { return Held() == 1 && source_->InhibitorHeld(); }));
  }
  EXPECT_EQ(log_.Events(), (std::vector<E>{E::Suspend, E::Resume, E::Suspend, E::Resume}));
  EXPECT_EQ(logind_.InhibitCalls(), 3);
  // A resume without a suspend before it (we started late) takes no second lock.
  ASSERT_EQ(logind_.EmitPrepareForSleep(false), 0);
  ASSERT_EQ(log_.WaitFor(5).size(), 5u);
  ASSERT_EQ(logind_.EmitPrepareForSleep(true), 0);
  ASSERT_EQ(log_.WaitFor(6).size(), 6u);
  EXPECT_TRUE(Eventually([&] { return Held() == 0; }));
  EXPECT_EQ(logind_.InhibitCalls(), 3);
}

TEST_F(PowerLogind, ALockGrantedAfterSuspendBeganIsDropped) {
  // Suspend right after resume: the lock asked for on resume arrives once logind already
  // waits for the sleep. Kept, it would hold the sleep up to logind's delay limit.
  StartSource();
  ASSERT_TRUE(Eventually([&] { return Held() == 1; }));
  ASSERT_EQ(logind_.EmitPrepareForSleep(true), 0);
  ASSERT_EQ(log_.WaitFor(1).size(), 1u);
  ASSERT_EQ(logind_.SetHoldInhibitReplies(true), 0);
  ASSERT_EQ(logind_.EmitPrepareForSleep(false), 0);
  ASSERT_EQ(log_.WaitFor(2).size(), 2u);
  ASSERT_TRUE(Eventually([&] { return logind_.InhibitCalls() == 2; }));
  ASSERT_EQ(logind_.EmitPrepareForSleep(true), 0);
  ASSERT_EQ(log_.WaitFor(3).size(), 3u);
  ASSERT_EQ(logind_.SetHoldInhibitReplies(false), 0);
  // The fake sends the late reply before this signal, so it has been handled once the
  // event is in.
  ASSERT_EQ(logind_.SetSessionActive(false), 0);
  ASSERT_EQ(log_.WaitFor(4).size(), 4u);
  EXPECT_FALSE(source_->InhibitorHeld());
  EXPECT_TRUE(Eventually([&] { return Held() == 0; }));

  ASSERT_EQ(logind_.EmitPrepareForSleep(false), 0);
  EXPECT_EQ(log_.WaitFor(5), (std::vector<E>{E::Suspend, E::Resume, E::Suspend, E::SessionInactive, E::Resume}));
  EXPECT_TRUE(Eventually([&] { return Held() == 1 && source_->InhibitorHeld(); }));
  EXPECT_EQ(logind_.InhibitCalls(), 3);
}

TEST_F(PowerLogind, PrepareForSleepFromAnotherNameIsIgnored) {
  StartSource();
  ASSERT_TRUE(Eventually([&] { return Held() == 1; }));
  ASSERT_EQ(logind_.EmitForeignPrepareForSleep(true), 0);
  // logind's own signal comes after the foreign one: once it is in, the foreign one has
  // been seen or dropped.
  ASSERT_EQ(logind_.EmitPrepareForSleep(false), 0);
  EXPECT_EQ(log_.WaitFor(1), std::vector<E>{E::Resume});
  EXPECT_EQ(log_.Events(), std::vector<E>{E::Resume});
  EXPECT_EQ(Held(), 1);
  EXPECT_TRUE(source_->InhibitorHeld());
}

TEST_F(PowerLogind, SessionActiveChangesBecomeEvents) {
  struct Case {
    const char* name;
    const char* sessionIdEnv;  // null: found by pid
    bool withValue;            // the signal carries the value, or only invalidates it
  } cases[] = {
      {"by pid, value in the signal", nullptr, true},
      {"by pid, invalidated only", nullptr, false},
      {"by $XDG_SESSION_ID", FakeLogind::SessionId(), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.sessionIdEnv) setenv("XDG_SESSION_ID", c.sessionIdEnv, 1);
    else unsetenv("XDG_SESSION_ID");
    EventLog log;
    auto source = Create();
    ASSERT_EQ(source->Start(log.Callback()), 0);
    EXPECT_TRUE(source->SessionWatched());

    // One flip at a time: an invalidated value is fetched afterwards, so flips faster than
    // that fold into the state at the time of the fetch.
    ASSERT_EQ(logind_.SetSessionActive(false, c.withValue), 0);
    ASSERT_EQ(log.WaitFor(1).size(), 1u);
    ASSERT_EQ(logind_.SetSessionActive(false, c.withValue), 0);  // no change: no event
    ASSERT_EQ(logind_.SetSessionActive(true, c.withValue), 0);
    ASSERT_EQ(log.WaitFor(2).size(), 2u);
    // A marker once the flips were seen: nothing more came before it.
    ASSERT_EQ(logind_.EmitPrepareForSleep(false), 0);
    EXPECT_EQ(log.WaitFor(3), (std::vector<E>{E::SessionInactive, E::SessionActive, E::Resume}));
    EXPECT_EQ(log.Events().size(), 3u);
    EXPECT_EQ(source->Stop(), 0);
  }
}

TEST_F(PowerLogind, WithoutASessionOnlyPowerEventsCome) {
  struct Case {
    const char* name;
    const char* sessionIdEnv;
    bool fakeHasSession;
  } cases[] = {
      {"no session for our pid", nullptr, false},
      {"$XDG_SESSION_ID names an unknown session", "c9", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.sessionIdEnv) setenv("XDG_SESSION_ID", c.sessionIdEnv, 1);
    else unsetenv("XDG_SESSION_ID");
    ASSERT_EQ(logind_.SetHasSession(c.fakeHasSession), 0);
    EventLog log;
    auto source = Create();
    ASSERT_EQ(source->Start(log.Callback()), 0);
    EXPECT_FALSE(source->SessionWatched());
    ASSERT_EQ(logind_.SetSessionActive(false, true), 0);
    ASSERT_EQ(logind_.EmitPrepareForSleep(true), 0);
    EXPECT_EQ(log.WaitFor(1), std::vector<E>{E::Suspend});
    EXPECT_EQ(log.Events(), std::vector<E>{E::Suspend});
    EXPECT_EQ(source->Stop(), 0);
    ASSERT_EQ(logind_.SetSessionActive(true, true), 0);
    ASSERT_EQ(logind_.SetHasSession(true), 0);
  }
}

TEST_F(PowerLogind, LockLogOffAndShutdownArriveOnceAndInOrder) {
  struct Case {
    const char* name;
    const char* sessionIdEnv;  // null: found by pid
    // How logind tells that our session closes; the other report follows and changes nothing.
    enum { StateWithValue, StateInvalidated, RemovedFirst } logOff;
  } cases[] = {
      {"State \"closing\" in the signal", nullptr, Case::StateWithValue},
      {"State invalidated, then fetched", nullptr, Case::StateInvalidated},
      {"SessionRemoved before State", FakeLogind::SessionId(), Case::RemovedFirst},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.sessionIdEnv) setenv("XDG_SESSION_ID", c.sessionIdEnv, 1);
    else unsetenv("XDG_SESSION_ID");
    ASSERT_EQ(logind_.SetSessionState("active"), 0);
    EventLog log;
    auto source = Create();
    ASSERT_EQ(source->Start(log.Callback()), 0);
    ASSERT_TRUE(source->SessionWatched());

    ASSERT_EQ(logind_.EmitSessionLock(true), 0);
    ASSERT_EQ(logind_.EmitSessionLock(false), 0);
    ASSERT_EQ(logind_.EmitPrepareForShutdown(true), 0);
    ASSERT_EQ(logind_.EmitPrepareForShutdown(false), 0);
    ASSERT_EQ(log.WaitFor(4).size(), 4u);
    switch (c.logOff) {
      case Case::StateWithValue:
        ASSERT_EQ(logind_.SetSessionState("closing", true), 0);
        ASSERT_EQ(log.WaitFor(5).size(), 5u);
        ASSERT_EQ(logind_.EmitSessionRemoved(), 0);
        break;
      case Case::StateInvalidated:
        ASSERT_EQ(logind_.SetSessionState("closing", false), 0);
        ASSERT_EQ(log.WaitFor(5).size(), 5u);
        ASSERT_EQ(logind_.EmitSessionRemoved(), 0);
        break;
      case Case::RemovedFirst:
        ASSERT_EQ(logind_.EmitSessionRemoved(), 0);
        ASSERT_EQ(log.WaitFor(5).size(), 5u);
        ASSERT_EQ(logind_.SetSessionState("closing", true), 0);
        break;
    }
    ASSERT_EQ(logind_.SetSessionState("closing", false), 0);
    // A marker: everything before it has been seen once it is in.
    ASSERT_EQ(logind_.EmitPrepareForSleep(false), 0);
    ASSERT_EQ(log.WaitFor(6).size(), 6u);
    EXPECT_EQ(log.Events(), (std::vector<E>{E::SessionLock, E::SessionUnlock, E::Shutdown, E::ShutdownCancelled,
                                            E::LogOff, E::Resume}));
    EXPECT_EQ(source->Stop(), 0);
  }
}

TEST_F(PowerLogind, AnotherUsersSessionIsNotOurs) {
  StartSource();
  ASSERT_TRUE(source_->SessionWatched());
  const char* other = FakeLogind::OtherSessionId();
  ASSERT_EQ(logind_.EmitSessionLock(true, other), 0);
  ASSERT_EQ(logind_.EmitSessionLock(false, other), 0);
  ASSERT_EQ(logind_.SetSessionState("closing", true, other), 0);
  ASSERT_EQ(logind_.EmitSessionRemoved(other), 0);
  ASSERT_EQ(logind_.EmitPrepareForSleep(false), 0);
  EXPECT_EQ(log_.WaitFor(1), std::vector<E>{E::Resume});
  EXPECT_EQ(log_.Events(), std::vector<E>{E::Resume});
  // Our own log-off still comes afterwards.
  ASSERT_EQ(logind_.EmitSessionRemoved(), 0);
  EXPECT_EQ(log_.WaitFor(2), (std::vector<E>{E::Resume, E::LogOff}));
}

TEST_F(PowerLogind, ShutdownLockStaysUntilTheExitIsHandled) {
  std::atomic<bool> handleInCallback{false};
  std::atomic<int> heldInCallback{-1};
  StartSource([&](E e) {
    if (e != E::Shutdown) return;
    heldInCallback = source_->InhibitorHeld(Inhibitor::Shutdown);
    if (handleInCallback) source_->ShutdownHandled();
  });
  ASSERT_TRUE(Eventually([&] { return Held() == 1 && logind_.InhibitorsHeld("shutdown") == 1; }));
  EXPECT_TRUE(source_->InhibitorHeld(Inhibitor::Shutdown));
  EXPECT_TRUE(source_->InhibitorHeld(Inhibitor::Sleep));

  ASSERT_EQ(logind_.EmitPrepareForShutdown(true), 0);
  ASSERT_EQ(logind_.EmitSessionLock(true), 0);  // a marker: the handler has returned
  ASSERT_EQ(log_.WaitFor(2).size(), 2u);
  EXPECT_EQ(heldInCallback.load(), 1);
  // Unlike sleep, the system waits for the program's exit, not for the handler.
  EXPECT_TRUE(source_->InhibitorHeld(Inhibitor::Shutdown));
  EXPECT_EQ(logind_.InhibitorsHeld("shutdown"), 1);

  source_->ShutdownHandled();
  EXPECT_FALSE(source_->InhibitorHeld(Inhibitor::Shutdown));
  EXPECT_TRUE(Eventually([&] { return logind_.InhibitorsHeld("shutdown") == 0; }));
  EXPECT_EQ(Held(), 1);  // the sleep lock is another matter
  source_->ShutdownHandled();  // twice is harmless

  // Cancelled: the next shutdown must wait for us again.
  ASSERT_EQ(logind_.EmitPrepareForShutdown(false), 0);
  EXPECT_TRUE(Eventually([&] {
    return logind_.InhibitorsHeld("shutdown") == 1 && source_->InhibitorHeld(Inhibitor::Shutdown);
  }));
  EXPECT_EQ(logind_.InhibitCalls("shutdown"), 2);
  EXPECT_EQ(logind_.InhibitCalls("sleep"), 1);

  // The handler may say so itself.
  handleInCallback = true;
  ASSERT_EQ(logind_.EmitPrepareForShutdown(true), 0);
  ASSERT_EQ(log_.WaitFor(4).size(), 4u);
  EXPECT_TRUE(Eventually([&] { return logind_.InhibitorsHeld("shutdown") == 0; }));

  // A lock asked for on a cancel but granted after the exit was handled is let go: the
  // program is on its way out and must not hold the next shutdown up.
  ASSERT_EQ(logind_.SetHoldInhibitReplies(true), 0);
  ASSERT_EQ(logind_.EmitPrepareForShutdown(false), 0);
  ASSERT_TRUE(Eventually([&] { return logind_.InhibitCalls("shutdown") == 3; }));
  source_->ShutdownHandled();
  ASSERT_EQ(logind_.SetHoldInhibitReplies(false), 0);
  ASSERT_EQ(logind_.EmitSessionLock(false), 0);  // sent after the late reply
  EXPECT_EQ(log_.WaitFor(6), (std::vector<E>{E::Shutdown, E::SessionLock, E::ShutdownCancelled, E::Shutdown,
                                             E::ShutdownCancelled, E::SessionUnlock}));
  EXPECT_FALSE(source_->InhibitorHeld(Inhibitor::Shutdown));
  EXPECT_TRUE(Eventually([&] { return logind_.InhibitorsHeld("shutdown") == 0; }));
}

TEST_F(PowerLogind, StopReleasesEveryLock) {
  struct Case {
    const char* name;
    bool duringShutdown;
  } cases[] = {{"running", false}, {"shutdown announced, exit not handled", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EventLog log;
    auto source = Create();
    ASSERT_EQ(source->Start(log.Callback()), 0);
    ASSERT_TRUE(Eventually([&] { return logind_.InhibitorsHeld("") == 2; }));
    if (c.duringShutdown) {
      ASSERT_EQ(logind_.EmitPrepareForShutdown(true), 0);
      ASSERT_EQ(log.WaitFor(1), std::vector<E>{E::Shutdown});
    }
    EXPECT_EQ(source->Stop(), 0);
    EXPECT_FALSE(source->InhibitorHeld(Inhibitor::Sleep));
    EXPECT_FALSE(source->InhibitorHeld(Inhibitor::Shutdown));
    EXPECT_TRUE(Eventually([&] { return logind_.InhibitorsHeld("") == 0; }));
    if (c.duringShutdown) ASSERT_EQ(logind_.EmitPrepareForShutdown(false), 0);
  }
  // ShutdownHandled on a stopped source changes nothing, and a new Start holds both again.
  auto source = Create();
  source->ShutdownHandled();
  EventLog log;
  ASSERT_EQ(source->Start(log.Callback()), 0);
  EXPECT_TRUE(source->InhibitorHeld(Inhibitor::Shutdown));
  EXPECT_TRUE(Eventually([&] { return logind_.InhibitorsHeld("") == 2; }));
}

TEST_F(PowerLogind, StartFindsTheBusOrFailsClearly) {
  const char* sandbox = std::getenv("ZELNOR_TEST_SANDBOX");
  const std::string nobody = "unix:path=" + std::string(sandbox ? sandbox : "/tmp") + "/no-bus-here";
  const std::string fake = logind_.Address();
  struct Case {
    const char* name;
    const char* zelnorBus;  // $ZELNOR_POWER_BUS; null: unset
    const char* systemBus;  // $DBUS_SYSTEM_BUS_ADDRESS; null: unset
    bool logindRuns;
    int rc;
  } cases[] = {
      {"our variable names the bus", fake.c_str(), nobody.c_str(), true, 0},
      {"else the system bus", nullptr, fake.c_str(), true, 0},
      {"nothing listens there", nobody.c_str(), fake.c_str(), true, kPowerErrNoBus},
      {"malformed address", "not an address", fake.c_str(), true, kPowerErrNoBus},
      {"no system bus", nullptr, nobody.c_str(), true, kPowerErrNoBus},
      {"a bus without logind", fake.c_str(), nullptr, false, kPowerErrNoLogind},  // last: ends the fake
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto set = [](const char* var, const char* value) {
      if (value) setenv(var, value, 1);
      else unsetenv(var);
    };
    set("ZELNOR_POWER_BUS", c.zelnorBus);
    set("DBUS_SYSTEM_BUS_ADDRESS", c.systemBus);
    if (!c.logindRuns) logind_.StopLogind();
    EventLog log;
    auto source = Create();
    EXPECT_EQ(source->Start(log.Callback()), c.rc);
    if (c.rc == 0) {
      EXPECT_TRUE(Eventually([&] { return Held() == 1; }));
    } else {
      EXPECT_FALSE(source->InhibitorHeld());
      EXPECT_FALSE(source->SessionWatched());
    }
    EXPECT_EQ(source->Stop(), 0);
    EXPECT_TRUE(Eventually([&] { return !c.logindRuns || Held() == 0; }));
  }
  unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
  // logind coming back on the same bus is found by the next Start.
  ASSERT_EQ(logind_.Start(), 0);
  setenv("ZELNOR_POWER_BUS", fake.c_str(), 1);
  EventLog log;
  auto source = Create();
  EXPECT_EQ(source->Start(log.Callback()), 0);
  EXPECT_TRUE(Eventually([&] { return Held() == 1; }));
}

TEST_F(PowerLogind, DeniedLockStillDeliversEvents) {
  ASSERT_EQ(logind_.SetDenyInhibit(true), 0);
  StartSource();
  EXPECT_FALSE(source_->InhibitorHeld());
  ASSERT_EQ(logind_.EmitPrepareForSleep(true), 0);
  ASSERT_EQ(logind_.SetDenyInhibit(false), 0);
  ASSERT_EQ(logind_.EmitPrepareForSleep(false), 0);
  EXPECT_EQ(log_.WaitFor(2), (std::vector<E>{E::Suspend, E::Resume}));
  // Resume asks again, and this time gets the lock.
  EXPECT_TRUE(Eventually([&] { return Held() == 1 && source_->InhibitorHeld(); }));
}

TEST_F(PowerLogind, StopWaitsForTheHandlerAndReleasesTheLock) {
  Gate gate;
  std::promise<void> entered;
  std::atomic<bool> handlerDone{false};
  std::atomic<int> fromCallback{0};
  StartSource([&](E e) {
    if (e != E::Suspend) return;
    fromCallback = source_->Stop();
    entered.set_value();
    gate.Wait();
    handlerDone = true;
  });
  ASSERT_TRUE(Eventually([&] { return Held() == 1; }));
  ASSERT_EQ(logind_.EmitPrepareForSleep(true), 0);
  ASSERT_EQ(entered.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(fromCallback.load(), kPowerErrFromCallback);

  std::atomic<bool> doneWhenStopped{false};
  std::thread stopper([&] {
    source_->Stop();
    doneWhenStopped = handlerDone.load();
  });
  gate.Open();
  stopper.join();
  EXPECT_TRUE(doneWhenStopped);
  EXPECT_TRUE(Eventually([&] { return Held() == 0; }));
  EXPECT_FALSE(source_->InhibitorHeld());

  // Nothing comes after Stop; a second Stop is harmless; Start again works.
  ASSERT_EQ(logind_.EmitPrepareForSleep(false), 0);
  EXPECT_EQ(source_->Stop(), 0);
  EventLog again;
  ASSERT_EQ(source_->Start(again.Callback()), 0);
  EXPECT_EQ(source_->Start(again.Callback()), kPowerErrStarted);
  EXPECT_TRUE(Eventually([&] { return Held() == 1; }));
  ASSERT_EQ(logind_.EmitPrepareForSleep(true), 0);
  EXPECT_EQ(again.WaitFor(1), std::vector<E>{E::Suspend});
  EXPECT_EQ(log_.Events(), std::vector<E>{E::Suspend});
}

TEST_F(PowerLogind, StopReturnsAfterTheBusWentAway) {
  struct Case {
    const char* name;
    bool wholeBus;  // the bus daemon too, or only logind
  } cases[] = {{"logind gone", false}, {"bus gone", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeLogind own;
    ASSERT_EQ(own.Start(), 0);
    EventLog log;
    auto source = CreateLogind(own.Address());
    ASSERT_EQ(source->Start(log.Callback()), 0);
    if (c.wholeBus) own.Stop();
    else own.StopLogind();
    EXPECT_EQ(source->Stop(), 0);
    EXPECT_FALSE(source->InhibitorHeld());
    EXPECT_EQ(source->Inject(E::Suspend), kPowerErrNotSim);
  }
}

}  // namespace
}  // namespace zelnor::platform::power
