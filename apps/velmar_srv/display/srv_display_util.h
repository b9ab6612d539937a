// Small helpers of the display code: the adapter list as EnumDisplayDevices walks it, an
// adapter's current mode, and the device-id tests.
#pragma once

#include <string>
#include <vector>

#include "display/display.h"

// The adapters in enumeration order; empty when the display system cannot be asked.
std::vector<zelnor::platform::DisplayAdapter> SrvAdapters(zelnor::platform::DisplayProvider& display);
// EnumDisplaySettings(ENUM_CURRENT_SETTINGS): the mode of an adapter on the desktop, 0 x 0 at
// (0, 0) for one that is not.
zelnor::platform::DisplayRect SrvCurrentMode(const zelnor::platform::DisplayAdapter& adapter);
std::string SrvLower(std::string text);
std::string SrvUpper(std::string text);
bool SrvEqualNoCase(const std::string& a, const std::string& b);
// The text, lower-cased, names one of the virtual display drivers ("nxvdrkdod", "nxvdrxdisp",
// "nxvdrwddm").
bool SrvNamesVirtualDriver(const std::string& text);
