// Insertion, splits, search and deletion on indexes held in memory, checked
// against a reference set and by the tree checker after every scenario.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "isam/btree/insert.h"
#include "isam/btree/mem_tree_file_test_util.h"
#include "isam/btree/node_cache.h"
#include "isam/btree/search.h"
#include "isam/btree/verify.h"

namespace tvn {
namespace isam {
namespace btree {
namespace {

IndexShape makeShape(uint32_t nodeSize, int keyLength, int keyForm, int dupType) {
  IndexShape s;
  s.nodeSize = nodeSize;
  s.keyLength = static_cast<uint16_t>(keyLength);
  s.keyForm = static_cast<uint8_t>(keyForm);
  s.dupType = static_cast<uint8_t>(dupType);
  EXPECT_EQ(indexCapacity(nodeSize, keyLength, keyForm, dupType, false, &s.leafSpan, &s.leafCap),
            0);
  return s;
}

std::string be32(uint32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[i] = static_cast<char>(v >> (24 - 8 * i));
  return s;
}

const uint8_t* u8(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

struct Tree {
  Tree(const IndexShape& s, bool shared, int buffers = 50)
      : cache(buffers, 64), file(s, shared) {}
  ErrorNumber add(const std::string& key, uint64_t recpos) {
    ErrorNumber e = addkey(cache, file, u8(key), recpos, 0);
    EXPECT_EQ(file.locksHeld(), 0u);
    return e;
  }
  ErrorNumber del(const std::string& key, uint64_t recpos) {
    ErrorNumber e = delkey(cache, file, u8(key), recpos);
    EXPECT_EQ(file.locksHeld(), 0u);
    return e;
  }
  // The checker's verdict plus every key in order.
  std::vector<std::string> check(std::vector<std::pair<std::string, uint64_t>>* keys = nullptr) {
    std::vector<std::string> problems;
    TreeSummary sum;
    verifyTree(cache, file, file.store().firstLeaf, 1u << 20, &problems, &sum,
               [&](const uint8_t* k, uint64_t rp) {
                 if (keys) keys->emplace_back(std::string(reinterpret_cast<const char*>(k),
                                                          file.shape().keyLength),
                                              rp);
               });
    if (static_cast<int64_t>(sum.keys) != file.store().actcnt) {
      problems.push_back("actcnt " + std::to_string(file.store().actcnt) + ", keys " +
                         std::to_string(sum.keys));
    }
    for (const std::string& l : file.lockErrors) problems.push_back(l);
    summary = sum;
    return problems;
  }
  // Entries per leaf, left to right.
  std::vector<int> leafCounts() {
    std::vector<int> out;
    ErrorNumber e = 0;
    uint64_t pos = file.store().firstLeaf;
    while (pos) {
      NodeBuffer* b = cache.ctgetnod(GetMode::kNormal, pos, &file, &e);
      if (!b) break;
      out.push_back(b->hdr.nkv);
      pos = b->hdr.sucesr;
    }
    return out;
  }
  NodeCache cache;
  MemTreeFile file;
  TreeSummary summary;
};

using Problems = std::vector<std::string>;

// The patient-number index (K = 4, 8192-byte nodes), keys 1..5000 in
// ascending order. Exclusive: the trend keeps 6/7 in the old leaf.
TEST(TreeSplit, AscendingExclusiveKeepsSixSevenths) {
  Tree t(makeShape(8192, 4, 0, 0), false);
  for (uint32_t i = 1; i <= 1020; ++i) ASSERT_EQ(t.add(be32(i), i * 896), 0);
  EXPECT_EQ(t.leafCounts(), std::vector<int>{1020});
  ASSERT_EQ(t.add(be32(1021), 1021 * 896), 0);
  EXPECT_EQ(t.leafCounts(), (std::vector<int>{875, 146}));
  // A new root with two entries: separator -> old leaf, all 0xFF -> new leaf.
  ErrorNumber e = 0;
  NodeBuffer* root = t.cache.ctgetnod(GetMode::kNormal, t.file.store().root, &t.file, &e);
  ASSERT_NE(root, nullptr);
  EXPECT_FALSE(root->leaf());
  ASSERT_EQ(root->hdr.nkv, 2);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(entpos(*root, 1, &e)), 4), be32(875));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(entpos(*root, 2, &e)), 4),
            std::string(4, '\xFF'));
  EXPECT_EQ(getchild(*root, 1, &e), t.file.store().firstLeaf);
  EXPECT_EQ(t.check(), Problems{});
  for (uint32_t i = 1022; i <= 5000; ++i) ASSERT_EQ(t.add(be32(i), i * 896), 0);
  std::vector<std::pair<std::string, uint64_t>> keys;
  EXPECT_EQ(t.check(&keys), Problems{});
  ASSERT_EQ(keys.size(), 5000u);
  for (uint32_t i = 1; i <= 5000; ++i) {
    ASSERT_EQ(keys[i - 1].first, be32(i));
    ASSERT_EQ(keys[i - 1].second, i * 896u);
  }
  EXPECT_EQ(t.summary.levels, 2);
  std::vector<int> counts = t.leafCounts();
  EXPECT_EQ(counts.front(), 875);
}

// In shared mode every read clears the trend: the split halves.
TEST(TreeSplit, AscendingSharedHalves) {
  Tree t(makeShape(8192, 4, 0, 0), true);
  for (uint32_t i = 1; i <= 1021; ++i) ASSERT_EQ(t.add(be32(i), i * 896), 0);
  EXPECT_EQ(t.leafCounts(), (std::vector<int>{511, 510}));
  for (uint32_t i = 1022; i <= 5000; ++i) ASSERT_EQ(t.add(be32(i), i * 896), 0);
  EXPECT_EQ(t.check(), Problems{});
  EXPECT_EQ(t.summary.keys, 5000u);
  // Shared mode re-reads every node: the cache keeps nothing written.
  EXPECT_GT(t.file.reads, 5000);
}

TEST(TreeSplit, DescendingExclusiveKeepsOneSeventh) {
  Tree t(makeShape(8192, 4, 0, 0), false);
  for (uint32_t i = 5000; i >= 3980; --i) ASSERT_EQ(t.add(be32(i), i * 896), 0);
  // 1021 keys: the old leaf keeps 1021 / 7 + 1 = 146, 875 move right.
  EXPECT_EQ(t.leafCounts(), (std::vector<int>{146, 875}));
  for (uint32_t i = 3979; i >= 1; --i) ASSERT_EQ(t.add(be32(i), i * 896), 0);
  EXPECT_EQ(t.check(), Problems{});
  EXPECT_EQ(t.summary.keys, 5000u);
}

// Small nodes grow trees of several levels; random keys, unique and
// duplicate indexes, compressed and not, shared and exclusive.
TEST(TreeSplit, RandomInsertsAndDeletesMatchAReferenceSet) {
  struct Case {
    uint32_t nodeSize;
    int keyLength, keyForm, dupType;
    bool shared;
  } cases[] = {
      {512, 4, 0, 0, false},    {512, 12, 0, 1, true},   {1024, 12, 0x04, 0, false},
      {1024, 16, 0x0C, 1, true}, {512, 20, 0x08, 1, false}, {2048, 52, 0x04, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.nodeSize << "/" << c.keyLength << "/" << c.keyForm
                                    << "/" << c.dupType << "/" << c.shared);
    std::mt19937 rng(7);
    Tree t(makeShape(c.nodeSize, c.keyLength, c.keyForm, c.dupType), c.shared, 8);
    const int prefix = t.file.shape().compressible();
    std::map<std::string, uint64_t> ref;  // full key -> recpos
    auto makeKey = [&](uint64_t rec) {
      std::string k(prefix, ' ');
      int len = 1 + static_cast<int>(rng() % std::min(prefix, 6));
      for (int i = 0; i < len; ++i) k[i] = static_cast<char>('A' + rng() % 5);
      if (prefix > 6 && rng() % 2) k[prefix - 1] = static_cast<char>('a' + rng() % 26);
      if (c.dupType) k += be32(static_cast<uint32_t>(rec));
      return k;
    };
    for (int round = 0; round < 4000; ++round) {
      uint64_t rec = 0x100 + static_cast<uint64_t>(round) * 0x40;
      std::string k = makeKey(rec);
      if (!ref.empty() && rng() % 5 == 0) {
        auto it = ref.begin();
        std::advance(it, rng() % ref.size());
        ASSERT_EQ(t.del(it->first.substr(0, prefix), it->second), 0);
        ref.erase(it);
        continue;
      }
      ErrorNumber e = t.add(k.substr(0, prefix), rec);
      if (ref.count(k)) {
        ASSERT_EQ(e, 2);
      } else {
        ASSERT_EQ(e, 0) << round;
        ref[k] = rec;
      }
    }
    std::vector<std::pair<std::string, uint64_t>> keys;
    ASSERT_EQ(t.check(&keys), Problems{});
    EXPECT_GE(t.summary.levels, 2);
    ASSERT_EQ(keys.size(), ref.size());
    size_t i = 0;
    for (const auto& kv : ref) {
      ASSERT_EQ(keys[i].first, kv.first);
      ASSERT_EQ(keys[i].second, kv.second);
      ++i;
    }
    // Every search mode agrees with the reference.
    for (int probe = 0; probe < 300; ++probe) {
      std::string k = makeKey(0x100 + (rng() % 4000) * 0x40);
      ErrorNumber e = 0;
      uint8_t out[1024];
      auto ge = ref.lower_bound(k);
      auto gt = ref.upper_bound(k);
      uint64_t r = fndkey(t.cache, t.file, u8(k), FindMode::kGreaterEqual, out, &e);
      ASSERT_EQ(e, 0);
      ASSERT_EQ(r, ge == ref.end() ? 0 : ge->second);
      r = fndkey(t.cache, t.file, u8(k), FindMode::kGreater, out, &e);
      ASSERT_EQ(r, gt == ref.end() ? 0 : gt->second);
      r = fndkey(t.cache, t.file, u8(k), FindMode::kEqual, out, &e);
      ASSERT_EQ(r, ref.count(k) ? ref[k] : 0);
      r = fndkey(t.cache, t.file, u8(k), FindMode::kLess, out, &e);
      ASSERT_EQ(r, ge == ref.begin() ? 0 : std::prev(ge)->second);
      r = fndkey(t.cache, t.file, u8(k), FindMode::kLessEqual, out, &e);
      ASSERT_EQ(r, gt == ref.begin() ? 0 : std::prev(gt)->second);
    }
    // Stepping forward and back visits the reference in order.
    uint8_t out[1024];
    ErrorNumber e = 0;
    uint64_t r = frskey(t.cache, t.file, out, &e);
    for (const auto& kv : ref) {
      ASSERT_EQ(r, kv.second);
      r = nxtkey(t.cache, t.file, out, &e);
    }
    EXPECT_EQ(r, 0u);
    r = lstkey(t.cache, t.file, out, &e);
    for (auto it = ref.rbegin(); it != ref.rend(); ++it) {
      ASSERT_EQ(r, it->second);
      r = prvkey(t.cache, t.file, out, &e);
    }
    EXPECT_EQ(r, 0u);
    EXPECT_EQ(e, 0);
  }
}

TEST(TreeSearch, EmptyIndexAndEmptyLeaves) {
  Tree t(makeShape(512, 4, 0, 0), false);
  uint8_t out[4];
  ErrorNumber e = 1;
  EXPECT_EQ(frskey(t.cache, t.file, out, &e), 0u);
  EXPECT_EQ(e, 0);
  EXPECT_EQ(lstkey(t.cache, t.file, out, &e), 0u);
  EXPECT_EQ(fndkey(t.cache, t.file, u8(be32(5)), FindMode::kGreaterEqual, out, &e), 0u);
  EXPECT_EQ(e, 0);
  EXPECT_EQ(t.del(be32(5), 5), 4);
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

// Another program splits the parent of the leaf being split after this
// insertion recorded its path: the separator must reach the parent's right
// half (MOVRGT at the parent level), and the root grows meanwhile.
TEST(TreeSplit, ParentSplitByAnotherProgramMeanwhile) {
  IndexShape s = makeShape(512, 4, 0, 0);  // 60 keys a leaf, 61 entries a non-leaf
  Tree a(s, true);
  NodeCache otherCache(10, 64);
  MemTreeFile b(s, true, a.file.storePtr(), 1);
  // Even keys until the root holds 59 entries.
  uint32_t next = 2;
  auto rootEntries = [&]() {
    ErrorNumber e = 0;
    NodeBuffer* r = a.cache.ctgetnod(GetMode::kNormal, a.file.store().root, &a.file, &e);
    return r && !r->leaf() ? static_cast<int>(r->hdr.nkv) : 0;
  };
  while (rootEntries() < 59) {
    ASSERT_EQ(a.add(be32(next), next), 0);
    next += 2;
  }
  const uint32_t top = next;  // the other program appends above this
  // A leaf in the right half of the root, filled up with odd keys.
  std::vector<int> counts = a.leafCounts();
  ASSERT_GE(counts.size(), 50u);
  uint32_t firstKey = 2;
  for (int i = 0; i < 44; ++i) firstKey += 2 * counts[i];
  uint32_t odd = firstKey + 1;
  while (a.leafCounts()[44] < 60) {
    ASSERT_EQ(a.add(be32(odd), odd), 0);
    odd += 2;
  }
  const int rootBefore = rootEntries();
  // The next odd key splits that leaf; while this insertion holds the
  // leaf's lock, the other program adds at the top until the root splits.
  a.file.onLock = [&](uint64_t) {
    uint32_t k = top;
    const uint64_t oldRoot = b.store().root;
    while (b.store().root == oldRoot) {
      ASSERT_EQ(addkey(otherCache, b, u8(be32(k)), k, 0), 0);
      k += 2;
    }
    EXPECT_EQ(b.locksHeld(), 0u);
  };
  ASSERT_EQ(a.add(be32(odd), odd), 0);
  EXPECT_EQ(a.file.onLock, nullptr);  // the other program did run
  std::vector<std::pair<std::string, uint64_t>> keys;
  EXPECT_EQ(a.check(&keys), Problems{});
  EXPECT_EQ(a.summary.levels, 3);
  EXPECT_GE(rootBefore, 59);
  // Every key is found, in order.
  for (size_t i = 1; i < keys.size(); ++i) ASSERT_LT(keys[i - 1].first, keys[i].first);
  uint8_t out[4];
  ErrorNumber e = 0;
  EXPECT_EQ(fndkey(a.cache, a.file, u8(be32(odd)), FindMode::kEqual, out, &e), odd);
  EXPECT_EQ(a.file.lockErrors, std::vector<std::string>{});
}

// Levels of the tree as one view sees it now (1: a leaf root).
int treeDepth(NodeCache& c, MemTreeFile& f) {
  ErrorNumber e = 0;
  int levels = 0;
  for (uint64_t pos = f.store().root; pos;) {
    NodeBuffer* n = c.ctgetnod(GetMode::kNormal, pos, &f, &e);
    if (!n) return -1;
    ++levels;
    if (n->leaf()) break;
    pos = getchild(*n, 1, &e);
  }
  return levels;
}

// Byte offset, in the store, of the pointer of the entry of non-leaf node
// `parent` that names `child` (fixed-size entries); 0 when none does.
size_t entryNaming(MemTreeFile& f, uint64_t parent, uint64_t child) {
  const uint8_t* n = f.store().data.data() + parent;
  const NodeHeader h = decodeNodeHeader(n, false);
  const int size = 4 + f.shape().keyLength;
  for (int i = 0; i < h.nkv; ++i) {
    const size_t at = parent + 18 + static_cast<size_t>(i) * size;
    if (readPointer(f.store().data.data() + at, false) == child) return at;
  }
  return 0;
}

bool hasLine(const MemTreeFile& f, const std::string& line) {
  return std::find(f.logLines.begin(), f.logLines.end(), line) != f.logLines.end();
}

std::string pos8(uint64_t p) {
  char b[32];
  std::snprintf(b, sizeof b, "%04x-%08xx", static_cast<unsigned>(p >> 32),
                static_cast<unsigned>(p));
  return b;
}

// This insertion reads a root that is one leaf; before it locks that leaf
// another program grows the tree by two levels. When the leaf splits, the
// new root's entry names a node of the middle level, not the leaf: the
// insertion waits once, rebuilds its path from the root and puts the
// separator into the leaf's real parent.
TEST(TreeSplit, PathRebuiltWhenTheTreeGrewTwoLevelsMeanwhile) {
  IndexShape s = makeShape(512, 4, 0, 0);  // 60 keys a leaf, 61 entries a non-leaf
  Tree a(s, true);
  NodeCache otherCache(10, 64);
  MemTreeFile b(s, true, a.file.storePtr(), 1);
  std::set<uint32_t> keys = {1};
  ASSERT_EQ(a.add(be32(1), 1), 0);
  const uint64_t leaf = a.file.store().root;
  a.file.beforeLock = [&](uint64_t pos) {
    if (pos != leaf) return;
    a.file.beforeLock = nullptr;
    // The other program: multiples of 8 until the tree has three levels,
    // then the first leaf filled up with keys from its own range (but 2).
    for (uint32_t k = 8; treeDepth(otherCache, b) < 3; k += 8) {
      ASSERT_EQ(addkey(otherCache, b, u8(be32(k)), k, 0), 0);
      keys.insert(k);
    }
    ErrorNumber e = 0;
    for (uint32_t k = 3;; ++k) {
      NodeBuffer* n = otherCache.ctgetnod(GetMode::kNormal, leaf, &b, &e);
      ASSERT_NE(n, nullptr);
      if (n->hdr.nkv == 60) break;
      if (keys.count(k)) continue;
      ASSERT_EQ(addkey(otherCache, b, u8(be32(k)), k, 0), 0);
      keys.insert(k);
    }
    EXPECT_EQ(b.locksHeld(), 0u);
  };
  ASSERT_EQ(a.add(be32(2), 2), 0);
  keys.insert(2);
  EXPECT_EQ(a.file.beforeLock, nullptr);  // the other program did run
  EXPECT_EQ(a.file.waits, std::vector<uint32_t>{40});  // one mismatch, then adjpath
  EXPECT_FALSE(hasLine(a.file, "Parent-Child branch error (-200)"));
  EXPECT_FALSE(a.file.corrupt);
  std::vector<std::pair<std::string, uint64_t>> found;
  EXPECT_EQ(a.check(&found), Problems{});
  EXPECT_EQ(a.summary.levels, 3);
  ASSERT_EQ(found.size(), keys.size());
  auto it = keys.begin();
  for (const auto& kv : found) EXPECT_EQ(kv.first, be32(*it++));
  uint8_t out[4];
  ErrorNumber e = 0;
  for (uint32_t k : keys) ASSERT_EQ(fndkey(a.cache, a.file, u8(be32(k)), FindMode::kEqual, out, &e), k);
}

// A two-level tree (keys 16, 32, ..., 3200) whose second leaf `full` was
// filled up to 60 keys with keys from its own range; `key` is a free key
// inside that range, `all` every key added.
struct FullLeaf {
  uint64_t root = 0, full = 0, left = 0;
  uint32_t key = 0;
  std::set<uint32_t> all;
};
FullLeaf fillSecondLeaf(Tree& t) {
  FullLeaf r;
  for (uint32_t k = 16; k <= 3200; k += 16) {
    EXPECT_EQ(t.add(be32(k), k), 0);
    r.all.insert(k);
  }
  r.root = t.file.store().root;
  ErrorNumber e = 0;
  NodeBuffer* first = t.cache.ctgetnod(GetMode::kNormal, t.file.store().firstLeaf, &t.file, &e);
  r.left = first->position;
  r.full = first->hdr.sucesr;
  uint32_t k = 16 * (first->hdr.nkv + 1);  // the second leaf's first key
  for (;; ++k) {
    NodeBuffer* n = t.cache.ctgetnod(GetMode::kNormal, r.full, &t.file, &e);
    if (n->hdr.nkv == 60) break;
    if (r.all.insert(k).second) {
      EXPECT_EQ(t.add(be32(k), k), 0);
    }
  }
  while (r.all.count(k)) ++k;
  r.key = k;
  return r;
}

// Another program keeps changing the parent between this insertion's
// checks: each time the parent is locked its entry names another leaf,
// each wait gives the entry back. The eighth mismatch ends the split with
// the branch error lines and 527; the nodes already written stay findable.
TEST(TreeSplit, ParentThatKeepsNamingAnotherChildIsABranchError) {
  Tree t(makeShape(512, 4, 0, 0), true);
  FullLeaf fl = fillSecondLeaf(t);
  ASSERT_EQ(treeDepth(t.cache, t.file), 2);
  const size_t at = entryNaming(t.file, fl.root, fl.full);
  ASSERT_NE(at, 0u);
  auto setEntry = [&](uint64_t child) {  // the file grows: no pointer kept
    writePointer(t.file.store().data.data() + at, child, false);
  };
  int entry = static_cast<int>((at - fl.root - 18) / 8) + 1;
  t.file.beforeLock = [&](uint64_t pos) {
    if (pos == fl.root) setEntry(fl.left);
  };
  t.file.onWait = [&](uint32_t) { setEntry(fl.full); };
  t.file.logLines.clear();
  const uint32_t key = fl.key;
  const uint64_t actcnt = t.file.store().actcnt;
  EXPECT_EQ(t.add(be32(key), key), 527);
  t.file.beforeLock = nullptr;
  t.file.onWait = nullptr;
  setEntry(fl.full);
  EXPECT_EQ(t.file.waits, (std::vector<uint32_t>{40, 80, 160, 320, 640, 1280, 2560}));
  const std::vector<std::string> expected = {
      "Parent-Child branch error (-207)",
      "0: " + pos8(fl.root) + " (-199)",
      "U" + pos8(fl.root) + " E" + std::to_string(entry) + " O" + pos8(fl.full) + " N" +
          pos8(fl.left) + " [0,8] (-199)",
      "mem.idx [0] (-726)",
  };
  EXPECT_EQ(t.file.logLines, expected);
  EXPECT_TRUE(t.file.corrupt);
  EXPECT_EQ(t.file.locksHeld(), 0u);
  EXPECT_EQ(t.file.lockErrors, std::vector<std::string>{});
  // The key is in the split leaves and counted; it and its neighbours are
  // found by moving right from the old leaf.
  EXPECT_EQ(t.file.store().actcnt, static_cast<int64_t>(actcnt + 1));
  uint8_t out[4];
  ErrorNumber e = 0;
  fl.all.insert(key);
  for (uint32_t k : fl.all) {
    ASSERT_EQ(fndkey(t.cache, t.file, u8(be32(k)), FindMode::kEqual, out, &e), k) << k;
  }
}

// The successor of a node, as the file holds it now.
uint64_t sucesrOf(Tree& t, uint64_t node) {
  ErrorNumber e = 0;
  NodeBuffer* b = t.cache.ctgetnod(GetMode::kNormal, node, &t.file, &e);
  return b ? b->hdr.sucesr : 0;
}

// Adds free keys of leaf `node`'s range, from its first key up, until the
// leaf splits (its successor changes). The result of the add that split
// it, or of the first that failed.
ErrorNumber fillUntilSplit(Tree& t, uint64_t node, std::set<uint32_t>& all) {
  ErrorNumber e = 0;
  NodeBuffer* b = t.cache.ctgetnod(GetMode::kNormal, node, &t.file, &e);
  if (!b) return e;
  const uint64_t next = b->hdr.sucesr;
  const uint32_t high = static_cast<uint32_t>(readKeyRecpos(b->highKey(), false));
  for (uint32_t k = static_cast<uint32_t>(getrecpos(*b, 1, nullptr, &e)); k < high; ++k) {
    if (!all.insert(k).second) continue;
    ErrorNumber r = t.add(be32(k), k);
    if (r || sucesrOf(t, node) != next) return r;
  }
  ADD_FAILURE() << "no free key left in the leaf's range";
  return -1;
}

// Splits whose parent update is refused (another program holds the root):
// the full second leaf splits, then the node split off it, and so on,
// leaving `count` nodes in a row right of it that no parent entry names.
// The keys are stored and counted all the same.
std::vector<uint64_t> chainWithoutParentEntries(Tree& t, FullLeaf& fl, int count) {
  std::vector<uint64_t> out;
  t.file.store().nodeLocks.insert(fl.root);
  fl.all.insert(fl.key);
  EXPECT_EQ(t.add(be32(fl.key), fl.key), 50);
  uint64_t last = fl.full;
  for (int i = 0; i < count; ++i) {
    if (i > 0) {
      EXPECT_EQ(fillUntilSplit(t, last, fl.all), 50);
    }
    last = sucesrOf(t, last);
    out.push_back(last);
  }
  t.file.store().nodeLocks.erase(fl.root);
  for (uint64_t o : out) EXPECT_EQ(entryNaming(t.file, fl.root, o), 0u);
  return out;
}

// Every key added is in the tree, in order, and found by a search.
void expectAllKeys(Tree& t, const std::set<uint32_t>& all) {
  std::vector<std::pair<std::string, uint64_t>> found;
  t.check(&found);
  ASSERT_EQ(found.size(), all.size());
  auto it = all.begin();
  for (const auto& kv : found) EXPECT_EQ(kv.first, be32(*it++));
  uint8_t out[4];
  ErrorNumber e = 0;
  for (uint32_t k : all) {
    ASSERT_EQ(fndkey(t.cache, t.file, u8(be32(k)), FindMode::kEqual, out, &e), k) << k;
  }
}

// Splits that wrote their nodes but never reached the parent (a program
// stopped in between) leave nodes that only moving right finds. When the
// last of them splits, its parent update finds the entry naming the node
// they were split off: it completes those splits one by one (one lock
// attempt each, no wait) and then its own. The tree is whole again.
TEST(TreeSplit, SplitsThatNeverReachedTheParentAreCompletedLater) {
  for (int chain : {1, 2, 3, -2}) {
    SCOPED_TRACE(chain);
    const bool shared = chain > 0;  // exclusive: nodes come from the cache
    chain = std::abs(chain);
    // Six buffers: the walk along the leaves reuses the parent's.
    Tree t(makeShape(512, 4, 0, 0), shared, 6);
    FullLeaf fl = fillSecondLeaf(t);
    const std::vector<uint64_t> orphans = chainWithoutParentEntries(t, fl, chain);
    EXPECT_FALSE(t.check().empty());  // the checker names them
    expectAllKeys(t, fl.all);
    t.file.waits.clear();
    t.file.logLines.clear();
    t.file.tryLocks = 0;
    ASSERT_EQ(fillUntilSplit(t, orphans.back(), fl.all), 0);
    EXPECT_EQ(t.file.tryLocks, chain);
    EXPECT_EQ(t.file.waits, std::vector<uint32_t>{});
    EXPECT_EQ(t.file.logLines, std::vector<std::string>{});
    EXPECT_FALSE(t.file.corrupt);
    for (uint64_t o : orphans) EXPECT_NE(entryNaming(t.file, fl.root, o), 0u);
    EXPECT_NE(entryNaming(t.file, fl.root, sucesrOf(t, orphans.back())), 0u);
    EXPECT_EQ(t.check(), Problems{});
    expectAllKeys(t, fl.all);
    EXPECT_EQ(t.file.lockErrors, std::vector<std::string>{});
  }
}

// A parent entry whose pointer was damaged to name the left neighbour of
// its child, for good. The split of that child cannot be completed as a
// stopped one (the neighbour has its own entry) and its path cannot be
// rebuilt (every descent ends at the neighbour): "Could not adjust path",
// the branch error lines and 527 after the waits of adjpath's descents.
// Every key stays found by moving right.
TEST(TreeSplit, DamagedParentEntryIsABranchErrorWhenThePathCannotBeRebuilt) {
  Tree t(makeShape(512, 4, 0, 0), true);
  FullLeaf fl = fillSecondLeaf(t);
  const size_t at = entryNaming(t.file, fl.root, fl.full);
  ASSERT_NE(at, 0u);
  writePointer(t.file.store().data.data() + at, fl.left, false);
  t.file.logLines.clear();
  fl.all.insert(fl.key);
  EXPECT_EQ(t.add(be32(fl.key), fl.key), 527);
  EXPECT_EQ(t.file.waits,
            (std::vector<uint32_t>{40, 5, 10, 20, 40, 80, 160, 320, 640, 1280, 2560}));
  EXPECT_TRUE(hasLine(t.file, "Could not adjust path (-816)"));
  EXPECT_TRUE(hasLine(t.file, "rootflg (-199)"));
  EXPECT_TRUE(hasLine(t.file, "Parent-Child branch error (-200)"));
  EXPECT_TRUE(hasLine(t.file, "0: " + pos8(fl.root) + " (-199)"));
  EXPECT_TRUE(t.file.corrupt);
  EXPECT_EQ(t.file.locksHeld(), 0u);
  EXPECT_EQ(t.file.lockErrors, std::vector<std::string>{});
  EXPECT_EQ(t.file.store().actcnt, static_cast<int64_t>(fl.all.size()));  // stored, counted
  uint8_t out[4];
  ErrorNumber e = 0;
  for (uint32_t key : fl.all) {
    ASSERT_EQ(fndkey(t.cache, t.file, u8(be32(key)), FindMode::kEqual, out, &e), key) << key;
  }
}

// The separator that completes the earlier split does not fit into the
// parent (a full root): the parent splits, a new root grows, and the split
// that met the missing entry then finds its own parent right of the old
// one or in it.
TEST(TreeSplit, CompletingASplitCanSplitTheParent) {
  Tree t(makeShape(512, 4, 0, 0), true);
  std::set<uint32_t> all;
  ErrorNumber e = 0;
  uint32_t k = 16;
  for (;; k += 16) {
    ASSERT_EQ(t.add(be32(k), k), 0);
    all.insert(k);
    NodeBuffer* root = t.cache.ctgetnod(GetMode::kNormal, t.file.store().root, &t.file, &e);
    ASSERT_NE(root, nullptr);
    // Full: one more entry of 8 bytes would split it.
    if (!root->leaf() && root->hdr.used + 8u > root->byteLimit) break;
    ASSERT_LT(k, 16u * 4000);
  }
  ASSERT_EQ(treeDepth(t.cache, t.file), 2);
  // A leaf in the middle, filled up with free keys of its range.
  FullLeaf fl;
  fl.root = t.file.store().root;
  fl.full = t.file.store().firstLeaf;
  for (int i = 0; i < 20; ++i) fl.full = sucesrOf(t, fl.full);
  fl.all = all;
  NodeBuffer* b = t.cache.ctgetnod(GetMode::kNormal, fl.full, &t.file, &e);
  for (uint32_t x = static_cast<uint32_t>(getrecpos(*b, 1, nullptr, &e));; ++x) {
    b = t.cache.ctgetnod(GetMode::kNormal, fl.full, &t.file, &e);
    if (b->hdr.nkv == 60) {
      while (fl.all.count(x)) ++x;
      fl.key = x;
      break;
    }
    if (fl.all.insert(x).second) {
      ASSERT_EQ(t.add(be32(x), x), 0);
    }
  }
  const uint64_t orphan = chainWithoutParentEntries(t, fl, 1)[0];
  ASSERT_EQ(treeDepth(t.cache, t.file), 2);
  t.file.tryLocks = 0;
  ASSERT_EQ(fillUntilSplit(t, orphan, fl.all), 0);
  EXPECT_EQ(t.file.tryLocks, 1);
  EXPECT_EQ(t.file.waits, std::vector<uint32_t>{});
  EXPECT_EQ(treeDepth(t.cache, t.file), 3);
  EXPECT_EQ(t.check(), Problems{});
  expectAllKeys(t, fl.all);
  EXPECT_EQ(t.file.lockErrors, std::vector<std::string>{});
}

// The node left of the one without parent entry is locked by another
// program (it may be splitting that node itself right now) when the parent
// update wants to complete the earlier split: it waits and tries again.
// Released after the first wait, the insertion completes both splits;
// never released, the eighth attempt ends in the branch error, with every
// key still found, and a later insertion completes the splits.
TEST(TreeSplit, CompletingASplitWaitsWhileItsLeftNodeIsLocked) {
  for (bool released : {true, false}) {
    SCOPED_TRACE(released);
    Tree t(makeShape(512, 4, 0, 0), true);
    FullLeaf fl = fillSecondLeaf(t);
    const uint64_t orphan = chainWithoutParentEntries(t, fl, 1)[0];
    t.file.beforeTryLock = [&](uint64_t pos) {
      if (pos == fl.full) t.file.store().nodeLocks.insert(fl.full);
    };
    if (released) {
      t.file.onWait = [&](uint32_t) {
        t.file.store().nodeLocks.erase(fl.full);
        t.file.beforeTryLock = nullptr;
      };
    }
    t.file.waits.clear();
    t.file.logLines.clear();
    t.file.tryLocks = 0;
    const ErrorNumber r = fillUntilSplit(t, orphan, fl.all);
    t.file.beforeTryLock = nullptr;
    t.file.onWait = nullptr;
    t.file.store().nodeLocks.erase(fl.full);
    EXPECT_EQ(t.file.locksHeld(), 0u);
    if (released) {
      EXPECT_EQ(r, 0);
      EXPECT_EQ(t.file.waits, std::vector<uint32_t>{40});
      EXPECT_EQ(t.file.tryLocks, 2);
      EXPECT_EQ(t.file.logLines, std::vector<std::string>{});
      EXPECT_EQ(t.check(), Problems{});
    } else {
      EXPECT_EQ(r, 527);
      EXPECT_EQ(t.file.waits, (std::vector<uint32_t>{40, 80, 160, 320, 640, 1280, 2560}));
      EXPECT_EQ(t.file.tryLocks, 8);
      EXPECT_TRUE(hasLine(t.file, "Parent-Child branch error (-207)"));
      EXPECT_TRUE(t.file.corrupt);
      EXPECT_EQ(entryNaming(t.file, fl.root, orphan), 0u);
      expectAllKeys(t, fl.all);
      // The other program is gone: the next split of the orphan's level
      // completes what was left.
      ASSERT_EQ(fillUntilSplit(t, sucesrOf(t, orphan), fl.all), 0);
      EXPECT_EQ(t.check(), Problems{});
    }
    expectAllKeys(t, fl.all);
    EXPECT_EQ(t.file.lockErrors, std::vector<std::string>{});
  }
}

// A split of the root whose new root was never written (the index header
// could not be locked) leaves the root with a right neighbour on its own
// level. When that neighbour splits, a new root over it alone would leave
// the old root's keys unreachable by a search: the insertion writes the
// root the stopped split meant to write, then goes on as usual. With the
// old root locked by another program it waits for it first.
TEST(TreeSplit, RootSplitWithoutNewRootIsCompletedLater) {
  for (bool leftLocked : {false, true}) {
    SCOPED_TRACE(leftLocked);
    Tree t(makeShape(512, 4, 0, 0), true);
    std::set<uint32_t> all;
    for (uint32_t k = 16; k <= 16 * 60; k += 16) {
      ASSERT_EQ(t.add(be32(k), k), 0);
      all.insert(k);
    }
    const uint64_t root = t.file.store().root;
    int treeLocks = 0;  // the second: the check of the root after the split
    t.file.refuseTreeLock = [&] { return ++treeLocks == 2; };
    all.insert(16 * 61);
    ASSERT_EQ(t.add(be32(16 * 61), 16 * 61), 50);
    t.file.refuseTreeLock = nullptr;
    ASSERT_EQ(t.file.store().root, root);
    const uint64_t right = sucesrOf(t, root);
    ASSERT_NE(right, 0u);
    expectAllKeys(t, all);
    if (leftLocked) {
      t.file.beforeTryLock = [&](uint64_t pos) {
        if (pos == root) t.file.store().nodeLocks.insert(root);
      };
      t.file.onWait = [&](uint32_t) {
        t.file.store().nodeLocks.erase(root);
        t.file.beforeTryLock = nullptr;
      };
    }
    t.file.tryLocks = 0;
    t.file.waits.clear();
    ASSERT_EQ(fillUntilSplit(t, right, all), 0);
    t.file.onWait = nullptr;
    EXPECT_EQ(t.file.tryLocks, leftLocked ? 2 : 1);
    EXPECT_EQ(t.file.waits, leftLocked ? std::vector<uint32_t>{40} : std::vector<uint32_t>{});
    EXPECT_NE(t.file.store().root, root);
    EXPECT_EQ(treeDepth(t.cache, t.file), 2);
    EXPECT_NE(entryNaming(t.file, t.file.store().root, root), 0u);
    EXPECT_NE(entryNaming(t.file, t.file.store().root, right), 0u);
    EXPECT_EQ(t.check(), Problems{});
    expectAllKeys(t, all);
    EXPECT_FALSE(t.file.corrupt);
    EXPECT_EQ(t.file.lockErrors, std::vector<std::string>{});
  }
}

TEST(TreeInsert, DuplicatesReplaceAndRecordPositions) {
  Tree t(makeShape(512, 4, 0, 0), false);
  ASSERT_EQ(t.add(be32(7), 0x100), 0);
  EXPECT_EQ(t.add(be32(7), 0x200), 2);
  EXPECT_EQ(t.add(be32(8), 0), 28);
  // xflags bit 0x20: the same record again counts as success.
  t.file.xflags_ = 0x20;
  EXPECT_EQ(t.add(be32(7), 0x100), 0);
  EXPECT_EQ(t.file.sysiocod, -837);
  EXPECT_EQ(t.add(be32(7), 0x200), 2);
  t.file.xflags_ = 0;
  ASSERT_EQ(addkey(t.cache, t.file, u8(be32(7)), 0x300, kAddReplace), 0);
  uint8_t out[4];
  ErrorNumber e = 0;
  EXPECT_EQ(fndkey(t.cache, t.file, u8(be32(7)), FindMode::kEqual, out, &e), 0x300u);
  EXPECT_EQ(t.file.store().actcnt, 1);
  // Unique index, right key, wrong record: 3 with the KMAT_ERR line.
  EXPECT_EQ(t.del(be32(7), 0x999), 3);
  bool kmat = false;
  for (const std::string& l : t.file.logLines) kmat |= l.find("KMAT_ERR") != std::string::npos;
  EXPECT_TRUE(kmat);
  // Duplicate index: the record position is part of the key, so 4.
  Tree d(makeShape(512, 12, 0, 1), false);
  std::string lead(8, 'S');
  ASSERT_EQ(d.add(lead, 0x2000), 0);
  ASSERT_EQ(d.add(lead, 0x1000), 0);
  EXPECT_EQ(d.del(lead, 0x3000), 4);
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

// A split that cannot get its new node leaves the leaf as it was.
TEST(TreeSplit, FailedExtensionUndoesTheInsertion) {
  Tree t(makeShape(512, 4, 0, 0), false);
  for (uint32_t i = 1; i <= 60; ++i) ASSERT_EQ(t.add(be32(i), i), 0);
  ASSERT_EQ(t.leafCounts(), std::vector<int>{60});
  std::vector<uint8_t> disk = t.file.store().data;
  t.file.failAppend = true;
  EXPECT_EQ(t.add(be32(61), 61), 39);
  EXPECT_EQ(t.file.store().data, disk);
  t.file.failAppend = false;
  EXPECT_EQ(t.check(), Problems{});
  EXPECT_EQ(t.leafCounts(), std::vector<int>{60});
  ASSERT_EQ(t.add(be32(61), 61), 0);
  EXPECT_EQ(t.check(), Problems{});
}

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
  EXPECT_EQ(e, 527);
  EXPECT_EQ(fndkey(t.cache, t.file, u8(be32(300)), FindMode::kEqual, out, &e), 0u);
  EXPECT_EQ(e, 527);
  EXPECT_EQ(t.add(be32(1000), 1000), 527);
  EXPECT_EQ(t.del(be32(300), 300), 527);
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
  EXPECT_EQ(e, 527);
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

TEST(NodeCacheTest, HashingSharedRereadsAndMemberCheck) {
  NodeCache c(50, 64);
  EXPECT_EQ(c.bucketCount(), 13);
  EXPECT_EQ(c.shift(), 13);
  for (int f = 0; f < 5; ++f) {
    EXPECT_EQ(c.bucketOf(0x2000, f), (1 + f) % 13);
    EXPECT_EQ(c.bucketOf(0x1C000, f), c.bucketOf(0x2000, f));
  }
  IndexShape s = makeShape(8192, 4, 0, 0);
  s.member = 2;
  for (bool shared : {false, true}) {
    NodeCache cache(50, 64);
    MemTreeFile f(s, shared);
    uint64_t pos = 0;
    ASSERT_EQ(f.appendNode(&pos), 0);
    NodeHeader h;
    h.member = 2;
    h.leaf = 1;
    encodeNodeHeader(h, f.store().data.data() + pos, false);
    ErrorNumber e = 0;
    ASSERT_NE(cache.ctgetnod(GetMode::kNormal, pos, &f, &e), nullptr);
    ASSERT_NE(cache.ctgetnod(GetMode::kNormal, pos, &f, &e), nullptr);
    EXPECT_EQ(f.reads, shared ? 2 : 1);
    // Position 0: 527 and two log lines.
    f.logLines.clear();
    EXPECT_EQ(cache.ctgetnod(GetMode::kNormal, 0, &f, &e), nullptr);
    EXPECT_EQ(e, 527);
    EXPECT_EQ(f.logLines.size(), 2u);
    // A node of member 3 asked for as member 2: three reads, then 69.
    uint64_t other = 0;
    ASSERT_EQ(f.appendNode(&other), 0);
    h.member = 3;
    encodeNodeHeader(h, f.store().data.data() + other, false);
    f.reads = 0;
    f.logLines.clear();
    EXPECT_EQ(cache.ctgetnod(GetMode::kNormal, other, &f, &e), nullptr);
    EXPECT_EQ(e, 69);
    EXPECT_EQ(f.reads, 3);
    ASSERT_EQ(f.logLines.size(), 2u);
    EXPECT_EQ(f.logLines[1].rfind("E69: f#=1 km=2 bm=3", 0), 0u) << f.logLines[1];
    // ... unless it is a deleted node.
    h.predsr = kAllOnes;
    encodeNodeHeader(h, f.store().data.data() + other, false);
    EXPECT_NE(cache.ctgetnod(GetMode::kNormal, other, &f, &e), nullptr);
  }
}

// Leaves with a marks area (K = 4; 4-byte marks: 40 keys a leaf, 43 marks
// behind the high key; 6-byte marks: 25 keys, 49 marks) whose entries carry
// transaction marks. The engine cannot tell how
// those transactions ended, so it keeps the marked entries: they are found,
// insertions and removals next to them and splits carry every mark with its
// entry, and numexc / the first exceptional entry follow the marks. A numexc
// or first entry outside the node is corruption, never a crash.
TEST(TreeMarks, MarkedEntriesStayFindableAndKeepTheirMarks) {
  struct Layout {
    int width, keys, marks;
    bool shared;
  } layouts[] = {{4, 40, 43, false}, {4, 40, 43, true}, {6, 25, 49, false}, {6, 25, 49, true}};
  for (const Layout& l : layouts) {
    const bool shared = l.shared;
    SCOPED_TRACE(testing::Message() << l.width << "/" << shared);
    IndexShape s = makeShape(512, 4, 0, 0);
    s.leafSpan = static_cast<uint16_t>(l.keys * 8 - 4);
    s.leafCap = static_cast<uint16_t>(l.marks);
    s.markWidth = static_cast<uint8_t>(l.width);
    ASSERT_TRUE(s.hasMarks());
    ASSERT_LE(s.leafSpan + 4 + l.marks * l.width, 512 - 18);
    const int w = l.width;
    Tree t(s, shared);
    std::set<uint32_t> keys;
    for (uint32_t k = 10; k <= 200; k += 10) {
      ASSERT_EQ(t.add(be32(k), k), 0);
      keys.insert(k);
    }
    const uint64_t leaf = t.file.store().root;
    uint8_t* node = t.file.store().data.data() + leaf;
    const size_t marks = 18 + s.leafSpan + 4;
    // Entries 2, 5 and 20 (keys 20, 50, 200) marked by transaction 0x15.
    for (int n : {2, 5, 20}) node[marks + (n - 1) * w + w - 1] = 0x15 << 2 | 0x01;
    NodeHeader h = decodeNodeHeader(node, false);
    h.numexc = 3;
    h.firstExc = 2;
    encodeNodeHeader(h, node, false);
    t.cache.dropFile(t.file.hostNumber());
    // Marked keys by a walk of the leaves; numexc and first entry as well.
    auto marked = [&]() {
      std::set<uint32_t> out;
      ErrorNumber e = 0;
      for (uint64_t pos = t.file.store().firstLeaf; pos;) {
        NodeBuffer* b = t.cache.ctgetnod(GetMode::kNormal, pos, &t.file, &e);
        EXPECT_NE(b, nullptr);
        if (!b) break;
        int count = 0, first = 0;
        for (int i = 1; i <= b->hdr.nkv; ++i) {
          if (!markFlagged(*b, i)) continue;
          EXPECT_EQ(markOf(*b, i)[w - 1] >> 2, 0x15);  // the transaction number moved too
          if (count++ == 0) first = i;
          out.insert(static_cast<uint32_t>(getrecpos(*b, i, nullptr, &e)));
        }
        EXPECT_EQ(b->hdr.numexc, count);
        EXPECT_EQ(b->hdr.firstExc, first);
        pos = b->hdr.sucesr;
      }
      return out;
    };
    EXPECT_EQ(marked(), (std::set<uint32_t>{20, 50, 200}));
    EXPECT_EQ(t.check(), Problems{});
    uint8_t out[4];
    ErrorNumber e = 0;
    EXPECT_EQ(fndkey(t.cache, t.file, u8(be32(20)), FindMode::kEqual, out, &e), 20u);
    EXPECT_EQ(fndkey(t.cache, t.file, u8(be32(45)), FindMode::kGreater, out, &e), 50u);
    // Insertions before, between and after the marked entries; a removal
    // in front of them and of one of them.
    for (uint32_t k : {15u, 35u, 55u, 5u}) {
      ASSERT_EQ(t.add(be32(k), k), 0);
      keys.insert(k);
    }
    EXPECT_EQ(marked(), (std::set<uint32_t>{20, 50, 200}));
    ASSERT_EQ(t.del(be32(10), 10), 0);
    keys.erase(10);
    EXPECT_EQ(marked(), (std::set<uint32_t>{20, 50, 200}));
    EXPECT_EQ(t.check(), Problems{});
    // Splits: each leaf keeps the marks of its own entries.
    for (uint32_t k = 11; k < 300; k += 10) {
      ASSERT_EQ(t.add(be32(k), k), 0);
      keys.insert(k);
    }
    ASSERT_GE(t.leafCounts().size(), 2u);
    EXPECT_EQ(marked(), (std::set<uint32_t>{20, 50, 200}));
    ASSERT_EQ(t.del(be32(20), 20), 0);
    keys.erase(20);
    EXPECT_EQ(marked(), (std::set<uint32_t>{50, 200}));
    std::vector<std::pair<std::string, uint64_t>> found;
    EXPECT_EQ(t.check(&found), Problems{});
    ASSERT_EQ(found.size(), keys.size());
    auto it = keys.begin();
    for (const auto& kv : found) EXPECT_EQ(kv.second, *it++);

    // Damaged exceptional-entry fields of the leaf holding key 50.
    ASSERT_EQ(fndkey(t.cache, t.file, u8(be32(50)), FindMode::kEqual, out, &e), 50u);
    const uint64_t at = t.file.position.node;
    ASSERT_NE(at, 0u);
    uint8_t* n50 = t.file.store().data.data() + at;
    const NodeHeader good = decodeNodeHeader(n50, false);
    struct Damage {
      int16_t numexc, first;
    } damages[] = {{static_cast<int16_t>(good.nkv + 1), 1}, {-1, 1}, {1, 0},
                   {1, static_cast<int16_t>(good.nkv + 1)}};
    for (const Damage& d : damages) {
      SCOPED_TRACE(testing::Message() << d.numexc << "/" << d.first);
      NodeHeader bad = good;
      bad.numexc = d.numexc;
      bad.firstExc = d.first;
      encodeNodeHeader(bad, n50, false);
      t.cache.dropFile(t.file.hostNumber());
      t.file.corrupt = false;
      EXPECT_EQ(t.cache.ctgetnod(GetMode::kNormal, at, &t.file, &e), nullptr);
      EXPECT_EQ(e, 527);
      EXPECT_TRUE(t.file.corrupt);
      EXPECT_EQ(fndkey(t.cache, t.file, u8(be32(50)), FindMode::kEqual, out, &e), 0u);
      EXPECT_EQ(e, 527);
      EXPECT_EQ(t.add(be32(51), 51), 527);
      EXPECT_FALSE(t.check().empty());
      // A read without clean-up (a split's neighbour) still gets the node.
      EXPECT_NE(t.cache.ctgetnod(GetMode::kNoCleanup, at, &t.file, &e), nullptr);
    }
    encodeNodeHeader(good, n50, false);
    t.cache.dropFile(t.file.hostNumber());
    EXPECT_EQ(fndkey(t.cache, t.file, u8(be32(50)), FindMode::kEqual, out, &e), 50u);
    EXPECT_EQ(t.check(), Problems{});
  }
}

// Requests (lookup-only ones not counted), hits, reads and the buffers in
// use. In shared mode a hit still reads the file and a written node leaves
// the pool; outside it a hit reads nothing and written nodes stay.
TEST(NodeCacheTest, StatisticsOfRequestsHitsAndBuffersInUse) {
  IndexShape s = makeShape(512, 4, 0, 0);
  for (bool shared : {false, true}) {
    SCOPED_TRACE(shared);
    NodeCache cache(50, 4);
    MemTreeFile f(s, shared);
    uint64_t pos[3];
    for (uint64_t& p : pos) {
      ASSERT_EQ(f.appendNode(&p), 0);
      NodeHeader h;
      h.leaf = 1;
      encodeNodeHeader(h, f.store().data.data() + p, false);
    }
    ErrorNumber e = 0;
    EXPECT_EQ(cache.ctgetnod(GetMode::kLookup, pos[0], &f, &e), nullptr);
    NodeBuffer* first = cache.ctgetnod(GetMode::kNormal, pos[0], &f, &e);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(cache.ctgetnod(GetMode::kNormal, pos[0], &f, &e), first);
    EXPECT_EQ(cache.ctgetnod(GetMode::kLookup, pos[0], &f, &e), first);
    CacheStats st = cache.stats();
    EXPECT_EQ(st.requests, 2u);
    EXPECT_EQ(st.hits, 1u);
    EXPECT_EQ(st.reads, shared ? 2u : 1u);
    EXPECT_EQ(f.reads, shared ? 2 : 1);
    EXPECT_EQ(st.inUse, 1);
    for (int i = 1; i < 3; ++i) ASSERT_NE(cache.ctgetnod(GetMode::kNormal, pos[i], &f, &e), nullptr);
    EXPECT_EQ(cache.stats().inUse, 3);
    NodeBuffer* b = cache.ctgetnod(GetMode::kNormal, pos[1], &f, &e);
    ASSERT_EQ(cache.putnod(b, 0, false, false), 0);
    st = cache.stats();
    EXPECT_EQ(st.requests, 5u);
    EXPECT_EQ(st.hits, 2u);
    EXPECT_EQ(st.writes, 1u);
    EXPECT_EQ(st.inUse, shared ? 2 : 3);
    EXPECT_EQ(st.maxInUse, 3);
    cache.dropFile(f.hostNumber());
    EXPECT_EQ(cache.stats().inUse, 0);
    EXPECT_EQ(cache.stats().maxInUse, 3);
  }
}

TEST(NodeCacheTest, LeastRecentlyUsedReuseWritesChangedVictims) {
  IndexShape s = makeShape(512, 4, 0, 0);
  NodeCache cache(3, 4);
  MemTreeFile f(s, false);
  uint64_t pos[4];
  for (uint64_t& p : pos) {
    ASSERT_EQ(f.appendNode(&p), 0);
    NodeHeader h;
    h.leaf = 1;
    encodeNodeHeader(h, f.store().data.data() + p, false);
  }
  ErrorNumber e = 0;
  NodeBuffer* b0 = cache.ctgetnod(GetMode::kNormal, pos[0], &f, &e);
  ASSERT_NE(b0, nullptr);
  b0->hdr.sucesr = 0x1234;
  b0->changed = 'y';  // as between a change and its putnod
  cache.ctgetnod(GetMode::kNormal, pos[1], &f, &e);
  cache.ctgetnod(GetMode::kNormal, pos[2], &f, &e);
  int writes = f.writes;
  ASSERT_NE(cache.ctgetnod(GetMode::kNormal, pos[3], &f, &e), nullptr);  // reuses b0
  EXPECT_EQ(f.writes, writes + 1);
  EXPECT_EQ(decodeNodeHeader(f.store().data.data() + pos[0], false).sucesr, 0x1234u);
  EXPECT_EQ(cache.ctgetnod(GetMode::kLookup, pos[0], &f, &e), nullptr);
  EXPECT_EQ(cache.stats().inUse, 3);  // every buffer, none more
  EXPECT_EQ(cache.stats().maxInUse, 3);
}

}  // namespace
}  // namespace btree
}  // namespace isam
}  // namespace tvn
