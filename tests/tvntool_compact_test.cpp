// tvntool compact against seeded databases with deleted slots in every set
// (left by adds the engine took back, and by an independent writer that
// deletes records the way the format lays down): the same active record
// bytes in the same order afterwards, no deleted slot left, verify clean,
// the old files kept as .bak, later adds normal; refused while another
// process holds a set open; and killed at random moments, a database that
// the next run finishes or discards to one that verifies with the same
// records.

#include <algorithm>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "isam/compact.h"
#include "isam/header_layout.h"
#include "isam/isam.h"
#include "isam/slot_layout.h"
#include "platform/byte_order.h"
#include "schema/file_defs.h"
#include "schema/record_layouts.h"
#include "tests/e2e_test_util.h"

namespace tvn {
namespace e2e {
namespace {

void writeAll(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::unique_ptr<platform::File> f;
  ASSERT_EQ(Env::Default()->openFile(path, platform::kAccessReadWrite, platform::kShareNone,
                                     platform::Disposition::kCreateAlways, &f),
            platform::kOk);
  uint32_t done = 0;
  ASSERT_EQ(f->writeAt(0, bytes.data(), static_cast<uint32_t>(bytes.size()), &done), platform::kOk);
  ASSERT_EQ(f->close(), platform::kOk);
}

const schema::RecordLayout* const kLayouts[] = {
    &schema::kPatientLayout, &schema::kPatientCaseLayout, &schema::kConditionLayout,
    &schema::kAlertLayout, &schema::kEDocumentLayout};

class CompactTest : public ToolDatabaseTest {
 protected:
  CompactTest() : ToolDatabaseTest("compact") {}
  void TearDown() override { schema::resetFileSetDefs(); }

  std::string file(int set, const char* ext) const {
    return join(db_, std::string(schema::fileSetName(set)) + ext);
  }

  // An independent writer deletes every `step`-th active record of `set`
  // as the format lays it down: the slot marked 0xFF with the old top of
  // the delete stack, the header's delstk and actcnt changed. It leaves the
  // keys in the index, as a crash between the two would.
  void deleteEvery(int set, int step) {
    std::vector<uint8_t> bytes = readFile(file(set, ".dat"));
    const uint16_t reclng = get16le(&bytes[isam::hdr::kReclng]);
    const uint64_t first = isam::firstSlotOffset(isam::headerSizeOf(bytes.data()), reclng);
    const uint32_t numrec = get32le(&bytes[isam::hdr::kNumrec]);
    uint32_t top = get32le(&bytes[isam::hdr::kDelstk]);
    uint32_t active = get32le(&bytes[isam::hdr::kActcnt]);
    int n = 0;
    for (uint64_t pos = first; pos + reclng <= numrec + 1u; pos += reclng) {
      if (!isam::isActiveSlot(&bytes[pos]) || ++n % step != 0) continue;
      uint8_t mark[isam::kHugeDeletedMarkLength];
      isam::buildDeletedMark(mark, top);
      std::copy(mark, mark + isam::kDeletedMarkLength, &bytes[pos]);
      top = static_cast<uint32_t>(pos);
      --active;
    }
    put32le(&bytes[isam::hdr::kDelstk], top);
    put32le(&bytes[isam::hdr::kActcnt], active);
    writeAll(file(set, ".dat"), bytes);
  }

  // A seeded database with deleted slots in every set: some left by adds
  // the engine took back (a second patient under an existing number), the
  // rest by the independent writer.
  void makeDatabase() {
    ASSERT_EQ(tool({"seed", db_, "--patients", "240", "--no-verify"}), 0u);
    ASSERT_EQ(isam::ctinstreg(0, 3), 0);
    ASSERT_EQ(isam::ctisaminit(50, 500, 64), 0);
    schema::resetFileSetDefs();
    std::string name = join(db_, "Patient");
    isam::IsamFileDef def = schema::fileSetDef(schema::kPatientSet);
    def.fileName = &name[0];
    ASSERT_EQ(isam::ctisamopen(&def), 0);
    for (int32_t n : {3, 17, 200}) {
      std::vector<uint8_t> r(schema::kPatientLength, 0);
      put32le(&r[4], static_cast<uint32_t>(n));
      r[96] = 'X';
      EXPECT_EQ(isam::ctaddrec(def.assignedFileNumber, r.data()), 2);  // unique key taken
    }
    isam::ctisamclose();
    isam::ctinstunreg();
    schema::resetFileSetDefs();
    for (int set = 0; set < schema::kFileSetCount; ++set) deleteEvery(set, 3 + set);
    for (int set = 0; set < schema::kFileSetCount; ++set) {
      before_.push_back(readRecords(db_, *kLayouts[set]));
    }
  }

  void expectCompacted() {
    EXPECT_EQ(tool({"verify", db_}), 0u);
    for (int set = 0; set < schema::kFileSetCount; ++set) {
      SCOPED_TRACE(schema::fileSetName(set));
      EXPECT_EQ(readRecords(db_, *kLayouts[set]), before_[set]);
      const std::vector<uint8_t> bytes = readFile(file(set, ".dat"));
      const uint16_t reclng = get16le(&bytes[isam::hdr::kReclng]);
      const uint64_t first = isam::firstSlotOffset(isam::headerSizeOf(bytes.data()), reclng);
      EXPECT_EQ(get32le(&bytes[isam::hdr::kDelstk]), 0u);
      EXPECT_EQ(bytes.size(), first + before_[set].size() * reclng) << "a deleted slot is left";
      EXPECT_EQ(get32le(&bytes[isam::hdr::kNumrec]) + 1u, bytes.size());
      EXPECT_FALSE(Env::Default()->isDirectory(file(set, ".compact")));
    }
  }

  std::vector<std::vector<std::vector<uint8_t>>> before_;
};

TEST_F(CompactTest, DeletedSlotsOfEverySetAreReclaimed) {
  makeDatabase();
  ASSERT_NE(tool({"verify", db_}), 0u) << "the independent writer left keys of deleted records";
  std::vector<std::vector<uint8_t>> oldDat, oldIdx;
  for (int set = 0; set < schema::kFileSetCount; ++set) {
    oldDat.push_back(readFile(file(set, ".dat")));
    oldIdx.push_back(readFile(file(set, ".idx")));
  }
  // The serial number of EDocument survives.
  const uint32_t sernbr = get32le(&oldDat[schema::kEDocumentSet][isam::hdr::kSernbr]);
  ASSERT_EQ(tool({"compact", db_}), 0u);
  expectCompacted();
  for (int set = 0; set < schema::kFileSetCount; ++set) {
    EXPECT_EQ(readFile(file(set, ".dat.bak")), oldDat[set]);
    EXPECT_EQ(readFile(file(set, ".idx.bak")), oldIdx[set]);
  }
  EXPECT_EQ(get32le(&readFile(file(schema::kEDocumentSet, ".dat"))[isam::hdr::kSernbr]), sernbr);
  ASSERT_EQ(tool({"seed", db_, "--patients", "25"}), 0u);
  EXPECT_EQ(readRecords(db_, schema::kPatientLayout).size(), before_[schema::kPatientSet].size() + 25);
  // Once more, with one set named: nothing left to reclaim.
  ASSERT_EQ(tool({"compact", db_, "Alert"}), 0u);
  EXPECT_EQ(tool({"verify", db_}), 0u);
}

// A rebuild stopped after its swap was decided leaves NAME.idx.ready,
// keyed to the data file before the compaction: the compaction puts it in
// place first, so none is left for the next start to put over the
// compacted set.
TEST_F(CompactTest, FinishesAStoppedIndexSwapFirst) {
  makeDatabase();
  const std::string idx = file(schema::kAlertSet, ".idx");
  const std::vector<uint8_t> stale = readFile(idx);
  ASSERT_EQ(tool({"rebuild", db_, "Alert"}), 0u);
  // As the swap leaves it after its step 2: the old index in place and
  // copied to NAME.idx.old, the new one waiting.
  writeAll(idx + ".ready", readFile(idx));
  writeAll(idx, stale);
  writeAll(idx + ".old", stale);
  ASSERT_EQ(Env::Default()->deleteFile(idx + ".bad"), platform::kOk);

  ASSERT_EQ(tool({"compact", db_}), 0u);
  EXPECT_FALSE(Env::Default()->pathExists(idx + ".ready"));
  EXPECT_FALSE(Env::Default()->pathExists(idx + ".old"));
  EXPECT_EQ(readFile(idx + ".bad"), stale);
  EXPECT_EQ(tool({"verify", db_}), 0u);
}

TEST_F(CompactTest, RefusedWhileAnotherProcessHoldsASetOpen) {
  makeDatabase();
  const std::vector<uint8_t> dat = readFile(file(schema::kAlertSet, ".dat"));
  const std::vector<uint8_t> idx = readFile(file(schema::kAlertSet, ".idx"));
  std::unique_ptr<platform::File> held;
  ASSERT_EQ(Env::Default()->openFile(file(schema::kAlertSet, ".idx"), platform::kAccessReadWrite,
                                     platform::kShareReadWrite,
                                     platform::Disposition::kOpenExisting, &held),
            platform::kOk);
  EXPECT_EQ(tool({"compact", db_, "Alert"}), 1u);
  held.reset();
  EXPECT_EQ(readFile(file(schema::kAlertSet, ".dat")), dat);
  EXPECT_EQ(readFile(file(schema::kAlertSet, ".idx")), idx);
  EXPECT_FALSE(Env::Default()->pathExists(file(schema::kAlertSet, ".dat.bak")));
  EXPECT_FALSE(Env::Default()->isDirectory(file(schema::kAlertSet, ".compact")));
}

// A compaction of the earlier kind, stopped while it wrote the new bytes
// over the old files: both old files were copied to their .bak and then
// marked, the data file is half written over. The new files take the
// set's names and the backups, whole, are kept as they are.
TEST_F(CompactTest, FinishesACompactionThatWroteOverTheOldFiles) {
  makeDatabase();
  ASSERT_EQ(tool({"rebuild", db_, "--all"}), 0u);
  const std::string other = join(folder_, "compacted");
  ASSERT_EQ(tool({"create", other}), 0u);
  for (const char* ext : {".dat", ".idx"}) {
    writeAll(join(other, std::string("Alert") + ext), readFile(file(schema::kAlertSet, ext)));
  }
  ASSERT_EQ(tool({"compact", other, "Alert"}), 0u);
  const std::string scratch = file(schema::kAlertSet, ".compact");
  ASSERT_EQ(Env::Default()->createDirectory(scratch), platform::kOk);
  std::vector<uint8_t> placedBytes[2], oldBytes[2];
  const char* const exts[] = {".dat", ".idx"};
  for (int i = 0; i < 2; ++i) {
    placedBytes[i] = readFile(join(other, std::string("Alert") + exts[i]));
    oldBytes[i] = readFile(file(schema::kAlertSet, exts[i]));
    writeAll(file(schema::kAlertSet, exts[i]) + ".bak", oldBytes[i]);
    std::vector<uint8_t> marked = placedBytes[i];
    marked[isam::hdr::kUpdmark] = isam::kUpdMarkCompacted;
    writeAll(join(scratch, std::string("Alert") + exts[i]), marked);
    std::vector<uint8_t> over = oldBytes[i];
    over[isam::hdr::kUpdmark] = isam::kUpdMarkCompacted;
    if (i == 0) std::copy(placedBytes[0].begin() + 512, placedBytes[0].begin() + 4096, over.begin() + 512);
    writeAll(file(schema::kAlertSet, exts[i]), over);
  }
  writeAll(join(scratch, "ready"), {'1', '\n'});

  std::string what;
  const platform::Status s = isam::finishCompaction(db_, schema::fileSetDef(schema::kAlertSet), &what);
  ASSERT_TRUE(s.ok()) << s.message();
  EXPECT_EQ(what, "a compaction of Alert that was stopped was finished");
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(exts[i]);
    EXPECT_EQ(readFile(file(schema::kAlertSet, exts[i])), placedBytes[i]);
    EXPECT_EQ(readFile(file(schema::kAlertSet, exts[i]) + ".bak"), oldBytes[i]);
  }
  EXPECT_FALSE(Env::Default()->isDirectory(scratch));
  EXPECT_EQ(tool({"verify", db_}), 0u);
}

// Killed at random moments: what is left is finished or discarded by the
// next run (here finishCompaction, which the import and compact run first)
// and then verifies with the same records, whichever side of the swap the
// kill fell on.
TEST_F(CompactTest, KilledAtRandomMomentsLeavesTheOldSetOrTheNew) {
  makeDatabase();
  // Indexes that agree with the data, deleted slots kept: the database
  // verifies before the compaction as after it.
  ASSERT_EQ(tool({"rebuild", db_, "--all"}), 0u);
  ASSERT_EQ(tool({"verify", db_}), 0u);
  std::vector<std::string> names;
  ASSERT_EQ(Env::Default()->listDirectory(db_, &names), platform::kOk);
  std::vector<std::pair<std::string, std::vector<uint8_t>>> original;
  for (const std::string& n : names) {
    if (!Env::Default()->isDirectory(join(db_, n))) original.emplace_back(n, readFile(join(db_, n)));
  }
  // How long one compaction of every set takes here.
  const uint32_t start = Env::Default()->tickCount();
  ASSERT_EQ(tool({"compact", db_}), 0u);
  const uint32_t full = std::max<uint32_t>(20, Env::Default()->tickCount() - start);
  std::mt19937 rng(5);
  int before = 0, after = 0;
  for (int round = 0; round < 30; ++round) {
    SCOPED_TRACE(round);
    std::vector<std::string> now;
    Env::Default()->listDirectory(db_, &now);
    for (const std::string& n : now) {
      const std::string p = join(db_, n);
      if (Env::Default()->isDirectory(p)) {
        std::vector<std::string> inner;
        Env::Default()->listDirectory(p, &inner);
        for (const std::string& i : inner) Env::Default()->deleteFile(join(p, i));
        Env::Default()->removeDirectory(p);
      } else {
        Env::Default()->deleteFile(p);
      }
    }
    for (const auto& f : original) writeAll(join(db_, f.first), f.second);
    Child child = programs_->start(kToolProgram, {"compact", db_}, join(folder_, "tool.jsonl"), temp_);
    ASSERT_NE(child.process, nullptr);
    Env::Default()->sleepMs(static_cast<uint32_t>(rng() % (full + full / 2)));
    child.process->kill(9);
    Programs::wait(&child);
    schema::resetFileSetDefs();
    for (int set = 0; set < schema::kFileSetCount; ++set) {
      std::string what;
      const platform::Status s = isam::finishCompaction(db_, schema::fileSetDef(set), &what);
      ASSERT_TRUE(s.ok()) << s.message();
      const bool bak = Env::Default()->pathExists(file(set, ".dat.bak"));
      (bak ? after : before) += 1;
    }
    // Whatever moment the kill met, the backups that are left are the old
    // files as they were, their marks cleared.
    for (const auto& f : original) {
      const std::string bak = join(db_, f.first + ".bak");
      if (Env::Default()->pathExists(bak)) {
        EXPECT_EQ(readFile(bak), f.second) << f.first;
      }
    }
    ASSERT_EQ(tool({"verify", db_}), 0u);
    for (int set = 0; set < schema::kFileSetCount; ++set) {
      EXPECT_EQ(readRecords(db_, *kLayouts[set]), before_[set]) << schema::fileSetName(set);
    }
  }
  // Both sides of the swap were met.
  EXPECT_GT(before, 0);
  EXPECT_GT(after, 0);
}

}  // namespace
}  // namespace e2e
}  // namespace tvn
