// Helpers of the tests that run the tree code through the engine on real
// files: the five TALVORN file sets or a small set of the tests' own,
// created in the test's scratch folder, records to add, and the database
// checker.

#ifndef TVN_ISAM_BTREE_DB_TEST_UTIL_H_
#define TVN_ISAM_BTREE_DB_TEST_UTIL_H_

#include <cstring>
#include <string>
#include <vector>

#include "isam/btree/verify.h"
#include "isam/create.h"
#include "isam/endian.h"
#include "isam/engine_testing.h"
#include "isam/isam.h"
#include "schema/file_defs.h"

namespace tvn {
namespace isam {
namespace testing {

// The TALVORN file sets as the product keeps them (the Patient index file
// with 8-byte record positions).
inline ErrorNumber createTalvornDb(const std::string& dir) {
  schema::resetFileSetDefs();
  for (int set = 0; set < schema::kFileSetCount; ++set) {
    std::string path = dir + "/" + schema::fileSetName(set);
    IsamFileDef def = schema::fileSetDef(set);
    std::vector<char> name(path.begin(), path.end());
    name.push_back('\0');
    def.fileName = name.data();
    CreateOptions options;
    if (set == schema::kPatientSet) options.indexForm = HeaderForm::kHuge;
    ErrorNumber e = createFileSet(def, options);
    if (e) return e;
  }
  return 0;
}

// Opens a TALVORN set of `dir` as the program does; the data file number or
// -1 (the error in *error).
inline int openTalvornSet(int set, const std::string& dir, ErrorNumber* error = nullptr) {
  schema::setFileSetName(set, (dir + "/" + schema::fileSetName(set)).c_str());
  ErrorNumber e = ctisamopen(&schema::fileSetDef(set));
  if (error) *error = e;
  return e ? -1 : schema::fileSetDef(set).assignedFileNumber;
}

// The checker's problems for the TALVORN sets of `dir`. It runs its own
// engine instance, so the calling thread's instance is closed first.
inline std::vector<std::string> verifyTalvorn(const std::string& dir) {
  ctisamclose();
  schema::resetFileSetDefs();
  std::vector<const IsamFileDef*> sets;
  for (int set = 0; set < schema::kFileSetCount; ++set) sets.push_back(&schema::fileSetDef(set));
  std::vector<std::string> problems;
  btree::verifyDatabase(dir, sets, &problems);
  return problems;
}

inline void putText(std::vector<uint8_t>& rec, int offset, int width, const std::string& text) {
  std::memset(rec.data() + offset, 0, width);
  std::memcpy(rec.data() + offset, text.data(), std::min<size_t>(text.size(), width - 1));
}

// A Patient record (896 bytes) for patient `number`; names repeat so that
// the duplicate indexes hold equal leading parts.
inline std::vector<uint8_t> patientRecord(int32_t number) {
  std::vector<uint8_t> rec(896, 0);
  put32le(rec.data() + 4, static_cast<uint32_t>(number));
  static const char* kLast[] = {"smith", "Miller", "o'brien", "Nguyen", "Dupont"};
  const int n = number < 0 ? -number : number;
  putText(rec, 96, 26, kLast[n % 5]);
  putText(rec, 122, 16, "first" + std::to_string(n % 37));
  putText(rec, 138, 2, "Q");
  putText(rec, 84, 12, "u" + std::to_string(n % 11));
  put32le(rec.data() + 36, 109514 + static_cast<uint32_t>(n % 9000));  // birth date
  put32le(rec.data() + 40, static_cast<uint32_t>(n) * 7919u);          // SSN
  put32le(rec.data() + 32, static_cast<uint32_t>(n % 3));              // AMR ID
  putText(rec, 430, 13, "555" + std::to_string(n % 100));
  putText(rec, 482, 62, "p" + std::to_string(n) + "@example.org");
  return rec;
}

// A small file set of the tests' own: records of 64 bytes, index 0 a
// duplicate index on a name (offset 8, 8 bytes, mode 2) and index 1 a
// unique signed number (offset 4, mode 8), both in one index file.
struct NumbersSet {
  explicit NumbersSet(const std::string& dir, int mode = 3) : path(dir + "/Numbers") {
    name.assign(path.begin(), path.end());
    name.push_back('\0');
    def.fileName = name.data();
    def.fileNumber = -1;
    def.recordLength = 64;
    def.dataExtendSize = 4096;
    def.dataFileMode = static_cast<int16_t>(mode);
    def.indexCount = 2;
    def.indexExtendSize = 16384;
    def.indexFileMode = static_cast<int16_t>(mode);
    def.indexes = indexes;
    def.firstFieldName = nullptr;
    def.lastFieldName = nullptr;
    def.assignedFileNumber = -1;
  }
  ErrorNumber create(uint32_t nodeSize = 8192) {
    CreateOptions options;
    options.nodeSize = nodeSize;
    return createFileSet(def, options);
  }
  ErrorNumber open() { return ctisamopen(&def); }
  int dataNo() const { return def.assignedFileNumber; }
  static std::vector<uint8_t> record(int32_t number, const std::string& text) {
    std::vector<uint8_t> rec(64, 0);
    rec[0] = 'N';
    put32le(rec.data() + 4, static_cast<uint32_t>(number));
    putText(rec, 8, 9, text);
    return rec;
  }
  std::vector<std::string> verify(const std::string& dir) {
    ctisamclose();
    std::vector<std::string> problems;
    IsamFileDef copy = def;
    copy.fileName = name.data();
    btree::verifyDatabase(dir, {&copy}, &problems);
    return problems;
  }

  const IsamSegmentDef nameSeg[1] = {{8, 8, 2}};
  const IsamSegmentDef numberSeg[1] = {{4, 4, 8}};
  const IsamIndexDef indexes[2] = {
      {12, 0, 1, 0, 0, 1, nameSeg, "NameKey", nullptr, nullptr, nullptr},
      {4, 0, 0, 0, 0, 1, numberSeg, "NumberKey", nullptr, nullptr, nullptr},
  };
  std::string path;
  std::vector<char> name;
  IsamFileDef def{};
};

}  // namespace testing
}  // namespace isam
}  // namespace tvn

#endif  // TVN_ISAM_BTREE_DB_TEST_UTIL_H_
