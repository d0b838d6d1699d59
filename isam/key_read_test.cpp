// Records read by key, checked against a reference: every read mode on a
// unique index (signed numbers) and on one with duplicates (upper-cased
// names), uncompressed and compressed, on trees of several levels, empty
// indexes, the ends and targets between and beyond the keys; search
// targets from field values; records that no longer hold their keys.

#include <gtest/gtest.h>

#include <cstring>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "isam/btree/db_test_util.h"
#include "isam/fcb.h"
#include "isam/header_layout.h"

namespace tvn {
namespace isam {
namespace testing {
namespace {

constexpr int kRecords = 700;

// Record j: number 3 * (j - 350) (gaps for targets between keys, negatives
// for the signed order), name one of 23, in either letter case.
int32_t numberOf(int j) { return 3 * (j - 350); }
std::string nameOf(int j) {
  std::string n = "n" + std::to_string((j * 7) % 23);
  if (j % 2) n[0] = 'N';
  return n;
}
std::string upper(std::string s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return s;
}

class KeyReadTest : public EngineTest, public ::testing::WithParamInterface<int> {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    set_.reset(new NumbersSet(dir_, 3, GetParam()));
    ASSERT_EQ(set_->create(512), 0);
  }
  // Adds the records, then opens the set again (an add keeps its record
  // locks until the file closes; the reads must take none of their own).
  void fill() {
    ASSERT_EQ(set_->open(), 0);
    for (int j = 0; j < kRecords; ++j) {
      std::vector<uint8_t> rec = NumbersSet::record(numberOf(j), nameOf(j));
      ASSERT_EQ(ctaddrec(dataNo(), rec.data()), 0) << j;
      names_.emplace(upper(nameOf(j)), numberOf(j));
      numbers_.emplace(numberOf(j), j);
    }
    ASSERT_EQ(ctisamclose(), 0);
    ASSERT_EQ(ctisaminit(50, 500, 64), 0);
    ASSERT_EQ(set_->open(), 0);
  }
  int16_t dataNo() const { return static_cast<int16_t>(set_->dataNo()); }
  int16_t nameKey() const { return static_cast<int16_t>(set_->dataNo() + 1); }
  int16_t numberKey() const { return static_cast<int16_t>(set_->dataNo() + 2); }

  std::vector<uint8_t> numberTarget(int32_t n) {
    std::vector<uint8_t> fields = NumbersSet::record(n, ""), target(4);
    EXPECT_EQ(cttargetkey(numberKey(), fields.data(), 1, -1, target.data(), nullptr), 0);
    return target;
  }
  std::vector<uint8_t> nameTarget(const std::string& name) {
    std::vector<uint8_t> fields = NumbersSet::record(0, name), target(12);
    EXPECT_EQ(cttargetkey(nameKey(), fields.data(), 1, -1, target.data(), nullptr), 0);
    return target;
  }
  // The number of the record read, or -1000000 - the error.
  int32_t read(ErrorNumber e, const std::vector<uint8_t>& rec) {
    return e ? -1000000 - e : static_cast<int32_t>(get32le(rec.data() + 4));
  }
  int32_t readWith(ErrorNumber (*call)(int16_t, const void*, void*, void*), int16_t keyno,
                   const std::vector<uint8_t>& target) {
    std::vector<uint8_t> rec(64);
    return read(call(keyno, target.data(), rec.data(), nullptr), rec);
  }
  int32_t step(ErrorNumber (*call)(int16_t, void*, void*), int16_t keyno) {
    std::vector<uint8_t> rec(64);
    return read(call(keyno, rec.data(), nullptr), rec);
  }
  void expectNoLocks() {
    FCB* data = fcbFor(dataNo());
    FCB* index = fcbFor(nameKey());
    ASSERT_TRUE(data && index);
    EXPECT_EQ(data->lockCount, 0);
    EXPECT_EQ(index->host->lockCount, 0);
    EXPECT_FALSE(index->spaceLocked || index->treeLocked);
  }

  std::unique_ptr<NumbersSet> set_;
  std::multimap<std::string, int32_t> names_;  // equal names in record order
  std::map<int32_t, int> numbers_;
};

const int32_t kNone = -1000000 - error::kNoKey;

TEST_P(KeyReadTest, EmptyIndexesHaveNoKey) {
  ASSERT_EQ(set_->open(), 0);
  for (int16_t keyno : {nameKey(), numberKey()}) {
    std::vector<uint8_t> target(12, 0);
    EXPECT_EQ(step(ctfirstkey, keyno), kNone);
    EXPECT_EQ(step(ctlastkey, keyno), kNone);
    EXPECT_EQ(step(ctnextkey, keyno), kNone);
    EXPECT_EQ(step(ctprevkey, keyno), kNone);
    for (auto call : {ctequalkey, ctgreaterkey, ctgreatereqkey, ctlesskey, ctlesseqkey}) {
      EXPECT_EQ(readWith(call, keyno, target), kNone);
    }
  }
  expectNoLocks();
}

TEST_P(KeyReadTest, UniqueIndexAgainstReference) {
  fill();
  const std::map<int32_t, int>& ref = numbers_;
  auto number = [&](std::map<int32_t, int>::const_iterator it) {
    return it == ref.end() ? kNone : it->first;
  };
  auto before = [&](std::map<int32_t, int>::const_iterator it) {
    return it == ref.begin() ? kNone : std::prev(it)->first;
  };
  for (int32_t t = numberOf(0) - 4; t <= numberOf(kRecords - 1) + 4; ++t) {
    const std::vector<uint8_t> target = numberTarget(t);
    SCOPED_TRACE(t);
    EXPECT_EQ(readWith(ctequalkey, numberKey(), target), ref.count(t) ? t : kNone);
    EXPECT_EQ(readWith(ctgreatereqkey, numberKey(), target), number(ref.lower_bound(t)));
    EXPECT_EQ(readWith(ctgreaterkey, numberKey(), target), number(ref.upper_bound(t)));
    EXPECT_EQ(readWith(ctlesskey, numberKey(), target), before(ref.lower_bound(t)));
    EXPECT_EQ(readWith(ctlesseqkey, numberKey(), target), before(ref.upper_bound(t)));
  }
  // A comparing read leaves the current key where ctnextkey goes on.
  ASSERT_EQ(readWith(ctgreaterkey, numberKey(), numberTarget(1)), 3);
  // An equal read that finds nothing does not move it.
  EXPECT_EQ(readWith(ctequalkey, numberKey(), numberTarget(100)), kNone);
  EXPECT_EQ(step(ctnextkey, numberKey()), 6);
  EXPECT_EQ(step(ctprevkey, numberKey()), 3);
  EXPECT_EQ(step(ctprevkey, numberKey()), 0);
  expectNoLocks();
}

TEST_P(KeyReadTest, DuplicateIndexAgainstReference) {
  fill();
  const std::multimap<std::string, int32_t>& ref = names_;
  using It = std::multimap<std::string, int32_t>::const_iterator;
  auto number = [&](It it) { return it == ref.end() ? kNone : it->second; };
  auto before = [&](It it) { return it == ref.begin() ? kNone : std::prev(it)->second; };
  // Every name in both cases, names between them and beyond both ends.
  std::vector<std::string> targets = {"", "A", "N", "n0", "N1", "n10", "n10a", "N22",
                                      "N23", "n3", "n9", "n99", "Z"};
  for (int i = 0; i < 23; ++i) targets.push_back("n" + std::to_string(i));
  for (const std::string& t : targets) {
    const std::string u = upper(t);
    const std::vector<uint8_t> target = nameTarget(t);
    SCOPED_TRACE(t);
    EXPECT_EQ(readWith(ctequalkey, nameKey(), target), ref.count(u) ? number(ref.find(u)) : kNone);
    EXPECT_EQ(readWith(ctgreatereqkey, nameKey(), target), number(ref.lower_bound(u)));
    EXPECT_EQ(readWith(ctgreaterkey, nameKey(), target), number(ref.upper_bound(u)));
    EXPECT_EQ(readWith(ctlesskey, nameKey(), target), before(ref.lower_bound(u)));
    EXPECT_EQ(readWith(ctlesseqkey, nameKey(), target), before(ref.upper_bound(u)));
  }
  // Every record of one name, in record order, then the next name.
  ASSERT_EQ(readWith(ctequalkey, nameKey(), nameTarget("N7")), number(ref.find("N7")));
  It it = ref.find("N7");
  for (++it; it != ref.end() && it->first == "N7"; ++it) {
    EXPECT_EQ(step(ctnextkey, nameKey()), it->second);
  }
  EXPECT_EQ(readWith(ctequalkey, nameKey(), nameTarget("N7a")), kNone);
  EXPECT_EQ(step(ctnextkey, nameKey()), number(ref.lower_bound("N8")));
  EXPECT_EQ(step(ctprevkey, nameKey()), number(std::prev(ref.lower_bound("N8"))));
  expectNoLocks();
}

TEST_P(KeyReadTest, ScansBothWaysAndStopsAtTheEnds) {
  fill();
  for (int16_t keyno : {nameKey(), numberKey()}) {
    std::vector<int32_t> want;
    if (keyno == nameKey()) {
      for (const auto& e : names_) want.push_back(e.second);
    } else {
      for (const auto& e : numbers_) want.push_back(e.first);
    }
    std::vector<int32_t> got;
    std::vector<uint8_t> rec(64), key(12), formed(12);
    for (ErrorNumber e = ctfirstkey(keyno, rec.data(), key.data()); e == 0;
         e = ctnextkey(keyno, rec.data(), key.data())) {
      got.push_back(read(0, rec));
    }
    EXPECT_EQ(got, want);
    // At the end the current key stays on the last one.
    EXPECT_EQ(step(ctnextkey, keyno), kNone);
    EXPECT_EQ(step(ctprevkey, keyno), want[want.size() - 2]);
    got.clear();
    for (ErrorNumber e = ctlastkey(keyno, rec.data()); e == 0;
         e = ctprevkey(keyno, rec.data(), nullptr)) {
      got.insert(got.begin(), read(0, rec));
    }
    EXPECT_EQ(got, want);
    EXPECT_EQ(step(ctprevkey, keyno), kNone);
    EXPECT_EQ(step(ctnextkey, keyno), want[1]);
  }
  expectNoLocks();
}

TEST_P(KeyReadTest, TargetsFromFieldValues) {
  fill();
  // The key found is the record's key: the name upper-cased, then the
  // record position big-endian.
  std::vector<uint8_t> rec(64), key(12);
  ASSERT_EQ(ctequalkey(nameKey(), nameTarget("n5").data(), rec.data(), key.data()), 0);
  EXPECT_EQ(std::string(key.begin(), key.begin() + 3), std::string("N5\0", 3));
  EXPECT_EQ(upper(std::string(reinterpret_cast<char*>(rec.data() + 8), 2)), "N5");
  // A leading part of a text: "N1" matches N1 and N10 to N19.
  std::vector<uint8_t> fields = NumbersSet::record(0, "n1"), target(12);
  int significant = 0;
  ASSERT_EQ(cttargetkey(nameKey(), fields.data(), 1, 2, target.data(), &significant), 0);
  EXPECT_EQ(significant, 2);
  int matched = 0;
  for (ErrorNumber e = ctgreatereqkey(nameKey(), target.data(), rec.data(), key.data());
       e == 0 && std::memcmp(key.data(), target.data(), significant) == 0;
       e = ctnextkey(nameKey(), rec.data(), key.data())) {
    ++matched;
  }
  int want = 0;
  for (const auto& e : names_) want += e.first.compare(0, 2, "N1") == 0;
  EXPECT_EQ(matched, want);
  ASSERT_EQ(cttargetkey(nameKey(), fields.data(), 1, -1, target.data(), &significant), 0);
  EXPECT_EQ(significant, 8);
  // Segment counts the index does not have, and a key number that is no
  // index.
  EXPECT_EQ(cttargetkey(nameKey(), fields.data(), 2, -1, target.data(), nullptr),
            error::kTooManySegments);
  EXPECT_EQ(cttargetkey(nameKey(), fields.data(), 0, -1, target.data(), nullptr),
            error::kTooManySegments);
  EXPECT_EQ(cttargetkey(dataNo(), fields.data(), 1, -1, target.data(), nullptr),
            error::kBadKeyNumber);
  EXPECT_EQ(ctfirstkey(dataNo(), rec.data()), error::kWrongFileKind);
  EXPECT_EQ(ctfirstkey(nameKey(), nullptr), error::kNoBuffer);
}

INSTANTIATE_TEST_SUITE_P(Compression, KeyReadTest, ::testing::Values(0, 0x0C),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return info.param ? std::string("Compressed") : std::string("Plain");
                         });

// A record that no longer holds the key pointing at it (another program
// changed it and has not yet changed its keys) is never returned with that
// key.
class ChangedRecordTest : public EngineTest {
 protected:
  // Adds records 1, 2, 3 with the names given, then changes the name of
  // record 2 on disk to "other", as another program would before it
  // changes the keys; its key stays. The set is open again afterwards.
  void addAndChangeSecond(const std::vector<std::string>& names) {
    set_.reset(new NumbersSet(dir_));
    NumbersSet& set = *set_;
    ASSERT_EQ(set.create(), 0);
    ASSERT_EQ(set.open(), 0);
    for (int n = 1; n <= 3; ++n) {
      std::vector<uint8_t> rec = NumbersSet::record(n, names[n - 1]);
      ASSERT_EQ(ctaddrec(data(), rec.data()), 0);
    }
    ASSERT_EQ(ctisamclose(), 0);
    const std::string content = readFile(set.path + ".dat");
    const size_t second = content.find(names[1], content.find(names[0]) + 1);
    ASSERT_NE(second, std::string::npos);
    patchBytes(set.path + ".dat", second, {'o', 't', 'h', 'e', 'r', 0});
    if (skipLacking_) {
      const std::string idx = set.path + ".idx";
      patch16(idx, hdr::kXflags,
              static_cast<uint16_t>(readBytes(idx, hdr::kXflags, 2)[0] | 0x20));
    }
    ASSERT_EQ(ctisaminit(50, 500, 64), 0);
    ASSERT_EQ(set.open(), 0);
  }
  int16_t data() const { return static_cast<int16_t>(set_->dataNo()); }
  int16_t nameKey() const { return static_cast<int16_t>(set_->dataNo() + 1); }
  std::vector<uint8_t> target(int16_t keyno, int32_t number, const std::string& name) {
    std::vector<uint8_t> fields = NumbersSet::record(number, name), t(12);
    EXPECT_EQ(cttargetkey(keyno, fields.data(), 1, -1, t.data(), nullptr), 0);
    return t;
  }
  // The number of the record read last.
  uint32_t number() const { return get32le(rec_.data() + 4); }

  std::unique_ptr<NumbersSet> set_;
  bool skipLacking_ = false;
  std::vector<uint8_t> rec_ = std::vector<uint8_t>(64);
};

TEST_F(ChangedRecordTest, NeverReturnedWithItsOldKey) {
  addAndChangeSecond({"name1", "name2", "name3"});
  EXPECT_EQ(ctequalkey(nameKey(), nullptr, rec_.data()), error::kNoBuffer);
  EXPECT_EQ(ctequalkey(nameKey(), target(nameKey(), 0, "name2").data(), rec_.data()),
            error::kRecordLacksKey);
  // A scan reports it where it stands and goes on after it.
  ASSERT_EQ(ctfirstkey(nameKey(), rec_.data()), 0);
  EXPECT_EQ(number(), 1u);
  EXPECT_EQ(ctnextkey(nameKey(), rec_.data()), error::kRecordLacksKey);
  ASSERT_EQ(ctnextkey(nameKey(), rec_.data()), 0);
  EXPECT_EQ(number(), 3u);
  EXPECT_EQ(ctprevkey(nameKey(), rec_.data()), error::kRecordLacksKey);
  // Its number key still matches the record.
  const int16_t numberKey = static_cast<int16_t>(data() + 2);
  ASSERT_EQ(ctequalkey(numberKey, target(numberKey, 2, "").data(), rec_.data()), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(rec_.data() + 8)), "other");
}

TEST_F(ChangedRecordTest, PassedOverWhenTheIndexAllowsIt) {
  // xflags bit 0x20 of the name index: records that lack their keys are
  // skipped, and sysiocod says so.
  skipLacking_ = true;
  addAndChangeSecond({"same", "same", "same"});
  ASSERT_EQ(ctequalkey(nameKey(), target(nameKey(), 0, "same").data(), rec_.data()), 0);
  EXPECT_EQ(number(), 1u);
  ASSERT_EQ(ctnextkey(nameKey(), rec_.data()), 0);
  EXPECT_EQ(number(), 3u);
  EXPECT_EQ(sysioCod(), -832);
  ASSERT_EQ(ctprevkey(nameKey(), rec_.data()), 0);
  EXPECT_EQ(number(), 1u);
}

}  // namespace
}  // namespace testing
}  // namespace isam
}  // namespace tvn
