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
  // Patients passed over because an earlier import of the same file added
  // them (import/ledger.h).
  virtual int alreadyImported() const { return 0; }
  // Patients added of which the import found possible duplicates among the
  // patients already registered.
  virtual int suspected() const { return 0; }
  // The first file set found damaged while adding ("Patient", ...), or
  // empty (import/damage.h).
  virtual std::string damagedFileSet() const { return std::string(); }
};

// The open database as the import uses it: the data file numbers the engine
// assigned, the key number of PatientIDKey, and the EDocuments folder (the
// data folder followed by "\\EDocuments\\", or "/EDocuments/" when the data
// folder is a POSIX path).
struct ImportDatabase {
  int16_t patientFile = -1;
  int16_t caseFile = -1;
  int16_t conditionFile = -1;
  int16_t alertFile = -1;
  int16_t edocumentFile = -1;
  int16_t patientIdKey = -1;
  std::string edocumentsFolder;
  // The first file set whose open failed for damage (import/damage.h), or
  // empty; the open has said so.
  std::string damagedFileSet;
};

}  // namespace import
}  // namespace tvn

#endif  // TVN_IMPORT_PATIENT_SINK_H_
