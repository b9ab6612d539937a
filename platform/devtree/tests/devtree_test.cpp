/*
 * Checks the device tree through its public functions, against whichever store the environment
 * selects. Tests built on the fixture start from an emptied store; the problem name and text tests
 * touch no store and do without it. The last test goes past the interface: it plants damaged files
 * in the store directory, then runs a writer thread against a reader, and is skipped for the
 * in-process table.
 */
#include "devtree/devtree.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <thread>

#include "common/platform_env.h"

namespace zelnor::platform::devtree {
namespace {

bool IsSim() { return ChooseBackend("DEVTREE") == Backend::Sim; }

class Devtree : public ::testing::Test {
 protected:
  // Both stores outlive a single test, so what an earlier one published is removed here. A failing
  // List stops the test before its body runs.
  void SetUp() override {
    std::vector<DevNode> all;
    ASSERT_EQ(List(&all), 0);
    for (const DevNode& n : all) Remove(n.instanceId);
  }
};

DevNode Node(const std::string& id, uint32_t status = kDnRunning, uint32_t problem = 0, bool present = true) {
  DevNode n;
  n.instanceId = id;
  n.status = status;
  n.problem = problem;
  n.present = present;
  return n;
}

// 0 and 53 sit just outside the table's range, and the largest value shows that the number is
// printed unsigned.
TEST(DevtreeProblemName, NamesAndTheirCodes) {
  struct Case {
    uint32_t code;
    const char* name;
  } cases[] = {
      {1, "CM_PROB_NOT_CONFIGURED(1)"},
      {10, "CM_PROB_FAILED_START(10)"},
      {22, "CM_PROB_DISABLED(22)"},
      {28, "CM_PROB_FAILED_INSTALL(28)"},
      {31, "CM_PROB_FAILED_ADD(31)"},
      {43, "CM_PROB_FAILED_POST_START(43)"},
      {45, "CM_PROB_PHANTOM(45)"},
      {52, "CM_PROB_UNSIGNED_DRIVER(52)"},
      {0, "INVALID_DN_HAS_PROBLEM_TYPE (0)"},
      {53, "INVALID_DN_HAS_PROBLEM_TYPE (53)"},
      {0xFFFFFFFFu, "INVALID_DN_HAS_PROBLEM_TYPE (4294967295)"},
  };
  for (const Case& c : cases) EXPECT_EQ(ProblemName(c.code), c.name);
}

TEST_F(Devtree, PublishedNodesComeBackAsTheyWere) {
  DevNode wddm = Node("ACPI\\NXVDRWDDM\\0");
  wddm.properties["display_enabled"] = "1";
  wddm.properties["note"] = "a value with = and spaces";
  DevNode broken = Node("ACPI\\NXVDRKDOD\\0", kDnHasProblem | kDnDriverLoaded, kCmProbFailedStart);
  DevNode gone = Node("ROOT\\DISPLAY\\0000", 0, 0, false);
  for (const DevNode* n : {&wddm, &broken, &gone}) ASSERT_EQ(Publish(*n), 0);

  std::vector<DevNode> all;
  ASSERT_EQ(List(&all), 0);
  ASSERT_EQ(all.size(), 3u);  // in instance-id order
  // Ids compare byte by byte: 'K' in NXVDRKDOD comes before 'W' in NXVDRWDDM, and "ACPI" before
  // "ROOT", so broken is first although wddm was published first.
  EXPECT_EQ(all[0], broken);
  EXPECT_EQ(all[1], wddm);
  EXPECT_EQ(all[2], gone);

  // Replacing and one property.
  ASSERT_EQ(SetProperty(wddm.instanceId, "display_enabled", "0"), 0);
  DevNode got;
  ASSERT_EQ(Get(wddm.instanceId, &got), 0);
  EXPECT_EQ(got.properties.at("display_enabled"), "0");
  // Changing one property must leave the others in place.
  EXPECT_EQ(got.properties.at("note"), "a value with = and spaces");
  EXPECT_EQ(SetProperty("ACPI\\NOSUCH\\0", "x", "1"), -ENOENT);

  ASSERT_EQ(Remove(broken.instanceId), 0);
  EXPECT_EQ(Remove(broken.instanceId), -ENOENT);
  EXPECT_EQ(Get(broken.instanceId, &got), -ENOENT);
  ASSERT_EQ(List(&all), 0);
  EXPECT_EQ(all.size(), 2u);
}

TEST_F(Devtree, StatusAsTheConfigurationManagerAnswers) {
  struct Case {
    DevNode node;
    int cr;
    uint32_t status, problem;
  } cases[] = {
      {Node("A\\RUNNING\\0"), kCrSuccess, kDnRunning, 0},
      {Node("A\\BROKEN\\0", kDnHasProblem, 10), kCrSuccess, kDnHasProblem, 10},
      // A problem code without the problem bit is not reported.
      {Node("A\\STALECODE\\0", kDnRunning, 10), kCrSuccess, kDnRunning, 0},
      {Node("A\\GONE\\0", kDnRunning, 0, false), kCrNoSuchDevinst, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.node.instanceId);
    uint32_t status = 0, problem = 0;
    EXPECT_EQ(GetDevNodeStatus(c.node, &status, &problem), c.cr);
    // With kCrNoSuchDevinst the outputs are not written, so there is nothing to compare.
    if (c.cr == kCrSuccess) {
      EXPECT_EQ(status, c.status);
      EXPECT_EQ(problem, c.problem);
    }
  }
}

TEST_F(Devtree, BadNodesAreRefusedAndNothingIsStored) {
  std::vector<DevNode> bad;
  // '#' is refused because "A#B" would share its file name with "A\B".
  for (const char* id : {"", "A/B", "..", "A#B", "A\nB", "A B"}) bad.push_back(Node(id));
  // The id is good here, so only the property can cause the refusal.
  DevNode badName = Node("OK\\ID");
  badName.properties["a=b"] = "1";
  bad.push_back(badName);
  DevNode badValue = Node("OK\\ID");
  badValue.properties["a"] = "two\nlines";
  bad.push_back(badValue);
  for (const DevNode& n : bad) {
    SCOPED_TRACE(n.instanceId);
    EXPECT_EQ(Publish(n), -EINVAL);
  }
  std::vector<DevNode> all;
  ASSERT_EQ(List(&all), 0);
  EXPECT_TRUE(all.empty());
}

TEST(DevtreeText, MalformedTextIsRejected) {
  DevNode n = Node("ACPI\\X\\0");
  n.properties["k"] = "v";
  DevNode back;
  // The round trip comes first: it shows that Parse accepts good text, so the refusals below mean
  // something.
  ASSERT_TRUE(Parse(Format(n), &back));
  EXPECT_EQ(back, n);
  for (const char* text : {"", "instance=A\nstatus=0x1\nproblem=0\n",           // no presence
                           "instance=A\nstatus=zz\nproblem=0\npresent=1\n",      // bad number
                           "instance=A\nstatus=1\nproblem=0\npresent=2\n",       // bad flag
                           "instance=A/B\nstatus=1\nproblem=0\npresent=1\n",     // bad id
                           "instance=A\nstatus=1\nproblem=0\npresent=1\nwhat\n",  // no '='
                           "instance=A\nstatus=1\nproblem=0\npresent=1\nother=1\n"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(Parse(text, &back));
  }
}

TEST_F(Devtree, FileStoreSkipsDamagedFilesAndReadersNeverSeeHalfANode) {
  if (IsSim()) GTEST_SKIP() << "file store only";
  ASSERT_EQ(Publish(Node("ACPI\\GOOD\\0")), 0);
  std::string dir = RuntimeDir() + "/devtree";
  // Cut off after "status=", so the number is empty and two keys are absent. Each temporary stream
  // closes at the end of its statement, so the files are complete before List runs.
  std::ofstream(dir + "/ACPI#BAD#0.node") << "instance=ACPI\\BAD\\0\nstatus=";
  std::ofstream(dir + "/ACPI#OTHER#0.node") << Format(Node("ACPI\\MISMATCH\\0"));  // name and id disagree
  std::ofstream(dir + "/leftover.tmp") << "junk";
  std::vector<DevNode> all;
  ASSERT_EQ(List(&all), 0);
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].instanceId, "ACPI\\GOOD\\0");

  // One writer replaces a node with alternating large properties while a reader reads it.
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 0; !stop.load(); ++i) {
      DevNode n = Node("ACPI\\GOOD\\0");
      // 1000 bytes stay under the 1024 limit for a value, and the fill alternates between 'a' and
      // 'b'.
      n.properties["fill"] = std::string(1000, static_cast<char>('a' + i % 2));
      Publish(n);
    }
  });
  int torn = 0;
  // No ASSERT stands between here and join: an early return would destroy a joinable thread and
  // end the process.
  for (int i = 0; i < 300; ++i) {
    DevNode got;
    int rc = Get("ACPI\\GOOD\\0", &got);
    if (rc != 0) ++torn;
  }
  stop = true;
  writer.join();
  EXPECT_EQ(torn, 0);
}

}  // namespace
}  // namespace zelnor::platform::devtree
