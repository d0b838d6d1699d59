// The two engine calls the import makes, behind a small interface so that
// the commit can run against the real engine, an in-memory store in tests,
// or a recording store in `tvntool preview`.

#ifndef TVN_IMPORT_RECORD_STORE_H_
#define TVN_IMPORT_RECORD_STORE_H_

#include <cstdint>

#include "isam/isam.h"

namespace tvn {
namespace import {

// ctaddrec's result for a key value already present in an index without
// duplicates.
constexpr isam::ErrorNumber kDuplicateKey = 2;

class RecordStore {
 public:
  virtual ~RecordStore() = default;
  // ctlastkey: the record with the largest key of index `keyNumber`.
  virtual isam::ErrorNumber lastKey(int16_t keyNumber, void* record) = 0;
  // ctaddrec: adds a record of the data file's record length; the engine
  // may fill a serial-number field into `record`.
  virtual isam::ErrorNumber addRecord(int16_t dataFileNumber, void* record) = 0;
};

// The engine of this process (ctlastkey, ctaddrec).
RecordStore* engineRecordStore();

}  // namespace import
}  // namespace tvn

#endif  // TVN_IMPORT_RECORD_STORE_H_
