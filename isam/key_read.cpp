// Reading data records by key (key_read.h): find a key, read its record,
// check that the record still holds the key.

#include "isam/key_read.h"

#include <algorithm>
#include <cstring>

#include "isam/add_record.h"
#include "isam/btree/search.h"
#include "isam/fcb_tree_file.h"
#include "isam/file_set.h"
#include "isam/instance.h"
#include "isam/record_space.h"
#include "isam/slot_layout.h"

namespace tvn {
namespace isam {

namespace {

// sysiocod on return when records that lacked their keys were passed over.
constexpr int kSkippedRecords = -832;

// Reads the record a key points at and checks that it still holds that key.
ErrorNumber readKeyedRecord(int keyno, uint64_t position, const uint8_t* key, int keyLength,
                            void* buffer) {
  IsamEntry* entry = isamEntry(keyno);
  if (!entry || entry->dataFileNo < 0) return error::kNoDataFile;
  FCB* data = fcbFor(entry->dataFileNo);
  if (!data) return error::kNoDataFile;
  ErrorNumber e = readRecord(entry->dataFileNo, position, buffer);
  if (e) return e;
  if (isDeletedSlot(static_cast<const uint8_t*>(buffer))) return error::kRecordLacksKey;
  uint8_t formed[btree::kMaxKeyLength];
  int r = formKey(keyno, buffer, data->reclng(), position, formed);
  if (r == 0) return error::kRecordLacksKey;
  if (r != 1) return r;
  if (std::memcmp(formed, key, keyLength) != 0) return error::kRecordLacksKey;
  if (EngineGlobals* inst = currentInstance()) inst->currentRecord = position;
  return 0;
}

bool forward(KeyRead how) {
  switch (how) {
    case KeyRead::kLast:
    case KeyRead::kLess:
    case KeyRead::kLessEqual:
    case KeyRead::kPrevious:
      return false;
    default:
      return true;
  }
}

// The key `how` chooses, into `key`; its record position, 0 for none (with
// *e 0: no such key).
//
// In an index whose key ends with the record position, a target names a
// value and its record position is not compared: the probe gets the lowest
// suffix for equal, greater-or-equal and less (the first key of the value,
// or the last one before it) and the highest for greater and
// less-or-equal (past the last key of the value).
uint64_t locate(NodeCache& c, FcbTreeFile& t, KeyRead how, const uint8_t* target, uint8_t* key,
                ErrorNumber* e) {
  const int K = t.shape().keyLength;
  const int suffix = t.shape().suffixLength();
  btree::FindMode mode = btree::FindMode::kGreaterEqual;
  uint8_t fill = 0x00;
  switch (how) {
    case KeyRead::kFirst:
      return btree::frskey(c, t, key, e);
    case KeyRead::kLast:
      return btree::lstkey(c, t, key, e);
    case KeyRead::kNext:
      return btree::nxtkey(c, t, key, e);
    case KeyRead::kPrevious:
      return btree::prvkey(c, t, key, e);
    case KeyRead::kEqual:
      mode = suffix ? btree::FindMode::kGreaterEqual : btree::FindMode::kEqual;
      break;
    case KeyRead::kGreaterEqual:
      break;
    case KeyRead::kGreater:
      mode = btree::FindMode::kGreater;
      fill = 0xFF;
      break;
    case KeyRead::kLess:
      mode = btree::FindMode::kLess;
      break;
    case KeyRead::kLessEqual:
      mode = btree::FindMode::kLessEqual;
      fill = 0xFF;
      break;
  }
  uint8_t probe[btree::kMaxKeyLength];
  std::memcpy(probe, target, K);
  std::memset(probe + K - suffix, fill, suffix);
  const btree::KeyPosition before = t.position;
  uint64_t rp = btree::fndkey(c, t, probe, mode, key, e);
  if (how == KeyRead::kEqual && (rp == 0 || std::memcmp(key, target, K - suffix) != 0)) {
    // No such value: the current key stays where it was (the search may
    // have ended on a greater value, or between keys).
    if (*e == 0) t.position = before;
    return 0;
  }
  return rp;
}

}  // namespace

ErrorNumber doReadByKey(int16_t keyno, KeyRead how, const void* target, void* recordBuffer,
                        void* keyOut) {
  setIsam(error::kNoError, keyno);
  if (!recordBuffer) return setIsam(error::kNoBuffer, keyno);
  const bool comparing = how != KeyRead::kFirst && how != KeyRead::kLast &&
                         how != KeyRead::kNext && how != KeyRead::kPrevious;
  if (comparing && !target) return setIsam(error::kNoBuffer, keyno);
  ErrorNumber e = 0;
  FcbTreeFile* tree = treeFor(keyno, &e);
  if (!tree) return setIsam(e, keyno);
  NodeCache* cache = engineCache();
  const int K = tree->shape().keyLength;
  const uint8_t* want = static_cast<const uint8_t*>(target);
  uint8_t key[btree::kMaxKeyLength];
  auto finish = [&](ErrorNumber result) {
    if (result == 0) {
      setUerr(error::kNoError);
      if (keyOut) std::memcpy(keyOut, key, K);
    }
    return setIsam(result, keyno);
  };
  // ctnextkey and ctprevkey start every attempt from the same current key.
  const btree::KeyPosition start = tree->position;
  for (int attempt = 0; attempt < kKeyReadRetries; ++attempt) {
    if (how == KeyRead::kNext || how == KeyRead::kPrevious) tree->position = start;
    uint64_t position = locate(*cache, *tree, how, want, key, &e);
    if (position == 0) return setIsam(e ? e : ErrorNumber{error::kNoKey}, keyno);
    e = readKeyedRecord(keyno, position, key, K, recordBuffer);
    if (e == error::kRecordLacksKey && (tree->xflags() & 0x20) && !tree->strictKeys()) {
      // Pass over records that no longer hold their keys, in the read's
      // direction; an equal read stops where the value ends.
      const int suffix = tree->shape().suffixLength();
      while (e == error::kRecordLacksKey) {
        position = forward(how) ? btree::nxtkey(*cache, *tree, key, &e)
                                : btree::prvkey(*cache, *tree, key, &e);
        if (position != 0 && how == KeyRead::kEqual &&
            std::memcmp(key, want, K - suffix) != 0) {
          position = 0;
        }
        if (position == 0) return setIsam(e ? e : ErrorNumber{error::kNoKey}, keyno);
        e = readKeyedRecord(keyno, position, key, K, recordBuffer);
      }
      if (e == 0) {
        ErrorNumber r = finish(0);
        tree->setSysiocod(kSkippedRecords);
        return r;
      }
    }
    if (e != error::kRecordLacksKey) return finish(e);
  }
  return setIsam(error::kRecordLacksKey, keyno);
}

ErrorNumber doTargetKey(int16_t keyno, const void* fields, int segments, int lastSegmentBytes,
                        void* target, int* significant) {
  setIsam(error::kNoError, keyno);
  if (!fields || !target) return setIsam(error::kNoBuffer, keyno);
  IsamSegmentDef segs[kMaxSegments];
  KeyRecipe r;
  FCB* data = nullptr;
  ErrorNumber e = keyRecipeFor(keyno, segs, &r, &data);
  if (e) return setIsam(e, keyno);
  if (segments < 1 || segments > r.count) return setIsam(error::kTooManySegments, keyno);
  r.count = segments;
  r.keyHasRecpos = false;  // a target names a value, never a record
  r.nullKeyMode = 0;
  uint8_t* out = static_cast<uint8_t*>(target);
  std::memset(out, 0, r.keyLength);
  bool formed = false;
  e = formKeyBytes(r, static_cast<const uint8_t*>(fields), data->reclng(), 0, out, &formed);
  if (e) return setIsam(e, keyno);
  int bytes = 0;
  for (int i = 0; i + 1 < segments; ++i) bytes += segs[i].length;
  const int last = segs[segments - 1].length;
  bytes += lastSegmentBytes < 0 ? last : std::min(lastSegmentBytes, last);
  if (significant) *significant = bytes;
  setUerr(error::kNoError);
  return setIsam(error::kNoError, keyno);
}

}  // namespace isam
}  // namespace tvn
