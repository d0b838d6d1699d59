#include "isam/file_set.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "isam/create.h"
#include "isam/engine.h"
#include "isam/engine_testing.h"
#include "isam/fcb.h"
#include "schema/file_defs.h"

namespace tvn {
namespace isam {
namespace {

using testing::EngineTest;

class FileSetTest : public EngineTest {
 protected:
  void TearDown() override {
    schema::resetFileSetDefs();
    EngineTest::TearDown();
  }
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

TEST_F(FileSetTest, TalvornSetsGetTheirNumbers) {
  ASSERT_EQ(0, schema::createDatabase(""));
  const int16_t expected[schema::kFileSetCount] = {0, 12, 15, 17, 24};
  for (int set = 0; set < schema::kFileSetCount; ++set) {
    IsamFileDef& def = schema::fileSetDef(set);
    ASSERT_EQ(0, ctisamopen(&def)) << schema::fileSetName(set);
    EXPECT_EQ(expected[set], def.assignedFileNumber);
    EXPECT_EQ(0, isamCode());
  }
  // Keys follow their data files; the Patient index file is huge.
  FCB* idKey = fcbFor(1);
  ASSERT_NE(nullptr, idKey);
  EXPECT_EQ(4, idKey->keylng());
  EXPECT_TRUE(idKey->isHuge());
  EXPECT_EQ(10, idKey->mbrcnt());
  EXPECT_EQ(10, fcbFor(11)->mbrnum());
  EXPECT_EQ(idKey, fcbFor(11)->host);
  EXPECT_EQ("PatientHomeEmailKey", isamEntry(11)->indexName);
  EXPECT_EQ(11u, isamEntry(0)->indexList.size());
  EXPECT_EQ(0, isamEntry(13)->listPosition);
  EXPECT_EQ(12, isamEntry(14)->dataFileNo);
  // EDocument's serial segment is registered with its data file.
  EXPECT_EQ(4, fcbFor(24)->serialOffset);
  EXPECT_EQ(4, fcbFor(24)->serialLength);
  EXPECT_EQ(3, isamEntry(25)->segments[0].mode);
  EXPECT_EQ(0, ctisamclose());
}

TEST_F(FileSetTest, DefinitionMustMatchTheHeaders) {
  ASSERT_EQ(0, schema::createDatabase(""));
  struct Case {
    const char* what;
    int set;
    std::function<void(std::vector<IsamIndexDef>*, std::vector<IsamSegmentDef>*)> change;
    ErrorNumber expected;
    int fileOffset;  // of the file number concerned, from the data file's
  };
  const Case cases[] = {
      {"key length", schema::kAlertSet,
       [](std::vector<IsamIndexDef>* x, std::vector<IsamSegmentDef>*) { (*x)[3].keyLength = 15; },
       608, 4},
      {"duplicates flag", schema::kPatientCaseSet,
       [](std::vector<IsamIndexDef>* x, std::vector<IsamSegmentDef>*) { (*x)[1].duplicates = 1; },
       608, 2},
      {"key type bit 0x80", schema::kConditionSet,
       [](std::vector<IsamIndexDef>* x, std::vector<IsamSegmentDef>*) { (*x)[0].keyType = 0x80; },
       608, 1},
      {"one index fewer", schema::kAlertSet,
       [](std::vector<IsamIndexDef>* x, std::vector<IsamSegmentDef>*) { x->pop_back(); }, 124, 1},
      {"one index more", schema::kEDocumentSet,
       [](std::vector<IsamIndexDef>* x, std::vector<IsamSegmentDef>*) { x->push_back(x->back()); },
       124, 1},
      {"segment sum", schema::kEDocumentSet,
       [](std::vector<IsamIndexDef>* x, std::vector<IsamSegmentDef>* s) {
         *s = {{484, 4, 1}, {488, 5, 1}};
         (*x)[2].segments = s->data();
       },
       115, 3},
      {"too many segments", schema::kConditionSet,
       [](std::vector<IsamIndexDef>* x, std::vector<IsamSegmentDef>* s) {
         s->assign(17, IsamSegmentDef{0, 0, 0});
         (*x)[0].segments = s->data();
         (*x)[0].segmentCount = 17;
       },
       109, 1},
      {"segment mode 0x200", schema::kConditionSet,
       [](std::vector<IsamIndexDef>* x, std::vector<IsamSegmentDef>* s) {
         *s = {{4, 4, 8}, {104, 2, 0x201}, {106, 2, 1}};
         (*x)[0].segments = s->data();
       },
       116, 1},
      {"segment mode 0x80", schema::kConditionSet,
       [](std::vector<IsamIndexDef>* x, std::vector<IsamSegmentDef>* s) {
         *s = {{4, 4, 8}, {104, 2, 0x81}, {106, 2, 1}};
         (*x)[0].segments = s->data();
       },
       694, 1},
      {"second serial segment", schema::kEDocumentSet,
       [](std::vector<IsamIndexDef>* x, std::vector<IsamSegmentDef>* s) {
         *s = {{484, 4, 3}, {488, 4, 1}};
         (*x)[2].segments = s->data();
       },
       554, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    IsamFileDef def = schema::fileSetDef(c.set);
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
  for (int set = 0; set < schema::kFileSetCount; ++set) {
    EXPECT_EQ(0, ctisamopen(&schema::fileSetDef(set)));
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
  EXPECT_EQ(46, ctisamopen(&requested));
  requested.fileNumber = 100;
  EXPECT_EQ(0, ctisamopen(&requested));
  EXPECT_EQ(100, requested.assignedFileNumber);
  EXPECT_EQ(0, ctisamclose());
}

// The data file's header must agree with the definition as well: callers'
// record buffers hold recordLength bytes, and every record read or written
// moves reclng bytes through them.
TEST_F(FileSetTest, RecordLengthMustMatchTheDefinition) {
  ASSERT_EQ(0, schema::createDatabase(""));
  for (uint16_t reclng : {1792, 448, 897}) {
    SCOPED_TRACE(reclng);
    testing::patch16(path("Patient.dat"), 44, reclng);
    const std::string before = testing::readFile(path("Patient.dat"));
    IsamFileDef def = schema::fileSetDef(schema::kPatientSet);
    EXPECT_EQ(608, ctisamopen(&def));
    EXPECT_EQ(608, isamCode());
    EXPECT_EQ(0, currentInstance()->isamFileNo);  // the data file's number
    EXPECT_EQ(-1, def.assignedFileNumber);
    EXPECT_TRUE(nothingOpen());
    EXPECT_EQ(before, testing::readFile(path("Patient.dat")));
    // A definition without a record length takes the header's.
    def.recordLength = 0;
    EXPECT_EQ(0, ctisamopen(&def));
    EXPECT_EQ(0, ctisamclose());
    ASSERT_EQ(0, ctisaminit(50, 500, 64));
  }
  testing::patch16(path("Patient.dat"), 44, 896);
  EXPECT_EQ(0, ctisamopen(&schema::fileSetDef(schema::kPatientSet)));
}

// The serial segment an extended data header keeps for the other programs
// is taken only when it lies within the record and fits a serial number;
// otherwise the header is damaged (13) and the add path never sees it.
TEST_F(FileSetTest, StoredSerialSegmentMustLieWithinTheRecord) {
  ASSERT_EQ(0, schema::createDatabase(""));  // Patient.dat: extended, 896 bytes
  struct Case {
    uint16_t offsetPlusOne, length;
    ErrorNumber expected;
  };
  const Case cases[] = {
      {0, 0, 0},      // none
      {5, 4, 0},      // at 4, four bytes
      {889, 8, 0},    // the record's last eight bytes
      {890, 8, 13},   // one byte past the end
      {897, 4, 13},   // just behind the record
      {0xFFFF, 2, 13},
      {5, 0, 13},     // an offset without a length
      {5, 9, 13},     // longer than a serial number
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.offsetPlusOne) + "/" + std::to_string(c.length));
    testing::patch16(path("Patient.dat"), 256, c.offsetPlusOne);
    testing::patch16(path("Patient.dat"), 258, c.length);
    IsamFileDef def = schema::fileSetDef(schema::kPatientSet);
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
      {"missing data file", [](IsamFileDef* d) { d->fileName = const_cast<char*>("Absent"); }, 12},
      {"missing folder",
       [](IsamFileDef* d) { d->fileName = const_cast<char*>("nofolder/Plain"); }, 12},
      {"empty name", [&](IsamFileDef* d) { d->fileName = empty; }, 130},
      {"name too long",
       [&](IsamFileDef* d) { d->fileName = const_cast<char*>(longName.c_str()); }, 130},
      {"65 indexes",
       [&](IsamFileDef* d) {
         d->indexes = many.data();
         d->indexCount = 65;
       },
       107},
      {"missing index file",
       [&](IsamFileDef* d) {
         static IsamIndexDef other;
         other = indexes[0];
         other.indexFileName = "Absent.idx";
         d->indexes = &other;
       },
       12},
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
  // On disk 12; a definition saying 13 fails on the header (608) ...
  twelve[0].keyLength = 13;
  EXPECT_EQ(608, ctisamopen(&standard));
}

TEST_F(FileSetTest, ToolCreatesAndPrintsADatabase) {
  std::string bin;
  if (!testing::env()->getEnv("TVN_TEST_BIN_DIR", &bin)) GTEST_SKIP() << "no TVN_TEST_BIN_DIR";
  const std::string tool = bin + "/tvntool" + (testing::env()->pathExists(bin + "/tvntool.exe") ? ".exe" : "");
  if (!testing::env()->pathExists(tool)) GTEST_SKIP() << "tvntool not built";
  std::unique_ptr<platform::Process> child;
  ASSERT_EQ(0u, testing::env()->startProcess({tool, "create", path("db")}, {}, &child));
  uint32_t code = 99;
  child->wait(&code);
  ASSERT_EQ(0u, code);
  ASSERT_EQ(0u, testing::env()->setCurrentDirectory(path("db")));
  for (int set = 0; set < schema::kFileSetCount; ++set) {
    ASSERT_EQ(0, ctisamopen(&schema::fileSetDef(set)));
  }
  EXPECT_EQ(24, schema::eDocumentDef().assignedFileNumber);
  EXPECT_EQ(0, ctisamclose());
}

}  // namespace
}  // namespace isam
}  // namespace tvn
