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

#include "import/patient_sink.h"
#include "import/record_store.h"
#include "platform/platform.h"

namespace tvn {
namespace xml {
class XmlTextDoc;
}
namespace import {

// Keeps every record added, per data file number, in order. lastKey
// answers for the Patient file: the record with the highest patient number,
// or 101 (no key) while there is none.
class RecordingStore : public RecordStore {
 public:
  explicit RecordingStore(const ImportDatabase& database) : database_(database) {}
  isam::ErrorNumber lastKey(int16_t keyNumber, void* record) override;
  isam::ErrorNumber addRecord(int16_t dataFileNumber, void* record) override;
  const std::vector<std::vector<uint8_t>>& added(int16_t dataFileNumber) {
    return records_[dataFileNumber];
  }

 private:
  ImportDatabase database_;
  std::map<int16_t, std::vector<std::vector<uint8_t>>> records_;
  uint32_t serial_ = 0;
};

// The element walk of the import: every element below the root in document
// order; "Patient" commits, "FieldName" sets the current name, "FieldValue"
// maps its text under that name; one more commit at the end.
void walkExport(xml::XmlTextDoc* doc, PatientSink* sink);

struct PreviewPatient {
  std::vector<uint8_t> patient, patientCase, condition, alert, edocument;
  std::string formText;  // the form document as it would be stored (ANSI)
};

struct PreviewResult {
  bool loaded = false;        // loaded and well-formed
  std::string log;            // the document's result log
  std::vector<PreviewPatient> patients;
};

// Loads `path` as the import does and collects the patients it would add.
void previewExportFile(platform::Env* env, const std::string& path, PreviewResult* out);

}  // namespace import
}  // namespace tvn

#endif  // TVN_IMPORT_PREVIEW_H_
