// The whole road with the built programs: a database made by `tvntool
// create`, patients already in it, the sample export files of samples/
// imported by tvnimport (TVNImport.exe under Wine), and then every record
// of the five file sets, the stored forms in EDocuments, the messages, the
// export file and `tvntool verify`.

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "isam/isam.h"
#include "platform/platform.h"
#include "schema/day_number.h"
#include "schema/file_defs.h"
#include "schema/record_layouts.h"
#include "tests/e2e_test_util.h"

namespace tvn {
namespace e2e {
namespace {

namespace p = schema::patient;
namespace pc = schema::patient_case;
namespace cd = schema::condition;
namespace al = schema::alert;
namespace ed = schema::edocument;

using Record = std::vector<uint8_t>;

// The form service's address of the blank form, as the sample forms carry
// it; the import stores the forms with the bare file name instead.
const char kFormUrl[] = "https://forms.zelvora.example/clinic/4711/general_patient_form.pdf";
const char kFormName[] = "general_patient_form.pdf";

struct Date {
  int16_t month, day, year;  // 0/0/0: no date
};

uint32_t day(Date d) { return d.year == 0 ? 0 : schema::dayNumber(d.month, d.day, d.year); }

// A patient of samples/intake.zlv as the records must hold it (texts in
// UTF-8; the records hold them in the ANSI code page).
struct SamplePatient {
  const char* lastName;
  const char* firstName;
  const char* address;
  const char* city;
  const char* state;
  const char* zip;
  const char* homePhone;
  const char* workPhone;
  const char* email;
  Date birth;
  uint32_t ssn;
  int16_t marital;
  const char* spouse;
  const char* emergency;
  const char* occupation;
  int16_t autoAccident;
  uint8_t employment;
  Date injury;
  uint8_t sameCondition;
};

const Date kFormDate = {12, 17, 2026};

const SamplePatient kSample[] = {
    {"Müller", "Jürgen", "Königsallee 12, Apt. 3", "Springfield", "IL", "62704",
     "217-555-0142", "217-555-0199", "j.mueller@example.org", {4, 23, 1971}, 78051120u, 1,
     "Renée Müller", "Renée Müller 217-555-0143", "Cabinet maker", 1, 0, {12, 2, 2026}, 0},
    {"García Ñúñez", "José", "418 Elm Street", "Decatur", "IL", "62521", "217-555-0117", "",
     "jose.garcia@example.net", {11, 30, 1988}, 219099999u, 0, "", "Ana García 217-555-0118",
     "Line cook & baker", 0, 1, {11, 28, 2026}, 1},
    {"Lefèvre", "Zoë", "77 Rue du Château", "Champaign", "IL", "61820-4402", "217.555.0160", "",
     "zoe.lefevre@example.com", {2, 29, 1996}, 0u, 4, "", "Françoise Lefèvre +1 217 555 0161",
     "Graduate student", 0, 0, {0, 0, 0}, 0},
};

std::string ansi(const std::string& utf8) { return platform::utf8ToAnsi(Env::Default(), utf8); }

void text(Record* r, const schema::RecordField& f, const std::string& utf8) {
  schema::setText(r->data(), f, ansi(utf8));
}

void number(Record* r, const schema::RecordField& f, int64_t v) {
  schema::setNumber(r->data(), f, v);
}

// The five records the import writes for one sample patient numbered n,
// byte for byte: every byte no field names is zero. The document's number,
// its stored name and the dates of "today" are filled in by the caller.
struct PatientRecords {
  Record patient, patientCase, condition, alert, edocument;
};

PatientRecords expectedRecords(const SamplePatient& s, int32_t n, uint32_t today) {
  PatientRecords e;
  e.patient.assign(schema::kPatientLength, 0);
  number(&e.patient, p::kNumber, n);
  number(&e.patient, p::kBirthDate, day(s.birth));
  number(&e.patient, p::kSsn, s.ssn);
  number(&e.patient, p::kFormDate, day(kFormDate));
  number(&e.patient, p::kMaritalStatus, s.marital);
  text(&e.patient, p::kLastName, s.lastName);
  text(&e.patient, p::kFirstName, s.firstName);
  text(&e.patient, p::kAddress, s.address);
  text(&e.patient, p::kCity, s.city);
  text(&e.patient, p::kState, s.state);
  text(&e.patient, p::kZip, s.zip);
  text(&e.patient, p::kHomePhone, s.homePhone);
  text(&e.patient, p::kWorkPhone, s.workPhone);
  text(&e.patient, p::kEmail, s.email);
  text(&e.patient, p::kSpouseName, s.spouse);
  text(&e.patient, p::kEmergencyContact, s.emergency);

  e.patientCase.assign(schema::kPatientCaseLength, 0);
  number(&e.patientCase, pc::kPatientNumber, n);
  number(&e.patientCase, pc::kCaseNumber, 1);
  text(&e.patientCase, pc::kOccupation, s.occupation);

  e.condition.assign(schema::kConditionLength, 0);
  number(&e.condition, cd::kPatientNumber, n);
  number(&e.condition, cd::kInjuryDate, day(s.injury));
  number(&e.condition, cd::kCaseNumber, 1);
  number(&e.condition, cd::kConditionNumber, 1);
  number(&e.condition, cd::kFixed1, -1);
  number(&e.condition, cd::kFixed2, -1);
  number(&e.condition, cd::kFixed3, -1);
  number(&e.condition, cd::kAutoAccident, s.autoAccident);
  number(&e.condition, cd::kEmploymentRelated, s.employment);
  number(&e.condition, cd::kSameCondition, s.sameCondition);

  // The alert belongs to no patient; its text names the patient.
  e.alert.assign(schema::kAlertLength, 0);
  number(&e.alert, al::kAlertDate, today);
  number(&e.alert, al::kSecondDate, today + 7);
  number(&e.alert, al::kFixed, 1);
  text(&e.alert, al::kAlertType, "Wendelfarix");
  text(&e.alert, al::kText,
       std::string(s.lastName) + ", " + s.firstName + " ID# " + std::to_string(n) +
           " imported via intake form");

  e.edocument.assign(schema::kEDocumentLength, 0);
  number(&e.edocument, ed::kPatientNumber, n);
  number(&e.edocument, ed::kKind, 11);
  number(&e.edocument, ed::kFolderNumber, 0);
  number(&e.edocument, ed::kCaseNumber, 1);
  text(&e.edocument, ed::kSource, "Zelvora");
  text(&e.edocument, ed::kDescription, "Patient intake form: automatic web import");
  text(&e.edocument, ed::kFormName, kFormName);
  text(&e.edocument, ed::kSource2, "Zelvora");
  number(&e.edocument, ed::kDocumentDate, today);
  return e;
}

// The "zelvora_fdf" values of an export file in UTF-8, in document order,
// with the markup escapes of the sample writer undone.
std::vector<std::string> formTexts(const std::string& xml) {
  std::vector<std::string> out;
  const std::string name = "<FieldName>zelvora_fdf</FieldName>";
  for (size_t at = xml.find(name); at != std::string::npos; at = xml.find(name, at + 1)) {
    size_t open = xml.find("<FieldValue>", at);
    size_t close = xml.find("</FieldValue>", open);
    if (open == std::string::npos || close == std::string::npos) break;
    open += 12;
    std::string raw = xml.substr(open, close - open), value;
    for (size_t i = 0; i < raw.size(); ++i) {
      static const char* const kEscapes[][2] = {
          {"&lt;", "<"}, {"&gt;", ">"}, {"&amp;", "&"}, {"&quot;", "\""}, {"&apos;", "'"}};
      bool done = false;
      for (const auto& e : kEscapes) {
        const std::string from = e[0];
        if (raw.compare(i, from.size(), from) == 0) {
          value += e[1];
          i += from.size() - 1;
          done = true;
          break;
        }
      }
      if (!done) value += raw[i];
    }
    out.push_back(value);
  }
  return out;
}

// A stored form as the EDocuments folder must hold it: the form text in the
// ANSI code page with the address of the blank form replaced by its file
// name.
std::string storedForm(std::string utf8) {
  const std::string url = kFormUrl;
  for (size_t at = utf8.find(url); at != std::string::npos; at = utf8.find(url, at)) {
    utf8.replace(at, url.size(), kFormName);
  }
  return ansi(utf8);
}

class ImportEndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_ = Env::Default();
    ASSERT_FALSE(variable("TVN_TEST_BIN_DIR").empty());
    ASSERT_FALSE(variable("TVN_TEST_SOURCE_DIR").empty());
    ASSERT_TRUE(env_->pathExists(Programs::path(kImportProgram)));
    ASSERT_TRUE(env_->pathExists(Programs::path(kToolProgram)));
    folder_ = freshFolder(std::string("import_") +
                          ::testing::UnitTest::GetInstance()->current_test_info()->name());
    programs_.reset(new Programs(folder_));
    db_ = join(folder_, "KVD");
    temp_ = join(folder_, "temp");
    inbox_ = join(folder_, "in");
    ASSERT_EQ(env_->createDirectory(temp_), platform::kOk);
    ASSERT_EQ(env_->createDirectory(inbox_), platform::kOk);
    ASSERT_EQ(programs_->run(kToolProgram, {"create", db_}, join(folder_, "create.jsonl"), temp_),
              0u);
    ASSERT_TRUE(Programs::setMainPath(db_ + kSep));
  }

  void TearDown() override { schema::resetFileSetDefs(); }

  // A sample export file copied into the inbox; its UTF-8/UTF-16 text in
  // *content.
  std::string copySample(const std::string& name, std::string* content = nullptr) {
    const std::string from =
        join(join(variable("TVN_TEST_SOURCE_DIR"), "samples"), name);
    const std::string to = join(inbox_, name);
    EXPECT_EQ(env_->copyFile(from, to, false), platform::kOk) << from;
    if (content != nullptr) {
      EXPECT_TRUE(platform::readWholeFile(env_, from, content));
    }
    return to;
  }

  // Runs the import of `exportFile`; its exit code, and its messages in
  // *messages.
  uint32_t import(const std::string& exportFile, std::vector<std::string>* messages) {
    const std::string log = join(folder_, "messages.jsonl");
    uint32_t code = programs_->run(kImportProgram, {exportFile}, log, temp_);
    *messages = fileLines(log);
    return code;
  }

  uint32_t verify() {
    return programs_->run(kToolProgram, {"verify", db_}, join(folder_, "verify.jsonl"), temp_);
  }

  // Adds records to the database in this process, through the engine, as
  // another TALVORN program would have. Each set's records in turn.
  void addRecords(const std::vector<std::vector<Record>>& perSet) {
    ASSERT_EQ(isam::ctinstreg(0, 3), 0);
    ASSERT_EQ(isam::ctisaminit(50, 500, 64), 0);
    for (int set = 0; set < schema::kFileSetCount; ++set) {
      ASSERT_TRUE(schema::setFileSetName(set, join(db_, schema::fileSetName(set)).c_str()));
      ASSERT_EQ(isam::ctisamopen(&schema::fileSetDef(set)), 0) << schema::fileSetName(set);
    }
    for (int set = 0; set < schema::kFileSetCount; ++set) {
      for (Record r : perSet[static_cast<size_t>(set)]) {
        EXPECT_EQ(isam::ctaddrec(schema::fileSetDef(set).assignedFileNumber, r.data()), 0)
            << schema::fileSetName(set);
      }
    }
    isam::ctisamclose();
    isam::ctinstunreg();
    schema::resetFileSetDefs();
  }

  // Checks that the records of one set after `before` are `expected`, in
  // order, byte for byte.
  static void expectRecords(const schema::RecordLayout& layout,
                            const std::vector<Record>& actual, size_t before,
                            const std::vector<Record>& expected) {
    ASSERT_EQ(actual.size(), before + expected.size()) << layout.fileSet;
    for (size_t i = 0; i < expected.size(); ++i) {
      // Compared whole; shown decoded, as the admin tool's dump shows them.
      EXPECT_TRUE(actual[before + i] == expected[i])
          << layout.fileSet << " record " << before + i << "\n  actual:   "
          << recordJson(layout, actual[before + i])
          << "\n  expected: " << recordJson(layout, expected[i]);
    }
  }

  // Checks the records the import added after `before[set]` for the sample
  // patients `sample` numbered from `first`, and their stored forms (in
  // `forms`, UTF-8 before conversion). `today` holds the day numbers taken
  // before and after the run. Returns the stored document names.
  std::vector<std::string> expectImported(const std::vector<const SamplePatient*>& sample,
                                          int32_t first, const std::vector<std::string>& forms,
                                          const size_t before[5], uint32_t firstDocument,
                                          uint32_t todayBefore, uint32_t todayAfter) {
    std::vector<std::string> names;
    std::vector<Record> patients = readRecords(db_, schema::kPatientLayout);
    std::vector<Record> cases = readRecords(db_, schema::kPatientCaseLayout);
    std::vector<Record> conditions = readRecords(db_, schema::kConditionLayout);
    std::vector<Record> alerts = readRecords(db_, schema::kAlertLayout);
    std::vector<Record> documents = readRecords(db_, schema::kEDocumentLayout);
    if (documents.size() != before[4] + sample.size()) {
      ADD_FAILURE() << documents.size() << " EDocument records";
      return names;
    }
    // The run's date: the alert's, when the run spanned midnight.
    uint32_t today = todayBefore;
    if (alerts.size() > before[3]) {
      uint32_t got = static_cast<uint32_t>(schema::getNumber(alerts[before[3]].data(),
                                                             al::kAlertDate));
      if (got == todayAfter) today = todayAfter;
    }
    std::vector<Record> ep, ec, en, ea, edoc;
    for (size_t i = 0; i < sample.size(); ++i) {
      PatientRecords e = expectedRecords(*sample[i], first + static_cast<int32_t>(i), today);
      const Record& doc = documents[before[4] + i];
      const std::string stored = schema::getText(doc.data(), ed::kStoredName);
      EXPECT_TRUE(isStoredDocumentName(stored)) << stored;
      names.push_back(stored);
      schema::setText(e.edocument.data(), ed::kStoredName, stored);
      number(&e.edocument, ed::kDocumentNumber, firstDocument + i);
      ep.push_back(e.patient);
      ec.push_back(e.patientCase);
      en.push_back(e.condition);
      ea.push_back(e.alert);
      edoc.push_back(e.edocument);

      std::string content;
      EXPECT_TRUE(platform::readWholeFile(env_, join(join(db_, "EDocuments"), stored), &content))
          << stored;
      EXPECT_EQ(content, storedForm(forms[i])) << stored;
    }
    expectRecords(schema::kPatientLayout, patients, before[0], ep);
    expectRecords(schema::kPatientCaseLayout, cases, before[1], ec);
    expectRecords(schema::kConditionLayout, conditions, before[2], en);
    expectRecords(schema::kAlertLayout, alerts, before[3], ea);
    expectRecords(schema::kEDocumentLayout, documents, before[4], edoc);
    return names;
  }

  Env* env_ = nullptr;
  std::unique_ptr<Programs> programs_;
  std::string folder_, db_, temp_, inbox_;
};

Record existingPatient(int32_t n) {
  Record r(schema::kPatientLength, 0);
  number(&r, p::kNumber, n);
  text(&r, p::kLastName, "Existing");
  text(&r, p::kFirstName, "No" + std::to_string(n));
  return r;
}

// The three sample patients land after the highest patient number already
// present, whatever the order it was added in; the records already there
// stay as they were.
TEST_F(ImportEndToEndTest, SampleIsAddedAfterThePatientsAlreadyThere) {
  Record oldCase(schema::kPatientCaseLength, 0);
  number(&oldCase, pc::kPatientNumber, 17);
  number(&oldCase, pc::kCaseNumber, 1);
  Record oldDocument(schema::kEDocumentLength, 0);
  number(&oldDocument, ed::kPatientNumber, 17);
  number(&oldDocument, ed::kKind, 11);
  number(&oldDocument, ed::kDocumentDate, schema::dayNumber(3, 1, 2025));
  text(&oldDocument, ed::kStoredName, "tvn0001.fdf");
  addRecords({{existingPatient(1), existingPatient(1042), existingPatient(17),
               existingPatient(2)},
              {oldCase},
              {},
              {},
              {oldDocument}});
  const std::vector<Record> patientsBefore = readRecords(db_, schema::kPatientLayout);
  const std::vector<Record> documentsBefore = readRecords(db_, schema::kEDocumentLayout);
  ASSERT_EQ(patientsBefore.size(), 4u);
  ASSERT_EQ(documentsBefore.size(), 1u);
  const uint32_t oldSerial =
      static_cast<uint32_t>(schema::getNumber(documentsBefore[0].data(), ed::kDocumentNumber));
  EXPECT_NE(oldSerial, 0u);
  ASSERT_EQ(verify(), 0u) << "the database before the import";

  std::string xml;
  const std::string exportFile = copySample("intake.zlv", &xml);
  const std::vector<std::string> forms = formTexts(xml);
  ASSERT_EQ(forms.size(), 3u);
  for (const std::string& f : forms) ASSERT_NE(f.find(kFormUrl), std::string::npos);

  const uint32_t todayBefore = schema::today(env_);
  std::vector<std::string> messages;
  EXPECT_EQ(import(exportFile, &messages), 33u);
  const uint32_t todayAfter = schema::today(env_);

  EXPECT_EQ(messages, std::vector<std::string>{messageLine(
                          importCaption(), "3 patient(s) added to TALVORN...", 0x1040)});
  EXPECT_FALSE(env_->pathExists(exportFile));
  EXPECT_TRUE(listFolder(inbox_).empty());
  // The temporary copies of the forms are gone once stored.
  EXPECT_TRUE(listFolder(temp_).empty()) << listFolder(temp_)[0];

  const size_t before[5] = {4, 1, 0, 0, 1};
  std::vector<std::string> names =
      expectImported({&kSample[0], &kSample[1], &kSample[2]}, 1043, forms, before,
                     oldSerial + 1, todayBefore, todayAfter);
  // Exactly the three forms: the folder was made for them.
  std::vector<std::string> stored = listFolder(join(db_, "EDocuments"));
  std::sort(stored.begin(), stored.end());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(stored, names);

  std::vector<Record> patients = readRecords(db_, schema::kPatientLayout);
  ASSERT_GE(patients.size(), 4u);
  EXPECT_TRUE(std::vector<Record>(patients.begin(), patients.begin() + 4) == patientsBefore);
  EXPECT_TRUE(readRecords(db_, schema::kEDocumentLayout)[0] == documentsBefore[0]);
  EXPECT_TRUE(readRecords(db_, schema::kPatientCaseLayout)[0] == oldCase);

  EXPECT_EQ(verify(), 0u);
}

// The UTF-16 sample holds the second and third patients of the UTF-8 one:
// the same records result. A file that is not well-formed is reported with
// its upper-cased path, stays where it is, and adds nothing.
TEST_F(ImportEndToEndTest, Utf16SampleGivesTheSamePatientsAndMalformedFileStays) {
  std::string utf16, utf8;
  const std::string exportFile = copySample("intake_utf16.zlv", &utf16);
  ASSERT_TRUE(platform::readWholeFile(
      env_, join(join(variable("TVN_TEST_SOURCE_DIR"), "samples"), "intake.zlv"), &utf8));
  std::vector<std::string> forms = formTexts(utf8);
  ASSERT_EQ(forms.size(), 3u);
  forms.erase(forms.begin());

  const uint32_t todayBefore = schema::today(env_);
  std::vector<std::string> messages;
  EXPECT_EQ(import(exportFile, &messages), 33u);
  const uint32_t todayAfter = schema::today(env_);
  EXPECT_EQ(messages, std::vector<std::string>{messageLine(
                          importCaption(), "2 patient(s) added to TALVORN...", 0x1040)});
  EXPECT_FALSE(env_->pathExists(exportFile));

  const size_t none[5] = {0, 0, 0, 0, 0};
  const std::vector<Record> documents = readRecords(db_, schema::kEDocumentLayout);
  ASSERT_FALSE(documents.empty());
  const uint32_t firstSerial =
      static_cast<uint32_t>(schema::getNumber(documents[0].data(), ed::kDocumentNumber));
  EXPECT_NE(firstSerial, 0u);
  expectImported({&kSample[1], &kSample[2]}, 1, forms, none, firstSerial, todayBefore,
                 todayAfter);

  std::string malformedContent;
  const std::string malformed = copySample("intake_malformed.zlv", &malformedContent);
  EXPECT_EQ(import(malformed, &messages), 33u);
  // The framework's box: OK with the exclamation icon added.
  EXPECT_EQ(messages, std::vector<std::string>{messageLine(
                          importCaption(), "Unable to load " + upperAscii(malformed), 0x30)});
  std::string after;
  EXPECT_TRUE(platform::readWholeFile(env_, malformed, &after));
  EXPECT_EQ(after, malformedContent);
  EXPECT_EQ(readRecords(db_, schema::kPatientLayout).size(), 2u);
  EXPECT_EQ(readRecords(db_, schema::kEDocumentLayout).size(), 2u);
  EXPECT_EQ(listFolder(join(db_, "EDocuments")).size(), 2u);

  EXPECT_EQ(verify(), 0u);
}

// When the forms cannot be stored (a plain file stands where the EDocuments
// folder belongs), each patient still gets its other four records, but none
// is complete: the summary says so on a second line and the export file is
// kept, so that nothing of it is lost.
TEST_F(ImportEndToEndTest, FormsThatCannotBeStoredKeepTheExportFile) {
  const std::string blocker = join(db_, "EDocuments");
  ASSERT_EQ(platform::writeWholeFile(env_, blocker, "not a folder"), platform::kOk);
  std::string content;
  const std::string exportFile = copySample("intake.zlv", &content);

  std::vector<std::string> messages;
  EXPECT_EQ(import(exportFile, &messages), 33u);
  EXPECT_EQ(messages,
            std::vector<std::string>{messageLine(
                importCaption(),
                "3 patient(s) added to TALVORN...\n"
                "3 patient(s) could not be added completely; the export file was kept.",
                0x1040)});
  std::string after;
  EXPECT_TRUE(platform::readWholeFile(env_, exportFile, &after));
  EXPECT_EQ(after, content);
  EXPECT_EQ(readRecords(db_, schema::kPatientLayout).size(), 3u);
  EXPECT_EQ(readRecords(db_, schema::kPatientCaseLayout).size(), 3u);
  EXPECT_EQ(readRecords(db_, schema::kConditionLayout).size(), 3u);
  EXPECT_EQ(readRecords(db_, schema::kAlertLayout).size(), 3u);
  EXPECT_TRUE(readRecords(db_, schema::kEDocumentLayout).empty());
  // No temporary copy of a form is left behind.
  EXPECT_TRUE(listFolder(temp_).empty()) << listFolder(temp_)[0];
  std::string blockerAfter;
  EXPECT_TRUE(platform::readWholeFile(env_, blocker, &blockerAfter));
  EXPECT_EQ(blockerAfter, "not a folder");

  EXPECT_EQ(verify(), 0u);
}

// The same download opened a second time (a copy under another name: the
// identity is the bytes): nobody is added twice, the user is told, the
// file is deleted as after a clean import, and tvntool ledger reads the
// ledger without a damaged line.
TEST_F(ImportEndToEndTest, FileImportedAgainAddsNobodyTwice) {
  std::string content;
  const std::string first = copySample("intake.zlv", &content);
  std::vector<std::string> messages;
  EXPECT_EQ(import(first, &messages), 33u);
  EXPECT_EQ(messages, std::vector<std::string>{messageLine(
                          importCaption(), "3 patient(s) added to TALVORN...", 0x1040)});
  const std::string again = join(inbox_, "intake (1).zlv");
  ASSERT_EQ(platform::writeWholeFile(env_, again, content), platform::kOk);
  EXPECT_EQ(import(again, &messages), 33u);
  EXPECT_EQ(messages, std::vector<std::string>{messageLine(
                          importCaption(),
                          "0 patient(s) added to TALVORN...\n"
                          "3 patient(s) of this file were already imported.",
                          0x1040)});
  EXPECT_FALSE(env_->pathExists(again));
  EXPECT_EQ(readRecords(db_, schema::kPatientLayout).size(), 3u);
  EXPECT_EQ(readRecords(db_, schema::kEDocumentLayout).size(), 3u);
  EXPECT_EQ(verify(), 0u);

  EXPECT_EQ(programs_->run(kToolProgram, {"ledger", db_}, join(folder_, "tool.jsonl"), temp_), 0u);
}

}  // namespace
}  // namespace e2e
}  // namespace tvn
