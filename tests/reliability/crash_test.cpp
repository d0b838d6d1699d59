// Crash consistency: the program is killed (SIGKILL; TerminateProcess under
// Wine) at random moments while it imports a large export file into a
// database that already holds many patients. The files are shared with
// other programs, so whatever moment the kill hits, the database must stay
// valid for them: it opens, the checker finds the trees intact, no patient
// is there twice or only in some of its indexes, the old patients are all
// still there, the next import succeeds, and the export file is still there
// unless the run had reached its end.
//
// Runs: TVN_REL_CRASH_RUNS (default 6 on Linux, 3 under ASan, 3 under
// Wine); sizes: TVN_REL_CRASH_BASE (5000; ASan and Wine 1000) and
// TVN_REL_CRASH_IMPORT (2000; ASan and Wine 500) patients; the
// moments come from TVN_REL_SEED (default: the time), printed for a rerun.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "import/record_dump.h"
#include "tests/reliability/rel_util.h"

namespace tvn {
namespace rel {
namespace {

// What a kill may leave behind. The engine adds a record in steps (slot
// allocation with the header counters, the record bytes, then one key per
// index in definition order) with no journal, so a kill between two steps
// leaves one unfinished record per file set. The checker then reports, for
// that one record:
//
//   "actcnt A, active records A-1" with "1 deleted slots are not on the
//   delete stack": the slot was allocated but the record never written. The
//   slot is lost (it looks deleted but no allocation hands it out) and the
//   counter is one high; no program reads through a slot marked deleted.
//   "INDEX: record X has no key" with "INDEX: K keys for K+1 keyed
//   records": the record was written but not (all of) its keys. No index
//   leads to it, so other programs never see it; only a sequential read of
//   the data file does. A later import may give its patient number to
//   another patient, since numbering looks at PatientIDKey; the unique
//   indexes then report "INDEX: the key of record X points to Y" for it.
//   "INDEX: actcnt N, keys found N+1": the key was inserted but the
//   index header's count not yet written; searches find the key, only the
//   count is one low.
//
// A kill after the first index's key but before the last one's leaves a
// patient that PatientIDKey finds and a later index does not: counted as
// "partly keyed" and printed, since the add order of the indexes is fixed
// by the file definitions (see README.md). Anything else fails the run.
struct Findings {
  std::vector<std::string> bad;
  std::map<std::string, std::set<std::string>> orphans;  // data file -> record positions
  int partlyKeyed = 0;
  int lostSlots = 0;
  int uncountedKeys = 0;
};

Findings classify(const std::vector<std::string>& problems) {
  Findings f;
  // Per data file and record: the indexes that lack its key.
  std::map<std::string, std::map<std::string, std::set<std::string>>> missing;
  for (const std::string& p : problems) {
    const size_t colon = p.find(".dat: ");
    if (colon == std::string::npos) {
      f.bad.push_back(p);
      continue;
    }
    const std::string file = p.substr(0, colon + 4);
    const std::string what = p.substr(colon + 6);
    unsigned long a = 0, b = 0;
    char index[64] = {};
    char record[64] = {};
    if (std::sscanf(what.c_str(), "actcnt %lu, active records %lu", &a, &b) == 2 && a == b + 1) {
      ++f.lostSlots;
    } else if (what == "1 deleted slots are not on the delete stack") {
      // goes with the line above
    } else if (std::sscanf(what.c_str(), "%63[A-Za-z]: record %63s has no key", index, record) == 2) {
      missing[file][record].insert(index);
    } else if (std::sscanf(what.c_str(), "%63[A-Za-z]: the key of record %63s points to", index,
                           record) == 2) {
      // A record without keys whose patient number a later import gave to
      // another patient: in a unique index its key value now belongs to
      // that patient's record. It is still the same record without a key.
      missing[file][record].insert(index);
    } else if (std::sscanf(what.c_str(), "%63[A-Za-z]: actcnt %lu, keys found %lu", index, &a,
                           &b) == 3 &&
               b == a + 1) {
      ++f.uncountedKeys;
    } else if (std::sscanf(what.c_str(), "%63[A-Za-z]: %lu keys for %lu keyed records", index, &a,
                           &b) == 3 &&
               b == a + 1) {
      // goes with the line above
    } else {
      f.bad.push_back(p);
    }
  }
  for (const auto& file : missing) {
    if (file.second.size() > 1) {
      f.bad.push_back(file.first + ": " + std::to_string(file.second.size()) +
                      " records without keys (one unfinished add at most)");
    }
    for (const auto& rec : file.second) {
      f.orphans[file.first].insert(rec.first);
      const bool patient = file.first.find("Patient.dat") != std::string::npos;
      if (patient && !rec.second.count("PatientIDKey")) ++f.partlyKeyed;
    }
  }
  return f;
}

// The position of a record as the checker writes it ("0000-00325600x").
uint64_t checkerPosition(const std::string& text) {
  std::string hex;
  for (char c : text) {
    if (c != '-' && c != 'x') hex += c;
  }
  return std::strtoull(hex.c_str(), nullptr, 16);
}

// Patients whose number some other active Patient record has too, not
// counting the records no index leads to.
int duplicateNumbers(const std::string& db, const std::set<std::string>& orphans) {
  std::set<uint64_t> skip;
  for (const std::string& o : orphans) skip.insert(checkerPosition(o));
  import::DataFileContents contents;
  std::string error;
  EXPECT_TRUE(import::readDataFile(Env::Default(), import::dataFilePath(db, schema::kPatientLayout.fileSet),
                                   schema::kPatientLayout, &contents, &error))
      << error;
  std::set<int32_t> numbers;
  int twice = 0;
  for (const import::DataFileRecord& r : contents.records) {
    if (skip.count(r.position)) continue;
    const int32_t n = static_cast<int32_t>(schema::getNumber(r.bytes.data(), schema::patient::kNumber));
    if (!numbers.insert(n).second) ++twice;
  }
  return twice;
}

TEST(CrashTest, KilledImportsLeaveAValidDatabase) {
  // One run costs about a minute on a busy machine (debug build);
  // the defaults keep the suite within CI's budget, the settings give the
  // full soak (TVN_REL_CRASH_RUNS=50).
#if defined(__SANITIZE_ADDRESS__)
  const int defaultRuns = 3;
#else
  const int defaultRuns = underWine() ? 3 : 6;
#endif
  const int runs = setting("CRASH_RUNS", defaultRuns);
#if defined(__SANITIZE_ADDRESS__)
  const bool small = true;  // the sanitizers make every add several times slower
#else
  const bool small = underWine();
#endif
  const int basePatients = setting("CRASH_BASE", small ? 1000 : 5000);
  const int importPatients = setting("CRASH_IMPORT", small ? 500 : 2000);
  const uint32_t seed = static_cast<uint32_t>(
      setting("SEED", static_cast<int>(Env::Default()->tickCount() & 0x7FFFFFFF)));
  std::printf("crash: %d runs, seed %u (TVN_REL_SEED=%u repeats them)\n", runs, seed, seed);
  std::mt19937 random(seed);

  Env* env = Env::Default();
  Scene scene("crash");
  const std::string base = join(scene.folder, "base");
  ASSERT_TRUE(scene.create(base));
  ASSERT_TRUE(Scene::use(base));
  {
    const std::vector<std::string> log =
        scene.import(scene.writeExport("base.zlv", exportXml("B", basePatients, 100)), "base.jsonl");
    ASSERT_EQ(reportedAdded(log), basePatients) << joinLines(log);
  }
  const std::string xml = exportXml("C", importPatients, 50);

  // One run to its end first: how long an import takes here, so that the
  // kills fall across the whole of it.
  const std::string db = join(scene.folder, "run");
  auto freshCopy = [&]() {
    e2e::emptyFolder(db);
    env->createDirectory(db);
    return copyFolder(base, db) && Scene::use(db);
  };
  ASSERT_TRUE(freshCopy());
  const std::string path = scene.writeExport("import.zlv", xml);
  const uint32_t started = env->tickCount();
  {
    const std::vector<std::string> log = scene.import(path, "full.jsonl");
    ASSERT_EQ(reportedAdded(log), importPatients) << joinLines(log);
  }
  const uint32_t fullMs = env->tickCount() - started;
  std::printf("crash: one import of %d patients takes %u ms\n", importPatients, fullMs);

  int reachedEnd = 0;
  int partial = 0;
  int orphans = 0, partlyKeyed = 0, lostSlots = 0;  // the tolerated findings met
  for (int run = 0; run < runs; ++run) {
    const uint32_t delay = std::uniform_int_distribution<uint32_t>(0, fullMs + fullMs / 10)(random);
    SCOPED_TRACE("run " + std::to_string(run) + ", killed after " + std::to_string(delay) + " ms");
    ASSERT_TRUE(freshCopy());
    ASSERT_EQ(platform::writeWholeFile(env, path, xml), platform::kOk);
    Child child = scene.programs.start(kImportProgram, {path}, join(scene.folder, "kill.jsonl"),
                                       scene.temp);
    ASSERT_NE(child.process, nullptr);
    env->sleepMs(delay);
    child.process->kill(9);
    Programs::wait(&child);

    Findings f = classify(verifyDb(db));
    EXPECT_TRUE(f.bad.empty()) << joinLines(f.bad);
    partlyKeyed += f.partlyKeyed;
    lostSlots += f.lostSlots;
    for (const auto& o : f.orphans) orphans += static_cast<int>(o.second.size());
    std::set<std::string> patientOrphans;
    for (const auto& o : f.orphans) {
      if (o.first.find("Patient.dat") != std::string::npos) patientOrphans = o.second;
    }

    const PatientTable t = readPatients(db);
    EXPECT_EQ(t.duplicateNames, 0);
    EXPECT_EQ(duplicateNumbers(db, patientOrphans), 0);
    EXPECT_EQ(presentOf(t, "B", basePatients), basePatients);
    const int added = presentOf(t, "C", importPatients);
    if (added == importPatients) {
      ++reachedEnd;
    } else {
      ++partial;
      // The file is deleted only after the last patient.
      EXPECT_TRUE(env->pathExists(path)) << added << " of " << importPatients << " added";
    }
    if (!env->pathExists(path)) {
      EXPECT_EQ(added, importPatients);
    }

    // The next import into the same database succeeds.
    const std::string tag = "F" + std::to_string(run);
    const std::vector<std::string> log =
        scene.import(scene.writeExport("follow.zlv", exportXml(tag, 20, 10)), "follow.jsonl");
    EXPECT_EQ(reportedAdded(log), 20) << joinLines(log);
    const PatientTable after = readPatients(db);
    EXPECT_EQ(presentOf(after, tag, 20), 20);
    // The next import adds no finding of its own.
    const Findings next = classify(verifyDb(db));
    EXPECT_TRUE(next.bad.empty()) << "after the next import:\n" << joinLines(next.bad);
    EXPECT_EQ(next.orphans, f.orphans);
    EXPECT_EQ(duplicateNumbers(db, patientOrphans), 0);
    if (HasFailure()) break;  // one failing run says enough; its seed repeats it
  }
  std::printf("crash: %d kills during the import, %d after its end\n", partial, reachedEnd);
  std::printf("crash: tolerated: %d records without (all) keys, %d of them Patient records found "
              "by PatientIDKey only; %d allocated slots never written\n",
              orphans, partlyKeyed, lostSlots);
}

}  // namespace
}  // namespace rel
}  // namespace tvn
