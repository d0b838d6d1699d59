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
#include "isam/fcb_tree_file.h"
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
  FcbTreeFile* tree = treeFor(keyno, &e);
  std::vector<int> out;
  if (!tree) return out;
  tree->refreshHeader();
  uint64_t pos = tree->fcb()->leftLeaf();
  while (pos) {
    btree::NodeBuffer* b =
        engineCache()->ctgetnod(btree::GetMode::kNormal, pos, tree, &e);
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
  EXPECT_EQ(ctaddrec(dataNo, dup.data()), error::kDuplicateKey);
  EXPECT_EQ(isamCode(), error::kDuplicateKey);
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
  EXPECT_EQ(ctaddrec(dataNo, rec.data()), error::kBadRecordStart);
  rec[0] = 0xFE;
  rec[1] = 0xFE;
  EXPECT_EQ(ctaddrec(dataNo, rec.data()), error::kBadRecordStart);
  EXPECT_EQ(ctaddrec(dataNo, nullptr), error::kNoBuffer);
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
  EXPECT_EQ(e, error::kIndexLockRefused);
  EXPECT_EQ(isamCode(), error::kIndexLockRefused);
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
  EXPECT_EQ(ctaddrec(def.assignedFileNumber, buffer.data()), error::kSegmentOutsideRecord);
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
  patch32(set.path + ".idx", hdr::kPhyrec, 0x3FFFFFFF);  // the host's phyrec
  patch32(set.path + ".idx", hdr::kNumrec, 0x3FFFFFFF);  // and numrec
  std::vector<uint8_t> rec = NumbersSet::record(1, "a");
  EXPECT_EQ(ctaddrec(static_cast<int16_t>(set.dataNo()), rec.data()), error::kCorruptIndex);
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
  EXPECT_EQ(ctlastkey(static_cast<int16_t>(dataNo + 2), out.data()), error::kRecordLacksKey);
  // A record changed under its key is not the index's record either.
  patchBytes(set.path + ".dat", 64u * 4, {'N'});
  patchBytes(set.path + ".dat", 64u * 4 + 4, {9});
  EXPECT_EQ(ctlastkey(static_cast<int16_t>(dataNo + 2), out.data()), error::kRecordLacksKey);
  patchBytes(set.path + ".dat", 64u * 4 + 4, {3});
  EXPECT_EQ(ctlastkey(static_cast<int16_t>(dataNo + 2), out.data()), 0);
  EXPECT_EQ(ctlastkey(dataNo, out.data()), error::kWrongFileKind);  // not an index
}

// With bit 0x20 in the index's extension flags a record that no longer
// holds its key is skipped: the one before it is the answer.
TEST_F(TreeOnFiles, LastKeySkipsStaleRecordsWhenTheIndexAllowsIt) {
  NumbersSet set(dir_);
  ASSERT_EQ(set.create(), 0);
  patch16(set.path + ".idx", kStandardHeaderSize + hdr::kXflags, 0x20);  // NumberKey is member 1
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

// Creates and opens `set` and adds the numbers 1 to `count`, names "n0"
// to "n6" in turn.
void addNumbers(NumbersSet& set, int count) {
  ASSERT_EQ(set.create(), 0);
  ASSERT_EQ(set.open(), 0);
  for (int i = 1; i <= count; ++i) {
    std::vector<uint8_t> rec = NumbersSet::record(i, "n" + std::to_string(i % 7));
    ASSERT_EQ(ctaddrec(static_cast<int16_t>(set.dataNo()), rec.data()), 0);
  }
}

// A finding without the data file's path before it ("Numbers.dat: ..."):
// the engine spells the path in the system's own way.
std::string fromFileName(const std::string& finding) {
  const size_t at = finding.find("Numbers.dat: ");
  return at == std::string::npos ? finding : finding.substr(at);
}

// The indexes of a set are checked in groups, the records read once per
// group: the findings, and their order, are the same whether all indexes
// share one reading or each has its own.
TEST_F(TreeOnFiles, CheckerFindsTheSameWhateverTheIndexesPerReading) {
  NumbersSet set(dir_);
  ASSERT_NO_FATAL_FAILURE(addNumbers(set, 300));
  ASSERT_EQ(set.verify(dir_), Problems{});
  // Number i's record is at 64 (i + 1).
  patchBytes(set.path + ".dat", 64u * 3 + 4, {0x92, 0x10});  // number 2 says 4242
  patchBytes(set.path + ".dat", 64u * 6, {0xFF});             // number 5 deleted, keys kept
  patchBytes(set.path + ".dat", 64u * 8 + 8, {'z'});          // number 7's name changed
  IsamFileDef copy = set.def;
  copy.fileName = set.name.data();
  const auto check = [&](uint64_t keyBytesPerPass) {
    CheckOptions options;
    options.attempts = 1;
    options.keyBytesPerPass = keyBytesPerPass;
    std::vector<std::string> lines;
    for (const Finding& f : checkDatabase(dir_, {&copy}, options).findings) {
      lines.push_back(fromFileName(f.text));
    }
    return lines;
  };
  const Problems together = check(CheckOptions().keyBytesPerPass);
  const Problems apart = check(1);
  EXPECT_EQ(together, apart);
  const std::string dat = "Numbers.dat: ";
  for (const std::string& line :
       {dat + "actcnt 300, active records 299", dat + "1 deleted slots are not on the delete stack",
        dat + "NameKey: record 0000-00000200x has no key",
        dat + "NameKey: a key points to deleted record 0000-00000180x",
        dat + "NameKey: a key of record 0000-00000200x is not that record's key",
        dat + "NameKey: 300 keys for 299 keyed records",
        dat + "NumberKey: record 0000-000000c0x has no key",
        dat + "NumberKey: a key of record 0000-000000c0x is not that record's key",
        dat + "NumberKey: a key points to deleted record 0000-00000180x",
        dat + "NumberKey: 300 keys for 299 keyed records"}) {
    EXPECT_NE(std::find(apart.begin(), apart.end(), line), apart.end()) << line;
  }
}

// Records are read in large pieces; a piece that cannot be read is read
// slot by slot, so that the finding names the first slot that is not there.
TEST_F(TreeOnFiles, CheckerNamesTheFirstRecordThatCannotBeRead) {
  NumbersSet set(dir_);
  ASSERT_NO_FATAL_FAILURE(addNumbers(set, 300));
  ctisamclose();
  {
    std::unique_ptr<platform::File> f;
    ASSERT_EQ(0u, env()->openFile(set.path + ".dat", platform::kAccessReadWrite,
                                  platform::kShareReadWrite, platform::Disposition::kOpenExisting,
                                  &f));
    // Through the last record, number 300's (as a stopped add may leave the
    // file: the only cut the open lets pass).
    ASSERT_EQ(0u, f->truncate(64u * 301 + 10));
  }
  const Problems p = set.verify(dir_);
  ASSERT_FALSE(p.empty());
  const std::string first = "Numbers.dat: record at 0000-00004b40x cannot be read (";
  EXPECT_EQ(fromFileName(p.back()).rfind(first, 0), 0u) << p.back();
}

}  // namespace
}  // namespace testing
}  // namespace isam
}  // namespace tvn
