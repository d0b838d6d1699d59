#include "isam/record_undo.h"

#include <cstring>
#include <vector>

#include "isam/add_record.h"
#include "isam/btree/insert.h"
#include "isam/btree/search.h"
#include "isam/fcb_tree_file.h"
#include "isam/instance.h"
#include "isam/record_space.h"

namespace tvn {
namespace isam {

namespace {

enum class Slot { kFree, kOther, kUnwritten, kImage, kTorn };

// A write the system was given is copied into the file's cache page by
// page, and a process killed in the middle of one stops between pages: the
// slot then holds the record's first bytes, up to a page boundary, and
// after them what it held before (the filler of an extension, or the rest
// of a deleted record). Pages are multiples of 512 bytes, so a slot that
// holds the record at least up to the first 512-byte boundary of the file
// after its start, and something else later, and that no index finds by
// its own bytes (keyedAsItIs), is taken for such a write.
constexpr uint64_t kTearBoundary = 512;

// One index of the data file, with the key the image forms at the slot.
struct OwnKey {
  int keyno = 0;
  std::vector<uint8_t> key;
  bool found = false;  // the index holds it, pointing at the slot
};

// The slot as this program sees it, its record lock held (when not kFree
// or kOther for a lock refused: *locked says).
struct Look {
  Slot slot = Slot::kFree;
  bool locked = false;
  std::vector<uint8_t> bytes;
  std::vector<OwnKey> keys;
};

// The number of leading bytes in which the slot's bytes `a` and the image
// `b` agree, the serial number's bytes (given by the engine, not in the
// image) counted as agreeing; the record length when they are the same.
size_t sameBytes(const FCB& data, const uint8_t* a, const uint8_t* b) {
  const size_t n = data.reclng();
  size_t so = data.serialOffset, sl = data.serialLength;
  if (sl == 0 || so + sl > n) so = n, sl = 0;
  size_t i = 0;
  while (i < n) {
    if (i == so) {
      i += sl;
      continue;
    }
    if (a[i] != b[i]) break;
    ++i;
  }
  return i;
}

bool sameRecord(const FCB& data, const uint8_t* a, const uint8_t* b) {
  return sameBytes(data, a, b) == data.reclng();
}

// Whether the slot at `position` holds what a stopped write of the image
// leaves (see kTearBoundary).
bool tornImage(const FCB& data, uint64_t position, const uint8_t* slot, const uint8_t* image) {
  const uint64_t boundary = kTearBoundary - position % kTearBoundary;
  return boundary < data.reclng() && sameBytes(data, slot, image) >= boundary;
}

// Whether `position` lies on the delete stack of `data` (header read
// afresh by the caller). A chain that leaves the file or runs longer than
// the file has slots ends the walk.
bool onDeleteStack(FCB& data, uint64_t position, ErrorNumber* error) {
  const uint64_t first = firstSlotPosition(data);
  const uint64_t reclng = data.reclng();
  const uint64_t slots = data.numrec() >= first ? (data.numrec() + 1 - first) / reclng : 0;
  uint64_t at = data.delstk();
  uint8_t mark[kHugeDeletedMarkLength] = {};
  for (uint64_t steps = 0; at != 0 && steps <= slots; ++steps) {
    if (at == position) return true;
    if (at < first || (at - first) % reclng != 0 || at + reclng - 1 > data.numrec()) return false;
    *error = readAt(data, at, mark, deletedMarkLength(data.isHuge()));
    if (*error != 0 || !isDeletedSlot(mark)) return false;
    at = deletedMarkNext(mark, data.isHuge());
  }
  return false;
}

// Whether an index of the data file holds, pointing at `position`, a key
// that `bytes` form as they are: a record that somebody added whole. A write
// of this program stopped in the middle never got a key of it (keys are
// added once the record is written), so a slot that looks written in part
// but is keyed so holds another program's record that starts as the image
// does. *keyed gets the answer; the result is the engine's error, with the
// number of the file or index it concerns in *where.
ErrorNumber keyedAsItIs(const IsamEntry& entry, const FCB& data, uint64_t position,
                        const uint8_t* bytes, bool* keyed, int* where) {
  *keyed = false;
  NodeCache* cache = engineCache();
  for (size_t i = 0; i < entry.indexList.size() && i < kMaxIndexes && !*keyed; ++i) {
    const int keyno = entry.indexList[i];
    if (keyno == kEndOfIndexList) break;
    *where = keyno;
    uint8_t key[btree::kMaxKeyLength];
    // Bytes that form no key (or a key the definition refuses) are in no
    // index under it.
    if (formKey(keyno, bytes, data.reclng(), position, key) != 1) continue;
    ErrorNumber e = 0;
    FcbTreeFile* tree = treeFor(keyno, &e);
    if (!tree) return e;
    uint8_t found[btree::kMaxKeyLength];
    const uint64_t at = btree::fndkey(*cache, *tree, key, btree::FindMode::kEqual, found, &e);
    if (e != 0) return e;
    *keyed = at == position;
  }
  return 0;
}

ErrorNumber look(int16_t dataNo, uint64_t position, const uint8_t* image, Look* out) {
  FCB* data = nullptr;
  if (ErrorNumber e = recordCallFile(dataNo, image, &data)) return e;
  const uint64_t first = firstSlotPosition(*data);
  if (position < first || (position - first) % data->reclng() != 0) {
    return setIsam(error::kBadRecordPosition, dataNo);
  }
  // Another program that took the slot holds its lock while it adds.
  if (lockRecord(dataNo, position, ByteLock::kNonBlocking) != 0) {
    out->slot = Slot::kOther;
    setUerr(error::kNoError);
    return 0;
  }
  out->locked = true;
  ErrorNumber e = lockAndReread(*data);
  if (e != 0) return setIsam(e, dataNo);
  if (position + data->reclng() - 1 > data->numrec()) {
    out->slot = Slot::kFree;
  } else {
    out->bytes.resize(data->reclng());
    e = readAt(*data, position, out->bytes.data(), data->reclng());
    if (e == 0) {
      if (sameRecord(*data, out->bytes.data(), image)) {
        out->slot = Slot::kImage;
      } else if (!isDeletedSlot(out->bytes.data())) {
        out->slot = tornImage(*data, position, out->bytes.data(), image) ? Slot::kTorn
                                                                          : Slot::kOther;
      } else {
        out->slot = onDeleteStack(*data, position, &e) ? Slot::kFree : Slot::kUnwritten;
      }
    }
  }
  unlockHeader(*data);
  if (e != 0) return setIsam(e, dataNo);

  IsamEntry* entry = isamEntry(dataNo);
  if (!entry || entry->kind != IsamEntry::Kind::kData) return 0;
  if (out->slot == Slot::kTorn) {
    bool keyed = false;
    int where = dataNo;
    e = keyedAsItIs(*entry, *data, position, out->bytes.data(), &keyed, &where);
    if (e != 0) return setIsam(e, where);
    if (keyed) out->slot = Slot::kOther;
  }
  NodeCache* cache = engineCache();
  // A record written in part forms its keys from what it would have been:
  // its bytes as far as they were written (a serial number among them),
  // the image's after that. No key of it can be in an index (the keys are
  // added after the record is written), but one is looked for all the same.
  std::vector<uint8_t> whole;
  if (out->slot == Slot::kTorn) {
    whole.assign(image, image + data->reclng());
    const size_t written = sameBytes(*data, out->bytes.data(), image);
    std::memcpy(whole.data(), out->bytes.data(), written);
  }
  for (size_t i = 0; i < entry->indexList.size() && i < kMaxIndexes; ++i) {
    const int keyno = entry->indexList[i];
    if (keyno == kEndOfIndexList) break;
    OwnKey k;
    k.keyno = keyno;
    k.key.resize(btree::kMaxKeyLength);
    // A record that is there forms its keys from its own bytes: the serial
    // number the engine gave it is not in the image.
    const uint8_t* from = out->slot == Slot::kImage  ? out->bytes.data()
                          : out->slot == Slot::kTorn ? whole.data()
                                                     : image;
    const int formed = formKey(keyno, from, data->reclng(), position, k.key.data());
    if (formed == 0) continue;
    if (formed != 1) return setIsam(static_cast<ErrorNumber>(formed), keyno);
    FcbTreeFile* tree = treeFor(keyno, &e);
    if (!tree) return setIsam(e, keyno);
    uint8_t found[btree::kMaxKeyLength];
    const uint64_t at = btree::fndkey(*cache, *tree, k.key.data(), btree::FindMode::kEqual,
                                      found, &e);
    if (e != 0) return setIsam(e, keyno);
    k.found = at == position;
    if (k.found && out->slot == Slot::kOther && !out->bytes.empty() &&
        isActiveSlot(out->bytes.data())) {
      // The record in the slot may form the same key: then it is its own.
      std::vector<uint8_t> theirs(btree::kMaxKeyLength);
      const int f = formKey(keyno, out->bytes.data(), data->reclng(), position, theirs.data());
      if (f == 1 && std::memcmp(theirs.data(), k.key.data(), tree->shape().keyLength) == 0) {
        k.found = false;
      }
    }
    out->keys.push_back(std::move(k));
  }
  return 0;
}

}  // namespace

ErrorNumber doAddedRecord(int16_t dataNo, uint64_t position, const uint8_t* image,
                          AddedRecord* state, int* strayKeys) {
  setIsam(error::kNoError, dataNo);
  Look l;
  const ErrorNumber e = look(dataNo, position, image, &l);
  if (l.locked) unlockRecord(dataNo, position);
  if (e != 0) return e;
  int found = 0;
  for (const OwnKey& k : l.keys) found += k.found ? 1 : 0;
  if (state) {
    switch (l.slot) {
      case Slot::kImage:
        *state = found == static_cast<int>(l.keys.size()) ? AddedRecord::kComplete
                                                          : AddedRecord::kPartlyKeyed;
        break;
      case Slot::kUnwritten:
        *state = AddedRecord::kSlotOnly;
        break;
      case Slot::kTorn:
        *state = AddedRecord::kWrittenInPart;
        break;
      default:
        *state = AddedRecord::kNotThere;
    }
  }
  if (strayKeys) *strayKeys = l.slot == Slot::kImage || l.slot == Slot::kTorn ? 0 : found;
  setUerr(error::kNoError);
  return 0;
}

ErrorNumber doTakeBack(int16_t dataNo, uint64_t position, const uint8_t* image,
                       int16_t* lastKey) {
  setIsam(error::kNoError, dataNo);
  if (lastKey) *lastKey = -1;
  Look l;
  ErrorNumber e = look(dataNo, position, image, &l);
  auto unlock = [&] {
    if (l.locked) unlockRecord(dataNo, position);
    l.locked = false;
  };
  if (e != 0) {
    unlock();
    return e;
  }
  NodeCache* cache = engineCache();
  // The keys first, last index first, so that no index leads to a slot
  // that is free again.
  for (auto it = l.keys.rbegin(); it != l.keys.rend(); ++it) {
    if (!it->found) continue;
    if (lastKey && *lastKey < 0) *lastKey = static_cast<int16_t>(it->keyno);
    FcbTreeFile* tree = treeFor(it->keyno, &e);
    if (tree) e = btree::delkey(*cache, *tree, it->key.data(), position);
    if (e != 0 && e != error::kKeyNotFound) {
      unlock();
      return setIsam(e, it->keyno);
    }
  }
  if (l.slot == Slot::kImage || l.slot == Slot::kTorn || l.slot == Slot::kUnwritten) {
    e = releaseRecord(dataNo, position, true);  // releases the record lock too
    l.locked = false;
    if (e != 0) {
      unlock();
      return setIsam(e, dataNo);
    }
  }
  unlock();
  FCB* data = fcbFor(dataNo);
  if (data && (data->mode & kModeWriteThrough)) {
    e = flushFileSet(dataNo);
    if (e) return setIsam(e, dataNo);
  }
  setUerr(error::kNoError);
  return setIsam(error::kNoError, dataNo);
}

ErrorNumber doRecountKeys(int16_t keyno, int64_t* change) {
  if (change) *change = 0;
  setIsam(error::kNoError, keyno);
  ErrorNumber e = 0;
  FcbTreeFile* tree = treeFor(keyno, &e);
  FCB* index = fcbFor(keyno);
  if (!tree || !index) return setIsam(e ? e : ErrorNumber{error::kBadKeyNumber}, keyno);
  NodeCache* cache = engineCache();
  uint8_t key[btree::kMaxKeyLength];
  uint64_t keys = 0;
  for (uint64_t at = btree::frskey(*cache, *tree, key, &e); at != 0 && e == 0;
       at = btree::nxtkey(*cache, *tree, key, &e)) {
    ++keys;
  }
  if (e != 0) return setIsam(e, keyno);
  e = tree->lockTree();  // re-reads the header
  if (e != 0) return setIsam(e, keyno);
  const int64_t delta = static_cast<int64_t>(keys) - static_cast<int64_t>(index->actcnt());
  if (delta != 0) {
    tree->addKeyCount(delta);
    e = tree->writeTree();
  }
  const ErrorNumber u = tree->unlockTree();
  if (e == 0) e = u;
  if (e != 0) return setIsam(e, keyno);
  if (change) *change = delta;
  setUerr(error::kNoError);
  return 0;
}

}  // namespace isam
}  // namespace tvn
