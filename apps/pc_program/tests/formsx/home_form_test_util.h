// Shared by the home form's tests: the addresses as the table keeps them, the form's pause
// after an address change ended at once, and the watcher's thread and descriptors counted.
#pragma once

#include <arpa/inet.h>

#include <QMetaObject>
#include <QTest>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "forms/home_form_dlg.h"
#include "proc_files.h"

namespace home_form_test {

inline uint32_t Addr(const char* dotted) {
  in_addr a{};
  inet_pton(AF_INET, dotted, &a);
  return a.s_addr;  // network byte order, as the table keeps it
}

// Ends the form's pause after a change, and any that follow it, at once.
inline void EndPauses(CHomeFormDlg& form) {
  while (form.m_tmIpChange.isActive()) {
    form.m_tmIpChange.stop();
    QMetaObject::invokeMethod(&form.m_tmIpChange, "timeout");
  }
}

// Waits (bounded) until the watcher's message has started the form's pause, then ends that
// pause, and any that follow it, at once. False when no pause started.
[[nodiscard]] inline bool EndPausesOnceStarted(CHomeFormDlg& form) {
  if (!QTest::qWaitFor([&] { return form.m_tmIpChange.isActive(); }, 10000)) return false;
  EndPauses(form);
  return true;
}

using zelnor_test::OpenDescriptors;
using zelnor_test::Threads;
inline size_t WatcherThreads() { return zelnor_test::ThreadsNamed("IpChangeCheck"); }

// A thread that has ended, even one joined, may stay in the task list for a moment.
inline bool ThreadsBackTo(size_t count) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (Threads() != count || WatcherThreads() != 0) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace home_form_test
