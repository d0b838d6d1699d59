// The five TALVORN file-set definitions as constant data.

#include "schema/file_defs.h"

#include <cstring>


namespace tvn {
namespace schema {

namespace {

using isam::IsamFileDef;
using isam::IsamIndexDef;
using isam::IsamSegmentDef;

// Segment modes used here: 1 unsigned integer, 2 upper-cased text,
// 3 serial number, 8 signed integer.

// ---- Patient (record 896 bytes) ----
const IsamSegmentDef kPatientId[] = {{4, 4, 8}};
// Shared by PatientLNameKey and PatientActiveKey.
const IsamSegmentDef kPatientLastFirst[] = {{96, 26, 2}, {122, 16, 2}, {138, 2, 2}};
const IsamSegmentDef kPatientDob[] = {{36, 4, 1}};
const IsamSegmentDef kPatientSocSec[] = {{40, 4, 1}};
const IsamSegmentDef kPatientUserDef[] = {{84, 12, 2}};
// The segments of kPatientLastFirst in another order. Keys are compared from their first byte, so
// the order of the segments decides the sort order.
const IsamSegmentDef kPatientFirstLast[] = {{122, 16, 2}, {138, 2, 2}, {96, 26, 2}};
// Starts with the segment that PatientIDKey already keeps unique, so this longer key can be unique
// too.
const IsamSegmentDef kPatientIdUser[] = {{4, 4, 8}, {84, 12, 2}};
const IsamSegmentDef kPatientCell[] = {{430, 13, 2}};
const IsamSegmentDef kPatientAmrId[] = {{32, 4, 1}};
const IsamSegmentDef kPatientHomeEmail[] = {{482, 62, 2}};

// A row starts with the key length and its third number allows duplicates. Such a key ends with
// the record position, 8 bytes in this set: PatientLNameKey is 26 + 16 + 2 + 8 = 52, while the
// unique PatientIDUserKey is just 4 + 12 = 16. A row's place gives its key number: with data file
// number 3, PatientActiveKey at place 7 is key 11. Moving or inserting a row therefore renumbers
// the rows after it.
const IsamIndexDef kPatientIndexes[] = {
    {4, 0, 0, 0, 0, 1, kPatientId, "PatientIDKey", nullptr, nullptr, nullptr},
    {52, 0, 1, 0, 0, 3, kPatientLastFirst, "PatientLNameKey", nullptr, nullptr, nullptr},
    {12, 0, 1, 0, 0, 1, kPatientDob, "PatientDOBKey", nullptr, nullptr, nullptr},
    {12, 0, 1, 0, 0, 1, kPatientSocSec, "PatientSocSecKey", nullptr, nullptr, nullptr},
    {20, 0, 1, 0, 0, 1, kPatientUserDef, "PatientUserDefKey", nullptr, nullptr, nullptr},
    {52, 0, 1, 0, 0, 3, kPatientFirstLast, "PatientFNameKey", nullptr, nullptr, nullptr},
    {16, 0, 0, 0, 0, 2, kPatientIdUser, "PatientIDUserKey", nullptr, nullptr, nullptr},
    {52, 0, 1, 0, 0, 3, kPatientLastFirst, "PatientActiveKey", nullptr, nullptr, nullptr},
    {21, 0, 1, 0, 0, 1, kPatientCell, "PatientCellKey", nullptr, nullptr, nullptr},
    {12, 0, 1, 0, 0, 1, kPatientAmrId, "PatientAMRIDKey", nullptr, nullptr, nullptr},
    {70, 0, 1, 0, 0, 1, kPatientHomeEmail, "PatientHomeEmailKey", nullptr, nullptr, nullptr},
};

// ---- PatientCase (record 768 bytes) ----
const IsamSegmentDef kCaseKey[] = {{4, 4, 8}, {184, 2, 1}};
const IsamSegmentDef kCaseGuarantor[] = {{36, 4, 8}, {4, 4, 8}, {184, 2, 1}};

// Both indexes are unique, so no record position is added: 4 + 2 = 6 and 4 + 4 + 2 = 10.
const IsamIndexDef kPatientCaseIndexes[] = {
    {6, 0, 0, 0, 0, 2, kCaseKey, "PatientCaseKey", nullptr, nullptr, nullptr},
    {10, 0, 0, 0, 0, 3, kCaseGuarantor, "CaseGuarantorKey", nullptr, nullptr, nullptr},
};

// ---- Condition (record 640 bytes) ----
const IsamSegmentDef kConditionId[] = {{4, 4, 8}, {104, 2, 1}, {106, 2, 1}};

const IsamIndexDef kConditionIndexes[] = {
    {8, 0, 0, 0, 0, 3, kConditionId, "ConditionIDKey", nullptr, nullptr, nullptr},
};

// ---- Alert (record 256 bytes) ----
// AlertInactiveKey uses the first segment of this list.
const IsamSegmentDef kAlertDate[] = {{4, 4, 1}, {20, 4, 8}};
// The two segments of kAlertDate swapped, which groups the entries by the field at 20 and orders
// each group by the field at 4.
const IsamSegmentDef kAlertActive[] = {{20, 4, 8}, {4, 4, 1}};
const IsamSegmentDef kAlertPatientId[] = {{16, 4, 8}, {24, 2, 1}, {4, 4, 1}};
const IsamSegmentDef kAlertType[] = {{36, 21, 2}, {4, 4, 1}};
const IsamSegmentDef kAlertToBeDeleted[] = {{4, 4, 1}};

// Record positions take 4 bytes in this set: AlertTypeKey is 21 + 4 + 4 = 29. AlertInactiveKey has
// a segment count of 1 and so stops after the first entry of kAlertDate: 4 + 4 = 8.
const IsamIndexDef kAlertIndexes[] = {
    {12, 0, 1, 0, 0, 2, kAlertDate, "AlertDateKey", nullptr, nullptr, nullptr},
    {12, 0, 1, 0, 0, 2, kAlertActive, "AlertActiveKey", nullptr, nullptr, nullptr},
    {8, 0, 1, 0, 0, 1, kAlertDate, "AlertInactiveKey", nullptr, nullptr, nullptr},
    {14, 0, 1, 0, 0, 3, kAlertPatientId, "AlertPatientIDKey", nullptr, nullptr, nullptr},
    {29, 0, 1, 0, 0, 2, kAlertType, "AlertTypeKey", nullptr, nullptr, nullptr},
    {8, 0, 1, 0, 0, 1, kAlertToBeDeleted, "AlertToBeDeletedKey", nullptr, nullptr, nullptr},
};

// ---- EDocument (record 512 bytes) ----
const IsamSegmentDef kEDocumentId[] = {{4, 4, 3}};
// The fields at 484 and 488 close this list as well as the next two, so entries that agree in the
// leading segments are ordered by that pair.
const IsamSegmentDef kEDocumentPatientId[] = {{8, 4, 8}, {24, 2, 1}, {484, 4, 1}, {488, 4, 1}};
const IsamSegmentDef kEDocumentDate[] = {{484, 4, 1}, {488, 4, 1}};
const IsamSegmentDef kEDocumentPending[] = {{460, 4, 1}, {484, 4, 1}, {488, 4, 1}};

const IsamIndexDef kEDocumentIndexes[] = {
    {4, 0, 0, 0, 0, 1, kEDocumentId, "EDocumentIDKey", nullptr, nullptr, nullptr},
    {18, 0, 1, 0, 0, 4, kEDocumentPatientId, "EDocumentPatientIDKey", nullptr, nullptr,
     nullptr},
    {12, 0, 1, 0, 0, 2, kEDocumentDate, "EDocumentDateKey", nullptr, nullptr, nullptr},
    {16, 0, 1, 0, 0, 3, kEDocumentPending, "EDocumentPendingKey", nullptr, nullptr, nullptr},
};

// The fixed names. They stay valid when a set's name buffer is overwritten, and resetFileSetDefs
// restores the buffers from them.
const char* const kNames[kFileSetCount] = {"Patient", "PatientCase", "Condition", "Alert",
                                           "EDocument"};

// Writable storage behind the fileName pointers of g_defs; setFileSetName replaces the text in
// place, so the pointers need no change.
char g_nameBuffers[kFileSetCount][kDefNameBufferSize] = {
    "Patient", "PatientCase", "Condition", "Alert", "EDocument"};

// Takes the count from the array type, so a table's row count cannot drift from its definition. A
// plain pointer does not compile here.
template <size_t N>
constexpr int16_t countOf(const IsamIndexDef (&)[N]) {
  return static_cast<int16_t>(N);
}

// The rows must stand in the order of FileSet, because the accessors use its values as subscripts.
// The objects are not const: opening a set stores its file number in assignedFileNumber, and
// callers may change names and modes.
IsamFileDef g_defs[kFileSetCount] = {
    {g_nameBuffers[0], -1, 896, 24064, 3, countOf(kPatientIndexes), 16384, 3, kPatientIndexes,
     nullptr, nullptr, -1},
    {g_nameBuffers[1], -1, 768, 11264, 3, countOf(kPatientCaseIndexes), 16384, 3,
     kPatientCaseIndexes, nullptr, nullptr, -1},
    {g_nameBuffers[2], -1, 640, 64000, 3, countOf(kConditionIndexes), 16384, 3,
     kConditionIndexes, nullptr, nullptr, -1},
    {g_nameBuffers[3], -1, 256, 38400, 3, countOf(kAlertIndexes), 16384, 3, kAlertIndexes,
     nullptr, nullptr, -1},
    {g_nameBuffers[4], -1, 512, 51200, 3, countOf(kEDocumentIndexes), 16384, 3,
     kEDocumentIndexes, nullptr, nullptr, -1},
};

}  // namespace

isam::IsamFileDef& patientDef() { return g_defs[kPatientSet]; }
isam::IsamFileDef& patientCaseDef() { return g_defs[kPatientCaseSet]; }
isam::IsamFileDef& conditionDef() { return g_defs[kConditionSet]; }
isam::IsamFileDef& alertDef() { return g_defs[kAlertSet]; }
isam::IsamFileDef& eDocumentDef() { return g_defs[kEDocumentSet]; }

// No range check: `set` must be 0 to kFileSetCount - 1. The reference is to the shared object, so
// a change through it is seen by every later user; copy the definition to change it for one call.
isam::IsamFileDef& fileSetDef(int set) { return g_defs[set]; }

const char* fileSetName(int set) { return kNames[set]; }

bool setFileSetName(int set, const char* name) {
  char* buffer = g_nameBuffers[set];
  // The null test comes first because strlen must not be given a null pointer. A length of 259
  // still fits with its zero byte; 260 does not.
  const size_t length = name == nullptr ? 0 : std::strlen(name);
  if (name == nullptr || length >= kDefNameBufferSize) {
    buffer[0] = '\0';
    return false;
  }
  std::memcpy(buffer, name, length + 1);
  return true;
}

void resetFileSetDefs() {
  for (int i = 0; i < kFileSetCount; ++i) {
    std::memset(g_nameBuffers[i], 0, kDefNameBufferSize);
    std::strcpy(g_nameBuffers[i], kNames[i]);
    // The pointer is restored as well as the text, in case a caller pointed fileName at a buffer
    // of its own.
    g_defs[i].fileName = g_nameBuffers[i];
    g_defs[i].assignedFileNumber = -1;
    g_defs[i].dataFileMode = 3;
  }
}

isam::CreateOptions fileSetCreateOptions(int set) {
  isam::CreateOptions options;
  options.nodeSize = 8192;
  // The Patient index file keeps 8-byte record positions in its keys.
  if (set == kPatientSet) {
    // This form goes with the key lengths in kPatientIndexes, whose duplicates keys reserve 8
    // bytes for the position. Changing one without the other breaks the keys.
    options.dataForm = isam::HeaderForm::kHuge;
    options.indexForm = isam::HeaderForm::kHuge;
  }
  return options;
}

namespace {

// Folds only a to z, so the result does not depend on the locale. Both strings must end together:
// "Alert" against "AlertX" stops at the shorter one's end and gives false.
bool sameIgnoringCase(const std::string& name, const char* candidate) {
  size_t i = 0;
  for (; i < name.size() && candidate[i] != '\0'; ++i) {
    char x = name[i], y = candidate[i];
    if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 'a' + 'A');
    if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 'a' + 'A');
    if (x != y) return false;
  }
  return i == name.size() && candidate[i] == '\0';
}

}  // namespace

// Compares with the fixed names, so a path stored by setFileSetName does not affect the search.
int fileSetByName(const std::string& name) {
  for (int set = 0; set < kFileSetCount; ++set) {
    if (sameIgnoringCase(name, fileSetName(set))) return set;
  }
  return -1;
}

// `set` is not checked and must be valid; a result from fileSetByName has to be tested for -1
// first.
int indexByName(int set, const std::string& name) {
  const IsamFileDef& def = g_defs[set];
  for (int i = 0; i < def.indexCount; ++i) {
    if (sameIgnoringCase(name, def.indexes[i].indexName)) return i;
  }
  return -1;
}

// Stops at the first set that cannot be created and returns its error. The sets made before it
// stay on disk, so cleaning up is left to the caller.
isam::ErrorNumber createDatabase(const std::string& dir, platform::OsError* osError) {
  for (int set = 0; set < kFileSetCount; ++set) {
    // Works on a copy, so the shared definition keeps its own name buffer. `path` is local to the
    // loop body and has to live until createFileSet returns, since def.fileName points into it.
    isam::IsamFileDef def = g_defs[set];
    std::string path = dir.empty() ? std::string(kNames[set]) : dir + "/" + kNames[set];
    def.fileName = &path[0];
    isam::ErrorNumber err = isam::createFileSet(def, fileSetCreateOptions(set), osError);
    if (err != 0) return err;
  }
  return 0;
}

}  // namespace schema
}  // namespace tvn
