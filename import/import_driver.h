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
#include "platform/desktop.h"
#include "platform/platform.h"

namespace tvn {
namespace xml {
class XmlTextDoc;
}  // namespace xml
}  // namespace tvn

namespace tvn {
namespace import {

// The element names of the export format.
extern const char kPatientElement[];     // "Patient"
extern const char kFieldNameElement[];   // "FieldName"
extern const char kFieldValueElement[];  // "FieldValue"

struct ImportOutcome {
  bool loaded = false;   // false: "Unable to load " was shown
  // When not loaded: the loader's first problem as its result log wrote it
  // (e.g. <file_error msg="..." n="2"/>), or "out of memory".
  std::string loadProblem;
  int added = 0;         // sink.added() after the walk
  int incomplete = 0;    // sink.incomplete() after the walk
  int alreadyImported = 0;  // sink.alreadyImported() after the walk
  int suspected = 0;     // sink.suspected() after the walk
  bool deleteTried = false;
  std::string damagedFileSet;  // sink.damagedFileSet() after the walk
};

// Imports the export file at `path` (ANSI code page) through `sink`.
// Messages, with the framework's message box:
//   "Unable to load <path>"                        file not loaded or not
//                                                  well-formed, or memory ran
//                                                  out while loading or
//                                                  indexing it; file kept
//   "<n> patient(s) added to TALVORN..."           information, system-modal
//   (+ "\n<d> of them may already be registered; see the alerts." when d
//   > 0 of them have suspected duplicates)
//   (+ "\n<k> patient(s) could not be added completely; the export file was
//   kept." when k > 0)
//   (+ "\n<j> patient(s) of this file were already imported." when an
//   earlier import added j of its patients, which were passed over)
// and, before the count, once when a file set was found damaged, the
// message of import/damage.h naming it.
ImportOutcome importFile(const std::string& path, PatientSink& sink,
                         platform::Env* env, platform::Desktop* desktop);
// The same, with the file read and deleted through `filePath` (the spelling
// the user gave) while the messages show `path` (the upper-cased argument).
ImportOutcome importFile(const std::string& path, const std::string& filePath,
                         PatientSink& sink, platform::Env* env,
                         platform::Desktop* desktop);

// The element walk of the import: every element below the root in document
// order; "Patient" commits, "FieldName" sets the current name, "FieldValue"
// maps its text under that name; one more commit at the end.
void walkExport(xml::XmlTextDoc* doc, PatientSink* sink);

// The final message for the counts.
std::string importSummary(int added, int incomplete, int alreadyImported = 0,
                          int suspected = 0);

}  // namespace import
}  // namespace tvn

#endif  // TVN_IMPORT_IMPORT_DRIVER_H_
