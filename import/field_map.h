// Form field mapping: one "FieldValue" of an export file, with the field
// name in force, is converted and stored into the record images of the
// patient being gathered (schema/record_layouts.h), or kept as the
// patient's form document. Nothing here touches the database.

#ifndef TVN_IMPORT_FIELD_MAP_H_
#define TVN_IMPORT_FIELD_MAP_H_

#include <cstdint>
#include <string>

#include "schema/record_layouts.h"

namespace tvn {
namespace import {

// The per-patient state: five record images of exactly the record lengths,
// the filled-in form document (FDF text) and the file name of the form it
// refers to. All text is in the ANSI code page.
struct PatientRecords {
  uint8_t patient[schema::kPatientLength];
  uint8_t patientCase[schema::kPatientCaseLength];
  uint8_t condition[schema::kConditionLength];
  uint8_t alert[schema::kAlertLength];
  uint8_t edocument[schema::kEDocumentLength];
  std::string formText;
  std::string formName;

  PatientRecords() { clear(); }
  // Zero-fills every image and empties both strings.
  void clear();
};

enum class Conversion : uint8_t {
  kText,      // the copy rule
  kDate,      // month/day/year to a day number, 0 when not a date
  kDigits,    // the decimal digits as an unsigned number, clamped
  kMarital,   // marital status code
  kYesNo,     // 1 for "Yes" in any letter case, else 0
  kAppend,    // appended to the field's current text
  kForm,      // the form document (formText, formName)
  kIgnored,   // a known name whose value is not kept
};

enum class RecordImage : uint8_t { kPatient, kPatientCase, kCondition, kNone };

struct FieldMapping {
  const char* name;  // compared ignoring ASCII letter case
  Conversion conversion;
  RecordImage image;
  const schema::RecordField* field;  // null for kForm and kIgnored
};

// The intake form's field names, in the order they are looked up.
extern const FieldMapping kFieldMappings[];
extern const size_t kFieldMappingCount;

// The first mapping whose name equals `name` ignoring ASCII case; null when
// there is none.
const FieldMapping* findMapping(const std::string& name);

// The conversions, exposed for tests and the admin tool.
//
// A date is read as month/day/year from at most the first 11 characters of
// the value (positions 0 to n, n = min(length, 10)): each part runs to the
// next "/" (the year to position n), is read as a C decimal integer (leading
// white space, optional sign, digits), and a month outside 1..12 or a day
// outside the month (29 February only in leap years) gives 0. So
// "06/15/2010 08:30 AM" is a date and "2010-06-15" is not.
uint32_t parseDate(const std::string& value);
// The value's decimal digits, in order, as a number; above 4294967295 it is
// 4294967295; no digits give 0.
uint32_t parseDigits(const std::string& value);
// S 0 (SE 4), M 1, W 2, D 3, anything else 5, by the first one or two
// characters in upper case.
int16_t maritalCode(const std::string& value);
bool isYes(const std::string& value);
// The form document rule: the form text becomes `value`; when it mentions
// "general_patient_form.pdf", that becomes the form name and the web address
// in front of it (from the first "http" to the first ".pdf", taken with a
// clamping substring) is replaced throughout by the bare name.
void applyFormDocument(PatientRecords* records, const std::string& value);

// Maps one value. Unknown names, "Same_Condition_When" and the empty name
// have no effect.
void mapField(PatientRecords* records, const std::string& name,
              const std::string& value);

}  // namespace import
}  // namespace tvn

#endif  // TVN_IMPORT_FIELD_MAP_H_
