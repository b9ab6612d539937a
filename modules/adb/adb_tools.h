// What the core and the standalone server share about adb: where the adb program is, and the
// device list it prints ("adb devices"). Qt-free, no global state.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// $ZELNOR_ADB when set and not empty: then it is the only adb we run, scan and kill.
std::string ZelnorAdb_ConfiguredPath();
// adb beside the running program; empty when that folder is unknown.
std::string ZelnorAdb_ProgramFolderPath();
// adb on PATH; empty when there is none.
std::string ZelnorAdb_PathOnPath();
// The adb to run first: $ZELNOR_ADB, else a running adb of this user, else adb beside the
// program (whether it exists or not).
std::string ZelnorAdb_FindPath();
// The adb processes of this user: those of $ZELNOR_ADB when it is set, else any called adb.
std::vector<pid_t> ZelnorAdb_Processes();
// When the first choice cannot run: adb beside the program, else adb on PATH; empty when
// neither is executable.
std::string ZelnorAdb_FallbackPath();
// The adb to run, checked: ZelnorAdb_FindPath when it is executable; else, unless $ZELNOR_ADB
// is set, ZelnorAdb_FallbackPath. Empty when none is executable.
std::string ZelnorAdb_Locate();

// The longest wait for one adb command (a forward, its removal, a listing, the server's start).
inline constexpr std::chrono::milliseconds kAdbCommandLimit{10000};

// How one run of adb ended.
struct AdbRunResult {
  int spawnError = 0;     // the errno the start failed with; 0 when it started
  bool ended = false;     // it ended within the limit (*exitCode set)
};
// Runs adb with the arguments (no shell) in the folder, its standard output into stdoutFile
// (none when empty), and waits at most limit. A child still running then is left to end on its
// own (it is reaped later).
AdbRunResult ZelnorAdb_Run(const std::string& adbPath, const std::string& folder, const std::vector<std::string>& args,
                           const std::string& stdoutFile, std::chrono::milliseconds limit, int* exitCode);

// A free local TCP port: a socket bound to port 0 on any address, its port read back, closed.
// -1 when none could be had. The port is not held until a forward takes it.
int32_t ZelnorAdb_FindFreeLocalPort();
// A random port in 49152-65534, for when no free port could be had (rand()).
int32_t ZelnorAdb_RandomLocalPort();

// How a device list is read.
enum class AdbDeviceListRule {
  // SERIAL<TAB>STATE lines; only state "device" (any case) counts, each serial once. The result
  // is -130 when a listed device is in another state.
  kUsableOnly,
  // A line's first word (up to a blank, TAB, CR, LF or zero byte) is a serial, whatever state
  // follows; lines that start with '*' are adb's own messages; a word holding "List" is
  // ignored (and given in *ignored when asked). The result is always 0.
  kEveryListed,
};

// The result a kUsableOnly listing gives when a listed device is not usable yet.
constexpr int kAdbDeviceNotReady = -130;

// adb's device list (the first line is adb's heading and is skipped) into *serials.
int ZelnorCore_Adb_ParseDeviceList(const char* text, size_t size, std::vector<std::string>* serials,
                                   AdbDeviceListRule rule = AdbDeviceListRule::kUsableOnly,
                                   std::vector<std::string>* ignored = nullptr);
