// Many importers at once: several tvnimport processes, each with an export
// file of its own, all numbering their patients after the highest number in
// the one shared Patient file. Every patient must arrive once, with a
// number no other patient has, with all of its keys and its case, and the
// checker must find the database clean.

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/reliability/rel_test_util.h"

namespace tvn {
namespace rel {
namespace {

TEST(ManyImportersTest, AllPatientsOnceWithDistinctNumbers) {
  // 8 x 500 on Linux; Wine starts processes slowly and serialises more, 4.
  const int processes = setting("IMPORTERS", underWine() ? 4 : 8);
  const int perFile = setting("IMPORTER_PATIENTS", 500);
  Env* env = Env::Default();
  Scene scene("many");
  ASSERT_TRUE(scene.create(scene.db));
  ASSERT_TRUE(Scene::use(scene.db));

  std::vector<std::string> paths;
  std::vector<Child> children = startImporters(scene, "M", processes, perFile, &paths);
  for (int k = 0; k < processes; ++k) {
    SCOPED_TRACE("importer " + std::to_string(k));
    EXPECT_EQ(Programs::wait(&children[k]), 33u);
    const std::vector<std::string> log = e2e::fileLines(children[k].messageLog);
    EXPECT_EQ(reportedAdded(log), perFile) << joinLines(log);
    EXPECT_FALSE(env->pathExists(paths[k]));
  }

  const PatientTable t = readPatients(scene.db);
  EXPECT_EQ(t.count, static_cast<size_t>(processes * perFile));
  EXPECT_EQ(t.duplicateNames, 0);
  EXPECT_EQ(t.duplicateNumbers, 0);
  for (int k = 0; k < processes; ++k) {
    EXPECT_EQ(presentOf(t, "M" + std::to_string(k), perFile), perFile) << "batch " << k;
  }
  // Numbers 1..N without a gap: every importer took the next free one.
  for (int32_t n = 1; n <= processes * perFile; ++n) {
    if (!t.nameOf.count(n)) {
      ADD_FAILURE() << "no patient numbered " << n;
      break;
    }
  }
  // One case per patient number.
  std::map<int32_t, int> cases;
  for (const std::vector<uint8_t>& r : e2e::readRecords(scene.db, schema::kPatientCaseLayout)) {
    ++cases[static_cast<int32_t>(schema::getNumber(r.data(), schema::patient_case::kPatientNumber))];
  }
  EXPECT_EQ(cases.size(), t.count);
  for (const auto& c : cases) EXPECT_EQ(c.second, 1) << "patient " << c.first;

  // Every record has exactly its keys in every index.
  const std::vector<std::string> problems = verifyDb(scene.db);
  EXPECT_TRUE(problems.empty()) << joinLines(problems);
  std::printf("many importers: %d processes x %d patients\n", processes, perFile);
}

// Two importers at once, one of them killed in the middle: the survivor's
// patients are all there and untouched, and the next start (an import of a
// few more patients, which replays the dead run's journal first) leaves
// every patient whole or absent, the checker finding nothing; the dead
// one's file imported again then gives each of its patients exactly once.
TEST(ManyImportersTest, OneOfTwoKilledIsRecoveredByTheNextStart) {
  const int perFile = setting("IMPORTER_PATIENTS", 500);
  Env* env = Env::Default();
  Scene scene("two");
  ASSERT_TRUE(scene.create(scene.db));
  ASSERT_TRUE(Scene::use(scene.db));
  std::vector<std::string> paths;
  std::vector<Child> children = startImporters(scene, "T", 2, perFile, &paths);
  // Long enough for the second to be well into its file (500 patients take
  // about two seconds here, three times that under Wine).
  env->sleepMs(static_cast<uint32_t>(setting("KILL_AFTER_MS", underWine() ? 2000 : 600)));
  ASSERT_NE(children[1].process, nullptr);
  children[1].process->kill(9);
  Programs::wait(&children[1]);
  EXPECT_EQ(Programs::wait(&children[0]), 33u);
  const std::vector<std::string> log = e2e::fileLines(children[0].messageLog);
  EXPECT_EQ(reportedAdded(log), perFile) << joinLines(log);
  const int cut = presentOf(readPatients(scene.db), "T1", perFile);

  const std::vector<std::string> next =
      scene.import(scene.writeExport("next.zlv", exportXml("N", 5, 0)), "next.jsonl");
  EXPECT_EQ(reportedAdded(next), 5) << joinLines(next);
  const std::vector<std::string> problems = verifyDb(scene.db);
  EXPECT_TRUE(problems.empty()) << joinLines(problems);
  const std::vector<std::string> partial = unfinishedPatients(scene.db);
  EXPECT_TRUE(partial.empty()) << joinLines(partial);
  const PatientTable t = readPatients(scene.db);
  EXPECT_EQ(presentOf(t, "T0", perFile), perFile);
  EXPECT_EQ(t.duplicateNames, 0);

  if (env->pathExists(paths[1])) {
    const std::vector<std::string> again = scene.import(paths[1], "again.jsonl");
    EXPECT_FALSE(env->pathExists(paths[1])) << joinLines(again);
  }
  const PatientTable after = readPatients(scene.db);
  EXPECT_EQ(presentOf(after, "T1", perFile), perFile);
  EXPECT_EQ(after.duplicateNames, 0);
  EXPECT_TRUE(verifyDb(scene.db).empty());
  EXPECT_TRUE(unfinishedPatients(scene.db).empty());
  std::printf("two importers, one killed: %d of %d of the killed one's patients there before "
              "the recovery\n",
              cut, perFile);
}

}  // namespace
}  // namespace rel
}  // namespace tvn
