#include "schema/record_layouts.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace tvn {
namespace schema {
namespace {

// Every field lies inside its record, none overlaps another, no field
// touches the first four bytes, and the record lengths are the file sets'.
TEST(RecordLayouts, FieldsFitAndDoNotOverlap) {
  const uint16_t lengths[] = {896, 768, 640, 256, 512};
  for (int i = 0; i < 5; ++i) {
    const RecordLayout& l = *kRecordLayouts[i];
    EXPECT_EQ(lengths[i], l.length) << l.fileSet;
    std::vector<int> owner(l.length, -1);
    for (size_t f = 0; f < l.fieldCount; ++f) {
      const RecordField& field = l.fields[f];
      ASSERT_LE(field.offset + field.width, l.length) << l.fileSet << "." << field.name;
      EXPECT_GE(field.offset, 4) << l.fileSet << "." << field.name;
      for (int b = field.offset; b < field.offset + field.width; ++b) {
        EXPECT_EQ(-1, owner[b]) << l.fileSet << "." << field.name << " overlaps "
                                << l.fields[owner[b]].name;
        owner[b] = static_cast<int>(f);
      }
      if (field.type != FieldType::kText) {
        int expected = field.type == FieldType::kByte                                  ? 1
                       : field.type == FieldType::kInt16 || field.type == FieldType::kUint16 ? 2
                                                                                         : 4;
        EXPECT_EQ(expected, field.width) << l.fileSet << "." << field.name;
      }
    }
  }
  // The alert text runs to the end of its record.
  EXPECT_EQ(256, alert::kText.offset + alert::kText.width);
}

TEST(RecordLayouts, FindByNameIgnoresCase) {
  EXPECT_EQ(&kPatientLayout, findLayout("patient"));
  EXPECT_EQ(&kPatientCaseLayout, findLayout("PATIENTCASE"));
  EXPECT_EQ(&kEDocumentLayout, findLayout("EDocument"));
  EXPECT_EQ(nullptr, findLayout("Patients"));
  EXPECT_EQ(nullptr, findLayout(""));
}

TEST(RecordLayouts, NumbersAreLittleEndianAndSigned) {
  uint8_t rec[896] = {};
  setNumber(rec, patient::kNumber, -2);
  EXPECT_EQ(0xFE, rec[4]);
  EXPECT_EQ(0xFF, rec[7]);
  EXPECT_EQ(-2, getNumber(rec, patient::kNumber));
  setNumber(rec, patient::kSsn, 4294967295LL);
  EXPECT_EQ(4294967295LL, getNumber(rec, patient::kSsn));
  setNumber(rec, patient::kMaritalStatus, 0x0102);
  EXPECT_EQ(0x02, rec[78]);
  EXPECT_EQ(0x01, rec[79]);
  setNumber(rec, patient::kMaritalStatus, -1);
  EXPECT_EQ(-1, getNumber(rec, patient::kMaritalStatus));
  uint8_t cond[640] = {};
  setNumber(cond, condition::kCaseNumber, 0xFFFF);
  EXPECT_EQ(65535, getNumber(cond, condition::kCaseNumber));
  setNumber(cond, condition::kSameCondition, 1);
  EXPECT_EQ(1, cond[504]);
  EXPECT_EQ(0, cond[505]);
}

// The copy rule: width - 1 characters at most, then zeros to the field's
// end, never past it.
TEST(RecordLayouts, CopyRule) {
  struct Case {
    std::string value;
    std::string stored;
  } cases[] = {
      {"", ""},
      {"Smith", "Smith"},
      {std::string(25, 'x'), std::string(25, 'x')},
      {std::string(26, 'y'), std::string(25, 'y')},
      {std::string(30, 'z'), std::string(25, 'z')},
      {std::string("ab\0cd", 5), "ab"},
  };
  for (const Case& c : cases) {
    uint8_t rec[896];
    std::memset(rec, 0xAA, sizeof rec);
    setText(rec, patient::kLastName, c.value);
    EXPECT_EQ(c.stored, getText(rec, patient::kLastName));
    for (int b = 96 + static_cast<int>(c.stored.size()); b < 122; ++b) {
      EXPECT_EQ(0, rec[b]) << "byte " << b;
    }
    EXPECT_EQ(0xAA, rec[95]);
    EXPECT_EQ(0xAA, rec[122]);
  }
  // A shorter value replacing a longer one leaves no trace of it.
  uint8_t rec[896] = {};
  setText(rec, patient::kCity, "Springfield");
  setText(rec, patient::kCity, "Rye");
  EXPECT_EQ(0, rec[234 + 4]);
}

}  // namespace
}  // namespace schema
}  // namespace tvn
