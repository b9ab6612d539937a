// Internals of libnxvdrdisp shared by its files.
#pragma once

#include <string>

namespace nxvdrdisp {

// The control device of this Windows version: "\\.\NXVDRKDOD" on 6.2 and later, else
// "\\.\NXVDRWDDM"; wide device-node name for the status log alike.
bool IsWindows8OrLater();
const char* DeviceName();
const wchar_t* DeviceNodeName();

// Logs the configuration-manager status of every device node whose instance id contains name.
void LogDeviceNodeStatus(const wchar_t* name);

// A display adapter of this product family (display-only, WDDM or mirror virtual adapter).
bool IsVirtualAdapterId(const std::string& deviceId);

}  // namespace nxvdrdisp
