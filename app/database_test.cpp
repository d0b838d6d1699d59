/*
 * Runs openDatabase and closeDatabase against a recording engine and checks the order of calls,
 * the messages and the numbers handed to the import. RecordingEngine writes into the event list of
 * the RecordingDesktop, which also holds the messages and the wait cursor's start and end, so one
 * comparison covers the order of them together. OpenRun bundles the fakes for one run, with a
 * MainPath in place so that the registry lookup stays silent. A test changes a result or a setting
 * on it first, then calls open and looks at the events and the database.
 */
#include "app/database.h"

#include <cstring>
#include <map>

#include <gtest/gtest.h>

#include "app/app_test_util.h"
#include "tests/support/fake_registry_test_util.h"

namespace tvn {
namespace app {
namespace {

using support::MemoryRegistry;
using support::RecordingDesktop;
using testing::Message;
using testing::RecordingEnv;

// Records every call (into the desktop's event list, so that messages and
// engine calls are seen in one order) and fails the ones it is told to.
class RecordingEngine : public EngineCalls {
 public:
  // Keeps a pointer into the desktop, so the desktop must outlive the engine.
  explicit RecordingEngine(RecordingDesktop* desktop) : events_(&desktop->events) {}
  isam::ErrorNumber instregResult = 0;
  isam::ErrorNumber initResult = 0;
  std::map<std::string, isam::ErrorNumber> openResults;  // by file name
  int16_t nextFile = 0;
  std::map<std::string, int16_t> fileCounts;  // data file + indexes

  isam::ErrorNumber instreg(int maxThreads, unsigned options) override {
    events_->push_back("instreg(" + std::to_string(maxThreads) + "," +
                       std::to_string(options) + ")");
    return instregResult;
  }
  isam::ErrorNumber isaminit(int nodeBuffers, int files, int sectors) override {
    events_->push_back("isaminit(" + std::to_string(nodeBuffers) + "," +
                       std::to_string(files) + "," +
                       std::to_string(sectors) + ")");
    return initResult;
  }
  isam::ErrorNumber isamopen(isam::IsamFileDef* def) override {
    // Reads the name from the buffer that openFileSet has just filled, so openResults is keyed by
    // the bare name, such as "Patient".
    std::string name = def->fileName;
    events_->push_back("open(" + name + ")");
    auto it = openResults.find(name);
    // A name without an entry, or with the entry 0, opens normally.
    if (it != openResults.end() && it->second != 0) {
      // A failed open uses up no numbers: nextFile stays where it was for the next set.
      def->assignedFileNumber = -1;
      return it->second;
    }
    def->assignedFileNumber = nextFile;
    // Leaves room for the data file and its indexes: Patient with 11 indexes takes 0 to 11, so the
    // next set starts at 12.
    nextFile = static_cast<int16_t>(nextFile + 1 + def->indexCount);
    return 0;
  }
  isam::ErrorNumber isamclose() override {
    events_->push_back("close");
    return 0;
  }
  isam::ErrorNumber instunreg() override {
    events_->push_back("unreg");
    return 0;
  }

 private:
  std::vector<std::string>* events_;
};

// Five definitions with the index counts of the TALVORN file sets and name
// buffers that start out holding something else.
struct Defs {
  // The definitions point into names and sets points into defs, so a copied Defs would still refer
  // to the original's members; it has to be used in place.
  char names[5][FileSetDefs::kNameBuffer];
  isam::IsamFileDef defs[5];
  FileSetDefs sets;
  Defs() {
    const int16_t indexCounts[5] = {11, 2, 1, 6, 4};
    for (int i = 0; i < 5; ++i) {
      // Filled with 'x' up to the closing zero, so that a name that was not copied, or not ended
      // with its own zero byte, shows up in the recorded open.
      std::memset(names[i], 'x', sizeof names[i]);
      names[i][sizeof names[i] - 1] = '\0';
      std::memset(&defs[i], 0, sizeof defs[i]);
      defs[i].fileName = names[i];
      defs[i].fileNumber = -1;
      defs[i].indexCount = indexCounts[i];
      defs[i].assignedFileNumber = -1;
    }
    sets.patient = &defs[0];
    sets.patientCase = &defs[1];
    sets.condition = &defs[2];
    sets.alert = &defs[3];
    sets.edocument = &defs[4];
  }
};

// The member order matters: engine is built from the desktop's address and takes its event list,
// so desktop has to be declared first.
struct OpenRun {
  RecordingEnv env;
  RecordingDesktop desktop;
  MemoryRegistry registry;
  RecordingEngine engine{&desktop};
  Defs defs;
  import::ImportDatabase db;
  OpenRun() {
    env.currentDirectory = "M:\\KVD";
    registry.put("HKLM\\SOFTWARE\\KVD Software Systems\\TALVORN", "MainPath",
                 "C:\\KVD\\");
  }
  // Leaves out the cause, so these runs also take the path on which addCause returns at once.
  bool open() { return openDatabase(&env, &desktop, &registry, &engine, defs.sets, &db); }
};

TEST(DatabaseTest, OpensTheFiveFileSetsInOrder) {
  OpenRun s;
  ASSERT_TRUE(s.open());
  closeDatabase(&s.engine);
  // "wait-" stands before "close" because the cursor ends when openDatabase returns, while closing
  // is a separate call by the test.
  EXPECT_EQ(s.desktop.events,
            (std::vector<std::string>{
                "wait+", "instreg(0,3)", "isaminit(50,500,64)", "open(Patient)",
                "open(PatientCase)", "open(Condition)", "open(Alert)",
                "open(EDocument)", "wait-", "close", "unreg"}));
  EXPECT_TRUE(s.desktop.messages.empty());
  // File numbers as the engine assigns them: a data file and its indexes
  // are consecutive.
  EXPECT_EQ(s.db.patientFile, 0);
  // The first index follows the data file, 0 + 1. The later numbers each add one data file and the
  // set's indexes: 0 + 1 + 11 = 12, 12 + 1 + 2 = 15, 15 + 1 + 1 = 17 and 17 + 1 + 6 = 24.
  EXPECT_EQ(s.db.patientIdKey, 1);
  EXPECT_EQ(s.db.caseFile, 12);
  EXPECT_EQ(s.db.conditionFile, 15);
  EXPECT_EQ(s.db.alertFile, 17);
  EXPECT_EQ(s.db.edocumentFile, 24);
  EXPECT_EQ(s.db.edocumentsFolder, "M:\\KVD\\EDocuments\\");
  // The buffer is longer than the name and was full of 'x', so equality here also proves the zero
  // byte right after the name.
  EXPECT_STREQ(s.defs.names[1], "PatientCase");
  EXPECT_STREQ(s.defs.names[4], "EDocument");
}

// The EDocuments folder takes the separator of the data folder's own path,
// so that a Linux path and the messages built from it use '/' throughout.
TEST(DatabaseTest, EDocumentsFolderInTheFormOfTheDataFolder) {
  // The two roots, "C:\" and "/", already end in their separator and must not get a second one;
  // the server path shows that a leading backslash still selects '\'.
  const struct {
    const char* current;
    const char* edocuments;
  } cases[] = {
      {"M:\\KVD", "M:\\KVD\\EDocuments\\"},
      {"\\\\server\\share\\KVD", "\\\\server\\share\\KVD\\EDocuments\\"},
      {"C:\\", "C:\\EDocuments\\"},
      {"/srv/talvorn/db", "/srv/talvorn/db/EDocuments/"},
      {"/", "/EDocuments/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.current);
    OpenRun s;
    s.env.currentDirectory = c.current;
    ASSERT_TRUE(s.open());
    closeDatabase(&s.engine);
    EXPECT_EQ(s.db.edocumentsFolder, c.edocuments);
  }
}

TEST(DatabaseTest, EveryFileSetIsTriedAndEachFailureHasItsMessage) {
  struct Case {
    std::vector<std::string> failing;
    std::vector<std::string> messages;
  };
  const Case cases[] = {
      {{"Patient"},
       {"Unable to open patient database", "Unable to open TALVORN database"}},
      {{"PatientCase", "Alert"},
       {"Unable to open case database", "Unable to open alert database",
        "Unable to open TALVORN database"}},
      {{"Condition"},
       {"Unable to open condition database", "Unable to open TALVORN database"}},
      {{"Patient", "PatientCase", "Condition", "Alert", "EDocument"},
       {"Unable to open patient database", "Unable to open case database",
        "Unable to open condition database", "Unable to open alert database",
        "Unable to open EDocuments database",
        "Unable to open TALVORN database"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.messages[0]);
    OpenRun s;
    for (const std::string& name : c.failing) {
      s.engine.openResults[name] = isam::error::kFileNotFound;
    }
    EXPECT_FALSE(s.open());
    // The comparison is exact, so it also shows that file-not-found does not count as damage: no
    // further box follows the summary.
    EXPECT_EQ(s.desktop.texts(), c.messages);
    for (const Message& m : s.desktop.messages) {
      EXPECT_EQ(m.caption, "File I/O Error");
      EXPECT_EQ(m.flags, 0x10u);
    }
    // All five opens happened, the messages at the moment of each failure.
    std::vector<std::string> opens;
    for (const std::string& e : s.desktop.events) {
      // rfind with position 0 can match only at the start, which makes it a test for the prefix.
      if (e.rfind("open(", 0) == 0) opens.push_back(e);
    }
    EXPECT_EQ(opens.size(), 5u);
    EXPECT_EQ(s.desktop.events.back(), "wait-");
  }
}

TEST(DatabaseTest, MessagesComeAtTheMomentOfEachFailure) {
  OpenRun s;
  s.engine.openResults["Patient"] = isam::error::kFileNotFound;
  s.registry.clear();  // no MainPath: its messages appear before EDocument
  EXPECT_FALSE(s.open());
  // The registry messages fall between Alert and EDocument because mainPath is called there, after
  // the EDocuments folder is set.
  EXPECT_EQ(s.desktop.events,
            (std::vector<std::string>{
                "wait+", "instreg(0,3)", "isaminit(50,500,64)", "open(Patient)",
                "message:Unable to open patient database", "open(PatientCase)",
                "open(Condition)", "open(Alert)",
                "message:Failed to set Company registry key",
                "message:Registry key retrieval for 'MainPath' failed",
                "open(EDocument)", "message:Unable to open TALVORN database",
                "wait-"}));
  // The failed open left the assigned number at -1; adding 1 to it regardless would have given 0,
  // which looks like a valid number.
  EXPECT_EQ(s.db.patientIdKey, -1);
}

TEST(DatabaseTest, EngineStartFailures) {
  {
    OpenRun s;
    // Any value but 0 would do. The event list shows that this failure is silent and that neither
    // isaminit nor an open follows.
    s.engine.instregResult = isam::error::kAlreadyRegistered;
    EXPECT_FALSE(s.open());
    EXPECT_EQ(s.desktop.events,
              (std::vector<std::string>{"wait+", "instreg(0,3)", "wait-"}));
  }
  {
    OpenRun s;
    s.engine.initResult = -10;  // printed as a signed number
    EXPECT_FALSE(s.open());
    EXPECT_EQ(s.desktop.messages,
              (std::vector<Message>{{"ISAM initialization error: -10",
                                     "File I/O Error", 0x10}}));
    // The early return ends the wait cursor as well, after the message was shown.
    EXPECT_EQ(s.desktop.events.back(), "wait-");
  }
}

}  // namespace
}  // namespace app
}  // namespace tvn
