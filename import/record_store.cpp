#include "import/record_store.h"

#include "import/patient_importer.h"

namespace tvn {
namespace import {
namespace {

class EngineRecordStore : public RecordStore {
 public:
  isam::ErrorNumber lastKey(int16_t keyNumber, void* record) override {
    return isam::ctlastkey(keyNumber, record);
  }
  isam::ErrorNumber addRecord(int16_t dataFileNumber, void* record) override {
    return isam::ctaddrec(dataFileNumber, record);
  }
};

}  // namespace

RecordStore* engineRecordStore() {
  static EngineRecordStore store;
  return &store;
}

// Defined here, beside the engine store, so that code which always passes
// its own store does not link the engine.
PatientImporter::PatientImporter(const ImportDatabase& database, platform::Env* env)
    : PatientImporter(database, env, engineRecordStore()) {}

}  // namespace import
}  // namespace tvn
