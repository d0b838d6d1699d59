// Node writes a killed process cannot leave half done: which 4 KB pages of
// a node reach the file, in which order, for the changes the tree makes;
// what a kill between two of those writes leaves behind; and the counts on
// real files.

#include "isam/btree/node_write.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "isam/btree/db_test_util.h"
#include "isam/fcb_tree_file.h"
#include "isam/btree/insert.h"
#include "isam/btree/mem_tree_file_test_util.h"
#include "isam/btree/node_cache.h"
#include "isam/btree/verify.h"
#include "platform/byte_order.h"

namespace tvn {
namespace isam {
namespace btree {
namespace {

using Write = MemTreeFile::Write;
using Writes = std::vector<Write>;

}  // namespace

// Writes print as (position, length).
void PrintTo(const MemTreeFile::Write& w, std::ostream* os) {
  *os << "(" << w.position << ", " << w.length << ")";
}

namespace {

constexpr uint32_t kNode = 8192;
constexpr uint32_t kPage = kUncutPage;
constexpr int kKey = 16;  // entries of 20 bytes: pointer + key

IndexShape shape8k() {
  IndexShape s;
  s.nodeSize = kNode;
  s.keyLength = kKey;
  EXPECT_EQ(indexCapacity(kNode, kKey, 0, 0, false, &s.leafSpan, &s.leafCap), 0);
  return s;
}

std::string keyOf(int n) {
  std::string k(kKey, 'k');
  put32be(reinterpret_cast<uint8_t*>(&k[0]), static_cast<uint32_t>(n));
  return k;
}

// One program's view of an index in memory with its own node cache.
struct View {
  View(std::shared_ptr<MemIndexStore> store, bool shared)
      : cache(8, 64), file(shape8k(), shared, store) {}
  ErrorNumber add(int n) {
    return addkey(cache, file, reinterpret_cast<const uint8_t*>(keyOf(n).data()),
                  static_cast<uint64_t>(n + 1) * 64, 0);
  }
  Writes take() {
    Writes w = file.writeLog;
    file.writeLog.clear();
    return w;
  }
  // The checker's problems; *keys (if given) receives the numbers found.
  std::vector<std::string> check(std::vector<int>* keys = nullptr) {
    std::vector<std::string> problems;
    TreeSummary sum;
    verifyTree(cache, file, file.store().firstLeaf, 1000, &problems, &sum,
               [&](const uint8_t* k, uint64_t) {
                 if (keys) {
                   keys->push_back(static_cast<int>(get32be(k)));
                 }
               });
    return problems;
  }
  NodeCache cache;
  MemTreeFile file;
};

std::vector<int> range(int from, int to) {
  std::vector<int> v;
  for (int i = from; i <= to; ++i) v.push_back(i);
  return v;
}

// Entry n of the root leaf lies at [18 + 20 (n - 1), 18 + 20 n) in the node:
// entries 1..203 in its first page, 204 across the boundary, 205 on in the
// second.
TEST(NodeWrite, PagesAndOrderOfTheTreesChanges) {
  for (bool shared : {false, true}) {
    SCOPED_TRACE(shared ? "shared" : "exclusive");
    View v(nullptr, shared);
    ASSERT_EQ(v.add(1), 0);
    const uint64_t leaf = v.file.store().root;
    ASSERT_EQ(leaf, kNode);
    // A new node has nothing on disk to compare with: written whole.
    EXPECT_EQ(v.take(), (Writes{{leaf, kNode}}));
    EXPECT_EQ(v.cache.stats().newNodeWrites, 1u);

    for (int n = 2; n <= 203; ++n) ASSERT_EQ(v.add(n), 0);
    // Entries within the first page: that page alone.
    EXPECT_EQ(v.take(), Writes(202, Write{leaf, kPage}));
    EXPECT_EQ(v.cache.stats().singlePageWrites, 202u);
    EXPECT_EQ(v.cache.stats().pagesSkipped, 202u);

    // An entry across the boundary, then one wholly in the second page:
    // the second page first, the header page last.
    ASSERT_EQ(v.add(204), 0);
    ASSERT_EQ(v.add(205), 0);
    EXPECT_EQ(v.take(), (Writes{{leaf + kPage, kPage}, {leaf, kPage},
                                {leaf + kPage, kPage}, {leaf, kPage}}));
    EXPECT_EQ(v.cache.stats().orderedWrites, 2u);

    // A node written again as it is: nothing to write.
    ErrorNumber e = 0;
    NodeBuffer* b = v.cache.ctgetnod(GetMode::kNormal, leaf, &v.file, &e);
    ASSERT_NE(b, nullptr);
    ASSERT_EQ(v.cache.putnod(b, b->hdr.nkv, false, false), 0);
    EXPECT_EQ(v.take(), Writes{});
    EXPECT_EQ(v.cache.stats().unchangedWrites, 1u);

    // An entry at the front shifts every entry over the page boundary: no
    // order of the two pages is valid in between, the node is written whole.
    ASSERT_EQ(v.add(0), 0);
    EXPECT_EQ(v.take(), (Writes{{leaf, kNode}}));
    EXPECT_EQ(v.cache.stats().spreadWrites, 1u);

    // Up to the first split: the new node whole and first.
    int n = 206;
    uint64_t nodes = v.cache.stats().newNodeWrites;
    while (v.cache.stats().newNodeWrites == nodes) {
      v.take();
      ASSERT_EQ(v.add(n++), 0);
    }
    Writes w = v.take();
    ASSERT_GE(w.size(), 2u);
    EXPECT_EQ(w[0].length, kNode);
    EXPECT_GT(w[0].position, leaf);
    EXPECT_EQ(w[1], (Write{leaf, kNode}));  // the split node: entries moved out

    std::vector<int> keys;
    EXPECT_EQ(v.check(&keys), std::vector<std::string>{});
    EXPECT_EQ(keys, range(0, n - 1));
    const CacheStats& st = v.cache.stats();
    EXPECT_EQ(st.writes, st.unchangedWrites + st.singlePageWrites + st.orderedWrites +
                             st.newNodeWrites + st.unalignedWrites + st.spreadWrites);
    EXPECT_EQ(st.unalignedWrites, 0u);
  }
}

// A process killed after the first of the two ordered writes: the old node,
// whole and valid; the next program adds the key over the stray bytes. The
// same kill against one write of the whole node (its first page new, its
// second old) leaves the damage that made this necessary.
TEST(NodeWrite, KillBetweenTheOrderedWritesLeavesTheOldNode) {
  for (bool shared : {false, true}) {
    SCOPED_TRACE(shared ? "shared" : "exclusive");
    auto store = std::make_shared<MemIndexStore>();
    store->data.assign(kNode, 0);
    store->numrec = kNode - 1;
    std::vector<uint8_t> before;
    uint64_t leaf = 0;
    {
      View v(store, shared);
      for (int n = 1; n <= 205; ++n) ASSERT_EQ(v.add(n), 0);
      leaf = store->root;
      before = store->data;
      v.take();
      v.file.writesLeft = 1;
      EXPECT_EQ(v.add(206), error::kWriteFailed);
      EXPECT_EQ(v.take(), (Writes{{leaf + kPage, kPage}}));
      EXPECT_NE(before, store->data);  // the second page has the new entry
    }
    store->nodeLocks.clear();  // the killed program's locks are gone
    store->treeLocked = false;
    {
      View next(store, shared);
      std::vector<int> keys;
      EXPECT_EQ(next.check(&keys), std::vector<std::string>{});
      EXPECT_EQ(keys, range(1, 205));
      ASSERT_EQ(next.add(206), 0);
      ASSERT_EQ(next.add(207), 0);
      keys.clear();
      EXPECT_EQ(next.check(&keys), std::vector<std::string>{});
      EXPECT_EQ(keys, range(1, 207));
    }

    // The node with 206 entries, and the torn write of it.
    std::vector<uint8_t> after = store->data;
    std::vector<uint8_t> torn = before;
    {
      View v(store, shared);
      store->data = before;
      store->actcnt = 205;
      ASSERT_EQ(v.add(206), 0);
      after = store->data;
    }
    std::memcpy(torn.data() + leaf, after.data() + leaf, kPage);
    store->data = torn;
    View reader(store, shared);
    EXPECT_NE(reader.check(), std::vector<std::string>{});
  }
}

// Nodes that are not whole aligned 4 KB pages keep the one write of the
// whole node (the tests' small nodes, nodes behind a record header).
TEST(NodeWrite, SmallNodesAreWrittenWhole) {
  IndexShape s;
  s.nodeSize = 1024;
  s.keyLength = kKey;
  ASSERT_EQ(indexCapacity(1024, kKey, 0, 0, false, &s.leafSpan, &s.leafCap), 0);
  NodeCache cache(8, 64);
  MemTreeFile file(s, false);
  for (int n = 1; n <= 200; ++n) {
    ASSERT_EQ(addkey(cache, file, reinterpret_cast<const uint8_t*>(keyOf(n).data()),
                     static_cast<uint64_t>(n) * 64, 0),
              0);
  }
  for (const Write& w : file.writeLog) EXPECT_EQ(w.length, 1024u);
  const CacheStats& st = cache.stats();
  EXPECT_EQ(st.writes, st.newNodeWrites + st.unalignedWrites);
  EXPECT_GT(st.unalignedWrites, 0u);
}

// The planner on its own, for what the tree above does not reach: the
// bytes a leaf's header does reach beyond bytes used (its high key), larger
// nodes (runs of pages, an unchanged header page), record headers.
TEST(NodeWrite, PlanTable) {
  struct Change {
    uint32_t at;  // in the node
    uint32_t length;
  };
  struct Case {
    const char* what;
    uint32_t nodeSize;
    uint8_t recordHeader;
    bool leaf;
    uint16_t used;  // the old header's bytes used
    std::vector<Change> changes;
    bool header;  // the new header differs (bytes used grows by 20)
    NodeWriteKind kind;
    std::vector<NodeWritePiece> pieces;
  };
  const IndexShape base = shape8k();
  const uint32_t hs = 18;
  const std::vector<Case> cases = {
      {"appended in page 2 of a non-leaf", 8192, 0, false, 4000, {{hs + 4000, 200}}, true,
       NodeWriteKind::kOrdered, {{4096, 4096}, {0, 4096}}},
      {"leaf: a changed high key is reached by the old header", 8192, 0, true, 4000,
       {{hs + 4000, 20}, {hs + base.leafSpan, 4}}, true, NodeWriteKind::kWholeSpread,
       {{0, 8192}}},
      {"a change below the old bytes used in page 2", 8192, 0, false, 5000,
       {{hs + 4990, 30}}, true, NodeWriteKind::kWholeSpread, {{0, 8192}}},
      {"a change in page 2 only", 8192, 0, false, 5000, {{hs + 4990, 4}}, false,
       NodeWriteKind::kSinglePage, {{4096, 4096}}},
      {"16 KB: appended over pages 2 to 4", 16384, 0, false, 4000, {{hs + 4000, 9000}}, true,
       NodeWriteKind::kOrdered, {{4096, 12288}, {0, 4096}}},
      {"16 KB: stray bytes in pages 2 and 4, header as it was", 16384, 0, false, 100,
       {{5000, 8}, {13000, 8}}, false, NodeWriteKind::kOrdered, {{4096, 4096}, {12288, 4096}}},
      {"16 KB: one change below bytes used among appended ones", 16384, 0, false, 9000,
       {{hs + 8999, 2}, {hs + 12000, 8}}, true, NodeWriteKind::kWholeSpread, {{0, 16384}}},
      {"behind a record header", 8192, 18, false, 4000, {{hs + 4000, 200}}, true,
       NodeWriteKind::kWholeUnaligned, {{0, 8210}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    IndexShape s = base;
    s.nodeSize = c.nodeSize;
    s.recordHeader = c.recordHeader;
    ASSERT_EQ(indexCapacity(c.nodeSize, kKey, 0, 0, false, &s.leafSpan, &s.leafCap), 0);
    const uint32_t length = c.recordHeader + c.nodeSize;
    std::vector<uint8_t> disk(length, 0), image;
    NodeHeader h;
    h.leaf = c.leaf ? 1 : 0;
    h.used = c.used;
    h.nkv = static_cast<uint16_t>(c.used / 20);
    encodeNodeHeader(h, disk.data() + c.recordHeader, false);
    for (uint32_t i = 0; i < c.used; ++i) disk[c.recordHeader + hs + i] = static_cast<uint8_t>(i);
    image = disk;
    for (const Change& ch : c.changes) {
      for (uint32_t i = 0; i < ch.length; ++i) image[c.recordHeader + ch.at + i] ^= 0x5A;
    }
    if (c.header) {
      h.used = static_cast<uint16_t>(h.used + 20);
      encodeNodeHeader(h, image.data() + c.recordHeader, false);
    }
    NodeWritePlan plan;
    planNodeWrite(s, 3 * 16384, disk.data(), image.data(), length, &plan);
    EXPECT_EQ(static_cast<int>(plan.kind), static_cast<int>(c.kind));
    ASSERT_EQ(plan.count, static_cast<int>(c.pieces.size()));
    for (int i = 0; i < plan.count; ++i) {
      EXPECT_EQ(plan.pieces[i].offset, c.pieces[i].offset) << i;
      EXPECT_EQ(plan.pieces[i].length, c.pieces[i].length) << i;
    }
    // Without the disk's bytes: whole, whatever the change.
    planNodeWrite(s, 3 * 16384, nullptr, image.data(), length, &plan);
    EXPECT_EQ(static_cast<int>(plan.kind), static_cast<int>(NodeWriteKind::kWholeNew));
    EXPECT_EQ(plan.count, 1);
  }
}

}  // namespace
}  // namespace btree

namespace testing {
namespace {

class NodeWriteOnFiles : public EngineTest {
 protected:
  // Creates and opens the set and adds 4000 records under one name; what
  // the cache did meanwhile.
  void addAscending(NumbersSet* set, btree::CacheStats* d) {
    ASSERT_EQ(set->create(), 0);
    ASSERT_EQ(set->open(), 0);
    const btree::CacheStats before = engineCache()->stats();
    for (int i = 1; i <= 4000; ++i) {
      std::vector<uint8_t> rec = NumbersSet::record(i, "same");
      ASSERT_EQ(ctaddrec(static_cast<int16_t>(set->dataNo()), rec.data()), 0) << i;
    }
    *d = since(before);
  }
};

// Ascending keys on real files, in shared and exclusive mode written
// through (both indexes of the set grow at their right end: the names are
// equal, so their keys order by record position): every write of a live
// node is of one page or ordered, except the split node's own (its moved
// entries and high key), one per new node. Reopened, the files check clean.
TEST_F(NodeWriteOnFiles, AscendingKeysNeedNoWholeWriteOfALiveNodeButSplits) {
  engineSettings().writeBackExclusive = false;
  for (int mode : {3, 2}) {
    SCOPED_TRACE(mode);
    const std::string dir = dir_ + "/m" + std::to_string(mode);
    env()->createDirectory(dir);
    NumbersSet set(dir, mode);
    btree::CacheStats d;
    addAscending(&set, &d);
    EXPECT_EQ(d.writes, d.unchangedWrites + d.singlePageWrites + d.orderedWrites +
                            d.newNodeWrites + d.unalignedWrites + d.spreadWrites);
    EXPECT_GT(d.newNodeWrites, 4u);
    EXPECT_GT(d.orderedWrites, 0u);
    EXPECT_LE(d.spreadWrites, d.newNodeWrites);
    EXPECT_EQ(d.unalignedWrites, 0u);
    EXPECT_EQ(set.verify(dir), std::vector<std::string>{});
    ASSERT_EQ(ctisaminit(50, 500, 64), 0);
  }
}

// Exclusive with write-back: the changes wait in the cache, each node is
// written about once (when evicted or at the close), and the files check
// clean after the close.
TEST_F(NodeWriteOnFiles, ExclusiveWriteBackWritesEachNodeAboutOnce) {
  NumbersSet set(dir_, 2);
  btree::CacheStats d;
  addAscending(&set, &d);
  EXPECT_GE(d.deferred, 8000u);  // two keys per record
  EXPECT_LT(d.writes, 100u) << "the nodes waited in the cache";
  EXPECT_EQ(set.verify(dir_), std::vector<std::string>{});
}

}  // namespace
}  // namespace testing
}  // namespace isam
}  // namespace tvn
