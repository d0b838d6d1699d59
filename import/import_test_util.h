// Test doubles for the import: the in-memory file system behind the platform
// Env (tests/support/), and an in-memory record store that keeps the unique
// keys of the TALVORN files that the import can collide with.

#ifndef TVN_IMPORT_IMPORT_TEST_UTIL_H_
#define TVN_IMPORT_IMPORT_TEST_UTIL_H_

#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "import/patient_sink.h"
#include "import/record_store.h"
#include "platform/platform.h"
#include "schema/record_layouts.h"
#include "tests/support/mem_env_test_util.h"

namespace tvn {
namespace import {
namespace testing {

using platform::OsError;

// The in-memory Env of the test-support library, with the folder of
// testDatabase() (D:\db) and the temporary folder T:\tmp.
class MemEnv : public support::MemEnv {
 public:
  MemEnv() { folders.insert("D:\\db"); }
};

// The five file sets in memory, with the unique keys the import can hit:
// PatientIDKey, PatientCaseKey, ConditionIDKey, and the EDocument serial.
class MemStore : public RecordStore {
 public:
  explicit MemStore(const ImportDatabase& db) : db_(db) {}

  std::map<int16_t, std::vector<std::vector<uint8_t>>> records;
  // Called before every add; a non-zero result is returned instead.
  std::function<isam::ErrorNumber(int16_t file, const uint8_t* record)> beforeAdd;
  int lastKeyCalls = 0;
  uint32_t serial = 0;

  const std::vector<std::vector<uint8_t>>& of(int16_t file) { return records[file]; }

  isam::ErrorNumber lastKey(int16_t keyNumber, void* out) override {
    ++lastKeyCalls;
    if (keyNumber != db_.patientIdKey) return isam::error::kBadKeyNumber;
    const std::vector<uint8_t>* best = nullptr;
    for (const auto& r : records[db_.patientFile]) {
      if (best == nullptr || patientNumber(r.data()) > patientNumber(best->data())) best = &r;
    }
    if (best == nullptr) return isam::error::kNoKey;
    std::memcpy(out, best->data(), best->size());
    return 0;
  }

  isam::ErrorNumber addRecord(int16_t file, void* record) override {
    uint8_t* rec = static_cast<uint8_t*>(record);
    if (beforeAdd) {
      isam::ErrorNumber e = beforeAdd(file, rec);
      if (e != 0) return e;
    }
    size_t length = 0;
    if (file == db_.patientFile) length = schema::kPatientLength;
    if (file == db_.caseFile) length = schema::kPatientCaseLength;
    if (file == db_.conditionFile) length = schema::kConditionLength;
    if (file == db_.alertFile) length = schema::kAlertLength;
    if (file == db_.edocumentFile) length = schema::kEDocumentLength;
    if (length == 0) return isam::error::kBadFileNumber;
    namespace pc = schema::patient_case;
    namespace cd = schema::condition;
    for (const auto& r : records[file]) {
      auto same = [&](const schema::RecordField& f) {
        return std::memcmp(r.data() + f.offset, rec + f.offset, f.width) == 0;
      };
      bool dup = (file == db_.patientFile && same(schema::patient::kNumber)) ||
                 (file == db_.caseFile && same(pc::kPatientNumber) && same(pc::kCaseNumber)) ||
                 (file == db_.conditionFile && same(cd::kPatientNumber) &&
                  same(cd::kCaseNumber) && same(cd::kConditionNumber));
      if (dup) return isam::error::kDuplicateKey;
    }
    if (file == db_.edocumentFile) {
      ++serial;
      schema::setNumber(rec, schema::edocument::kDocumentNumber, serial);
    }
    records[file].emplace_back(rec, rec + length);
    return 0;
  }

  // Adds a Patient record with number n directly (another program).
  void addPatient(int32_t n) {
    std::vector<uint8_t> r(schema::kPatientLength, 0);
    schema::setNumber(r.data(), schema::patient::kNumber, n);
    schema::setText(r.data(), schema::patient::kLastName, "Existing");
    records[db_.patientFile].push_back(r);
  }

  static int32_t patientNumber(const uint8_t* r) {
    return static_cast<int32_t>(schema::getNumber(r, schema::patient::kNumber));
  }

 private:
  ImportDatabase db_;
};

// The file numbers the engine assigns to the five TALVORN sets.
inline ImportDatabase testDatabase() {
  ImportDatabase db;
  db.patientFile = 0;
  db.patientIdKey = 1;
  db.caseFile = 12;
  db.conditionFile = 15;
  db.alertFile = 17;
  db.edocumentFile = 24;
  db.edocumentsFolder = "D:\\db\\EDocuments\\";
  return db;
}

}  // namespace testing
}  // namespace import
}  // namespace tvn

#endif  // TVN_IMPORT_IMPORT_TEST_UTIL_H_
