#include "isam/fcb.h"

#include <functional>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "isam/create.h"
#include "isam/instance.h"
#include "isam/engine_test_util.h"
#include "isam/file_io.h"
#include "tests/support/wrappers_test_util.h"

namespace tvn {
namespace isam {
namespace {

using testing::EngineTest;
using testing::patch16;
using testing::patch32;
using testing::patchBytes;

const IsamSegmentDef kSeg[] = {{0, 4, 1}};
const IsamIndexDef kTwoIndexes[] = {
    {4, 0, 0, 0, 0, 1, kSeg, "First", nullptr, nullptr, nullptr},
    {8, 0, 1, 0, 0, 1, kSeg, "Second", nullptr, nullptr, nullptr}};

// The held-byte set of exclusive files against std::set: offsets in runs
// as the lock protocol makes them (record locks side by side below the
// base, node locks 128 further, headers at the base), taken and released
// in random order, so that removals inside probe runs and table growth are
// both exercised.
TEST(HeldByteSet, AgreesWithAnOrderedSet) {
  std::mt19937_64 random(17);
  HeldByteSet held;
  std::set<uint64_t> expected;
  auto offset = [&random]() -> uint64_t {
    switch (random() % 4) {
      case 0: return kLockBase - random() % 4;                // headers
      case 1: return kLockBase - 128 - random() % 300;        // nodes
      case 2: return kLockBase - random() % 5000;             // records
      default: return random() & 0x7FFFFFFFFFFFFFFFull;       // anywhere
    }
  };
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 20000; ++i) {
      const uint64_t o = offset();
      const bool take = random() % 3 != 0;
      if (take) {
        ASSERT_EQ(expected.insert(o).second, held.insert(o)) << i;
      } else {
        ASSERT_EQ(expected.erase(o) == 1, held.erase(o)) << i;
      }
      ASSERT_EQ(expected.size(), held.size());
    }
    for (uint64_t o : expected) ASSERT_TRUE(held.contains(o)) << o;
    for (int i = 0; i < 2000; ++i) {
      const uint64_t o = offset();
      ASSERT_EQ(expected.count(o) == 1, held.contains(o)) << o;
    }
    // Releasing everything leaves nothing behind.
    for (uint64_t o : expected) ASSERT_TRUE(held.erase(o)) << o;
    expected.clear();
    EXPECT_EQ(0u, held.size());
    EXPECT_FALSE(held.contains(kLockBase));
    EXPECT_FALSE(held.erase(kLockBase));
    if (round == 1) held.clear();
  }
}

class HeaderTest : public EngineTest {
 protected:
  // Creates D.dat (record length 100) and D.idx (host and one member).
  void create(HeaderForm form) {
    char name[] = "D";
    IsamFileDef def{name, -1, 100, 1000, 3, 2, 8192, 3, kTwoIndexes, nullptr, nullptr, -1};
    CreateOptions options;
    options.dataForm = form;
    options.indexForm = form;
    ASSERT_EQ(0, createFileSet(def, options));
  }
  bool nothingOpen() const {
    for (auto& slot : currentInstance()->fileTable) {
      if (slot != nullptr) return false;
    }
    return true;
  }
};

// One broken field per case: every open fails with its error, leaves no
// file number in use and writes nothing to the file.
TEST_F(HeaderTest, DamagedHeadersFailTheOpen) {
  using Patch = std::function<void(const std::string&)>;
  struct Case {
    const char* what;
    const char* file;
    HeaderForm form;
    unsigned mode;
    Patch patch;
    ErrorNumber expected;
  };
  const Case cases[] = {
      {"truncated", "D.dat", HeaderForm::kStandard, 3,
       [](const std::string& p) {
         std::string c = testing::readFile(p);
         platform::writeWholeFile(testing::env(), p, c.substr(0, 100));
       },
       error::kReadFailed},
      {"truncated extended part", "D.dat", HeaderForm::kExtended, 3,
       [](const std::string& p) {
         std::string c = testing::readFile(p);
         platform::writeWholeFile(testing::env(), p, c.substr(0, 300));
       },
       error::kReadFailed},
      {"empty file", "D.idx", HeaderForm::kStandard, 3,
       [](const std::string& p) { platform::writeWholeFile(testing::env(), p, ""); },
       error::kReadFailed},
      {"garbage", "D.dat", HeaderForm::kStandard, 3,
       [](const std::string& p) {
         patchBytes(p, 0, std::vector<uint8_t>(128, 0xA5));
       },
       error::kBadHeader},
      {"selfpos", "D.dat", HeaderForm::kStandard, 3,
       [](const std::string& p) { patch32(p, hdr::kSelfpos, 4); }, error::kBadHeader},
      {"segment mark", "D.dat", HeaderForm::kStandard, 3,
       [](const std::string& p) {
         patchBytes(p, 0, {'F', 'C', '!', 'S', 'E', 'G', 'M'});
         patch32(p, hdr::kSelfpos, 1);
       },
       error::kSegmentedFile},
      {"selfpos high half", "D.dat", HeaderForm::kExtended, 3,
       [](const std::string& p) { patch32(p, hdr::kSelfposHigh, 1); }, error::kBadHeader},
      {"filetype", "D.dat", HeaderForm::kStandard, 3,
       [](const std::string& p) { patch16(p, hdr::kFiletype, 3); }, error::kBadHeader},
      {"superkind", "D.dat", HeaderForm::kStandard, 3,
       [](const std::string& p) { patch16(p, hdr::kSuperkind, 7); }, error::kBadHeader},
      {"data file with members", "D.dat", HeaderForm::kStandard, 3,
       [](const std::string& p) { patch16(p, hdr::kMbrcnt, 1); }, error::kBadHeader},
      {"nodsiz not a multiple of 128", "D.idx", HeaderForm::kStandard, 3,
       [](const std::string& p) { patch16(p, hdr::kNodsiz, 200); }, error::kBadHeader},
      {"node size 0", "D.idx", HeaderForm::kStandard, 3,
       [](const std::string& p) { patch16(p, hdr::kNodsiz, 0); }, error::kBadHeader},
      {"node size 0, exclusive", "D.idx", HeaderForm::kStandard, 0,
       [](const std::string& p) { patch16(p, hdr::kNodsiz, 0); }, error::kBadHeader},
      {"record length 0", "D.dat", HeaderForm::kStandard, 3,
       [](const std::string& p) { patch16(p, hdr::kReclng, 0); }, error::kBadHeader},
      {"hdrver", "D.dat", HeaderForm::kStandard, 3,
       [](const std::string& p) { patch16(p, hdr::kHdrver, 0x91); }, error::kBadHeaderVersion},
      {"hdrver of six-byte marks", "D.idx", HeaderForm::kExtended, 3,
       [](const std::string& p) { patch32(p, hdr::kXflags2, kXflags2SixByteMarks); }, error::kBadHeaderVersion},
      {"defmask", "D.dat", HeaderForm::kStandard, 3,
       [](const std::string& p) { patch32(p, hdr::kDefmask, 0xAF | 0x100000); }, error::kUnsupportedDefMask},
      {"mirrored", "D.dat", HeaderForm::kStandard, 3,
       [](const std::string& p) { patch16(p, hdr::kXflags, 0x01); }, error::kMirroredFile},
      {"magic", "D.dat", HeaderForm::kExtended, 3,
       [](const std::string& p) { patch32(p, hdr::kMagic, 0); }, error::kBadHeaderMagic},
      {"write counter copy", "D.idx", HeaderForm::kExtended, 3,
       [](const std::string& p) { patch32(p, hdr::kWrtcntCopy, 9); }, error::kHeaderInconsistent},
      {"numrec2 on a non-huge file", "D.dat", HeaderForm::kExtended, 3,
       [](const std::string& p) {
         patch32(p, hdr::kNumrecHigh, 1);
         patch32(p, hdr::kWord160, 1);  // not the repairable case
       },
       error::kHeaderInconsistent},
      {"phyrec2 on a non-huge file that is too long", "D.dat", HeaderForm::kExtended, 3,
       [](const std::string& p) {
         patch32(p, hdr::kPhyrecHigh, 1);
         patchBytes(p, 600, {0});
       },
       error::kHeaderInconsistent},
      {"unusable xflags2", "D.dat", HeaderForm::kExtended, 3,
       [](const std::string& p) { patch32(p, hdr::kXflags2, 0x400000); }, error::kUnsupportedFeature},
      {"node larger than the buffers", "D.idx", HeaderForm::kStandard, 3,
       [](const std::string& p) { patch16(p, hdr::kNodsiz, 1); }, error::kNodeTooLarge},
      {"variable-length mode", "D.dat", HeaderForm::kStandard, 3 | kModeVariable,
       [](const std::string&) {}, error::kWrongFileKind},
      {"key length", "D.idx", HeaderForm::kStandard, 3,
       [](const std::string& p) { patch16(p, hdr::kKeylng, 1025); }, error::kKeyTooLong},
      {"compaction mark", "D.dat", HeaderForm::kStandard, 3,
       [](const std::string& p) { patchBytes(p, hdr::kUpdmark, {'c'}); }, error::kFileCompacting},
      {"member count", "D.idx", HeaderForm::kStandard, 3,
       [](const std::string& p) { patch16(p, hdr::kMbrcnt, 128); }, error::kBadMembers},
      {"host member number", "D.idx", HeaderForm::kStandard, 3,
       [](const std::string& p) { patch16(p, hdr::kMbrnum, 1); }, error::kBadMembers},
      {"member's member number", "D.idx", HeaderForm::kStandard, 3,
       [](const std::string& p) { patch16(p, kStandardHeaderSize + hdr::kMbrnum, 5); }, error::kBadMembers},
      {"member selfpos", "D.idx", HeaderForm::kStandard, 3,
       [](const std::string& p) { patch32(p, kStandardHeaderSize + hdr::kSelfpos, 0); }, error::kBadHeader},
      {"member node size", "D.idx", HeaderForm::kStandard, 3,
       [](const std::string& p) { patch16(p, kStandardHeaderSize + hdr::kNodsiz, 4096); }, error::kBadHeader},
      {"transaction control", "D.dat", HeaderForm::kStandard, 3,
       [](const std::string& p) { patch16(p, hdr::kPermode, 0x10); }, error::kTransactionFile},
      {"word 116", "D.dat", HeaderForm::kStandard, 3,
       [](const std::string& p) { patch32(p, hdr::kWord116, 1); }, error::kUnsupportedHeaderWord},
      {"word 228", "D.dat", HeaderForm::kExtended, 3,
       [](const std::string& p) { patch32(p, hdr::kWord228, 0x200); }, error::kUnsupportedFlag},
      {"update mark", "D.dat", HeaderForm::kStandard, 3,
       [](const std::string& p) { patchBytes(p, hdr::kUpdmark, {0xFF}); }, error::kFileDamaged},
      // The end-of-file words (D.dat ends at 199, D.idx at 8191).
      {"numrec past phyrec", "D.dat", HeaderForm::kStandard, 3,
       [](const std::string& p) { patch32(p, hdr::kNumrec, 299); }, error::kBadHeader},
      {"numrec past phyrec, huge", "D.dat", HeaderForm::kHuge, 3,
       [](const std::string& p) { patch32(p, hdr::kNumrecHigh, 1); }, error::kBadHeader},
      {"index numrec past phyrec", "D.idx", HeaderForm::kStandard, 3,
       [](const std::string& p) { patch32(p, hdr::kNumrec, 2 * 8192 - 1); }, error::kBadHeader},
      {"numrec and phyrec far past the end", "D.dat", HeaderForm::kStandard, 3,
       [](const std::string& p) {
         patch32(p, hdr::kPhyrec, 64u << 20);
         patch32(p, hdr::kNumrec, 64u << 20);
       },
       error::kBadHeader},
      {"index numrec and phyrec past the end", "D.idx", HeaderForm::kExtended, 3,
       [](const std::string& p) {
         patch32(p, hdr::kPhyrec, 66 * 8192 - 1);
         patch32(p, hdr::kNumrec, 66 * 8192 - 1);
       },
       error::kBadHeader},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing::env()->deleteFile(path("D.dat"));
    testing::env()->deleteFile(path("D.idx"));
    create(c.form);
    c.patch(path(c.file));
    const std::string before = testing::readFile(path(c.file));
    EXPECT_EQ(c.expected, openFcb(3, c.file, c.mode));
    EXPECT_EQ(c.expected, currentInstance()->uerr_cod);
    EXPECT_TRUE(nothingOpen());
    EXPECT_EQ(before, testing::readFile(path(c.file)));
  }
}

// Random damage to the header area never crashes the open; a failed open
// leaves nothing open and the file as it was, a successful one closes
// cleanly.
TEST_F(HeaderTest, RandomDamageIsAlwaysACheckedError) {
  std::mt19937 random(20261218);
  int failures = 0;
  for (int round = 0; round < 200; ++round) {
    testing::env()->deleteFile(path("D.dat"));
    testing::env()->deleteFile(path("D.idx"));
    const HeaderForm form = round % 2 ? HeaderForm::kExtended : HeaderForm::kStandard;
    create(form);
    const char* file = round % 3 ? "D.idx" : "D.dat";
    const int area = form == HeaderForm::kExtended ? 1024 : 256;
    const int damaged = 1 + static_cast<int>(random() % 4);
    for (int i = 0; i < damaged; ++i) {
      patchBytes(path(file), random() % area, {static_cast<uint8_t>(random())});
    }
    const std::string before = testing::readFile(path(file));
    SCOPED_TRACE(round);
    const ErrorNumber err = openFcb(0, file, 3);
    if (err != 0) {
      ++failures;
      EXPECT_TRUE(nothingOpen());
      EXPECT_EQ(before, testing::readFile(path(file)));
    } else {
      EXPECT_EQ(0, closeFcb(0));
      EXPECT_TRUE(nothingOpen());
    }
  }
  EXPECT_GT(failures, 20);  // many words are preserved as read, not checked
}

// What a sound file may show at its end: the slot of one add that stopped
// before writing it, slots of adds still in progress (their record locks
// held by another program), and pre-extended space not yet on disk (phyrec
// past the end). The file of these cases has 100-byte records and ends at
// 200 (numrec 199: no slot missing). A data file cut short, by more than one
// slot nobody is adding, is a damaged header and is not written to.
TEST_F(HeaderTest, EndOfFileWordsOfSoundFilesOpenAndCutFilesDoNot) {
  struct Case {
    uint32_t numrec, phyrec;
    std::vector<uint64_t> beingAdded;  // slot positions whose record lock another program holds
    ErrorNumber expected;
  };
  const Case cases[] = {
      {199, 199, {}, 0},
      {199 + 100, 199 + 100, {}, 0},                         // one stopped add
      {199 + 2 * 100, 199 + 2 * 100, {}, error::kBadHeader},  // cut by two slots
      {199 + 2 * 100, 199 + 2 * 100, {300}, 0},              // one of them being added
      {199 + 2 * 100, 199 + 2 * 100, {200}, 0},
      {199 + 3 * 100, 199 + 3 * 100, {300}, error::kBadHeader},
      {199 + 3 * 100, 199 + 3 * 100, {200, 400}, 0},
      {199 + 20 * 100, 199 + 20 * 100, {}, error::kBadHeader},
      {200 + 64 * 100, 200 + 64 * 100, {}, error::kBadHeader},
      {199, 1u << 30, {}, 0},
      {199 + 50, 199 + 50, {}, 0},  // the last slot half written
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.numrec) + "/" + std::to_string(c.phyrec) + " held " +
                 std::to_string(c.beingAdded.size()));
    testing::env()->deleteFile(path("D.dat"));
    testing::env()->deleteFile(path("D.idx"));
    create(HeaderForm::kStandard);
    patch32(path("D.dat"), hdr::kPhyrec, c.phyrec);
    patch32(path("D.dat"), hdr::kNumrec, c.numrec);
    const std::string before = testing::readFile(path("D.dat"));
    std::vector<std::unique_ptr<testing::LockHolder>> holders;
    for (uint64_t position : c.beingAdded) {
      holders.emplace_back(new testing::LockHolder(path("D.dat"), kLockBase - position / 100, dir_));
      ASSERT_TRUE(holders.back()->holding()) << holders.back()->why();
    }
    EXPECT_EQ(c.expected, openFcb(0, "D.dat", 3));
    closeFcb(0);
    EXPECT_EQ(before, testing::readFile(path("D.dat"))) << "the open writes nothing";
  }
}

// A header re-read (under the lock, before every change of its counters)
// that gives the file another shape is damage, whatever wrote it: the image
// open so far stays, so no record is read or written with a length other
// than the caller's.
TEST_F(HeaderTest, RereadWithAnotherShapeIsRefused) {
  struct Case {
    const char* file;
    int offset;
    uint16_t value;
  };
  const Case cases[] = {
      {"D.dat", hdr::kReclng, 200},
      {"D.dat", hdr::kFiletype, 2},
      {"D.dat", hdr::kXflags, 0},     // a standard header
      {"D.dat", hdr::kXflags, 0x42},  // a huge file
      {"D.idx", hdr::kNodsiz, 4096},
      {"D.idx", hdr::kKeylng, 8},
      {"D.idx", hdr::kMbrcnt, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.file) + " " + std::to_string(c.offset));
    testing::env()->deleteFile(path("D.dat"));
    testing::env()->deleteFile(path("D.idx"));
    create(HeaderForm::kExtended);
    ASSERT_EQ(0, openFcb(0, c.file, 3));
    FCB& f = *fcbFor(0);
    const uint16_t sound = f.u16(c.offset);
    patch16(path(c.file), c.offset, c.value);
    EXPECT_EQ(error::kBadHeader, lockAndReread(f));
    EXPECT_EQ(sound, f.u16(c.offset));
    EXPECT_FALSE(f.spaceLocked || f.treeLocked);
    patch16(path(c.file), c.offset, sound);
    EXPECT_EQ(0, lockAndReread(f));
    EXPECT_EQ(0, unlockHeader(f));
    EXPECT_EQ(0, closeFcb(0));
  }
}

TEST_F(HeaderTest, OpenDamagedModeAcceptsMarkedFiles) {
  create(HeaderForm::kStandard);
  patchBytes(path("D.dat"), hdr::kUpdmark, {'c'});
  EXPECT_EQ(0, openFcb(0, "D.dat", 3 | kModeOpenDamaged));
  // Any mark other than 'c' is 'R' in memory.
  patchBytes(path("D.idx"), hdr::kUpdmark, {0xFF});
  ASSERT_EQ(0, openFcb(1, "D.idx", 3 | kModeOpenDamaged));
  EXPECT_EQ(kUpdMarkDamaged, fcbFor(1)->updmark());
  EXPECT_EQ(1, fcbFor(2)->mbrnum());
  EXPECT_EQ(fcbFor(1), fcbFor(2)->host);
  // The close writes the mark found, so other programs see it.
  ASSERT_EQ(0, closeFcb(1));
  EXPECT_EQ(nullptr, fcbFor(2));
  EXPECT_EQ('R', testing::readBytes(path("D.idx"), 56, 1)[0]);
}

TEST_F(HeaderTest, XflagsAllOnesReadsAsStandard) {
  create(HeaderForm::kStandard);
  patch16(path("D.dat"), hdr::kXflags, 0xFFFF);
  ASSERT_EQ(0, openFcb(0, "D.dat", 3));
  EXPECT_EQ(0, fcbFor(0)->xflags());
  EXPECT_EQ(128, fcbFor(0)->headerSize());
  EXPECT_EQ(200u, firstSlotPosition(*fcbFor(0)));
}

// Write, close, reopen: the counters come back, wrtcnt and its copy count
// the writes, and words the engine does not interpret are kept.
TEST_F(HeaderTest, RoundTripsOfTheThreeVariants) {
  for (HeaderForm form : {HeaderForm::kStandard, HeaderForm::kExtended, HeaderForm::kHuge}) {
    SCOPED_TRACE(static_cast<int>(form));
    testing::env()->deleteFile(path("D.dat"));
    testing::env()->deleteFile(path("D.idx"));
    create(form);
    patch32(path("D.dat"), hdr::kWord84, 0x12345678);
    patch32(path("D.dat"), hdr::kWord124, 0xCAFEF00D);
    const bool huge = form == HeaderForm::kHuge;
    const bool extended = form != HeaderForm::kStandard;
    if (extended) patch32(path("D.dat"), 300, 0x0BADBEEF);
    ASSERT_EQ(0, openFcb(0, "D.dat", 3));
    FCB& f = *fcbFor(0);
    const uint64_t big = huge ? 0x100000005ull : 5;
    f.setSernbr(extended ? 0x700000009ull : 9);
    f.setActcnt(big);
    f.setDelstk(0);
    ASSERT_EQ(0, writeHeader(f));
    ASSERT_EQ(0, writeHeader(f));
    ASSERT_EQ(0, closeFcb(0));
    EXPECT_EQ(extended ? 600u : 200u, testing::sizeOf(path("D.dat")));
    ASSERT_EQ(0, openFcb(0, "D.dat", 3));
    FCB& g = *fcbFor(0);
    EXPECT_EQ(extended ? 0x700000009ull : 9u, g.sernbr());
    EXPECT_EQ(big, g.actcnt());
    EXPECT_EQ(2u, g.wrtcnt());
    if (extended) {
      EXPECT_EQ(2u, g.wrtcntCopy());
      EXPECT_EQ(0x0BADBEEFu, g.u32(300));
    }
    EXPECT_EQ(0x12345678u, g.u32(hdr::kWord84));
    EXPECT_EQ(0xCAFEF00Du, g.u32(hdr::kWord124));
    EXPECT_EQ(huge, g.isHuge());
    ASSERT_EQ(0, closeFcb(0));
  }
}

TEST_F(HeaderTest, SpaceAndTreePartWrites) {
  create(HeaderForm::kExtended);
  ASSERT_EQ(0, openFcb(1, "D.idx", 3));
  FCB& member = *fcbFor(2);
  EXPECT_EQ(512u, member.headerPos);
  member.setNumrec(16383);
  member.setRootnd(8192);
  ASSERT_EQ(0, writeSpacePart(member));
  EXPECT_EQ(16383u, testing::read32(path("D.idx"), kExtendedHeaderSize + hdr::kNumrec));
  // The tree part is not written.
  EXPECT_EQ(0u, testing::read32(path("D.idx"), kExtendedHeaderSize + hdr::kRootnd));
  EXPECT_EQ(0u, testing::read32(path("D.idx"), kExtendedHeaderSize + hdr::kWrtcnt));
  ASSERT_EQ(0, writeTreePart(member));
  EXPECT_EQ(8192u, testing::read32(path("D.idx"), kExtendedHeaderSize + hdr::kRootnd));
  EXPECT_EQ(1u, testing::read32(path("D.idx"), kExtendedHeaderSize + hdr::kWrtcnt));
  EXPECT_EQ(1u, testing::read32(path("D.idx"), kExtendedHeaderSize + hdr::kWrtcntCopy));
  // The host header is untouched.
  EXPECT_EQ(0u, testing::read32(path("D.idx"), hdr::kWrtcnt));
}

// An exclusive file (nobody else can read it while open) writes its
// header once with the mark 0xFF, defers later writes, and writes the final
// header at close: two writes in all.
TEST_F(HeaderTest, ExclusiveFilesWriteTheMarkOnceThenAtClose) {
  create(HeaderForm::kStandard);
  ASSERT_EQ(0, openFcb(0, "D.dat", 0));
  FCB& f = *fcbFor(0);
  f.setActcnt(1);
  ASSERT_EQ(0, writeHeader(f));
  EXPECT_TRUE(f.updmarkSet);
  EXPECT_EQ(kUpdMarkExclusive, f.updmark());
  for (int i = 2; i <= 4; ++i) {
    f.setActcnt(static_cast<uint64_t>(i));
    ASSERT_EQ(0, writeHeader(f));
  }
  ASSERT_EQ(0, closeFcb(0));
  EXPECT_EQ(4u, testing::read32(path("D.dat"), hdr::kActcnt));
  EXPECT_EQ(2u, testing::read32(path("D.dat"), hdr::kWrtcnt));
  EXPECT_EQ(0u, testing::readBytes(path("D.dat"), hdr::kUpdmark, 1).at(0));
  EXPECT_NE(0u, testing::read32(path("D.dat"), hdr::kClstime));
}

TEST_F(HeaderTest, TornHeaderIsRetriedThenLogged) {
  create(HeaderForm::kExtended);
  patch32(path("D.dat"), hdr::kWrtcnt, 7);  // wrtcnt differs from its copy on every read
  // Accepted only with the open-damaged mode and a mark set.
  patchBytes(path("D.dat"), hdr::kUpdmark, {'R'});
  ASSERT_EQ(0, openFcb(0, "D.dat", 3 | kModeOpenDamaged));
  const std::string log = statusLog();
  const size_t at = log.find("\tRetried HDR I/O failed\n");
  ASSERT_NE(std::string::npos, at);
  // The file name comes first.
  EXPECT_NE(std::string::npos, log.find("\tD.dat\n"));
  EXPECT_LT(log.find("\tD.dat\n"), at);
}

// A reader whose first reads of the header see a torn copy, as when
// another program is writing it.
class TornReadEnv : public support::EnvWrapper {
 public:
  explicit TornReadEnv(platform::Env* target) : EnvWrapper(target) {}
  int tornReads = 0;
  class TornFile : public support::FileWrapper {
   public:
    TornFile(std::unique_ptr<platform::File> f, int* torn)
        : FileWrapper(std::move(f)), torn_(torn) {}
    platform::OsError readAt(uint64_t pos, void* buf, uint32_t len, uint32_t* done) override {
      platform::OsError e = FileWrapper::readAt(pos, buf, len, done);
      if (e == 0 && pos == 0 && len >= 240 && *torn_ > 0) {
        --*torn_;
        static_cast<uint8_t*>(buf)[236] ^= 1;
      } else if (e == 0 && pos == 128 && *torn_ > 0) {
        --*torn_;
        static_cast<uint8_t*>(buf)[236 - 128] ^= 1;
      }
      return e;
    }

   private:
    int* torn_;
  };
  platform::OsError openFile(const std::string& p, unsigned a, unsigned s,
                             platform::Disposition d,
                             std::unique_ptr<platform::File>* out) override {
    std::unique_ptr<platform::File> f;
    platform::OsError e = target()->openFile(p, a, s, d, &f);
    if (e == 0) out->reset(new TornFile(std::move(f), &tornReads));
    return e;
  }
};

TEST_F(HeaderTest, TornHeaderHealsOnReread) {
  create(HeaderForm::kExtended);
  TornReadEnv torn(platform::Env::Default());
  platform::Env::installDefault(&torn);
  torn.tornReads = 3;  // the first read and two re-reads are torn
  const ErrorNumber err = openFcb(0, "D.dat", 8);  // read-only: no locked re-read
  platform::Env::installDefault(nullptr);
  EXPECT_EQ(0, err);
  EXPECT_EQ(0, torn.tornReads);
  EXPECT_EQ(std::string::npos, statusLog().find("Retried HDR I/O failed"));
}

TEST_F(HeaderTest, NumrecHighHalfResetOnNonHugeFile) {
  create(HeaderForm::kExtended);
  patch32(path("D.dat"), hdr::kPhyrecHigh, 1);  // phyrec2; the size is phyrec + 1
  ASSERT_EQ(0, openFcb(0, "D.dat", 3));
  EXPECT_NE(std::string::npos,
            statusLog().find("\tResetting unexpected numrec2/phyrec2 values. Corrected on disk "
                             "only if file update occurs: nonHUGE file...\n"));
  EXPECT_EQ(1u, testing::read32(path("D.dat"), hdr::kPhyrecHigh));  // not yet on disk
  FCB& f = *fcbFor(0);
  EXPECT_EQ(599u, f.phyrec());
  ASSERT_EQ(0, writeHeader(f));
  EXPECT_EQ(0u, testing::read32(path("D.dat"), hdr::kPhyrecHigh));
}

}  // namespace
}  // namespace isam
}  // namespace tvn
