// X errors and lost X connections that do not end the process.
//
// Xlib reports both through process-wide handlers whose defaults end the process. On a guarded
// connection a lost connection only raises the connection's flag (every later call on it fails
// at once) and is logged; an X error is caught by the calling thread's innermost XErrorTrap on
// that connection, or else logged. Connections that are not guarded keep the handlers that were
// there before: an error on them still goes to the previous handler, a lost one still exits
// through Xlib's exit handler of that connection.
//
// Threads: any. A connection is used by one thread at a time, as Xlib wants; the traps are the
// calling thread's own.
#pragma once

#include <X11/Xlib.h>

#include <cstdint>
#include <memory>

namespace zelnor::platform {

// Guards dpy: a lost connection sets *lost (on the thread of the call that found it) and is
// logged under logArea (a DBG_* area). Call right after opening; UnguardXConnection after
// closing (a new connection may get the same address).
void GuardXConnection(::Display* dpy, bool* lost, uint32_t logArea);
void UnguardXConnection(::Display* dpy);

// Catches the X errors of the requests this thread makes on dpy while the trap lives. Traps nest;
// the innermost one on the connection takes the error.
class XErrorTrap {
 public:
  explicit XErrorTrap(::Display* dpy);
  ~XErrorTrap();
  XErrorTrap(const XErrorTrap&) = delete;
  XErrorTrap& operator=(const XErrorTrap&) = delete;

  // Makes sure the server has handled every request so far; the first error caught (its code),
  // 0 when none. Waits for the server (XSync) only when a request sent has had no answer yet:
  // errors come back in request order, so once the last request had its reply every error of
  // the requests before it has been handled.
  int Sync();
  // The round trips Sync made itself (XSync when a request had no answer yet).
  int RoundTrips() const { return roundTrips_; }
  // The first error caught so far, without waiting for the server.
  int Error() const { return error_; }
  // The request of the first error (major, minor).
  int Request() const { return request_; }
  int MinorRequest() const { return minor_; }

 private:
  friend int OnGuardedXError(::Display*, XErrorEvent*);
  ::Display* dpy_;
  XErrorTrap* outer_;
  unsigned long synced_;  // the next request's number at the last sync
  int error_ = 0;
  int request_ = 0, minor_ = 0;
  int roundTrips_ = 0;
};

// Whether every request sent on dpy has been answered (a reply, an error or an event that
// carries its number), so that no error of it can still come.
bool XRequestsAnswered(::Display* dpy);

// An X connection guarded for its whole life: opened guarded, closed and then unguarded. The flag
// has a fixed address, so the connection may be moved.
class GuardedXDisplay {
 public:
  GuardedXDisplay() = default;
  ~GuardedXDisplay() { Close(); }
  GuardedXDisplay(GuardedXDisplay&&) = default;
  GuardedXDisplay& operator=(GuardedXDisplay&& other) {
    if (this != &other) {
      Close();
      state_ = std::move(other.state_);
    }
    return *this;
  }

  // Opens name (null: $DISPLAY). False when it cannot be opened.
  bool Open(const char* name, uint32_t logArea);
  // Closes the connection, a lost one too (Xlib then sends nothing).
  void Close();
  ::Display* get() const { return state_ ? state_->dpy : nullptr; }
  explicit operator bool() const { return get() != nullptr; }
  // Whether the connection was found lost; only calls to Close make sense then.
  bool Lost() const { return state_ && state_->lost; }

 private:
  struct State {
    ::Display* dpy = nullptr;
    bool lost = false;
  };
  std::unique_ptr<State> state_;
};

}  // namespace zelnor::platform
