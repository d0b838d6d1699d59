/*
 * Feeds fixed sample lines to lineCallsForRebuild and compares each answer with the expected one;
 * the checker itself is not run, so a change in its wording does not show up here.
 */
#include "isam/rebuild.h"

#include <string>

#include <gtest/gtest.h>

namespace tvn {
namespace isam {
namespace {

// Which checker lines call for a new index: damage of the index itself,
// not the traces of a stopped add or an unfinished split.
TEST(RebuildTest, LinesThatCallForANewIndex) {
  // Shared by cases of both outcomes, so this prefix alone cannot decide the answer; the text
  // after it must.
  const std::string node = "Alert.idx member 2 node 0000-00006000x: ";
  const struct {
    std::string line;
    // True where a key or node entry is itself wrong, as with a key to a deleted record; false
    // where a key is merely missing or counts differ, as with actcnt 300 against 301 keys.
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
  // EXPECT rather than ASSERT lets the remaining cases run after a mismatch, and the streamed line
  // tells which case failed.
  for (const auto& c : cases) EXPECT_EQ(lineCallsForRebuild(c.line), c.rebuild) << c.line;
}

}  // namespace
}  // namespace isam
}  // namespace tvn
