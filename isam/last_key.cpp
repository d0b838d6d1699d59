// ctlastkey: the data record of an index's largest key.

#include <cstring>

#include "isam/add_record.h"
#include "isam/btree/fcb_tree_file.h"
#include "isam/btree/search.h"
#include "isam/engine.h"
#include "isam/file_set.h"
#include "isam/record_space.h"

namespace tvn {
namespace isam {

namespace {

constexpr int kLastKeyRetries = 10;  // the engine's retry setting for 160

// Reads the record a key points at and checks that it still holds that key.
ErrorNumber readKeyedRecord(int keyno, uint64_t position, const uint8_t* key, int keyLength,
                            void* buffer) {
  IsamEntry* entry = isamEntry(keyno);
  if (!entry || entry->dataFileNo < 0) return 614;
  FCB* data = fcbFor(entry->dataFileNo);
  if (!data) return 614;
  ErrorNumber e = readRecord(entry->dataFileNo, position, buffer);
  if (e) return e;
  // A first byte of 0xFF counts as no match, so the caller gets 160 before any key is formed.
  if (static_cast<uint8_t*>(buffer)[0] == 0xFF) return 160;
  uint8_t formed[btree::kMaxKeyLength];
  int r = formKey(keyno, buffer, data->reclng(), position, formed);
  // Only 1 means a key was formed. A 0 becomes 160 and is retried like a mismatch, while other
  // values go back as errors.
  if (r != 1) return r == 0 ? 160 : r;
  if (std::memcmp(formed, key, keyLength) != 0) return 160;
  // The current record moves only after the keys match, though a failed call may already have
  // overwritten the buffer.
  if (EngineGlobals* inst = currentInstance()) inst->currentRecord = position;
  return 0;
}

}  // namespace

ErrorNumber doLastKey(int16_t keyno, void* recordBuffer) {
  setIsam(0, keyno);
  if (!recordBuffer) return setIsam(33, keyno);
  ErrorNumber e = 0;
  // Only 160 leads to another round, which looks up the largest key afresh.
  for (int attempt = 0; attempt < kLastKeyRetries; ++attempt) {
    btree::FcbTreeFile* tree = btree::treeFor(keyno, &e);
    if (!tree) return setIsam(e, keyno);
    isam::NodeCache* cache = btree::engineCache();
    const int K = tree->shape().keyLength;
    uint8_t key[btree::kMaxKeyLength];
    uint64_t position = btree::lstkey(*cache, *tree, key, &e);
    if (position == 0) return setIsam(e ? e : 101, keyno);
    e = readKeyedRecord(keyno, position, key, K, recordBuffer);
    // Without flag 0x20, or with strict keys, a mismatch is not skipped but retried from the top.
    if (e == 160 && (tree->xflags() & 0x20) && !tree->strictKeys()) {
      // Skip records that no longer hold their key.
      while (e == 160) {
        uint8_t before[btree::kMaxKeyLength];
        // Steps down from the failed key: with keys 10, 20 and 30, a stale 30 leads to 20, then
        // 10, then 101.
        position = btree::fndkey(*cache, *tree, key, btree::FindMode::kLess, before, &e);
        if (position == 0) return setIsam(e ? e : 101, keyno);
        std::memcpy(key, before, K);
        e = readKeyedRecord(keyno, position, key, K, recordBuffer);
      }
      if (e == 0) {
        setUerr(0);
        setIsam(0, keyno);
        // Set only when at least one entry was skipped, so a direct hit does not get -832.
        tree->setSysiocod(-832);
        return 0;
      }
    }
    if (e != 160) {
      if (e == 0) setUerr(0);
      return setIsam(e, keyno);
    }
  }
  return setIsam(160, keyno);
}

}  // namespace isam
}  // namespace tvn
