// The node buffer cache over an index held in memory: hashing, shared-mode
// re-reads, the member check, its counts and least-recently-used reuse.

#include "isam/btree/node_cache.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <list>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "isam/btree/mem_tree_file_test_util.h"

namespace tvn {
namespace isam {
namespace btree {
namespace {

// Appends `n` empty leaves to `f`, their positions in `pos`.
void appendLeaves(MemTreeFile* f, uint64_t* pos, int n) {
  for (int i = 0; i < n; ++i) {
    ASSERT_EQ(f->appendNode(&pos[i]), 0);
    NodeHeader h;
    h.leaf = 1;
    encodeNodeHeader(h, f->store().data.data() + pos[i], false);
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
    EXPECT_EQ(e, error::kCorruptIndex);
    EXPECT_EQ(f.logLines.size(), 2u);
    // A node of member 3 asked for as member 2: three reads, then 69.
    uint64_t other = 0;
    ASSERT_EQ(f.appendNode(&other), 0);
    h.member = 3;
    encodeNodeHeader(h, f.store().data.data() + other, false);
    f.reads = 0;
    f.logLines.clear();
    EXPECT_EQ(cache.ctgetnod(GetMode::kNormal, other, &f, &e), nullptr);
    EXPECT_EQ(e, error::kNodeOfOtherMember);
    EXPECT_EQ(f.reads, 3);
    ASSERT_EQ(f.logLines.size(), 2u);
    EXPECT_EQ(f.logLines[1].rfind("E69: f#=1 km=2 bm=3", 0), 0u) << f.logLines[1];
    // ... unless it is a deleted node.
    h.predsr = kAllOnes;
    encodeNodeHeader(h, f.store().data.data() + other, false);
    EXPECT_NE(cache.ctgetnod(GetMode::kNormal, other, &f, &e), nullptr);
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
    appendLeaves(&f, pos, 3);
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
  appendLeaves(&f, pos, 4);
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

// The buffers in use are found by position and index file number through
// a table kept beside the hash chains: over a long run of requests for the
// nodes of three files, reuse of the least recently used buffer and freed
// buffers, a look-up finds exactly the nodes a model of the LRU list holds,
// each in a buffer of its own position and file.
TEST(NodeCacheTest, LookupsFindExactlyTheNodesHeld) {
  IndexShape s = makeShape(512, 4, 0, 0);
  NodeCache cache(50, 4);
  std::vector<std::unique_ptr<MemTreeFile>> files;
  std::vector<std::vector<uint64_t>> positions(3);
  for (int f = 0; f < 3; ++f) {
    files.push_back(std::make_unique<MemTreeFile>(s, false, nullptr, f + 1));
    positions[f].resize(120);
    ASSERT_NO_FATAL_FAILURE(appendLeaves(files[f].get(), positions[f].data(), 120));
  }
  std::list<std::pair<int, uint64_t>> held;  // least recently used first
  const auto checkAll = [&]() {
    size_t found = 0;
    for (int f = 0; f < 3; ++f) {
      for (uint64_t p : positions[f]) {
        ErrorNumber e = 0;
        NodeBuffer* b = cache.ctgetnod(GetMode::kLookup, p, files[f].get(), &e);
        const bool inModel =
            std::find(held.begin(), held.end(), std::make_pair(f, p)) != held.end();
        ASSERT_EQ(b != nullptr, inModel) << "file " << f << " node " << p;
        if (b == nullptr) continue;
        ++found;
        EXPECT_EQ(b->position, p);
        EXPECT_EQ(b->fileNo, f + 1);
      }
    }
    EXPECT_EQ(found, held.size());
  };
  std::mt19937 random(17);
  for (int step = 0; step < 4000; ++step) {
    const int f = static_cast<int>(random() % 3);
    // Mostly a few hot nodes, some from all of them.
    const size_t n = random() % 4 == 0 ? random() % 120 : random() % 20;
    const uint64_t p = positions[f][n];
    ErrorNumber e = 0;
    NodeBuffer* b = cache.ctgetnod(GetMode::kNormal, p, files[f].get(), &e);
    ASSERT_NE(b, nullptr);
    ASSERT_EQ(b->position, p);
    held.remove(std::make_pair(f, p));
    if (held.size() == 50) held.pop_front();
    held.emplace_back(f, p);
    if (random() % 16 == 0) {  // a node freed, as a deleted node's is
      cache.dropbuf(b);
      held.pop_back();
    }
    if (step % 250 == 0) {
      ASSERT_NO_FATAL_FAILURE(checkAll());
    }
  }
  ASSERT_NO_FATAL_FAILURE(checkAll());
}

}  // namespace
}  // namespace btree
}  // namespace isam
}  // namespace tvn
