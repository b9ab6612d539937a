// The adapter's device node as the display library and the core read it back.
#include <gtest/gtest.h>

#include <cerrno>
#include <utility>

#include "adapter_node.h"
#include "devtree/devtree.h"

namespace zelnor::displayport {
namespace {

namespace devtree = zelnor::platform::devtree;

// One published state and what devtree must read back for it. expectStatus and expectProblem are
// compared only when expectCr is kCrSuccess, so a row with another code leaves them at 0.
struct NodeCase {
  const char* name;
  AdapterNodeState state;
  bool plugged;
  int expectCr;
  uint32_t expectStatus;
  uint32_t expectProblem;
  const char* expectEnabled;
};

class AdapterNodeTest : public ::testing::TestWithParam<NodeCase> {};

TEST_P(AdapterNodeTest, PublishedStateReadsBack) {
  const NodeCase& c = GetParam();
  // Another state first: publishing replaces the node, nothing of the old one stays.
  ASSERT_EQ(PublishAdapterNode(AdapterNodeState::kFailedStart, true), 0);
  ASSERT_EQ(PublishAdapterNode(c.state, c.plugged), 0);

  devtree::DevNode node;
  // A removed node must still be found here; only the status call below tells it from a present
  // one.
  ASSERT_EQ(devtree::Get(kAdapterInstanceId, &node), 0);
  // Seeded with all ones because the started rows expect problem 0: a call that reported success
  // without writing its outputs would pass unnoticed with zeros.
  uint32_t status = 0xFFFFFFFF, problem = 0xFFFFFFFF;
  EXPECT_EQ(devtree::GetDevNodeStatus(node, &status, &problem), c.expectCr);
  if (c.expectCr == devtree::kCrSuccess) {
    EXPECT_EQ(status, c.expectStatus);
    EXPECT_EQ(problem, c.expectProblem);
  }
  // The index inserts an empty string for a missing property, so an absent one fails the
  // comparison with "0" or "1".
  EXPECT_EQ(node.properties["display_enabled"], c.expectEnabled);
}

// A failed start and a stop both read with kCrSuccess and kDnHasProblem; kDnDriverLoaded and the
// problem code tell them apart. Row names become test names, so they must be unique and free of
// spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(
    States, AdapterNodeTest,
    ::testing::Values(
        NodeCase{"StartedWithMonitor", AdapterNodeState::kStarted, true, devtree::kCrSuccess, devtree::kDnRunning, 0,
                 "1"},
        NodeCase{"StartedWithoutMonitor", AdapterNodeState::kStarted, false, devtree::kCrSuccess,
                 devtree::kDnRunning, 0, "0"},
        NodeCase{"FailedStart", AdapterNodeState::kFailedStart, false, devtree::kCrSuccess,
                 devtree::kDnDriverLoaded | devtree::kDnNtEnumerator | devtree::kDnNtDriver | devtree::kDnHasProblem,
                 devtree::kCmProbFailedStart, "0"},
        // A stopped adapter has no monitor, whatever the caller says.
        NodeCase{"Stopped", AdapterNodeState::kStopped, true, devtree::kCrSuccess,
                 devtree::kDnNtEnumerator | devtree::kDnNtDriver | devtree::kDnHasProblem, devtree::kCmProbDisabled,
                 "0"},
        NodeCase{"Removed", AdapterNodeState::kRemoved, false, devtree::kCrNoSuchDevinst, 0, 0, "0"}),
    [](const auto& info) { return std::string(info.param.name); });

// Uses its own instance id: the first call needs an id nobody has published, and the node the
// other tests share stays untouched.
TEST(AdapterNodeMonitorTest, PlugStateFollowsAndNeedsAPublishedNode) {
  const std::string id = "ACPI\\NXVDRWDDM\\7";
  EXPECT_EQ(SetAdapterMonitorPlugged(true, id), -ENOENT);
  ASSERT_EQ(PublishAdapterNode(AdapterNodeState::kStarted, false, id), 0);
  // The node starts at "0", so each pass flips the value: plugged, unplugged, plugged again.
  for (bool plugged : {true, false, true}) {
    ASSERT_EQ(SetAdapterMonitorPlugged(plugged, id), 0);
    devtree::DevNode node;
    ASSERT_EQ(devtree::Get(id, &node), 0);
    EXPECT_EQ(node.properties["display_enabled"], plugged ? "1" : "0");
    // Changing the plug state must leave the running status as published.
    EXPECT_EQ(node.status, devtree::kDnRunning);
  }
  // Takes the node out again so that a repeated run meets -ENOENT at the start.
  ASSERT_EQ(devtree::Remove(id), 0);
}

// The mode outcome rides along only while the adapter runs, and each publication replaces it.
struct ModeCase {
  const char* name;
  AdapterNodeState state;
  const char* expectSerial;  // null: the property is absent
  const char* expectMode;
};

class AdapterNodeModeTest : public ::testing::TestWithParam<ModeCase> {};

TEST_P(AdapterNodeModeTest, ModePropertiesFollowTheState) {
  const ModeCase& c = GetParam();
  // Serial 41 and 800x600 differ from the next outcome, so a leftover shows up as a wrong value,
  // or as a present property where none is expected.
  ASSERT_EQ(PublishAdapterNode(AdapterNodeState::kStarted, true, AdapterModeOutcome{41, 800, 600}), 0);
  ASSERT_EQ(PublishAdapterNode(c.state, true, AdapterModeOutcome{42, 800, 1280}), 0);
  devtree::DevNode node;
  ASSERT_EQ(devtree::Get(kAdapterInstanceId, &node), 0);
  for (auto [name, expect] : {std::pair{kModeSerialProperty, c.expectSerial}, {kModeProperty, c.expectMode}}) {
    // Looked up with find because indexing would create the entry whose absence is being checked.
    auto it = node.properties.find(name);
    if (expect) {
      ASSERT_NE(it, node.properties.end()) << name;
      EXPECT_EQ(it->second, expect) << name;
    } else {
      EXPECT_EQ(it, node.properties.end()) << name;
    }
  }
  // Publishing without an outcome drops it.
  ASSERT_EQ(PublishAdapterNode(c.state, true), 0);
  // node still holds the first read, so in the started row the count is 0 only if Get replaces the
  // old properties.
  ASSERT_EQ(devtree::Get(kAdapterInstanceId, &node), 0);
  EXPECT_EQ(node.properties.count(kModeSerialProperty), 0u);
}

// Every row publishes the same outcome with the monitor plugged, so the state alone decides
// whether "42" and "800x1280" appear.
INSTANTIATE_TEST_SUITE_P(States, AdapterNodeModeTest,
                         ::testing::Values(ModeCase{"Started", AdapterNodeState::kStarted, "42", "800x1280"},
                                           ModeCase{"FailedStart", AdapterNodeState::kFailedStart, nullptr, nullptr},
                                           ModeCase{"Stopped", AdapterNodeState::kStopped, nullptr, nullptr},
                                           ModeCase{"Removed", AdapterNodeState::kRemoved, nullptr, nullptr}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zelnor::displayport
