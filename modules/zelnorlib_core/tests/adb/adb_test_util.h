// The adb tests' fixtures: an adb program (the fake adb, or a small script of the test) with
// its state folder, and a tablet's socket folder (tests/support/fake_adb_peer.h).
#pragma once

#include <chrono>
#include <utility>

#include "core_test_util.h"
#include "fake_adb_peer.h"

namespace adb_test {

using namespace std::chrono_literals;
using namespace fake_adb_peer;

// The core's poll-until, with a bound that leaves room for adb's own start and its retries.
template <class Cond>
bool Eventually(Cond cond, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  return core_test::Eventually(std::move(cond), limit);
}

}  // namespace adb_test
