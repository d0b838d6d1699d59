// What the import driver hands the per-patient state: every mapped field
// value and every patient boundary, in document order.

#ifndef TVN_IMPORT_PATIENT_SINK_H_
#define TVN_IMPORT_PATIENT_SINK_H_

#include <cstdint>
#include <string>

namespace tvn {
namespace import {

class PatientSink {
 public:
  virtual ~PatientSink() = default;
  // Sets the per-patient state to its starting values.
  virtual void reset() = 0;
  // One "FieldValue" with the field name in force (both ANSI code page).
  virtual void map(const std::string& name, const std::string& value) = 0;
  // A patient boundary: adds the patient gathered so far, if it has a last
  // name, then resets.
  virtual void commit() = 0;
  // Patients whose Patient record was added.
  virtual int added() const = 0;
  // Patients with a last name of which not every record and not the form
  // document could be stored (including those whose Patient record failed).
  // When non-zero the export file is kept.
  virtual int incomplete() const = 0;
};

// The open database as the import uses it: the data file numbers the engine
// assigned, the key number of PatientIDKey, and the EDocuments folder (the
// data folder followed by "\\EDocuments\\").
struct ImportDatabase {
  int16_t patientFile = -1;
  int16_t caseFile = -1;
  int16_t conditionFile = -1;
  int16_t alertFile = -1;
  int16_t edocumentFile = -1;
  int16_t patientIdKey = -1;
  std::string edocumentsFolder;
};

}  // namespace import
}  // namespace tvn

#endif  // TVN_IMPORT_PATIENT_SINK_H_
