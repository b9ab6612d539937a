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

// Properties of a started adapter that tell a user's mode change is decided: "mode_serial"
// counts the mode requests its host handled, "mode" ("1280x800") is what the monitor shows
// after the last one. The serial moves only once the X server shows the outcome, so a reader
// that saw it move reads the decided mode from the server.
inline constexpr const char* kModeSerialProperty = "mode_serial";
inline constexpr const char* kModeProperty = "mode";

struct AdapterModeOutcome {
  uint64_t serial = 0;
  uint32_t width = 0, height = 0;
};

// Publishes the node in that state, with the property "display_enabled" ("1" while the
// virtual monitor is plugged in). 0 or negative (devtree's result, logged).
int PublishAdapterNode(AdapterNodeState state, bool monitorPlugged = false,
                       const std::string& instanceId = kAdapterInstanceId);
// The same, and for a started adapter the mode properties too, in the one write.
int PublishAdapterNode(AdapterNodeState state, bool monitorPlugged, const AdapterModeOutcome& mode,
                       const std::string& instanceId = kAdapterInstanceId);

// Only the monitor property of a published node. 0, -ENOENT when not published, or negative.
int SetAdapterMonitorPlugged(bool plugged, const std::string& instanceId = kAdapterInstanceId);

}  // namespace zelnor::displayport
