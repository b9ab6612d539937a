// Helpers of the extra monitor's files (zelnorcore_vdisplay*.cpp): each file has its own copy.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "zelnorcore.h"
#include "zelnorcore_display.h"

namespace {

ZELNOR_USER_SETTING Settings() {
  std::lock_guard<RankedMutex> lock(Global.UserSettingMutex);
  return Global.UserSetting;
}

std::string Narrow(const char16_t* text) {
  std::string out;
  for (; text && *text; ++text) out.push_back(*text < 0x80 ? static_cast<char>(*text) : '?');
  return out;
}

// The list's entries other than the total screen, taken under the list mutex.
std::vector<DispInfoPtr> RealDisplays(size_t* entries) {
  std::lock_guard<RankedMutex> lock(Global.DisplayListMutex);
  if (entries) *entries = Global.DisplayList.size();
  std::vector<DispInfoPtr> out;
  for (const DispInfoPtr& d : Global.DisplayList)
    if (d->MonitorIndex != ZELNOR_TOTAL_SCREEN_INDEX) out.push_back(d);
  return out;
}

}  // namespace
