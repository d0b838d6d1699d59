// The per-patient state of an import and its commit: the patient gathered
// from one stretch of an export file becomes a Patient, PatientCase,
// Condition, Alert and EDocument record and a stored form document.
//
// Numbering: a patient gets the highest number in the Patient file
// (ctlastkey on PatientIDKey) plus one. Another program may take that number
// between the read and the add; the unique PatientIDKey then refuses the add
// (error 2), and the number is read again and the next one tried, up to 100
// more times.

#ifndef TVN_IMPORT_PATIENT_IMPORTER_H_
#define TVN_IMPORT_PATIENT_IMPORTER_H_

#include <cstdint>
#include <string>

#include "import/field_map.h"
#include "import/patient_sink.h"
#include "import/record_store.h"
#include "platform/platform.h"

namespace tvn {
namespace import {

// Fixed texts of the records the import writes.
extern const char kAlertType[];          // "Wendelfarix"
extern const char kDocumentSource[];     // "Zelvora"
extern const char kDocumentDescription[];  // "Patient intake form: automatic web import"

// How often a taken patient number is followed by another attempt.
constexpr int kPatientNumberRetries = 100;

class PatientImporter : public PatientSink {
 public:
  // Adds through the engine of this process.
  PatientImporter(const ImportDatabase& database, platform::Env* env);
  // Adds through `store` (not owned).
  PatientImporter(const ImportDatabase& database, platform::Env* env, RecordStore* store);

  void reset() override;
  void map(const std::string& name, const std::string& value) override;
  void commit() override;
  int added() const override { return added_; }
  int incomplete() const override { return incomplete_; }

  // Whether commit() writes the form document files (on by default; off for
  // a preview, which adds the records to a recording store only).
  void setStoreDocuments(bool on) { storeDocuments_ = on; }

  // The state being gathered (tests, preview).
  const PatientRecords& records() const { return records_; }

 private:
  // The highest patient number plus one, 1 when none can be read.
  int64_t nextPatientNumber();

  ImportDatabase database_;
  platform::Env* env_;
  RecordStore* store_;
  PatientRecords records_;
  bool storeDocuments_ = true;
  int added_ = 0;
  int incomplete_ = 0;
};

// "LAST, FIRST ID# N imported via intake form"
std::string alertText(const std::string& lastName, const std::string& firstName,
                      int32_t patientNumber);

}  // namespace import
}  // namespace tvn

#endif  // TVN_IMPORT_PATIENT_IMPORTER_H_
