// Waiting for changes of the IPv4 addresses (NotifyAddrChange with its event), and the worker
// thread that runs such a wait for its owner. Qt-free.
//
// Real backend: a netlink socket bound to RTMGRP_IPV4_IFADDR and RTMGRP_LINK. An address
// added or deleted is a change, and so is a link that goes up or down or gains or loses its
// carrier, since that makes its addresses usable or not. Sim backend (ZELNOR_NET=sim, or any
// sim setter of this service): changes come from SimAddrChange. Either way the wait polls its
// source together with an eventfd that cancels it.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <unordered_map>

#include "zelnor/unique_fd.h"

namespace zelnor::platform::net {

// One armed wait. Wait runs on one thread at a time; Cancel may come from any thread.
class AddrChangeWait {
 public:
  enum class Result { Changed, Cancelled, TimedOut, Failed };

  ~AddrChangeWait();
  AddrChangeWait(const AddrChangeWait&) = delete;
  AddrChangeWait& operator=(const AddrChangeWait&) = delete;

  // Blocks until an address or a link's state changes, the wait is cancelled, or timeoutMs
  // passes (-1: no limit).
  // Everything queued when it wakes is drained: a burst of messages is one change. A cancel
  // wins over a pending change and stays: every later Wait returns Cancelled at once.
  // Failed gives the errno in *error.
  Result Wait(int* error, int timeoutMs = -1);

  // Wakes the wait for good. 0, or a negative errno.
  int Cancel();

  // Closes both descriptors, each once; a Wait afterwards fails. Only when no Wait runs.
  void Close();

 private:
  friend std::unique_ptr<AddrChangeWait> ArmAddrChangeWait(int* error);
  AddrChangeWait(UniqueFd source, UniqueFd cancel, bool sim);
  // Reads what the source holds; *changed when any of it reports a change.
  int Drain(bool* changed);

  UniqueFd source_;  // netlink socket, or the sim's eventfd
  UniqueFd cancel_;  // eventfd
  const bool sim_;
  // Netlink: the state of each link heard of since arming (index -> IFF_UP|IFF_RUNNING|IFF_LOWER_UP).
  std::unordered_map<int, unsigned> links_;
};

// Arms a wait. Null when it cannot be armed, with the errno in *error (logged).
std::unique_ptr<AddrChangeWait> ArmAddrChangeWait(int* error = nullptr);

enum class AddrChangeEvent { Changed, Cancelled, Failed };

// Called on the worker thread after each wake of its wait; error is the errno of a failure,
// after which the worker ends. It must not block for long: the owner's Stop waits for it.
using AddrChangeReceiver = std::function<void(AddrChangeEvent event, int error)>;

// A worker thread ("IpChangeCheck") that waits for address changes and tells its receiver.
// The worker and its owner share one state: the run flag, the wait (and so its two
// descriptors) and the receiver. A worker that outlives its owner's Stop keeps that state, so
// nothing it touches is freed under it.
class AddrChangeWatcher {
 public:
  static constexpr int kWaitTimeout = 258;  // WAIT_TIMEOUT

  // Arms the wait and starts the worker. Null when the wait cannot be armed (*error: its
  // errno): no thread runs then.
  static std::unique_ptr<AddrChangeWatcher> Start(AddrChangeReceiver receiver, int* error = nullptr);

  // Stops with a limit of 5 s when the owner has not.
  ~AddrChangeWatcher();
  AddrChangeWatcher(const AddrChangeWatcher&) = delete;
  AddrChangeWatcher& operator=(const AddrChangeWatcher&) = delete;

  // Owner only; a second call returns the first one's result. Clears the run flag, cancels
  // the wait and waits up to `limit` for the worker: 0 once it has ended (joined, then both
  // descriptors closed here, each once), kWaitTimeout when it still runs (then it is left to
  // end on its own and closes the descriptors when it does). A thread is never killed.
  int Stop(std::chrono::milliseconds limit);

  struct State;

 private:
  AddrChangeWatcher() = default;

  std::shared_ptr<State> state_;
  std::thread thread_;
  int result_ = 0;
};

// Sim backend (tests). One address change reaches every armed wait; calls made before a
// wait wakes make one change. Switches the process to the sim backend.
void SimAddrChange();
// Sim backend: arming fails with this errno from now on; 0 lets it succeed again.
void SetSimAddrChangeArmError(int error);

}  // namespace zelnor::platform::net
