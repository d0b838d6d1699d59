// What an import of an export file would add, found without any database:
// the file is loaded and walked exactly as the import does, and the
// commits go to a recording store that numbers patients as an empty
// database would (from 1) and writes no files.

#ifndef TVN_IMPORT_PREVIEW_H_
#define TVN_IMPORT_PREVIEW_H_

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "import/duplicate_check.h"
#include "import/patient_sink.h"
#include "import/record_store.h"
#include "platform/desktop.h"
#include "platform/platform.h"

namespace tvn {
namespace import {

// Keeps every record added, per data file number, in order. lastKey
// answers for the Patient file: the record with the highest patient number,
// or, while there is none, the database's (`reader`), or 101 (no key).
// Searches go to `reader`, the database's store, when one is given (they
// find only what the database holds), and find nothing otherwise.
class RecordingStore : public RecordStore {
 public:
  explicit RecordingStore(const ImportDatabase& database, RecordStore* reader = nullptr)
      : database_(database), reader_(reader) {}
  isam::ErrorNumber lastKey(int16_t keyNumber, void* record) override;
  isam::ErrorNumber addRecord(int16_t dataFileNumber, void* record) override;
  isam::ErrorNumber targetKey(int16_t keyNumber, const void* fields, int segments,
                              int lastSegmentBytes, void* target, int* significant) override;
  isam::ErrorNumber findRecords(int16_t keyNumber, const uint8_t* target, int significant,
                                int recordLength, const RecordVisitor& visit) override;
  const std::vector<std::vector<uint8_t>>& added(int16_t dataFileNumber) {
    return records_[dataFileNumber];
  }

 private:
  ImportDatabase database_;
  RecordStore* reader_;
  std::map<int16_t, std::vector<std::vector<uint8_t>>> records_;
  uint32_t serial_ = 0;
};

struct PreviewPatient {
  std::vector<uint8_t> patient, patientCase, condition, alert, edocument;
  std::vector<std::vector<uint8_t>> duplicateAlerts;
  std::vector<Suspect> suspects;  // the patients it may already be
  std::string formText;  // the form document as it would be stored (ANSI)
};

struct PreviewResult {
  bool loaded = false;        // loaded and well-formed
  std::string log;            // the document's result log
  std::vector<PreviewPatient> patients;
};

// Loads `path` as the import does and collects the patients it would add.
// Without a database the patients are numbered from 1 and checked for
// duplicates among themselves only. With `database` (the numbers of the
// five sets, open in this thread's engine instance) they are numbered after
// its highest patient number and checked against its patients too; nothing
// is written.
void previewExportFile(platform::Env* env, platform::Desktop* desktop, const std::string& path,
                       PreviewResult* out, const ImportDatabase* database = nullptr);

}  // namespace import
}  // namespace tvn

#endif  // TVN_IMPORT_PREVIEW_H_
