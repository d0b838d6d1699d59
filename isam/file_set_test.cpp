#include "isam/file_set.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "isam/create.h"
#include "isam/instance.h"
#include "isam/engine_test_util.h"
#include "isam/fcb.h"
#include "isam/file_set_test_util.h"

namespace tvn {
namespace isam {
namespace {

using testing::EngineTest;

class FileSetTest : public EngineTest {
 protected:
  bool nothingOpen() const {
    for (auto& slot : currentInstance()->fileTable) {
      if (slot != nullptr) return false;
    }
    for (auto& entry : currentInstance()->isamTable) {
      if (entry.kind != IsamEntry::Kind::kNone) return false;
    }
    return true;
  }
  // A definition of one data file with the given indexes, created on disk.
  IsamFileDef makeSet(const char* name, std::vector<IsamIndexDef>* indexes,
                      CreateOptions options = CreateOptions()) {
    names_.push_back(name);
    IsamFileDef def{&names_.back()[0], -1, 64, 640, 3, static_cast<int16_t>(indexes->size()),
                    8192, 3, indexes->data(), nullptr, nullptr, -1};
    EXPECT_EQ(0, createFileSet(def, options));
    return def;
  }
  std::vector<std::string> names_;
};

TEST_F(FileSetTest, DefinitionMustMatchTheHeaders) {
  ASSERT_EQ(0, testing::createTestSets());
  struct Case {
    const char* what;
    int set;
    std::function<void(std::vector<IsamIndexDef>*, std::vector<IsamSegmentDef>*)> change;
    ErrorNumber expected;
    int fileOffset;  // of the file number concerned, from the data file's
  };
  const Case cases[] = {
      {"key length", testing::kPeopleSet,
       [](std::vector<IsamIndexDef>* x, std::vector<IsamSegmentDef>*) { (*x)[3].keyLength = 23; },
       error::kDefinitionMismatch, 4},
      {"duplicates flag", testing::kPeopleSet,
       [](std::vector<IsamIndexDef>* x, std::vector<IsamSegmentDef>*) { (*x)[2].duplicates = 1; },
       error::kDefinitionMismatch, 3},
      {"key type bit 0x80", testing::kPeopleSet,
       [](std::vector<IsamIndexDef>* x, std::vector<IsamSegmentDef>*) { (*x)[0].keyType = 0x80; },
       error::kDefinitionMismatch, 1},
      {"one index fewer", testing::kPeopleSet,
       [](std::vector<IsamIndexDef>* x, std::vector<IsamSegmentDef>*) { x->pop_back(); },
       error::kMemberCountMismatch, 1},
      {"one index more", testing::kDocumentsSet,
       [](std::vector<IsamIndexDef>* x, std::vector<IsamSegmentDef>*) { x->push_back(x->back()); },
       error::kMemberCountMismatch, 1},
      {"segment sum", testing::kDocumentsSet,
       [](std::vector<IsamIndexDef>* x, std::vector<IsamSegmentDef>* s) {
         *s = {{8, 4, 8}, {12, 5, 1}};
         (*x)[2].segments = s->data();
       },
       error::kKeyLengthMismatch, 3},
      {"too many segments", testing::kPeopleSet,
       [](std::vector<IsamIndexDef>* x, std::vector<IsamSegmentDef>* s) {
         s->assign(17, IsamSegmentDef{0, 0, 0});
         (*x)[0].segments = s->data();
         (*x)[0].segmentCount = 17;
       },
       error::kTooManySegments, 1},
      {"segment mode 0x200", testing::kPeopleSet,
       [](std::vector<IsamIndexDef>* x, std::vector<IsamSegmentDef>* s) {
         *s = {{28, 2, 1}, {4, 4, 0x208}};
         (*x)[2].segments = s->data();
       },
       error::kBadSegmentMode, 3},
      {"segment mode 0x80", testing::kPeopleSet,
       [](std::vector<IsamIndexDef>* x, std::vector<IsamSegmentDef>* s) {
         *s = {{28, 2, 1}, {4, 4, 0x88}};
         (*x)[2].segments = s->data();
       },
       error::kUnusableSegment, 3},
      {"second serial segment", testing::kDocumentsSet,
       [](std::vector<IsamIndexDef>* x, std::vector<IsamSegmentDef>* s) {
         *s = {{8, 4, 3}, {12, 4, 1}};
         (*x)[2].segments = s->data();
       },
       error::kSerialSegmentMismatch, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    IsamFileDef def = testing::testSetDef(c.set);
    std::vector<IsamIndexDef> indexes(def.indexes, def.indexes + def.indexCount);
    std::vector<IsamSegmentDef> segments;
    c.change(&indexes, &segments);
    def.indexes = indexes.data();
    def.indexCount = static_cast<int16_t>(indexes.size());
    EXPECT_EQ(c.expected, ctisamopen(&def));
    EXPECT_EQ(c.expected, isamCode());
    EXPECT_EQ(c.fileOffset, currentInstance()->isamFileNo);
    EXPECT_EQ(-1, def.assignedFileNumber);
    EXPECT_TRUE(nothingOpen());
  }
  // The files are as created: the good definitions still open.
  for (int set = 0; set < testing::kTestSetCount; ++set) {
    IsamFileDef def = testing::testSetDef(set);
    EXPECT_EQ(0, ctisamopen(&def));
  }
}

TEST_F(FileSetTest, NamingAndNumbering) {
  IsamSegmentDef seg[] = {{0, 4, 1}};
  std::vector<IsamIndexDef> indexes = {
      {4, 0, 0, 0, 0, 1, seg, "A", nullptr, nullptr, nullptr},
      {8, 0, 1, 0, 0, 1, seg, "B", "Extra.idx", nullptr, nullptr},
      {8, 0, 1, 0, 0, 1, seg, "C", nullptr, nullptr, nullptr}};
  testing::env()->createDirectory(path("sub"));
  IsamFileDef def = makeSet("sub/Named", &indexes);
  EXPECT_TRUE(testing::env()->pathExists("Extra.idx"));  // the name exactly, no folder added
  ASSERT_EQ(0, ctisamopen(&def));
  EXPECT_EQ(0, def.assignedFileNumber);
  EXPECT_EQ("sub/Named.dat", fcbFor(0)->name);
  EXPECT_EQ("sub/Named.idx", fcbFor(1)->name);
  EXPECT_EQ("Extra.idx", fcbFor(2)->name);
  EXPECT_EQ(fcbFor(2), fcbFor(3)->host);  // C is a member of the file opened last
  // The same definition again gets the next free numbers.
  IsamFileDef again = def;
  ASSERT_EQ(0, ctisamopen(&again));
  EXPECT_EQ(4, again.assignedFileNumber);
  // A requested number in use.
  IsamFileDef requested = def;
  requested.fileNumber = 2;
  EXPECT_EQ(error::kFileNumberInUse, ctisamopen(&requested));
  requested.fileNumber = 100;
  EXPECT_EQ(0, ctisamopen(&requested));
  EXPECT_EQ(100, requested.assignedFileNumber);
  EXPECT_EQ(0, ctisamclose());
}

// The data file's header must agree with the definition as well: callers'
// record buffers hold recordLength bytes, and every record read or written
// moves reclng bytes through them.
TEST_F(FileSetTest, RecordLengthMustMatchTheDefinition) {
  ASSERT_EQ(0, testing::createTestSets());  // People: 96 bytes
  for (uint16_t reclng : {192, 48, 97}) {
    SCOPED_TRACE(reclng);
    testing::patch16(path("People.dat"), hdr::kReclng, reclng);
    const std::string before = testing::readFile(path("People.dat"));
    IsamFileDef def = testing::testSetDef(testing::kPeopleSet);
    EXPECT_EQ(error::kDefinitionMismatch, ctisamopen(&def));
    EXPECT_EQ(error::kDefinitionMismatch, isamCode());
    EXPECT_EQ(0, currentInstance()->isamFileNo);  // the data file's number
    EXPECT_EQ(-1, def.assignedFileNumber);
    EXPECT_TRUE(nothingOpen());
    EXPECT_EQ(before, testing::readFile(path("People.dat")));
    // A definition without a record length takes the header's.
    def.recordLength = 0;
    EXPECT_EQ(0, ctisamopen(&def));
    EXPECT_EQ(0, ctisamclose());
    ASSERT_EQ(0, ctisaminit(50, 500, 64));
  }
  testing::patch16(path("People.dat"), hdr::kReclng, 96);
  IsamFileDef def = testing::testSetDef(testing::kPeopleSet);
  EXPECT_EQ(0, ctisamopen(&def));
}

// The serial segment an extended data header keeps for the other programs
// is taken only when it lies within the record and fits a serial number;
// otherwise the header is damaged (kBadHeader) and the add path never sees it.
TEST_F(FileSetTest, StoredSerialSegmentMustLieWithinTheRecord) {
  ASSERT_EQ(0, testing::createTestSets());  // People.dat: extended, 96 bytes
  struct Case {
    uint16_t offsetPlusOne, length;
    ErrorNumber expected;
  };
  const Case cases[] = {
      {0, 0, 0},      // none
      {5, 4, 0},      // at 4, four bytes
      {89, 8, 0},     // the record's last eight bytes
      {90, 8, error::kBadHeader},    // one byte past the end
      {97, 4, error::kBadHeader},    // just behind the record
      {0xFFFF, 2, error::kBadHeader},
      {5, 0, error::kBadHeader},     // an offset without a length
      {5, 9, error::kBadHeader},     // longer than a serial number
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.offsetPlusOne) + "/" + std::to_string(c.length));
    testing::patch16(path("People.dat"), hdr::kSerialOffsetPlusOne, c.offsetPlusOne);
    testing::patch16(path("People.dat"), hdr::kSerialLength, c.length);
    IsamFileDef def = testing::testSetDef(testing::kPeopleSet);
    EXPECT_EQ(c.expected, ctisamopen(&def));
    if (c.expected == 0) {
      FCB* data = fcbFor(def.assignedFileNumber);
      ASSERT_NE(nullptr, data);
      EXPECT_EQ(c.offsetPlusOne == 0 ? 0 : c.offsetPlusOne - 1, data->serialOffset);
      EXPECT_EQ(c.length, data->serialLength);
      EXPECT_EQ(0, ctisamclose());
      ASSERT_EQ(0, ctisaminit(50, 500, 64));
    } else {
      EXPECT_EQ(0, currentInstance()->isamFileNo);
      EXPECT_TRUE(nothingOpen());
    }
  }
}

TEST_F(FileSetTest, OpenFailuresLeaveNothingOpen) {
  IsamSegmentDef seg[] = {{0, 4, 1}};
  std::vector<IsamIndexDef> indexes = {{4, 0, 0, 0, 0, 1, seg, "A", nullptr, nullptr, nullptr}};
  IsamFileDef def = makeSet("Plain", &indexes);
  char empty[] = "";
  const std::string longName(252, 'n');
  std::vector<IsamIndexDef> many(65, indexes[0]);
  struct Case {
    const char* what;
    std::function<void(IsamFileDef*)> change;
    ErrorNumber expected;
  };
  const Case cases[] = {
      {"missing data file", [](IsamFileDef* d) { d->fileName = const_cast<char*>("Absent"); },
       error::kFileNotFound},
      {"missing folder",
       [](IsamFileDef* d) { d->fileName = const_cast<char*>("nofolder/Plain"); },
       error::kFileNotFound},
      {"empty name", [&](IsamFileDef* d) { d->fileName = empty; }, error::kBadFileName},
      {"name too long",
       [&](IsamFileDef* d) { d->fileName = const_cast<char*>(longName.c_str()); },
       error::kBadFileName},
      {"65 indexes",
       [&](IsamFileDef* d) {
         d->indexes = many.data();
         d->indexCount = 65;
       },
       error::kTooManyIndexes},
      {"missing index file",
       [&](IsamFileDef* d) {
         static IsamIndexDef other;
         other = indexes[0];
         other.indexFileName = "Absent.idx";
         d->indexes = &other;
       },
       error::kFileNotFound},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    IsamFileDef d = def;
    c.change(&d);
    EXPECT_EQ(c.expected, ctisamopen(&d));
    EXPECT_EQ(-1, d.assignedFileNumber);
    EXPECT_TRUE(nothingOpen());
  }
  EXPECT_EQ(0, ctisamopen(&def));
}

TEST_F(FileSetTest, HugeIndexNeedsEightByteSuffix) {
  IsamSegmentDef seg[] = {{0, 8, 1}};
  std::vector<IsamIndexDef> indexes = {{16, 0, 1, 0, 0, 1, seg, "A", nullptr, nullptr, nullptr}};
  CreateOptions huge;
  huge.dataForm = HeaderForm::kHuge;
  huge.indexForm = HeaderForm::kHuge;
  IsamFileDef def = makeSet("Huge", &indexes, huge);
  EXPECT_EQ(0, ctisamopen(&def));
  EXPECT_EQ(0, ctisamclose());
  ASSERT_EQ(0, ctisaminit(50, 500, 64));
  // The same key length with a 4-byte suffix in a standard index file.
  std::vector<IsamIndexDef> twelve = {{12, 0, 1, 0, 0, 1, seg, "A", nullptr, nullptr, nullptr}};
  IsamFileDef standard = makeSet("Standard", &twelve);
  EXPECT_EQ(0, ctisamopen(&standard));
  // On disk 12; a definition saying 13 fails on the header ...
  twelve[0].keyLength = 13;
  EXPECT_EQ(error::kDefinitionMismatch, ctisamopen(&standard));
}

}  // namespace
}  // namespace isam
}  // namespace tvn
