// Lock indicators: XKB named indicators on a connection of our own, or the simulated value.
#include "msgloop/lockkeys.h"

#include <X11/XKBlib.h>
#include <dbgout/dbgout.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <mutex>

#include "common/platform_env.h"
#include "common/x11_util.h"
#include "msgloop/lockkeys_internal.h"
#include "zelnor/no_destructor.h"

namespace zelnor::platform::msgloop {
namespace {

// Reports which of the three lock indicators are on, as a bit mask. GetLockKeys picks the backend
// at each call: the sim gives back an atomic value, while the real one opens a shared connection
// when there is none and reads through it under a mutex. ReadLockKeysX does the X requests and
// also serves callers with a display of their own. A failed open stores nothing, so the next call
// tries again.
std::atomic<uint32_t> g_simBits{0};

struct Conn {
  std::mutex mu;  // leaf; one request at a time on the connection
  XDisplayPtr dpy;
};

Conn& TheConn() {
  static zelnor::NoDestructor<Conn> conn;
  return conn.Get();
}

}  // namespace

// Takes no lock: the caller must see to it that no other thread uses dpy meanwhile.
int ReadLockKeysX(::Display* dpy, uint32_t* bits) {
  static constexpr struct {
    const char* name;
    uint32_t bit;
  } kIndicators[] = {{"Caps Lock", kLockCaps}, {"Num Lock", kLockNum}, {"Scroll Lock", kLockScroll}};
  uint32_t out = 0;
  for (const auto& ind : kIndicators) {
    Atom atom = XInternAtom(dpy, ind.name, False);
    Bool on = False;
    // False when the keymap has no such indicator: it counts as off.
    if (atom != None && XkbGetNamedIndicator(dpy, atom, nullptr, &on, nullptr, nullptr) && on) out |= ind.bit;
  }
  *bits = out;
  return 0;
}

int GetLockKeys(uint32_t* bits) {
  *bits = 0;
  // Decided before the connection is touched, so the sim needs no X display.
  if (ChooseBackend("KEYBOARD") == Backend::Sim) {
    *bits = g_simBits.load();
    return 0;
  }
  Conn& c = TheConn();
  std::lock_guard<std::mutex> lock(c.mu);
  if (!c.dpy) {
    const char* name = std::getenv("DISPLAY");
    if (!name || !*name) {
      DBGOUT(DBG_HID, DBG_ERR, L"no X display; lock keys unknown");
      return -ENODEV;
    }
    // XkbOpenDisplay reads the version wanted from major and minor and writes the server's back,
    // so they must be filled in first.
    int major = XkbMajorVersion, minor = XkbMinorVersion, reason = 0;
    XDisplayPtr dpy;
    {
      // Held only while opening, and taken after the connection's own mutex; keep that order.
      std::lock_guard<std::mutex> lock(XConnectionMutex());
      dpy.reset(XkbOpenDisplay(const_cast<char*>(name), nullptr, nullptr, &major, &minor, &reason));
    }
    if (!dpy) {
      DBGOUT(DBG_HID, DBG_ERR, L"cannot open %S with XKB (reason %d); lock keys unknown", name, reason);
      return -ENODEV;
    }
    c.dpy = std::move(dpy);
  }
  return ReadLockKeysX(c.dpy.get(), bits);
}

// Bits other than the three locks are cut off: 0xF is stored as 0x7.
void SetSimLockKeys(uint32_t bits) { g_simBits = bits & (kLockCaps | kLockNum | kLockScroll); }

}  // namespace zelnor::platform::msgloop
