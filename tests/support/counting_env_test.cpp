// The benchmarks' counting Env: every call booked to its kind of file and
// every lock to its class by the engine's lock offsets.

#include "tests/support/counting_env_test_util.h"

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/mem_env_test_util.h"

namespace tvn {
namespace support {
namespace {

namespace pf = platform;

// The constant in counting_env.cpp is local to that file, so the test has its own; the two must be
// equal or the boundary cases below shift.
constexpr uint64_t kLockBase = 0x7FFFFFFFFFF7FFFFull;  // isam/file_io.h

// The cases sit on both sides of each boundary: kLockBase - 2^40 is still a record lock and one
// byte lower is a range lock, while in an index file 127 and 128 part header from node locks.
TEST(CountingEnvTest, LockClassesByFileKindAndOffset) {
  struct Case {
    FileKind kind;
    uint64_t offset;
    uint64_t length;
    LockClass expected;
  } cases[] = {
      {kDataFile, kLockBase, 1, kHeaderLock},
      {kDataFile, kLockBase - 1, 1, kRecordLock},
      {kDataFile, kLockBase - (uint64_t{1} << 40), 1, kRecordLock},
      {kDataFile, kLockBase - (uint64_t{1} << 40) - 1, 1, kRangeLock},
      {kDataFile, 4096, 512, kRangeLock},
      {kDataFile, kLockBase - 5, 2, kRangeLock},  // not one byte
      {kIndexFile, kLockBase, 1, kHeaderLock},
      {kIndexFile, kLockBase - 127, 1, kHeaderLock},
      {kIndexFile, kLockBase - 128, 1, kNodeLock},
      {kIndexFile, 0, 8192, kRangeLock},
      {kOtherFile, kLockBase, 1, kRangeLock},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.expected, lockClassOf(c.kind, c.offset, c.length))
        << c.kind << " " << c.offset << " " << c.length;
  }
  // The upper-case extension checks that case is ignored.
  EXPECT_EQ(kDataFile, fileKindOf("D:\\db\\Patient.DAT"));
  EXPECT_EQ(kIndexFile, fileKindOf("/srv/db/Patient.idx"));
  EXPECT_EQ(kOtherFile, fileKindOf("T:\\tmp\\tvn1a2b.tmp"));
}

// Makes a known number of calls on two files and one path, then checks both the single counters
// and the totals, so a call booked twice or in the wrong place shows up.
TEST(CountingEnvTest, CallsAreBookedToTheirFile) {
  MemEnv memory;
  CountingEnv counting(&memory);
  std::unique_ptr<pf::File> data;
  std::unique_ptr<pf::File> index;
  ASSERT_EQ(pf::kOk, counting.openFile("T:\\tmp\\P.dat", pf::kAccessReadWrite,
                                       pf::kShareReadWrite, pf::Disposition::kCreateNew, &data));
  ASSERT_EQ(pf::kOk, counting.openFile("T:\\tmp\\P.idx", pf::kAccessReadWrite,
                                       pf::kShareReadWrite, pf::Disposition::kCreateNew, &index));
  uint32_t done = 0;
  char byte = 'x';
  ASSERT_EQ(pf::kOk, data->writeAt(0, &byte, 1, &done));
  ASSERT_EQ(pf::kOk, data->readAt(0, &byte, 1, &done));
  // Value 3 in a data file is not 0, so this is a record lock.
  ASSERT_EQ(pf::kOk, data->lock(kLockBase - 3, 1, pf::LockKind::kExclusive,
                                pf::LockWait::kFailAtOnce));
  ASSERT_EQ(pf::kOk, data->unlock(kLockBase - 3, 1));
  // Value 200 is at least 128, so this is a node lock.
  ASSERT_EQ(pf::kOk, index->lock(kLockBase - 200, 1, pf::LockKind::kShared,
                                 pf::LockWait::kFailAtOnce));
  ASSERT_EQ(pf::kOk, index->flush());
  ASSERT_EQ(pf::kOk, data->close());
  EXPECT_TRUE(counting.pathExists("T:\\tmp\\P.dat"));

  // A reference to the live counters, not a snapshot.
  const Counts& c = counting.counts;
  const FileCounts& d = c.file[kDataFile];
  const FileCounts& i = c.file[kIndexFile];
  EXPECT_EQ(1u, d.opens);
  EXPECT_EQ(1u, d.writes);
  EXPECT_EQ(1u, d.reads);
  EXPECT_EQ(1u, d.locks[kRecordLock]);
  EXPECT_EQ(1u, d.unlocks[kRecordLock]);
  EXPECT_EQ(1u, d.closes);
  // Open, write, read, lock, unlock and close.
  EXPECT_EQ(6u, d.total());
  EXPECT_EQ(1u, i.locks[kNodeLock]);
  EXPECT_EQ(1u, i.flushes);
  // Open, lock and flush; the index file is neither unlocked nor closed before this point.
  EXPECT_EQ(3u, i.total());
  EXPECT_EQ(0u, c.file[kOtherFile].total());
  EXPECT_EQ(1u, c.lookups);
  // Six calls on the data file, three on the index file and one path look-up.
  EXPECT_EQ(10u, c.total());
  // Must be a copy: through the reference c both sides of the subtraction would move together and
  // give 0.
  Counts before = c;
  ASSERT_EQ(pf::kOk, index->flush());
  EXPECT_EQ(1u, (counting.counts - before).file[kIndexFile].flushes);
  // A total of 1 shows that the flush moved no other counter.
  EXPECT_EQ(1u, (counting.counts - before).total());
}

}  // namespace
}  // namespace support
}  // namespace tvn
