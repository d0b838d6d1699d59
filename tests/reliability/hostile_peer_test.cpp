// Hostile peer: another program holds one of the locks an import needs, for
// some seconds or for good. The one-byte locks are those every program of
// the product takes (isam/file_io.h): the Patient data file's header, the
// record on top of its delete stack, a node of the Patient index and the
// index's header. With the product's retry limit the import waits and then
// completes; past a shortened limit (this test binary's own import, see
// child_mode_test.cpp) it fails, says so and keeps the export file. In no
// case is anything corrupted.

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "isam/fcb.h"
#include "isam/header_layout.h"
#include "isam/instance.h"
#include "isam/file_io.h"
#include "isam/isam.h"
#include "isam/record_space.h"
#include "platform/byte_order.h"
#include "tests/talvorn_db_test_util.h"
#include "tests/reliability/child_mode_test_util.h"
#include "tests/reliability/rel_test_util.h"

namespace tvn {
namespace rel {
namespace {

// The header words the peer needs (isam/header_layout.h).
struct Header {
  uint64_t delstk = 0;
  uint64_t rootnd = 0;
  uint32_t nodeSize = 0;
  uint32_t reclng = 0;
};

Header readHeader(const std::string& path) {
  Header h;
  std::unique_ptr<platform::File> file;
  uint8_t b[isam::kHeaderImageSize] = {};
  uint32_t done = 0;
  if (Env::Default()->openFile(path, platform::kAccessRead, platform::kShareReadWrite,
                               platform::Disposition::kOpenExisting, &file) != platform::kOk ||
      file->readAt(0, b, sizeof b, &done) != platform::kOk ||
      done < static_cast<uint32_t>(isam::headerSizeOf(b))) {
    ADD_FAILURE() << "cannot read the header of " << path;
    return h;
  }
  // The header's own bytes only: a standard header has no high halves.
  isam::FCB f;
  std::memcpy(f.image, b, static_cast<size_t>(isam::headerSizeOf(b)));
  h.delstk = f.delstk();
  h.rootnd = f.rootnd();
  h.nodeSize = isam::decodeNodeSize(f);
  h.reclng = f.reclng();
  return h;
}

std::string hex(uint64_t v) {
  char text[32];
  std::snprintf(text, sizeof text, "%llx", static_cast<unsigned long long>(v));
  return text;
}

// Puts one slot of the Patient data file on its delete stack, as a
// deletion by another program would: allocated, then released.
void makeDeletedSlot(const std::string& db) {
  using namespace isam;
  ASSERT_EQ(ctinstreg(0, 3), 0);
  ASSERT_EQ(ctisaminit(50, 500, 64), 0);
  const int no = schema::testing::openTalvornSet(schema::kPatientSet, db);
  ASSERT_GE(no, 0);
  const uint64_t pos = allocateRecord(no);
  ASSERT_NE(pos, 0u);
  EXPECT_EQ(releaseRecord(no, pos, true), 0);
  EXPECT_EQ(ctisamclose(), 0);
  EXPECT_EQ(ctinstunreg(), 0);
  schema::resetFileSetDefs();
}

struct Lock {
  const char* what;
  const char* file;  // in the database folder
  uint64_t offset;
};

// The four locks, at the offsets the database now needs.
std::vector<Lock> peerLocks(const std::string& db) {
  const Header data = readHeader(join(db, "Patient.dat"));
  const Header index = readHeader(join(db, "Patient.idx"));
  EXPECT_NE(data.delstk, 0u);
  EXPECT_NE(index.rootnd, 0u);
  EXPECT_NE(data.reclng, 0u);
  EXPECT_NE(index.nodeSize, 0u);
  if (data.reclng == 0 || index.nodeSize == 0) return {};
  return {
      {"the Patient data file's header", "Patient.dat", isam::kLockBase},
      {"the record on top of the delete stack", "Patient.dat",
       isam::kLockBase - data.delstk / data.reclng},
      {"the PatientIDKey root node", "Patient.idx",
       isam::kLockBase - (index.rootnd / index.nodeSize + isam::kNodeLockBias)},
      {"the Patient index header", "Patient.idx", isam::kLockBase},
  };
}

class HostilePeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(scene_.create(scene_.db));
    ASSERT_TRUE(Scene::use(scene_.db));
    // Enough patients for a tree, few enough that the root is the leaf
    // every new PatientIDKey goes into.
    const std::vector<std::string> log =
        scene_.import(scene_.writeExport("first.zlv", exportXml("H", 40, 10)), "first.jsonl");
    ASSERT_EQ(reportedAdded(log), 40);
    makeDeletedSlot(scene_.db);
  }

  // Starts a peer holding `lock`; waits until it holds it.
  std::unique_ptr<platform::Process> startPeer(const Lock& lock, const std::string& markers) {
    Env::Default()->createDirectory(markers);
    e2e::emptyFolder(markers);
    std::unique_ptr<platform::Process> peer =
        startHelper(std::string("hold|") + join(scene_.db, lock.file) + "|" + hex(lock.offset) +
                    "|" + markers);
    EXPECT_NE(peer, nullptr);
    EXPECT_TRUE(waitForFile(join(markers, "locked"), 60000)) << lock.what;
    return peer;
  }

  static void release(std::unique_ptr<platform::Process>* peer, const std::string& markers) {
    touchFile(join(markers, "release"));
    uint32_t code = 1;
    if (*peer) {
      EXPECT_EQ((*peer)->wait(&code), platform::kOk);
    }
    EXPECT_EQ(code, 0u) << "the peer could not take or keep its lock";
    peer->reset();
  }

  void expectClean() {
    const std::vector<std::string> problems = verifyDb(scene_.db);
    EXPECT_TRUE(problems.empty()) << joinLines(problems);
    const PatientTable t = readPatients(scene_.db);
    EXPECT_EQ(t.duplicateNumbers, 0);
    EXPECT_EQ(t.duplicateNames, 0);
  }

  Scene scene_{"peer"};
};

// Held for some seconds: the program (with the product's retry limit)
// waits, then adds every patient.
TEST_F(HostilePeerTest, ImportWaitsForEachLockAndCompletes) {
  Env* env = Env::Default();
  int batch = 0;
  for (const Lock& lock : peerLocks(scene_.db)) {
    SCOPED_TRACE(lock.what);
    const std::string markers = join(scene_.folder, "m" + std::to_string(batch));
    std::unique_ptr<platform::Process> peer = startPeer(lock, markers);
    const std::string tag = "W" + std::to_string(batch++);
    const std::string path = scene_.writeExport(tag + ".zlv", exportXml(tag, 30, 10));
    Child child = scene_.programs.start(kImportProgram, {path}, join(scene_.folder, tag + ".jsonl"),
                                        scene_.temp);
    env->sleepMs(3000);
    release(&peer, markers);
    EXPECT_EQ(Programs::wait(&child), 33u);
    const std::vector<std::string> log = e2e::fileLines(child.messageLog);
    EXPECT_EQ(reportedAdded(log), 30) << joinLines(log);
    EXPECT_FALSE(logHas(log, "could not be added")) << joinLines(log);
    EXPECT_FALSE(env->pathExists(path));
    EXPECT_EQ(presentOf(readPatients(scene_.db), tag, 30), 30);
    expectClean();
  }
}

// Held past a shortened retry limit: the import of this test binary gives
// up on the locks it must wait for, tells the user, keeps the export file
// and leaves the database clean; the slot on top of the delete stack is
// never waited for (the record is appended instead), so that import
// completes. Once the peer is gone the kept file imports.
TEST_F(HostilePeerTest, PastTheRetryLimitTheImportFailsAndKeepsTheFile) {
  Env* env = Env::Default();
  int batch = 0;
  for (const Lock& lock : peerLocks(scene_.db)) {
    SCOPED_TRACE(lock.what);
    const bool appendInstead = std::string(lock.what).find("delete stack") != std::string::npos;
    const uint64_t delstkBefore = readHeader(join(scene_.db, "Patient.dat")).delstk;
    const std::string markers = join(scene_.folder, "f" + std::to_string(batch));
    std::unique_ptr<platform::Process> peer = startPeer(lock, markers);
    const std::string tag = "F" + std::to_string(batch++);
    const std::string path = scene_.writeExport(tag + ".zlv", exportXml(tag, 10, 5));
    const std::string log = join(scene_.folder, tag + ".jsonl");
    env->deleteFile(log);
    std::unique_ptr<platform::Process> importer =
        startHelper("import|" + path + "|200",
                    {"TVN_MESSAGE_LOG=" + log, "TALVORNPATH=", "TALVORNREMOTEDRIVE=",
                     "TMPDIR=" + scene_.temp, "TMP=" + scene_.temp, "TEMP=" + scene_.temp});
    ASSERT_NE(importer, nullptr);
    uint32_t code = 0;
    EXPECT_EQ(importer->wait(&code), platform::kOk);
    EXPECT_EQ(code, 33u);
    const std::vector<std::string> lines = e2e::fileLines(log);
    if (appendInstead) {
      EXPECT_EQ(reportedAdded(lines), 10) << joinLines(lines);
      EXPECT_FALSE(env->pathExists(path));
      // The locked slot was not taken.
      EXPECT_EQ(readHeader(join(scene_.db, "Patient.dat")).delstk, delstkBefore);
    } else {
      const bool toldOpen = logHas(lines, "Unable to open");
      const bool toldKept = logHas(lines, "could not be added completely; the export file was kept.");
      EXPECT_TRUE(toldOpen || toldKept) << joinLines(lines);
      EXPECT_TRUE(env->pathExists(path));
    }
    const int addedWhileHeld = presentOf(readPatients(scene_.db), tag, 10);
    if (!appendInstead) {
      EXPECT_EQ(addedWhileHeld, std::max(0, reportedAdded(lines)));
    }
    release(&peer, markers);
    expectClean();
    if (!appendInstead && env->pathExists(path)) {
      // The kept file imports now; only the patients not yet there are
      // new (the program does not look for the ones added before).
      const std::vector<std::string> again = scene_.import(path, tag + "-again.jsonl");
      EXPECT_EQ(reportedAdded(again), 10) << joinLines(again);
      EXPECT_EQ(presentOf(readPatients(scene_.db), tag, 10), 10);
      expectClean();
    }
  }
}

}  // namespace
}  // namespace rel
}  // namespace tvn
