// The rebuild mends a data file's header from its slots: each damage a
// stopped program (or an exclusive writer that never closed the file)
// leaves is corrected with one warning line, the set then verifies clean
// and takes new records with the right serial numbers.

#include "isam/data_mend.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "isam/engine_test_util.h"
#include "isam/file_set_test_util.h"
#include "isam/fcb.h"
#include "isam/header_layout.h"
#include "isam/instance.h"
#include "isam/rebuild.h"
#include "isam/record_space.h"
#include "isam/slot_layout.h"
#include "isam/verify_db.h"

namespace tvn {
namespace isam {
namespace {

using testing::EngineTest;
using testing::patch32;
using testing::read32;

// The slot size: slot n of the set lies at first + n * 64.
constexpr uint32_t kReclng = 64;

class DataMendTest : public EngineTest {
 protected:
  // makeSet registers and initialises the engine anew for each case, and ctinstreg fails when a
  // registry already exists.
  DataMendTest() { initEngine_ = false; }

  // Documents.dat with 12 records, slots 3 and 7 released (deleted, on
  // the stack); returns the first slot's position.
  uint64_t makeSet() {
    EXPECT_EQ(testing::createTestSets(), 0);
    EXPECT_EQ(ctinstreg(0, 3), 0);
    EXPECT_EQ(ctisaminit(50, 500, 64), 0);
    def_ = testing::testSetDef(testing::kDocumentsSet);
    EXPECT_EQ(ctisamopen(&def_), 0);
    const int dataNo = def_.assignedFileNumber;
    // The twelve records fill slots 0 to 11 and take the serial numbers 1 to 12, which the
    // expected warnings and the later adds count on.
    for (int i = 0; i < 12; ++i) {
      std::vector<uint8_t> r(kReclng, 0);
      r[0] = 'D';
      put32le(&r[8], static_cast<uint32_t>(100 + i));
      EXPECT_EQ(ctaddrec(static_cast<int16_t>(dataNo), r.data()), 0);
    }
    const uint64_t first = firstSlotOffset(fcbFor(dataNo)->headerSize(), kReclng);
    // With first at 0x200 the released slots lie at 0x200 + 3 * 64 = 0x2c0 and 0x200 + 7 * 64 =
    // 0x3c0. Ten records stay active, and slot 11 at 0x4c0 makes 0x4ff the last byte in use.
    EXPECT_EQ(releaseRecord(dataNo, first + 3 * kReclng, true), 0);
    EXPECT_EQ(releaseRecord(dataNo, first + 7 * kReclng, true), 0);
    // The set is closed before it is returned, so that a case patches the bytes of a finished file
    // and no open engine writes its own header over the damage.
    ctisamclose();
    ctinstunreg();
    return first;
  }

  // Needs def_ as makeSet filled it. The set is verified after each rebuild, so a mend that gives
  // the right warnings but leaves the files inconsistent still fails.
  std::vector<std::string> rebuild() {
    RebuildReport report;
    CreateOptions options;
    options.dataForm = HeaderForm::kExtended;
    const platform::Status s = rebuildIndex(dir_, def_, options, &report);
    EXPECT_TRUE(s.ok()) << s.message();
    std::vector<std::string> problems;
    EXPECT_TRUE(verifyDatabase(dir_, {&def_}, &problems)) << ::testing::PrintToString(problems);
    return report.warnings;
  }

  // Filled by makeSet, then used by the rebuild and by both verifications.
  IsamFileDef def_;
};

TEST_F(DataMendTest, EachDamageIsMendedWithOneWarning) {
  const std::string dat = "Documents.dat";
  struct Case {
    const char* what;
    void (*damage)(const std::string& path, uint64_t first);
    std::vector<std::string> warnings;  // the text after "PATH: "
  } cases[] = {
      {"actcnt one high",
       [](const std::string& p, uint64_t) { patch32(p, hdr::kActcnt, read32(p, hdr::kActcnt) + 1); },
       {"actcnt 11 corrected to 10 (active records)"}},
      {"delete stack names an active slot",
       [](const std::string& p, uint64_t first) { patch32(p, hdr::kDelstk, static_cast<uint32_t>(first)); },
       {"delete stack 0000-00000200x chained anew through 2 deleted slots, top 0000-000002c0x"}},
      {"a deleted slot is off the stack",
       [](const std::string& p, uint64_t) { patch32(p, hdr::kDelstk, 0); },
       {"delete stack 0000-00000000x chained anew through 2 deleted slots, top 0000-000002c0x"}},
      {"the header of an exclusive writer that never closed the file",
       [](const std::string& p, uint64_t first) {
         // 0x200 + 10 * 64 - 1 = 0x47f leaves slots 10 and 11 beyond numrec, so the matching
         // counters are 10 - 2 = 8 active records and serial number 10. Both deleted slots lie
         // below 0x47f, so the delete stack stays right and no warning about it is expected.
         patch32(p, hdr::kNumrec, static_cast<uint32_t>(first + 10 * kReclng - 1));
         patch32(p, hdr::kActcnt, 8);
         patch32(p, hdr::kSernbr, 10);
         testing::patchBytes(p, hdr::kUpdmark, {kUpdMarkExclusive});
       },
       {"numrec 0000-0000047fx corrected to 0000-000004ffx (records lie beyond it)",
        "actcnt 8 corrected to 10 (active records)",
        "sernbr 10 raised to 12 (the highest serial number of a record)",
        "update mark cleared (the file was not closed)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from an empty folder, so the damage of one case cannot reach the next.
    testing::removeTree(dir_);
    testing::env()->createDirectory(dir_);
    ASSERT_EQ(testing::env()->setCurrentDirectory(dir_), 0u);
    const uint64_t first = makeSet();
    ASSERT_EQ(first, 0x200u);
    c.damage(path(dat), first);
    std::vector<std::string> expected;
    for (const std::string& w : c.warnings) expected.push_back(platform::joinPath(dir_, dat) + ": " + w);
    EXPECT_EQ(rebuild(), expected);
    EXPECT_EQ(rebuild(), std::vector<std::string>{}) << "mended once is mended";
    // New records reuse the deleted slots and take the next serial numbers.
    ASSERT_EQ(ctinstreg(0, 3), 0);
    ASSERT_EQ(ctisaminit(50, 500, 64), 0);
    IsamFileDef def = testing::testSetDef(testing::kDocumentsSet);
    ASSERT_EQ(ctisamopen(&def), 0);
    // Two of these adds can fill the two deleted slots; the third needs a slot of its own.
    for (uint32_t serial : {13u, 14u, 15u}) {
      std::vector<uint8_t> r(kReclng, 0);
      r[0] = 'D';
      ASSERT_EQ(ctaddrec(def.assignedFileNumber, r.data()), 0);
      EXPECT_EQ(get32le(&r[4]), serial);
    }
    ctisamclose();
    ctinstunreg();
    std::vector<std::string> problems;
    EXPECT_TRUE(verifyDatabase(dir_, {&def_}, &problems)) << ::testing::PrintToString(problems);
    // Ten active records after the mend and three new ones.
    EXPECT_EQ(read32(path(dat), hdr::kActcnt), 13u);
  }
}

}  // namespace
}  // namespace isam
}  // namespace tvn
