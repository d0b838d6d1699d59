#include "isam/btree/node.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <vector>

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

std::string be32(uint32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[i] = static_cast<char>(v >> (24 - 8 * i));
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
  EXPECT_EQ(indexCapacity(8192, 1025, 0, 0, false, &l, &v), 45);
  EXPECT_EQ(indexCapacity(8192, 3, 0, 1, false, &l, &v), 582);
  EXPECT_EQ(indexCapacity(8192, 4, 0x01, 0, false, &l, &v), 52);
  EXPECT_EQ(indexCapacity(256, 100, 0, 0, false, &l, &v), 20);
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
  uint8_t raw[28] = {};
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
  EXPECT_EQ(raw[18], 0xAB);  // unused bytes preserved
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
  EXPECT_EQ(e, kCorruptIndex);
  e = 0;
  EXPECT_EQ(expval(n.b, 5, &e), nullptr);
  EXPECT_EQ(e, kCorruptIndex);
  // A zero child pointer is reported.
  TestNode inner(shapeFor(4, 0, 0), false);
  inner.insert(be32(9), 0);
  e = 0;
  EXPECT_EQ(getchild(inner.b, 1, &e), 0u);
  EXPECT_EQ(e, kCorruptIndex);
}

}  // namespace
}  // namespace btree
}  // namespace isam
}  // namespace tvn
