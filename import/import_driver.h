// The import of one export file: load and index it, walk every element below
// the root in document order, hand field names and values to the
// per-patient state, commit at each "Patient" element and once at the end,
// then delete the file and report the count.
//
// Only three element names mean anything, compared exactly (case matters):
//   "Patient"     commit the patient gathered so far (before anything inside
//                 this element is read)
//   "FieldName"   its character data becomes the current field name
//   "FieldValue"  its character data is mapped at once with the current
//                 field name
// Everything else is visited and ignored; attributes are never read; the
// root element's own name is never looked at. A file with N "Patient"
// elements gives N + 1 commits (the first finds nothing gathered).
//
// The export file is deleted after the walk, unless some patient could not
// be added completely: then it is kept so that nothing in it is lost, and
// the final message says so on a second line.

#ifndef TVN_IMPORT_IMPORT_DRIVER_H_
#define TVN_IMPORT_IMPORT_DRIVER_H_

#include <string>

#include "import/patient_sink.h"
#include "platform/platform.h"

namespace tvn {
namespace import {

// The element names of the export format.
extern const char kPatientElement[];     // "Patient"
extern const char kFieldNameElement[];   // "FieldName"
extern const char kFieldValueElement[];  // "FieldValue"

struct ImportOutcome {
  bool loaded = false;   // false: "Unable to load " was shown
  int added = 0;         // sink.added() after the walk
  int incomplete = 0;    // sink.incomplete() after the walk
  bool deleteTried = false;
};

// Imports the export file at `path` (ANSI code page) through `sink`.
// Messages, with the framework's message box:
//   "Unable to load <path>"                        file not loaded or not
//                                                  well-formed; file kept
//   "<n> patient(s) added to TALVORN..."           information, system-modal
//   (+ "\n<k> patient(s) could not be added completely; the export file was
//   kept." when k > 0)
ImportOutcome importFile(const std::string& path, PatientSink& sink,
                         platform::Env* env);

// The final message for the counts.
std::string importSummary(int added, int incomplete);

}  // namespace import
}  // namespace tvn

#endif  // TVN_IMPORT_IMPORT_DRIVER_H_
