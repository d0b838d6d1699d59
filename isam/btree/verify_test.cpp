// Damaged indexes held in memory: every operation ends with a result or
// kCorruptIndex, never in a hang, and the checker reports what it finds.

#include "isam/btree/verify.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "isam/btree/insert.h"
#include "isam/btree/mem_tree_file_test_util.h"
#include "isam/btree/node_cache.h"
#include "isam/btree/search.h"

namespace tvn {
namespace isam {
namespace btree {
namespace {

// Links that loop (a child pointing back at its parent, a leaf that is its
// own right neighbour) end every operation with 527, never in a hang.
TEST(TreeCorruption, LoopingLinksAreErrors) {
  IndexShape s = makeShape(512, 4, 0, 0);
  Tree t(s, false);
  for (uint32_t i = 1; i <= 300; ++i) ASSERT_EQ(t.add(be32(i), i), 0);
  const uint64_t root = t.file.store().root;
  ErrorNumber e = 0;
  NodeBuffer* r = t.cache.ctgetnod(GetMode::kNormal, root, &t.file, &e);
  ASSERT_NE(r, nullptr);
  ASSERT_FALSE(r->leaf());
  const int last = r->hdr.nkv;
  // The last entry's child becomes the root itself.
  uint8_t* entry = r->area() + (last - 1) * r->fixedEntrySize();
  writePointer(entry, root, false);
  ASSERT_EQ(t.cache.putnod(r, last, false, false), 0);
  uint8_t out[4];
  EXPECT_EQ(lstkey(t.cache, t.file, out, &e), 0u);
  EXPECT_EQ(e, error::kCorruptIndex);
  EXPECT_EQ(fndkey(t.cache, t.file, u8(be32(300)), FindMode::kEqual, out, &e), 0u);
  EXPECT_EQ(e, error::kCorruptIndex);
  EXPECT_EQ(t.add(be32(1000), 1000), error::kCorruptIndex);
  EXPECT_EQ(t.del(be32(300), 300), error::kCorruptIndex);
  EXPECT_TRUE(t.file.corrupt);  // the file is marked for rebuild
  EXPECT_FALSE(t.check().empty());
  // Keys on the sound part are still found.
  EXPECT_EQ(frskey(t.cache, t.file, out, &e), 1u);

  // A leaf that is its own right neighbour, with every key gone.
  Tree u(s, false);
  for (uint32_t i = 1; i <= 100; ++i) ASSERT_EQ(u.add(be32(i), i), 0);
  for (uint32_t i = 1; i <= 100; ++i) ASSERT_EQ(u.del(be32(i), i), 0);
  const uint64_t first = u.file.store().firstLeaf;
  NodeBuffer* leaf = u.cache.ctgetnod(GetMode::kNormal, first, &u.file, &e);
  ASSERT_NE(leaf, nullptr);
  leaf->hdr.sucesr = first;
  ASSERT_EQ(u.cache.putnod(leaf, 0, false, false), 0);
  EXPECT_EQ(frskey(u.cache, u.file, out, &e), 0u);
  EXPECT_EQ(e, error::kCorruptIndex);
  EXPECT_FALSE(u.check().empty());
}

// Random damage to the bytes of an index: every operation ends, with a
// result or an error, and the checker reports instead of failing.
TEST(TreeCorruption, RandomlyDamagedNodes) {
  std::mt19937 rng(11);
  for (int round = 0; round < 60; ++round) {
    SCOPED_TRACE(round);
    IndexShape s = makeShape(512, 12, round % 3 == 0 ? 0x0C : 0, round % 2);
    Tree t(s, round % 4 == 0, 6);
    const int prefix = s.compressible();
    for (uint32_t i = 1; i <= 400; ++i) {
      std::string k(prefix, 'a');
      k.replace(0, 4, be32(i * 2654435761u));
      ASSERT_EQ(t.add(k, i * 16), 0);
    }
    std::vector<uint8_t>& data = t.file.store().data;
    for (int hit = 0; hit < 1 + round % 5; ++hit) {
      size_t at = s.nodeSize + rng() % (data.size() - s.nodeSize);
      data[at] = static_cast<uint8_t>(rng());
    }
    // Drop cached images so that the damage is read.
    t.cache.dropFile(t.file.hostNumber());
    uint8_t out[16];
    ErrorNumber e = 0;
    frskey(t.cache, t.file, out, &e);
    for (int n = 0; n < 50 && nxtkey(t.cache, t.file, out, &e); ++n) {
    }
    lstkey(t.cache, t.file, out, &e);
    for (int n = 0; n < 50 && prvkey(t.cache, t.file, out, &e); ++n) {
    }
    for (uint32_t i = 1; i <= 40; ++i) {
      std::string k(prefix, 'b');
      k.replace(0, 4, be32(rng()));
      fndkey(t.cache, t.file, u8(k + std::string(s.keyLength - prefix, '\0')),
             static_cast<FindMode>(rng() % 5), out, &e);
      addkeycnt(t.file, 0);
      addkey(t.cache, t.file, u8(k), 100000 + i, 0);
      delkey(t.cache, t.file, u8(k), 100000 + i);
    }
    t.check();
    EXPECT_EQ(t.file.locksHeld(), 0u);
  }
}

}  // namespace
}  // namespace btree
}  // namespace isam
}  // namespace tvn
