/*
 * Checks how PatientImporter turns mapped field values into one record in each of five files when
 * a patient is committed. The tests pass name and value pairs to map(), call commit(), then read
 * the stored bytes back through the schema accessors. Store, file system and desktop are in-memory
 * fakes. The store's beforeAdd hook runs ahead of an add and can refuse it or slip in another
 * record first, which is how taken numbers and failed writes are produced. The failure tests rely
 * on the Patient record being added first, then the case and the condition.
 */
#include "import/patient_importer.h"

#include <gtest/gtest.h>

#include "import/import_test_util.h"
#include "schema/day_number.h"
#include "tests/support/fake_desktop_test_util.h"

namespace tvn {
namespace import {
namespace {

namespace p = schema::patient;
namespace pc = schema::patient_case;
namespace cd = schema::condition;
namespace al = schema::alert;
namespace ed = schema::edocument;
using testing::MemEnv;
using testing::MemStore;

// No test here sets a date, so this must equal the one the importer gets from its fake
// surroundings; the alert and document dates are compared with it.
const uint32_t kToday = schema::dayNumber(12, 18, 2026);

class CommitTest : public ::testing::Test {
 protected:
  CommitTest()
      : db_(testing::testDatabase()), store_(db_), importer_(db_, &env_, &desktop_, &store_) {
    // The folder has to exist before a commit stores a form document in it.
    env_.folders.insert("D:\\db\\EDocuments");
  }

  // Gathers a patient without committing, so a test can still map more fields or install a hook
  // first. An empty fdf is not mapped at all, which leaves the form field as the reset left it.
  void gather(const std::string& last, const std::string& first,
              const std::string& fdf = std::string()) {
    importer_.map("Patient_LastName", last);
    importer_.map("Patient_FirstName", first);
    if (!fdf.empty()) importer_.map("zelvora_fdf", fdf);
  }

  const std::vector<std::vector<uint8_t>>& patients() { return store_.of(db_.patientFile); }
  const std::vector<std::vector<uint8_t>>& cases() { return store_.of(db_.caseFile); }
  const std::vector<std::vector<uint8_t>>& conditions() { return store_.of(db_.conditionFile); }
  const std::vector<std::vector<uint8_t>>& alerts() { return store_.of(db_.alertFile); }
  const std::vector<std::vector<uint8_t>>& documents() { return store_.of(db_.edocumentFile); }

  // Members are constructed in this order, whatever the initializer list says. The store is built
  // from db_, and the importer receives pointers to the environment, desktop and store, so it must
  // stay last; it is then also destroyed first.
  MemEnv env_;
  support::RecordingDesktop desktop_;
  ImportDatabase db_;
  MemStore store_;
  PatientImporter importer_;
};

TEST_F(CommitTest, NothingGatheredAddsNothing) {
  importer_.commit();
  importer_.map("Patient_FirstName", "Only");
  importer_.map("Patient_HomePhone", "555");
  // A first name and a phone number do not make a patient: without a last name the commit drops
  // the values and does not count them as incomplete.
  importer_.commit();
  EXPECT_EQ(0, importer_.added());
  EXPECT_EQ(0, importer_.incomplete());
  // The last name is checked before the store is asked for the highest number, so a dropped
  // patient costs no read.
  EXPECT_EQ(0, store_.lastKeyCalls);
  EXPECT_TRUE(store_.records.empty());
  EXPECT_TRUE(env_.files.empty());
}

// An empty Patient file numbers from 1, and the five records carry the
// values, the fixed texts and the numbers.
TEST_F(CommitTest, FirstPatientOfAnEmptyDatabase) {
  // The form refers to its PDF by a full URL. The import is expected to cut that to the bare file
  // name, both in the form name field and in the stored text, and to leave the rest, such as
  // /V(x), as it was.
  const std::string fdf = "%FDF-1.2 /F(https://f.example/general_patient_form.pdf) /V(x)";
  gather("Nguyen", "Thi", fdf);
  importer_.map("Patient_Occupation", "Nurse");
  importer_.map("Patient_InjuryDate", "6/15/2010");
  importer_.map("Patient_BirthDate", "1/1/2000");
  importer_.commit();

  EXPECT_EQ(1, importer_.added());
  EXPECT_EQ(0, importer_.incomplete());
  ASSERT_EQ(1u, patients().size());
  const uint8_t* pat = patients()[0].data();
  EXPECT_EQ(1, schema::getNumber(pat, p::kNumber));
  EXPECT_EQ("Nguyen", schema::getText(pat, p::kLastName));
  // Day numbers count single days, so the two dates in this test check each other: 1/1/2000 to
  // 6/15/2010 is 3653 + 165 = 3818 days, and 109514 + 3818 = 113332, the injury date expected
  // below.
  EXPECT_EQ(109514, schema::getNumber(pat, p::kBirthDate));

  ASSERT_EQ(1u, cases().size());
  EXPECT_EQ(1, schema::getNumber(cases()[0].data(), pc::kPatientNumber));
  EXPECT_EQ(1, schema::getNumber(cases()[0].data(), pc::kCaseNumber));
  EXPECT_EQ("Nurse", schema::getText(cases()[0].data(), pc::kOccupation));

  ASSERT_EQ(1u, conditions().size());
  const uint8_t* c = conditions()[0].data();
  EXPECT_EQ(1, schema::getNumber(c, cd::kPatientNumber));
  EXPECT_EQ(1, schema::getNumber(c, cd::kCaseNumber));
  EXPECT_EQ(1, schema::getNumber(c, cd::kConditionNumber));
  EXPECT_EQ(-1, schema::getNumber(c, cd::kFixed1));
  EXPECT_EQ(-1, schema::getNumber(c, cd::kFixed2));
  EXPECT_EQ(-1, schema::getNumber(c, cd::kFixed3));
  EXPECT_EQ(113332, schema::getNumber(c, cd::kInjuryDate));

  ASSERT_EQ(1u, alerts().size());
  const uint8_t* a = alerts()[0].data();
  EXPECT_EQ("Nguyen, Thi ID# 1 imported via intake form", schema::getText(a, al::kText));
  EXPECT_EQ("Wendelfarix", schema::getText(a, al::kAlertType));
  EXPECT_EQ(kToday, schema::getNumber(a, al::kAlertDate));
  // The second date of the alert lies one week after the first.
  EXPECT_EQ(kToday + 7, schema::getNumber(a, al::kSecondDate));
  EXPECT_EQ(1, schema::getNumber(a, al::kFixed));
  // The alert's own patient number field stays 0; the patient can be told only from the ID in the
  // text.
  EXPECT_EQ(0, schema::getNumber(a, al::kPatientNumber));

  ASSERT_EQ(1u, documents().size());
  const uint8_t* d = documents()[0].data();
  EXPECT_EQ(1, schema::getNumber(d, ed::kDocumentNumber));  // the engine's serial
  EXPECT_EQ(1, schema::getNumber(d, ed::kPatientNumber));
  EXPECT_EQ(11, schema::getNumber(d, ed::kKind));
  EXPECT_EQ(0, schema::getNumber(d, ed::kFolderNumber));
  EXPECT_EQ(1, schema::getNumber(d, ed::kCaseNumber));
  EXPECT_EQ("Zelvora", schema::getText(d, ed::kSource));
  EXPECT_EQ("Zelvora", schema::getText(d, ed::kSource2));
  EXPECT_EQ("Patient intake form: automatic web import", schema::getText(d, ed::kDescription));
  EXPECT_EQ("general_patient_form.pdf", schema::getText(d, ed::kFormName));
  EXPECT_EQ("tvn1a2b.fdf", schema::getText(d, ed::kStoredName));
  EXPECT_EQ(kToday, schema::getNumber(d, ed::kDocumentDate));
  EXPECT_EQ("%FDF-1.2 /F(general_patient_form.pdf) /V(x)",
            env_.content("D:\\db\\EDocuments\\tvn1a2b.fdf"));
  // The temporary file is gone; only the document is left.
  EXPECT_TRUE(env_.filesIn("T:\\tmp").empty());
  // Zero means that each wait cursor shown during the commit was also taken down again.
  EXPECT_EQ(0, desktop_.waitCursorDepth);
  EXPECT_TRUE(desktop_.messages.empty());

  // The first four bytes of every record stay zero.
  for (const auto& set : store_.records) {
    // The OR of the four bytes is 0 only when each of them is 0.
    for (const auto& r : set.second) EXPECT_EQ(0, r[0] | r[1] | r[2] | r[3]);
  }
}

TEST_F(CommitTest, NumbersContinueAfterTheHighest) {
  // Seeds only the Patient file, so the other files start empty and the new records there begin at
  // index 0.
  for (int32_t n = 1; n <= 1042; ++n) store_.addPatient(n);
  const char* names[][2] = {{"ABC", "DEF"}, {"Okafor", "Ada"}, {"Lindqvist", "Bo"}};
  for (auto& name : names) {
    // Commits the patient of the previous round, as a patient boundary in the export does. In the
    // first round nothing has been gathered and the call adds nothing; the third patient needs the
    // commit after the loop.
    importer_.commit();
    gather(name[0], name[1]);
    env_.tick += 1;
  }
  importer_.commit();
  EXPECT_EQ(3, importer_.added());
  ASSERT_EQ(1045u, patients().size());
  ASSERT_EQ(3u, alerts().size());
  EXPECT_EQ("ABC, DEF ID# 1043 imported via intake form",
            schema::getText(alerts()[0].data(), al::kText));
  EXPECT_EQ("Okafor, Ada ID# 1044 imported via intake form",
            schema::getText(alerts()[1].data(), al::kText));
  EXPECT_EQ("Lindqvist, Bo ID# 1045 imported via intake form",
            schema::getText(alerts()[2].data(), al::kText));
  for (int i = 0; i < 3; ++i) {
    // The seeded patients take indexes 0 to 1041, so the new ones are at 1042, 1043 and 1044, with
    // numbers 1043, 1044 and 1045.
    EXPECT_EQ(1043 + i, schema::getNumber(patients()[1042 + i].data(), p::kNumber));
    EXPECT_EQ(1043 + i, schema::getNumber(cases()[i].data(), pc::kPatientNumber));
    EXPECT_EQ(1043 + i, schema::getNumber(conditions()[i].data(), cd::kPatientNumber));
    EXPECT_EQ(1043 + i, schema::getNumber(documents()[i].data(), ed::kPatientNumber));
  }
}

// A patient without a last name between two named ones is dropped, and
// nothing of it reaches the next patient.
TEST_F(CommitTest, UnnamedPatientLeaksNothing) {
  gather("First", "A");
  importer_.commit();
  // Fills text, date and yes/no fields that belong to different records, so that a reset missing
  // one of them shows up in the next patient.
  importer_.map("Patient_FirstName", "Ghost");
  importer_.map("Patient_HomePhone", "555-0199");
  importer_.map("Patient_BirthDate", "3/3/1980");
  importer_.map("Patient_Occupation", "Pilot");
  importer_.map("Patient_CondAuto", "Yes");
  importer_.map("Emergency_Contact", "Ghost Contact");
  importer_.map("zelvora_fdf", "ghost form http://x/general_patient_form.pdf");
  importer_.commit();
  env_.tick += 1;
  importer_.map("Patient_LastName", "Third");
  importer_.commit();

  EXPECT_EQ(2, importer_.added());
  EXPECT_EQ(0, importer_.incomplete());
  ASSERT_EQ(2u, patients().size());
  const uint8_t* third = patients()[1].data();
  // Number 2 follows directly on the first patient: the dropped one used up no number.
  EXPECT_EQ(2, schema::getNumber(third, p::kNumber));
  EXPECT_EQ("", schema::getText(third, p::kFirstName));
  EXPECT_EQ("", schema::getText(third, p::kHomePhone));
  EXPECT_EQ("", schema::getText(third, p::kEmergencyContact));
  EXPECT_EQ(0, schema::getNumber(third, p::kBirthDate));
  EXPECT_EQ("", schema::getText(cases()[1].data(), pc::kOccupation));
  EXPECT_EQ(0, schema::getNumber(conditions()[1].data(), cd::kAutoAccident));
  EXPECT_EQ("", schema::getText(documents()[1].data(), ed::kFormName));
  // The name is read from the record instead of being spelled out, because the tick has moved on
  // since the first document was stored.
  std::string stored = schema::getText(documents()[1].data(), ed::kStoredName);
  EXPECT_EQ("", env_.content("D:\\db\\EDocuments\\" + stored));
  // Both spaces are right: ", " comes after the last name and " ID# " after the empty first name.
  EXPECT_EQ("Third,  ID# 2 imported via intake form",
            schema::getText(alerts()[1].data(), al::kText));
}

TEST_F(CommitTest, PatientWithoutFormGetsAnEmptyDocument) {
  gather("Plain", "Jo");
  importer_.commit();
  ASSERT_EQ(1u, documents().size());
  // A missing form is not a failure. The document record and its file are still made, with an
  // empty form name and empty content.
  EXPECT_EQ("", schema::getText(documents()[0].data(), ed::kFormName));
  EXPECT_EQ("tvn1a2b.fdf", schema::getText(documents()[0].data(), ed::kStoredName));
  EXPECT_EQ("", env_.content("D:\\db\\EDocuments\\tvn1a2b.fdf"));
  EXPECT_EQ(0, importer_.incomplete());
}

// Another program takes the chosen number between the read and the add: the
// number is read again and the next one used.
TEST_F(CommitTest, TakenNumberIsRetried) {
  store_.addPatient(7);
  int stolen = 0;
  // Stores a patient under the number about to be added and then returns 0, so the add goes ahead
  // and the store itself refuses the duplicate. With 7 as the highest number, 8, 9 and 10 are lost
  // this way and the fourth attempt gets 11.
  store_.beforeAdd = [&](int16_t file, const uint8_t* rec) -> isam::ErrorNumber {
    if (file == db_.patientFile && stolen < 3) {
      ++stolen;
      store_.addPatient(MemStore::patientNumber(rec));  // the other program wins
    }
    return 0;
  };
  gather("Racer", "R");
  importer_.commit();
  EXPECT_EQ(1, importer_.added());
  EXPECT_EQ(0, importer_.incomplete());
  // 8, 9 and 10 went to the other program.
  EXPECT_EQ(11, schema::getNumber(patients().back().data(), p::kNumber));
  EXPECT_EQ("Racer, R ID# 11 imported via intake form",
            schema::getText(alerts()[0].data(), al::kText));
  // The dependent records must carry the number that was finally accepted, not the 8 tried first.
  EXPECT_EQ(11, schema::getNumber(cases()[0].data(), pc::kPatientNumber));
}

// When the highest number cannot be read again, the next attempt still moves
// on instead of trying the refused number once more.
TEST_F(CommitTest, RetryNeverRepeatsARefusedNumber) {
  std::vector<int32_t> tried;
  store_.beforeAdd = [&](int16_t file, const uint8_t* rec) -> isam::ErrorNumber {
    if (file != db_.patientFile) return 0;
    tried.push_back(MemStore::patientNumber(rec));
    // Refuses without storing anything, so the file still looks empty at each new read and its
    // highest number alone would give 1 every time. The importer must therefore also go past the
    // number it tried last. The size already includes the current attempt, so 1, 2 and 3 are
    // refused and 4 is accepted.
    return tried.size() < 4 ? isam::error::kDuplicateKey : isam::error::kNoError;
  };
  gather("Lonely", "L");
  importer_.commit();
  EXPECT_EQ((std::vector<int32_t>{1, 2, 3, 4}), tried);
  EXPECT_EQ(1, importer_.added());
}

TEST_F(CommitTest, RetriesAreBounded) {
  int attempts = 0;
  store_.beforeAdd = [&](int16_t file, const uint8_t*) -> isam::ErrorNumber {
    if (file != db_.patientFile) return 0;
    ++attempts;
    return isam::error::kDuplicateKey;
  };
  gather("Unlucky", "U");
  importer_.commit();
  // The first attempt is not a retry, hence the 1.
  EXPECT_EQ(1 + kPatientNumberRetries, attempts);
  EXPECT_EQ(0, importer_.added());
  EXPECT_EQ(1, importer_.incomplete());
  EXPECT_TRUE(cases().empty());
  EXPECT_TRUE(documents().empty());
  EXPECT_TRUE(env_.files.empty());

  // The state was reset: the next patient is clean and added.
  store_.beforeAdd = nullptr;
  gather("Next", "N");
  importer_.commit();
  EXPECT_EQ(1, importer_.added());
  // Number 1 shows that numbering starts from the file again; the numbers refused to the patient
  // before are not carried over.
  EXPECT_EQ("Next, N ID# 1 imported via intake form",
            schema::getText(alerts()[0].data(), al::kText));
}

// Failures after the Patient record: the patient stays counted but is
// reported incomplete; a failed case or condition stops the commit, a failed
// alert does not.
TEST_F(CommitTest, LaterFailuresCountAsIncomplete) {
  struct Case {
    int16_t failing;
    // The number of records expected in each file once the add to the failing file has been
    // refused.
    size_t conditions, alerts, documents;
  } cases[] = {
      {12, 0, 0, 0},  // PatientCase
      {15, 0, 0, 0},  // Condition
      {17, 1, 0, 1},  // Alert
      {24, 1, 1, 0},  // EDocument
  };
  for (const Case& c : cases) {
    // Each row gets its own environment, store and importer, because the counts and file lists
    // below must not include what an earlier row left.
    MemEnv env;
    support::RecordingDesktop desktop;
    env.folders.insert("D:\\db\\EDocuments");
    MemStore store(db_);
    store.beforeAdd = [&](int16_t file, const uint8_t*) -> isam::ErrorNumber {
      return file == c.failing ? isam::error::kZeroRecordPosition : isam::error::kNoError;
    };
    PatientImporter importer(db_, &env, &desktop, &store);
    importer.map("Patient_LastName", "Partial");
    importer.commit();
    EXPECT_EQ(1, importer.added()) << c.failing;
    EXPECT_EQ(1, importer.incomplete()) << c.failing;
    EXPECT_EQ(1u, store.of(db_.patientFile).size());
    EXPECT_EQ(c.conditions, store.of(db_.conditionFile).size()) << c.failing;
    EXPECT_EQ(c.alerts, store.of(db_.alertFile).size()) << c.failing;
    EXPECT_EQ(c.documents, store.of(db_.edocumentFile).size()) << c.failing;
    // No file is left behind by a document that has no record.
    EXPECT_EQ(c.documents, env.filesIn("D:\\db\\EDocuments").size()) << c.failing;
    EXPECT_TRUE(env.filesIn("T:\\tmp").empty()) << c.failing;
  }
}

// Only a duplicate key is worth another number. A failed write would fail again, so the importer
// gives up after one attempt and reports the patient as incomplete.
TEST_F(CommitTest, OtherPatientErrorsAreNotRetried) {
  int attempts = 0;
  store_.beforeAdd = [&](int16_t file, const uint8_t*) -> isam::ErrorNumber {
    if (file != db_.patientFile) return 0;
    ++attempts;
    return isam::error::kWriteFailed;
  };
  gather("Full", "Disk");
  importer_.commit();
  EXPECT_EQ(1, attempts);
  EXPECT_EQ(0, importer_.added());
  EXPECT_EQ(1, importer_.incomplete());
}

TEST(AlertText, Form) {
  EXPECT_EQ("ABC, DEF ID# 1043 imported via intake form", alertText("ABC", "DEF", 1043));
  // The longest names still fit the 198 characters of the field.
  EXPECT_LT(alertText(std::string(25, 'L'), std::string(15, 'F'), -2147483647 - 1).size(), 198u);
}

}  // namespace
}  // namespace import
}  // namespace tvn
