// The virtual display adapter's node in the device tree, as its host publishes it, so that the
// display library's status log and the core see the adapter come and go.
#pragma once

#include <cstdint>
#include <string>

namespace zelnor::displayport {

inline constexpr const char* kAdapterInstanceId = "ACPI\\NXVDRWDDM\\0";

enum class AdapterNodeState {
  kStarted,      // running with its driver
  kFailedStart,  // the driver refused to start: CM_PROB_FAILED_START
  kStopped,      // stopped by its host: CM_PROB_DISABLED
  kRemoved,      // known to the tree but not present
};

// Publishes the node in that state, with the property "display_enabled" ("1" while the
// virtual monitor is plugged in). 0 or negative (devtree's result, logged).
int PublishAdapterNode(AdapterNodeState state, bool monitorPlugged = false,
                       const std::string& instanceId = kAdapterInstanceId);

// Only the monitor property of a published node. 0, -ENOENT when not published, or negative.
int SetAdapterMonitorPlugged(bool plugged, const std::string& instanceId = kAdapterInstanceId);

}  // namespace zelnor::displayport
