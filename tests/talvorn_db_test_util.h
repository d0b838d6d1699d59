// Helpers of the tests that run the engine on the five TALVORN file sets:
// the database created as the product keeps it, a set opened as the program
// opens it, the checker over all five, and Patient records to add.

#ifndef TVN_TESTS_TALVORN_DB_TEST_UTIL_H_
#define TVN_TESTS_TALVORN_DB_TEST_UTIL_H_

#include <cstdint>
#include <string>
#include <vector>

#include "isam/btree/db_test_util.h"
#include "isam/create.h"
#include "isam/isam.h"
#include "isam/verify_db.h"
#include "platform/byte_order.h"
#include "schema/file_defs.h"
#include "schema/record_layouts.h"

namespace tvn {
namespace schema {
namespace testing {

// The TALVORN file sets as the product keeps them (the Patient index file
// with 8-byte record positions).
inline isam::ErrorNumber createTalvornDb(const std::string& dir) {
  schema::resetFileSetDefs();
  for (int set = 0; set < schema::kFileSetCount; ++set) {
    std::string path = dir + "/" + schema::fileSetName(set);
    isam::IsamFileDef def = schema::fileSetDef(set);
    std::vector<char> name(path.begin(), path.end());
    name.push_back('\0');
    def.fileName = name.data();
    isam::CreateOptions options;
    if (set == schema::kPatientSet) options.indexForm = isam::HeaderForm::kHuge;
    isam::ErrorNumber e = isam::createFileSet(def, options);
    if (e) return e;
  }
  return 0;
}

// Opens a TALVORN set of `dir` as the program does; the data file number or
// -1 (the error in *error).
inline int openTalvornSet(int set, const std::string& dir, isam::ErrorNumber* error = nullptr) {
  schema::setFileSetName(set, (dir + "/" + schema::fileSetName(set)).c_str());
  isam::ErrorNumber e = isam::ctisamopen(&schema::fileSetDef(set));
  if (error) *error = e;
  return e ? -1 : schema::fileSetDef(set).assignedFileNumber;
}

// The checker's problems for the TALVORN sets of `dir`. It runs its own
// engine instance, so the calling thread's instance is closed first.
inline std::vector<std::string> verifyTalvorn(const std::string& dir) {
  isam::ctisamclose();
  schema::resetFileSetDefs();
  std::vector<const isam::IsamFileDef*> sets;
  for (int set = 0; set < schema::kFileSetCount; ++set) sets.push_back(&schema::fileSetDef(set));
  std::vector<std::string> problems;
  isam::verifyDatabase(dir, sets, &problems);
  return problems;
}

// A Patient record (896 bytes) for patient `number`; names repeat so that
// the duplicate indexes hold equal leading parts.
inline std::vector<uint8_t> patientRecord(int32_t number) {
  namespace p = schema::patient;
  std::vector<uint8_t> rec(schema::kPatientLength, 0);
  uint8_t* r = rec.data();
  schema::setNumber(r, p::kNumber, number);
  static const char* kLast[] = {"smith", "Miller", "o'brien", "Nguyen", "Dupont"};
  const int n = number < 0 ? -number : number;
  schema::setText(r, p::kLastName, kLast[n % 5]);
  schema::setText(r, p::kFirstName, "first" + std::to_string(n % 37));
  schema::setText(r, p::kNameKeyPart3, "Q");
  schema::setText(r, p::kUserDefined, "u" + std::to_string(n % 11));
  schema::setNumber(r, p::kBirthDate, 109514 + n % 9000);
  schema::setNumber(r, p::kSsn, static_cast<uint32_t>(n) * 7919u);
  schema::setNumber(r, p::kAmrId, n % 3);
  schema::setText(r, p::kCellPhone, "555" + std::to_string(n % 100));
  schema::setText(r, p::kEmail, "p" + std::to_string(n) + "@example.org");
  return rec;
}

}  // namespace testing
}  // namespace schema
}  // namespace tvn

#endif  // TVN_TESTS_TALVORN_DB_TEST_UTIL_H_
