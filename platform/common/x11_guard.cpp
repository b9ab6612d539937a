#include "common/x11_guard.h"

#include <dbgout/dbgout.h>

#include <map>
#include <mutex>

#include "common/x11_util.h"

// Xlib's own handlers (Xlibint.h): what XSet*Handler reports while none was set.
extern "C" int _XDefaultIOError(::Display*);

namespace zelnor::platform {

int OnGuardedXError(::Display* dpy, XErrorEvent* ev);

namespace {

// Never destroyed: a thread may find its connection lost while the process exits.
struct Registry {
  std::mutex mu;                           // leaf
  std::multimap<::Display*, uint32_t> ours;  // guarded connection -> log area
  bool installed = false;
  XErrorHandler previousError = nullptr;
  XIOErrorHandler previousIo = nullptr;
};
Registry& R() {
  static Registry* r = new Registry;
  return *r;
}

thread_local XErrorTrap* t_innermost = nullptr;

// The log area of a guarded connection; false when dpy is not guarded.
bool OursLocked(::Display* dpy, uint32_t* area) {
  auto it = R().ours.find(dpy);
  if (it == R().ours.end()) return false;
  *area = it->second;
  return true;
}

int OnIoError(::Display* dpy) {
  XIOErrorHandler previous = nullptr;
  uint32_t area = DBG_GENERAL;
  {
    std::lock_guard<std::mutex> lock(R().mu);
    if (!OursLocked(dpy, &area)) previous = R().previousIo;
  }
  // Xlib's default prints and exits; the connection's exit handler, called next, decides that
  // (it exits unless the connection's owner set its own).
  if (previous != nullptr && previous != _XDefaultIOError) return previous(dpy);
  DBGOUT(area, DBG_ERR, L"X connection to %S broken", DisplayString(dpy));
  return 0;
}

void OnConnectionLost(::Display*, void* flag) { *static_cast<bool*>(flag) = true; }

void InstallLocked() {
  if (R().installed) return;
  R().previousError = XSetErrorHandler(OnGuardedXError);
  R().previousIo = XSetIOErrorHandler(OnIoError);
  R().installed = true;
}

}  // namespace

int OnGuardedXError(::Display* dpy, XErrorEvent* ev) {
  for (XErrorTrap* t = t_innermost; t != nullptr; t = t->outer_) {
    if (t->dpy_ != dpy) continue;
    if (t->error_ == 0) {
      t->error_ = ev->error_code;
      t->request_ = ev->request_code;
      t->minor_ = ev->minor_code;
    }
    return 0;
  }
  XErrorHandler previous = nullptr;
  uint32_t area = DBG_GENERAL;
  {
    std::lock_guard<std::mutex> lock(R().mu);
    if (!OursLocked(dpy, &area)) previous = R().previousError;
  }
  if (previous != nullptr) return previous(dpy, ev);
  DBGOUT(area, DBG_ERR, L"X error %d (request %d.%d) on %S", ev->error_code, ev->request_code, ev->minor_code,
         DisplayString(dpy));
  return 0;
}

void GuardXConnection(::Display* dpy, bool* lost, uint32_t logArea) {
  {
    std::lock_guard<std::mutex> lock(R().mu);
    InstallLocked();
    R().ours.emplace(dpy, logArea);
  }
  XSetIOErrorExitHandler(dpy, OnConnectionLost, lost);
}

void UnguardXConnection(::Display* dpy) {
  std::lock_guard<std::mutex> lock(R().mu);
  auto it = R().ours.find(dpy);
  if (it != R().ours.end()) R().ours.erase(it);
}

XErrorTrap::XErrorTrap(::Display* dpy) : dpy_(dpy), outer_(t_innermost), synced_(NextRequest(dpy)) {
  {
    std::lock_guard<std::mutex> lock(R().mu);
    InstallLocked();
  }
  t_innermost = this;
}

bool XRequestsAnswered(::Display* dpy) {
  // Xlib numbers the requests it sends; the last one the server is known to have handled comes
  // with every reply, error and event read. The server answers in order, so when that is the
  // last request sent, every error before it has already gone through the error handler.
  return LastKnownRequestProcessed(dpy) == NextRequest(dpy) - 1;
}

XErrorTrap::~XErrorTrap() {
  // Errors of requests not yet answered would otherwise land outside the trap.
  if (NextRequest(dpy_) != synced_ && !XRequestsAnswered(dpy_)) XSync(dpy_, False);
  t_innermost = outer_;
}

int XErrorTrap::Sync() {
  if (!XRequestsAnswered(dpy_)) {
    XSync(dpy_, False);
    ++roundTrips_;
  }
  synced_ = NextRequest(dpy_);
  return error_;
}

bool GuardedXDisplay::Open(const char* name, uint32_t logArea) {
  Close();
  auto state = std::make_unique<State>();
  state->dpy = OpenXDisplay(name);
  if (state->dpy == nullptr) return false;
  GuardXConnection(state->dpy, &state->lost, logArea);
  state_ = std::move(state);
  return true;
}

void GuardedXDisplay::Close() {
  if (!state_) return;
  ::Display* dpy = state_->dpy;
  // A lost connection may report again while closing; its exit handler still holds the flag.
  CloseXDisplay(dpy);
  UnguardXConnection(dpy);
  state_.reset();
}

}  // namespace zelnor::platform
