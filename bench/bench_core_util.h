// Shared by the benchmarks that run the core in process with a simulated tablet.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "core_test_util.h"
#include "dbgout/dbgout.h"
#include "tablet_sim.h"
#include "zelnorcore.h"

namespace bench {

// The p-th percentile (nearest rank) of the samples; NaN for none.
inline double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return NAN;
  std::sort(v.begin(), v.end());
  const size_t i = std::min(v.size() - 1, static_cast<size_t>(p / 100.0 * static_cast<double>(v.size() - 1) + 0.5));
  return v[i];
}

// The mean of the samples; NaN for none.
inline double Mean(const std::vector<double>& v) {
  if (v.empty()) return NAN;
  double s = 0;
  for (double x : v) s += x;
  return s / static_cast<double>(v.size());
}

// Prints "program: what[: the tablet's last error]" and gives the exit status 1.
inline int Fail(const char* program, const char* what, const tablet_sim::TabletSim* sim = nullptr) {
  std::fprintf(stderr, "%s: %s%s%s\n", program, what, sim ? ": " : "", sim ? sim->LastError().c_str() : "");
  return 1;
}

// The value of the option at argv[*i], stepping *i onto it; a missing one ends the program
// with status 2, as a bad command line does.
inline const char* OptionValue(const char* program, int argc, char** argv, int* i) {
  if (*i + 1 >= argc) {
    std::fprintf(stderr, "%s: %s needs a value\n", program, argv[*i]);
    std::exit(2);
  }
  return argv[++*i];
}

// Starts the core without the helper service, at `logLevel` (negative: the core's own), and
// lets tablets presenting the code 1234 in. 0, or Fail's status.
inline int StartCore(const char* program, int logLevel) {
  core_test::WithoutHelperService();
  if (ZelnorCore_Startup() != 0) return Fail(program, "the core did not start");
  if (logLevel >= 0) DlSetDebugParam(DBG_ALL, static_cast<uint32_t>(logLevel), static_cast<uint32_t>(logLevel));
  core_test::AdmitWithCode1234();
  return 0;
}

// Connects `sim` to the core on this host, has it admitted by the code 1234 under `name` and
// reads the server's info, which names at least one display. 0, or Fail's status.
inline int ConnectAndAdmit(const char* program, tablet_sim::TabletSim& sim, const char16_t* name,
                           tablet_sim::ServerInfo* info) {
  tablet_sim::ConnectOptions connect;
  VELMAR_RESPONSE_RESULT result{};
  uint32_t autoAdmission = 0;
  if (sim.Connect(connect) < 0) return Fail(program, "connect", &sim);
  if (sim.Certify(&autoAdmission) < 0) return Fail(program, "certify", &sim);
  if (sim.Confirm(CERTIFICATION_TYPE_AUTO, name, u"1234", &result) < 0 || result.result != RESULT_SUCCESS)
    return Fail(program, "confirm", &sim);
  if (sim.GetSrvInfo(info) < 0 || info->displays.empty()) return Fail(program, "server info", &sim);
  return 0;
}

// Tells the core the tablet shows all of `display` in screen mode 2; `device` is what was
// sent. 0, or Fail's status.
inline int ShowWholeDisplay(const char* program, tablet_sim::TabletSim& sim, const tablet_sim::ServerDisplay& display,
                            tablet_sim::DeviceInfo* device) {
  VELMAR_RESPONSE_RESULT result{};
  device->clientExtra = VELMAR_CLIENT_EXTRA_SCREEN_EX;
  device->resolution = RESOLUTION_INFO{static_cast<uint16_t>(display.width), static_cast<uint16_t>(display.height), 2,
                                       static_cast<uint16_t>(display.monitorIndex)};
  device->dispExtend = DISP_EXTEND{0, static_cast<uint16_t>(display.width), static_cast<uint16_t>(display.height)};
  if (sim.SetDevice(*device, &result) < 0 || result.result != RESULT_SUCCESS) return Fail(program, "set device", &sim);
  return 0;
}

}  // namespace bench
