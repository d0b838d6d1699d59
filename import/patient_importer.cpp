#include "import/patient_importer.h"

#include <cstdint>

#include "import/attach.h"
#include "schema/day_number.h"
#include "schema/record_layouts.h"

namespace tvn {
namespace import {

namespace p = schema::patient;
namespace pc = schema::patient_case;
namespace cd = schema::condition;
namespace al = schema::alert;
namespace ed = schema::edocument;

const char kAlertType[] = "Wendelfarix";
const char kDocumentSource[] = "Zelvora";
const char kDocumentDescription[] = "Patient intake form: automatic web import";

std::string alertText(const std::string& lastName, const std::string& firstName,
                      int32_t patientNumber) {
  return lastName + ", " + firstName + " ID# " + std::to_string(patientNumber) +
         " imported via intake form";
}

PatientImporter::PatientImporter(const ImportDatabase& database, platform::Env* env,
                                 RecordStore* store)
    : database_(database), env_(env), store_(store) {
  reset();
}

void PatientImporter::reset() {
  records_.clear();
  const uint32_t now = schema::today(env_);

  uint8_t* doc = records_.edocument;
  schema::setNumber(doc, ed::kKind, 11);
  schema::setNumber(doc, ed::kCaseNumber, 1);
  schema::setNumber(doc, ed::kDocumentDate, now);
  schema::setText(doc, ed::kDescription, kDocumentDescription);
  schema::setText(doc, ed::kSource2, kDocumentSource);
  schema::setText(doc, ed::kSource, kDocumentSource);

  uint8_t* alert = records_.alert;
  schema::setNumber(alert, al::kFixed, 1);
  schema::setNumber(alert, al::kAlertDate, now);
  schema::setNumber(alert, al::kSecondDate, now + 7);
  schema::setText(alert, al::kAlertType, kAlertType);

  uint8_t* cond = records_.condition;
  schema::setNumber(cond, cd::kConditionNumber, 1);
  schema::setNumber(cond, cd::kFixed1, -1);
  schema::setNumber(cond, cd::kFixed2, -1);
  schema::setNumber(cond, cd::kFixed3, -1);
}

void PatientImporter::map(const std::string& name, const std::string& value) {
  mapField(&records_, name, value);
}

int64_t PatientImporter::nextPatientNumber() {
  uint8_t last[schema::kPatientLength] = {};
  if (store_->lastKey(database_.patientIdKey, last) != 0) return 1;
  return schema::getNumber(last, p::kNumber) + 1;
}

void PatientImporter::commit() {
  const std::string lastName = schema::getText(records_.patient, p::kLastName);
  if (lastName.empty()) {
    reset();
    return;
  }

  // The Patient record, under the next free number.
  int64_t n = nextPatientNumber();
  bool added = false;
  for (int retry = 0; n <= INT32_MAX; ++retry) {
    schema::setNumber(records_.patient, p::kNumber, n);
    isam::ErrorNumber r = store_->addRecord(database_.patientFile, records_.patient);
    if (r == 0) {
      added = true;
      break;
    }
    if (r != kDuplicateKey || retry == kPatientNumberRetries) break;
    // Another program took the number: read the highest again, and never go
    // back to a number already refused.
    int64_t again = nextPatientNumber();
    n = again > n ? again : n + 1;
  }
  if (!added) {
    ++incomplete_;
    reset();
    return;
  }
  ++added_;
  const int32_t number = static_cast<int32_t>(n);

  schema::setNumber(records_.condition, cd::kPatientNumber, number);
  schema::setNumber(records_.patientCase, pc::kPatientNumber, number);
  schema::setNumber(records_.condition, cd::kCaseNumber, 1);
  schema::setNumber(records_.patientCase, pc::kCaseNumber, 1);
  if (store_->addRecord(database_.caseFile, records_.patientCase) != 0 ||
      store_->addRecord(database_.conditionFile, records_.condition) != 0) {
    ++incomplete_;
    reset();
    return;
  }

  bool complete = true;
  schema::setText(records_.alert, al::kText,
                  alertText(lastName, schema::getText(records_.patient, p::kFirstName), number));
  if (store_->addRecord(database_.alertFile, records_.alert) != 0) complete = false;

  if (!records_.formName.empty()) {
    schema::setText(records_.edocument, ed::kFormName, records_.formName);
  }
  const uint16_t caseNumber =
      static_cast<uint16_t>(schema::getNumber(records_.patientCase, pc::kCaseNumber));
  if (!attachDocument(env_, store_, database_, &records_, number, caseNumber,
                      storeDocuments_)) {
    complete = false;
  }
  if (!complete) ++incomplete_;
  reset();
}

}  // namespace import
}  // namespace tvn
