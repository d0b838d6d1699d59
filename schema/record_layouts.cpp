/*
 * Collects the field descriptors of the five record types into tables, wraps each table in a
 * layout with its name and length, and reads or writes single fields of a raw record image. A
 * caller finds a layout by file set name, walks its fields, and passes each one with the record's
 * bytes to the number or text accessors. The accessors trust the descriptor and check neither the
 * buffer's size nor that the field's type suits the call.
 */
#include "schema/record_layouts.h"

#include <cstring>

#include "platform/byte_order.h"

namespace tvn {
namespace schema {
namespace {

// Entries are in ascending offset order, here and in the tables below. A field left out can still
// be accessed through its own constant, but code that walks the layout won't see it.
const RecordField kPatientFields[] = {
    patient::kNumber,       patient::kAmrId,        patient::kBirthDate,
    patient::kSsn,          patient::kFormDate,     patient::kMaritalStatus,
    patient::kUserDefined,  patient::kLastName,     patient::kFirstName,
    patient::kNameKeyPart3, patient::kAddress,      patient::kCity,
    patient::kState,        patient::kZip,          patient::kHomePhone,
    patient::kWorkPhone,    patient::kCellPhone,    patient::kEmail,
    patient::kSpouseName,   patient::kEmergencyContact,
};

const RecordField kPatientCaseFields[] = {
    patient_case::kPatientNumber, patient_case::kGuarantor,
    patient_case::kCaseNumber, patient_case::kOccupation,
};

const RecordField kConditionFields[] = {
    condition::kPatientNumber, condition::kInjuryDate,
    condition::kCaseNumber,    condition::kConditionNumber,
    condition::kFixed1,        condition::kFixed2,
    condition::kFixed3,        condition::kAutoAccident,
    condition::kEmploymentRelated, condition::kSameCondition,
};

const RecordField kAlertFields[] = {
    alert::kAlertDate, alert::kSecondDate, alert::kPatientNumber,
    alert::kActiveKey, alert::kPatientKeyPart2, alert::kFixed,
    alert::kAlertType, alert::kText,
};

const RecordField kEDocumentFields[] = {
    edocument::kDocumentNumber, edocument::kPatientNumber,
    edocument::kKind,           edocument::kFolderNumber,
    edocument::kCaseNumber,     edocument::kSource,
    edocument::kDescription,    edocument::kStoredName,
    edocument::kFormName,       edocument::kSource2,
    edocument::kPending,        edocument::kDocumentDate,
    edocument::kDateKeyPart2,
};

// N is deduced from the array, so fieldCount follows when a table gains or loses an entry. The
// layout keeps a pointer to the table, which must therefore have static lifetime.
template <size_t N>
constexpr RecordLayout layout(const char* name, uint16_t length,
                              const RecordField (&fields)[N]) {
  return RecordLayout{name, length, fields, N};
}

}  // namespace

const RecordLayout kPatientLayout = layout("Patient", kPatientLength, kPatientFields);
const RecordLayout kPatientCaseLayout =
    layout("PatientCase", kPatientCaseLength, kPatientCaseFields);
const RecordLayout kConditionLayout =
    layout("Condition", kConditionLength, kConditionFields);
const RecordLayout kAlertLayout = layout("Alert", kAlertLength, kAlertFields);
const RecordLayout kEDocumentLayout =
    layout("EDocument", kEDocumentLength, kEDocumentFields);

// The size is fixed at 5: with fewer entries the rest would be null, and findLayout dereferences
// each one.
const RecordLayout* const kRecordLayouts[5] = {
    &kPatientLayout, &kPatientCaseLayout, &kConditionLayout, &kAlertLayout,
    &kEDocumentLayout,
};

const RecordLayout* findLayout(const std::string& fileSet) {
  for (const RecordLayout* l : kRecordLayouts) {
    const char* n = l->fileSet;
    // Equal lengths keep both indexes below in range and stop "Patient" from matching
    // "PatientCase".
    if (std::strlen(n) != fileSet.size()) continue;
    bool same = true;
    for (size_t i = 0; i < fileSet.size() && same; ++i) {
      char a = n[i], b = fileSet[i];
      if (a >= 'A' && a <= 'Z') a = static_cast<char>(a + 32);
      if (b >= 'A' && b <= 'Z') b = static_cast<char>(b + 32);
      same = a == b;
    }
    if (same) return l;
  }
  return nullptr;
}

int64_t getNumber(const uint8_t* record, const RecordField& field) {
  const uint64_t v = getLe(record + field.offset, field.width);
  switch (field.type) {
    // The casts restore the sign: bytes FF FF give 65535 from getLe, which becomes -1 for kInt16
    // but stays 65535 for kUint16.
    case FieldType::kInt16:
      return static_cast<int16_t>(static_cast<uint16_t>(v));
    case FieldType::kInt32:
      return static_cast<int32_t>(static_cast<uint32_t>(v));
    default:
      return static_cast<int64_t>(v);
  }
}

void setNumber(uint8_t* record, const RecordField& field, int64_t value) {
  putLe(record + field.offset, field.width, static_cast<uint64_t>(value));
}

std::string getText(const uint8_t* record, const RecordField& field) {
  const char* p = reinterpret_cast<const char*>(record + field.offset);
  size_t n = 0;
  while (n < field.width && p[n] != '\0') ++n;
  return std::string(p, n);
}

void setText(uint8_t* record, const RecordField& field, const std::string& value) {
  size_t n = 0;
  while (n < value.size() && value[n] != '\0') ++n;
  // Keeps one byte for the terminator: "Ohio" in a field of width 3 is stored as "Oh" and a zero.
  if (n > static_cast<size_t>(field.width) - 1) n = field.width - 1;
  uint8_t* p = record + field.offset;
  std::memcpy(p, value.data(), n);
  // Clears at least one byte, and also removes what a longer earlier value left behind.
  std::memset(p + n, 0, field.width - n);
}

}  // namespace schema
}  // namespace tvn
