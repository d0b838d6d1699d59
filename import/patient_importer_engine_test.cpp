// The commit against the real engine on files made by the file creation of
// the admin tool (schema::createDatabase): numbering after existing patients, the retry after a
// number taken by someone else, and what lands in each data file.

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "import/import_test_util.h"
#include "import/patient_importer.h"
#include "import/record_dump.h"
#include "isam/isam.h"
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

class EngineCommitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tmp = std::getenv("TVN_TEST_TMP");
    ASSERT_NE(nullptr, tmp);
    env_ = platform::Env::Default();
    std::string base = tmp;
    sep_ = base.find('\\') != std::string::npos ? '\\' : '/';
    dir_ = base + sep_ + "engine_" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name();
    removeTree(dir_);
    ASSERT_EQ(platform::kOk, env_->createDirectory(dir_));
    ASSERT_EQ(0, schema::createDatabase(dir_));
    schema::resetFileSetDefs();
    for (int set = 0; set < schema::kFileSetCount; ++set) {
      std::string path = dir_ + sep_ + schema::fileSetName(set);
      ASSERT_TRUE(schema::setFileSetName(set, path.c_str()));
    }
    ASSERT_EQ(0, isam::ctinstreg(0, 3));
    open_ = true;
    ASSERT_EQ(0, isam::ctisaminit(50, 500, 64));
    for (int set = 0; set < schema::kFileSetCount; ++set) {
      ASSERT_EQ(0, isam::ctisamopen(&schema::fileSetDef(set))) << set;
    }
    db_.patientFile = schema::patientDef().assignedFileNumber;
    db_.patientIdKey = static_cast<int16_t>(db_.patientFile + 1);
    db_.caseFile = schema::patientCaseDef().assignedFileNumber;
    db_.conditionFile = schema::conditionDef().assignedFileNumber;
    db_.alertFile = schema::alertDef().assignedFileNumber;
    db_.edocumentFile = schema::eDocumentDef().assignedFileNumber;
    db_.edocumentsFolder = dir_ + sep_ + "EDocuments" + sep_;
  }

  void TearDown() override {
    close();
    schema::resetFileSetDefs();
  }

  void close() {
    if (!open_) return;
    isam::ctisamclose();
    isam::ctinstunreg();
    open_ = false;
  }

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
    DataFileContents c;
    std::string error;
    EXPECT_TRUE(readDataFile(env_, dataFilePath(dir_, layout.fileSet), layout, &c, &error))
        << error;
    return c.records;
  }

  platform::Env* env_ = nullptr;
  char sep_ = '/';
  std::string dir_;
  ImportDatabase db_;
  bool open_ = false;
};

TEST_F(EngineCommitTest, ThreePatientsAfter1042) {
  for (int32_t n = 1; n <= 1042; ++n) {
    uint8_t rec[schema::kPatientLength] = {};
    schema::setNumber(rec, p::kNumber, n);
    schema::setText(rec, p::kLastName, "Existing");
    ASSERT_EQ(0, isam::ctaddrec(db_.patientFile, rec)) << n;
  }
  PatientImporter importer(db_, env_);
  const char* names[][3] = {
      {"ABC", "DEF", "form one http://h/general_patient_form.pdf"},
      {"M\xFCller", "J\xFCrgen", ""},
      {"Okafor", "Ada", "%FDF-1.2 three"},
  };
  importer.commit();
  for (auto& n : names) {
    importer.map("Patient_LastName", n[0]);
    importer.map("Patient_FirstName", n[1]);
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
  StealingStore(const ImportDatabase& db, int steals) : db_(db), steals_(steals) {}
  isam::ErrorNumber lastKey(int16_t key, void* record) override {
    return isam::ctlastkey(key, record);
  }
  isam::ErrorNumber addRecord(int16_t file, void* record) override {
    if (file == db_.patientFile && steals_ > 0) {
      --steals_;
      uint8_t other[schema::kPatientLength] = {};
      std::memcpy(other, record, 8);
      schema::setText(other, p::kLastName, "Other program");
      EXPECT_EQ(0, isam::ctaddrec(file, other));
    }
    isam::ErrorNumber e = isam::ctaddrec(file, record);
    if (file == db_.patientFile) results.push_back(e);
    return e;
  }
  std::vector<isam::ErrorNumber> results;

 private:
  ImportDatabase db_;
  int steals_;
};

TEST_F(EngineCommitTest, NumberTakenByAnotherProgram) {
  StealingStore store(db_, 2);
  PatientImporter importer(db_, env_, &store);
  importer.map("Patient_LastName", "Late");
  importer.commit();
  EXPECT_EQ(1, importer.added());
  EXPECT_EQ(0, importer.incomplete());
  EXPECT_EQ((std::vector<isam::ErrorNumber>{kDuplicateKey, kDuplicateKey, 0}), store.results);
  close();
  std::vector<DataFileRecord> patients = records(schema::kPatientLayout);
  ASSERT_EQ(3u, patients.size());
  EXPECT_EQ("Late", schema::getText(patients[2].bytes.data(), p::kLastName));
  EXPECT_EQ(3, schema::getNumber(patients[2].bytes.data(), p::kNumber));
  std::vector<DataFileRecord> alerts = records(schema::kAlertLayout);
  ASSERT_EQ(1u, alerts.size());
  EXPECT_EQ("Late,  ID# 3 imported via intake form",
            schema::getText(alerts[0].bytes.data(), al::kText));
}

}  // namespace
}  // namespace import
}  // namespace tvn
