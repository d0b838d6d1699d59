// Power cut: an import runs in this process on real files through the
// fault-injecting Env, which stops the machine at a chosen write (every
// later call fails, nothing after it is flushed) and then puts every file
// back to what was last flushed, as a power cut leaves the disk. Then the
// start-up recovery runs (the journals replayed, the sets checked), and
// must leave: the checker finding nothing at all, every patient complete
// or absent, and the export file imported once more giving every patient
// exactly once. Every third moment the first recovery is itself stopped
// the same way at a write of its own, and a second one follows.
//
// The import is the program's own sequence (run mark, journal, the five
// sets opened shared, the import through the ledger, the journal removed
// once the files are flushed) without its message boxes.
//
// Every other moment the sets are opened writing every add through (a
// flush after each), so that the disk keeps as much as it can: patients
// then survive the cut and the replay must tell the whole from the cut.
//
// Moments: TVN_REL_POWER_MOMENTS (default 200, Wine 100) writes spread over the
// import's writes, each moved by a random step from TVN_REL_SEED; sizes:
// TVN_REL_POWER_BASE (20) and TVN_REL_POWER_IMPORT (12) patients.

#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/run_marks.h"
#include "import/journal.h"
#include "import/ledger.h"
#include "import/lookup.h"
#include "import/patient_importer.h"
#include "isam/engine_state.h"
#include "tests/reliability/rel_test_util.h"
#include "tests/support/fake_desktop_test_util.h"
#include "tests/support/fault_env_test_util.h"

namespace tvn {
namespace rel {
namespace {

// One import of `file` into `dir` as the program makes it, through the
// Env installed as the default; the patients it reported added.
// With `writeThrough` the sets are opened so that every add is flushed:
// the most the disk can keep at any moment.
int importInProcess(const std::string& dir, const std::string& file, bool writeThrough = false) {
  Env* env = Env::Default();
  support::RecordingDesktop desktop;
  app::RunMark mark;
  import::Journal journal;
  if (mark.begin(dir)) journal.begin(env, mark.path());
  schema::resetFileSetDefs();
  import::DatabaseReader reader;
  int added = -1;
  if (reader.open(dir, writeThrough ? 0x43 : 3).ok()) {
    import::ImportDatabase db = reader.importDatabase();
#ifdef _WIN32
    db.edocumentsFolder = join(dir, "EDocuments") + "\\";
#else
    db.edocumentsFolder = join(dir, "EDocuments") + "/";
#endif
    journal.setDatabase(db);
    import::JournalStore store(import::engineRecordStore(), &journal);
    import::PatientImporter importer(db, env, &desktop, &store);
    import::ImportOutcome outcome;
    import::importThroughLedger(file, file, dir, &importer, env, &desktop, &outcome, &journal);
    added = outcome.added;
  }
  reader.close();
  if (journal.open()) journal.end(import::flushDatabaseFiles(env, dir));
  mark.end();
  return added;
}

// What the start-up does before an import opens the database.
void recover(const std::string& dir) {
  schema::resetFileSetDefs();
  app::repairDatabase(dir);
}

// While the machine is stopped every lock fails; the engine would retry
// each for its full time (minutes).
struct StoppedMachine {
  StoppedMachine(Env* real, uint64_t write) : faults(real) {
    saved = isam::engineSettings().lockRetries;
    isam::engineSettings().lockRetries = 2;
    faults.darkAt(write);
    Env::installDefault(&faults);
  }
  ~StoppedMachine() {
    Env::installDefault(nullptr);
    isam::engineSettings().lockRetries = saved;
  }
  support::FaultEnv faults;
  int saved = 0;
};

struct Moment {
  uint64_t write = 0;
  bool writeThrough = false;
  uint64_t recoveryWrite = 0;  // 0: the recovery is not stopped
};

TEST(PowerCutTest, EveryMomentOfAnImportIsRecoveredToWholePatients) {
  // Under Wine every file call goes through its server: fewer moments.
  const int moments = setting("POWER_MOMENTS", underWine() ? 100 : 200);
  const int basePatients = setting("POWER_BASE", 20);
  const int importPatients = setting("POWER_IMPORT", 12);
  const uint32_t seed = static_cast<uint32_t>(
      setting("SEED", static_cast<int>(Env::Default()->tickCount() & 0x7FFFFFFF)));
  std::mt19937 random(seed);
  Env* real = Env::Default();

  Scene scene("power");
  const std::string base = join(scene.folder, "base");
  ASSERT_TRUE(scene.create(base));
  const std::string baseFile = join(scene.folder, "base.zlv");
  ASSERT_EQ(platform::kOk, platform::writeWholeFile(real, baseFile, exportXml("B", basePatients, 5)));
  ASSERT_EQ(basePatients, importInProcess(base, baseFile));
  const std::string xml = exportXml("P", importPatients, 4);
  const std::string db = join(scene.folder, "db");
  const std::string file = join(scene.folder, "import.zlv");

  auto fresh = [&]() {
    e2e::emptyFolder(db);
    real->createDirectory(db);
    return copyFolder(base, db) &&
           platform::writeWholeFile(real, file, xml) == platform::kOk;
  };

  // The writes of a whole import, counted once.
  uint64_t writes = 0;
  {
    ASSERT_TRUE(fresh());
    support::FaultEnv faults(real);
    Env::installDefault(&faults);
    const int added = importInProcess(db, file);
    Env::installDefault(nullptr);
    writes = faults.writes();
    ASSERT_EQ(importPatients, added);
  }
  ASSERT_GT(writes, 10u);

  std::vector<Moment> plan(static_cast<size_t>(moments));
  for (int i = 0; i < moments; ++i) {
    const uint64_t step = writes / static_cast<uint64_t>(moments) + 1;
    plan[i].write = 1 + static_cast<uint64_t>(i) * writes / static_cast<uint64_t>(moments) +
                    std::uniform_int_distribution<uint64_t>(0, step - 1)(random);
    plan[i].writeThrough = i % 2 == 1;
    if (i % 3 == 0) plan[i].recoveryWrite = std::uniform_int_distribution<uint64_t>(1, 40)(random);
  }

  int takenBackRuns = 0, survivedRuns = 0, failedRuns = 0;
  for (int i = 0; i < moments && failedRuns < 3; ++i) {
    const Moment m = plan[i];
    SCOPED_TRACE("moment " + std::to_string(i) + ": the power cut at write " +
                 std::to_string(m.write) + " of " + std::to_string(writes) +
                 (m.writeThrough ? " (written through)" : "") +
                 (m.recoveryWrite ? ", the recovery cut at its write " +
                                        std::to_string(m.recoveryWrite)
                                  : std::string()) +
                 " (TVN_REL_SEED=" + std::to_string(seed) + ")");
    ASSERT_TRUE(fresh());
    {
      StoppedMachine stopped(real, m.write);
      importInProcess(db, file, m.writeThrough);
      ASSERT_EQ(platform::kOk, stopped.faults.powerCut());
    }
    if (m.recoveryWrite != 0) {
      StoppedMachine stopped(real, m.recoveryWrite);
      recover(db);
      ASSERT_EQ(platform::kOk, stopped.faults.powerCut());
    }
    recover(db);
    const bool failedBefore = HasFailure();
    const std::vector<std::string> problems = verifyDb(db);
    EXPECT_TRUE(problems.empty()) << "after the recovery:\n" << joinLines(problems);
    const std::vector<std::string> partial = unfinishedPatients(db);
    EXPECT_TRUE(partial.empty()) << "patients in part:\n" << joinLines(partial);
    const PatientTable before = readPatients(db);
    EXPECT_EQ(basePatients, presentOf(before, "B", basePatients));
    EXPECT_EQ(0, before.duplicateNames);
    const int survived = presentOf(before, "P", importPatients);
    if (survived < importPatients) ++takenBackRuns;
    if (survived > 0) ++survivedRuns;

    // The export file once more: every patient exactly once.
    importInProcess(db, file);
    const PatientTable after = readPatients(db);
    EXPECT_EQ(importPatients, presentOf(after, "P", importPatients));
    EXPECT_EQ(0, after.duplicateNames);
    const std::vector<std::string> later = verifyDb(db);
    EXPECT_TRUE(later.empty()) << "after the second import:\n" << joinLines(later);
    EXPECT_TRUE(unfinishedPatients(db).empty());
    if (HasFailure() && !failedBefore) ++failedRuns;
  }
  std::printf("power cut: %d moments over the %llu writes of an import of %d patients into %d, "
              "%d of them with the recovery cut too; %d kept patients of the import, %d left "
              "patients to add again; seed %u\n",
              moments, static_cast<unsigned long long>(writes), importPatients, basePatients,
              (moments + 2) / 3, survivedRuns, takenBackRuns, seed);
  if (!HasFailure()) e2e::emptyFolder(scene.folder);
}

}  // namespace
}  // namespace rel
}  // namespace tvn
