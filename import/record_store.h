// The engine calls the import makes, behind a small interface so that the
// commit can run against the real engine, an in-memory store in tests, or a
// recording store in `tvntool preview`.

#ifndef TVN_IMPORT_RECORD_STORE_H_
#define TVN_IMPORT_RECORD_STORE_H_

#include <cstdint>
#include <functional>

#include "isam/isam.h"

namespace tvn {
namespace import {

// Called with each record found and its position in the data file; false
// stops the search.
using RecordVisitor = std::function<bool(const uint8_t* record, uint64_t position)>;

class RecordStore {
 public:
  virtual ~RecordStore() = default;
  // ctlastkey: the record with the largest key of index `keyNumber`.
  virtual isam::ErrorNumber lastKey(int16_t keyNumber, void* record) = 0;
  // ctaddrec: adds a record of the data file's record length; the engine
  // may fill a serial-number field into `record`.
  virtual isam::ErrorNumber addRecord(int16_t dataFileNumber, void* record) = 0;
  // cttargetkey: a search target for the first `segments` segments of
  // index keyNumber from the field values in `fields`. A store that cannot
  // search answers 80 (kBadKeyNumber) and finds nothing.
  virtual isam::ErrorNumber targetKey(int16_t keyNumber, const void* fields, int segments,
                                      int lastSegmentBytes, void* target, int* significant);
  // The records (recordLength bytes) of index keyNumber whose keys begin
  // with the first `significant` bytes of `target`, in key order, to
  // `visit`. 0 or the engine's error; a store that cannot search finds
  // nothing and answers 0.
  virtual isam::ErrorNumber findRecords(int16_t keyNumber, const uint8_t* target,
                                        int significant, int recordLength,
                                        const RecordVisitor& visit);
};

// The engine of this process (ctlastkey, ctaddrec, cttargetkey and the
// record reads by key).
RecordStore* engineRecordStore();

// The records of index keyNumber whose keys begin with the first
// `significant` bytes of `target` (all records when significant is 0), in
// key order, read through the engine (ctgreatereqkey or ctfirstkey, then
// ctnextkey) into a buffer of recordLength bytes; at most `limit` of them
// when limit > 0. A record that keeps lacking its key (another program is
// changing it) is passed over. 0, or the engine's error.
isam::ErrorNumber forEachKeyMatch(int16_t keyNumber, const uint8_t* target, int significant,
                                  int recordLength, size_t limit, const RecordVisitor& visit);

}  // namespace import
}  // namespace tvn

#endif  // TVN_IMPORT_RECORD_STORE_H_
