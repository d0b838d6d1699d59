// The fault-injecting Env: the Nth write, flush or lock failing (or every one
// from the Nth on), a torn write, and a power cut that puts every file back
// to what was last flushed, over a MemEnv and over real files.

#include "tests/support/fault_env_test_util.h"

#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/mem_env_test_util.h"

namespace tvn {
namespace support {
namespace {

namespace pf = platform;

// Where a case's files live: in a MemEnv's memory or in a scratch folder.
class Place {
 public:
  explicit Place(bool onDisk) {
    if (!onDisk) {
      env_ = &memory_;
      dir_ = "T:\\tmp";
      return;
    }
    env_ = Env::Default();
    const char* tmp = std::getenv("TVN_TEST_TMP");
    std::string base = tmp != nullptr ? tmp : ".";
    sep_ = base.find('\\') != std::string::npos ? '\\' : '/';
    dir_ = base + sep_ + "fault_env";
    env_->createDirectory(dir_);
    std::vector<std::string> names;
    env_->listDirectory(dir_, &names);
    for (const std::string& n : names) env_->deleteFile(dir_ + sep_ + n);
  }
  Env* env() const { return env_; }
  std::string path(const std::string& name) const { return dir_ + sep_ + name; }
  std::string content(const std::string& name) const {
    std::string out;
    if (!pf::readWholeFile(env_, path(name), &out)) return "<unreadable>";
    return out;
  }

 private:
  MemEnv memory_;
  Env* env_ = nullptr;
  std::string dir_;
  char sep_ = '\\';
};

std::unique_ptr<File> open(Env* env, const std::string& path, Disposition how) {
  std::unique_ptr<File> file;
  EXPECT_EQ(pf::kOk, env->openFile(path, pf::kAccessReadWrite, pf::kShareReadWrite, how, &file))
      << path;
  return file;
}

OsError put(File* file, uint64_t at, const std::string& text, uint32_t* done = nullptr) {
  uint32_t ignored = 0;
  return file->writeAt(at, text.data(), static_cast<uint32_t>(text.size()),
                       done != nullptr ? done : &ignored);
}

class PowerCut : public ::testing::TestWithParam<bool> {};

TEST_P(PowerCut, EveryFileComesBackAsLastFlushed) {
  Place place(GetParam());
  ASSERT_EQ(pf::kOk, pf::writeWholeFile(place.env(), place.path("old.dat"), "BASE"));
  FaultEnv faults(place.env());

  // A file that was there before: its content then counts as flushed.
  std::unique_ptr<File> old = open(&faults, place.path("old.dat"), Disposition::kOpenExisting);
  ASSERT_EQ(pf::kOk, put(old.get(), 0, "XY"));
  ASSERT_EQ(pf::kOk, old->flush());
  ASSERT_EQ(pf::kOk, put(old.get(), 2, "ZZZZZZ"));  // past the end: never flushed
  std::unique_ptr<File> second = open(&faults, place.path("old.dat"), Disposition::kOpenExisting);
  ASSERT_EQ(pf::kOk, second->truncate(1));  // through another handle: not flushed either

  // A file made here and never flushed comes back empty.
  std::unique_ptr<File> fresh = open(&faults, place.path("new.dat"), Disposition::kCreateNew);
  ASSERT_EQ(pf::kOk, put(fresh.get(), 0, "abc"));

  // What was flushed follows a rename, and so do later writes of the handle.
  std::unique_ptr<File> moving = open(&faults, place.path("a.idx"), Disposition::kCreateNew);
  ASSERT_EQ(pf::kOk, put(moving.get(), 0, "r1"));
  ASSERT_EQ(pf::kOk, moving->flush());
  ASSERT_EQ(pf::kOk, moving->close());
  ASSERT_EQ(pf::kOk, faults.renameFile(place.path("a.idx"), place.path("b.idx")));
  moving = open(&faults, place.path("b.idx"), Disposition::kOpenExisting);
  ASSERT_EQ(pf::kOk, put(moving.get(), 2, "r2"));
  ASSERT_EQ(pf::kOk, moving->flush());
  ASSERT_EQ(pf::kOk, put(moving.get(), 4, "r3"));

  EXPECT_EQ("X", place.content("old.dat"));
  ASSERT_EQ(pf::kOk, faults.powerCut());
  EXPECT_EQ("XYSE", place.content("old.dat"));
  EXPECT_EQ("", place.content("new.dat"));
  EXPECT_EQ("r1r2", place.content("b.idx"));
  EXPECT_FALSE(place.env()->pathExists(place.path("a.idx")));

  // The handles of before are gone; a new open sees the restored file.
  char buffer[8];
  uint32_t done = 7;
  EXPECT_EQ(pf::kErrNotReady, old->readAt(0, buffer, sizeof buffer, &done));
  EXPECT_EQ(0u, done);
  EXPECT_EQ(pf::kErrNotReady, put(fresh.get(), 0, "x"));
  EXPECT_EQ(pf::kErrNotReady, moving->flush());
  EXPECT_EQ(pf::kOk, old->close());
  std::unique_ptr<File> again = open(&faults, place.path("old.dat"), Disposition::kOpenExisting);
  ASSERT_EQ(pf::kOk, again->readAt(0, buffer, sizeof buffer, &done));
  EXPECT_EQ("XYSE", std::string(buffer, done));
}

// The machine stops at the third write: that write and every later call
// answer 21, so the flush after it keeps nothing, and the power cut then
// leaves what was flushed before.
TEST_P(PowerCut, DarkAtTheNthWriteStopsEverythingAfterIt) {
  Place place(GetParam());
  FaultEnv faults(place.env());
  faults.darkAt(3);
  std::unique_ptr<File> f = open(&faults, place.path("d.dat"), Disposition::kCreateNew);
  ASSERT_EQ(pf::kOk, put(f.get(), 0, "aa"));
  ASSERT_EQ(pf::kOk, f->flush());
  ASSERT_EQ(pf::kOk, put(f.get(), 2, "bb"));
  EXPECT_FALSE(faults.dark());
  EXPECT_EQ(pf::kErrNotReady, put(f.get(), 4, "cc"));
  EXPECT_TRUE(faults.dark());
  EXPECT_EQ(pf::kErrNotReady, f->flush());
  char buffer[4];
  uint32_t done = 0;
  EXPECT_EQ(pf::kErrNotReady, f->readAt(0, buffer, sizeof buffer, &done));
  std::unique_ptr<File> other;
  EXPECT_EQ(pf::kErrNotReady, faults.openFile(place.path("e.dat"), pf::kAccessReadWrite,
                                              pf::kShareNone, Disposition::kCreateNew, &other));
  EXPECT_EQ(pf::kErrNotReady, faults.deleteFile(place.path("d.dat")));
  ASSERT_EQ(pf::kOk, faults.powerCut());
  EXPECT_EQ("aa", place.content("d.dat"));
  faults.clearFaults();
  EXPECT_FALSE(faults.dark());
}

INSTANTIATE_TEST_SUITE_P(Targets, PowerCut, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "Disk" : "Memory";
                         });

// Four writes of four bytes, one after the other.
TEST(FaultEnvTest, WriteFaults) {
  struct Case {
    const char* name;
    std::function<void(FaultEnv*)> arm;
    std::vector<OsError> results;
    std::vector<uint32_t> done;
    std::string content;
  } cases[] = {
      {"none", [](FaultEnv*) {}, {0, 0, 0, 0}, {4, 4, 4, 4}, "aaaabbbbccccdddd"},
      {"second fails", [](FaultEnv* f) { f->failWrite(2); }, {0, 112, 0, 0}, {4, 0, 4, 4},
       std::string("aaaa\0\0\0\0ccccdddd", 16)},
      {"second and later fail", [](FaultEnv* f) { f->failWrite(2, true); },
       {0, 112, 112, 112}, {4, 0, 0, 0}, "aaaa"},
      {"other error", [](FaultEnv* f) { f->failWrite(4, false, pf::kErrAccessDenied); },
       {0, 0, 0, 5}, {4, 4, 4, 0}, "aaaabbbbcccc"},
      {"third torn", [](FaultEnv* f) { f->tearWrite(3, 1); }, {0, 0, 29, 0}, {4, 4, 1, 4},
       std::string("aaaabbbbc\0\0\0dddd", 16)},
      {"third torn at a page of 10", [](FaultEnv* f) { f->tearWriteAtPage(3, 10); },
       {0, 0, 29, 0}, {4, 4, 2, 4}, std::string("aaaabbbbcc\0\0dddd", 16)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemEnv memory;
    FaultEnv faults(&memory);
    c.arm(&faults);
    std::unique_ptr<File> file = open(&faults, "T:\\tmp\\w.dat", Disposition::kCreateNew);
    std::vector<OsError> results;
    std::vector<uint32_t> done;
    for (int i = 0; i < 4; ++i) {
      uint32_t d = 99;
      results.push_back(put(file.get(), 4u * i, std::string(4, static_cast<char>('a' + i)), &d));
      done.push_back(d);
    }
    EXPECT_EQ(c.results, results);
    EXPECT_EQ(c.done, done);
    EXPECT_EQ(c.content, memory.content("T:\\tmp\\w.dat"));
    EXPECT_EQ(4u, faults.writes());
  }
}

// Write, flush, write, flush, write, power cut: a failed flush makes nothing
// durable.
TEST(FaultEnvTest, FailedFlushesKeepNothing) {
  struct Case {
    const char* name;
    std::function<void(FaultEnv*)> arm;
    std::vector<OsError> flushes;
    std::string afterPowerCut;
  } cases[] = {
      {"none", [](FaultEnv*) {}, {0, 0}, "AB"},
      {"second fails", [](FaultEnv* f) { f->failFlush(2); }, {0, 29}, "A"},
      {"every one fails", [](FaultEnv* f) { f->failFlush(1, true); }, {29, 29}, ""},
      {"first fails", [](FaultEnv* f) { f->failFlush(1, false, pf::kErrDiskFull); }, {112, 0},
       "AB"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemEnv memory;
    FaultEnv faults(&memory);
    c.arm(&faults);
    std::unique_ptr<File> file = open(&faults, "T:\\tmp\\f.dat", Disposition::kCreateNew);
    std::vector<OsError> flushes;
    ASSERT_EQ(pf::kOk, put(file.get(), 0, "A"));
    flushes.push_back(file->flush());
    ASSERT_EQ(pf::kOk, put(file.get(), 1, "B"));
    flushes.push_back(file->flush());
    ASSERT_EQ(pf::kOk, put(file.get(), 2, "C"));
    EXPECT_EQ(c.flushes, flushes);
    EXPECT_EQ("ABC", memory.content("T:\\tmp\\f.dat"));
    ASSERT_EQ(pf::kOk, faults.powerCut());
    EXPECT_EQ(c.afterPowerCut, memory.content("T:\\tmp\\f.dat"));
  }
}

// A refused lock is not taken: another handle still gets that byte.
TEST(FaultEnvTest, RefusedLocksAreNotTaken) {
  Place place(true);
  FaultEnv faults(place.env());
  faults.failLock(2, true);
  std::unique_ptr<File> file = open(&faults, place.path("l.dat"), Disposition::kCreateNew);
  const auto exclusive = pf::LockKind::kExclusive;
  const auto atOnce = pf::LockWait::kFailAtOnce;
  EXPECT_EQ(pf::kOk, file->lock(10, 1, exclusive, atOnce));
  EXPECT_EQ(pf::kErrLockViolation, file->lock(20, 1, exclusive, atOnce));
  EXPECT_EQ(pf::kErrLockViolation, file->lock(30, 1, exclusive, atOnce));
  EXPECT_EQ(3u, faults.locks());
  std::unique_ptr<File> other = open(place.env(), place.path("l.dat"),
                                     Disposition::kOpenExisting);
  EXPECT_EQ(pf::kErrLockViolation, other->lock(10, 1, exclusive, atOnce));
  EXPECT_EQ(pf::kOk, other->lock(20, 1, exclusive, atOnce));
  EXPECT_EQ(pf::kOk, other->lock(30, 1, exclusive, atOnce));
  faults.clearFaults();
  EXPECT_EQ(pf::kOk, file->lock(40, 1, exclusive, atOnce));
  EXPECT_EQ(pf::kOk, file->unlock(10, 1));
}

// The nth size query fails, and with fromThenOn every later one; the file
// itself is untouched, so clearing the rule gives its size again.
TEST(FaultEnvTest, FailedSizeQueries) {
  MemEnv memory;
  FaultEnv faults(&memory);
  faults.failSize(2, true);
  std::unique_ptr<File> file = open(&faults, "T:\\tmp\\z.dat", Disposition::kCreateNew);
  ASSERT_EQ(pf::kOk, put(file.get(), 0, "abc"));
  uint64_t size = 0;
  EXPECT_EQ(pf::kOk, file->size(&size));
  EXPECT_EQ(3u, size);
  EXPECT_EQ(pf::kErrInvalidHandle, file->size(&size));
  EXPECT_EQ(pf::kErrInvalidHandle, file->size(&size));
  EXPECT_EQ(3u, faults.sizes());
  faults.clearFaults();
  size = 0;
  EXPECT_EQ(pf::kOk, file->size(&size));
  EXPECT_EQ(3u, size);
}

// Only the files the filter accepts are counted and faulted.
TEST(FaultEnvTest, FilterChoosesTheFiles) {
  MemEnv memory;
  FaultEnv faults(&memory);
  faults.setFileFilter([](const std::string& path) {
    return path.size() > 4 && path.compare(path.size() - 4, 4, ".idx") == 0;
  });
  faults.failWrite(1, true);
  std::unique_ptr<File> data = open(&faults, "T:\\tmp\\s.dat", Disposition::kCreateNew);
  std::unique_ptr<File> index = open(&faults, "T:\\tmp\\s.idx", Disposition::kCreateNew);
  EXPECT_EQ(pf::kOk, put(data.get(), 0, "d"));
  EXPECT_EQ(pf::kErrDiskFull, put(index.get(), 0, "i"));
  EXPECT_EQ(pf::kOk, put(data.get(), 1, "d"));
  EXPECT_EQ(1u, faults.writes());
  EXPECT_EQ("dd", memory.content("T:\\tmp\\s.dat"));
  EXPECT_EQ("", memory.content("T:\\tmp\\s.idx"));
}

}  // namespace
}  // namespace support
}  // namespace tvn
