// Key search on indexes held in memory: an empty index and empty leaves,
// and stepping to the next key after another program removed keys.

#include "isam/btree/search.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "isam/btree/insert.h"
#include "isam/btree/mem_tree_file_test_util.h"
#include "isam/btree/node_cache.h"

namespace tvn {
namespace isam {
namespace btree {
namespace {

TEST(TreeSearch, EmptyIndexAndEmptyLeaves) {
  Tree t(makeShape(512, 4, 0, 0), false);
  uint8_t out[4];
  ErrorNumber e = 1;
  EXPECT_EQ(frskey(t.cache, t.file, out, &e), 0u);
  EXPECT_EQ(e, 0);
  EXPECT_EQ(lstkey(t.cache, t.file, out, &e), 0u);
  EXPECT_EQ(fndkey(t.cache, t.file, u8(be32(5)), FindMode::kGreaterEqual, out, &e), 0u);
  EXPECT_EQ(e, 0);
  EXPECT_EQ(t.del(be32(5), 5), error::kKeyNotFound);
  // Leaves of 60 keys; empty the rightmost leaf and one in the middle.
  for (uint32_t i = 1; i <= 300; ++i) ASSERT_EQ(t.add(be32(i), i), 0);
  std::vector<int> counts = t.leafCounts();
  ASSERT_GE(counts.size(), 3u);
  uint32_t total = 0;
  for (int n : counts) total += n;
  ASSERT_EQ(total, 300u);
  uint32_t lastLeafFirst = 300 - counts.back() + 1;
  for (uint32_t i = lastLeafFirst; i <= 300; ++i) ASSERT_EQ(t.del(be32(i), i), 0);
  for (uint32_t i = counts[0] + 1; i <= static_cast<uint32_t>(counts[0] + counts[1]); ++i) {
    ASSERT_EQ(t.del(be32(i), i), 0);
  }
  EXPECT_EQ(t.check(), Problems{});
  EXPECT_EQ(lstkey(t.cache, t.file, out, &e), lastLeafFirst - 1);
  EXPECT_EQ(fndkey(t.cache, t.file, u8(be32(counts[0])), FindMode::kGreater, out, &e),
            static_cast<uint64_t>(counts[0] + counts[1] + 1));
  EXPECT_EQ(fndkey(t.cache, t.file, u8(be32(counts[0] + counts[1] + 1)), FindMode::kLess, out, &e),
            static_cast<uint64_t>(counts[0]));
  EXPECT_EQ(fndkey(t.cache, t.file, u8(be32(0)), FindMode::kLess, out, &e), 0u);
  EXPECT_EQ(fndkey(t.cache, t.file, u8(be32(lastLeafFirst - 1)), FindMode::kGreater, out, &e), 0u);
  // Deleting everything leaves empty leaves that every search steps over.
  for (uint32_t i = 1; i < lastLeafFirst; ++i) t.del(be32(i), i);
  EXPECT_EQ(frskey(t.cache, t.file, out, &e), 0u);
  EXPECT_EQ(lstkey(t.cache, t.file, out, &e), 0u);
  EXPECT_EQ(e, 0);
  EXPECT_EQ(t.check(), Problems{});
}

// Another program removes the current key: NXTKEY re-positions on the next
// greater key.
TEST(TreeSearch, NextKeyAfterAConcurrentRemoval) {
  IndexShape s = makeShape(512, 4, 0, 0);
  Tree a(s, true);
  for (uint32_t i = 1; i <= 200; ++i) ASSERT_EQ(a.add(be32(i * 2), i), 0);
  NodeCache otherCache(10, 64);
  MemTreeFile other(s, true, a.file.storePtr(), 1);
  uint8_t out[4];
  ErrorNumber e = 0;
  ASSERT_EQ(fndkey(a.cache, a.file, u8(be32(100)), FindMode::kEqual, out, &e), 50u);
  ASSERT_EQ(delkey(otherCache, other, u8(be32(100)), 50), 0);
  ASSERT_EQ(delkey(otherCache, other, u8(be32(102)), 51), 0);
  EXPECT_EQ(nxtkey(a.cache, a.file, out, &e), 52u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 4), be32(104));
  // The other program splits leaves; stepping on still sees every key.
  for (uint32_t i = 1; i <= 200; ++i) ASSERT_EQ(addkey(otherCache, other, u8(be32(i * 2 + 1)), 1000 + i, 0), 0);
  uint64_t r = nxtkey(a.cache, a.file, out, &e);
  EXPECT_EQ(r, 1052u);  // key 105
  int steps = 1;
  while (nxtkey(a.cache, a.file, out, &e)) ++steps;
  EXPECT_EQ(steps, (401 - 105) + 1 - 0);  // 105..401 minus nothing removed above 104
  EXPECT_EQ(a.check(), Problems{});
}

}  // namespace
}  // namespace btree
}  // namespace isam
}  // namespace tvn
