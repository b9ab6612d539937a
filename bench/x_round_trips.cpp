// See x_round_trips.h.
#include "x_round_trips.h"

#include <X11/Xlib.h>
#include <dlfcn.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

namespace {

// The round trips of one thread, from its first one on.
struct Counter {
  long tid = 0;
  std::atomic<uint64_t> count{0};
};

std::mutex countersMutex;

// Never freed: a library's thread may still wait for a reply while the program exits.
std::vector<Counter*>& Counters() {
  static auto* all = new std::vector<Counter*>;
  return *all;
}

thread_local Counter* mine = nullptr;

void Count() {
  if (!mine) {
    auto* counter = new Counter;
    counter->tid = bench::ThreadId();
    std::lock_guard<std::mutex> lock(countersMutex);
    Counters().push_back(counter);
    mine = counter;
  }
  mine->count.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

// libX11's wait for a reply (Xlibint.h: Display*, xReply*, int extra, Bool discard), counted.
// Visible from outside whatever the tree's default visibility, or the linker could not export it.
extern "C" __attribute__((visibility("default"))) Status _XReply(Display* display, void* reply, int extra, Bool discard) {
  using Real = Status (*)(Display*, void*, int, Bool);
  static const Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "_XReply"));
  if (!real) {
    std::fprintf(stderr, "x_round_trips: libX11's _XReply not found\n");
    std::abort();
  }
  Count();
  return real(display, reply, extra, discard);
}

namespace bench {

long ThreadId() { return static_cast<long>(syscall(SYS_gettid)); }

std::map<long, uint64_t> RoundTripsByThread() {
  std::map<long, uint64_t> out;
  std::lock_guard<std::mutex> lock(countersMutex);
  for (const Counter* c : Counters()) out[c->tid] += c->count.load(std::memory_order_relaxed);
  return out;
}

bool CheckRoundTripCounter(const char* prefix) {
  Display* x = XOpenDisplay(nullptr);
  if (!x) {
    std::printf("%s: round_trip_check ok=0 (no display)\n", prefix);
    return false;
  }
  const auto now = [] { return RoundTripsByThread()[ThreadId()]; };
  uint64_t before = now();
  XSync(x, False);
  const uint64_t sync = now() - before;
  before = now();
  Window root;
  int rx, ry;
  unsigned rw, rh, border, depth;
  XGetGeometry(x, DefaultRootWindow(x), &root, &rx, &ry, &rw, &rh, &border, &depth);
  const uint64_t geometry = now() - before;
  before = now();
  XNoOp(x);
  XFlush(x);
  const uint64_t flush = now() - before;
  XCloseDisplay(x);
  const bool ok = sync == 1 && geometry == 1 && flush == 0;
  std::printf("%s: round_trip_check ok=%d xsync=%" PRIu64 " xgetgeometry=%" PRIu64 " xnoop_xflush=%" PRIu64 "\n", prefix,
              ok ? 1 : 0, sync, geometry, flush);
  return ok;
}

}  // namespace bench
