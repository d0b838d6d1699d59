// The check beside importers: four tvnimport processes add patients while
// this process checks the database again and again, as `tvntool verify`
// does (up to 20 times). A sound database in use must never be reported damaged: each check
// is clean or says the database changed while it was checked. The
// importers must not notice the checks (every patient arrives), and once
// they are done the database checks clean.

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "isam/verify_db.h"
#include "schema/file_defs.h"
#include "tests/reliability/rel_test_util.h"

namespace tvn {
namespace rel {
namespace {

isam::CheckReport checkLive(const std::string& dir) {
  schema::resetFileSetDefs();
  std::vector<const isam::IsamFileDef*> sets;
  for (int set = 0; set < schema::kFileSetCount; ++set) sets.push_back(&schema::fileSetDef(set));
  return isam::checkDatabase(dir, sets);
}

TEST(VerifyLiveTest, NoDamageIsReportedBesideFourImporters) {
  const int processes = 4;
  const int perFile = setting("VERIFY_LIVE_PATIENTS", underWine() ? 400 : 800);
  const int checks = setting("VERIFY_LIVE_CHECKS", 20);
  Scene scene("verify-live");
  ASSERT_TRUE(scene.create(scene.db));
  ASSERT_TRUE(Scene::use(scene.db));

  std::vector<std::string> paths;
  std::vector<Child> children = startImporters(scene, "V", processes, perFile, &paths);
  std::atomic<bool> importing{true};
  std::vector<uint32_t> codes(processes, 0);
  std::thread waiter([&] {
    for (int k = 0; k < processes; ++k) codes[k] = Programs::wait(&children[k]);
    importing = false;
  });

  // Checks while the importers run, up to `checks` of them.
  int duringImports = 0, changed = 0;
  for (int i = 0; importing && duringImports < checks; ++i) {
    const bool busy = importing;
    const isam::CheckReport report = checkLive(scene.db);
    if (busy) ++duringImports;
    if (!report.changedSets.empty()) ++changed;
    std::vector<std::string> lines;
    for (const isam::Finding& f : report.findings) lines.push_back(f.text);
    EXPECT_TRUE(lines.empty()) << "check " << i << (busy ? " (importing)" : "") << ":\n"
                               << joinLines(lines);
  }
  waiter.join();
  EXPECT_GT(duringImports, 0) << "the imports ended before the first check";
  std::printf("%d checks ran beside the importers, %d saw the database change\n", duringImports,
              changed);

  for (int k = 0; k < processes; ++k) {
    SCOPED_TRACE("importer " + std::to_string(k));
    EXPECT_EQ(codes[k], 33u);
    const std::vector<std::string> log = e2e::fileLines(children[k].messageLog);
    EXPECT_EQ(reportedAdded(log), perFile) << joinLines(log);
  }
  const isam::CheckReport quiet = checkLive(scene.db);
  EXPECT_TRUE(quiet.clean());
  EXPECT_EQ(readPatients(scene.db).count, static_cast<size_t>(processes * perFile));
}

}  // namespace
}  // namespace rel
}  // namespace tvn
