#include "isam/fcb.h"

#include <functional>
#include <random>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "isam/create.h"
#include "isam/engine.h"
#include "isam/engine_testing.h"
#include "isam/file_io.h"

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
       36},
      {"truncated extended part", "D.dat", HeaderForm::kExtended, 3,
       [](const std::string& p) {
         std::string c = testing::readFile(p);
         platform::writeWholeFile(testing::env(), p, c.substr(0, 300));
       },
       36},
      {"empty file", "D.idx", HeaderForm::kStandard, 3,
       [](const std::string& p) { platform::writeWholeFile(testing::env(), p, ""); }, 36},
      {"garbage", "D.dat", HeaderForm::kStandard, 3,
       [](const std::string& p) {
         patchBytes(p, 0, std::vector<uint8_t>(128, 0xA5));
       },
       13},
      {"selfpos", "D.dat", HeaderForm::kStandard, 3, [](const std::string& p) { patch32(p, 80, 4); },
       13},
      {"segment mark", "D.dat", HeaderForm::kStandard, 3,
       [](const std::string& p) {
         patchBytes(p, 0, {'F', 'C', '!', 'S', 'E', 'G', 'M'});
         patch32(p, 80, 1);
       },
       696},
      {"selfpos high half", "D.dat", HeaderForm::kExtended, 3,
       [](const std::string& p) { patch32(p, 208, 1); }, 13},
      {"filetype", "D.dat", HeaderForm::kStandard, 3, [](const std::string& p) { patch16(p, 64, 3); },
       13},
      {"superkind", "D.dat", HeaderForm::kStandard, 3,
       [](const std::string& p) { patch16(p, 92, 7); }, 13},
      {"data file with members", "D.dat", HeaderForm::kStandard, 3,
       [](const std::string& p) { patch16(p, 68, 1); }, 13},
      {"nodsiz not a multiple of 128", "D.idx", HeaderForm::kStandard, 3,
       [](const std::string& p) { patch16(p, 42, 200); }, 13},
      {"node size 0", "D.idx", HeaderForm::kStandard, 3,
       [](const std::string& p) { patch16(p, 42, 0); }, 13},
      {"node size 0, exclusive", "D.idx", HeaderForm::kStandard, 0,
       [](const std::string& p) { patch16(p, 42, 0); }, 13},
      {"record length 0", "D.dat", HeaderForm::kStandard, 3,
       [](const std::string& p) { patch16(p, 44, 0); }, 13},
      {"hdrver", "D.dat", HeaderForm::kStandard, 3,
       [](const std::string& p) { patch16(p, 40, 0x91); }, 672},
      {"hdrver of six-byte marks", "D.idx", HeaderForm::kExtended, 3,
       [](const std::string& p) { patch32(p, 176, kXflags2SixByteMarks); }, 672},
      {"defmask", "D.dat", HeaderForm::kStandard, 3,
       [](const std::string& p) { patch32(p, 100, 0xAF | 0x100000); }, 744},
      {"mirrored", "D.dat", HeaderForm::kStandard, 3,
       [](const std::string& p) { patch16(p, 98, 0x01); }, 550},
      {"magic", "D.dat", HeaderForm::kExtended, 3, [](const std::string& p) { patch32(p, 212, 0); },
       673},
      {"write counter copy", "D.idx", HeaderForm::kExtended, 3,
       [](const std::string& p) { patch32(p, 236, 9); }, 689},
      {"numrec2 on a non-huge file", "D.dat", HeaderForm::kExtended, 3,
       [](const std::string& p) {
         patch32(p, 136, 1);
         patch32(p, 160, 1);  // not the repairable case
       },
       689},
      {"phyrec2 on a non-huge file that is too long", "D.dat", HeaderForm::kExtended, 3,
       [](const std::string& p) {
         patch32(p, 128, 1);
         patchBytes(p, 600, {0});
       },
       689},
      {"unusable xflags2", "D.dat", HeaderForm::kExtended, 3,
       [](const std::string& p) { patch32(p, 176, 0x400000); }, 728},
      {"node larger than the buffers", "D.idx", HeaderForm::kStandard, 3,
       [](const std::string& p) { patch16(p, 42, 1); }, 40},
      {"variable-length mode", "D.dat", HeaderForm::kStandard, 3 | kModeVariable,
       [](const std::string&) {}, 48},
      {"key length", "D.idx", HeaderForm::kStandard, 3,
       [](const std::string& p) { patch16(p, 66, 1025); }, 45},
      {"compaction mark", "D.dat", HeaderForm::kStandard, 3,
       [](const std::string& p) { patchBytes(p, 56, {'c'}); }, 15},
      {"member count", "D.idx", HeaderForm::kStandard, 3,
       [](const std::string& p) { patch16(p, 68, 128); }, 23},
      {"host member number", "D.idx", HeaderForm::kStandard, 3,
       [](const std::string& p) { patch16(p, 70, 1); }, 23},
      {"member's member number", "D.idx", HeaderForm::kStandard, 3,
       [](const std::string& p) { patch16(p, 128 + 70, 5); }, 23},
      {"member selfpos", "D.idx", HeaderForm::kStandard, 3,
       [](const std::string& p) { patch32(p, 128 + 80, 0); }, 13},
      {"member node size", "D.idx", HeaderForm::kStandard, 3,
       [](const std::string& p) { patch16(p, 128 + 42, 4096); }, 13},
      {"transaction control", "D.dat", HeaderForm::kStandard, 3,
       [](const std::string& p) { patch16(p, 50, 0x10); }, 53},
      {"word 116", "D.dat", HeaderForm::kStandard, 3,
       [](const std::string& p) { patch32(p, 116, 1); }, 606},
      {"word 228", "D.dat", HeaderForm::kExtended, 3,
       [](const std::string& p) { patch32(p, 228, 0x200); }, 940},
      {"update mark", "D.dat", HeaderForm::kStandard, 3,
       [](const std::string& p) { patchBytes(p, 56, {0xFF}); }, 14},
      // The end-of-file words (D.dat ends at 199, D.idx at 8191).
      {"numrec past phyrec", "D.dat", HeaderForm::kStandard, 3,
       [](const std::string& p) { patch32(p, 8, 299); }, 13},
      {"numrec past phyrec, huge", "D.dat", HeaderForm::kHuge, 3,
       [](const std::string& p) { patch32(p, 136, 1); }, 13},
      {"index numrec past phyrec", "D.idx", HeaderForm::kStandard, 3,
       [](const std::string& p) { patch32(p, 8, 2 * 8192 - 1); }, 13},
      {"numrec and phyrec far past the end", "D.dat", HeaderForm::kStandard, 3,
       [](const std::string& p) {
         patch32(p, 0, 64u << 20);
         patch32(p, 8, 64u << 20);
       },
       13},
      {"index numrec and phyrec past the end", "D.idx", HeaderForm::kExtended, 3,
       [](const std::string& p) {
         patch32(p, 0, 66 * 8192 - 1);
         patch32(p, 8, 66 * 8192 - 1);
       },
       13},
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

// What a sound file may show at its end: slots taken by adds that stopped
// before writing them (numrec up to 64 slots past the end of the file), and
// pre-extended space not yet on disk (phyrec past the end).
TEST_F(HeaderTest, EndOfFileWordsOfSoundFilesOpen) {
  struct Case {
    uint32_t numrec, phyrec;
    ErrorNumber expected;
  };
  const Case cases[] = {
      {199 + 3 * 100, 199 + 3 * 100, 0},
      {199 + 64 * 100, 199 + 64 * 100, 0},
      {200 + 64 * 100, 200 + 64 * 100, 13},
      {199, 1u << 30, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.numrec) + "/" + std::to_string(c.phyrec));
    testing::env()->deleteFile(path("D.dat"));
    testing::env()->deleteFile(path("D.idx"));
    create(HeaderForm::kStandard);
    patch32(path("D.dat"), 0, c.phyrec);
    patch32(path("D.dat"), 8, c.numrec);
    EXPECT_EQ(c.expected, openFcb(0, "D.dat", 3));
    closeFcb(0);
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
      {"D.dat", 44, 200},   // reclng
      {"D.dat", 64, 2},     // filetype
      {"D.dat", 98, 0},     // xflags: a standard header
      {"D.dat", 98, 0x42},  // xflags: a huge file
      {"D.idx", 42, 4096},  // nodsiz
      {"D.idx", 66, 8},     // keylng
      {"D.idx", 68, 2},     // mbrcnt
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
    EXPECT_EQ(13, lockAndReread(f));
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
  patchBytes(path("D.dat"), 56, {'c'});
  EXPECT_EQ(0, openFcb(0, "D.dat", 3 | kModeOpenDamaged));
  // Any mark other than 'c' is 'R' in memory.
  patchBytes(path("D.idx"), 56, {0xFF});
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
  patch16(path("D.dat"), 98, 0xFFFF);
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
    patch32(path("D.dat"), 84, 0x12345678);
    patch32(path("D.dat"), 124, 0xCAFEF00D);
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
    EXPECT_EQ(0x12345678u, g.u32(84));
    EXPECT_EQ(0xCAFEF00Du, g.u32(124));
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
  EXPECT_EQ(16383u, testing::read32(path("D.idx"), 512 + 8));
  EXPECT_EQ(0u, testing::read32(path("D.idx"), 512 + 28));  // tree part not written
  EXPECT_EQ(0u, testing::read32(path("D.idx"), 512 + 108));
  ASSERT_EQ(0, writeTreePart(member));
  EXPECT_EQ(8192u, testing::read32(path("D.idx"), 512 + 28));
  EXPECT_EQ(1u, testing::read32(path("D.idx"), 512 + 108));
  EXPECT_EQ(1u, testing::read32(path("D.idx"), 512 + 236));
  // The host header is untouched.
  EXPECT_EQ(0u, testing::read32(path("D.idx"), 108));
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
  EXPECT_EQ(4u, testing::read32(path("D.dat"), 24));
  EXPECT_EQ(2u, testing::read32(path("D.dat"), 108));
  EXPECT_EQ(0u, testing::readBytes(path("D.dat"), 56, 1).at(0));
  EXPECT_NE(0u, testing::read32(path("D.dat"), 112));  // clstime
}

TEST_F(HeaderTest, TornHeaderIsRetriedThenLogged) {
  create(HeaderForm::kExtended);
  patch32(path("D.dat"), 108, 7);  // wrtcnt differs from its copy on every read
  // Accepted only with the open-damaged mode and a mark set.
  patchBytes(path("D.dat"), 56, {'R'});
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
class TornReadEnv : public platform::EnvWrapper {
 public:
  explicit TornReadEnv(platform::Env* target) : EnvWrapper(target) {}
  int tornReads = 0;
  class TornFile : public platform::File {
   public:
    TornFile(std::unique_ptr<platform::File> f, int* torn) : f_(std::move(f)), torn_(torn) {}
    platform::OsError readAt(uint64_t pos, void* buf, uint32_t len, uint32_t* done) override {
      platform::OsError e = f_->readAt(pos, buf, len, done);
      if (e == 0 && pos == 0 && len >= 240 && *torn_ > 0) {
        --*torn_;
        static_cast<uint8_t*>(buf)[236] ^= 1;
      } else if (e == 0 && pos == 128 && *torn_ > 0) {
        --*torn_;
        static_cast<uint8_t*>(buf)[236 - 128] ^= 1;
      }
      return e;
    }
    platform::OsError writeAt(uint64_t p, const void* b, uint32_t l, uint32_t* d) override {
      return f_->writeAt(p, b, l, d);
    }
    platform::OsError size(uint64_t* o) override { return f_->size(o); }
    platform::OsError flush() override { return f_->flush(); }
    platform::OsError truncate(uint64_t l) override { return f_->truncate(l); }
    platform::OsError lock(uint64_t o, uint64_t l, platform::LockKind k,
                           platform::LockWait w) override {
      return f_->lock(o, l, k, w);
    }
    platform::OsError unlock(uint64_t o, uint64_t l) override { return f_->unlock(o, l); }
    platform::OsError close() override { return f_->close(); }
    int64_t handleNumber() const override { return f_->handleNumber(); }

   private:
    std::unique_ptr<platform::File> f_;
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
  platform::Env::setDefaultForTesting(&torn);
  torn.tornReads = 3;  // the first read and two re-reads are torn
  const ErrorNumber err = openFcb(0, "D.dat", 8);  // read-only: no locked re-read
  platform::Env::setDefaultForTesting(nullptr);
  EXPECT_EQ(0, err);
  EXPECT_EQ(0, torn.tornReads);
  EXPECT_EQ(std::string::npos, statusLog().find("Retried HDR I/O failed"));
}

TEST_F(HeaderTest, NumrecHighHalfResetOnNonHugeFile) {
  create(HeaderForm::kExtended);
  patch32(path("D.dat"), 128, 1);  // phyrec2; the size is phyrec + 1
  ASSERT_EQ(0, openFcb(0, "D.dat", 3));
  EXPECT_NE(std::string::npos,
            statusLog().find("\tResetting unexpected numrec2/phyrec2 values. Corrected on disk "
                             "only if file update occurs: nonHUGE file...\n"));
  EXPECT_EQ(1u, testing::read32(path("D.dat"), 128));  // not yet on disk
  FCB& f = *fcbFor(0);
  EXPECT_EQ(599u, f.phyrec());
  ASSERT_EQ(0, writeHeader(f));
  EXPECT_EQ(0u, testing::read32(path("D.dat"), 128));
}

}  // namespace
}  // namespace isam
}  // namespace tvn
