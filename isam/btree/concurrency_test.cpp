// Several processes add records with distinct keys to the same file set at
// the same time, in shared mode as the program opens the TALVORN files.
// Afterwards every record is found by every index and the checker is
// clean: the B-link protocol (lock-free descents, moving right, lock
// coupling, the split write order) at work between processes.
//
// The test binary doubles as the adding process: started with
// TVN_BTREE_CHILD=DIR|INDEX|PROCESSES|COUNT and a filter naming
// ConcurrencyChild.AddNumbers, that test adds the numbers
// j * PROCESSES + INDEX + 1 for j = 0 .. COUNT - 1, so that the processes'
// keys interleave in the same leaves. (The same with the TALVORN Patient
// set: schema/file_defs_engine_test.cpp.)
//
// Scans by key run while such a process adds: every key present before the
// scan is returned once and in order, whatever splits happen meanwhile.

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "isam/btree/db_test_util.h"

namespace tvn {
namespace isam {
namespace testing {
namespace {

// Adds into a small file set with 512-byte nodes (about 60 keys a
// node), so that non-leaf nodes and the root split while other processes
// descend and insert: parents are found by MOVRGT or a rebuilt path.
TEST(ConcurrencyChild, AddNumbers) {
  std::string job;
  if (!env()->getEnv(kChildVariable, &job)) GTEST_SKIP() << "runs only as a child process";
  std::vector<std::string> f = splitBars(job);
  ASSERT_EQ(f.size(), 4u);
  const int index = std::atoi(f[1].c_str());
  const int processes = std::atoi(f[2].c_str());
  const int count = std::atoi(f[3].c_str());
  ASSERT_EQ(ctinstreg(0, 3), 0);
  ASSERT_EQ(ctisaminit(50, 500, 64), 0);
  NumbersSet set(f[0]);
  ASSERT_EQ(set.open(), 0);
  for (int j = 0; j < count; ++j) {
    const int n = j * processes + index + 1;
    std::vector<uint8_t> rec = NumbersSet::record(n, "k" + std::to_string(n % 7));
    ASSERT_EQ(ctaddrec(static_cast<int16_t>(set.dataNo()), rec.data()), 0) << j;
  }
  EXPECT_EQ(ctisamclose(), 0);
  EXPECT_EQ(ctinstunreg(), 0);
}

class ConcurrentAdds : public EngineTest {
 protected:
  ConcurrentAdds() { initEngine_ = false; }
};

TEST_F(ConcurrentAdds, SmallNodesSplitAtEveryLevel) {
  NumbersSet set(dir_);
  ASSERT_EQ(set.create(512), 0);
  const int processes = 4;
  const int count = 1500;
  runChildren("ConcurrencyChild.AddNumbers", dir_, processes, count);
  EXPECT_EQ(set.verify(dir_), std::vector<std::string>{});
  ASSERT_EQ(ctinstreg(0, 3), 0);
  ASSERT_EQ(ctisaminit(50, 500, 64), 0);
  ASSERT_EQ(set.open(), 0);
  EXPECT_EQ(fcbFor(set.dataNo())->actcnt(), static_cast<uint64_t>(processes * count));
  std::vector<uint8_t> rec(64);
  ASSERT_EQ(ctlastkey(static_cast<int16_t>(set.dataNo() + 2), rec.data()), 0);
  EXPECT_EQ(get32le(rec.data() + 4), static_cast<uint32_t>(processes * count));
}

// One scan of an index, forwards (ctfirstkey, ctnextkey) or backwards
// (ctlastkey, ctprevkey): the numbers of the records read, in key order.
// Every key must come after the one before it in that direction.
std::vector<int32_t> scan(int16_t keyno, int keyLength, bool forwards) {
  std::vector<int32_t> numbers;
  std::vector<uint8_t> rec(64), key(keyLength), previous;
  ErrorNumber e = forwards ? ctfirstkey(keyno, rec.data(), key.data())
                           : ctlastkey(keyno, rec.data(), key.data());
  while (e == 0) {
    if (!previous.empty()) {
      const int order = std::memcmp(previous.data(), key.data(), keyLength);
      EXPECT_TRUE(forwards ? order < 0 : order > 0) << "out of order after " << numbers.back();
    }
    previous = key;
    numbers.push_back(static_cast<int32_t>(get32le(rec.data() + 4)));
    e = forwards ? ctnextkey(keyno, rec.data(), key.data())
                 : ctprevkey(keyno, rec.data(), key.data());
  }
  EXPECT_EQ(e, error::kNoKey);
  return numbers;
}

TEST_F(ConcurrentAdds, ScansReturnEveryEarlierKeyOnceInOrder) {
  // A read of a record beyond the data file's known end re-reads its header
  // under the header lock, which the adding process holds at times: wait
  // for it as the engine does outside tests.
  engineSettings().lockRetries = EngineSettings().lockRetries;
  NumbersSet set(dir_);
  ASSERT_EQ(set.create(512), 0);
  ASSERT_EQ(ctinstreg(0, 3), 0);
  ASSERT_EQ(ctisaminit(50, 500, 64), 0);
  ASSERT_EQ(set.open(), 0);
  const int before = 1000, added = 2000;
  for (int n = 2; n <= 2 * before; n += 2) {
    std::vector<uint8_t> rec = NumbersSet::record(n, "k" + std::to_string(n % 7));
    ASSERT_EQ(ctaddrec(static_cast<int16_t>(set.dataNo()), rec.data()), 0);
  }
  ASSERT_EQ(ctisamclose(), 0);

  // The other process adds the odd numbers 1 ... 3999 between them.
  std::unique_ptr<platform::Process> child;
  ASSERT_EQ(env()->startProcess({env()->executablePath(),
                                 "--gtest_filter=ConcurrencyChild.AddNumbers"},
                                {std::string(kChildVariable) + "=" + dir_ + "|0|2|" +
                                 std::to_string(added)},
                                &child),
            0u);
  ASSERT_EQ(ctisaminit(50, 500, 64), 0);
  ASSERT_EQ(set.open(), 0);
  const int16_t nameKey = static_cast<int16_t>(set.dataNo() + 1);
  const int16_t numberKey = static_cast<int16_t>(set.dataNo() + 2);
  bool sawPartial = false;
  for (int round = 0; round < 4000; ++round) {
    const bool forwards = round % 2 == 0;
    const int16_t keyno = round % 4 < 2 ? numberKey : nameKey;
    std::vector<int32_t> numbers = scan(keyno, keyno == numberKey ? 4 : 12, forwards);
    std::map<int32_t, int> seen;
    for (int32_t n : numbers) ++seen[n];
    for (int n = 2; n <= 2 * before; n += 2) {
      ASSERT_EQ(seen[n], 1) << "key " << n << " in scan " << round;
    }
    for (const auto& s : seen) ASSERT_EQ(s.second, 1) << "key " << s.first << " twice";
    const size_t all = before + added;
    if (numbers.size() > static_cast<size_t>(before) && numbers.size() < all) sawPartial = true;
    if (numbers.size() == all && round % 4 == 3) break;
  }
  uint32_t code = 99;
  ASSERT_EQ(child->wait(&code), 0u);
  EXPECT_EQ(code, 0u);
  // The scans ran while the other process was adding.
  EXPECT_TRUE(sawPartial);
  EXPECT_EQ(scan(numberKey, 4, true).size(), static_cast<size_t>(before + added));
}

}  // namespace
}  // namespace testing
}  // namespace isam
}  // namespace tvn
