// The per-patient state of an import and its commit: the patient gathered
// from one stretch of an export file becomes a Patient, PatientCase,
// Condition, Alert and EDocument record and a stored form document.
//
// Numbering: a patient gets the highest number in the Patient file
// (ctlastkey on PatientIDKey) plus one. Another program may take that number
// between the read and the add; the unique PatientIDKey then refuses the add
// (error 2), and the number is read again and the next one tried, up to 100
// more times.
//
// Duplicates: before the Patient record is added, the existing patients it
// may be are looked up (import/duplicate_check.h); after its own alert,
// each of them gets one more Alert record built like it, whose text is
// duplicateAlertText. An import in which no patient is suspected writes
// exactly the records it wrote without the check.

#ifndef TVN_IMPORT_PATIENT_IMPORTER_H_
#define TVN_IMPORT_PATIENT_IMPORTER_H_

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "import/attach.h"
#include "import/duplicate_check.h"
#include "import/field_map.h"
#include "import/patient_sink.h"
#include "import/record_store.h"
#include "platform/desktop.h"
#include "platform/platform.h"

namespace tvn {
namespace import {

// Fixed texts of the records the import writes.
extern const char kAlertType[];          // "Wendelfarix"
extern const char kDocumentSource[];     // "Zelvora"
extern const char kDocumentDescription[];  // "Patient intake form: automatic web import"

// How often a taken patient number is followed by another attempt.
constexpr int kPatientNumberRetries = 100;

// The parts of a patient after its Patient record, as bits: what a commit
// could not store.
enum PatientPart : unsigned {
  kPartCase = 1,
  kPartCondition = 2,
  kPartAlert = 4,
  kPartDocument = 8,
  kAllParts = 15,
};

// What the last commit of a patient with a last name did.
struct CommitOutcome {
  bool patientAdded = false;  // its Patient record, under `number`
  int32_t number = 0;
  unsigned missing = 0;       // PatientPart bits not stored
};

class PatientImporter : public PatientSink {
 public:
  // Adds through the engine of this process.
  PatientImporter(const ImportDatabase& database, platform::Env* env,
                  platform::Desktop* desktop);
  // Adds through `store` (not owned).
  PatientImporter(const ImportDatabase& database, platform::Env* env,
                  platform::Desktop* desktop, RecordStore* store);

  void reset() override;
  void map(const std::string& name, const std::string& value) override;
  void commit() override;
  // Stores the parts `missing` (PatientPart bits) of the patient gathered
  // so far, whose Patient record an earlier import added as `number`, then
  // resets. Returns the parts still missing. A case or condition that the
  // unique key shows is there already counts as stored. Counts nothing.
  unsigned completePatient(int32_t number, unsigned missing);
  const CommitOutcome& lastCommit() const { return last_; }
  // Called by commit() once the Patient record is added, before the rest.
  void setPatientAddedHook(std::function<void(int32_t number)> hook) {
    patientAdded_ = std::move(hook);
  }
  int added() const override { return added_; }
  int incomplete() const override { return incomplete_; }
  int suspected() const override { return suspected_; }
  // The suspected duplicates of the patient committed last (empty when it
  // had no last name or none were found).
  const std::vector<Suspect>& lastSuspects() const { return lastSuspects_; }
  std::string damagedFileSet() const override { return damagedFileSet_; }

  // Whether commit() writes the form document files (on by default; off for
  // a preview, which adds the records to a recording store only).
  void setStoreDocuments(bool on) { storeDocuments_ = on; }

  // The state being gathered (tests, preview).
  const PatientRecords& records() const { return records_; }

 private:
  // The highest patient number plus one, 1 when none can be read.
  int64_t nextPatientNumber();
  // Stores the parts `parts` of the patient numbered `number`, in the
  // commit's order (after a case or condition that fails, nothing more);
  // the parts not stored.
  unsigned addParts(int32_t number, unsigned parts, bool presentIsStored,
                    const std::vector<Suspect>& suspects);
  // `error` of a call on `fileSet`, kept as the damaged set when it means
  // damage and none was found before.
  isam::ErrorNumber noteDamage(isam::ErrorNumber error, const char* fileSet);

  ImportDatabase database_;
  platform::Env* env_;
  platform::Desktop* desktop_;
  RecordStore* store_;
  PatientRecords records_;
  bool storeDocuments_ = true;
  int added_ = 0;
  int incomplete_ = 0;
  CommitOutcome last_;
  std::function<void(int32_t)> patientAdded_;
  int suspected_ = 0;
  std::vector<PatientIdentity> earlier_;  // the patients added so far
  std::vector<Suspect> lastSuspects_;
  std::string damagedFileSet_;
  DocumentNames names_;  // the run's document names, from one patient to the next
};

// "LAST, FIRST ID# N imported via intake form"
std::string alertText(const std::string& lastName, const std::string& firstName,
                      int32_t patientNumber);

}  // namespace import
}  // namespace tvn

#endif  // TVN_IMPORT_PATIENT_IMPORTER_H_
