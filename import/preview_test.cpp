/*
 * Checks the walk over an export document and the preview built on it. The first test feeds small
 * documents to walkExport and compares the calls a logging sink receives; the others run
 * previewExportFile without a database and check the patients, alerts and suspects it returns.
 * Samples are looked up through TVN_TEST_SOURCE_DIR, and the duplicate test writes its own file
 * under TVN_TEST_TMP, which must be set.
 */
#include "import/preview.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "import/import_driver.h"
#include "platform/desktop.h"
#include "schema/day_number.h"
#include "schema/record_layouts.h"
#include "xml/xml_text_doc.h"

namespace tvn {
namespace import {
namespace {

namespace p = schema::patient;
namespace pc = schema::patient_case;
namespace cd = schema::condition;
namespace al = schema::alert;
namespace ed = schema::edocument;

// Records the calls a walk makes.
class CallLog : public PatientSink {
 public:
  std::vector<std::string> calls;
  // Logged like the other calls, so a walk that reset its sink would fail the comparison with
  // lists that hold no reset.
  void reset() override { calls.push_back("reset"); }
  void map(const std::string& n, const std::string& v) override {
    calls.push_back("map " + n + "=" + v);
  }
  void commit() override { calls.push_back("commit"); }
  int added() const override { return 0; }
  int incomplete() const override { return 0; }
};

TEST(WalkExport, DocumentOrderAndBoundaries) {
  // The first case, traced: A is remembered, the empty Patient commits, 1 maps as A=1, the second
  // Patient commits before its own contents are read, the value nested in x maps as A=2, and the
  // end of the document commits once more.
  struct Case {
    const char* xml;
    std::vector<std::string> calls;
  } cases[] = {
      // The root's own name is no boundary; N Patient elements give N + 1
      // commits; a name carries across a boundary.
      {"<Patient><FieldName>A</FieldName><Patient/><FieldValue>1</FieldValue>"
       "<Patient><x><FieldValue>2</FieldValue></x></Patient></Patient>",
       {"commit", "map A=1", "commit", "map A=2", "commit"}},
      // A value before any name maps under the empty name; other letter
      // cases are ordinary elements; elements with children give "".
      {"<r><FieldValue>v</FieldValue><patient/><FIELDNAME>N</FIELDNAME>"
       "<FieldName>N<b/></FieldName><FieldValue>w</FieldValue></r>",
       {"map =v", "map =w", "commit"}},
      {"<r/>", {"commit"}},
      {"<r><FieldName>Patient_LastName</FieldName><FieldValue>O&apos;Neil &amp; Co</FieldValue></r>",
       {"map Patient_LastName=O'Neil & Co", "commit"}},
  };
  for (const Case& c : cases) {
    xml::XmlTextDoc doc;
    ASSERT_TRUE(doc.assignText(c.xml)) << c.xml;
    // A new log for each case, since the whole call list is compared and must not carry over.
    CallLog log;
    walkExport(&doc, &log);
    EXPECT_EQ(c.calls, log.calls) << c.xml;
  }
}

std::string samplePath(const std::string& name) {
  const char* src = std::getenv("TVN_TEST_SOURCE_DIR");
  std::string dir = src ? src : ".";
  // The separator follows the folder: a single backslash in it selects backslashes, otherwise a
  // slash is used, as it is for the default folder ".".
  const char sep = dir.find('\\') != std::string::npos ? '\\' : '/';
  return dir + sep + "samples" + sep + name;
}

// The preview as tvntool runs it.
void preview(const std::string& path, PreviewResult* out) {
  // The database argument is left at its null default, so numbering starts at 1 and the expected
  // numbers below do not depend on any installed data.
  previewExportFile(platform::Env::Default(), platform::Desktop::Default(), path, out);
}

TEST(Preview, Utf8SampleWithThreePatients) {
  PreviewResult r;
  preview(samplePath("intake.zlv"), &r);
  ASSERT_TRUE(r.loaded) << r.log;
  // Asserted rather than expected, because the loop below indexes three patients.
  ASSERT_EQ(3u, r.patients.size());
  // ANSI bytes, as the records store them. A hex escape takes in every hex digit after it, so the
  // literal is split before "a" and "ez"; otherwise \xED and the a would be read as one escape.
  const char* last[] = {"M\xFCller", "Garc\xED" "a \xD1\xFA\xF1" "ez", "Lef\xE8vre"};
  for (int i = 0; i < 3; ++i) {
    const PreviewPatient& pt = r.patients[i];
    // The patient's own number ties the set together: case, condition and document must each carry
    // the same i + 1.
    EXPECT_EQ(i + 1, schema::getNumber(pt.patient.data(), p::kNumber));
    EXPECT_EQ(last[i], schema::getText(pt.patient.data(), p::kLastName));
    EXPECT_EQ(i + 1, schema::getNumber(pt.patientCase.data(), pc::kPatientNumber));
    EXPECT_EQ(i + 1, schema::getNumber(pt.condition.data(), cd::kPatientNumber));
    EXPECT_EQ(i + 1, schema::getNumber(pt.edocument.data(), ed::kPatientNumber));
    EXPECT_EQ("general_patient_form.pdf", schema::getText(pt.edocument.data(), ed::kFormName));
    // A find result of 0 means the text begins with the FDF header, not merely that it contains
    // it.
    EXPECT_EQ(0u, pt.formText.find("%FDF-1.2\n"));
    EXPECT_NE(std::string::npos, pt.formText.find("/F (general_patient_form.pdf)"));
    // The form is named by its bare file name, and no web address may reach the stored text.
    EXPECT_EQ(std::string::npos, pt.formText.find("https://"));
    EXPECT_NE(std::string::npos, pt.formText.find(std::string("/V (") + last[i] + ")"));
  }
  const uint8_t* first = r.patients[0].patient.data();
  EXPECT_EQ("J\xFCrgen", schema::getText(first, p::kFirstName));
  EXPECT_EQ(schema::dayNumber(4, 23, 1971), schema::getNumber(first, p::kBirthDate));
  EXPECT_EQ(schema::dayNumber(12, 17, 2026), schema::getNumber(first, p::kFormDate));
  // Held as an integer, so leading zeros are not kept; this value has eight digits.
  EXPECT_EQ(78051120, schema::getNumber(first, p::kSsn));
  EXPECT_EQ(1, schema::getNumber(first, p::kMaritalStatus));
  EXPECT_EQ("Ren\xE9" "e M\xFCller 217-555-0143", schema::getText(first, p::kEmergencyContact));
  EXPECT_EQ(1, schema::getNumber(r.patients[0].condition.data(), cd::kAutoAccident));
  EXPECT_EQ("M\xFCller, J\xFCrgen ID# 1 imported via intake form",
            schema::getText(r.patients[0].alert.data(), al::kText));
  EXPECT_EQ(4, schema::getNumber(r.patients[2].patient.data(), p::kMaritalStatus));
  EXPECT_EQ(0, schema::getNumber(r.patients[2].patient.data(), p::kSsn));
  // A leap day, to check that 29 February survives the conversion to a day number.
  EXPECT_EQ(schema::dayNumber(2, 29, 1996),
            schema::getNumber(r.patients[2].patient.data(), p::kBirthDate));
}

// The UTF-16 sample holds the UTF-8 sample's second and third patients:
// after decoding, their records are the same byte for byte (but for the
// numbers and the references that name them).
TEST(Preview, Utf16SampleDecodesToTheSameRecords) {
  PreviewResult utf8, utf16;
  preview(samplePath("intake.zlv"), &utf8);
  preview(samplePath("intake_utf16.zlv"), &utf16);
  ASSERT_TRUE(utf16.loaded) << utf16.log;
  ASSERT_EQ(2u, utf16.patients.size());
  for (int i = 0; i < 2; ++i) {
    // Copies, so that the numbers can be zeroed without touching the results. The UTF-16 file
    // starts one patient later: its patient 1 is compared with patient 2 of the UTF-8 file.
    std::vector<uint8_t> a = utf8.patients[i + 1].patient;
    std::vector<uint8_t> b = utf16.patients[i].patient;
    schema::setNumber(a.data(), p::kNumber, 0);
    schema::setNumber(b.data(), p::kNumber, 0);
    EXPECT_EQ(a, b) << i;
    // Compared without any masking, so the form text must not depend on the patient number.
    EXPECT_EQ(utf8.patients[i + 1].formText, utf16.patients[i].formText) << i;
    // Only the sizes are compared here, as the contents include the differing patient number.
    EXPECT_EQ(utf8.patients[i + 1].patientCase.size(), utf16.patients[i].patientCase.size());
  }
}

TEST(Preview, MalformedSampleIsNotLoaded) {
  PreviewResult r;
  preview(samplePath("intake_malformed.zlv"), &r);
  EXPECT_FALSE(r.loaded);
  EXPECT_TRUE(r.patients.empty());
  // The log has to tell the two failures apart: a file that was read but is not well-formed here,
  // one that could not be read below.
  EXPECT_NE(std::string::npos, r.log.find("unended")) << r.log;

  PreviewResult missing;
  preview(samplePath("no_such_file.zlv"), &missing);
  EXPECT_FALSE(missing.loaded);
  EXPECT_NE(std::string::npos, missing.log.find("file_error")) << missing.log;
}

// Without a database the patients of the file are checked against each
// other: the second visit of the same patient is suspected, once.
TEST(Preview, SamePatientTwiceInOneFileWithoutDatabase) {
  const char* tmp = std::getenv("TVN_TEST_TMP");
  // Must stop the test here, as building a std::string from a null pointer is undefined.
  ASSERT_NE(nullptr, tmp);
  const std::string path = std::string(tmp) + "/preview_twice.zlv";
  std::string xml = "<r>";
  // All three share the last name. The second address differs, so the name alone must raise no
  // suspicion; the third is the first in capitals, so the comparison must ignore case.
  for (const char* email : {"a@example.org", "b@example.org", "A@EXAMPLE.ORG"}) {
    // Each Patient element commits what came before it. The first therefore commits with nothing
    // gathered and must add no patient: four commits give three patients.
    xml += std::string("<Patient/><FieldName>Patient_LastName</FieldName><FieldValue>Ng"
                       "</FieldValue><FieldName>Patient_Email</FieldName><FieldValue>") +
           email + "</FieldValue>";
  }
  ASSERT_EQ(platform::kOk, platform::writeWholeFile(platform::Env::Default(), path, xml + "</r>"));
  PreviewResult r;
  preview(path, &r);
  ASSERT_EQ(3u, r.patients.size());
  EXPECT_TRUE(r.patients[0].suspects.empty());
  EXPECT_TRUE(r.patients[1].suspects.empty());
  ASSERT_EQ(1u, r.patients[2].suspects.size());
  // Patient 3 is matched with patient 1 and not with 2, whose address is different.
  EXPECT_EQ(1, r.patients[2].suspects[0].existing.number);
  ASSERT_EQ(1u, r.patients[2].duplicateAlerts.size());
  // The two spaces after the comma come from the empty first name between them.
  EXPECT_EQ("Possible duplicate: Ng,  ID# 3 and ID# 1 (same e-mail address)",
            schema::getText(r.patients[2].duplicateAlerts[0].data(), al::kText));
  // The duplicate alert comes in addition to the ordinary import alert and does not replace it.
  EXPECT_EQ("Ng,  ID# 3 imported via intake form",
            schema::getText(r.patients[2].alert.data(), al::kText));
  platform::Env::Default()->deleteFile(path);
}

}  // namespace
}  // namespace import
}  // namespace tvn
