// Full disk: the database lives on a file system of a few hundred kilobytes
// (a tmpfs mount; this needs root, as in CI) that fills up during the
// import, at a different point for each size in the table. The program must
// say that not every patient could be added, keep the export file, leave
// the database clean for the other programs, and lose none of the patients
// it reported as added. Given room again, the database takes the next
// import.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "import/ledger.h"
#include "import/sha256.h"
#include "tests/reliability/rel_test_util.h"

namespace tvn {
namespace rel {
namespace {

#ifndef _WIN32

// A tmpfs of `kilobytes` mounted on `dir` for the life of the object.
class SmallDisk {
 public:
  SmallDisk(const std::string& dir, int kilobytes) : dir_(dir) {
    Env::Default()->createDirectory(dir);
    const std::string command = "mount -t tmpfs -o size=" + std::to_string(kilobytes) +
                                "k tmpfs '" + dir + "' 2>/dev/null";
    mounted_ = std::system(command.c_str()) == 0;
  }
  ~SmallDisk() {
    if (mounted_) std::system(("umount '" + dir_ + "'").c_str());
  }
  bool mounted() const { return mounted_; }
  // Gives the file system more room (the files stay).
  bool grow(int kilobytes) {
    const std::string command = "mount -o remount,size=" + std::to_string(kilobytes) + "k '" +
                                dir_ + "' 2>/dev/null";
    return std::system(command.c_str()) == 0;
  }

 private:
  std::string dir_;
  bool mounted_ = false;
};

// The kilobytes of an empty database and its folder on tmpfs (whole pages).
int usedKilobytes(const std::string& dir) {
  Env* env = Env::Default();
  uint64_t bytes = 4096;
  for (const std::string& n : e2e::listFolder(dir)) {
    const std::string path = join(dir, n);
    if (env->isDirectory(path)) {
      bytes += 4096;
      continue;
    }
    std::string content;
    if (platform::readWholeFile(env, path, &content)) bytes += (content.size() + 4095) / 4096 * 4096;
  }
  return static_cast<int>(bytes / 1024);
}

TEST(FullDiskTest, ImportsIntoAFillingDiskLoseNothingReported) {
  Env* env = Env::Default();
  Scene scene("fulldisk");
  // The size of an empty database, measured outside the small disk.
  const std::string probe = join(scene.folder, "probe");
  ASSERT_TRUE(scene.create(probe));
  const int empty = usedKilobytes(probe);
  const int patients = setting("FULL_DISK_PATIENTS", 1500);

  // Room beyond the empty database: the disk fills while the first records
  // grow the files, in the middle, or late, with forms on every 3rd patient.
  const int rooms[] = {48, 200, 600, 1400};
  int run = 0;
  for (int room : rooms) {
    SCOPED_TRACE("room " + std::to_string(room) + " KB");
    const std::string mountPoint = join(scene.folder, "disk" + std::to_string(run));
    SmallDisk disk(mountPoint, empty + room);
    if (!disk.mounted()) {
      GTEST_SKIP() << "cannot mount a tmpfs on " << mountPoint
                   << " (needs root); the full-disk scenario did not run";
    }
    const std::string db = join(mountPoint, "KVD");
    ASSERT_EQ(env->createDirectory(db), platform::kOk);
    ASSERT_TRUE(scene.create(db));
    ASSERT_TRUE(Scene::use(db));

    const std::string tag = "D" + std::to_string(run++);
    const std::string path = scene.writeExport(tag + ".zlv", exportXml(tag, patients, 3));
    const std::vector<std::string> log = scene.import(path, tag + ".jsonl");
    const int reported = reportedAdded(log);
    const PatientTable t = readPatients(db);
    const int present = presentOf(t, tag, patients);
    std::printf("full disk: %d KB of room: %d of %d reported added, %d present\n", room,
                reported, patients, present);
    // The program told the user; an import that did not fit keeps its file.
    EXPECT_FALSE(log.empty());
    if (reported == patients) {
      EXPECT_FALSE(env->pathExists(path));
    } else {
      EXPECT_TRUE(env->pathExists(path)) << joinLines(log);
      EXPECT_TRUE(logHas(log, "the export file was kept") || logHas(log, "Unable to open"))
          << joinLines(log);
    }
    // Every patient reported added is there (patients added completely
    // come first; an incomplete one may be there as well).
    EXPECT_GE(present, std::max(0, reported));
    EXPECT_EQ(t.duplicateNames, 0);
    EXPECT_EQ(t.duplicateNumbers, 0);
    std::vector<std::string> problems = verifyDb(db);
    EXPECT_TRUE(problems.empty()) << joinLines(problems);

    // With room again, the same database takes the next import.
    ASSERT_TRUE(disk.grow(empty + room + 4096));
    const std::vector<std::string> next =
        scene.import(scene.writeExport(tag + "n.zlv", exportXml(tag + "n", 20, 3)), tag + "n.jsonl");
    EXPECT_EQ(reportedAdded(next), 20) << joinLines(next);
    EXPECT_FALSE(logHas(next, "could not be added")) << joinLines(next);
    EXPECT_EQ(presentOf(readPatients(db), tag + "n", 20), 20);
    problems = verifyDb(db);
    EXPECT_TRUE(problems.empty()) << "after the next import:\n" << joinLines(problems);

    // The kept file opened once more, now that there is room: every patient
    // of it is there exactly once and the file is deleted. The import
    // ledger passes over the patients that were stored completely and
    // completes those whose Patient record was added but not all of the
    // rest (their form, when the disk filled while it was stored), under
    // their numbers. A patient whose journal the full disk cut before its
    // end was taken back by the next import's recovery (the ledger then
    // names it with number 0) and is added again; one whose ledger line
    // did not fit but whose journal told its end got the line from the
    // recovery.
    if (env->pathExists(path)) {
      ASSERT_TRUE(disk.grow(empty + room + 65536));  // room for the whole file
      std::string hash, ledgerText;
      ASSERT_TRUE(import::hashFile(env, path, &hash));
      platform::readWholeFile(env, join(db, import::kLedgerName), &ledgerText);
      std::map<uint32_t, unsigned> missing;  // place -> parts missing, the last line's
      for (const import::LedgerEntry& e : import::parseLedger(ledgerText).entries) {
        if (e.hash != hash) continue;
        if (e.number == 0) {
          missing.erase(e.place);  // taken back: not imported
        } else {
          missing[e.place] = e.missing;
        }
      }
      int completed = 0, toComplete = 0;
      for (const auto& m : missing) (m.second == 0 ? completed : toComplete) += 1;
      const std::vector<std::string> retry = scene.import(path, tag + "r.jsonl");
      EXPECT_FALSE(env->pathExists(path)) << joinLines(retry);
      EXPECT_EQ(reportedAdded(retry), patients - completed - toComplete) << joinLines(retry);
      const PatientTable again = readPatients(db);
      EXPECT_EQ(presentOf(again, tag, patients), patients) << joinLines(retry);
      EXPECT_EQ(again.duplicateNames, 0) << joinLines(retry);
      EXPECT_EQ(again.duplicateNumbers, 0);
      std::printf("full disk: %d KB of room: the kept file imported again: %d were complete, "
                  "%d completed, %d added; %d twice\n",
                  room, completed, toComplete, reportedAdded(retry), again.duplicateNames);
      problems = verifyDb(db);
      EXPECT_TRUE(problems.empty()) << "after the retry:\n" << joinLines(problems);
    }
    if (HasFailure()) break;
  }
}

#else

TEST(FullDiskTest, ImportsIntoAFillingDiskLoseNothingReported) {
  GTEST_SKIP() << "the full-disk scenario mounts a small tmpfs: Linux only";
}

#endif

}  // namespace
}  // namespace rel
}  // namespace tvn
