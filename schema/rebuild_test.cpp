#include "schema/rebuild.h"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "isam/engine_testing.h"
#include "schema/file_defs.h"

namespace tvn {
namespace schema {
namespace {

// Which checker lines call for a new index: damage of the index itself,
// not the traces of a stopped add or an unfinished split.
TEST(RebuildTest, LinesThatCallForANewIndex) {
  const std::string node = "Alert.idx member 2 node 0000-00006000x: ";
  const struct {
    std::string line;
    bool rebuild;
  } cases[] = {
      {node + "entry 41 not above the key before it", true},
      {node + "entry 41 has record position 0", true},
      {node + "entry count 900 above the node's capacity", true},
      {node + "high key differs from the parent's entry key", false},
      {node + "not the node its parent level names next", false},
      {node + "the parent level names 106 nodes, the chain holds 107", false},
      {node + "predsr 0000-00004000x, left neighbour is 0000-00008000x", false},
      {"Alert.dat: AlertIDKey: the key of record 0000-00001200x points to 0000-00001300x", true},
      {"Alert.dat: AlertIDKey: a key of record 0000-00001200x is not that record's key", true},
      {"Alert.dat: AlertIDKey: a key points to deleted record 0000-00001200x", true},
      {"Alert.dat: AlertIDKey: record 0000-00001200x has no key", false},
      {"Alert.dat: AlertIDKey: actcnt 300, keys found 301", false},
      {"Alert.dat: AlertIDKey: 299 keys for 300 keyed records", false},
      {"Alert.dat: actcnt 301, active records 300", false},
      {"Alert.dat: 1 deleted slots are not on the delete stack", false},
  };
  for (const auto& c : cases) EXPECT_EQ(lineCallsForRebuild(c.line), c.rebuild) << c.line;
}

class RunMarkTest : public isam::testing::EngineTest {
 protected:
  RunMarkTest() { initEngine_ = false; }
  std::vector<std::string> marks() {
    std::vector<std::string> names, found;
    isam::testing::env()->listDirectory(".", &names);
    for (const std::string& n : names) {
      if (n.find(".run") != std::string::npos) found.push_back(n);
    }
    std::sort(found.begin(), found.end());
    return found;
  }
};

// A mark held by a live run is never taken for an abandoned one; a mark
// left behind is; end() removes the run's own mark.
TEST_F(RunMarkTest, HeldMarksAreLiveAndLeftOnesAbandoned) {
  const std::string pid = std::to_string(isam::testing::env()->processId());
  RunMark first, second;
  ASSERT_TRUE(first.begin(""));
  ASSERT_TRUE(second.begin(""));  // a second run of the same process id
  EXPECT_EQ(marks(), (std::vector<std::string>{"TVNImport-" + pid + "-1.run",
                                               "TVNImport-" + pid + ".run"}));
  EXPECT_TRUE(abandonedRunMarks("").empty());

  ASSERT_EQ(platform::writeWholeFile(isam::testing::env(), "TVNImport-17.run", ""), platform::kOk);
  ASSERT_EQ(platform::writeWholeFile(isam::testing::env(), "TVNImport.run.txt", ""), platform::kOk);
  EXPECT_EQ(abandonedRunMarks(""), std::vector<std::string>{"TVNImport-17.run"});

  first.end();
  second.end();
  EXPECT_EQ(marks(), (std::vector<std::string>{"TVNImport-17.run", "TVNImport.run.txt"}));
}

// After a stopped run with nothing damaged, the check rebuilds nothing and
// removes the mark; without a mark nothing is checked.
TEST_F(RunMarkTest, CheckAfterAStoppedRunRemovesItsMark) {
  resetFileSetDefs();
  ASSERT_EQ(createDatabase("."), 0);
  EXPECT_EQ(repairDatabase(""), 0);
  EXPECT_EQ(statusLog(), "");
  ASSERT_EQ(platform::writeWholeFile(isam::testing::env(), "TVNImport-17.run", ""), platform::kOk);
  EXPECT_EQ(repairDatabase(""), 0);
  EXPECT_TRUE(marks().empty());
  EXPECT_NE(statusLog().find("An import run ended without closing the database"),
            std::string::npos);
  EXPECT_FALSE(isam::testing::env()->pathExists("Patient.idx.bad"));
}

}  // namespace
}  // namespace schema
}  // namespace tvn
