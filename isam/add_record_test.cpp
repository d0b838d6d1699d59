/*
 * Checks the byte form of index keys, from one segment up to a whole key. The mode tests run
 * transformSegment on bytes in place, while the later ones hand formKeyBytes a KeyRecipe built in
 * the test and a plain byte vector as the record. No index is opened, so key formation is tested
 * apart from the engine's tables.
 */
#include "isam/add_record.h"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "platform/byte_order.h"

namespace tvn {
namespace isam {
namespace {

std::vector<uint8_t> hex(std::initializer_list<int> v) { return std::vector<uint8_t>(v.begin(), v.end()); }

// Takes the bytes by value, so the in-place transform leaves the caller's vector alone.
std::vector<uint8_t> transformed(int mode, std::vector<uint8_t> bytes) {
  EXPECT_EQ(transformSegment(mode, bytes.data(), static_cast<int>(bytes.size()), 0x20, nullptr), 0);
  return bytes;
}

TEST(FormKey, SegmentModesUsedByThePracticeDatabase) {
  // Signed integers (mode 8): -1, 0, 1 stored little-endian.
  EXPECT_EQ(transformed(8, hex({0xFF, 0xFF, 0xFF, 0xFF})), hex({0x7F, 0xFF, 0xFF, 0xFF}));
  EXPECT_EQ(transformed(8, hex({0, 0, 0, 0})), hex({0x80, 0, 0, 0}));
  // 1 reverses to 00 00 00 01 and its top bit is then inverted. The three keys 7F FF FF FF, 80 00
  // 00 00 and 80 00 00 01 ascend as -1, 0 and 1 do.
  EXPECT_EQ(transformed(8, hex({1, 0, 0, 0})), hex({0x80, 0, 0, 1}));
  // Unsigned (mode 1): 258.
  EXPECT_EQ(transformed(1, hex({0x02, 0x01, 0, 0})), hex({0, 0, 0x01, 0x02}));
  // Serial (mode 3): reversed like mode 1.
  EXPECT_EQ(transformed(3, hex({0x05, 0, 0, 0})), hex({0, 0, 0, 0x05}));
  // Text (mode 2): only a..z change.
  std::string in = "smith Jr 9 z{\xE9";
  // '{' is the byte right after 'z' and 0xE9 lies above ASCII; both must come through unchanged.
  std::vector<uint8_t> t = transformed(2, std::vector<uint8_t>(in.begin(), in.end()));
  EXPECT_EQ(std::string(t.begin(), t.end()), "SMITH JR 9 Z{\xE9");
}

TEST(FormKey, OtherModesAndModifiers) {
  EXPECT_EQ(transformed(0, hex({3, 2, 1})), hex({3, 2, 1}));
  EXPECT_EQ(transformed(0x100, hex({3, 2, 1})), hex({'D', 0, 0}));
  // 1 reverses to 00 01 and only then is complemented to FF FE.
  EXPECT_EQ(transformed(0x10 | 1, hex({1, 0})), hex({0xFF, 0xFE}));  // descending
  // The stored length 2 keeps 'a' and 'b'; 'c' lies past it and must not reach the key.
  EXPECT_EQ(transformed(11, hex({2, 0, 'a', 'b', 'c'})), hex({'a', 'b', 0, 0, 0}));
  EXPECT_EQ(transformed(6, hex({5, 9})), hex({0xF5, 9}));
  EXPECT_EQ(transformed(0x40, hex({'a', 'b', ' ', ' '})), hex({' ', ' ', 'a', 'b'}));
  uint8_t b[4] = {1, 2, 3, 4};
  EXPECT_EQ(transformSegment(11, b, 2, 0x20, nullptr), error::kSegmentTooShort);
  EXPECT_EQ(transformSegment(0x81, b, 4, 0x20, nullptr), error::kUnusableSegment);
  // Modes 12 to 15 need a record schema this engine does not keep.
  for (int mode : {12, 13, 14, 15, 0x0E | 0x10, 0x102}) {
    // 0x0E with the descending bit is still mode 14, and 0x102 keeps its 0x100 bit, so neither
    // passes as a listed mode.
    EXPECT_EQ(transformSegment(mode, b, 4, 0x20, nullptr), error::kBadSegmentKind) << mode;
  }
  // A floating segment is 8 bytes.
  EXPECT_EQ(transformSegment(10, b, 4, 0x20, nullptr), error::kBadSegmentKind);
}

// Mode 10: doubles stored little-endian form keys whose unsigned byte order
// is the numeric order, across signs, zeros, tiny and huge magnitudes and
// the infinities; descending (0x10) reverses it.
TEST(FormKey, FloatingSegmentsOrderNumerically) {
  const double inf = std::numeric_limits<double>::infinity();
  // -0.0 and 0.0 are equal as doubles but differ in the sign bit. Their keys, 7F followed by FF
  // bytes and 80 followed by zeros, are distinct, so the strict comparison below holds for them
  // too.
  const double values[] = {-inf, -1e300, -2.5, -1.0, -1e-300, -0.0, 0.0,
                           1e-300, 1.0, 1.5, 1e300, inf};
  auto keyOf = [](double v, int mode) {
    uint64_t bits;
    std::memcpy(&bits, &v, 8);
    std::vector<uint8_t> rec(8);
    put64le(rec.data(), bits);
    EXPECT_EQ(transformSegment(mode, rec.data(), 8, 0x20, nullptr), 0);
    return rec;
  };
  for (size_t i = 1; i < sizeof values / sizeof values[0]; ++i) {
    SCOPED_TRACE(values[i]);
    EXPECT_LT(keyOf(values[i - 1], 10), keyOf(values[i], 10));
    EXPECT_GT(keyOf(values[i - 1], 10 | 0x10), keyOf(values[i], 10 | 0x10));
  }
  EXPECT_EQ(keyOf(1.0, 10), hex({0xBF, 0xF0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(keyOf(-1.0, 10), hex({0x40, 0x0F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
  EXPECT_EQ(keyOf(0.0, 10), hex({0x80, 0, 0, 0, 0, 0, 0, 0}));
}

// A PatientCase-like key: patient number (mode 8) then case number (mode 1);
// and a duplicate index whose key ends with the record position.
TEST(FormKey, BuildsWholeKeys) {
  std::vector<uint8_t> rec(256, 0);
  rec[4] = 7;     // patient 7
  rec[184] = 2;   // case 2
  const IsamSegmentDef segs[] = {{4, 4, 8}, {184, 2, 1}};
  KeyRecipe r;
  r.segments = segs;
  r.count = 2;
  r.keyLength = 6;
  uint8_t key[16];
  bool formed = false;
  ASSERT_EQ(formKeyBytes(r, rec.data(), 256, 0x400, key, &formed), 0);
  EXPECT_TRUE(formed);
  EXPECT_EQ(std::vector<uint8_t>(key, key + 6), hex({0x80, 0, 0, 7, 0, 2}));

  r.keyHasRecpos = true;
  r.keyLength = 10;
  ASSERT_EQ(formKeyBytes(r, rec.data(), 256, 0x12345, key, &formed), 0);
  EXPECT_EQ(std::vector<uint8_t>(key + 6, key + 10), hex({0, 1, 0x23, 0x45}));
  r.huge = true;
  r.keyLength = 14;
  ASSERT_EQ(formKeyBytes(r, rec.data(), 256, 0x0000000200000003ull, key, &formed), 0);
  EXPECT_EQ(std::vector<uint8_t>(key + 6, key + 14), hex({0, 0, 0, 2, 0, 0, 0, 3}));

  // Errors: a segment beyond the record, a zero or negative length.
  EXPECT_EQ(formKeyBytes(r, rec.data(), 185, 1, key, &formed), error::kSegmentOutsideRecord);
  // The 185-byte record above ends inside the segment at 184, which needs 186 bytes; here even the
  // first segment has none.
  EXPECT_EQ(formKeyBytes(r, rec.data(), 0, 1, key, &formed), error::kSegmentOutsideRecord);
  EXPECT_EQ(formKeyBytes(r, rec.data(), -1, 1, key, &formed), error::kNegativeRecordLength);
}

TEST(FormKey, NullKeyOfEmptyCharacters) {
  std::vector<uint8_t> rec(64, ' ');
  // This byte is outside the segment, bytes 10 to 21, so it must not stop the key from being null.
  rec[0] = 'X';
  const IsamSegmentDef segs[] = {{10, 12, 2}};
  KeyRecipe r;
  r.segments = segs;
  r.count = 1;
  r.keyLength = 12;
  r.nullKeyMode = 1;
  r.emptyChar = 32;
  uint8_t key[12];
  // Starts true, so that the false expected below has to come from the call.
  bool formed = true;
  ASSERT_EQ(formKeyBytes(r, rec.data(), 64, 1, key, &formed), 0);
  EXPECT_FALSE(formed);
  rec[15] = 'a';
  ASSERT_EQ(formKeyBytes(r, rec.data(), 64, 1, key, &formed), 0);
  EXPECT_TRUE(formed);
  EXPECT_EQ(key[5], 'A');
}

TEST(FormKey, SerialSegmentFill) {
  uint8_t rec[16] = {};
  fillSerialSegment(rec, 4, 4, 0x0000000100000203ull, false);
  EXPECT_EQ(std::vector<uint8_t>(rec + 4, rec + 8), hex({3, 2, 0, 0}));
  // The non-zero filler shows that zeros are written and not just left over from the initial
  // record.
  std::memset(rec, 0xAA, sizeof rec);
  fillSerialSegment(rec, 4, 8, 0x0000000100000203ull, true);
  EXPECT_EQ(std::vector<uint8_t>(rec + 4, rec + 12), hex({3, 2, 0, 0, 1, 0, 0, 0}));
  fillSerialSegment(rec, 4, 8, 0x0000000100000203ull, false);
  EXPECT_EQ(std::vector<uint8_t>(rec + 4, rec + 12), hex({3, 2, 0, 0, 0, 0, 0, 0}));
  // The segment ends at byte 11; the next byte must keep its filler.
  EXPECT_EQ(rec[12], 0xAA);
}

}  // namespace
}  // namespace isam
}  // namespace tvn
