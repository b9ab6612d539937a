// X round trips per thread, counted without touching the code that makes them.
//
// x_round_trips.cpp defines _XReply, through which every Xlib request that waits for its reply
// goes (XSync, XGetGeometry, XShmGetImage, XFixesFetchRegion, XQueryPointer, ...). libX11,
// libXext and libXfixes reach it through their PLT, so the definition exported from the
// executable wins (link with -Wl,--export-dynamic-symbol=_XReply); it counts per thread and
// forwards to libX11's own.
#pragma once

#include <cstdint>
#include <map>

namespace bench {

// The calling thread's kernel id (as in /proc/self/task).
long ThreadId();

// Round trips so far, per thread id; threads that made none are missing.
std::map<long, uint64_t> RoundTripsByThread();

// On a connection of its own: an XSync and an XGetGeometry count one each, an XNoOp with XFlush
// none. Prints "PREFIX: round_trip_check ok=0|1 ..." and gives whether the counter holds.
bool CheckRoundTripCounter(const char* prefix);

}  // namespace bench
