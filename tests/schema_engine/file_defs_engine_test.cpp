// The five TALVORN file sets through the engine: the numbers they get when
// opened in the program's order, the database tvntool creates, Patient and
// EDocument records added with all their keys (the duplicate patient
// number, the serial segment), the writes of the name indexes, tvntool
// verify, and several processes adding patients at the same time.
//
// The adding processes are this test binary started again with
// TVN_BTREE_CHILD=DIR|INDEX|PROCESSES|COUNT and a filter naming
// ConcurrencyChild.AddPatients: it adds the patients j * PROCESSES + INDEX + 1
// for j = 0 .. COUNT - 1, so that the processes' keys interleave in the same
// leaves.

#include "schema/file_defs.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "isam/btree/db_test_util.h"
#include "isam/engine_test_util.h"
#include "isam/fcb.h"
#include "isam/fcb_tree_file.h"
#include "isam/file_set.h"
#include "isam/instance.h"
#include "tests/talvorn_db_test_util.h"

namespace tvn {
namespace isam {
namespace testing {
namespace {

using schema::testing::createTalvornDb;
using schema::testing::openTalvornSet;
using schema::testing::patientRecord;
using schema::testing::verifyTalvorn;
using Problems = std::vector<std::string>;

class FileSetTest : public EngineTest {
 protected:
  void TearDown() override {
    schema::resetFileSetDefs();
    EngineTest::TearDown();
  }
};

TEST_F(FileSetTest, TalvornSetsGetTheirNumbers) {
  ASSERT_EQ(0, schema::createDatabase(""));
  const int16_t expected[schema::kFileSetCount] = {0, 12, 15, 17, 24};
  for (int set = 0; set < schema::kFileSetCount; ++set) {
    IsamFileDef& def = schema::fileSetDef(set);
    ASSERT_EQ(0, ctisamopen(&def)) << schema::fileSetName(set);
    EXPECT_EQ(expected[set], def.assignedFileNumber);
    EXPECT_EQ(0, isamCode());
  }
  // Keys follow their data files; the Patient index file is huge.
  FCB* idKey = fcbFor(1);
  ASSERT_NE(nullptr, idKey);
  EXPECT_EQ(4, idKey->keylng());
  EXPECT_TRUE(idKey->isHuge());
  EXPECT_EQ(10, idKey->mbrcnt());
  EXPECT_EQ(10, fcbFor(11)->mbrnum());
  EXPECT_EQ(idKey, fcbFor(11)->host);
  EXPECT_EQ("PatientHomeEmailKey", isamEntry(11)->indexName);
  EXPECT_EQ(11u, isamEntry(0)->indexList.size());
  EXPECT_EQ(0, isamEntry(13)->listPosition);
  EXPECT_EQ(12, isamEntry(14)->dataFileNo);
  // EDocument's serial segment is registered with its data file.
  EXPECT_EQ(4, fcbFor(24)->serialOffset);
  EXPECT_EQ(4, fcbFor(24)->serialLength);
  EXPECT_EQ(3, isamEntry(25)->segments[0].mode);
  EXPECT_EQ(0, ctisamclose());
}

TEST_F(FileSetTest, ToolCreatesAndPrintsADatabase) {
  std::string bin;
  if (!testing::env()->getEnv("TVN_TEST_BIN_DIR", &bin)) GTEST_SKIP() << "no TVN_TEST_BIN_DIR";
  const std::string tool = bin + "/tvntool" + (testing::env()->pathExists(bin + "/tvntool.exe") ? ".exe" : "");
  if (!testing::env()->pathExists(tool)) GTEST_SKIP() << "tvntool not built";
  std::unique_ptr<platform::Process> child;
  ASSERT_EQ(0u, testing::env()->startProcess({tool, "create", path("db")}, {}, &child));
  uint32_t code = 99;
  child->wait(&code);
  ASSERT_EQ(0u, code);
  ASSERT_EQ(0u, testing::env()->setCurrentDirectory(path("db")));
  for (int set = 0; set < schema::kFileSetCount; ++set) {
    ASSERT_EQ(0, ctisamopen(&schema::fileSetDef(set)));
  }
  EXPECT_EQ(24, schema::eDocumentDef().assignedFileNumber);
  EXPECT_EQ(0, ctisamclose());
}

class TreeOnFiles : public EngineTest {};

TEST_F(TreeOnFiles, TalvornPatientsAndDuplicatePatientNumber) {
  ASSERT_EQ(createTalvornDb(dir_), 0);
  const int patient = openTalvornSet(schema::kPatientSet, dir_);
  ASSERT_GE(patient, 0);
  const int16_t idKey = static_cast<int16_t>(patient + 1);
  std::vector<uint8_t> rec(896);
  EXPECT_EQ(ctlastkey(idKey, rec.data()), error::kNoKey);  // no patients yet
  for (int n = 1; n <= 1500; ++n) {
    rec = patientRecord(n);
    ASSERT_EQ(ctaddrec(static_cast<int16_t>(patient), rec.data()), 0) << n;
  }
  ASSERT_EQ(ctlastkey(idKey, rec.data()), 0);
  EXPECT_EQ(get32le(rec.data() + 4), 1500u);
  rec = patientRecord(700);
  EXPECT_EQ(ctaddrec(static_cast<int16_t>(patient), rec.data()), error::kDuplicateKey);
  // Negative patient numbers sort below the others.
  rec = patientRecord(-4);
  ASSERT_EQ(ctaddrec(static_cast<int16_t>(patient), rec.data()), 0);
  ASSERT_EQ(ctlastkey(idKey, rec.data()), 0);
  EXPECT_EQ(get32le(rec.data() + 4), 1500u);
  EXPECT_EQ(verifyTalvorn(dir_), Problems{});
}

// The EDocument serial segment: filled into the caller's buffer
// little-endian, and its key is those bytes reversed.
TEST_F(TreeOnFiles, EDocumentSerialSegment) {
  ASSERT_EQ(createTalvornDb(dir_), 0);
  const int edoc = openTalvornSet(schema::kEDocumentSet, dir_);
  ASSERT_GE(edoc, 0);
  for (uint32_t i = 1; i <= 3; ++i) {
    std::vector<uint8_t> rec(512, 0);
    rec[0] = 1;
    put32le(rec.data() + 8, 77);  // patient number
    ASSERT_EQ(ctaddrec(static_cast<int16_t>(edoc), rec.data()), 0);
    EXPECT_EQ(get32le(rec.data() + 4), i);
  }
  FCB* idKey = fcbFor(edoc + 1);
  ASSERT_NE(idKey, nullptr);
  ASSERT_TRUE(idKey->lastKeyFormed);
  EXPECT_EQ(idKey->lastKey, (std::vector<uint8_t>{0, 0, 0, 3}));
  std::vector<uint8_t> last(512);
  ASSERT_EQ(ctlastkey(static_cast<int16_t>(edoc + 1), last.data()), 0);
  EXPECT_EQ(get32le(last.data() + 4), 3u);
  EXPECT_EQ(verifyTalvorn(dir_), Problems{});
}

// tvntool verify: "ok" and 0 on a sound database, 1 when a record and its
// keys disagree.
TEST_F(TreeOnFiles, VerifyTool) {
  std::string bin;
  if (!env()->getEnv("TVN_TEST_BIN_DIR", &bin)) GTEST_SKIP() << "no TVN_TEST_BIN_DIR";
  const std::string tool =
      bin + "/tvntool" + (env()->pathExists(bin + "/tvntool.exe") ? ".exe" : "");
  if (!env()->pathExists(tool)) GTEST_SKIP() << "tvntool not built";
  ASSERT_EQ(createTalvornDb(dir_), 0);
  const int patient = openTalvornSet(schema::kPatientSet, dir_);
  ASSERT_GE(patient, 0);
  for (int n = 1; n <= 50; ++n) {
    std::vector<uint8_t> rec = patientRecord(n);
    ASSERT_EQ(ctaddrec(static_cast<int16_t>(patient), rec.data()), 0);
  }
  ASSERT_EQ(ctisamclose(), 0);
  auto run = [&]() {
    std::unique_ptr<platform::Process> child;
    EXPECT_EQ(env()->startProcess({tool, "verify", dir_}, {}, &child), 0u);
    uint32_t code = 99;
    if (child) child->wait(&code);
    return code;
  };
  EXPECT_EQ(run(), 0u);
  patchBytes(dir_ + "/Patient.dat", 896u * 2 + 96, {'Z'});  // a last name changes
  EXPECT_EQ(run(), 1u);
}

class NodeWriteOnFiles : public EngineTest {};

// Patients with the TALVORN files: the name indexes take keys in the middle
// of their leaves, which stay whole-node writes; the files check clean.
TEST_F(NodeWriteOnFiles, TalvornPatientsCheckClean) {
  ASSERT_EQ(createTalvornDb(dir_), 0);
  const int patient = openTalvornSet(schema::kPatientSet, dir_);
  ASSERT_GE(patient, 0);
  const btree::CacheStats before = engineCache()->stats();
  for (int n = 1; n <= 1500; ++n) {
    std::vector<uint8_t> rec = patientRecord(n);
    ASSERT_EQ(ctaddrec(static_cast<int16_t>(patient), rec.data()), 0) << n;
  }
  const btree::CacheStats d = since(before);
  EXPECT_GT(d.singlePageWrites, 0u);
  EXPECT_GT(d.orderedWrites, 0u);
  EXPECT_GT(d.spreadWrites, 0u);
  EXPECT_EQ(d.unalignedWrites, 0u);
  EXPECT_EQ(verifyTalvorn(dir_), std::vector<std::string>{});
}

TEST(ConcurrencyChild, AddPatients) {
  std::string job;
  if (!env()->getEnv(kChildVariable, &job)) GTEST_SKIP() << "runs only as a child process";
  std::vector<std::string> f = splitBars(job);
  ASSERT_EQ(f.size(), 4u);
  const std::string dir = f[0];
  const int index = std::atoi(f[1].c_str());
  const int processes = std::atoi(f[2].c_str());
  const int count = std::atoi(f[3].c_str());
  ASSERT_EQ(ctinstreg(0, 3), 0);
  ASSERT_EQ(ctisaminit(50, 500, 64), 0);
  const int patient = openTalvornSet(schema::kPatientSet, dir);
  ASSERT_GE(patient, 0);
  for (int j = 0; j < count; ++j) {
    std::vector<uint8_t> rec = patientRecord(j * processes + index + 1);
    ASSERT_EQ(ctaddrec(static_cast<int16_t>(patient), rec.data()), 0) << j;
  }
  EXPECT_EQ(ctisamclose(), 0);
  EXPECT_EQ(ctinstunreg(), 0);
}

class ConcurrentAdds : public EngineTest {
 protected:
  ConcurrentAdds() { initEngine_ = false; }
};

TEST_F(ConcurrentAdds, ProcessesAddingToTheSameFileSet) {
  ASSERT_EQ(createTalvornDb(dir_), 0);
  const int processes = 3;
  const int count = 2000;
  runChildren("ConcurrencyChild.AddPatients", dir_, processes, count);
  EXPECT_EQ(verifyTalvorn(dir_), std::vector<std::string>{});
  // Every patient is there, the highest number is the last key.
  ASSERT_EQ(ctinstreg(0, 3), 0);
  ASSERT_EQ(ctisaminit(50, 500, 64), 0);
  const int patient = openTalvornSet(schema::kPatientSet, dir_);
  ASSERT_GE(patient, 0);
  FCB* data = fcbFor(patient);
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(data->actcnt(), static_cast<uint64_t>(processes * count));
  std::vector<uint8_t> rec(896);
  ASSERT_EQ(ctlastkey(static_cast<int16_t>(patient + 1), rec.data()), 0);
  EXPECT_EQ(get32le(rec.data() + 4), static_cast<uint32_t>(processes * count));
}

}  // namespace
}  // namespace testing
}  // namespace isam
}  // namespace tvn
