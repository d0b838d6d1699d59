// The import journal: its entries read back, a torn or damaged tail read as
// not written, and the replay against the real engine (a finished patient
// kept, an unfinished one taken back entirely, the ledger set right, a
// second replay changing nothing).

#include "import/journal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "import/ledger.h"
#include "import/lookup.h"
#include "import/patient_importer.h"
#include "isam/rebuild.h"
#include "platform/desktop.h"
#include "schema/file_defs.h"
#include "schema/record_layouts.h"
#include "tests/support/fault_env_test_util.h"
#include "tests/talvorn_db_test_util.h"

namespace tvn {
namespace import {
namespace {

namespace p = schema::patient;

const char kHash[] = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

class JournalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tmp = std::getenv("TVN_TEST_TMP");
    ASSERT_NE(nullptr, tmp);
    env_ = platform::Env::Default();
    dir_ = platform::joinPath(tmp, std::string("journal_") +
                                   ::testing::UnitTest::GetInstance()->current_test_info()->name());
    removeTree(dir_);
    ASSERT_EQ(platform::kOk, env_->createDirectory(dir_));
    mark_ = platform::joinPath(dir_, "TVNImport-7.run");
    journalPath_ = platform::joinPath(dir_, "TVNImport-7.jnl");
  }
  void TearDown() override { schema::resetFileSetDefs(); }

  void removeTree(const std::string& path) {
    std::vector<std::string> names;
    if (env_->listDirectory(path, &names) != platform::kOk) return;
    for (const std::string& n : names) {
      const std::string child = platform::joinPath(path, n);
      if (env_->isDirectory(child)) {
        removeTree(child);
      } else {
        env_->deleteFile(child);
      }
    }
    env_->removeDirectory(path);
  }

  std::string journalBytes() {
    std::string bytes;
    EXPECT_TRUE(platform::readWholeFile(env_, journalPath_, &bytes));
    return bytes;
  }

  // The database made and opened; the importer adds through the journal.
  void openDatabase() {
    ASSERT_EQ(0, schema::createDatabase(dir_));
    const platform::Status opened = reader_.open(dir_);
    ASSERT_TRUE(opened.ok()) << opened.message();
    db_ = reader_.importDatabase();
    db_.edocumentsFolder = platform::joinPath(dir_, "EDocuments") + "/";
  }

  // One patient through the ledger and the journal; `cut` records are
  // added through the journal and the commit then stops as a kill would
  // stop it (no end entry), when cut > 0.
  void importPatient(Journal* journal, Ledger* ledger, const std::string& last, int cut = 0) {
    JournalStore store(engineRecordStore(), journal);
    PatientImporter importer(db_, env_, platform::Desktop::Default(), &store);
    importer.setStoreDocuments(false);
    importer.map("Patient_LastName", last);
    importer.map("Patient_FirstName", "Ann");
    if (cut == 0) {
      LedgerSink sink(&importer, ledger, env_, kHash, "batch.zlv", journal);
      sink.commit();
      return;
    }
    ASSERT_TRUE(journal->beginPatient(kHash, place_, 0, 0, "batch.zlv", last + ", Ann"));
    uint8_t patient[schema::kPatientLength];
    std::memcpy(patient, importer.records().patient, sizeof patient);
    schema::setNumber(patient, p::kNumber, 500 + static_cast<int>(place_));
    ASSERT_EQ(0, store.addRecord(db_.patientFile, patient));
    LedgerEntry e;
    e.hash = kHash;
    e.place = place_;
    e.number = 500 + static_cast<int>(place_);
    e.missing = kAllParts;
    e.name = last + ", Ann";
    e.file = "batch.zlv";
    ASSERT_EQ(0u, ledger->append(e));
    if (cut > 1) {
      uint8_t pcase[schema::kPatientCaseLength];
      std::memcpy(pcase, importer.records().patientCase, sizeof pcase);
      schema::setNumber(pcase, schema::patient_case::kPatientNumber, e.number);
      schema::setNumber(pcase, schema::patient_case::kCaseNumber, 1);
      if (beforeCase_) {
        // The add is stopped inside; the record is not added.
        beforeCase_(pcase);
        EXPECT_NE(0, store.addRecord(db_.caseFile, pcase));
        return;
      }
      ASSERT_EQ(0, store.addRecord(db_.caseFile, pcase));
    }
  }

  // A run's journal begun beside mark_, and a first patient imported whole
  // through it.
  void beginRun(Ledger* ledger, Journal* journal) {
    ledger->load(env_, dir_);
    ASSERT_EQ(0u, journal->begin(env_, mark_));
    journal->setDatabase(db_);
    importPatient(journal, ledger, "KEPT");
  }

  std::vector<std::string> verify() {
    reader_.close();
    return schema::testing::verifyTalvorn(dir_);
  }

  size_t activeRecords(int set) {
    schema::resetFileSetDefs();
    DatabaseReader r;
    EXPECT_TRUE(r.open(dir_).ok());
    size_t n = 0;
    std::vector<uint8_t> rec(schema::fileSetDef(set).recordLength);
    isam::ErrorNumber e = isam::ctfirstkey(static_cast<int16_t>(r.dataFile(set) + 1), rec.data());
    while (e == 0) {
      ++n;
      e = isam::ctnextkey(static_cast<int16_t>(r.dataFile(set) + 1), rec.data());
    }
    return n;
  }

  platform::Env* env_ = nullptr;
  std::string dir_, mark_, journalPath_;
  DatabaseReader reader_;
  ImportDatabase db_;
  uint32_t place_ = 1;
  std::function<void(const uint8_t* pcase)> beforeCase_;
};

TEST(JournalFormat, Crc32IsTheZipOne) {
  EXPECT_EQ(0xCBF43926u, crc32("123456789", 9));
  EXPECT_EQ(0u, crc32("", 0));
}

// Every cut of the file, at every byte, reads as the entries before the
// cut; a changed byte ends what is read at its entry.
TEST_F(JournalTest, ATornOrDamagedTailReadsAsNotWritten) {
  openDatabase();
  Journal journal;
  ASSERT_EQ(0u, journal.begin(env_, mark_));
  journal.setDatabase(db_);
  ASSERT_TRUE(journal.beginPatient(kHash, 3, 0, 0, "batch.zlv", "DOE, ANN"));
  uint8_t image[schema::kPatientLength] = {};
  schema::setText(image, p::kLastName, "DOE");
  ASSERT_TRUE(journal.recordIntent(db_.patientFile, image));
  journal.slotTaken(4096);
  journal.recordDone();
  journal.endPatient(41, kPartDocument);
  journal.end(false);
  const std::string whole = journalBytes();

  const JournalContents all = parseJournal(whole);
  ASSERT_EQ(1u, all.patients.size());
  const JournalPatient& jp = all.patients[0];
  EXPECT_FALSE(all.tornTail);
  EXPECT_EQ(3u, jp.place);
  EXPECT_EQ(kHash, jp.hash);
  EXPECT_EQ("batch.zlv", jp.file);
  EXPECT_EQ("DOE, ANN", jp.name);
  ASSERT_EQ(1u, jp.records.size());
  EXPECT_EQ(schema::kPatientSet, jp.records[0].set);
  EXPECT_EQ(std::vector<uint8_t>(image, image + sizeof image), jp.records[0].image);
  EXPECT_EQ(4096u, jp.records[0].position);
  EXPECT_TRUE(jp.records[0].done);
  EXPECT_TRUE(jp.ended);
  EXPECT_EQ(41, jp.number);
  EXPECT_EQ(unsigned{kPartDocument}, jp.missing);

  size_t lastCount = 0;
  for (size_t n = 0; n < whole.size(); ++n) {
    const JournalContents c = parseJournal(whole.substr(0, n));
    EXPECT_EQ(n > 0, c.tornTail || c.patients.size() == 1) << n;
    const bool ended = !c.patients.empty() && c.patients[0].ended;
    EXPECT_FALSE(ended) << "cut at " << n;
    lastCount = std::max(lastCount, c.patients.empty() ? 0 : c.patients[0].records.size());
  }
  EXPECT_EQ(1u, lastCount);
  for (size_t at : {size_t{0}, size_t{4}, size_t{20}, whole.size() / 2, whole.size() - 1}) {
    std::string bad = whole;
    bad[at] = static_cast<char>(bad[at] ^ 0x40);
    const JournalContents c = parseJournal(bad);
    EXPECT_TRUE(c.tornTail) << at;
    EXPECT_TRUE(c.patients.empty() || !c.patients[0].ended) << at;
  }
}

// A finished patient is kept; a patient a stop cut after its Patient
// record (and one after its case) is taken back entirely, with a ledger
// line that says so; the database then verifies clean, and a second
// replay has nothing to do.
TEST_F(JournalTest, ReplayKeepsTheFinishedAndTakesBackTheUnfinished) {
  openDatabase();
  Ledger ledger;
  {
    Journal journal;
    ASSERT_NO_FATAL_FAILURE(beginRun(&ledger, &journal));
    place_ = 2;
    importPatient(&journal, &ledger, "CUTONE", 1);
    place_ = 3;
    importPatient(&journal, &ledger, "CUTTWO", 2);
    journal.end(false);  // as a killed run leaves it
  }
  reader_.close();
  EXPECT_EQ(1u + 2u, activeRecords(schema::kPatientSet));

  const ReplayReport r = replayJournals(env_, dir_);
  EXPECT_EQ(1, r.journals);
  EXPECT_EQ(1, r.kept);
  EXPECT_EQ(2, r.takenBack);
  EXPECT_EQ(0, r.left);
  EXPECT_FALSE(env_->pathExists(journalPath_));
  const std::vector<std::string> problems = verify();
  for (const std::string& line : problems) ADD_FAILURE() << line;
  EXPECT_EQ(1u, activeRecords(schema::kPatientSet));
  EXPECT_EQ(1u, activeRecords(schema::kPatientCaseSet));

  Ledger after;
  after.load(env_, dir_);
  ASSERT_NE(nullptr, after.find(kHash, 1));
  EXPECT_EQ(0u, after.find(kHash, 1)->missing);
  for (uint32_t place : {2u, 3u}) {
    ASSERT_NE(nullptr, after.find(kHash, place)) << place;
    EXPECT_EQ(0, after.find(kHash, place)->number) << place;
  }
  const ReplayReport again = replayJournals(env_, dir_);
  EXPECT_EQ(0, again.journals + again.kept + again.takenBack + again.left);
}

// A process killed while the system copies a record into the file leaves
// the record's first page of bytes in its slot and the filler of the
// file's extension after them, and no key of it: the replay takes that
// record back with its patient, as it takes back one written whole.
TEST_F(JournalTest, ARecordWrittenInPartIsTakenBack) {
  // The database's files through the faults, the journal and the ledger
  // on the disk itself (env_).
  const std::string caseData = platform::joinPath(dir_, "PatientCase.dat");
  support::FaultEnv faults(env_);
  faults.setFileFilter([&](const std::string& path) { return path == caseData; });
  platform::Env::installDefault(&faults);
  openDatabase();
  Ledger ledger;
  Journal journal;
  ASSERT_NO_FATAL_FAILURE(beginRun(&ledger, &journal));
  std::vector<uint8_t> image;
  beforeCase_ = [&](const uint8_t* pcase) {
    image.assign(pcase, pcase + schema::kPatientCaseLength);
    // The slot's header write, then the record's, torn at a page of 512
    // bytes; the machine stops there for the files of this Env.
    faults.tearWriteAtPage(faults.writes() + 2, 512);
    faults.darkAt(faults.writes() + 3);
  };
  place_ = 2;
  importPatient(&journal, &ledger, "TORN", 2);
  reader_.close();
  journal.end(false);
  platform::Env::installDefault(nullptr);
  schema::resetFileSetDefs();

  // The slot the journal names holds what such a stop leaves.
  const JournalContents contents = parseJournal(journalBytes());
  ASSERT_EQ(2u, contents.patients.size());
  ASSERT_EQ(2u, contents.patients[1].records.size());
  const JournalRecord& torn = contents.patients[1].records[1];
  ASSERT_FALSE(torn.done);
  ASSERT_NE(0u, torn.position);
  std::string bytes;
  ASSERT_TRUE(platform::readWholeFile(env_, caseData, &bytes));
  ASSERT_LE(torn.position + image.size(), bytes.size());
  const size_t kept = 512 - torn.position % 512;
  ASSERT_LT(kept, image.size());
  EXPECT_EQ(0, std::memcmp(bytes.data() + torn.position, image.data(), kept));
  EXPECT_NE(0, std::memcmp(bytes.data() + torn.position, image.data(), image.size()));

  const ReplayReport r = replayJournals(env_, dir_);
  EXPECT_EQ(1, r.journals);
  EXPECT_EQ(1, r.kept);
  EXPECT_EQ(1, r.takenBack);
  for (const std::string& note : r.notes) {
    EXPECT_EQ(std::string::npos, note.find("could not")) << note;
  }
  const std::vector<std::string> problems = verify();
  for (const std::string& line : problems) ADD_FAILURE() << line;
  EXPECT_EQ(1u, activeRecords(schema::kPatientSet));
  EXPECT_EQ(1u, activeRecords(schema::kPatientCaseSet));
}

// The journal names a slot for a record it never saw added, and the slot
// holds another record, added whole with its keys, whose bytes are the
// image's up to the last byte: the replay leaves that record alone (only the
// patient's own Patient record is taken back).
TEST_F(JournalTest, AKeyedRecordThatStartsAsTheImageIsLeftAlone) {
  openDatabase();
  Ledger ledger;
  std::vector<JournalRecord> records;
  {
    Journal journal;
    ASSERT_NO_FATAL_FAILURE(beginRun(&ledger, &journal));
    place_ = 2;
    importPatient(&journal, &ledger, "OTHER", 2);
    journal.end(false);
    const JournalContents contents = parseJournal(journalBytes());
    ASSERT_EQ(2u, contents.patients.size());
    records = contents.patients[1].records;
    ASSERT_EQ(2u, records.size());
    ASSERT_EQ(platform::kOk, env_->deleteFile(journalPath_));
  }
  // A journal of the second patient alone, whose case image differs from
  // the slot in its last byte and whose add did not end.
  {
    Journal journal;
    ASSERT_EQ(0u, journal.begin(env_, mark_));
    journal.setDatabase(db_);
    ASSERT_TRUE(journal.beginPatient(kHash, 2, 0, 0, "batch.zlv", "OTHER, Ann"));
    ASSERT_TRUE(journal.recordIntent(db_.patientFile, records[0].image.data()));
    journal.slotTaken(records[0].position);
    journal.recordDone();
    std::vector<uint8_t> image = records[1].image;
    image.back() ^= 0x01;
    ASSERT_TRUE(journal.recordIntent(db_.caseFile, image.data()));
    journal.slotTaken(records[1].position);
    journal.end(false);
  }
  reader_.close();
  schema::resetFileSetDefs();

  const ReplayReport r = replayJournals(env_, dir_);
  EXPECT_EQ(1, r.journals);
  EXPECT_EQ(1, r.takenBack);
  EXPECT_EQ(1u, activeRecords(schema::kPatientSet));
  EXPECT_EQ(2u, activeRecords(schema::kPatientCaseSet));
  const std::vector<std::string> problems = verify();
  for (const std::string& line : problems) ADD_FAILURE() << line;
}

// A journal whose run still holds its mark is not touched.
TEST_F(JournalTest, AJournalOfARunThatGoesOnIsLeftAlone) {
  openDatabase();
  std::unique_ptr<platform::File> held;
  ASSERT_EQ(0u, env_->openFile(mark_, platform::kAccessReadWrite, platform::kShareNone,
                               platform::Disposition::kCreateNew, &held));
  Ledger ledger;
  ledger.load(env_, dir_);
  Journal journal;
  ASSERT_EQ(0u, journal.begin(env_, mark_));
  journal.setDatabase(db_);
  place_ = 1;
  importPatient(&journal, &ledger, "BUSY", 1);
  reader_.close();
  schema::resetFileSetDefs();
  const ReplayReport r = replayJournals(env_, dir_);
  EXPECT_EQ(0, r.journals + r.takenBack);
  EXPECT_TRUE(env_->pathExists(journalPath_));
  EXPECT_EQ(1u, activeRecords(schema::kPatientSet));
  journal.end(false);
}

}  // namespace
}  // namespace import
}  // namespace tvn
