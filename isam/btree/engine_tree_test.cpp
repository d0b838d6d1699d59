// The tree code through the engine on real files: splits in shared and
// exclusive mode, adding records with all their keys and the undo of a
// failed add, the serial segment, and ctlastkey. The database checker runs
// after every scenario.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "isam/btree/db_test_util.h"
#include "isam/btree/fcb_tree_file.h"
#include "isam/btree/node_cache.h"
#include "isam/fcb.h"
#include "isam/file_io.h"
#include "isam/file_set.h"

namespace tvn {
namespace isam {
namespace testing {
namespace {

using Problems = std::vector<std::string>;

// Entries per leaf of index `keyno`, left to right.
std::vector<int> leafCounts(int keyno) {
  ErrorNumber e = 0;
  btree::FcbTreeFile* tree = btree::treeFor(keyno, &e);
  std::vector<int> out;
  if (!tree) return out;
  tree->refreshHeader();
  uint64_t pos = tree->fcb()->leftLeaf();
  while (pos) {
    btree::NodeBuffer* b =
        btree::engineCache()->ctgetnod(btree::GetMode::kNormal, pos, tree, &e);
    if (!b) break;
    out.push_back(b->hdr.nkv);
    pos = b->hdr.sucesr;
  }
  return out;
}

class TreeOnFiles : public EngineTest {};

TEST_F(TreeOnFiles, AscendingNumbersSplitAsTheModeSays) {
  for (int mode : {2, 3}) {  // exclusive (permanent), then shared
    SCOPED_TRACE(mode);
    std::string dir = dir_ + "/m" + std::to_string(mode);
    env()->createDirectory(dir);
    std::vector<std::string> old;
    env()->listDirectory(dir, &old);
    for (const std::string& n : old) env()->deleteFile(dir + "/" + n);
    NumbersSet set(dir, mode);
    ASSERT_EQ(set.create(), 0);
    ASSERT_EQ(set.open(), 0);
    const int numberKey = set.dataNo() + 2;
    for (int i = 1; i <= 1020; ++i) {
      std::vector<uint8_t> rec = NumbersSet::record(i, "n" + std::to_string(i % 50));
      ASSERT_EQ(ctaddrec(static_cast<int16_t>(set.dataNo()), rec.data()), 0) << i;
    }
    EXPECT_EQ(leafCounts(numberKey), std::vector<int>{1020});
    std::vector<uint8_t> rec = NumbersSet::record(1021, "x");
    ASSERT_EQ(ctaddrec(static_cast<int16_t>(set.dataNo()), rec.data()), 0);
    if (mode == 2) {
      EXPECT_EQ(leafCounts(numberKey), (std::vector<int>{875, 146}));
    } else {
      EXPECT_EQ(leafCounts(numberKey), (std::vector<int>{511, 510}));
    }
    for (int i = 1022; i <= 3000; ++i) {
      rec = NumbersSet::record(i, "n" + std::to_string(i % 50));
      ASSERT_EQ(ctaddrec(static_cast<int16_t>(set.dataNo()), rec.data()), 0) << i;
    }
    std::vector<uint8_t> last(64);
    ASSERT_EQ(ctlastkey(static_cast<int16_t>(numberKey), last.data()), 0);
    EXPECT_EQ(get32le(last.data() + 4), 3000u);
    EXPECT_EQ(set.verify(dir), Problems{});
    ASSERT_EQ(ctisaminit(50, 500, 64), 0);
  }
}

TEST_F(TreeOnFiles, DescendingAndRandomNumbersStayConsistent) {
  NumbersSet set(dir_);
  ASSERT_EQ(set.create(), 0);
  ASSERT_EQ(set.open(), 0);
  std::vector<int> numbers;
  for (int i = 2000; i >= 1; --i) numbers.push_back(i);
  std::vector<int> random;
  for (int i = 1; i <= 3000; ++i) random.push_back(i <= 1500 ? -i : i + 500);
  std::shuffle(random.begin(), random.end(), std::mt19937(3));
  numbers.insert(numbers.end(), random.begin(), random.end());
  for (size_t i = 0; i < numbers.size(); ++i) {
    if (i == 2000) {
      // Reopen between the runs: the trees are read back from the files.
      ASSERT_EQ(ctisamclose(), 0);
      ASSERT_EQ(ctisaminit(50, 500, 64), 0);
      ASSERT_EQ(set.open(), 0);
    }
    const int n = numbers[i];
    std::vector<uint8_t> rec = NumbersSet::record(n, "r" + std::to_string(n % 13));
    ASSERT_EQ(ctaddrec(static_cast<int16_t>(set.dataNo()), rec.data()), 0) << n;
  }
  std::vector<uint8_t> last(64);
  ASSERT_EQ(ctlastkey(static_cast<int16_t>(set.dataNo() + 2), last.data()), 0);
  EXPECT_EQ(static_cast<int32_t>(get32le(last.data() + 4)),
            *std::max_element(numbers.begin(), numbers.end()));
  EXPECT_EQ(set.verify(dir_), Problems{});
}

// A record whose unique key exists: error 2 from that index, and the record
// and the keys already added for it are taken back.
TEST_F(TreeOnFiles, FailedAddIsUndone) {
  NumbersSet set(dir_);
  ASSERT_EQ(set.create(), 0);
  ASSERT_EQ(set.open(), 0);
  const int16_t dataNo = static_cast<int16_t>(set.dataNo());
  for (int i = 1; i <= 10; ++i) {
    std::vector<uint8_t> rec = NumbersSet::record(i, "name");
    ASSERT_EQ(ctaddrec(dataNo, rec.data()), 0);
  }
  FCB* data = fcbFor(dataNo);
  ASSERT_NE(data, nullptr);
  readHeader(*data, HeaderRead::kReread);
  const uint64_t actcnt = data->actcnt();
  const uint64_t nameKeys = fcbFor(dataNo + 1)->actcnt();
  std::vector<uint8_t> dup = NumbersSet::record(5, "other");
  EXPECT_EQ(ctaddrec(dataNo, dup.data()), 2);
  EXPECT_EQ(isamCode(), 2);
  EXPECT_EQ(currentInstance()->isamFileNo, dataNo + 2);
  readHeader(*data, HeaderRead::kReread);
  EXPECT_EQ(data->actcnt(), actcnt);
  const uint64_t slot = data->delstk();
  EXPECT_EQ(slot, 64u * 12);  // the slot taken for it is back on the stack
  readHeader(*fcbFor(dataNo + 1), HeaderRead::kReread);
  EXPECT_EQ(fcbFor(dataNo + 1)->actcnt(), nameKeys);  // its name key is gone
  // The next add takes that slot again.
  std::vector<uint8_t> rec = NumbersSet::record(11, "other");
  ASSERT_EQ(ctaddrec(dataNo, rec.data()), 0);
  readHeader(*data, HeaderRead::kReread);
  EXPECT_EQ(data->delstk(), 0u);
  EXPECT_EQ(currentInstance()->currentRecord, slot);
  // Records the engine refuses before taking a slot.
  rec[0] = 0xFF;
  EXPECT_EQ(ctaddrec(dataNo, rec.data()), 553);
  rec[0] = 0xFE;
  rec[1] = 0xFE;
  EXPECT_EQ(ctaddrec(dataNo, rec.data()), 553);
  EXPECT_EQ(ctaddrec(dataNo, nullptr), 33);
  EXPECT_EQ(set.verify(dir_), Problems{});
}

// Another program holds the lock of the name index's root while an add
// splits one of its leaves: the split has written its nodes (the key is in
// the index) when the parent lock is refused. The add fails and takes back
// that key too, so no key is left naming the slot it gave back.
TEST_F(TreeOnFiles, SplitFailingAtItsParentIsUndone) {
  NumbersSet set(dir_);
  ASSERT_EQ(set.create(512), 0);  // 40 name keys a leaf
  ASSERT_EQ(set.open(), 0);
  const int16_t dataNo = static_cast<int16_t>(set.dataNo());
  int n = 0;
  while (leafCounts(dataNo + 1).size() < 2) {
    std::vector<uint8_t> rec = NumbersSet::record(++n, "name");
    ASSERT_EQ(ctaddrec(dataNo, rec.data()), 0);
  }
  FCB* names = fcbFor(dataNo + 1);
  ASSERT_EQ(readHeader(*names, HeaderRead::kReread), 0);
  const uint64_t lockAt = nodeLockOffset(*names, names->rootnd());
  std::unique_ptr<platform::File> other;
  ASSERT_EQ(env()->openFile(set.path + ".idx", platform::kAccessReadWrite,
                            platform::kShareReadWrite, platform::Disposition::kOpenExisting,
                            &other),
            0u);
  ASSERT_EQ(other->lock(lockAt, 1, platform::LockKind::kExclusive, platform::LockWait::kFailAtOnce),
            0u);
  ErrorNumber e = 0;
  int added = n;
  while (e == 0) {
    std::vector<uint8_t> rec = NumbersSet::record(++n, "name");
    e = ctaddrec(dataNo, rec.data());
    if (e == 0) ++added;
  }
  EXPECT_EQ(e, 50);
  EXPECT_EQ(isamCode(), 50);
  ASSERT_EQ(other->unlock(lockAt, 1), 0u);
  other.reset();
  FCB* data = fcbFor(dataNo);
  readHeader(*data, HeaderRead::kReread);
  readHeader(*names, HeaderRead::kReread);
  EXPECT_EQ(data->actcnt(), static_cast<uint64_t>(added));
  EXPECT_EQ(names->actcnt(), static_cast<uint64_t>(added));
  // The new leaf has no parent entry (the checker says so), but no key
  // names a record that is not there.
  const Problems problems = set.verify(dir_);
  EXPECT_FALSE(problems.empty());
  for (const std::string& p : problems) {
    EXPECT_EQ(p.find("record"), std::string::npos) << p;
    EXPECT_EQ(p.find("keys found"), std::string::npos) << p;
  }
  // Later adds fill that leaf until it splits; that split completes the
  // one that stopped (its left node is locked without waiting, through the
  // file's lock bytes), and the index is whole again.
  ASSERT_EQ(ctisaminit(50, 500, 64), 0);
  ASSERT_EQ(set.open(), 0);
  const int16_t again = static_cast<int16_t>(set.dataNo());
  const size_t leaves = leafCounts(again + 1).size();
  while (leafCounts(again + 1).size() == leaves) {
    std::vector<uint8_t> rec = NumbersSet::record(++n, "name");
    ASSERT_EQ(ctaddrec(again, rec.data()), 0) << n;
    ++added;
  }
  names = fcbFor(again + 1);
  ASSERT_EQ(readHeader(*names, HeaderRead::kReread), 0);
  EXPECT_EQ(names->actcnt(), static_cast<uint64_t>(added));
  EXPECT_NE(names->host->updmark(), kUpdMarkDamaged);
  EXPECT_EQ(set.verify(dir_), Problems{});
}

TEST_F(TreeOnFiles, TalvornPatientsAndDuplicatePatientNumber) {
  ASSERT_EQ(createTalvornDb(dir_), 0);
  const int patient = openTalvornSet(schema::kPatientSet, dir_);
  ASSERT_GE(patient, 0);
  const int16_t idKey = static_cast<int16_t>(patient + 1);
  std::vector<uint8_t> rec(896);
  EXPECT_EQ(ctlastkey(idKey, rec.data()), 101);  // no patients yet
  for (int n = 1; n <= 1500; ++n) {
    rec = patientRecord(n);
    ASSERT_EQ(ctaddrec(static_cast<int16_t>(patient), rec.data()), 0) << n;
  }
  ASSERT_EQ(ctlastkey(idKey, rec.data()), 0);
  EXPECT_EQ(get32le(rec.data() + 4), 1500u);
  rec = patientRecord(700);
  EXPECT_EQ(ctaddrec(static_cast<int16_t>(patient), rec.data()), 2);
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

// A serial segment that does not lie within the record is refused before
// anything is written; the caller's buffer past the record stays as it was.
TEST_F(TreeOnFiles, SerialSegmentBeyondTheRecordIsRefused) {
  const IsamSegmentDef serial[1] = {{62, 4, 3}};
  const IsamIndexDef index[1] = {{4, 0, 0, 0, 0, 1, serial, "SerialKey", nullptr, nullptr, nullptr}};
  std::string path = dir_ + "/Serial";
  std::vector<char> name(path.begin(), path.end());
  name.push_back('\0');
  IsamFileDef def{name.data(), -1, 64, 4096, 3, 1, 16384, 3, index, nullptr, nullptr, -1};
  ASSERT_EQ(createFileSet(def, CreateOptions()), 0);
  ASSERT_EQ(ctisamopen(&def), 0);
  std::vector<uint8_t> buffer(64 + 16, 0xAB);
  buffer[0] = 'S';
  EXPECT_EQ(ctaddrec(def.assignedFileNumber, buffer.data()), 445);
  EXPECT_EQ(std::vector<uint8_t>(buffer.begin() + 64, buffer.end()), std::vector<uint8_t>(16, 0xAB));
  FCB* data = fcbFor(def.assignedFileNumber);
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(data->actcnt(), 0u);
}

// An index header damaged while the file is open, its logical end far
// beyond the file: no node is appended there (extending would write a
// gigabyte of filler); 527.
TEST_F(TreeOnFiles, IndexEndFarBeyondTheFileIsCorruption) {
  NumbersSet set(dir_);
  ASSERT_EQ(set.create(), 0);
  ASSERT_EQ(set.open(), 0);
  patch32(set.path + ".idx", 0, 0x3FFFFFFF);  // the host's phyrec
  patch32(set.path + ".idx", 8, 0x3FFFFFFF);  // and numrec
  std::vector<uint8_t> rec = NumbersSet::record(1, "a");
  EXPECT_EQ(ctaddrec(static_cast<int16_t>(set.dataNo()), rec.data()), 527);
  EXPECT_LT(sizeOf(set.path + ".idx"), 1u << 20);
  EXPECT_NE(statusLog().find("numrec/phyrec beyond the end of the file"), std::string::npos);
}

// The last key names a record that was deleted (another program's delete
// that did not reach the index): 160 after the retries.
TEST_F(TreeOnFiles, LastKeyOfADeletedRecord) {
  NumbersSet set(dir_);
  ASSERT_EQ(set.create(), 0);
  ASSERT_EQ(set.open(), 0);
  const int16_t dataNo = static_cast<int16_t>(set.dataNo());
  for (int i = 1; i <= 3; ++i) {
    std::vector<uint8_t> rec = NumbersSet::record(i, "a");
    ASSERT_EQ(ctaddrec(dataNo, rec.data()), 0);
  }
  patchBytes(set.path + ".dat", 64u * 4, {0xFF});  // the record of number 3
  std::vector<uint8_t> out(64);
  EXPECT_EQ(ctlastkey(static_cast<int16_t>(dataNo + 2), out.data()), 160);
  // A record changed under its key is not the index's record either.
  patchBytes(set.path + ".dat", 64u * 4, {'N'});
  patchBytes(set.path + ".dat", 64u * 4 + 4, {9});
  EXPECT_EQ(ctlastkey(static_cast<int16_t>(dataNo + 2), out.data()), 160);
  patchBytes(set.path + ".dat", 64u * 4 + 4, {3});
  EXPECT_EQ(ctlastkey(static_cast<int16_t>(dataNo + 2), out.data()), 0);
  EXPECT_EQ(ctlastkey(dataNo, out.data()), 48);  // not an index
}

// With bit 0x20 in the index's extension flags a record that no longer
// holds its key is skipped: the one before it is the answer.
TEST_F(TreeOnFiles, LastKeySkipsStaleRecordsWhenTheIndexAllowsIt) {
  NumbersSet set(dir_);
  ASSERT_EQ(set.create(), 0);
  patch16(set.path + ".idx", 128 + 98, 0x20);  // NumberKey is member 1
  ASSERT_EQ(set.open(), 0);
  const int16_t dataNo = static_cast<int16_t>(set.dataNo());
  for (int i = 1; i <= 3; ++i) {
    std::vector<uint8_t> rec = NumbersSet::record(i, "a");
    ASSERT_EQ(ctaddrec(dataNo, rec.data()), 0);
  }
  patchBytes(set.path + ".dat", 64u * 4, {0xFF});  // number 3's record deleted
  std::vector<uint8_t> out(64);
  ASSERT_EQ(ctlastkey(static_cast<int16_t>(dataNo + 2), out.data()), 0);
  EXPECT_EQ(get32le(out.data() + 4), 2u);
  EXPECT_EQ(sysioCod(), -832);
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

// The checker finds what breaks: a key without its record, and a record
// without its key.
TEST_F(TreeOnFiles, CheckerReportsBrokenFiles) {
  NumbersSet set(dir_);
  ASSERT_EQ(set.create(), 0);
  ASSERT_EQ(set.open(), 0);
  for (int i = 1; i <= 5; ++i) {
    std::vector<uint8_t> rec = NumbersSet::record(i, "a");
    ASSERT_EQ(ctaddrec(static_cast<int16_t>(set.dataNo()), rec.data()), 0);
  }
  ASSERT_EQ(set.verify(dir_), Problems{});
  patchBytes(set.path + ".dat", 64u * 3 + 4, {42});  // record of number 2 now says 42
  Problems p = set.verify(dir_);
  ASSERT_FALSE(p.empty());
  std::string all;
  for (const std::string& line : p) all += line + "\n";
  EXPECT_NE(all.find("NumberKey: record 0000-000000c0x has no key"), std::string::npos) << all;
  EXPECT_NE(all.find("NumberKey: a key of record 0000-000000c0x is not that record's key"),
            std::string::npos)
      << all;
}

}  // namespace
}  // namespace testing
}  // namespace isam
}  // namespace tvn
