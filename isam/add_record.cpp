#include "isam/add_record.h"

#include <algorithm>
#include <cstring>

#include "isam/btree/node.h"

namespace tvn {
namespace isam {

ErrorNumber transformSegment(int mode, uint8_t* b, int length, uint8_t padByte,
                             const uint8_t* collation) {
  if (mode & 0x80) return 694;
  switch (mode & 0x10F) {
    case 0:
    case 4:
    case 7:
      break;
    case 1:
    case 3:
    case 0x101:
      std::reverse(b, b + length);
      break;
    case 2:
    case 5:
      for (int i = 0; i < length; ++i) {
        if (b[i] >= 'a' && b[i] <= 'z') b[i] = static_cast<uint8_t>(b[i] - 0x20);
      }
      break;
    case 6:
      if (length > 0) {
        if (b[0] < 16) {
          b[0] |= 0xF0;
        } else {
          for (int i = 0; i < length; ++i) b[i] = static_cast<uint8_t>(153 - b[i]);
          b[0] &= 0x0F;
        }
      }
      break;
    case 8:
      std::reverse(b, b + length);
      if (length > 0) b[0] ^= 0x80;
      break;
    case 9:
      std::reverse(b, b + length);
      if (length > 0) {
        if ((b[0] & 0x80) == 0) {
          b[0] |= 0x80;
        } else {
          for (int i = 0; i < length; ++i) b[i] = static_cast<uint8_t>(~b[i]);
        }
      }
      break;
    case 11: {
      if (length < 3) return 528;
      int n = b[0] | (b[1] << 8);
      n = std::min(n, length - 2);
      std::memmove(b, b + 2, n);
      std::memset(b + n, 0, length - n);
      break;
    }
    case 0x100:
      if (length > 0) {
        std::memset(b, 0, length);
        b[0] = 'D';
      }
      break;
    default:
      return 446;
  }
  if (mode & 0x40) {
    // Right-justify: trailing pad (or zero) bytes move to the front.
    int n = 0;
    while (n < length && (b[length - 1 - n] == padByte || b[length - 1 - n] == 0)) ++n;
    if (n > 0 && n < length) {
      std::memmove(b + n, b, length - n);
      std::memset(b, padByte, n);
    }
  }
  if ((mode & 0x20) && collation) {
    for (int i = 0; i < length; ++i) b[i] = collation[b[i]];
  }
  if (mode & 0x10) {
    for (int i = 0; i < length; ++i) b[i] = static_cast<uint8_t>(~b[i]);
  }
  return 0;
}

ErrorNumber formKeyBytes(const KeyRecipe& r, const uint8_t* record, int recordLength,
                         uint64_t recpos, uint8_t* key, bool* formed) {
  *formed = false;
  if (recordLength == 0) return 445;
  if (recordLength < 0) return 634;
  int at = 0;
  int suffix = r.keyHasRecpos ? (r.huge ? 8 : 4) : 0;
  for (int i = 0; i < r.count && i < 16; ++i) {
    const IsamSegmentDef& s = r.segments[i];
    if (s.offset < 0) break;
    if (s.length < 0 || s.offset + s.length > recordLength) return 445;
    if (at + s.length > r.keyLength - suffix) return 445;
    std::memcpy(key + at, record + s.offset, s.length);
    at += s.length;
  }
  if (r.nullKeyMode == 1) {
    bool allEmpty = true;
    for (int i = 0; i < at; ++i) {
      if (key[i] != static_cast<uint8_t>(r.emptyChar)) {
        allEmpty = false;
        break;
      }
    }
    if (allEmpty) return 0;
  }
  at = 0;
  for (int i = 0; i < r.count && i < 16; ++i) {
    const IsamSegmentDef& s = r.segments[i];
    if (s.offset < 0) break;
    ErrorNumber e = transformSegment(s.mode, key + at, s.length, r.padByte, r.collation);
    if (e) return e;
    at += s.length;
  }
  if (suffix) btree::writeKeyRecpos(key + r.keyLength - suffix, recpos, r.huge);
  *formed = true;
  return 0;
}

void fillSerialSegment(uint8_t* record, int offset, int length, uint64_t serial,
                       bool extendedHeader) {
  uint32_t low = static_cast<uint32_t>(serial);
  uint32_t high = extendedHeader ? static_cast<uint32_t>(serial >> 32) : 0;
  for (int i = 0; i < length && i < 4; ++i) record[offset + i] = static_cast<uint8_t>(low >> (8 * i));
  for (int i = 4; i < length && i < 8; ++i) {
    record[offset + i] = static_cast<uint8_t>(high >> (8 * (i - 4)));
  }
}

}  // namespace isam
}  // namespace tvn
