/*
 * Carries the import's store calls to the isam engine and supplies the answers of a store that
 * cannot search. The engine store holds no data of its own: its methods pass straight through,
 * except that findRecords walks the index with forEachKeyMatch. A search takes two steps,
 * targetKey to build the target and its significant length, then findRecords with both.
 */
#include "import/record_store.h"

#include <cstring>
#include <vector>

#include "import/patient_importer.h"

namespace tvn {
namespace import {

// An error here but 0 from findRecords below: no target can be built, whereas a search that finds
// nothing is no failure.
isam::ErrorNumber RecordStore::targetKey(int16_t, const void*, int, int, void*, int*) {
  return isam::error::kBadKeyNumber;
}

isam::ErrorNumber RecordStore::findRecords(int16_t, const uint8_t*, int, int,
                                           const RecordVisitor&) {
  return 0;
}

isam::ErrorNumber forEachKeyMatch(int16_t keyNumber, const uint8_t* target, int significant,
                                  int recordLength, size_t limit, const RecordVisitor& visit) {
  // One buffer serves the whole walk and is overwritten by the next read, so a visitor must copy
  // what it wants to keep.
  std::vector<uint8_t> record(static_cast<size_t>(recordLength));
  uint8_t key[isam::kLongestKey];
  size_t found = 0;
  isam::ErrorNumber e = significant > 0
                            ? isam::ctgreatereqkey(keyNumber, target, record.data(), key)
                            : isam::ctfirstkey(keyNumber, record.data(), key);
  for (;;) {
    if (e == 0) {
      // Keys come in order, so the first one with another prefix ends the search: for a two-byte
      // target NG, NGA and NGO are visited and NH stops it.
      if (significant > 0 && std::memcmp(key, target, static_cast<size_t>(significant)) != 0) {
        return 0;  // past the last match
      }
      // The visit comes before the count, so with a limit of 2 the second record is still visited.
      // Records passed over are not counted.
      if (!visit(record.data(), isam::currentRecordPosition()) || (limit > 0 && ++found >= limit)) return 0;
    } else if (e != isam::error::kRecordLacksKey) {
      // Running out of keys is the normal end, also for an empty index; other errors go to the
      // caller.
      return e == isam::error::kNoKey ? isam::ErrorNumber{0} : e;
    }
    // Also reached after a record that lacks its key, which is how it is passed over.
    e = isam::ctnextkey(keyNumber, record.data(), key);
  }
}

namespace {

class EngineRecordStore : public RecordStore {
 public:
  isam::ErrorNumber lastKey(int16_t keyNumber, void* record) override {
    return isam::ctlastkey(keyNumber, record);
  }
  isam::ErrorNumber addRecord(int16_t dataFileNumber, void* record) override {
    return isam::ctaddrec(dataFileNumber, record);
  }
  isam::ErrorNumber targetKey(int16_t keyNumber, const void* fields, int segments,
                              int lastSegmentBytes, void* target, int* significant) override {
    return isam::cttargetkey(keyNumber, fields, segments, lastSegmentBytes, target, significant);
  }
  isam::ErrorNumber findRecords(int16_t keyNumber, const uint8_t* target, int significant,
                                int recordLength, const RecordVisitor& visit) override {
    // A limit of 0 means no limit; the visitor can still stop the search.
    return forEachKeyMatch(keyNumber, target, significant, recordLength, 0, visit);
  }
};

}  // namespace

RecordStore* engineRecordStore() {
  // Created on the first call and kept until the program ends; callers share it and must not
  // delete it.
  static EngineRecordStore store;
  return &store;
}

// Defined here, beside the engine store, so that code which always passes
// its own store does not link the engine.
PatientImporter::PatientImporter(const ImportDatabase& database, platform::Env* env,
                                 platform::Desktop* desktop)
    : PatientImporter(database, env, desktop, engineRecordStore()) {}

}  // namespace import
}  // namespace tvn
