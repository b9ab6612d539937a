// The address-change wait (either backend's source polled with a cancelling eventfd), the sim
// backend's source, and the worker thread that runs a wait for its owner.
#include "net/addr_change.h"

#include <dbgout/dbgout.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <vector>

#include "net/net_internal.h"
#include "zelnor/no_destructor.h"

namespace zelnor::platform::net {
namespace {

// The sim backend's armed waits, by their source eventfd.
struct SimChanges {
  std::mutex mu;  // guards the fields below; a leaf lock
  std::vector<int> sources;
  int armError = 0;
};

// Never destroyed: a worker may still close its wait while the process ends.
SimChanges& Sim() {
  static NoDestructor<SimChanges> sim;
  return sim.Get();
}

int WriteEventFd(int fd) {
  const uint64_t one = 1;
  for (;;) {
    if (::write(fd, &one, sizeof one) == static_cast<ssize_t>(sizeof one)) return 0;
    if (errno == EINTR) continue;
    // The counter is at its maximum: it is readable all the same.
    if (errno == EAGAIN) return 0;
    return -errno;
  }
}

UniqueFd NewEventFd(int* error) {
  UniqueFd fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!fd.valid()) *error = errno;
  return fd;
}

}  // namespace

AddrChangeWait::AddrChangeWait(UniqueFd source, UniqueFd cancel, bool sim)
    : source_(std::move(source)), cancel_(std::move(cancel)), sim_(sim) {}

AddrChangeWait::~AddrChangeWait() { Close(); }

std::unique_ptr<AddrChangeWait> ArmAddrChangeWait(int* error) {
  int ignored = 0;
  if (!error) error = &ignored;
  *error = 0;
  const bool sim = UseSim();
  UniqueFd source;
  if (sim) {
    int armError;
    {
      SimChanges& s = Sim();
      std::lock_guard<std::mutex> lock(s.mu);
      armError = s.armError;
    }
    if (armError != 0) {
      DBGOUT(DBG_GENERAL, DBG_ERR, L"address-change wait (sim) not armed: %hs", strerror(armError));
      *error = armError;
      return nullptr;
    }
    source = NewEventFd(error);
    if (!source.valid()) {
      DBGOUT(DBG_GENERAL, DBG_ERR, L"eventfd: %hs", strerror(*error));
      return nullptr;
    }
  } else if (const int rc = OpenAddrChangeSocket(&source); rc < 0) {
    *error = -rc;
    return nullptr;
  }
  UniqueFd cancel = NewEventFd(error);
  if (!cancel.valid()) {
    DBGOUT(DBG_GENERAL, DBG_ERR, L"eventfd: %hs", strerror(*error));
    return nullptr;
  }
  if (sim) {
    SimChanges& s = Sim();
    std::lock_guard<std::mutex> lock(s.mu);
    s.sources.push_back(source.get());
  }
  return std::unique_ptr<AddrChangeWait>(new AddrChangeWait(std::move(source), std::move(cancel), sim));
}

int AddrChangeWait::Drain(bool* changed) {
  if (!sim_) return DrainAddrChangeSocket(source_.get(), &links_, changed);
  uint64_t count = 0;
  for (;;) {
    if (::read(source_.get(), &count, sizeof count) == static_cast<ssize_t>(sizeof count)) {
      *changed = true;  // one read takes every change made since the last
      return 0;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN) return 0;
    return -errno;
  }
}

AddrChangeWait::Result AddrChangeWait::Wait(int* error, int timeoutMs) {
  if (!source_.valid() || !cancel_.valid()) {
    *error = EBADF;
    return Result::Failed;
  }
  for (;;) {
    pollfd fds[2] = {{cancel_.get(), POLLIN, 0}, {source_.get(), POLLIN, 0}};
    const int n = ::poll(fds, 2, timeoutMs);
    if (n < 0) {
      if (errno == EINTR) continue;
      *error = errno;
      return Result::Failed;
    }
    if (n == 0) return Result::TimedOut;
    if (fds[0].revents != 0) return Result::Cancelled;  // never read: it stays signalled
    if ((fds[1].revents & POLLNVAL) != 0) {
      *error = EBADF;
      return Result::Failed;
    }
    // A netlink socket whose queue overflowed reports POLLERR; the next read clears it.
    if ((fds[1].revents & (POLLIN | POLLERR)) != 0) {
      bool changed = false;
      if (const int rc = Drain(&changed); rc < 0) {
        *error = -rc;
        return Result::Failed;
      }
      if (changed) return Result::Changed;
      continue;
    }
    if ((fds[1].revents & POLLHUP) != 0) {
      *error = EPIPE;
      return Result::Failed;
    }
  }
}

int AddrChangeWait::Cancel() {
  if (!cancel_.valid()) return -EBADF;
  const int rc = WriteEventFd(cancel_.get());
  if (rc < 0) DBGOUT(DBG_GENERAL, DBG_ERR, L"eventfd write: %hs", strerror(-rc));
  return rc;
}

void AddrChangeWait::Close() {
  if (sim_ && source_.valid()) {
    // Out of the list before it closes, so no change is written to a reused descriptor.
    SimChanges& s = Sim();
    std::lock_guard<std::mutex> lock(s.mu);
    s.sources.erase(std::remove(s.sources.begin(), s.sources.end(), source_.get()), s.sources.end());
  }
  source_.reset();
  cancel_.reset();
}

void SimAddrChange() {
  SwitchToSim();
  SimChanges& s = Sim();
  std::lock_guard<std::mutex> lock(s.mu);
  for (int fd : s.sources) {
    if (const int rc = WriteEventFd(fd); rc < 0) DBGOUT(DBG_GENERAL, DBG_ERR, L"eventfd write: %hs", strerror(-rc));
  }
}

void SetSimAddrChangeArmError(int error) {
  SwitchToSim();
  SimChanges& s = Sim();
  std::lock_guard<std::mutex> lock(s.mu);
  s.armError = error;
}

// Shared by the owner and the worker; whichever lets go last frees it, and with it the wait.
struct AddrChangeWatcher::State {
  AddrChangeReceiver receiver;
  std::unique_ptr<AddrChangeWait> wait;  // after the receiver: closed before it is let go
  std::atomic<bool> run{true};
  std::mutex mu;  // guards done; a leaf lock
  std::condition_variable ended;
  bool done = false;
};

namespace {

void RunWatcher(std::shared_ptr<AddrChangeWatcher::State> state) {
  pthread_setname_np(pthread_self(), "IpChangeCheck");
  try {
    while (state->run.load()) {
      int error = 0;
      const AddrChangeWait::Result result = state->wait->Wait(&error);
      if (result == AddrChangeWait::Result::Changed) {
        state->receiver(AddrChangeEvent::Changed, 0);
      } else if (result == AddrChangeWait::Result::Cancelled) {
        state->receiver(AddrChangeEvent::Cancelled, 0);
      } else {
        state->receiver(AddrChangeEvent::Failed, error);
        break;
      }
    }
  } catch (const std::exception& e) {
    DBGOUT(DBG_GENERAL, DBG_ERR, L"address-change worker: %hs", e.what());
  } catch (...) {
    DBGOUT(DBG_GENERAL, DBG_ERR, L"address-change worker: unknown exception");
  }
  {
    std::lock_guard<std::mutex> lock(state->mu);
    state->done = true;
  }
  state->ended.notify_all();
}

}  // namespace

std::unique_ptr<AddrChangeWatcher> AddrChangeWatcher::Start(AddrChangeReceiver receiver, int* error) {
  std::unique_ptr<AddrChangeWait> wait = ArmAddrChangeWait(error);
  if (!wait) return nullptr;
  auto state = std::make_shared<State>();
  state->receiver = std::move(receiver);
  state->wait = std::move(wait);
  std::unique_ptr<AddrChangeWatcher> watcher(new AddrChangeWatcher);
  watcher->state_ = state;
  watcher->thread_ = std::thread(RunWatcher, std::move(state));
  return watcher;
}

AddrChangeWatcher::~AddrChangeWatcher() { Stop(std::chrono::milliseconds(5000)); }

int AddrChangeWatcher::Stop(std::chrono::milliseconds limit) {
  if (!state_) return result_;
  state_->run.store(false);
  state_->wait->Cancel();  // a failure is logged; the wait below then runs to its limit
  // The worker never waits for itself: asked from its own receiver, it ends after returning.
  bool ended = false;
  if (thread_.get_id() != std::this_thread::get_id()) {
    std::unique_lock<std::mutex> lock(state_->mu);
    ended = state_->ended.wait_for(lock, limit, [this] { return state_->done; });
  }
  if (ended) {
    thread_.join();
    state_->wait->Close();
    result_ = 0;
  } else {
    // It holds the state and closes the descriptors when it ends.
    thread_.detach();
    result_ = kWaitTimeout;
  }
  state_.reset();
  return result_;
}

}  // namespace zelnor::platform::net
