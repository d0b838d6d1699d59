// Several processes add records with distinct keys to the same file set at
// the same time, in shared mode as the program opens the TALVORN files.
// Afterwards every record is found by every index and the checker is
// clean: the B-link protocol (lock-free descents, moving right, lock
// coupling, the split write order) at work between processes.
//
// The test binary doubles as the adding process: started with
// TVN_BTREE_CHILD=DIR|INDEX|PROCESSES|COUNT and a filter naming
// ConcurrencyChild.AddPatients (or AddNumbers), that test adds the patients
// (or numbers) j * PROCESSES + INDEX + 1 for j = 0 .. COUNT - 1, so that the
// processes' keys interleave in the same leaves.

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "isam/btree/db_test_util.h"

namespace tvn {
namespace isam {
namespace testing {
namespace {

constexpr const char* kChildVariable = "TVN_BTREE_CHILD";

std::vector<std::string> splitBars(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t bar = s.find('|', start);
    out.push_back(s.substr(start, bar == std::string::npos ? std::string::npos : bar - start));
    if (bar == std::string::npos) return out;
    start = bar + 1;
  }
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

// The same into a small file set with 512-byte nodes (about 60 keys a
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

// Starts the children and waits for them; false when one failed.
void runChildren(const std::string& test, const std::string& dir, int processes, int count) {
  std::vector<std::unique_ptr<platform::Process>> children;
  for (int i = 0; i < processes; ++i) {
    std::unique_ptr<platform::Process> p;
    std::string job = dir + "|" + std::to_string(i) + "|" + std::to_string(processes) + "|" +
                       std::to_string(count);
    ASSERT_EQ(env()->startProcess({env()->executablePath(), "--gtest_filter=" + test},
                                  {std::string(kChildVariable) + "=" + job}, &p),
              0u);
    children.push_back(std::move(p));
  }
  for (auto& p : children) {
    uint32_t code = 99;
    ASSERT_EQ(p->wait(&code), 0u);
    EXPECT_EQ(code, 0u);
  }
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

}  // namespace
}  // namespace testing
}  // namespace isam
}  // namespace tvn
