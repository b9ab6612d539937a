/*
 * Turns SIGTERM, SIGINT and SIGHUP into a call of the action from the event loop. The signal
 * handler only writes a byte to a pipe; a socket notifier on the other end reads it and runs the
 * action, free of the limits on code in a signal handler.
 */
#include "shell/signal_exit.h"

#include <QCoreApplication>
#include <QSocketNotifier>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

#include <utility>

namespace {

int g_pipe[2] = {-1, -1};

void OnSignal(int signo) {
  // The write may change errno, which the interrupted code may be about to read.
  const int saved = errno;
  const char byte = static_cast<char>(signo);
  [[maybe_unused]] ssize_t n = ::write(g_pipe[1], &byte, 1);
  errno = saved;
}

std::function<void()>& Action() {
  static std::function<void()> action;
  return action;
}

}  // namespace

void InstallExitSignals(std::function<void()> action) {
  Action() = std::move(action);
  if (!Action()) {
    // Nobody to end in order any more: the signals end the process as usual.
    for (int signo : {SIGTERM, SIGINT, SIGHUP}) std::signal(signo, SIG_DFL);
    return;
  }
  if (g_pipe[0] < 0) {
    // Non-blocking at both ends: a full pipe can't hang the handler, and the draining read below
    // stops once the pipe is empty.
    if (::pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
    // Owned by the application object, so it goes with it.
    auto* notifier = new QSocketNotifier(g_pipe[0], QSocketNotifier::Read, QCoreApplication::instance());
    QObject::connect(notifier, &QSocketNotifier::activated, [] {
      char buf[16];
      // Signals that pile up before the loop gets here are drained together and run the action
      // once.
      while (::read(g_pipe[0], buf, sizeof buf) > 0) {
      }
      if (Action()) Action()();
    });
  }
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (int signo : {SIGTERM, SIGINT, SIGHUP}) sigaction(signo, &sa, nullptr);
}
