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

#include "tests/reliability/rel_util.h"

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
  std::vector<Child> children;
  for (int k = 0; k < processes; ++k) {
    const std::string tag = "M" + std::to_string(k);
    paths.push_back(scene.writeExport("batch" + tag + ".zlv", exportXml(tag, perFile, 50)));
  }
  for (int k = 0; k < processes; ++k) {
    const std::string own = join(scene.temp, std::to_string(k));
    ASSERT_EQ(env->createDirectory(own), platform::kOk);
    children.push_back(scene.programs.start(kImportProgram, {paths[k]},
                                            join(scene.folder, "m" + std::to_string(k) + ".jsonl"),
                                            own));
  }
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

}  // namespace
}  // namespace rel
}  // namespace tvn
