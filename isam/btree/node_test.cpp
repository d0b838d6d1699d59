#include "isam/btree/node.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "isam/btree/mem_tree_file_test_util.h"
#include "isam/btree/node_cache.h"
#include "isam/btree/search.h"
#include "platform/byte_order.h"

namespace tvn {
namespace isam {
namespace btree {
namespace {

// A node buffer with its own storage.
struct TestNode {
  std::vector<uint8_t> storage;
  NodeBuffer b;
  TestNode(const IndexShape& shape, bool leaf) {
    storage.assign(shape.recordHeader + shape.nodeSize + NodeBuffer::kSlack, 0);
    b.image = storage.data();
    b.capacity = static_cast<uint32_t>(storage.size());
    b.shape = shape;
    b.position = 0x2000;
    b.initEmpty(leaf);
    if (leaf) std::memset(b.highKey(), 0xFF, shape.keyLength);
  }
  // A non-leaf node on the rightmost path ends with the all-0xFF key.
  void insertTop() {
    b.srchIndex = 0;
    b.ctTky = 0;
    b.ctTkp = 0;
    ASSERT_EQ(insexp81(b, TestNode::bytes(std::string(b.shape.keyLength, '\xFF')), 0x9000), 0);
  }
  // Inserts through srchnod + insexp81, as the insertion path does.
  void insert(const std::string& key, uint64_t pointer) {
    ErrorNumber e = 0;
    int r = srchnod(b, bytes(key), SearchMode::kLocate, &e);
    ASSERT_TRUE(r >= 1 || r == kPastEnd) << r;
    if (r >= 1) {
      ASSERT_NE(b.ctTky, 0) << "duplicate";
    }
    if (r == kPastEnd) b.ctTky = 0;
    ASSERT_EQ(insexp81(b, bytes(key), pointer), 0);
  }
  std::string key(int n) {
    ErrorNumber e = 0;
    const uint8_t* k = entpos(b, n, &e);
    EXPECT_NE(k, nullptr);
    return k ? std::string(reinterpret_cast<const char*>(k), b.shape.keyLength) : "";
  }
  static const uint8_t* bytes(const std::string& s) {
    return reinterpret_cast<const uint8_t*>(s.data());
  }
};

IndexShape shapeFor(int keyLength, int keyForm, int dupType, bool huge = false) {
  IndexShape s;
  s.nodeSize = 8192;
  s.keyLength = static_cast<uint16_t>(keyLength);
  s.keyForm = static_cast<uint8_t>(keyForm);
  s.dupType = static_cast<uint8_t>(dupType);
  s.huge = huge;
  EXPECT_EQ(indexCapacity(8192, keyLength, keyForm, dupType, huge, &s.leafSpan, &s.leafCap), 0);
  return s;
}

TEST(NodeFormat, CapacityOfThePatientNumberIndex) {
  IndexShape s = shapeFor(4, 0, 0);
  EXPECT_EQ(s.leafSpan, 8164);
  EXPECT_EQ(s.leafCap, 2048);
  EXPECT_EQ(s.area(), 8174u);

  TestNode leaf(s, true);
  for (uint32_t i = 1; i <= 1020; ++i) leaf.insert(be32(i), i * 896);
  EXPECT_EQ(leaf.b.hdr.used, 8160);
  EXPECT_LE(leaf.b.hdr.used, leaf.b.byteLimit);
  // The high key sits 8164 bytes into the key area, untouched by entries.
  EXPECT_EQ(leaf.b.highKey() - leaf.b.area(), 8164);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(leaf.b.highKey()), 4), std::string(4, '\xFF'));
  leaf.insert(be32(1021), 1021 * 896);
  EXPECT_GT(leaf.b.hdr.used, leaf.b.byteLimit);  // the 1021st forces a split

  TestNode inner(s, false);
  inner.insertTop();
  for (uint32_t i = 1; i <= 1020; ++i) inner.insert(be32(i), i * 8192);
  EXPECT_EQ(inner.b.hdr.nkv, 1021);
  EXPECT_LE(inner.b.hdr.used, inner.b.byteLimit);
  inner.insert(be32(2000), 8192);
  EXPECT_GT(inner.b.hdr.used, inner.b.byteLimit);

  // Layout: 4-byte little-endian pointer, then the key bytes.
  const uint8_t* e = leaf.b.area();
  EXPECT_EQ(readPointer(e, false), 896u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(e + 4), 4), be32(1));
}

TEST(NodeFormat, CapacityErrors) {
  uint16_t l, v;
  EXPECT_EQ(indexCapacity(8192, 1025, 0, 0, false, &l, &v), error::kKeyTooLong);
  EXPECT_EQ(indexCapacity(8192, 3, 0, 1, false, &l, &v), error::kBadKeyLength);
  EXPECT_EQ(indexCapacity(8192, 4, 0x01, 0, false, &l, &v), error::kBadKeyType);
  EXPECT_EQ(indexCapacity(256, 100, 0, 0, false, &l, &v), error::kNodeTooSmall);
  EXPECT_EQ(indexCapacity(8192, 12, 0, 1, false, &l, &v), 0);
  EXPECT_EQ(l, 680 * 12);
}

TEST(NodeFormat, DuplicateIndexOrdersByRecordPosition) {
  IndexShape s = shapeFor(12, 0, 1);
  TestNode leaf(s, true);
  std::string lead = "SMITH\0\0\0";
  lead.resize(8);
  leaf.insert(lead + be32(0x3000), 0x3000);
  leaf.insert(lead + be32(0x1000), 0x1000);
  leaf.insert(lead + be32(0x2000), 0x2000);
  ASSERT_EQ(leaf.b.hdr.nkv, 3);
  EXPECT_EQ(leaf.b.hdr.used, 36);  // form 0: 12 bytes, no separate pointer
  ErrorNumber e = 0;
  EXPECT_EQ(getrecpos(leaf.b, 1, nullptr, &e), 0x1000u);
  EXPECT_EQ(getrecpos(leaf.b, 2, nullptr, &e), 0x2000u);
  EXPECT_EQ(getrecpos(leaf.b, 3, nullptr, &e), 0x3000u);
  // Non-leaf nodes of such an index use form 3: pointer, then the key.
  TestNode inner(s, false);
  inner.insertTop();
  inner.insert(lead + be32(0x1000), 0x4000);
  EXPECT_EQ(inner.b.hdr.used, 32);
  EXPECT_EQ(getchild(inner.b, 1, &e), 0x4000u);
}

TEST(NodeFormat, HeaderRoundTripsAndDeletedNodes) {
  uint8_t raw[kHugeNodeHeaderSize] = {};
  NodeHeader h;
  h.sucesr = 0x12345678;
  h.predsr = 0xFFFFFFFF;
  h.nkv = 7;
  h.used = 56;
  h.member = 3;
  h.leaf = 1;
  encodeNodeHeader(h, raw, false);
  NodeHeader back = decodeNodeHeader(raw, false);
  EXPECT_EQ(back.sucesr, 0x12345678u);
  EXPECT_EQ(back.predsr, kAllOnes);  // extended to all ones
  EXPECT_TRUE(back.deleted());
  EXPECT_EQ(back.nkv, 7);
  EXPECT_EQ(back.used, 56);
  EXPECT_EQ(back.member, 3);

  h.sucesr = 0x0000000500000010ull;
  h.predsr = 0x0000000600000020ull;
  std::memset(raw, 0xAB, sizeof raw);
  encodeNodeHeader(h, raw, true);
  EXPECT_EQ(raw[kNodeHeaderSize], 0xAB);  // unused bytes preserved
  back = decodeNodeHeader(raw, true);
  EXPECT_EQ(back.sucesr, h.sucesr);
  EXPECT_EQ(back.predsr, h.predsr);
  EXPECT_FALSE(back.deleted());

  // A deleted node is reported as such by the search, whatever it holds.
  TestNode n(shapeFor(4, 0, 0), true);
  n.b.hdr.predsr = kAllOnes;
  ErrorNumber e = 0;
  EXPECT_EQ(srchnod(n.b, TestNode::bytes(be32(1)), SearchMode::kLocate, &e), kDeletedNode);
}

TEST(NodeFormat, HugePointersAndSuffix) {
  uint8_t p[8];
  writePointer(p, 0x0000000100000200ull, true);
  EXPECT_EQ(p[0], 1);  // high word first, little-endian
  EXPECT_EQ(p[5], 2);
  EXPECT_EQ(readPointer(p, true), 0x0000000100000200ull);
  writeKeyRecpos(p, 0x0000000100000200ull, true);
  EXPECT_EQ(p[3], 1);
  EXPECT_EQ(p[6], 2);
  EXPECT_EQ(readKeyRecpos(p, true), 0x0000000100000200ull);
}

TEST(NodeFormat, CmpkeyPositionAndCap) {
  std::string a(400, 'x'), b = a;
  EXPECT_EQ(cmpkey(TestNode::bytes(a), TestNode::bytes(b), 400), 0);
  b[2] = 'y';
  EXPECT_EQ(cmpkey(TestNode::bytes(a), TestNode::bytes(b), 400), -3);
  EXPECT_EQ(cmpkey(TestNode::bytes(b), TestNode::bytes(a), 400), 3);
  b = a;
  b[299] = 'a';
  EXPECT_EQ(cmpkey(TestNode::bytes(a), TestNode::bytes(b), 400), 256);
  EXPECT_EQ(cmpkey(TestNode::bytes(b), TestNode::bytes(a), 400), -256);
  // Unsigned comparison: 0x80 sorts above 0x7F.
  uint8_t hi[1] = {0x80}, lo[1] = {0x7F};
  EXPECT_GT(cmpkey(hi, lo, 1), 0);
}

// Every length up to 40 and every position of the first difference, with
// later bytes that differ the other way (so that a comparison of whole
// words in the wrong byte order would give the wrong sign): the sign and
// the position as a byte-by-byte comparison gives them.
TEST(NodeFormat, CmpkeyAtEveryLengthAndPosition) {
  for (int length = 1; length <= 40; ++length) {
    for (int at = 0; at < length; ++at) {
      std::vector<uint8_t> a(length + 1, 0x41), b = a;  // one byte past the key differs
      a[length] = 0x00;
      b[length] = 0xFF;
      a[at] = 0x80;
      b[at] = 0x7F;
      for (int k = at + 1; k < length; ++k) {
        a[k] = 0x00;
        b[k] = 0xFF;
      }
      SCOPED_TRACE("length " + std::to_string(length) + ", first difference at " +
                   std::to_string(at));
      EXPECT_EQ(cmpkey(a.data(), b.data(), length), at + 1);
      EXPECT_EQ(cmpkey(b.data(), a.data(), length), -(at + 1));
      EXPECT_EQ(cmpkey(a.data(), a.data(), length), 0);
      b = a;
      b[length] = 0xFF;
      EXPECT_EQ(cmpkey(a.data(), b.data(), length), 0);
    }
  }
}

TEST(NodeSearch, ModesAndResults) {
  IndexShape s = shapeFor(4, 0, 0);
  TestNode leaf(s, true);
  ErrorNumber e = 0;
  auto k = [](uint32_t v) { return be32(v); };
  // Empty leaf: past end at 0; in scan mode a right neighbour means move right.
  EXPECT_EQ(srchnod(leaf.b, TestNode::bytes(k(5)), SearchMode::kLocate, &e), kPastEnd);
  EXPECT_EQ(leaf.b.srchIndex, 0);
  leaf.b.hdr.sucesr = 0x4000;
  EXPECT_EQ(srchnod(leaf.b, TestNode::bytes(k(5)), SearchMode::kScan, &e), kMoveRight);
  leaf.b.hdr.sucesr = 0;
  for (uint32_t v = 10; v <= 200; v += 10) leaf.insert(k(v), v);
  EXPECT_EQ(srchnod(leaf.b, TestNode::bytes(k(30)), SearchMode::kLocate, &e), 3);
  EXPECT_EQ(leaf.b.ctTky, 0);
  EXPECT_GT(leaf.b.ctTkp, 0);
  EXPECT_EQ(srchnod(leaf.b, TestNode::bytes(k(35)), SearchMode::kLocate, &e), 4);
  EXPECT_LT(leaf.b.ctTky, 0);
  EXPECT_EQ(srchnod(leaf.b, TestNode::bytes(k(35)), SearchMode::kExact, &e), kPastEnd);
  EXPECT_EQ(srchnod(leaf.b, TestNode::bytes(k(5)), SearchMode::kLocate, &e), 1);
  EXPECT_EQ(leaf.b.ctTkp, 0);
  EXPECT_EQ(srchnod(leaf.b, TestNode::bytes(k(500)), SearchMode::kLocate, &e), kPastEnd);
  EXPECT_EQ(leaf.b.srchIndex, 21);
  // All 0xFF is not above the rightmost high key.
  EXPECT_EQ(srchnod(leaf.b, TestNode::bytes(std::string(4, '\xFF')), SearchMode::kLocate, &e),
            kPastEnd);
  // Beyond a lower high key: move right.
  std::memcpy(leaf.b.highKey(), k(200).data(), 4);
  EXPECT_EQ(srchnod(leaf.b, TestNode::bytes(k(201)), SearchMode::kLocate, &e), kMoveRight);
  // Scan mode past the entries with a right neighbour moves right.
  std::memset(leaf.b.highKey(), 0xFF, 4);
  leaf.b.hdr.sucesr = 0x4000;
  EXPECT_EQ(srchnod(leaf.b, TestNode::bytes(k(500)), SearchMode::kScan, &e), kMoveRight);
  // Every key finds itself (binary search over many entries).
  for (uint32_t v = 10; v <= 200; v += 10) {
    EXPECT_EQ(srchnod(leaf.b, TestNode::bytes(k(v)), SearchMode::kExact, &e),
              static_cast<int>(v / 10));
  }
  // Non-leaf: a key above the last entry moves right.
  TestNode inner(s, false);
  inner.insert(k(100), 0x2000);
  EXPECT_EQ(srchnod(inner.b, TestNode::bytes(k(101)), SearchMode::kLocate, &e), kMoveRight);
  EXPECT_EQ(srchnod(inner.b, TestNode::bytes(k(100)), SearchMode::kLocate, &e), 1);
}

// Leading-byte compression, K = 3.
TEST(NodeCompression, LeadingCountsOnInsertAndDelete) {
  IndexShape s = shapeFor(3, 0x04, 0);
  // Layout of a form-1 compressed entry: pointer, lead count, middle bytes.
  auto leadOf = [](TestNode& n, int i) {
    ErrorNumber e = 0;
    expval(n.b, i, &e);
    return n.b.expLead;
  };
  {
    TestNode n(s, true);
    n.insert("ABC", 1);
    n.insert("ABE", 3);
    EXPECT_EQ(leadOf(n, 2), 2);
    n.insert("ABD", 2);
    EXPECT_EQ(leadOf(n, 1), 0);
    EXPECT_EQ(leadOf(n, 2), 2);
    EXPECT_EQ(leadOf(n, 3), 2);  // successor unchanged
    EXPECT_EQ(n.key(1), "ABC");
    EXPECT_EQ(n.key(2), "ABD");
    EXPECT_EQ(n.key(3), "ABE");
  }
  {
    TestNode n(s, true);
    n.insert("AAZ", 1);
    n.insert("ABF", 3);
    EXPECT_EQ(leadOf(n, 2), 1);
    uint16_t before = n.b.hdr.used;
    n.insert("ABE", 2);
    EXPECT_EQ(leadOf(n, 2), 1);
    EXPECT_EQ(leadOf(n, 3), 2);  // raised by XTDCMP
    ErrorNumber e = 0;
    expval(n.b, 3, &e);
    EXPECT_EQ(n.b.expSize, 4u + 1 + 1);  // one middle byte left
    // New entry: 4 + 1 + 2 bytes; successor lost one byte.
    EXPECT_EQ(n.b.hdr.used, before + 7 - 1);
    EXPECT_EQ(n.key(3), "ABF");
    EXPECT_EQ(n.key(2), "ABE");
  }
  {
    TestNode n(s, true);
    n.insert("AAZ", 1);
    n.insert("ABF", 3);
    n.insert("ABC", 2);
    EXPECT_EQ(leadOf(n, 3), 2);
    ASSERT_EQ(delent(n.b, 2), 0);
    EXPECT_EQ(n.b.hdr.nkv, 2);
    EXPECT_EQ(leadOf(n, 2), 1);
    ErrorNumber e = 0;
    expval(n.b, 2, &e);
    EXPECT_EQ(n.b.expSize, 4u + 1 + 2);  // one more middle byte
    EXPECT_EQ(n.key(1), "AAZ");
    EXPECT_EQ(n.key(2), "ABF");
  }
}

// Round trips for every compression kind and form: after random inserts
// and deletes the node expands to exactly the sorted set of keys, and
// removing everything gives back an empty node.
TEST(NodeCompression, RandomRoundTrips) {
  struct Case {
    int keyLength, keyForm, dupType;
    bool leaf;
  } cases[] = {
      {12, 0x04, 0, true},  {12, 0x08, 0, true},  {12, 0x0C, 0, true},
      {16, 0x0C, 1, true},  {16, 0x0C, 1, false}, {16, 0x04, 1, true},
      {12, 0x0C, 0, false}, {20, 0x00, 1, true},
  };
  std::mt19937 rng(42);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.keyLength << "/" << c.keyForm << "/" << c.dupType
                                    << "/" << c.leaf);
    IndexShape s = shapeFor(c.keyLength, c.keyForm, c.dupType);
    TestNode n(s, c.leaf);
    if (!c.leaf) n.insertTop();
    std::set<std::string> keys;
    int prefixLen = s.compressible();
    for (int round = 0; round < 300; ++round) {
      std::string k(c.keyLength, ' ');
      // Few distinct letters and trailing pads: many shared prefixes.
      int len = 1 + static_cast<int>(rng() % prefixLen);
      for (int i = 0; i < len; ++i) k[i] = static_cast<char>('A' + rng() % 3);
      uint32_t rec = 0x1000 + static_cast<uint32_t>(round) * 16;
      if (s.keyHasRecpos()) k.replace(prefixLen, 4, be32(rec));
      if (keys.count(k)) continue;
      if (!keys.empty() && rng() % 4 == 0) {
        // Delete a random present key.
        auto it = keys.begin();
        std::advance(it, rng() % keys.size());
        ErrorNumber e = 0;
        int r = srchnod(n.b, TestNode::bytes(*it), SearchMode::kExact, &e);
        ASSERT_GE(r, 1);
        ASSERT_EQ(delent(n.b, r), 0);
        keys.erase(it);
      } else {
        n.insert(k, rec);
        keys.insert(k);
      }
      if (n.b.hdr.used > 4000) break;
    }
    if (!c.leaf) keys.insert(std::string(c.keyLength, '\xFF'));
    ASSERT_EQ(n.b.hdr.nkv, keys.size());
    int i = 1;
    for (const std::string& k : keys) {
      ASSERT_EQ(n.key(i), k) << i;
      if (s.leadCompression() && i == 1) {
        EXPECT_EQ(n.b.expLead, 0);
      }
      ++i;
    }
    while (n.b.hdr.nkv > 0) ASSERT_EQ(delent(n.b, 1), 0);
    EXPECT_EQ(n.b.hdr.used, 0);
  }
}

TEST(NodeFormat, CorruptCountsAreErrorsNotCrashes) {
  IndexShape s = shapeFor(12, 0x0C, 0);
  TestNode n(s, true);
  n.insert("ABCDEFGHIJKL", 1);
  n.b.area()[4] = 200;  // leading count beyond the key
  n.b.clearCache();
  ErrorNumber e = 0;
  EXPECT_EQ(expval(n.b, 1, &e), nullptr);
  EXPECT_EQ(e, error::kCorruptIndex);
  e = 0;
  EXPECT_EQ(expval(n.b, 5, &e), nullptr);
  EXPECT_EQ(e, error::kCorruptIndex);
  // A zero child pointer is reported.
  TestNode inner(shapeFor(4, 0, 0), false);
  inner.insert(be32(9), 0);
  e = 0;
  EXPECT_EQ(getchild(inner.b, 1, &e), 0u);
  EXPECT_EQ(e, error::kCorruptIndex);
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
      EXPECT_EQ(e, error::kCorruptIndex);
      EXPECT_TRUE(t.file.corrupt);
      EXPECT_EQ(fndkey(t.cache, t.file, u8(be32(50)), FindMode::kEqual, out, &e), 0u);
      EXPECT_EQ(e, error::kCorruptIndex);
      EXPECT_EQ(t.add(be32(51), 51), error::kCorruptIndex);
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

}  // namespace
}  // namespace btree
}  // namespace isam
}  // namespace tvn
