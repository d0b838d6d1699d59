// The five TALVORN records as the import writes them and the admin tool
// reads them: one table of named fields per record.
//
// Conventions of all five records:
//   - integers little-endian; int16/uint16/int32/uint32/byte as named;
//   - a day number is a uint32 (schema/day_number.h), 0 = no date;
//   - a text field of width w holds at most w - 1 bytes of ANSI code page
//     text and a terminating zero; the bytes after it are zero;
//   - bytes named by no field are zero in every record the import writes;
//   - the first four bytes are always zero: the engine refuses records that
//     start with 0xFF or 0xFE 0xFE (deleted slots and engine resources).
//
// Each record's fields are the constexpr table below (name, offset, width,
// type), one namespace per record; a comment on an entry gives the index
// whose key the field feeds, the value the import always writes, or
// "(not written)" for a field the import leaves zero.
//
// DO NOT CHANGE the offsets, widths or record lengths: they are the layout
// of the shared database files and the index definitions depend on them.

#ifndef TVN_SCHEMA_RECORD_LAYOUTS_H_
#define TVN_SCHEMA_RECORD_LAYOUTS_H_

#include <cstddef>
#include <cstdint>
#include <string>

namespace tvn {
namespace schema {

enum class FieldType : uint8_t {
  kInt16,
  kUint16,
  kInt32,
  kUint32,
  kByte,
  kDay,   // uint32 day number
  kText,  // zero-terminated, width - 1 characters at most
};

struct RecordField {
  const char* name;
  uint16_t offset;
  uint16_t width;
  FieldType type;
};

struct RecordLayout {
  const char* fileSet;  // the file set's name ("Patient", ...)
  uint16_t length;      // the record length
  const RecordField* fields;
  size_t fieldCount;
};

constexpr uint16_t kPatientLength = 896;
constexpr uint16_t kPatientCaseLength = 768;
constexpr uint16_t kConditionLength = 640;
constexpr uint16_t kAlertLength = 256;
constexpr uint16_t kEDocumentLength = 512;

namespace patient {
constexpr RecordField kNumber{"number", 4, 4, FieldType::kInt32};  // PatientIDKey
constexpr RecordField kAmrId{"amrId", 32, 4, FieldType::kUint32};  // PatientAMRIDKey (not written)
constexpr RecordField kBirthDate{"birthDate", 36, 4, FieldType::kDay};  // PatientDOBKey
constexpr RecordField kSsn{"ssn", 40, 4, FieldType::kUint32};  // PatientSocSecKey
constexpr RecordField kFormDate{"formDate", 44, 4, FieldType::kDay};
// 0 S, 1 M, 2 W, 3 D, 4 Se, 5 other
constexpr RecordField kMaritalStatus{"maritalStatus", 78, 2, FieldType::kInt16};
// PatientUserDefKey (not written)
constexpr RecordField kUserDefined{"userDefined", 84, 12, FieldType::kText};
constexpr RecordField kLastName{"lastName", 96, 26, FieldType::kText};
constexpr RecordField kFirstName{"firstName", 122, 16, FieldType::kText};
constexpr RecordField kNameKeyPart3{"nameKeyPart3", 138, 2, FieldType::kText};  // (not written)
constexpr RecordField kAddress{"address", 162, 36, FieldType::kText};
constexpr RecordField kCity{"city", 234, 21, FieldType::kText};
constexpr RecordField kState{"state", 255, 3, FieldType::kText};
constexpr RecordField kZip{"zip", 258, 11, FieldType::kText};
constexpr RecordField kHomePhone{"homePhone", 398, 13, FieldType::kText};
constexpr RecordField kWorkPhone{"workPhone", 411, 13, FieldType::kText};
// PatientCellKey (not written)
constexpr RecordField kCellPhone{"cellPhone", 430, 13, FieldType::kText};
// PatientHomeEmailKey: its first 62 bytes
constexpr RecordField kEmail{"email", 482, 71, FieldType::kText};
constexpr RecordField kSpouseName{"spouseName", 624, 31, FieldType::kText};
// name and telephone
constexpr RecordField kEmergencyContact{"emergencyContact", 655, 51, FieldType::kText};
}  // namespace patient

namespace patient_case {
constexpr RecordField kPatientNumber{"patientNumber", 4, 4, FieldType::kInt32};
// CaseGuarantorKey (not written)
constexpr RecordField kGuarantor{"guarantor", 36, 4, FieldType::kInt32};
constexpr RecordField kCaseNumber{"caseNumber", 184, 2, FieldType::kUint16};
constexpr RecordField kOccupation{"occupation", 504, 36, FieldType::kText};
}  // namespace patient_case

namespace condition {
constexpr RecordField kPatientNumber{"patientNumber", 4, 4, FieldType::kInt32};
constexpr RecordField kInjuryDate{"injuryDate", 20, 4, FieldType::kDay};
constexpr RecordField kCaseNumber{"caseNumber", 104, 2, FieldType::kUint16};
constexpr RecordField kConditionNumber{"conditionNumber", 106, 2, FieldType::kUint16};
constexpr RecordField kFixed1{"fixed1", 112, 2, FieldType::kInt16};  // -1
constexpr RecordField kFixed2{"fixed2", 114, 2, FieldType::kInt16};  // -1
constexpr RecordField kFixed3{"fixed3", 116, 2, FieldType::kInt16};  // -1
constexpr RecordField kAutoAccident{"autoAccident", 120, 2, FieldType::kInt16};  // 1 yes, 0 no
// 1 yes, 0 no
constexpr RecordField kEmploymentRelated{"employmentRelated", 503, 1, FieldType::kByte};
constexpr RecordField kSameCondition{"sameCondition", 504, 1, FieldType::kByte};  // 1 yes, 0 no
}  // namespace condition

namespace alert {
constexpr RecordField kAlertDate{"alertDate", 4, 4, FieldType::kDay};  // AlertDateKey
constexpr RecordField kSecondDate{"secondDate", 8, 4, FieldType::kDay};  // today + 7
// AlertPatientIDKey (not written)
constexpr RecordField kPatientNumber{"patientNumber", 16, 4, FieldType::kInt32};
// AlertActiveKey (not written)
constexpr RecordField kActiveKey{"activeKey", 20, 4, FieldType::kInt32};
// (not written)
constexpr RecordField kPatientKeyPart2{"patientKeyPart2", 24, 2, FieldType::kUint16};
constexpr RecordField kFixed{"fixed", 32, 1, FieldType::kByte};  // 1
constexpr RecordField kAlertType{"alertType", 36, 21, FieldType::kText};  // AlertTypeKey
constexpr RecordField kText{"text", 57, 199, FieldType::kText};  // to the end of the record
}  // namespace alert

namespace edocument {
// EDocumentIDKey; the serial number the engine gives the record
constexpr RecordField kDocumentNumber{"documentNumber", 4, 4, FieldType::kUint32};
constexpr RecordField kPatientNumber{"patientNumber", 8, 4, FieldType::kInt32};
constexpr RecordField kKind{"kind", 12, 4, FieldType::kInt32};  // 11
// subfolder of EDocuments, 0 = none
constexpr RecordField kFolderNumber{"folderNumber", 16, 4, FieldType::kInt32};
constexpr RecordField kCaseNumber{"caseNumber", 24, 2, FieldType::kUint16};
constexpr RecordField kSource{"source", 31, 21, FieldType::kText};  // "Zelvora"
constexpr RecordField kDescription{"description", 52, 76, FieldType::kText};
// the file name in the folder
constexpr RecordField kStoredName{"storedName", 128, 128, FieldType::kText};
// the form the document refers to
constexpr RecordField kFormName{"formName", 256, 128, FieldType::kText};
constexpr RecordField kSource2{"source2", 384, 70, FieldType::kText};  // "Zelvora"
// EDocumentPendingKey (not written)
constexpr RecordField kPending{"pending", 460, 4, FieldType::kUint32};
// EDocumentDateKey
constexpr RecordField kDocumentDate{"documentDate", 484, 4, FieldType::kDay};
// (not written)
constexpr RecordField kDateKeyPart2{"dateKeyPart2", 488, 4, FieldType::kUint32};
}  // namespace edocument

// The five layouts, in the order the database is opened.
extern const RecordLayout kPatientLayout;
extern const RecordLayout kPatientCaseLayout;
extern const RecordLayout kConditionLayout;
extern const RecordLayout kAlertLayout;
extern const RecordLayout kEDocumentLayout;
extern const RecordLayout* const kRecordLayouts[5];

// The layout of a file set by name, compared ignoring ASCII letter case;
// null when there is none.
const RecordLayout* findLayout(const std::string& fileSet);

// --- access to a record image -------------------------------------------
// `record` must hold at least field.offset + field.width bytes (every
// layout's fields lie inside its record length).

// Integer fields (all types but kText), sign-extended for the signed ones.
int64_t getNumber(const uint8_t* record, const RecordField& field);
// Stores the low field.width bytes of `value` little-endian.
void setNumber(uint8_t* record, const RecordField& field, int64_t value);

// The text up to its terminator (or the whole width when it has none).
std::string getText(const uint8_t* record, const RecordField& field);
// The copy rule: at most width - 1 bytes of `value` (up to its first zero
// byte), then zeros to the end of the field.
void setText(uint8_t* record, const RecordField& field, const std::string& value);

}  // namespace schema
}  // namespace tvn

#endif  // TVN_SCHEMA_RECORD_LAYOUTS_H_
