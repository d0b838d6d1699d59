// Node splits on indexes held in memory: the split rule of each insertion
// trend, random inserts and removals against a reference set, and the
// parent updates of splits that meet other programs' changes: parents
// split meanwhile, paths rebuilt, splits that never reached their parent
// completed later, and the branch errors when nothing can be repaired.

#include "isam/btree/insert.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "isam/btree/mem_tree_file_test_util.h"
#include "isam/btree/node_cache.h"
#include "isam/btree/search.h"
#include "isam/btree/verify.h"
#include "platform/byte_order.h"

namespace tvn {
namespace isam {
namespace btree {
namespace {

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
        ASSERT_EQ(e, error::kDuplicateKey);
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
  EXPECT_EQ(t.add(be32(key), key), error::kCorruptIndex);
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
  EXPECT_EQ(t.add(be32(fl.key), fl.key), error::kIndexLockRefused);
  uint64_t last = fl.full;
  for (int i = 0; i < count; ++i) {
    if (i > 0) {
      EXPECT_EQ(fillUntilSplit(t, last, fl.all), error::kIndexLockRefused);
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
  EXPECT_EQ(t.add(be32(fl.key), fl.key), error::kCorruptIndex);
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
      EXPECT_EQ(r, error::kCorruptIndex);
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
    ASSERT_EQ(t.add(be32(16 * 61), 16 * 61), error::kIndexLockRefused);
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

// A split that cannot get its new node leaves the leaf as it was.
TEST(TreeSplit, FailedExtensionUndoesTheInsertion) {
  Tree t(makeShape(512, 4, 0, 0), false);
  for (uint32_t i = 1; i <= 60; ++i) ASSERT_EQ(t.add(be32(i), i), 0);
  ASSERT_EQ(t.leafCounts(), std::vector<int>{60});
  std::vector<uint8_t> disk = t.file.store().data;
  t.file.failAppend = true;
  EXPECT_EQ(t.add(be32(61), 61), error::kFileFull);
  EXPECT_EQ(t.file.store().data, disk);
  t.file.failAppend = false;
  EXPECT_EQ(t.check(), Problems{});
  EXPECT_EQ(t.leafCounts(), std::vector<int>{60});
  ASSERT_EQ(t.add(be32(61), 61), 0);
  EXPECT_EQ(t.check(), Problems{});
}

}  // namespace
}  // namespace btree
}  // namespace isam
}  // namespace tvn
