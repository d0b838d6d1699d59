// Key insertion on an index held in memory: equal keys, replacing a
// record position, position 0, and removals of keys that are not there.

#include "isam/btree/insert.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "isam/btree/mem_tree_file_test_util.h"
#include "isam/btree/node_cache.h"
#include "isam/btree/search.h"

namespace tvn {
namespace isam {
namespace btree {
namespace {

TEST(TreeInsert, DuplicatesReplaceAndRecordPositions) {
  Tree t(makeShape(512, 4, 0, 0), false);
  ASSERT_EQ(t.add(be32(7), 0x100), 0);
  EXPECT_EQ(t.add(be32(7), 0x200), error::kDuplicateKey);
  EXPECT_EQ(t.add(be32(8), 0), error::kZeroKeyPosition);
  // xflags bit 0x20: the same record again counts as success.
  t.file.xflags_ = 0x20;
  EXPECT_EQ(t.add(be32(7), 0x100), 0);
  EXPECT_EQ(t.file.sysiocod, -837);
  EXPECT_EQ(t.add(be32(7), 0x200), error::kDuplicateKey);
  t.file.xflags_ = 0;
  ASSERT_EQ(addkey(t.cache, t.file, u8(be32(7)), 0x300, kAddReplace), 0);
  uint8_t out[4];
  ErrorNumber e = 0;
  EXPECT_EQ(fndkey(t.cache, t.file, u8(be32(7)), FindMode::kEqual, out, &e), 0x300u);
  EXPECT_EQ(t.file.store().actcnt, 1);
  // Unique index, right key, wrong record: 3 with the KMAT_ERR line.
  EXPECT_EQ(t.del(be32(7), 0x999), error::kKeyOfOtherRecord);
  bool kmat = false;
  for (const std::string& l : t.file.logLines) kmat |= l.find("KMAT_ERR") != std::string::npos;
  EXPECT_TRUE(kmat);
  // Duplicate index: the record position is part of the key, so 4.
  Tree d(makeShape(512, 12, 0, 1), false);
  std::string lead(8, 'S');
  ASSERT_EQ(d.add(lead, 0x2000), 0);
  ASSERT_EQ(d.add(lead, 0x1000), 0);
  EXPECT_EQ(d.del(lead, 0x3000), error::kKeyNotFound);
  std::vector<std::pair<std::string, uint64_t>> keys;
  EXPECT_EQ(d.check(&keys), Problems{});
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys[0].second, 0x1000u);
  EXPECT_EQ(keys[1].second, 0x2000u);
  // Deleting a key just added gives the leaf back as it was.
  ErrorNumber e2 = 0;
  NodeBuffer* leaf = d.cache.ctgetnod(GetMode::kNormal, d.file.store().root, &d.file, &e2);
  std::vector<uint8_t> before(leaf->node(), leaf->node() + 512);
  ASSERT_EQ(d.add(lead, 0x1800), 0);
  ASSERT_EQ(d.del(lead, 0x1800), 0);
  leaf = d.cache.ctgetnod(GetMode::kNormal, d.file.store().root, &d.file, &e2);
  EXPECT_EQ(std::vector<uint8_t>(leaf->node(), leaf->node() + 512), before);
}

}  // namespace
}  // namespace btree
}  // namespace isam
}  // namespace tvn
