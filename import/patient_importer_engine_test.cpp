// The commit against the real engine on files made by the file creation of
// the admin tool (schema::createDatabase): numbering after existing patients, the retry after a
// number taken by someone else, and what lands in each data file.

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "import/import_driver.h"
#include "import/import_test_util.h"
#include "import/patient_importer.h"
#include "import/preview.h"
#include "import/record_dump.h"
#include "isam/isam.h"
#include "platform/desktop.h"
#include "schema/day_number.h"
#include "schema/file_defs.h"
#include "schema/record_layouts.h"

namespace tvn {
namespace import {
namespace {

namespace p = schema::patient;
namespace pc = schema::patient_case;
namespace cd = schema::condition;
namespace al = schema::alert;
namespace ed = schema::edocument;

// Gives each test a new database in its own folder, with the engine running and the file sets
// open. db_ carries the numbers and the document folder that a PatientImporter needs. Most tests
// call close() before they read the data files with records(), and TearDown() calls it again, so
// open_ makes the second call do nothing.
class EngineCommitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tmp = std::getenv("TVN_TEST_TMP");
    // The fixture needs TVN_TEST_TMP to name a folder to work in; without it the test fails here,
    // before anything is created.
    ASSERT_NE(nullptr, tmp);
    env_ = platform::Env::Default();
    std::string base = tmp;
    // The style of the temporary path decides the separator: one backslash in it is enough to
    // choose the backslash for all paths built here.
    sep_ = base.find('\\') != std::string::npos ? '\\' : '/';
    std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    for (char& ch : name) {
      if (ch == '/') ch = '_';  // a parameterised test's name
    }
    dir_ = base + sep_ + "engine_" + name;
    // TearDown() leaves the folder in place, so one from an earlier run has to go before the
    // database is created again.
    removeTree(dir_);
    ASSERT_EQ(platform::kOk, env_->createDirectory(dir_));
    ASSERT_EQ(0, schema::createDatabase(dir_));
    // The definitions are shared by the whole process. Names and numbers left by an earlier test
    // are dropped before this folder's paths go in.
    schema::resetFileSetDefs();
    for (int set = 0; set < schema::kFileSetCount; ++set) {
      std::string path = dir_ + sep_ + schema::fileSetName(set);
      ASSERT_TRUE(schema::setFileSetName(set, path.c_str()));
    }
    ASSERT_EQ(0, isam::ctinstreg(0, 3));
    // Set between the two engine calls: googletest runs TearDown() even after a failed assertion
    // in SetUp(), and close() then still ends the instance.
    open_ = true;
    ASSERT_EQ(0, isam::ctisaminit(50, 500, 64));
    for (int set = 0; set < schema::kFileSetCount; ++set) {
      ASSERT_EQ(0, isam::ctisamopen(&schema::fileSetDef(set))) << set;
    }
    db_.patientFile = schema::patientDef().assignedFileNumber;
    // PatientIDKey is the first index of the Patient set and so has the number right after the
    // data file.
    db_.patientIdKey = static_cast<int16_t>(db_.patientFile + 1);
    db_.caseFile = schema::patientCaseDef().assignedFileNumber;
    db_.conditionFile = schema::conditionDef().assignedFileNumber;
    db_.alertFile = schema::alertDef().assignedFileNumber;
    db_.edocumentFile = schema::eDocumentDef().assignedFileNumber;
    // Ends in a separator because the stored name is appended to it directly, as the first test
    // does when it reads the documents back.
    db_.edocumentsFolder = dir_ + sep_ + "EDocuments" + sep_;
  }

  void TearDown() override {
    close();
    schema::resetFileSetDefs();
  }

  // Closes the files before it ends the instance they were opened in.
  void close() {
    if (!open_) return;
    isam::ctisamclose();
    isam::ctinstunreg();
    open_ = false;
  }

  // Deletes from the bottom up, since a folder must be empty before it can be removed. A path that
  // cannot be listed, such as one that does not exist, is passed over.
  void removeTree(const std::string& path) {
    std::vector<std::string> names;
    if (env_->listDirectory(path, &names) != platform::kOk) return;
    for (const std::string& n : names) {
      std::string child = path + sep_ + n;
      if (env_->isDirectory(child)) {
        removeTree(child);
      } else {
        env_->deleteFile(child);
      }
    }
    env_->removeDirectory(path);
  }

  // The active records of a file set, read from the data file directly.
  std::vector<DataFileRecord> records(const schema::RecordLayout& layout) {
    // A failed read is reported with EXPECT, as ASSERT cannot be used in a function that returns a
    // value; the caller then gets whatever was read. The tests count on the records coming in the
    // order they were added.
    DataFileContents c;
    const platform::Status read = readDataFile(env_, dataFilePath(dir_, layout.fileSet), layout, &c);
    EXPECT_TRUE(read.ok()) << read.message();
    return c.records;
  }

  platform::Env* env_ = nullptr;
  char sep_ = '/';
  std::string dir_;
  ImportDatabase db_;
  bool open_ = false;
};

// Fills the Patient file with numbers 1 to 1042, then imports three patients, which must get 1043
// to 1045 along with one record each in the other four files.
TEST_F(EngineCommitTest, ThreePatientsAfter1042) {
  for (int32_t n = 1; n <= 1042; ++n) {
    uint8_t rec[schema::kPatientLength] = {};
    schema::setNumber(rec, p::kNumber, n);
    schema::setText(rec, p::kLastName, "Existing");
    ASSERT_EQ(0, isam::ctaddrec(db_.patientFile, rec)) << n;
  }
  PatientImporter importer(db_, env_, platform::Desktop::Default());
  const char* names[][3] = {
      {"ABC", "DEF", "form one http://h/general_patient_form.pdf"},
      {"M\xFCller", "J\xFCrgen", ""},
      {"Okafor", "Ada", "%FDF-1.2 three"},
  };
  // Nothing has been gathered yet, so this commit must store nothing; the count of 3 below would
  // show it if it did.
  importer.commit();
  for (auto& n : names) {
    importer.map("Patient_LastName", n[0]);
    importer.map("Patient_FirstName", n[1]);
    // The second patient gets no form text at all, which must still lead to a document record and
    // an empty file.
    if (n[2][0] != '\0') importer.map("zelvora_fdf", n[2]);
    importer.commit();
  }
  EXPECT_EQ(3, importer.added());
  EXPECT_EQ(0, importer.incomplete());
  close();

  std::vector<DataFileRecord> patients = records(schema::kPatientLayout);
  ASSERT_EQ(1045u, patients.size());
  std::vector<DataFileRecord> cases = records(schema::kPatientCaseLayout);
  std::vector<DataFileRecord> conditions = records(schema::kConditionLayout);
  std::vector<DataFileRecord> alerts = records(schema::kAlertLayout);
  std::vector<DataFileRecord> docs = records(schema::kEDocumentLayout);
  ASSERT_EQ(3u, cases.size());
  ASSERT_EQ(3u, conditions.size());
  ASSERT_EQ(3u, alerts.size());
  ASSERT_EQ(3u, docs.size());
  for (int i = 0; i < 3; ++i) {
    const int32_t n = 1043 + i;
    // The existing patients take places 0 to 1041, so import i is at place 1042 + i with the
    // number 1043 + i.
    EXPECT_EQ(n, schema::getNumber(patients[1042 + i].bytes.data(), p::kNumber));
    EXPECT_EQ(names[i][0], schema::getText(patients[1042 + i].bytes.data(), p::kLastName));
    EXPECT_EQ(n, schema::getNumber(cases[i].bytes.data(), pc::kPatientNumber));
    EXPECT_EQ(1, schema::getNumber(cases[i].bytes.data(), pc::kCaseNumber));
    EXPECT_EQ(n, schema::getNumber(conditions[i].bytes.data(), cd::kPatientNumber));
    EXPECT_EQ(alertText(names[i][0], names[i][1], n),
              schema::getText(alerts[i].bytes.data(), al::kText));
    const uint8_t* d = docs[i].bytes.data();
    EXPECT_EQ(i + 1, schema::getNumber(d, ed::kDocumentNumber));  // serial from the engine
    EXPECT_EQ(n, schema::getNumber(d, ed::kPatientNumber));
    std::string content;
    ASSERT_TRUE(platform::readWholeFile(
        env_, db_.edocumentsFolder + schema::getText(d, ed::kStoredName), &content));
    std::string expected = names[i][2];
    // The address in the first form text is cut down to its last part in the stored file, and the
    // same file name becomes the form name checked below. The third text has no address and is
    // stored as it came.
    if (i == 0) expected = "form one general_patient_form.pdf";
    EXPECT_EQ(expected, content);
  }
  EXPECT_EQ("general_patient_form.pdf", schema::getText(docs[0].bytes.data(), ed::kFormName));
  EXPECT_EQ("", schema::getText(docs[1].bytes.data(), ed::kFormName));
}

// Another program adds the patient number just read before this one adds
// it: the engine refuses the duplicate PatientIDKey and the commit moves on.
class StealingStore : public RecordStore {
 public:
  // `steals` is the number of Patient adds that another record gets in ahead of; with 0 the store
  // just passes its calls on to the engine.
  StealingStore(const ImportDatabase& db, int steals) : db_(db), steals_(steals) {}
  isam::ErrorNumber lastKey(int16_t key, void* record) override {
    return isam::ctlastkey(key, record);
  }
  isam::ErrorNumber addRecord(int16_t file, void* record) override {
    // Adds to the other files go through untouched, so only the numbering is disturbed.
    if (file == db_.patientFile && steals_ > 0) {
      --steals_;
      uint8_t other[schema::kPatientLength] = {};
      // The first 8 bytes bring the patient number along, so the two records collide on
      // PatientIDKey. The rest stays zero but for the last name, by which a test can tell them
      // apart.
      std::memcpy(other, record, 8);
      schema::setText(other, p::kLastName, "Other program");
      EXPECT_EQ(0, isam::ctaddrec(file, other));
    }
    isam::ErrorNumber e = isam::ctaddrec(file, record);
    // Refused adds are recorded too, which lets a test see each attempt in order.
    if (file == db_.patientFile) results.push_back(e);
    return e;
  }
  std::vector<isam::ErrorNumber> results;

 private:
  ImportDatabase db_;
  int steals_;
};

// The file starts empty. Number 1 is read and taken, then 2 is read and taken, and 3 goes through,
// which gives two refusals and a success. The patient counts as added once, and the refusals do
// not make it incomplete.
TEST_F(EngineCommitTest, NumberTakenByAnotherProgram) {
  StealingStore store(db_, 2);
  PatientImporter importer(db_, env_, platform::Desktop::Default(), &store);
  importer.map("Patient_LastName", "Late");
  importer.commit();
  EXPECT_EQ(1, importer.added());
  EXPECT_EQ(0, importer.incomplete());
  const isam::ErrorNumber taken = isam::error::kDuplicateKey;
  EXPECT_EQ((std::vector<isam::ErrorNumber>{taken, taken, 0}), store.results);
  close();
  std::vector<DataFileRecord> patients = records(schema::kPatientLayout);
  // Two records belong to the other program and hold 1 and 2; the imported patient comes last.
  ASSERT_EQ(3u, patients.size());
  EXPECT_EQ("Late", schema::getText(patients[2].bytes.data(), p::kLastName));
  EXPECT_EQ(3, schema::getNumber(patients[2].bytes.data(), p::kNumber));
  std::vector<DataFileRecord> alerts = records(schema::kAlertLayout);
  ASSERT_EQ(1u, alerts.size());
  // No first name was mapped, hence the two spaces after the comma.
  EXPECT_EQ("Late,  ID# 3 imported via intake form",
            schema::getText(alerts[0].bytes.data(), al::kText));
}

// The duplicate check against the patients of a database: each case
// imports its patients (one export file) after these four, and gives the
// exact texts of the further alerts and the summary.
struct Registered {
  // Birth date and social security number are held as numbers, as in the record, and 0 stands for
  // none.
  int32_t number;
  const char* last;
  const char* first;
  uint32_t birthDate;
  uint32_t ssn;
  const char* email;
};
// The highest number is 20, so imported patients start at 21. 17 and 19 have every value a match
// can rest on, 18 has a name and birth date, and 20 has a name alone, which must not be enough for
// a match.
const Registered kRegistered[] = {
    {17, "M\xFCller", "J\xFCrgen", schema::dayNumber(4, 23, 1971), 78051120, "j.mueller@example.org"},
    {18, "Okafor", "Ada", schema::dayNumber(1, 1, 1985), 0, ""},
    {19, "Smith", "Jane", schema::dayNumber(5, 5, 1990), 123456789, "jane@example.org"},
    {20, "Baker", "Tom", 0, 0, ""},
};

// The values are texts in the form's own notation, so the cases also cover their conversion by
// map(). An empty text is still mapped.
struct Submitted {
  const char* last;
  const char* first;
  const char* birthDate;  // as the form gives it
  const char* ssn;
  const char* email;
};

// Maps and commits each patient as the import walk does.
void submit(PatientImporter* importer, const Submitted* patients, size_t count) {
  // Comes before any field and so stores nothing, like the empty commit in the first test.
  importer->commit();
  for (size_t i = 0; i < count; ++i) {
    const Submitted& s = patients[i];
    importer->map("Patient_LastName", s.last);
    importer->map("Patient_FirstName", s.first);
    importer->map("Patient_BirthDate", s.birthDate);
    importer->map("Patient_SSN", s.ssn);
    importer->map("Patient_Email", s.email);
    // commit() resets the importer, so no value of one patient carries over to the next.
    importer->commit();
  }
}

struct DuplicateCase {
  const char* name;
  std::vector<Submitted> patients;  // numbered 21, 22, ...
  std::vector<std::string> alerts;  // the further alerts, in order
  std::string summary;
};

// googletest finds this by its name and shows the case name in a failure message instead of the
// raw bytes of the struct.
void PrintTo(const DuplicateCase& c, std::ostream* os) { *os << c.name; }

// The fixture already derives from testing::Test, so the parameter comes in through
// WithParamInterface; TestWithParam would bring in a second Test base.
class DuplicateCheckTest : public EngineCommitTest,
                           public ::testing::WithParamInterface<DuplicateCase> {};

// Registers the four patients directly through the engine, imports those of the case, then checks
// the counts, the summary and the alerts read back from the data file.
TEST_P(DuplicateCheckTest, AlertsAndSummary) {
  const DuplicateCase& c = GetParam();
  for (const Registered& r : kRegistered) {
    uint8_t rec[schema::kPatientLength] = {};
    schema::setNumber(rec, p::kNumber, r.number);
    schema::setText(rec, p::kLastName, r.last);
    schema::setText(rec, p::kFirstName, r.first);
    schema::setNumber(rec, p::kBirthDate, r.birthDate);
    schema::setNumber(rec, p::kSsn, r.ssn);
    schema::setText(rec, p::kEmail, r.email);
    ASSERT_EQ(0, isam::ctaddrec(db_.patientFile, rec));
  }
  PatientImporter importer(db_, env_, platform::Desktop::Default());
  submit(&importer, c.patients.data(), c.patients.size());
  // A suspected duplicate is still added as a patient of its own; the check adds alerts and holds
  // nothing back.
  EXPECT_EQ(static_cast<int>(c.patients.size()), importer.added());
  EXPECT_EQ(0, importer.incomplete());
  EXPECT_EQ(c.summary, importSummary(importer.added(), importer.incomplete(), 0,
                                     importer.suspected()));
  close();
  std::vector<std::string> further;
  size_t own = 0;
  for (const DataFileRecord& a : records(schema::kAlertLayout)) {
    const std::string text = schema::getText(a.bytes.data(), al::kText);
    // The wording separates the import's own alert from the further ones, whose text does not
    // contain this phrase.
    if (text.find(" imported via intake form") != std::string::npos) {
      ++own;
      continue;
    }
    further.push_back(text);
    // Built like the import's own alert.
    EXPECT_EQ(schema::today(env_), schema::getNumber(a.bytes.data(), al::kAlertDate));
    // The further alerts are copies of the import's own with another text, so the date seven days
    // on must come along unchanged.
    EXPECT_EQ(schema::today(env_) + 7, schema::getNumber(a.bytes.data(), al::kSecondDate));
    EXPECT_EQ(1, schema::getNumber(a.bytes.data(), al::kFixed));
    EXPECT_EQ(kAlertType, schema::getText(a.bytes.data(), al::kAlertType));
  }
  // One own alert for each patient shows that the further alerts come in addition and replace
  // none.
  EXPECT_EQ(c.patients.size(), own);
  // Compares the order as well: a patient with two matches gets the alert for 17 before the one
  // for 19.
  EXPECT_EQ(c.alerts, further);
}

const char kOne[] = "1 patient(s) added to TALVORN...";
// The second line appears only when at least one patient was suspected, and it counts patients
// rather than alerts.
const char kSuspectOne[] = "1 patient(s) added to TALVORN...\n1 of them may already be "
                           "registered; see the alerts.";

// Each reason is tried alone and together with others, beside values that must not match: an equal
// name with a birth date one day off, an equal name with no birth date, and a number of zeros.
// Upper and lower case make no difference in names and e-mail addresses, and the dashes in a
// social security number do not count. The last case has a match within one import: 23 is found to
// repeat 21, with an unrelated 22 between them.
INSTANTIATE_TEST_SUITE_P(
    Cases, DuplicateCheckTest,
    ::testing::Values(
        DuplicateCase{"NameAndBirthDateInOtherCase",
                      {{"m\xFCller", "J\xFCRGEN", "04/23/1971", "", ""}},
                      {"Possible duplicate: m\xFCller, J\xFCRGEN ID# 21 and ID# 17 (same name "
                       "and birth date)"},
                      kSuspectOne},
        DuplicateCase{"NameWithAnotherBirthDate",
                      {{"M\xFCller", "J\xFCrgen", "04/24/1971", "", ""}}, {}, kOne},
        DuplicateCase{"SsnOtherName",
                      {{"Doe", "John", "", "123-45-6789", ""}},
                      {"Possible duplicate: Doe, John ID# 21 and ID# 19 (same social security "
                       "number)"},
                      kSuspectOne},
        DuplicateCase{"EmailInOtherCase",
                      {{"Roe", "Rita", "", "", "JANE@Example.org"}},
                      {"Possible duplicate: Roe, Rita ID# 21 and ID# 19 (same e-mail address)"},
                      kSuspectOne},
        DuplicateCase{"NoBirthDateSsnZeroAndNoEmailNeverMatch",
                      {{"Baker", "Tom", "", "", ""}, {"Okafor", "Ada", "", "000-00-0000", ""}},
                      {},
                      "2 patient(s) added to TALVORN..."},
        DuplicateCase{"TwoMatchesAndTwoReasons",
                      {{"Muller", "Jurgen", "", "123456789", "j.mueller@example.org"}},
                      {"Possible duplicate: Muller, Jurgen ID# 21 and ID# 17 (same e-mail "
                       "address)",
                       "Possible duplicate: Muller, Jurgen ID# 21 and ID# 19 (same social "
                       "security number)"},
                      kSuspectOne},
        DuplicateCase{"AllThreeReasons",
                      {{"SMITH", "jane", "05/05/1990", "123456789", "Jane@Example.Org"}},
                      {"Possible duplicate: SMITH, jane ID# 21 and ID# 19 (same name and birth "
                       "date, same social security number, same e-mail address)"},
                      kSuspectOne},
        DuplicateCase{"InsideTheSameFile",
                      {{"Lee", "Kim", "02/02/2002", "", ""},
                       {"Park", "Min", "", "", ""},
                       {"LEE", "KIM", "02/02/2002", "", "kim@example.org"}},
                      {"Possible duplicate: LEE, KIM ID# 23 and ID# 21 (same name and birth "
                       "date)"},
                      "3 patient(s) added to TALVORN...\n1 of them may already be registered; "
                      "see the alerts."}),
    [](const ::testing::TestParamInfo<DuplicateCase>& info) { return info.param.name; });

// Without suspects the import writes exactly the records it wrote before
// the check, as through a store of the engine that cannot search (the
// stealing store that steals nothing).
TEST_F(EngineCommitTest, NoSuspectsWriteWhatTheImportWroteWithoutTheCheck) {
  // The first two share a name but differ in birth date, number and address, and the third has a
  // name only, so the check runs on near matches and must find nothing.
  const Submitted patients[] = {{"Adams", "Ann", "01/01/1950", "111-11-1111", "ann@example.org"},
                                {"Adams", "Ann", "01/02/1950", "222-22-2222", "ann2@example.org"},
                                {"Brown", "Bob", "", "", ""}};
  // The raw record bytes by run, then by file set: run 0 goes through the engine's own store, run
  // 1 through the store that only adds.
  std::vector<std::vector<uint8_t>> written[2][schema::kFileSetCount];
  for (int run = 0; run < 2; ++run) {
    if (run == 1) {
      close();
      // Run 1 needs a database as empty as the first, or its numbers would go on from 4 and no
      // record would compare equal. SetUp() deletes the folder of run 0, whose records are already
      // in memory by then.
      TearDown();
      SetUp();
    }
    StealingStore addOnly(db_, 0);
    PatientImporter importer(db_, env_, platform::Desktop::Default(),
                             run == 0 ? engineRecordStore() : &addOnly);
    // Leaves the form document files unwritten; the comparison is about records.
    importer.setStoreDocuments(false);
    submit(&importer, patients, 3);
    EXPECT_EQ(0, importer.suspected());
    close();
    // The engine is closed by now, and the records of every set are read straight from the data
    // files.
    for (int set = 0; set < schema::kFileSetCount; ++set) {
      for (DataFileRecord& r : records(*schema::kRecordLayouts[set])) {
        written[run][set].push_back(std::move(r.bytes));
      }
    }
  }
  for (int set = 0; set < schema::kFileSetCount; ++set) {
    // Compares whole records byte for byte, so a difference in a field that no other test looks at
    // would show as well.
    EXPECT_EQ(written[0][set], written[1][set]) << schema::fileSetName(set);
  }
  // Three alerts for three patients: none is a further alert, and the comparison above was not
  // between two empty lists.
  EXPECT_EQ(3u, written[0][schema::kAlertSet].size());
}

// The demo's second visit: the patients of intake.zlv are imported, then
// intake_revisit.zlv, in which two of them fill in the form again beside a
// new patient. The preview shows what the import then does, and writes
// nothing.
TEST_F(EngineCommitTest, RevisitFileFindsTheReturningPatients) {
  // The sample files are found through TVN_TEST_SOURCE_DIR, which must be set just as the
  // temporary folder must.
  const char* src = std::getenv("TVN_TEST_SOURCE_DIR");
  ASSERT_NE(nullptr, src);
  const std::string samples = std::string(src) + sep_ + "samples" + sep_;
  platform::Desktop* desktop = platform::Desktop::Default();
  auto import = [&](const char* name) {
    const std::string copy = dir_ + sep_ + name;
    EXPECT_EQ(platform::kOk, env_->copyFile(samples + name, copy, false));
    // Each import gets a new importer, which knows no earlier patients. Matches in the second
    // import therefore come from the Patient file and not from the importer's memory.
    PatientImporter importer(db_, env_, desktop);
    return importFile(copy, importer, env_, desktop);
  };
  const ImportOutcome first = import("intake.zlv");
  // These three patients get the numbers 1 to 3, on which the alert texts below depend.
  ASSERT_EQ(3, first.added);
  EXPECT_EQ(0, first.suspected);

  PreviewResult preview;
  // With db_ given, the preview reads the open database: it numbers its patients from 4 and finds
  // the registered ones.
  previewExportFile(env_, desktop, samples + "intake_revisit.zlv", &preview, &db_);
  ASSERT_EQ(3u, preview.patients.size());
  const std::string muller =
      "Possible duplicate: M\xFCller, J\xFCrgen ID# 4 and ID# 1 (same name and birth date, "
      "same social security number, same e-mail address)";
  const std::string lefevre =
      "Possible duplicate: Lef\xE8vre, Zo\xEB ID# 6 and ID# 3 (same name and birth date)";
  // The reasons are bits, so a patient that matches in all three ways has one suspect with three
  // bits set rather than three suspects.
  const unsigned all = kSameNameAndBirthDate | kSameSsn | kSameEmail;
  const PreviewPatient& p0 = preview.patients[0];
  EXPECT_EQ(4, schema::getNumber(p0.patient.data(), p::kNumber));
  ASSERT_EQ(1u, p0.suspects.size());
  EXPECT_EQ(1, p0.suspects[0].existing.number);
  EXPECT_EQ(all, p0.suspects[0].reasons);
  ASSERT_EQ(1u, p0.duplicateAlerts.size());
  EXPECT_EQ(muller, schema::getText(p0.duplicateAlerts[0].data(), al::kText));
  // The new patient stands between the two returning ones and must come out without a suspect.
  EXPECT_TRUE(preview.patients[1].suspects.empty());
  ASSERT_EQ(1u, preview.patients[2].suspects.size());
  EXPECT_EQ(3, preview.patients[2].suspects[0].existing.number);
  EXPECT_EQ(alertText("Lef\xE8vre", "Zo\xEB", 6),
            schema::getText(preview.patients[2].alert.data(), al::kText));
  // Read while the engine still has the files open. Three patients and three alerts are what the
  // first import left.
  EXPECT_EQ(3u, records(schema::kPatientLayout).size());  // the preview wrote nothing
  EXPECT_EQ(3u, records(schema::kAlertLayout).size());

  const ImportOutcome second = import("intake_revisit.zlv");
  // The returning patients are added again under new numbers, so all three count as added and two
  // of them as suspected.
  EXPECT_EQ(3, second.added);
  EXPECT_EQ(2, second.suspected);
  EXPECT_EQ("3 patient(s) added to TALVORN...\n2 of them may already be registered; see the "
            "alerts.",
            importSummary(second.added, second.incomplete, 0, second.suspected));
  close();
  std::vector<std::string> texts;
  for (const DataFileRecord& a : records(schema::kAlertLayout)) {
    texts.push_back(schema::getText(a.bytes.data(), al::kText));
  }
  // Three alerts from the first import, three own alerts from the second and two further ones make
  // eight.
  ASSERT_EQ(8u, texts.size());
  // Places 0 to 2 belong to the first import. Each further alert directly follows the own alert of
  // its patient: 3 and 4 for patient 4, 5 for patient 5, 6 and 7 for patient 6.
  EXPECT_EQ(alertText("M\xFCller", "J\xFCrgen", 4), texts[3]);
  EXPECT_EQ(muller, texts[4]);
  EXPECT_EQ(alertText("Okafor", "Chidi", 5), texts[5]);
  EXPECT_EQ(lefevre, texts[7]);
}

}  // namespace
}  // namespace import
}  // namespace tvn
