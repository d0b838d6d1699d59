/*
 * Gathers one patient at a time in records_ and writes it out through the store. map() fills the
 * record images, commit() looks for suspects, adds the Patient record under a new number and
 * leaves the other parts to addParts(), and reset() prepares the images for the next patient.
 * completePatient() enters at addParts() for a patient whose Patient record is there already.
 * reset() touches records_ only, so the counters, the earlier patients and the document names last
 * for the whole run.
 */
#include "import/patient_importer.h"

#include <cstdint>
#include <cstring>

#include "import/attach.h"
#include "import/damage.h"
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
  // An empty first name leaves two spaces before ID#.
  return lastName + ", " + firstName + " ID# " + std::to_string(patientNumber) +
         " imported via intake form";
}

PatientImporter::PatientImporter(const ImportDatabase& database, platform::Env* env,
                                 platform::Desktop* desktop, RecordStore* store)
    : database_(database), env_(env), desktop_(desktop), store_(store) {
  // The fixed values must be in place before the first map(), since commit() does not fill them
  // in.
  reset();
}

void PatientImporter::reset() {
  records_.clear();
  // The dates are those of the day gathering starts, as reset() runs before a patient's fields
  // arrive and not at its commit.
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

// Hands the error back unchanged, so that a store call can be wrapped in place.
isam::ErrorNumber PatientImporter::noteDamage(isam::ErrorNumber error, const char* fileSet) {
  if (damagedFileSet_.empty() && meansDamage(error)) damagedFileSet_ = fileSet;
  return error;
}

int64_t PatientImporter::nextPatientNumber() {
  uint8_t last[schema::kPatientLength] = {};
  // A failed read also gives 1; if that number is taken, the add is refused and commit() moves on.
  if (noteDamage(store_->lastKey(database_.patientIdKey, last), "Patient") != 0) return 1;
  return schema::getNumber(last, p::kNumber) + 1;
}

void PatientImporter::commit() {
  // Cleared before the last name is tested, so a commit that stores nothing does not leave the
  // previous patient's outcome standing.
  last_ = CommitOutcome();
  lastSuspects_.clear();
  const std::string lastName = schema::getText(records_.patient, p::kLastName);
  if (lastName.empty()) {
    reset();
    return;
  }
  // Searched before the add, so that the patient's own new record cannot be among the matches.
  const std::vector<Suspect> suspects =
      findSuspects(store_, database_.patientFile, records_.patient, earlier_);

  // The Patient record, under the next free number.
  int64_t n = nextPatientNumber();
  bool added = false;
  // n is 64 bits wide, so a number past INT32_MAX ends the loop with added still false instead of
  // wrapping.
  for (int retry = 0; n <= INT32_MAX; ++retry) {
    schema::setNumber(records_.patient, p::kNumber, n);
    isam::ErrorNumber r =
        noteDamage(store_->addRecord(database_.patientFile, records_.patient), "Patient");
    if (r == 0) {
      added = true;
      break;
    }
    // Any error but a duplicate key ends the attempts at once. Retry 0 to 100 makes 101 adds at
    // most.
    if (r != isam::error::kDuplicateKey || retry == kPatientNumberRetries) break;
    // Another program took the number: read the highest again, and never go
    // back to a number already refused.
    int64_t again = nextPatientNumber();
    // If 5 was refused and the new reading gives 9, 9 is tried; if it gives 5 or less, 6 is tried.
    n = again > n ? again : n + 1;
  }
  if (!added) {
    ++incomplete_;
    reset();
    return;
  }
  ++added_;
  const int32_t number = static_cast<int32_t>(n);
  last_.patientAdded = true;
  last_.number = number;
  // Taken after the number is set and before reset() clears the record; later patients of this run
  // are compared with it.
  earlier_.push_back(identityOf(records_.patient));
  lastSuspects_ = suspects;
  // Counts patients, not matches: one patient with two suspects adds 1.
  if (!suspects.empty()) ++suspected_;
  if (patientAdded_) patientAdded_(number);
  last_.missing = addParts(number, kAllParts, false, suspects);
  if (last_.missing != 0) ++incomplete_;
  reset();
}

unsigned PatientImporter::completePatient(int32_t number, unsigned missing) {
  // The duplicate alerts were the first run's to add; a completion adds the
  // import's own alert only.
  const unsigned still = addParts(number, missing, true, {});
  reset();
  return still;
}

unsigned PatientImporter::addParts(int32_t number, unsigned parts, bool presentIsStored,
                                   const std::vector<Suspect>& suspects) {
  const std::string lastName = schema::getText(records_.patient, p::kLastName);
  auto added = [&](int16_t file, uint8_t* record, const char* fileSet) {
    const isam::ErrorNumber e = noteDamage(store_->addRecord(file, record), fileSet);
    // When completing, a duplicate key shows that an earlier run stored the record; in a first
    // commit it is a failure.
    return e == 0 || (presentIsStored && e == isam::error::kDuplicateKey);
  };
  // Set even when neither part is asked for, because the document step below reads the case number
  // from the case record.
  schema::setNumber(records_.condition, cd::kPatientNumber, number);
  schema::setNumber(records_.patientCase, pc::kPatientNumber, number);
  schema::setNumber(records_.condition, cd::kCaseNumber, 1);
  schema::setNumber(records_.patientCase, pc::kCaseNumber, 1);
  if ((parts & kPartCase) != 0 &&
      !added(database_.caseFile, records_.patientCase, "PatientCase")) {
    // Returns this part and those after it: from 15, a failed case leaves 15 and a failed
    // condition 14.
    return parts;
  }
  parts &= ~unsigned{kPartCase};
  if ((parts & kPartCondition) != 0 &&
      !added(database_.conditionFile, records_.condition, "Condition")) {
    return parts;
  }
  parts &= ~unsigned{kPartCondition};

  if ((parts & kPartAlert) != 0) {
    const std::string firstName = schema::getText(records_.patient, p::kFirstName);
    schema::setText(records_.alert, al::kText, alertText(lastName, firstName, number));
    // A failed alert does not stop the document. The alert bit is cleared only when this alert and
    // every further one were stored.
    bool stored = added(database_.alertFile, records_.alert, "Alert");
    // One further alert per suspected duplicate, built like the import's own.
    for (const Suspect& s : suspects) {
      uint8_t alert[schema::kAlertLength];
      std::memcpy(alert, records_.alert, sizeof alert);
      schema::setText(alert, al::kText, duplicateAlertText(lastName, firstName, number, s));
      if (!added(database_.alertFile, alert, "Alert")) stored = false;
    }
    if (stored) parts &= ~unsigned{kPartAlert};
  }
  if ((parts & kPartDocument) != 0) {
    if (!records_.formName.empty()) {
      schema::setText(records_.edocument, ed::kFormName, records_.formName);
    }
    const uint16_t caseNumber =
        static_cast<uint16_t>(schema::getNumber(records_.patientCase, pc::kCaseNumber));
    if (attachDocument(env_, desktop_, store_, database_, &records_, number, caseNumber,
                       storeDocuments_, &names_)) {
      parts &= ~unsigned{kPartDocument};
    }
  }
  return parts;
}

}  // namespace import
}  // namespace tvn
