// Shared by the benchmarks that run the core in process with a simulated tablet.
#pragma once

#include <cstdio>

#include "tablet_sim.h"

namespace bench {

// Prints "program: what[: the tablet's last error]" and gives the exit status 1.
inline int Fail(const char* program, const char* what, const tablet_sim::TabletSim* sim = nullptr) {
  std::fprintf(stderr, "%s: %s%s%s\n", program, what, sim ? ": " : "", sim ? sim->LastError().c_str() : "");
  return 1;
}

}  // namespace bench
