// Device-tree node of the virtual display adapter.
#include "adapter_node.h"

#include <dbgout/dbgout.h>

#include "devtree/devtree.h"

namespace zelnor::displayport {

namespace devtree = zelnor::platform::devtree;

namespace {

// Builds the whole node from the state and hands it over in one call. A null mode leaves the mode
// properties out; the result is devtree's own code, 0 for success.
int Publish(AdapterNodeState state, bool monitorPlugged, const AdapterModeOutcome* mode,
            const std::string& instanceId) {
  devtree::DevNode node;
  node.instanceId = instanceId;
  switch (state) {
    case AdapterNodeState::kStarted:
      node.status = devtree::kDnRunning;
      break;
    case AdapterNodeState::kFailedStart:
      // A failed start keeps the driver-loaded bit next to its problem code, whereas a stopped
      // adapter below reports a problem without that bit.
      node.status = devtree::kDnDriverLoaded | devtree::kDnNtEnumerator | devtree::kDnNtDriver | devtree::kDnHasProblem;
      node.problem = devtree::kCmProbFailedStart;
      break;
    case AdapterNodeState::kStopped:
      node.status = devtree::kDnNtEnumerator | devtree::kDnNtDriver | devtree::kDnHasProblem;
      node.problem = devtree::kCmProbDisabled;
      break;
    case AdapterNodeState::kRemoved:
      // Only presence is cleared; status and problem keep the node's defaults.
      node.present = false;
      break;
  }
  // A monitor is only plugged into a running adapter.
  node.properties["display_enabled"] = monitorPlugged && state == AdapterNodeState::kStarted ? "1" : "0";
  // Mode requests are only handled by a running adapter.
  if (mode && state == AdapterNodeState::kStarted) {
    // Serial 7 with a 1920 by 1080 mode gives "7" and "1920x1080".
    node.properties[kModeSerialProperty] = std::to_string(mode->serial);
    node.properties[kModeProperty] = std::to_string(mode->width) + "x" + std::to_string(mode->height);
  }
  int rc = devtree::Publish(node);
  if (rc != 0) DBGOUT(DBG_DISP, DBG_ERR, L"cannot publish %S: %d", instanceId.c_str(), rc);
  return rc;
}

}  // namespace

int PublishAdapterNode(AdapterNodeState state, bool monitorPlugged, const std::string& instanceId) {
  return Publish(state, monitorPlugged, nullptr, instanceId);
}

int PublishAdapterNode(AdapterNodeState state, bool monitorPlugged, const AdapterModeOutcome& mode,
                       const std::string& instanceId) {
  return Publish(state, monitorPlugged, &mode, instanceId);
}

// Changes the one property and leaves the rest of the node alone. Unlike Publish, it is not told
// the adapter's state and cannot force "0" for one that is not running, so the caller must pass
// true only while the adapter is started.
int SetAdapterMonitorPlugged(bool plugged, const std::string& instanceId) {
  int rc = devtree::SetProperty(instanceId, "display_enabled", plugged ? "1" : "0");
  if (rc != 0) DBGOUT(DBG_DISP, DBG_ERR, L"cannot set the monitor state of %S: %d", instanceId.c_str(), rc);
  return rc;
}

}  // namespace zelnor::displayport
