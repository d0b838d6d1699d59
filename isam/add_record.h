// Adding a record: key formation from a record's bytes, and ctaddrec's
// add-with-undo.
//
// Key of an index (keylng bytes), compared as an unsigned byte string:
//
//   for each segment, in definition order:
//       `length` record bytes at `offset`, transformed by the segment mode
//   then, when the index's key ends with the record position:
//       the record position big-endian (4 bytes; huge files 8: high word
//       big-endian, then low word big-endian)
//
// Segment modes (mode AND 0x10F). DO NOT CHANGE: the product's other
// programs form the same keys from the same records.
//
//   0, 4, 7   bytes as stored
//   1         unsigned integer: byte order reversed (little- to big-endian)
//   2, 5      text: 'a'..'z' upper-cased, other bytes unchanged
//   3, 0x101  serial number (filled in by the engine): byte order reversed
//   6         first byte < 16: OR 0xF0; else b -> 153 - b, first byte & 0x0F
//   8         signed integer: byte order reversed, top bit inverted
//   9         as 8 for a non-negative value; negative: whole segment complemented
//   10        8-byte IEEE-754 double (little-endian in the record), as 9: the
//             big-endian bytes of a positive value get the sign bit set, of a
//             negative one are complemented; other lengths 446
//   11        2-byte little-endian length, then text: the text moves to the
//             front, the rest becomes zero (segments under 3 bytes: 528)
//   0x100     'D' followed by zeros
// Modifiers, after the transformation: 0x40 right-justify, 0x20 alternate
// collating table, 0x10 descending (complement). 0x80 makes the key
// unusable (694). Modes 12..15 name fields of a record schema, which this
// engine does not keep: they give 446, as every other mode not listed.

#ifndef TVN_ISAM_ADD_RECORD_H_
#define TVN_ISAM_ADD_RECORD_H_

#include <cstdint>

#include "isam/isam.h"

namespace tvn {
namespace isam {

struct FCB;

// What key formation needs of an index.
struct KeyRecipe {
  const IsamSegmentDef* segments = nullptr;  // `count` entries
  int count = 0;
  int nullKeyMode = 0;
  int emptyChar = 0;
  bool keyHasRecpos = false;
  bool huge = false;
  int keyLength = 0;
  uint8_t padByte = 0x20;
  const uint8_t* collation = nullptr;        // 256 entries, or null
};

// Transforms one segment's bytes in place. 0 or 446, 528, 694.
ErrorNumber transformSegment(int mode, uint8_t* bytes, int length, uint8_t padByte,
                             const uint8_t* collation);

// Forms the key of `record` (recordLength bytes, stored at recpos) into
// `key` (recipe.keyLength bytes). *formed is false for a null key.
// 0 or 445 (segment beyond the record, length 0), 634 (negative length),
// or a transformSegment error.
ErrorNumber formKeyBytes(const KeyRecipe& recipe, const uint8_t* record, int recordLength,
                         uint64_t recpos, uint8_t* key, bool* formed);

// Writes the serial number into the record's serial segment: the low 32
// bits little-endian (at most 4 bytes), then, for a longer segment, the high
// 32 bits (extended headers) or zeros.
void fillSerialSegment(uint8_t* record, int offset, int length, uint64_t serial,
                       bool extendedHeader);

// The recipe of an open index's key: its segments (copied into `segs`, room
// for 16) and key shape; *data is the index's data file. 0, 80 (not an open
// index) or 26 (its data file is not open).
ErrorNumber keyRecipeFor(int keyno, IsamSegmentDef* segs, KeyRecipe* r, FCB** data);

// formKey(keyno, record, recordLength, recpos, key): the key of an open
// index for a record stored at recpos; 1 when formed, 0 for a null key, else
// an error number. The formed key is kept with the index for the undo of
// ctaddrec.
int formKey(int keyno, const void* record, int recordLength, uint64_t recpos, uint8_t* key);

// The key of one open index formed for many records (the rebuild's build
// and the check): the recipe is taken once, and each record's key is formed
// from it alone, without a call into the engine's tables and without
// keeping the key with the index (nothing is undone). form() answers as
// formKey does: 1, 0 for a null key, else the error number, also the
// recipe's error for every record when the index is not open. It touches
// no engine state, so several may work at once.
class KeyFormer {
 public:
  explicit KeyFormer(int keyno);
  KeyFormer(const KeyFormer&) = delete;  // the recipe points into segs_
  KeyFormer& operator=(const KeyFormer&) = delete;
  int keyLength() const { return recipe_.keyLength; }
  int form(const uint8_t* record, int recordLength, uint64_t recpos, uint8_t* key) const {
    if (error_ != 0) return error_;
    bool formed = false;
    const ErrorNumber e = formKeyBytes(recipe_, record, recordLength, recpos, key, &formed);
    if (e != 0) return e;
    return formed ? 1 : 0;
  }

 private:
  IsamSegmentDef segs_[16];
  KeyRecipe recipe_;
  ErrorNumber error_ = 0;
};

// The fixed-length data file of a record call on `dataNo` with `buffer`:
// 0 with *out set, or 129, 22, 26, 48, 33 (also set as the ISAM error).
ErrorNumber recordCallFile(int16_t dataNo, const void* buffer, FCB** out);

// The handler body of ctaddrec, run inside the engine's serialised dispatch.
ErrorNumber doAddRecord(int16_t dataNo, void* record);

}  // namespace isam
}  // namespace tvn

#endif  // TVN_ISAM_ADD_RECORD_H_
