/*
 * Except for the tablet binding, which returns a constant, the fakes here funnel into one helper
 * that logs the call text and picks the result to return. The log and the chosen results share one
 * mutex, so a test may read them while another thread calls a fake. Reset empties both, so it must
 * run before a test relies on counts or neutral results.
 */
#include "fake_hooks.h"

#include <algorithm>
#include <map>
#include <mutex>

#include "zelnorcore.h"
#include "zelnorcore_processor.h"
#include "zelnorcore_uirequest.h"

namespace {

std::mutex mutex;
std::vector<std::string> calls;
std::map<std::string, int> results;

// The log keeps the whole call text, but the result is looked up by the bare function name, so
// arguments do not affect it.
int Call(const std::string& call, const char* function, int neutral) {
  std::lock_guard<std::mutex> lock(mutex);
  calls.push_back(call);
  auto it = results.find(function);
  return it == results.end() ? neutral : it->second;
}

}  // namespace

namespace fake_hooks {

void Reset() {
  std::lock_guard<std::mutex> lock(mutex);
  calls.clear();
  results.clear();
}

std::vector<std::string> Calls() {
  std::lock_guard<std::mutex> lock(mutex);
  return calls;
}

size_t Count(const std::string& call) {
  std::lock_guard<std::mutex> lock(mutex);
  return static_cast<size_t>(std::count(calls.begin(), calls.end(), call));
}

void SetResult(const std::string& function, int result) {
  std::lock_guard<std::mutex> lock(mutex);
  results[function] = result;
}

}  // namespace fake_hooks

// The binding of tablets to displays is not part of these tests.
int ZelnorCore_Socket_SetDispInfoToClientContext(const RESOLUTION_INFO&, const ClientPtr&) { return -1; }

int ZelnorCore_Socket_SendNoti_SrvStatusChanged() { return Call(__func__, __func__, 0); }

bool ZelnorCore_Display_IsEnabledVirtualDisplay() { return Call(__func__, __func__, 0) != 0; }

// Logged with its size, as in "ZelnorCore_Display_EnableVirtualDisplay 1280x800"; Count needs
// exactly that text.
int ZelnorCore_Display_EnableVirtualDisplay(uint16_t width, uint16_t height) {
  return Call(std::string(__func__) + " " + std::to_string(width) + "x" + std::to_string(height), __func__, 0);
}

int ZelnorCore_Display_FindVirtualDisplay() { return Call(__func__, __func__, 0); }

int ZelnorCore_Sleep() { return Call(__func__, __func__, 0); }

int ZelnorCore_Wake() { return Call(__func__, __func__, 0); }
