/*
 * Reads the adapter list from a fresh snapshot on each call and offers text tests that ignore
 * case; SrvEqualNoCase and SrvNamesVirtualDriver both go through SrvLower, so they fold letters
 * the same way.
 */
#include "srv_display_util.h"

#include <algorithm>
#include <cctype>

namespace plat = zelnor::platform;

std::vector<plat::DisplayAdapter> SrvAdapters(plat::DisplayProvider& display) {
  plat::DisplaySnapshot snap;
  if (display.Snapshot(&snap) != 0) return {};
  return snap.adapters;
}

plat::DisplayRect SrvCurrentMode(const plat::DisplayAdapter& adapter) {
  if (!(adapter.stateFlags & plat::kDisplayAttachedToDesktop)) return {};
  return adapter.mode;
}

std::string SrvLower(std::string text) {
  // The byte is taken as unsigned char because tolower is undefined for negative values, which a
  // plain char above 127 can give.
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

std::string SrvUpper(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
  return text;
}

bool SrvEqualNoCase(const std::string& a, const std::string& b) { return SrvLower(a) == SrvLower(b); }

bool SrvNamesVirtualDriver(const std::string& text) {
  const std::string lower = SrvLower(text);
  for (const char* word : {"nxvdrkdod", "nxvdrxdisp", "nxvdrwddm"}) {
    if (lower.find(word) != std::string::npos) return true;
  }
  return false;
}
