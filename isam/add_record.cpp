#include "isam/add_record.h"

#include <algorithm>
#include <cstring>

#include <vector>

#include "isam/fcb_tree_file.h"
#include "isam/btree/insert.h"
#include "isam/btree/node.h"
#include "isam/instance.h"
#include "isam/fcb.h"
#include "isam/file_set.h"
#include "isam/record_space.h"
#include "isam/slot_layout.h"
#include "platform/byte_order.h"

namespace tvn {
namespace isam {

namespace {

// Modes 9 and 10: reversed to big-endian; a value whose top bit is clear
// gets it set, one whose top bit is set is complemented whole. For
// sign-and-magnitude numbers (IEEE-754 doubles) the unsigned byte order of
// the result is the numeric order.
void signMagnitudeToOrdered(uint8_t* b, int length) {
  std::reverse(b, b + length);
  if (length <= 0) return;
  if ((b[0] & 0x80) == 0) {
    b[0] |= 0x80;
  } else {
    for (int i = 0; i < length; ++i) b[i] = static_cast<uint8_t>(~b[i]);
  }
}

}  // namespace

ErrorNumber transformSegment(int mode, uint8_t* b, int length, uint8_t padByte,
                             const uint8_t* collation) {
  if (mode & 0x80) return error::kUnusableSegment;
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
      signMagnitudeToOrdered(b, length);
      break;
    case 10:
      // An IEEE-754 double stored little-endian. Big-endian, its bit
      // pattern orders like the value once positives get the sign bit set
      // and negatives are complemented (-0.0 sorts just below 0.0).
      if (length != 8) return error::kBadSegmentKind;
      signMagnitudeToOrdered(b, length);
      break;
    case 11: {
      if (length < 3) return error::kSegmentTooShort;
      int n = get16le(b);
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
      // 12 to 15 address a field of the engine's record schema by number;
      // this engine keeps no record schema, so they cannot be formed.
      return error::kBadSegmentKind;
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
  if (recordLength == 0) return error::kSegmentOutsideRecord;
  if (recordLength < 0) return error::kNegativeRecordLength;
  int at = 0;
  int suffix = r.keyHasRecpos ? (r.huge ? 8 : 4) : 0;
  for (int i = 0; i < r.count && i < 16; ++i) {
    const IsamSegmentDef& s = r.segments[i];
    if (s.offset < 0) break;
    if (s.length < 0 || s.offset + s.length > recordLength) {
      return error::kSegmentOutsideRecord;
    }
    if (at + s.length > r.keyLength - suffix) return error::kSegmentOutsideRecord;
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
  uint8_t bytes[kMaxSerialLength];
  put32le(bytes, low32(serial));
  put32le(bytes + kSerialHigh, extendedHeader ? high32(serial) : 0);
  const int n = std::min(length, int{kMaxSerialLength});
  if (n > 0) std::memcpy(record + offset, bytes, static_cast<size_t>(n));
}


// ---------------------------------------------------------------------------
// formKey and ctaddrec, on the open file sets of the current instance.

ErrorNumber keyRecipeFor(int keyno, IsamSegmentDef* segs, KeyRecipe* r, FCB** data) {
  IsamEntry* entry = isamEntry(keyno);
  FCB* index = fcbFor(keyno);
  if (!entry || entry->kind != IsamEntry::Kind::kIndex || !index || !index->isIndex()) {
    return error::kBadKeyNumber;
  }
  *data = fcbFor(entry->dataFileNo);
  if (!*data) return error::kNotOpen;
  *r = KeyRecipe();
  for (const SegmentEntry& s : entry->segments) {
    if (r->count == kMaxSegments || s.offset < 0) break;
    segs[r->count++] = IsamSegmentDef{s.offset, s.length, s.mode};
  }
  r->segments = segs;
  r->nullKeyMode = entry->nullKeyMode;
  r->emptyChar = entry->emptyChar;
  const uint8_t dup = index->duptype();
  r->keyHasRecpos = dup == 1 || dup == 3 || dup == 5;
  r->huge = index->isHuge();
  r->keyLength = index->keylng();
  r->padByte = index->padbyte();
  r->collation = static_cast<const uint8_t*>(entry->collation);
  return 0;
}

int formKey(int keyno, const void* record, int recordLength, uint64_t recpos, uint8_t* key) {
  IsamSegmentDef segs[kMaxSegments];
  KeyRecipe r;
  FCB* data = nullptr;
  ErrorNumber e = keyRecipeFor(keyno, segs, &r, &data);
  if (e) return e;
  FCB* index = fcbFor(keyno);
  bool formed = false;
  index->lastKeyFormed = false;
  e = formKeyBytes(r, static_cast<const uint8_t*>(record), recordLength, recpos, key, &formed);
  if (e) return e;
  if (!formed) return 0;
  index->lastKey.assign(key, key + r.keyLength);
  index->lastKeyFormed = true;
  return 1;
}

KeyFormer::KeyFormer(int keyno) {
  FCB* data = nullptr;
  error_ = keyRecipeFor(keyno, segs_, &recipe_, &data);
  recipe_.segments = segs_;
}

namespace {

// Takes back a failed add: the slot returns to the delete stack, then the
// keys already added are removed, last first. kUndoFailed when a key cannot be
// removed, else `error`.
ErrorNumber undoAdd(int dataNo, FCB& data, uint64_t position, const std::vector<int>& added,
                    ErrorNumber error, int errorFile) {
  releaseRecord(dataNo, position, true);
  NodeCache* cache = engineCache();
  ErrorNumber result = error;
  int resultFile = errorFile;
  for (auto it = added.rbegin(); it != added.rend(); ++it) {
    ErrorNumber e = 0;
    FcbTreeFile* tree = treeFor(*it, &e);
    FCB* index = fcbFor(*it);
    if (tree && index && index->lastKeyFormed) {
      e = btree::delkey(*cache, *tree, index->lastKey.data(), position);
    }
    if (e) {
      result = error::kUndoFailed;
      resultFile = *it;
    }
  }
  if (data.mode & kModeWriteThrough) flushFileSet(dataNo);
  return setIsam(result, resultFile);
}

}  // namespace

ErrorNumber recordCallFile(int16_t dataNo, const void* buffer, FCB** out) {
  *out = nullptr;
  EngineGlobals* inst = currentInstance();
  if (!inst) return error::kNoInstance;
  if (dataNo < 0 || dataNo >= static_cast<int>(inst->fileTable.size())) {
    return setIsam(error::kBadFileNumber, dataNo);
  }
  FCB* data = fcbFor(dataNo);
  if (!data) return setIsam(error::kNotOpen, dataNo);
  if (!data->isFixedData()) return setIsam(error::kWrongFileKind, dataNo);
  if (!buffer) return setIsam(error::kNoBuffer, dataNo);
  *out = data;
  return 0;
}

ErrorNumber doAddRecord(int16_t dataNo, void* record) {
  setIsam(error::kNoError, dataNo);
  EngineGlobals* inst = currentInstance();
  FCB* data = nullptr;
  if (ErrorNumber e = recordCallFile(dataNo, record, &data)) return e;
  uint8_t* rec = static_cast<uint8_t*>(record);
  if (!isActiveSlot(rec)) return setIsam(error::kBadRecordStart, dataNo);

  // The serial segment comes from the file's header (an extended data
  // header keeps it for the other programs): it must lie in the record.
  if (data->serialLength != 0 &&
      static_cast<uint32_t>(data->serialOffset) + data->serialLength > data->reclng()) {
    return setIsam(error::kSegmentOutsideRecord, dataNo);
  }

  const uint64_t position = allocateRecord(dataNo);
  if (position == 0) {
    return setIsam(inst->uerr_cod ? inst->uerr_cod : ErrorNumber{error::kWriteFailed}, dataNo);
  }
  if (data->serialLength != 0) {
    fillSerialSegment(rec, data->serialOffset, data->serialLength, inst->lastSerial,
                      data->isExtended());
  }
  std::vector<int> added;
  ErrorNumber e = writeRecord(dataNo, position, rec);
  if (e) return undoAdd(dataNo, *data, position, added, e, dataNo);

  IsamEntry* entry = isamEntry(dataNo);
  if (entry && entry->kind == IsamEntry::Kind::kData) {
    NodeCache* cache = engineCache();
    uint8_t key[btree::kMaxKeyLength];
    for (size_t i = 0; i < entry->indexList.size() && i < kMaxIndexes; ++i) {
      const int keyno = entry->indexList[i];
      if (keyno == kEndOfIndexList) break;
      int formed = formKey(keyno, rec, data->reclng(), position, key);
      if (formed != 0 && formed != 1) return undoAdd(dataNo, *data, position, added, formed, keyno);
      if (formed == 0) continue;
      FcbTreeFile* tree = treeFor(keyno, &e);
      if (!tree) return undoAdd(dataNo, *data, position, added, e, keyno);
      tree->positionOnAdd = true;
      e = btree::addkey(*cache, *tree, key, position, 0);
      if (e) {
        // A split that failed while its parents were updated has already
        // stored the key: take it back too, or it would name a freed slot.
        // Not found or another record's key means it was not stored.
        if (e != error::kDuplicateKey) {
          ErrorNumber d = btree::delkey(*cache, *tree, key, position);
          if (d != 0 && d != error::kKeyOfOtherRecord && d != error::kKeyNotFound) {
            undoAdd(dataNo, *data, position, added, e, keyno);
            return setIsam(error::kUndoFailed, keyno);
          }
        }
        return undoAdd(dataNo, *data, position, added, e, keyno);
      }
      added.push_back(keyno);
    }
  }
  inst->currentRecord = position;
  if (data->mode & kModeWriteThrough) {
    e = flushFileSet(dataNo);
    if (e) return setIsam(e, dataNo);
  }
  setUerr(error::kNoError);
  return setIsam(error::kNoError, dataNo);
}

}  // namespace isam
}  // namespace tvn
