/*
 * Converts one form value at a time and writes it into the zeroed record images of the patient
 * being gathered. mapField finds the row for the name in kFieldMappings, imageOf picks the target
 * buffer, and the row's conversion decides how the value is read before schema::setText or
 * schema::setNumber stores it. The form document takes another path: applyFormDocument fills the
 * two strings instead of an image. State between calls lives only in the caller's PatientRecords.
 * A later value replaces an earlier one, except for the appending conversion, whose result depends
 * on call order.
 */
#include "import/field_map.h"

#include <cstring>

#include "schema/day_number.h"

namespace tvn {
namespace import {

namespace p = schema::patient;
namespace pc = schema::patient_case;
namespace cd = schema::condition;

void PatientRecords::clear() {
  // The members are arrays, so sizeof gives the full record length; with pointers it would clear
  // only a few bytes.
  std::memset(patient, 0, sizeof patient);
  std::memset(patientCase, 0, sizeof patientCase);
  std::memset(condition, 0, sizeof condition);
  std::memset(alert, 0, sizeof alert);
  std::memset(edocument, 0, sizeof edocument);
  formText.clear();
  formName.clear();
}

// The search takes the first matching row. A row with RecordImage::kNone and a null field may use
// only kForm or kIgnored, because the other conversions dereference the field in mapField.
// Emergency_Contact and Emergency_Contact_Phone share one field on purpose: the first sets it, the
// second adds to it.
const FieldMapping kFieldMappings[] = {
    {"Patient_FirstName", Conversion::kText, RecordImage::kPatient, &p::kFirstName},
    {"Patient_LastName", Conversion::kText, RecordImage::kPatient, &p::kLastName},
    {"Form_Date", Conversion::kDate, RecordImage::kPatient, &p::kFormDate},
    {"Patient_Email", Conversion::kText, RecordImage::kPatient, &p::kEmail},
    {"Patient_Address", Conversion::kText, RecordImage::kPatient, &p::kAddress},
    {"Patient_City", Conversion::kText, RecordImage::kPatient, &p::kCity},
    {"Patient_State", Conversion::kText, RecordImage::kPatient, &p::kState},
    {"Patient_Zip", Conversion::kText, RecordImage::kPatient, &p::kZip},
    {"Patient_HomePhone", Conversion::kText, RecordImage::kPatient, &p::kHomePhone},
    {"Patient_WorkPhone", Conversion::kText, RecordImage::kPatient, &p::kWorkPhone},
    {"Patient_BirthDate", Conversion::kDate, RecordImage::kPatient, &p::kBirthDate},
    {"Patient_SSN", Conversion::kDigits, RecordImage::kPatient, &p::kSsn},
    {"Patient_Occupation", Conversion::kText, RecordImage::kPatientCase, &pc::kOccupation},
    {"Patient_MaritalStatus", Conversion::kMarital, RecordImage::kPatient, &p::kMaritalStatus},
    {"Spouses_Name", Conversion::kText, RecordImage::kPatient, &p::kSpouseName},
    {"Emergency_Contact", Conversion::kText, RecordImage::kPatient, &p::kEmergencyContact},
    {"Emergency_Contact_Phone", Conversion::kAppend, RecordImage::kPatient,
     &p::kEmergencyContact},
    {"Patient_CondAuto", Conversion::kYesNo, RecordImage::kCondition, &cd::kAutoAccident},
    {"Patient_CondEmployment", Conversion::kYesNo, RecordImage::kCondition,
     &cd::kEmploymentRelated},
    {"Patient_InjuryDate", Conversion::kDate, RecordImage::kCondition, &cd::kInjuryDate},
    {"Same_Condition", Conversion::kYesNo, RecordImage::kCondition, &cd::kSameCondition},
    {"zelvora_fdf", Conversion::kForm, RecordImage::kNone, nullptr},
    // The form asks when the same condition occurred; the database has no
    // field for it.
    {"Same_Condition_When", Conversion::kIgnored, RecordImage::kNone, nullptr},
};
const size_t kFieldMappingCount = sizeof kFieldMappings / sizeof kFieldMappings[0];

namespace {

// Folds only a-z, whatever the locale, so accented ANSI bytes stay as they are.
char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; }

bool equalsIgnoreCase(const std::string& a, const char* b) {
  size_t n = std::strlen(b);
  // Equal length is required, so "Same_Condition" does not match the longer "Same_Condition_When".
  if (a.size() != n) return false;
  for (size_t i = 0; i < n; ++i) {
    if (upper(a[i]) != upper(b[i])) return false;
  }
  return true;
}

bool isCSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// atoi over [begin, end): white space, sign, digits; saturates at the
// int32 limits instead of overflowing.
int32_t readInt(const char* begin, const char* end) {
  const char* s = begin;
  while (s < end && isCSpace(*s)) ++s;
  bool negative = false;
  if (s < end && (*s == '+' || *s == '-')) {
    negative = *s == '-';
    ++s;
  }
  int64_t v = 0;
  for (; s < end && *s >= '0' && *s <= '9'; ++s) {
    // Accumulation stops once v reaches 2^31, so v stays below 21474836480 and cannot overflow 64
    // bits. "99999999999" stops at 9999999999 and is clamped below to 2147483647. Later digits are
    // still consumed.
    if (v < 0x80000000LL) v = v * 10 + (*s - '0');
  }
  if (negative) v = -v;
  if (v > 0x7FFFFFFFLL) v = 0x7FFFFFFFLL;
  if (v < -0x80000000LL) v = -0x80000000LL;
  return static_cast<int32_t>(v);
}

// 2000 is a leap year and 1900 is not. Year 0, which a missing year part gives, counts as one too.
bool leapYear(int32_t y) { return y % 4 == 0 && (y % 400 == 0 || y % 100 != 0); }

// The pointer leads into the caller's record, so writes through it change that record; kNone gives
// null.
uint8_t* imageOf(PatientRecords* r, RecordImage image) {
  switch (image) {
    case RecordImage::kPatient: return r->patient;
    case RecordImage::kPatientCase: return r->patientCase;
    case RecordImage::kCondition: return r->condition;
    case RecordImage::kNone: break;
  }
  return nullptr;
}

}  // namespace

const FieldMapping* findMapping(const std::string& name) {
  for (size_t i = 0; i < kFieldMappingCount; ++i) {
    if (equalsIgnoreCase(name, kFieldMappings[i].name)) return &kFieldMappings[i];
  }
  return nullptr;
}

uint32_t parseDate(const std::string& value) {
  std::string text = value.substr(0, 19);
  if (text.empty()) return 0;
  size_t n = text.size() < 10 ? text.size() : 10;
  // Positions 0 to n; position n exists only when the text is longer.
  size_t window = text.size() > n ? n + 1 : n;
  const char* s = text.data();
  const char* end = s + window;
  const char* slash1 = static_cast<const char*>(std::memchr(s, '/', window));
  // A missing slash makes the parts after it empty ranges at end, which read as 0. "6" therefore
  // fails on day 0, while "6/15" passes with year 0.
  const char* monthEnd = slash1 ? slash1 : end;
  const char* dayBegin = slash1 ? slash1 + 1 : end;
  const char* slash2 = static_cast<const char*>(
      std::memchr(dayBegin, '/', static_cast<size_t>(end - dayBegin)));
  const char* dayEnd = slash2 ? slash2 : end;
  const char* yearBegin = slash2 ? slash2 + 1 : end;

  int32_t month = readInt(s, monthEnd);
  int32_t day = readInt(dayBegin, dayEnd);
  int32_t year = readInt(yearBegin, end);
  static const int32_t kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month must be checked before it indexes kDays. "2010-06-15" has no slash, reads as month
  // 2010 and is refused here.
  if (month < 1 || month > 12 || day < 1) return 0;
  int32_t limit = kDays[month - 1] + (month == 2 && leapYear(year) ? 1 : 0);
  if (day > limit) return 0;
  return schema::dayNumber(static_cast<int16_t>(month), static_cast<int16_t>(day),
                           static_cast<int16_t>(year));
}

uint32_t parseDigits(const std::string& value) {
  uint64_t v = 0;
  for (char c : value) {
    // Separators are skipped, so "123-45-6789" gives 123456789.
    if (c < '0' || c > '9') continue;
    v = v * 10 + static_cast<uint64_t>(c - '0');
    // Checking after each digit keeps v under 42949672960, so the 64-bit product cannot wrap
    // however long the value is.
    if (v > 0xFFFFFFFFull) return 0xFFFFFFFFu;
  }
  return static_cast<uint32_t>(v);
}

int16_t maritalCode(const std::string& value) {
  if (value.empty()) return 5;
  switch (upper(value[0])) {
    // The second letter separates "Separated" (4) from "Single" (0); a lone "S" counts as single.
    case 'S': return value.size() > 1 && upper(value[1]) == 'E' ? 4 : 0;
    case 'M': return 1;
    case 'W': return 2;
    case 'D': return 3;
    default: return 5;
  }
}

bool isYes(const std::string& value) { return equalsIgnoreCase(value, "Yes"); }

void applyFormDocument(PatientRecords* records, const std::string& value) {
  static const char kFormFile[] = "general_patient_form.pdf";
  records->formText = value;
  // Without the form's name the text is still replaced, but formName keeps what it held before.
  if (value.find(kFormFile) == std::string::npos) return;
  records->formName = kFormFile;
  // A substring that clamps its arguments: start below 0 is 0, a negative
  // length is 0, a length past the end stops at the end.
  long long s = value.find("http") == std::string::npos
                    ? -1
                    : static_cast<long long>(value.find("http"));
  long long e = value.find(".pdf") == std::string::npos
                    ? -1
                    : static_cast<long long>(value.find(".pdf"));
  // Without "http" there is no web address to make local. Taken literally,
  // the clamped start (0) with a length counted from -1 would cut the piece
  // from the beginning of the document to one byte past ".pdf" and replace
  // it, destroying the form's header; such a document is kept as it is.
  if (s < 0) return;
  long long start = s;
  // The 4 takes in ".pdf" itself. With ".pdf" at 1 and "http" at 6 the length is -1, which becomes
  // 0 and leaves the text unchanged.
  long long length = e - s + 4;
  if (length < 0) length = 0;
  std::string piece = value.substr(static_cast<size_t>(start), static_cast<size_t>(length));
  // An empty piece would match at the same position forever in the loop below.
  if (piece.empty()) return;
  std::string& text = records->formText;
  std::string out;
  size_t from = 0;
  // The search resumes behind each match in the old text, so an inserted name is never scanned
  // again.
  for (size_t at; (at = text.find(piece, from)) != std::string::npos; from = at + piece.size()) {
    out.append(text, from, at - from);
    out += kFormFile;
  }
  out.append(text, from, std::string::npos);
  text.swap(out);
}

void mapField(PatientRecords* records, const std::string& name,
              const std::string& value) {
  const FieldMapping* m = findMapping(name);
  if (m == nullptr) return;
  // Null for kForm and kIgnored, whose cases below use neither image nor field.
  uint8_t* image = imageOf(records, m->image);
  switch (m->conversion) {
    case Conversion::kText:
      schema::setText(image, *m->field, value);
      break;
    case Conversion::kDate:
      // A value that is no date stores 0, even over a good date mapped earlier.
      schema::setNumber(image, *m->field, parseDate(value));
      break;
    case Conversion::kDigits:
      schema::setNumber(image, *m->field, parseDigits(value));
      break;
    case Conversion::kMarital:
      schema::setNumber(image, *m->field, maritalCode(value));
      break;
    case Conversion::kYesNo:
      schema::setNumber(image, *m->field, isYes(value) ? 1 : 0);
      break;
    case Conversion::kAppend:
      // No separator is put between the old text and the new value, and a later Emergency_Contact
      // overwrites both.
      schema::setText(image, *m->field, schema::getText(image, *m->field) + value);
      break;
    case Conversion::kForm:
      applyFormDocument(records, value);
      break;
    case Conversion::kIgnored:
      break;
  }
}

}  // namespace import
}  // namespace tvn
