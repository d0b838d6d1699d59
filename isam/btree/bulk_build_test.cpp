// Building indexes from sorted keys: the tree checks clean and holds every
// key, compressed or not and with duplicate leading parts; nodes are filled
// to the fraction asked; inserts, splits and removals in shared mode keep a
// built tree valid against a reference of its keys; keys out of order are
// refused.

#include "isam/btree/bulk_build.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "isam/btree/mem_tree_file_test_util.h"
#include "isam/btree/search.h"

namespace tvn {
namespace isam {
namespace btree {
namespace {

// A key of the index's shape for record `rec`: a few letters of four, so
// that many keys share leading bytes and trailing pad (and, in duplicate
// indexes, whole leading parts); in unique indexes digits of `n` after
// them keep most keys apart (and the whole key is a number when it is
// too short for both).
std::string keyFor(const IndexShape& s, uint64_t n, uint64_t rec, std::mt19937* rng) {
  const int prefix = s.compressible();
  std::string k(prefix, ' ');
  if (!s.keyHasRecpos() && prefix < 8) {
    k = be32(static_cast<uint32_t>(n * 2654435761u)).substr(0, prefix);
  } else {
    const int len = 1 + static_cast<int>((*rng)() % 3);
    for (int i = 0; i < len; ++i) k[i] = static_cast<char>('A' + (*rng)() % 4);
    if (!s.keyHasRecpos()) {
      for (int i = 0; i < 5 && (*rng)() % 8 != 0; ++i) {
        k[3 + i] = static_cast<char>('0' + (n >> (3 * i)) % 8);
      }
    }
  }
  if (s.keyHasRecpos()) k += be32(static_cast<uint32_t>(rec));
  return k;
}

std::map<std::string, uint64_t> makeKeys(const IndexShape& s, int count, std::mt19937* rng) {
  std::map<std::string, uint64_t> keys;
  for (uint64_t n = 0; static_cast<int>(keys.size()) < count; ++n) {
    const uint64_t rec = 0x400 + n * 0x80;
    keys.emplace(keyFor(s, n, rec, rng), rec);  // a unique index keeps the first
  }
  return keys;
}

ErrorNumber build(MemTreeFile& f, const std::map<std::string, uint64_t>& keys, int fill,
                  BulkBuilder* out = nullptr) {
  BulkBuilder local(f, fill);
  BulkBuilder& b = out ? *out : local;
  ErrorNumber e = b.start();
  for (auto it = keys.begin(); e == 0 && it != keys.end(); ++it) e = b.add(u8(it->first), it->second);
  return e ? e : b.finish();
}

void expectKeys(Tree& t, const std::map<std::string, uint64_t>& ref) {
  std::vector<std::pair<std::string, uint64_t>> keys;
  ASSERT_EQ(t.check(&keys), Problems{});
  ASSERT_EQ(keys.size(), ref.size());
  size_t i = 0;
  for (const auto& kv : ref) {
    ASSERT_EQ(keys[i].first, kv.first) << i;
    ASSERT_EQ(keys[i].second, kv.second) << i;
    ++i;
  }
}

struct Shape {
  uint32_t nodeSize;
  int keyLength, keyForm, dupType;
};
const Shape kShapes[] = {
    {512, 4, 0, 0},     {512, 12, 0, 1},     {1024, 12, 0x04, 0}, {1024, 16, 0x0C, 1},
    {512, 20, 0x08, 1}, {2048, 52, 0x04, 1}, {8192, 52, 0, 1},    {512, 100, 0x0C, 0},
};

TEST(BulkBuild, EveryKeyFoundAndInsertsInSharedModeStayValid) {
  for (const Shape& c : kShapes) {
    for (int count : {1, 2, 700, 6000}) {
      SCOPED_TRACE(testing::Message() << c.nodeSize << "/" << c.keyLength << "/" << c.keyForm
                                      << "/" << c.dupType << " keys " << count);
      std::mt19937 rng(11);
      const IndexShape shape = makeShape(c.nodeSize, c.keyLength, c.keyForm, c.dupType);
      Tree t(shape, true, 8);
      std::map<std::string, uint64_t> ref = makeKeys(shape, count, &rng);
      ASSERT_EQ(build(t.file, ref, kBulkFillPercent), 0);
      expectKeys(t, ref);
      if (count == 6000) {
        EXPECT_GE(t.summary.levels, 2);
      }
      // Each key by an equal search from the root.
      for (const auto& kv : ref) {
        ErrorNumber e = 0;
        std::vector<uint8_t> found(shape.keyLength);
        ASSERT_EQ(fndkey(t.cache, t.file, u8(kv.first), FindMode::kEqual, found.data(), &e),
                  kv.second);
        ASSERT_EQ(e, 0);
      }
      // Shared-mode adds and removals afterwards, splits included.
      const int prefix = shape.compressible();
      for (int round = 0; round < 3000; ++round) {
        const uint64_t rec = 0x1000000 + static_cast<uint64_t>(round) * 0x80;
        if (!ref.empty() && rng() % 4 == 0) {
          auto it = ref.begin();
          std::advance(it, rng() % ref.size());
          ASSERT_EQ(t.del(it->first.substr(0, prefix), it->second), 0);
          ref.erase(it);
          continue;
        }
        const std::string k = keyFor(shape, rng(), rec, &rng);
        const ErrorNumber e = t.add(k.substr(0, prefix), rec);
        if (ref.count(k)) {
          ASSERT_EQ(e, error::kDuplicateKey);
        } else {
          ASSERT_EQ(e, 0) << round;
          ref[k] = rec;
        }
      }
      expectKeys(t, ref);
    }
  }
}

// The patient-number index (K = 4, 8192-byte nodes: at most 1020 entries
// in a leaf, 1021 in a non-leaf node): leaves and the level above filled to
// the fraction, the rightmost node holding the rest.
TEST(BulkBuild, NodesFilledToTheFraction) {
  struct Case {
    int fill;
    int perLeaf;
  } cases[] = {{100, 1020}, {90, 918}, {50, 510}, {20, 510}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fill);
    Tree t(makeShape(8192, 4, 0, 0), false);
    std::map<std::string, uint64_t> ref;
    for (uint32_t n = 1; n <= 100000; ++n) ref[be32(n)] = n * 896;
    BulkBuilder b(t.file, c.fill);
    ASSERT_EQ(build(t.file, ref, c.fill, &b), 0);
    expectKeys(t, ref);
    const std::vector<int> counts = t.leafCounts();
    const int leaves = (100000 + c.perLeaf - 1) / c.perLeaf;
    ASSERT_EQ(static_cast<int>(counts.size()), leaves);
    for (int i = 0; i + 1 < leaves; ++i) ASSERT_EQ(counts[i], c.perLeaf) << i;
    EXPECT_EQ(counts.back(), 100000 - (leaves - 1) * c.perLeaf);
    EXPECT_EQ(b.levels(), 2);
    EXPECT_EQ(t.summary.levels, 2);
    EXPECT_EQ(b.nodes(), static_cast<uint64_t>(leaves) + 1);
    EXPECT_EQ(t.file.store().actcnt, 100000);
  }
}

TEST(BulkBuild, KeysOutOfOrderAreRefusedAndLeaveTheIndexEmpty) {
  Tree t(makeShape(512, 4, 0, 0), false);
  BulkBuilder b(t.file);
  ASSERT_EQ(b.start(), 0);
  ASSERT_EQ(b.add(u8(be32(5)), 0x100), 0);
  EXPECT_EQ(b.add(u8(be32(5)), 0x200), error::kDuplicateKey);
  EXPECT_EQ(b.add(u8(be32(4)), 0x200), error::kCorruptIndex);
  EXPECT_EQ(b.add(u8(be32(6)), 0), error::kZeroKeyPosition);
  EXPECT_EQ(t.file.store().root, 0u);  // nothing reachable before finish
  // In a duplicate index the record position orders equal leading parts.
  Tree d(makeShape(512, 8, 0, 1), false);
  BulkBuilder bd(d.file);
  ASSERT_EQ(bd.start(), 0);
  ASSERT_EQ(bd.add(u8(be32(7) + be32(0)), 0x200), 0);
  EXPECT_EQ(bd.add(u8(be32(7) + be32(0)), 0x100), error::kCorruptIndex);
  ASSERT_EQ(bd.add(u8(be32(7) + be32(0)), 0x300), 0);
  ASSERT_EQ(bd.finish(), 0);
  EXPECT_EQ(d.check(), Problems{});
  EXPECT_EQ(d.summary.keys, 2u);
  // A second build into an index that has a tree is refused.
  BulkBuilder again(d.file);
  EXPECT_EQ(again.start(), error::kCorruptIndex);
}

}  // namespace
}  // namespace btree
}  // namespace isam
}  // namespace tvn
