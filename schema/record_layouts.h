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
// Patient record (896 bytes)
//   offset width type    field
//        4     4 int32   number            PatientIDKey
//       32     4 uint32  amrId             PatientAMRIDKey (not written)
//       36     4 day     birthDate         PatientDOBKey
//       40     4 uint32  ssn               PatientSocSecKey
//       44     4 day     formDate
//       78     2 int16   maritalStatus     0 S, 1 M, 2 W, 3 D, 4 Se, 5 other
//       84    12 text    userDefined       PatientUserDefKey (not written)
//       96    26 text    lastName
//      122    16 text    firstName
//      138     2 text    nameKeyPart3      (not written)
//      162    36 text    address
//      234    21 text    city
//      255     3 text    state
//      258    11 text    zip
//      398    13 text    homePhone
//      411    13 text    workPhone
//      430    13 text    cellPhone         PatientCellKey (not written)
//      482    71 text    email             PatientHomeEmailKey: first 62
//      624    31 text    spouseName
//      655    51 text    emergencyContact  name and telephone
//
// PatientCase record (768 bytes)
//        4     4 int32   patientNumber
//       36     4 int32   guarantor         CaseGuarantorKey (not written)
//      184     2 uint16  caseNumber
//      504    36 text    occupation
//
// Condition record (640 bytes)
//        4     4 int32   patientNumber
//       20     4 day     injuryDate
//      104     2 uint16  caseNumber
//      106     2 uint16  conditionNumber
//      112     2 int16   fixed1            -1
//      114     2 int16   fixed2            -1
//      116     2 int16   fixed3            -1
//      120     2 int16   autoAccident      1 yes, 0 no
//      503     1 byte    employmentRelated 1 yes, 0 no
//      504     1 byte    sameCondition     1 yes, 0 no
//
// Alert record (256 bytes)
//        4     4 day     alertDate         AlertDateKey
//        8     4 day     secondDate        today + 7
//       16     4 int32   patientNumber     AlertPatientIDKey (not written)
//       20     4 int32   activeKey         AlertActiveKey (not written)
//       24     2 uint16  patientKeyPart2   (not written)
//       32     1 byte    fixed             1
//       36    21 text    alertType         AlertTypeKey
//       57   199 text    text              to the end of the record
//
// EDocument record (512 bytes)
//        4     4 uint32  documentNumber    EDocumentIDKey, serial (engine)
//        8     4 int32   patientNumber
//       12     4 int32   kind              11
//       16     4 int32   folderNumber      subfolder of EDocuments, 0 = none
//       24     2 uint16  caseNumber
//       31    21 text    source            "Zelvora"
//       52    76 text    description
//      128   128 text    storedName        file name in the folder
//      256   128 text    formName          the form the document refers to
//      384    70 text    source2           "Zelvora"
//      460     4 uint32  pending           EDocumentPendingKey (not written)
//      484     4 day     documentDate      EDocumentDateKey
//      488     4 uint32  dateKeyPart2      (not written)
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
constexpr RecordField kNumber{"number", 4, 4, FieldType::kInt32};
constexpr RecordField kAmrId{"amrId", 32, 4, FieldType::kUint32};
constexpr RecordField kBirthDate{"birthDate", 36, 4, FieldType::kDay};
constexpr RecordField kSsn{"ssn", 40, 4, FieldType::kUint32};
constexpr RecordField kFormDate{"formDate", 44, 4, FieldType::kDay};
constexpr RecordField kMaritalStatus{"maritalStatus", 78, 2, FieldType::kInt16};
constexpr RecordField kUserDefined{"userDefined", 84, 12, FieldType::kText};
constexpr RecordField kLastName{"lastName", 96, 26, FieldType::kText};
constexpr RecordField kFirstName{"firstName", 122, 16, FieldType::kText};
constexpr RecordField kNameKeyPart3{"nameKeyPart3", 138, 2, FieldType::kText};
constexpr RecordField kAddress{"address", 162, 36, FieldType::kText};
constexpr RecordField kCity{"city", 234, 21, FieldType::kText};
constexpr RecordField kState{"state", 255, 3, FieldType::kText};
constexpr RecordField kZip{"zip", 258, 11, FieldType::kText};
constexpr RecordField kHomePhone{"homePhone", 398, 13, FieldType::kText};
constexpr RecordField kWorkPhone{"workPhone", 411, 13, FieldType::kText};
constexpr RecordField kCellPhone{"cellPhone", 430, 13, FieldType::kText};
constexpr RecordField kEmail{"email", 482, 71, FieldType::kText};
constexpr RecordField kSpouseName{"spouseName", 624, 31, FieldType::kText};
constexpr RecordField kEmergencyContact{"emergencyContact", 655, 51, FieldType::kText};
}  // namespace patient

namespace patient_case {
constexpr RecordField kPatientNumber{"patientNumber", 4, 4, FieldType::kInt32};
constexpr RecordField kGuarantor{"guarantor", 36, 4, FieldType::kInt32};
constexpr RecordField kCaseNumber{"caseNumber", 184, 2, FieldType::kUint16};
constexpr RecordField kOccupation{"occupation", 504, 36, FieldType::kText};
}  // namespace patient_case

namespace condition {
constexpr RecordField kPatientNumber{"patientNumber", 4, 4, FieldType::kInt32};
constexpr RecordField kInjuryDate{"injuryDate", 20, 4, FieldType::kDay};
constexpr RecordField kCaseNumber{"caseNumber", 104, 2, FieldType::kUint16};
constexpr RecordField kConditionNumber{"conditionNumber", 106, 2, FieldType::kUint16};
constexpr RecordField kFixed1{"fixed1", 112, 2, FieldType::kInt16};
constexpr RecordField kFixed2{"fixed2", 114, 2, FieldType::kInt16};
constexpr RecordField kFixed3{"fixed3", 116, 2, FieldType::kInt16};
constexpr RecordField kAutoAccident{"autoAccident", 120, 2, FieldType::kInt16};
constexpr RecordField kEmploymentRelated{"employmentRelated", 503, 1, FieldType::kByte};
constexpr RecordField kSameCondition{"sameCondition", 504, 1, FieldType::kByte};
}  // namespace condition

namespace alert {
constexpr RecordField kAlertDate{"alertDate", 4, 4, FieldType::kDay};
constexpr RecordField kSecondDate{"secondDate", 8, 4, FieldType::kDay};
constexpr RecordField kPatientNumber{"patientNumber", 16, 4, FieldType::kInt32};
constexpr RecordField kActiveKey{"activeKey", 20, 4, FieldType::kInt32};
constexpr RecordField kPatientKeyPart2{"patientKeyPart2", 24, 2, FieldType::kUint16};
constexpr RecordField kFixed{"fixed", 32, 1, FieldType::kByte};
constexpr RecordField kAlertType{"alertType", 36, 21, FieldType::kText};
constexpr RecordField kText{"text", 57, 199, FieldType::kText};
}  // namespace alert

namespace edocument {
constexpr RecordField kDocumentNumber{"documentNumber", 4, 4, FieldType::kUint32};
constexpr RecordField kPatientNumber{"patientNumber", 8, 4, FieldType::kInt32};
constexpr RecordField kKind{"kind", 12, 4, FieldType::kInt32};
constexpr RecordField kFolderNumber{"folderNumber", 16, 4, FieldType::kInt32};
constexpr RecordField kCaseNumber{"caseNumber", 24, 2, FieldType::kUint16};
constexpr RecordField kSource{"source", 31, 21, FieldType::kText};
constexpr RecordField kDescription{"description", 52, 76, FieldType::kText};
constexpr RecordField kStoredName{"storedName", 128, 128, FieldType::kText};
constexpr RecordField kFormName{"formName", 256, 128, FieldType::kText};
constexpr RecordField kSource2{"source2", 384, 70, FieldType::kText};
constexpr RecordField kPending{"pending", 460, 4, FieldType::kUint32};
constexpr RecordField kDocumentDate{"documentDate", 484, 4, FieldType::kDay};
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
