// The five TALVORN file sets the import writes: static IsamFileDef objects
// with their indexes and key segments, each with a 260-byte name buffer
// that the start-up fills with the file name just before opening.
//
// DO NOT CHANGE the values in file_defs.cpp: the engine forms every index
// key from them, and the product's other programs expect exactly those
// keys in these files.

#ifndef TVN_SCHEMA_FILE_DEFS_H_
#define TVN_SCHEMA_FILE_DEFS_H_

#include <cstddef>

#include <string>

#include "isam/isam.h"
#include "platform/platform.h"

namespace tvn {
namespace schema {

constexpr size_t kDefNameBufferSize = 260;
constexpr int kFileSetCount = 5;

// The file sets in the order the start-up opens them.
enum FileSet : int {
  kPatientSet = 0,
  kPatientCaseSet = 1,
  kConditionSet = 2,
  kAlertSet = 3,
  kEDocumentSet = 4,
};

isam::IsamFileDef& patientDef();
isam::IsamFileDef& patientCaseDef();
isam::IsamFileDef& conditionDef();
isam::IsamFileDef& alertDef();
isam::IsamFileDef& eDocumentDef();

// The definition of a file set (kPatientSet ... kEDocumentSet).
isam::IsamFileDef& fileSetDef(int set);

// The file name of a set without folder or extension ("Patient", ...).
const char* fileSetName(int set);

// Copies `name` into the set's name buffer (at most 259 characters, then a
// zero byte). false when it did not fit (the buffer then holds nothing).
bool setFileSetName(int set, const char* name);

// Puts every definition back as built: the name buffers hold the plain
// file names, assignedFileNumber is -1, dataFileMode 3.
void resetFileSetDefs();

// The creation options of a set's files: 8192-byte nodes; the Patient set
// with huge (64-bit position) headers, the others with standard headers.
isam::CreateOptions fileSetCreateOptions(int set);

// The set (kPatientSet ...) whose file name is `name`, compared without
// regard to ASCII case; -1 when there is none.
int fileSetByName(const std::string& name);

// The place of the index named `name` in the set's definition, compared
// without regard to ASCII case; -1 when the set has no such index. Its key
// number is the set's data file number + 1 + that place.
int indexByName(int set, const std::string& name);

// Creates an empty database of the five sets in `dir` (an existing
// folder): 8192-byte nodes; the Patient set with huge (64-bit position)
// headers, the others with standard headers. Existing files are never
// replaced. 0 or the creation error of isam/create.h (system code in
// *osError).
isam::ErrorNumber createDatabase(const std::string& dir, platform::OsError* osError = nullptr);

}  // namespace schema
}  // namespace tvn

#endif  // TVN_SCHEMA_FILE_DEFS_H_
