// The device tree as the configuration manager shows it: device nodes with their instance id,
// status bits, problem code, whether they are present, and a few named properties (adapter
// state such as whether the virtual monitor is plugged in). Device hosts publish their
// devices; readers (the display library's status log, the USB driver check) list them.
//
// Backends (ZELNOR_DEVTREE=real|sim, read at each call):
//   real: one file per node under "<runtime dir>/devtree/", written atomically, so another
//         process reads either the old or the new node, never half of one;
//   sim:  an in-process table.
// Calls may come from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace zelnor::platform::devtree {

// Status bits (DN_*) and configuration-manager results (CR_*) that matter here.
inline constexpr uint32_t kDnDriverLoaded = 0x00000002;
inline constexpr uint32_t kDnStarted = 0x00000008;
inline constexpr uint32_t kDnDisableable = 0x00002000;
inline constexpr uint32_t kDnHasProblem = 0x00000400;
inline constexpr uint32_t kDnNtEnumerator = 0x00800000;
inline constexpr uint32_t kDnNtDriver = 0x01000000;
// What a started device with its driver reports.
inline constexpr uint32_t kDnRunning = kDnDriverLoaded | kDnStarted | kDnDisableable | kDnNtEnumerator | kDnNtDriver;

inline constexpr int kCrSuccess = 0;
inline constexpr int kCrNoSuchDevinst = 13;  // the node is known but not present

// CM_PROB_* codes used by our hosts.
inline constexpr uint32_t kCmProbFailedStart = 10;
inline constexpr uint32_t kCmProbDisabled = 22;

struct DevNode {
  std::string instanceId;  // "ACPI\NXVDRWDDM\0"; letters, digits and "\_-.&#{}" only
  uint32_t status = 0;     // DN_* bits
  uint32_t problem = 0;    // CM_PROB_* when status has kDnHasProblem
  bool present = true;     // false: known to the tree but not there (CM answers kCrNoSuchDevinst)
  std::map<std::string, std::string> properties;  // names: letters, digits, '_'; values one line
  bool operator==(const DevNode&) const = default;
};

// Creates or replaces the node of node.instanceId. 0, or negative (-EINVAL for a bad id,
// property name or value; -errno when the store cannot be written).
int Publish(const DevNode& node);
// Sets one property of a published node. 0, -ENOENT when it is not published, or negative.
int SetProperty(const std::string& instanceId, const std::string& name, const std::string& value);
// Forgets the node. 0, -ENOENT when it was not published, or negative.
int Remove(const std::string& instanceId);
// Every published node, present or not, in instance-id order. 0 or negative. A node file
// that cannot be read or parsed is skipped (and logged).
int List(std::vector<DevNode>* out);
// One node. 0, -ENOENT, or negative.
int Get(const std::string& instanceId, DevNode* out);

// CM_Get_DevNode_Status of a node: kCrSuccess with status and problem, or kCrNoSuchDevinst.
int GetDevNodeStatus(const DevNode& node, uint32_t* status, uint32_t* problem);

// "CM_PROB_FAILED_START(10)" for the codes 1..52, "INVALID_DN_HAS_PROBLEM_TYPE (n)" otherwise.
std::string ProblemName(uint32_t problem);

// Text form of a node (the real backend's file). Parse returns false on anything malformed.
std::string Format(const DevNode& node);
bool Parse(const std::string& text, DevNode* out);

}  // namespace zelnor::platform::devtree
