/*
 * Checks the form field mapping both through mapField, reading the record images back, and through
 * the conversions called directly. Most tests run a table of inputs with expected results, then
 * map a few values into a PatientRecords to show that the result reaches the right field. Some
 * assertions read raw bytes at fixed offsets instead of using the schema's field constants, so a
 * shift in the record layout fails here too. Records start zeroed, and several tests map into the
 * same one twice to pin down what a later value does to an earlier one.
 */
#include "import/field_map.h"

#include <gtest/gtest.h>

#include <cstring>

#include "schema/day_number.h"

namespace tvn {
namespace import {
namespace {

namespace p = schema::patient;
namespace pc = schema::patient_case;
namespace cd = schema::condition;

// Works on its own copy and folds ASCII only, the same letters the name lookup ignores the case
// of.
std::string lowerCase(std::string s) {
  for (char& c : s) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
  return s;
}
std::string upperCase(std::string s) {
  for (char& c : s) c = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
  return s;
}

// Every text field of the form, under its own name and in odd letter case,
// lands in its record and field, cut to width - 1.
TEST(FieldMap, TextFieldsInEveryLetterCase) {
  struct Case {
    const char* name;
    // A function picks the image because each row needs the array inside the record made afresh in
    // the loop, which does not exist yet when the table is built.
    const uint8_t* (*image)(const PatientRecords&);
    schema::RecordField field;
  };
  auto pat = [](const PatientRecords& r) -> const uint8_t* { return r.patient; };
  auto cas = [](const PatientRecords& r) -> const uint8_t* { return r.patientCase; };
  const Case cases[] = {
      {"Patient_FirstName", pat, p::kFirstName}, {"Patient_LastName", pat, p::kLastName},
      {"Patient_Email", pat, p::kEmail},         {"Patient_Address", pat, p::kAddress},
      {"Patient_City", pat, p::kCity},           {"Patient_State", pat, p::kState},
      {"Patient_Zip", pat, p::kZip},             {"Patient_HomePhone", pat, p::kHomePhone},
      {"Patient_WorkPhone", pat, p::kWorkPhone}, {"Patient_Occupation", cas, pc::kOccupation},
      {"Spouses_Name", pat, p::kSpouseName},     {"Emergency_Contact", pat, p::kEmergencyContact},
  };
  for (const Case& c : cases) {
    for (const std::string& name : {std::string(c.name), lowerCase(c.name), upperCase(c.name)}) {
      PatientRecords r;
      mapField(&r, name, "ab");
      EXPECT_EQ("ab", schema::getText(c.image(r), c.field)) << name;
      // Five characters more than the field's width, so the value has to be cut. It goes into the
      // record that already holds "ab", which shows that the new text replaces the old one.
      std::string longValue(c.field.width + 5, 'q');
      mapField(&r, name, longValue);
      EXPECT_EQ(std::string(c.field.width - 1, 'q'), schema::getText(c.image(r), c.field)) << name;
      // The last byte of the field must stay zero as the terminator, which is why only width - 1
      // characters are kept.
      EXPECT_EQ(0, c.image(r)[c.field.offset + c.field.width - 1]) << name;
    }
  }
}

TEST(FieldMap, LongLastNameKeepsTwentyFive) {
  PatientRecords r;
  // The value has 30 characters. The field starts at offset 96 and keeps A to Y in bytes 96 to
  // 120, with the terminator at 121; the next field begins at 122.
  mapField(&r, "Patient_LastName", "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123");
  EXPECT_EQ("ABCDEFGHIJKLMNOPQRSTUVWXY", schema::getText(r.patient, p::kLastName));
  EXPECT_EQ(0, r.patient[96 + 25]);
  EXPECT_EQ(0, r.patient[122]);  // the first name is untouched
}

TEST(FieldMap, UnknownAndIgnoredNamesChangeNothing) {
  PatientRecords r;
  // Near misses matter here: a prefix of a known name and a known name with a trailing space must
  // both be unknown. The value "Yes" would leave a visible mark in a text or yes/no field if one
  // of them matched.
  for (const char* name : {"", "Same_Condition_When", "SAME_CONDITION_WHEN", "Patient_Last",
                           "Patient_LastName ", "Notes", "zelvora"}) {
    mapField(&r, name, "Yes");
  }
  PatientRecords clean;
  // Comparing whole images with those of a fresh record finds a stray write at any offset, not
  // just in known fields.
  EXPECT_EQ(0, std::memcmp(clean.patient, r.patient, sizeof r.patient));
  EXPECT_EQ(0, std::memcmp(clean.patientCase, r.patientCase, sizeof r.patientCase));
  EXPECT_EQ(0, std::memcmp(clean.condition, r.condition, sizeof r.condition));
  EXPECT_TRUE(r.formText.empty());
  // Same_Condition is a field of its own, not a prefix match.
  mapField(&r, "same_condition", "yes");
  EXPECT_EQ(1, r.condition[504]);
}

TEST(FieldMap, Dates) {
  // Expected values are literal day numbers or come from schema::dayNumber. The literals agree
  // with each other: 12/31/1999 is 109513, and 3819 days later 6/15/2010 is 113332.
  struct Case {
    const char* value;
    uint32_t expected;
  } cases[] = {
      {"6/15/2010", 113332},
      {"06/15/2010", 113332},
      {"06/15/2010 08:30 AM", 113332},
      {"2010-06-15", 0},
      {"15.06.2010", 0},
      {"2/30/2010", 0},
      {"2/29/2010", 0},
      {"2/29/2012", schema::dayNumber(2, 29, 2012)},
      {"2/29/2000", schema::dayNumber(2, 29, 2000)},
      {"2/29/1900", 0},
      {"1/1/10", schema::dayNumber(1, 1, 10)},
      {"", 0},
      {"13/1/2010", 0},
      {"0/1/2010", 0},
      {"12/31/1999", 109513},
      {"12/0/1999", 0},
      {" 6/ 15/2010", 113332},
      {" 6/ 15/ 2010", schema::dayNumber(6, 15, 201)},  // cut at position 10
      {"+6/+15/2010", 113332},
      {"6/15", schema::dayNumber(6, 15, 0)},
      {"6", 0},
      // Position 10 is looked at: the year reads on into it...
      {"06/15/20101", schema::dayNumber(6, 15, static_cast<int16_t>(20101))},
      // ...but no further.
      {"06/15/201012345", schema::dayNumber(6, 15, static_cast<int16_t>(20101))},
      // A month part longer than the window is cut at position 10.
      {"00000000006/15/2010", 0},
      {"x/15/2010", 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.expected, parseDate(c.value)) << "'" << c.value << "'";
  }
  PatientRecords r;
  // Names in odd letter case again, this time on the number path. The injury date goes to the
  // condition image, and 1/1/2000 must be one more than 12/31/1999.
  mapField(&r, "form_date", "6/15/2010");
  mapField(&r, "PATIENT_BIRTHDATE", "12/31/1999");
  mapField(&r, "Patient_InjuryDate", "1/1/2000");
  EXPECT_EQ(113332, schema::getNumber(r.patient, p::kFormDate));
  EXPECT_EQ(109513, schema::getNumber(r.patient, p::kBirthDate));
  EXPECT_EQ(109514, schema::getNumber(r.condition, cd::kInjuryDate));
  // The field held 113332 until now, so this shows that a bad date clears the field instead of
  // leaving the old value.
  mapField(&r, "Form_Date", "not a date");
  EXPECT_EQ(0, schema::getNumber(r.patient, p::kFormDate));
}

TEST(FieldMap, SocialSecurityNumbers) {
  // The rows around 4294967295 test the clamp: the largest 32-bit value passes unchanged, and one
  // more gives the same number.
  struct Case {
    const char* value;
    uint32_t expected;
  } cases[] = {
      {"123-45-6789", 123456789u}, {"123 45 6789", 123456789u}, {"none", 0u},
      {"", 0u},                    {"4294967295", 4294967295u}, {"4294967296", 4294967295u},
      {"99999999999999999999999", 4294967295u}, {"0000000042", 42u}, {"a1b2c3", 123u},
  };
  for (const Case& c : cases) EXPECT_EQ(c.expected, parseDigits(c.value)) << c.value;
  PatientRecords r;
  mapField(&r, "Patient_SSN", "078-05-1120");
  // Stored as a number, so the leading zero of 078 is gone.
  EXPECT_EQ(78051120, schema::getNumber(r.patient, p::kSsn));
}

TEST(FieldMap, MaritalStatus) {
  // "Separated", "sep" and "SE" differ from "Single" only by the second letter. " Married" gives 5
  // because leading white space is not skipped.
  struct Case {
    const char* value;
    int16_t expected;
  } cases[] = {
      {"Single", 0},  {"single", 0},   {"S", 0},      {"Separated", 4}, {"sep", 4},
      {"SE", 4},      {"Married", 1},  {"m", 1},      {"Widowed", 2},   {"Divorced", 3},
      {"partner", 5}, {"", 5},         {" Married", 5}, {"?", 5},
  };
  for (const Case& c : cases) EXPECT_EQ(c.expected, maritalCode(c.value)) << c.value;
  PatientRecords r;
  mapField(&r, "Patient_MaritalStatus", "Divorced");
  EXPECT_EQ(3, schema::getNumber(r.patient, p::kMaritalStatus));
  // An empty value is stored as 5 and does not leave the earlier 3 in place.
  mapField(&r, "Patient_MaritalStatus", "");
  EXPECT_EQ(5, schema::getNumber(r.patient, p::kMaritalStatus));
}

TEST(FieldMap, YesNo) {
  for (const char* yes : {"Yes", "yes", "YES", "yEs"}) EXPECT_TRUE(isYes(yes)) << yes;
  // Only the exact word counts: a space on either side, an extra letter or the abbreviation "Y" is
  // a no.
  for (const char* no : {"Y", "true", "", "No", "Yes ", " Yes", "Yess", "1"}) {
    EXPECT_FALSE(isYes(no)) << no;
  }
  PatientRecords r;
  mapField(&r, "Patient_CondAuto", "Yes");
  mapField(&r, "Patient_CondEmployment", "YES");
  mapField(&r, "Same_Condition", "yes");
  EXPECT_EQ(1, schema::getNumber(r.condition, cd::kAutoAccident));
  EXPECT_EQ(0, r.condition[121]);
  EXPECT_EQ(1, r.condition[503]);
  EXPECT_EQ(1, r.condition[504]);
  // Both fields hold 1 at this point, so a value other than "Yes" must set them back to 0.
  mapField(&r, "Patient_CondAuto", "No");
  mapField(&r, "Same_Condition", "Y");
  EXPECT_EQ(0, schema::getNumber(r.condition, cd::kAutoAccident));
  EXPECT_EQ(0, r.condition[504]);
}

TEST(FieldMap, EmergencyContactTelephonesAreAppended) {
  PatientRecords r;
  // The trailing space and the slash two lines down come from the values themselves, since
  // appending adds no separator.
  mapField(&r, "Emergency_Contact", "Ann Lee ");
  mapField(&r, "Emergency_Contact_Phone", "555-0100");
  mapField(&r, "emergency_contact_phone", "/555-0101");
  EXPECT_EQ("Ann Lee 555-0100/555-0101", schema::getText(r.patient, p::kEmergencyContact));
  // The appended text is cut to the field as well.
  mapField(&r, "Emergency_Contact_Phone", std::string(60, '9'));
  std::string stored = schema::getText(r.patient, p::kEmergencyContact);
  // The text had 25 characters and 60 more are appended; of the 85 the field keeps 50, so the
  // first 25 survive and 25 nines follow.
  EXPECT_EQ(50u, stored.size());
  EXPECT_EQ("Ann Lee 555-0100/555-0101", stored.substr(0, 25));
  // A telephone before the name is overwritten by the name.
  PatientRecords q;
  mapField(&q, "Emergency_Contact_Phone", "555-0100");
  mapField(&q, "Emergency_Contact", "Bo");
  EXPECT_EQ("Bo", schema::getText(q.patient, p::kEmergencyContact));
}

TEST(FieldMap, FormDocument) {
  const std::string fdf =
      "%FDF-1.2\n1 0 obj<</FDF<</F(https://forms.example.net/a/general_patient_form.pdf)"
      "/Fields[<</T(Patient_LastName)/V(Ng)>>]>>>>endobj\ntrailer<</Root 1 0 R>>\n%%EOF\n";
  PatientRecords r;
  // The address is cut from "http" through ".pdf", so the brackets around it and the rest of the
  // document must come out byte for byte.
  mapField(&r, "ZELVORA_FDF", fdf);
  EXPECT_EQ("general_patient_form.pdf", r.formName);
  EXPECT_EQ(
      "%FDF-1.2\n1 0 obj<</FDF<</F(general_patient_form.pdf)"
      "/Fields[<</T(Patient_LastName)/V(Ng)>>]>>>>endobj\ntrailer<</Root 1 0 R>>\n%%EOF\n",
      r.formText);

  // Without the form's name the value is kept whole and the name stays.
  PatientRecords q;
  mapField(&q, "zelvora_fdf", "%FDF-1.2 /F(https://x.example/other.pdf)");
  EXPECT_EQ("%FDF-1.2 /F(https://x.example/other.pdf)", q.formText);
  EXPECT_EQ("", q.formName);
  // A name set beforehand tells "left alone" apart from "cleared", which the empty name above
  // could not.
  q.formName = "kept.pdf";
  mapField(&q, "zelvora_fdf", "plain");
  EXPECT_EQ("kept.pdf", q.formName);
  EXPECT_EQ("plain", q.formText);
}

// The piece to replace runs from the first "http" through the first ".pdf",
// taken with a clamping substring: a ".pdf" before "http" makes it empty,
// and every occurrence of it is replaced. A document without "http" is kept
// whole: a piece starting at 0 would swallow the document's header.
TEST(FieldMap, FormDocumentClampedPiece) {
  // In the row starting with "a.pdf", ".pdf" is at 1 and "http" at 6, so the length 1 - 6 + 4 is
  // -1 and clamps to 0: nothing is replaced.
  struct Case {
    const char* value;
    const char* text;
  } cases[] = {
      {"general_patient_form.pdf", "general_patient_form.pdf"},
      {"x/general_patient_form.pdf y", "x/general_patient_form.pdf y"},
      {"%FDF-1.2 /F(general_patient_form.pdf)>>", "%FDF-1.2 /F(general_patient_form.pdf)>>"},
      {"a.pdf http://h/general_patient_form.pdf", "a.pdf http://h/general_patient_form.pdf"},
      {"http://h/general_patient_form.pdf|http://h/general_patient_form.pdf",
       "general_patient_form.pdf|general_patient_form.pdf"},
      {"http://h/x.pdf general_patient_form.pdf http://h/x.pdf",
       "general_patient_form.pdf general_patient_form.pdf general_patient_form.pdf"},
  };
  for (const Case& c : cases) {
    PatientRecords r;
    applyFormDocument(&r, c.value);
    EXPECT_EQ(c.text, r.formText) << c.value;
    EXPECT_EQ("general_patient_form.pdf", r.formName);
  }
}

TEST(FieldMap, TableOrderAndNames) {
  // The count and the position of zelvora_fdf are fixed here, so adding or moving rows in the
  // table means changing these numbers as well.
  ASSERT_EQ(23u, kFieldMappingCount);
  EXPECT_STREQ("Patient_FirstName", kFieldMappings[0].name);
  EXPECT_STREQ("zelvora_fdf", kFieldMappings[21].name);
  for (size_t i = 0; i < kFieldMappingCount; ++i) {
    // Comparing addresses rather than names also catches duplicates: if two rows differed only in
    // letter case, the lookup would return the earlier one and the later row would fail.
    EXPECT_EQ(&kFieldMappings[i], findMapping(upperCase(kFieldMappings[i].name)));
  }
}

}  // namespace
}  // namespace import
}  // namespace tvn
