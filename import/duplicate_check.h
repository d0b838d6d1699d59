// The duplicate-patient check of the import. Patients fill in the web form
// again on a later visit, so a submission may describe a patient who is
// already registered. Before a patient is added, the existing patients are
// looked up by key:
//   same last name, first name and birth date   PatientLNameKey
//   same social security number                 PatientSocSecKey
//   same e-mail address                         PatientHomeEmailKey
// and the records found are compared field by field, texts as the keys fold
// them (a-z as A-Z, every other byte as it is). A birth date of 0, an SSN of
// 0 and an empty e-mail never match. Patients added earlier from the same
// export file count as existing. The import still adds the patient: it
// never merges, skips or changes an existing one; each suspected duplicate
// gets one more Alert record (duplicateAlertText).

#ifndef TVN_IMPORT_DUPLICATE_CHECK_H_
#define TVN_IMPORT_DUPLICATE_CHECK_H_

#include <cstdint>
#include <string>
#include <vector>

#include "import/record_store.h"

namespace tvn {
namespace import {

// Why two patients may be one (bits).
enum DuplicateReason : unsigned {
  kSameNameAndBirthDate = 0x1,
  kSameSsn = 0x2,
  kSameEmail = 0x4,
};

// The fields of a Patient record the check compares (texts ANSI).
struct PatientIdentity {
  int32_t number = 0;
  std::string lastName, firstName, email;
  uint32_t birthDate = 0;
  uint32_t ssn = 0;
};
PatientIdentity identityOf(const uint8_t* patientRecord);

// The reasons why `a` and `b` may be the same patient; 0 for none.
unsigned duplicateReasons(const PatientIdentity& a, const PatientIdentity& b);

struct Suspect {
  PatientIdentity existing;
  unsigned reasons = 0;
};

// The existing patients that `patient` (a Patient record not yet added) may
// be: looked up through `store` in the Patient file `patientFile`, and
// among `earlier` (the patients this import added before it). One entry per
// existing patient, in the order of their numbers.
std::vector<Suspect> findSuspects(RecordStore* store, int16_t patientFile,
                                  const uint8_t* patient,
                                  const std::vector<PatientIdentity>& earlier);

// The words for the reasons, in the order of the bits: "same name and
// birth date", "same social security number", "same e-mail address".
std::vector<std::string> reasonWords(unsigned reasons);

// "Possible duplicate: LAST, FIRST ID# NEW and ID# OLD (REASONS)", the
// reasons being "same name and birth date", "same social security number"
// and "same e-mail address", joined by ", ".
std::string duplicateAlertText(const std::string& lastName, const std::string& firstName,
                               int32_t number, const Suspect& suspect);

}  // namespace import
}  // namespace tvn

#endif  // TVN_IMPORT_DUPLICATE_CHECK_H_
