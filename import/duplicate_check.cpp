/*
 * Finds patients who may be the same person as a new one and words the alert about them. Index
 * lookups only fetch candidates; each candidate, like each identity the caller passes in as
 * earlier, is then judged by the same pairwise comparison. The outcome is a set of reason bits,
 * which is merged per patient number and later turned into text.
 */
#include "import/duplicate_check.h"

#include <cstring>
#include <map>

#include "schema/file_defs.h"
#include "schema/record_layouts.h"

namespace tvn {
namespace import {

namespace p = schema::patient;

namespace {

// A text as the keys fold it (upper-cased a-z).
std::string folded(std::string s) {
  // Other bytes, such as accented letters, stay as they are and must match exactly.
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return s;
}

// One lookup: the index, how many leading segments of it, and which
// fields of the new patient feed it (copied into the search record).
struct Lookup {
  const char* index;
  int segments;
  const schema::RecordField* fields[2];
};

}  // namespace

PatientIdentity identityOf(const uint8_t* r) {
  PatientIdentity id;
  id.number = static_cast<int32_t>(schema::getNumber(r, p::kNumber));
  id.lastName = schema::getText(r, p::kLastName);
  id.firstName = schema::getText(r, p::kFirstName);
  id.email = schema::getText(r, p::kEmail);
  id.birthDate = static_cast<uint32_t>(schema::getNumber(r, p::kBirthDate));
  id.ssn = static_cast<uint32_t>(schema::getNumber(r, p::kSsn));
  return id;
}

unsigned duplicateReasons(const PatientIdentity& a, const PatientIdentity& b) {
  unsigned reasons = 0;
  // Zero or empty means not known and never matches, or patients lacking a value would all suspect
  // each other. Only the first name may be empty: two empty ones count as equal.
  if (a.birthDate != 0 && a.birthDate == b.birthDate && !a.lastName.empty() &&
      folded(a.lastName) == folded(b.lastName) && folded(a.firstName) == folded(b.firstName)) {
    reasons |= kSameNameAndBirthDate;
  }
  if (a.ssn != 0 && a.ssn == b.ssn) reasons |= kSameSsn;
  if (!a.email.empty() && folded(a.email) == folded(b.email)) reasons |= kSameEmail;
  return reasons;
}

std::vector<Suspect> findSuspects(RecordStore* store, int16_t patientFile,
                                  const uint8_t* patient,
                                  const std::vector<PatientIdentity>& earlier) {
  const PatientIdentity me = identityOf(patient);
  std::map<int32_t, Suspect> found;
  auto consider = [&](const PatientIdentity& other) {
    const unsigned reasons = duplicateReasons(me, other);
    if (reasons == 0) return;
    // A number met again, through another index or in earlier, keeps one entry: the reasons add up
    // and the last identity met replaces the one before.
    Suspect& s = found[other.number];
    s.existing = other;
    s.reasons |= reasons;
  };
  const Lookup lookups[] = {
      {"PatientLNameKey", 2, {&p::kLastName, &p::kFirstName}},
      {"PatientSocSecKey", 1, {&p::kSsn, nullptr}},
      {"PatientHomeEmailKey", 1, {&p::kEmail, nullptr}},
  };
  // Runs parallel to lookups: entry i is the reason that lookup i can find, so keep both in the
  // same order.
  const unsigned wanted[] = {kSameNameAndBirthDate, kSameSsn, kSameEmail};
  // Compared with itself, a patient matches on exactly the fields that are filled in. One with
  // only a social security number gets kSameSsn alone, so just the second lookup runs.
  const unsigned possible = duplicateReasons(me, me);  // what this patient can match by
  for (int i = 0; i < 3; ++i) {
    if ((possible & wanted[i]) == 0) continue;
    const Lookup& l = lookups[i];
    uint8_t fields[schema::kPatientLength] = {};
    for (const schema::RecordField* f : l.fields) {
      if (f) std::memcpy(fields + f->offset, patient + f->offset, f->width);
    }
    // An index's key number follows its file's number: with patientFile 10 and index position 2 it
    // is 13.
    const int16_t keyno = static_cast<int16_t>(
        patientFile + 1 + schema::indexByName(schema::kPatientSet, l.index));
    uint8_t target[isam::kLongestKey];
    int significant = 0;
    // A key that cannot be built drops this lookup only; the others still run.
    if (store->targetKey(keyno, fields, l.segments, -1, target, &significant) != 0) continue;
    store->findRecords(keyno, target, significant, schema::kPatientLength,
                       [&](const uint8_t* record, uint64_t) {
                         // The name index ignores the birth date, so namesakes born on other days
                         // arrive here and are dropped by the comparison.
                         consider(identityOf(record));
                         return true;
                       });
  }
  for (const PatientIdentity& e : earlier) consider(e);
  // The map hands the suspects over in ascending patient number.
  std::vector<Suspect> out;
  for (auto& entry : found) out.push_back(entry.second);
  return out;
}

std::vector<std::string> reasonWords(unsigned reasons) {
  std::vector<std::string> out;
  if (reasons & kSameNameAndBirthDate) out.push_back("same name and birth date");
  if (reasons & kSameSsn) out.push_back("same social security number");
  if (reasons & kSameEmail) out.push_back("same e-mail address");
  return out;
}

std::string duplicateAlertText(const std::string& lastName, const std::string& firstName,
                               int32_t number, const Suspect& suspect) {
  std::string reasons;
  for (const std::string& w : reasonWords(suspect.reasons)) {
    if (!reasons.empty()) reasons += ", ";
    reasons += w;
  }
  return "Possible duplicate: " + lastName + ", " + firstName + " ID# " +
         std::to_string(number) + " and ID# " + std::to_string(suspect.existing.number) + " (" +
         reasons + ")";
}

}  // namespace import
}  // namespace tvn
