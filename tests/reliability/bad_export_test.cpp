// Hostile export files: whatever arrives as a .zlv file, the program either
// imports it correctly or says "Unable to load " with the path and keeps
// the file; it never crashes, never leaves the database damaged, and its
// memory stays within four times the file's size (plus the program's own
// start-up footprint), measured on Linux.
//
// The file of blanks is 256 MB; TVN_REL_BLANKS_MB sets another size. Each
// file is deleted once it has been checked (the blanks would fill the
// scratch folder of every CI run).

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/reliability/child_mode_test_util.h"
#include "tests/reliability/rel_test_util.h"
#include "tests/support/hostile_exports_test_util.h"

namespace tvn {
namespace rel {
namespace {

using support::hostile::field;
using support::hostile::kHead;
using support::hostile::patient;

// Runs the program on `path` through a helper that reports the peak memory
// of the program (Linux; 0 elsewhere) in kilobytes.
struct Outcome {
  uint32_t exitCode = 0xFFFFFFFF;
  long peakKb = 0;
};

#if defined(__linux__)
// Runs the import of `path` through the rss helper, with the program's
// address space limited to `limitKb` (0: no limit).
Outcome importMeasured(const Scene& scene, const std::string& path, const std::string& log,
                       long limitKb) {
  Outcome outcome;
  const std::string report = log + ".rss";
  Env::Default()->deleteFile(report);
  std::string action = "rss|" + report + "|" + Programs::path(kImportProgram) + "|" + path;
  if (limitKb > 0) action += "|" + std::to_string(limitKb);
  std::unique_ptr<platform::Process> helper =
      startHelper(action, {"TVN_MESSAGE_LOG=" + log, "TALVORNPATH=", "TALVORNREMOTEDRIVE=",
                           "TMPDIR=" + scene.temp});
  EXPECT_NE(helper, nullptr);
  if (helper == nullptr) return outcome;
  uint32_t code = 1;
  EXPECT_EQ(helper->wait(&code), platform::kOk);
  EXPECT_EQ(code, 0u);
  std::string text;
  EXPECT_TRUE(platform::readWholeFile(Env::Default(), report, &text));
  unsigned long exitCode = 0;
  EXPECT_EQ(std::sscanf(text.c_str(), "%lu %ld", &exitCode, &outcome.peakKb), 2) << text;
  outcome.exitCode = static_cast<uint32_t>(exitCode);
  return outcome;
}
#endif

// Memory running out while a file is loaded or indexed: with the program's
// memory limited to its own footprint (its peak on a file of one byte) and
// a half and a quarter of what the file took above that without a limit,
// the file is "Unable to load", kept, the run's mark is removed, the exit
// code is 33 and the database is untouched. (A limit below the footprint
// would stop the program before it reads the file.) A dense file (empty
// elements side by side) and a deep one (elements nested in each other);
// without a limit each peaks within 4 x its size + 16 MB.
TEST(BadExportTest, MemoryShortOfThePeakIsUnableToLoad) {
#if !defined(__linux__) || defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "address-space limits: Linux without the sanitizers' shadow memory";
#else
  Env* env = Env::Default();
  Scene scene("memorylimit");
  ASSERT_TRUE(scene.create(scene.db));
  ASSERT_TRUE(Scene::use(scene.db));
  const int elements = setting("MEMORY_ELEMENTS", 2000000);
  std::string dense = std::string(kHead) + patient(field("Patient_LastName", "Dense"));
  for (int i = 0; i < elements; ++i) dense += "<a/>";
  dense += "</ZelvoraExport>\n";
  std::string deep = std::string(kHead) + patient(field("Patient_LastName", "Deep"));
  for (int i = 0; i < elements / 2; ++i) deep += "<a>";
  for (int i = 0; i < elements / 2; ++i) deep += "</a>";
  deep += "</ZelvoraExport>\n";
  const std::string tiny = scene.writeExport("tiny.zlv", "x");
  const Outcome own = importMeasured(scene, tiny, join(scene.folder, "tiny.jsonl"), 0);
  ASSERT_EQ(own.exitCode, 33u);
  ASSERT_GT(own.peakKb, 0);
  const struct {
    const char* name;
    const std::string& content;
  } files[] = {{"dense", dense}, {"deep", deep}};
  for (const auto& file : files) {
    SCOPED_TRACE(file.name);
    const std::string path = scene.writeExport(std::string(file.name) + ".zlv", file.content);
    // Measured without a limit first (and not imported: the copy is).
    const std::string measured = scene.writeExport(std::string(file.name) + "-measured.zlv", file.content);
    const Outcome full = importMeasured(scene, measured, join(scene.folder, "full.jsonl"), 0);
    ASSERT_EQ(full.exitCode, 33u);
    ASSERT_GT(full.peakKb, 0);
    // Within 4 x the file plus the program's own 16 MB, as every file.
    EXPECT_LE(full.peakKb, static_cast<long>(file.content.size() / 1024 * 4) + 16 * 1024);
    for (int part : {2, 4}) {
      SCOPED_TRACE(part);
      const std::string log = join(scene.folder, std::string(file.name) + std::to_string(part) + ".jsonl");
      const Outcome o = importMeasured(scene, path, log, own.peakKb + (full.peakKb - own.peakKb) / part);
      EXPECT_EQ(o.exitCode, 33u);
      const std::vector<std::string> lines = e2e::fileLines(log);
      EXPECT_TRUE(logHas(lines, "Unable to load ")) << joinLines(lines);
      EXPECT_TRUE(env->pathExists(path));
      std::vector<std::string> names;
      ASSERT_EQ(env->listDirectory(scene.db, &names), platform::kOk);
      for (const std::string& n : names) EXPECT_EQ(n.find(".run"), std::string::npos) << n;
    }
    std::printf("memory limit: %-6s %10zu bytes, peak %ld KB without a limit, %ld KB on one byte\n",
                file.name, file.content.size(), full.peakKb, own.peakKb);
    env->deleteFile(path);
  }
  const std::vector<std::string> problems = verifyDb(scene.db);
  EXPECT_TRUE(problems.empty()) << joinLines(problems);
#endif
}

TEST(BadExportTest, EachIsImportedOrReportedAndKept) {
  Env* env = Env::Default();
  Scene scene("badexport");
  ASSERT_TRUE(scene.create(scene.db));
  ASSERT_TRUE(Scene::use(scene.db));
  int run = 0;
  for (const support::HostileExport& file : support::hostileExports(setting("BLANKS_MB", 256))) {
    SCOPED_TRACE(file.name);
    const std::string path = scene.writeExport("hostile" + std::to_string(run) + ".zlv", file.content);
    const std::string log = join(scene.folder, "hostile" + std::to_string(run++) + ".jsonl");
#if defined(__linux__)
    // The helper's only child is the program, so its children's peak is
    // the program's.
    const Outcome outcome = importMeasured(scene, path, log, 0);
#else
    Outcome outcome;
    outcome.exitCode = scene.programs.run(kImportProgram, {path}, log, scene.temp);
#endif
    // 33 on every path: anything else is a crash.
    EXPECT_EQ(outcome.exitCode, 33u);
    const std::vector<std::string> lines = e2e::fileLines(log);
    const bool unable = logHas(lines, "Unable to load ");
    const int added = reportedAdded(lines);
    if (unable) {
      EXPECT_TRUE(env->pathExists(path)) << "a file that could not be loaded is kept";
      EXPECT_EQ(added, -1) << joinLines(lines);
    } else {
      EXPECT_GE(added, 0) << "neither imported nor reported:\n" << joinLines(lines);
      EXPECT_EQ(env->pathExists(path), logHas(lines, "could not be added")) << joinLines(lines);
      if (file.lastName != nullptr) {
        EXPECT_EQ(readPatients(scene.db).numberOf.count(file.lastName), 1u) << file.lastName;
      }
    }
    // The program's own footprint comes on top (a few MB; much more with
    // the sanitizers' shadow memory).
#if defined(__SANITIZE_ADDRESS__)
    const long baseKb = 160 * 1024;
#else
    const long baseKb = 16 * 1024;
#endif
    const long limitKb = static_cast<long>(file.content.size() / 1024 * 4) + baseKb;
    if (outcome.peakKb > 0) {
      EXPECT_LE(outcome.peakKb, limitKb) << file.content.size() << " bytes";
    }
    std::printf("bad export: %-36s %10zu bytes: %s, peak %ld KB\n", file.name, file.content.size(),
                unable ? "Unable to load" : (std::to_string(added) + " added").c_str(),
                outcome.peakKb);
    env->deleteFile(path);
  }
  const std::vector<std::string> problems = verifyDb(scene.db);
  EXPECT_TRUE(problems.empty()) << joinLines(problems);
  const PatientTable t = readPatients(scene.db);
  EXPECT_EQ(t.duplicateNumbers, 0);
}

}  // namespace
}  // namespace rel
}  // namespace tvn
