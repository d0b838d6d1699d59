// tvntool rebuild against databases made by tvntool create and seed: an
// index with a torn node (its second 4 KB page from an older image of the
// node) and an index marked damaged ('R') are made anew from the data file
// and verify clean, the old index kept as .bad; refusals leave the old
// index exactly as it was. The program itself makes a marked index anew
// before it opens the database, when nobody else has the set open.

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "isam/header_layout.h"
#include "platform/byte_order.h"
#include "platform/desktop.h"
#include "schema/file_defs.h"
#include "schema/record_layouts.h"
#include "tests/e2e_test_util.h"

namespace tvn {
namespace e2e {
namespace {

constexpr uint32_t kNodeSize = 8192;
constexpr uint32_t kPageSize = 4096;

void writeAt(const std::string& path, uint64_t position, const uint8_t* bytes, uint32_t length) {
  std::unique_ptr<platform::File> f;
  ASSERT_EQ(Env::Default()->openFile(path, platform::kAccessReadWrite, platform::kShareNone,
                                     platform::Disposition::kOpenExisting, &f),
            platform::kOk);
  uint32_t done = 0;
  ASSERT_EQ(f->writeAt(position, bytes, length, &done), platform::kOk);
  ASSERT_EQ(done, length);
  ASSERT_EQ(f->close(), platform::kOk);
}

class RebuildTest : public ToolDatabaseTest {
 protected:
  RebuildTest() : ToolDatabaseTest("rebuild") {}
  void SetUp() override {
    ToolDatabaseTest::SetUp();
    ASSERT_TRUE(Programs::setMainPath(db_ + kSep));
  }
  void TearDown() override { schema::resetFileSetDefs(); }

  std::string index(const char* set) const { return join(db_, std::string(set) + ".idx"); }

  // Marks the index damaged as the engine does (update mark 'R'); the
  // file's bytes after that.
  std::vector<uint8_t> markDamaged(const char* set) {
    const uint8_t mark = isam::kUpdMarkDamaged;
    writeAt(index(set), isam::hdr::kUpdmark, &mark, 1);
    return readFile(index(set));
  }

  // Seeds 150 patients, keeps the Alert index's image, seeds 150 more and
  // then gives the first (or the last) node whose second page changed that
  // page back from the older image: the node a kill inside its write
  // leaves. Its position, or 0 when no node changed so.
  uint64_t tearAlertNode(bool last) {
    EXPECT_EQ(tool({"seed", db_, "--patients", "150", "--no-verify"}), 0u);
    const std::vector<uint8_t> older = readFile(index("Alert"));
    EXPECT_EQ(tool({"seed", db_, "--patients", "150", "--no-verify"}), 0u);
    EXPECT_EQ(tool({"verify", db_}), 0u);
    const std::vector<uint8_t> newer = readFile(index("Alert"));
    uint64_t torn = 0;
    for (uint64_t pos = kNodeSize; pos + kNodeSize <= older.size(); pos += kNodeSize) {
      if (!std::equal(older.begin() + pos + kPageSize, older.begin() + pos + kNodeSize,
                      newer.begin() + pos + kPageSize)) {
        torn = pos;
        if (!last) break;
      }
    }
    if (torn != 0) {
      writeAt(index("Alert"), torn + kPageSize, older.data() + torn + kPageSize, kPageSize);
    }
    return torn;
  }

  // Copies the three-patient sample export into the test's folder and
  // imports it with the program; its messages in *messages.
  std::string importSample(std::vector<std::string>* messages) {
    const std::string from = join(join(variable("TVN_TEST_SOURCE_DIR"), "samples"), "intake.zlv");
    const std::string exportFile = join(folder_, "intake.zlv");
    EXPECT_EQ(Env::Default()->copyFile(from, exportFile, false), platform::kOk) << from;
    const std::string log = join(folder_, "messages.jsonl");
    EXPECT_EQ(programs_->run(kImportProgram, {exportFile}, log, temp_), 33u);
    *messages = fileLines(log);
    return exportFile;
  }
  std::vector<std::string> statusLog() const { return fileLines(join(db_, "CTSTATUS.FCS")); }

  // After a successful rebuild of `set` (whose old index was `before`):
  // the database verifies, every set still holds its `records` records,
  // the old index is kept byte for byte and no working file is left.
  void expectRebuilt(const char* set, const std::vector<uint8_t>& before, size_t records) {
    EXPECT_EQ(tool({"verify", db_}), 0u);
    for (const schema::RecordLayout* layout :
         {&schema::kPatientLayout, &schema::kAlertLayout, &schema::kEDocumentLayout}) {
      EXPECT_EQ(readRecords(db_, *layout).size(), records);
    }
    EXPECT_EQ(readFile(index(set) + ".bad"), before);
    EXPECT_FALSE(Env::Default()->pathExists(index(set) + ".new"));
    EXPECT_FALSE(Env::Default()->pathExists(join(db_, std::string(set) + ".rebuild")));
  }
};

// A torn write of one Alert node: its first page new, its second page as
// it was before the last 150 patients were added.
TEST_F(RebuildTest, TornNodeIsRebuiltFromTheDataFile) {
  const uint64_t torn = tearAlertNode(false);
  ASSERT_NE(torn, 0u) << "no node changed its second page";
  ASSERT_NE(tool({"verify", db_}), 0u) << "the torn node at " << torn << " went unnoticed";

  const std::vector<uint8_t> damaged = readFile(index("Alert"));
  ASSERT_EQ(tool({"rebuild", db_, "Alert"}), 0u);
  expectRebuilt("Alert", damaged, 300);
  // The records can be added to again through the new index.
  ASSERT_EQ(tool({"seed", db_, "--patients", "5"}), 0u);
  EXPECT_EQ(readRecords(db_, schema::kAlertLayout).size(), 305u);
}

// An index the engine has marked damaged (update mark 'R' at header byte
// 56) refuses every open until rebuilt; the huge-header Patient set too.
TEST_F(RebuildTest, IndexMarkedDamagedIsRebuilt) {
  ASSERT_EQ(tool({"seed", db_, "--patients", "300", "--no-verify"}), 0u);
  for (const char* set : {"Patient", "Condition"}) {
    SCOPED_TRACE(set);
    const std::vector<uint8_t> marked = markDamaged(set);
    ASSERT_NE(tool({"verify", db_}), 0u);
    ASSERT_EQ(tool({"rebuild", db_, set}), 0u);
    expectRebuilt(set, marked, 300);
  }
}

// The import program finds a marked index before it opens anything, makes
// it anew and imports; the engine status log says what it did.
TEST_F(RebuildTest, ProgramMakesAMarkedIndexAnewAndImports) {
  ASSERT_EQ(tool({"seed", db_, "--patients", "300", "--no-verify"}), 0u);
  const std::vector<uint8_t> marked = markDamaged("Patient");

  std::vector<std::string> messages;
  const std::string exportFile = importSample(&messages);
  EXPECT_EQ(messages, std::vector<std::string>{messageLine(
                          importCaption(), "3 patient(s) added to TALVORN...",
                          platform::kMbOk | platform::kMbIconInformation |
                              platform::kMbSystemModal)});
  EXPECT_FALSE(Env::Default()->pathExists(exportFile));
  EXPECT_EQ(readFile(index("Patient") + ".bad"), marked);
  EXPECT_EQ(readRecords(db_, schema::kPatientLayout).size(), 303u);
  EXPECT_EQ(tool({"verify", db_}), 0u);
  const std::vector<std::string> log = statusLog();
  ASSERT_GE(log.size(), 3u);
  EXPECT_NE(log[1].find("Index file marked damaged was made anew from its data file (300 "
                        "records, "),
            std::string::npos)
      << log[1];
  EXPECT_EQ(log[2], "Patient.idx");
}

// 2, 4 and 8 imports that start together on a marked index: one of them
// makes it anew, the others wait for that repair and find the set mended;
// every import adds its patients.
TEST_F(RebuildTest, ImportsStartingTogetherRepairOnce) {
  ASSERT_EQ(tool({"seed", db_, "--patients", "300", "--no-verify"}), 0u);
  const std::string sample = join(join(variable("TVN_TEST_SOURCE_DIR"), "samples"), "intake.zlv");
  std::string content;
  ASSERT_TRUE(platform::readWholeFile(Env::Default(), sample, &content));
  size_t patients = 300;
  for (int importers : {2, 4, 8}) {
    SCOPED_TRACE(std::to_string(importers) + " importers");
    markDamaged("Patient");
    Env::Default()->deleteFile(join(db_, "CTSTATUS.FCS"));
    std::vector<Child> children(importers);
    for (int k = 0; k < importers; ++k) {
      const std::string file = join(folder_, "intake" + std::to_string(k) + ".zlv");
      const std::string temp = join(temp_, std::to_string(importers) + "-" + std::to_string(k));
      // Each its own file: blanks after the root make the bytes differ.
      ASSERT_EQ(platform::writeWholeFile(Env::Default(), file,
                                         content + std::string(importers * 10 + k, ' ')),
                platform::kOk);
      ASSERT_EQ(Env::Default()->createDirectory(temp), platform::kOk);
      children[k] = programs_->start(kImportProgram, {file},
                                     join(folder_, "messages" + std::to_string(k) + ".jsonl"), temp);
    }
    for (Child& child : children) {
      EXPECT_EQ(Programs::wait(&child), 33u);
      // All import the same three patients, so the later ones may also
      // say that they may already be registered.
      const std::vector<std::string> lines = fileLines(child.messageLog);
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_NE(lines[0].find("\"text\":\"3 patient(s) added to TALVORN..."), std::string::npos)
          << lines[0];
      EXPECT_EQ(lines[0].find("could not be added"), std::string::npos) << lines[0];
    }
    int rebuilds = 0;
    std::string log;
    for (const std::string& line : statusLog()) {
      rebuilds += line.find("was made anew from its data file") != std::string::npos;
      log += line + "\n";
    }
    EXPECT_EQ(rebuilds, 1) << log;
    patients += 3 * importers;
    EXPECT_EQ(readRecords(db_, schema::kPatientLayout).size(), patients);
    EXPECT_EQ(tool({"verify", db_}), 0u);
    for (int k = 2; k <= 3; ++k) Env::Default()->deleteFile(index("Patient") + ".bad" + std::to_string(k));
  }
}

// A kill inside a node write: the last node of Alert.idx that the newer
// patients changed in its second page gets that page back from the older
// image, and the killed program's run mark stays behind. A plain import
// need not meet the node (this one does not); after a stopped run the
// program checks the files first and makes the damaged index anew.
TEST_F(RebuildTest, ProgramChecksTheFilesAfterARunThatWasStopped) {
  ASSERT_NE(tearAlertNode(true), 0u) << "no node changed its second page";
  const std::vector<uint8_t> damaged = readFile(index("Alert"));
  const std::string mark = join(db_, "TVNImport-4242.run");  // its program has ended
  ASSERT_EQ(platform::writeWholeFile(Env::Default(), mark, ""), platform::kOk);

  std::vector<std::string> messages;
  const std::string exportFile = importSample(&messages);
  ASSERT_FALSE(messages.empty());
  EXPECT_NE(messages.back().find("3 patient(s) added to TALVORN..."), std::string::npos)
      << messages.back();
  EXPECT_FALSE(Env::Default()->pathExists(exportFile));
  EXPECT_FALSE(Env::Default()->pathExists(mark));
  EXPECT_EQ(readFile(index("Alert") + ".bad"), damaged);
  EXPECT_EQ(readRecords(db_, schema::kAlertLayout).size(), 303u);
  EXPECT_EQ(tool({"verify", db_}), 0u);
  bool told = false;
  for (const std::string& line : statusLog()) {
    told = told || line.find("Index file found damaged was made anew") != std::string::npos;
  }
  EXPECT_TRUE(told);
  // The run removed its own mark too.
  for (const std::string& name : listFolder(db_)) {
    EXPECT_EQ(name.find(".run"), std::string::npos) << name;
  }
}

// With the set open in another program the index cannot be made anew: the
// open is refused as before, the export file stays, the index is untouched
// and the status log says why.
TEST_F(RebuildTest, ProgramLeavesAMarkedIndexThatIsInUse) {
  ASSERT_EQ(tool({"seed", db_, "--patients", "20", "--no-verify"}), 0u);
  const std::vector<uint8_t> marked = markDamaged("Alert");
  std::unique_ptr<platform::File> held;
  ASSERT_EQ(Env::Default()->openFile(join(db_, "Alert.dat"), platform::kAccessReadWrite,
                                     platform::kShareReadWrite,
                                     platform::Disposition::kOpenExisting, &held),
            platform::kOk);
  std::vector<std::string> messages;
  const std::string exportFile = importSample(&messages);
  held.reset();
  const unsigned error = platform::kMbOk | platform::kMbIconError;
  // The set is said to be damaged, with the next steps, in the framework's
  // box (its caption the program's name, the exclamation icon).
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(messages[0], messageLine("File I/O Error", "Unable to open alert database", error));
  EXPECT_EQ(messages[1], messageLine("File I/O Error", "Unable to open TALVORN database", error));
  EXPECT_NE(messages[2].find("The TALVORN database is damaged: the Alert files (Alert.dat, "
                             "Alert.idx). Run \\\"tvntool verify\\\""),
            std::string::npos)
      << messages[2];
  EXPECT_TRUE(Env::Default()->pathExists(exportFile));
  EXPECT_EQ(readFile(index("Alert")), marked);
  EXPECT_FALSE(Env::Default()->pathExists(index("Alert") + ".bad"));
  const std::vector<std::string> log = statusLog();
  ASSERT_GE(log.size(), 3u);
  EXPECT_NE(log[1].find("could not be made anew: Alert is in use by another program"),
            std::string::npos)
      << log[1];
}

// A program stopped in the middle of an add leaves the data file's active
// count one above its active records beside the damaged index. The
// rebuild mends the counter from the slots (with a warning line), and the
// whole database verifies.
TEST_F(RebuildTest, DataFileCounterOffByOneIsMendedByTheRebuild) {
  ASSERT_EQ(tool({"seed", db_, "--patients", "300", "--no-verify"}), 0u);
  const std::string data = join(db_, "Condition.dat");
  const std::vector<uint8_t> header = readFile(data);
  ASSERT_GE(header.size(), static_cast<size_t>(isam::hdr::kActcnt + 4));
  const uint32_t actcnt = get32le(header.data() + isam::hdr::kActcnt);
  uint8_t bumped[4];
  put32le(bumped, actcnt + 1);
  writeAt(data, isam::hdr::kActcnt, bumped, 4);
  const std::vector<uint8_t> marked = markDamaged("Condition");

  ASSERT_EQ(tool({"rebuild", db_, "Condition"}), 0u);
  EXPECT_EQ(get32le(readFile(data).data() + isam::hdr::kActcnt), actcnt);
  expectRebuilt("Condition", marked, 300);
}

// A missing index file is made anew; with --all every set is rebuilt.
TEST_F(RebuildTest, MissingIndexAndAllSets) {
  ASSERT_EQ(tool({"seed", db_, "--patients", "120", "--no-verify"}), 0u);
  ASSERT_EQ(Env::Default()->deleteFile(index("Patient")), platform::kOk);
  ASSERT_NE(tool({"verify", db_}), 0u);
  ASSERT_EQ(tool({"rebuild", db_, "Patient"}), 0u);
  EXPECT_EQ(tool({"verify", db_}), 0u);
  EXPECT_FALSE(Env::Default()->pathExists(index("Patient") + ".bad"));

  std::vector<std::vector<uint8_t>> before;
  for (int set = 0; set < schema::kFileSetCount; ++set) {
    before.push_back(readFile(index(schema::fileSetName(set))));
  }
  ASSERT_EQ(tool({"rebuild", db_, "--all"}), 0u);
  EXPECT_EQ(tool({"verify", db_}), 0u);
  for (int set = 0; set < schema::kFileSetCount; ++set) {
    EXPECT_EQ(readFile(index(schema::fileSetName(set)) + ".bad"), before[set]) << set;
  }
  // Missing again beside an older kept index: nothing is kept, that one
  // stays, and the swap leaves no working file.
  ASSERT_EQ(Env::Default()->deleteFile(index("Patient")), platform::kOk);
  ASSERT_EQ(tool({"rebuild", db_, "Patient"}), 0u);
  EXPECT_EQ(tool({"verify", db_}), 0u);
  EXPECT_EQ(readFile(index("Patient") + ".bad"), before[0]);
  for (const char* left : {".bad2", ".old", ".ready"}) {
    EXPECT_FALSE(Env::Default()->pathExists(index("Patient") + left)) << left;
  }
  ASSERT_EQ(tool({"seed", db_, "--patients", "30"}), 0u);
  EXPECT_EQ(readRecords(db_, schema::kPatientLayout).size(), 150u);
}

// Refusals: the old index stays byte for byte, no working file is left.
TEST_F(RebuildTest, RefusalsLeaveTheIndexUntouched) {
  ASSERT_EQ(tool({"seed", db_, "--patients", "20", "--no-verify"}), 0u);
  const std::vector<uint8_t> before = readFile(index("Alert"));
  struct Case {
    const char* what;
    std::vector<std::string> args;
    bool holdDataFile;  // another program has Alert.dat open
    uint32_t exitCode;
  };
  const Case cases[] = {
      {"unknown file set", {"rebuild", db_, "Alerts"}, false, 2},
      {"missing folder", {"rebuild", join(folder_, "none"), "Alert"}, false, 1},
      {"in use", {"rebuild", db_, "Alert"}, true, 1},
      {"no file set named", {"rebuild", db_}, false, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::unique_ptr<platform::File> held;
    if (c.holdDataFile) {
      ASSERT_EQ(Env::Default()->openFile(join(db_, "Alert.dat"), platform::kAccessReadWrite,
                                         platform::kShareReadWrite,
                                         platform::Disposition::kOpenExisting, &held),
                platform::kOk);
    }
    EXPECT_EQ(tool(c.args), c.exitCode);
    held.reset();
    EXPECT_EQ(readFile(index("Alert")), before);
    EXPECT_FALSE(Env::Default()->pathExists(index("Alert") + ".new"));
    EXPECT_FALSE(Env::Default()->pathExists(index("Alert") + ".bad"));
  }
  EXPECT_EQ(tool({"verify", db_}), 0u);
}

// Two records with one unique key (the second Condition slot overwritten
// with the first): no index can hold both, so the rebuild fails after the
// new index was begun, and removes it.
TEST_F(RebuildTest, DataFileThatNoIndexCanHoldIsRefused) {
  ASSERT_EQ(tool({"seed", db_, "--patients", "20", "--no-verify"}), 0u);
  const std::string data = join(db_, "Condition.dat");
  const std::vector<uint8_t> dat = readFile(data);
  const uint32_t reclng = 640;  // standard 128-byte header: the first slot is at 640
  ASSERT_GE(dat.size(), 3u * reclng);
  ASSERT_EQ(get16le(dat.data() + isam::hdr::kReclng), reclng);
  writeAt(data, 2 * reclng, dat.data() + reclng, reclng);
  const std::vector<uint8_t> before = readFile(index("Condition"));
  EXPECT_EQ(tool({"rebuild", db_, "Condition"}), 1u);
  EXPECT_EQ(readFile(index("Condition")), before);
  EXPECT_FALSE(Env::Default()->pathExists(index("Condition") + ".new"));
  EXPECT_FALSE(Env::Default()->pathExists(index("Condition") + ".bad"));
  EXPECT_FALSE(Env::Default()->pathExists(join(db_, "Condition.rebuild")));
}

}  // namespace
}  // namespace e2e
}  // namespace tvn
