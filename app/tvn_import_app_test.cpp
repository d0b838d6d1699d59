/*
 * Drives the whole application object through its run with fake environment, desktop, registry and
 * engine, and checks the exit code, the order of outside calls and the line left in the run log. A
 * test sets fields of an AppRun, calls run(), then reads back what was recorded. Engine calls,
 * claim, begin, import and end share the desktop's event list with the desktop's own events, so
 * one vector shows the order across these parts. The run log test alone uses the real platform,
 * for its log file.
 */
#include "app/tvn_import_app.h"

#include <algorithm>
#include <memory>

#include <gtest/gtest.h>

#include "app/app_test_util.h"
#include "tests/support/fake_registry_test_util.h"

namespace tvn {
namespace app {
namespace {

using support::MemoryRegistry;
using support::RecordingDesktop;
using testing::RecordingEnv;

// Writes its calls into the desktop's event list instead of a list of its own, which lets a test
// compare their order with that of the import and the run marks. The desktop must outlive it.
class CountingEngine : public EngineCalls {
 public:
  explicit CountingEngine(RecordingDesktop* desktop) : desktop_(desktop) {}
  bool failPatient = false;
  isam::ErrorNumber instreg(int, unsigned) override { return log("instreg"); }
  isam::ErrorNumber isaminit(int, int, int) override { return log("init"); }
  // The attempt is logged before the failure is decided, so a refused open shows up as an event
  // too. Each set that opens gets file number 0; with it the import test expects a patientIdKey of
  // 1.
  isam::ErrorNumber isamopen(isam::IsamFileDef* def) override {
    log(std::string("open ") + def->fileName);
    // Only the set named "Patient" fails. The run log test sees this error as "(error 12)" in the
    // cause.
    if (failPatient && std::string(def->fileName) == "Patient") return isam::error::kFileNotFound;
    def->assignedFileNumber = 0;
    return 0;
  }
  isam::ErrorNumber isamclose() override { return log("close"); }
  isam::ErrorNumber instunreg() override { return log("unreg"); }

 private:
  // Returns 0, the engine's success code, so a method that only logs also reports success.
  isam::ErrorNumber log(const std::string& e) {
    desktop_->events.push_back(e);
    return 0;
  }
  RecordingDesktop* desktop_;
};

// One run with its fakes and the answers they give. The services hold pointers to these members
// and lambdas over `this`, so the object must stay in place until run() returns.
struct AppRun {
  RecordingEnv env;
  RecordingDesktop desktop;
  MemoryRegistry registry;
  CountingEngine engine{&desktop};
  // Writable name buffers for the five definitions. They start empty and are filled while the
  // database is opened, which is why isamopen can compare against "Patient".
  char names[5][FileSetDefs::kNameBuffer] = {};
  isam::IsamFileDef defs[5] = {};
  std::vector<std::string> imported;
  bool claimGranted = true;  // what claimExport answers
  // What the import reports; it deletes the export file when it says so.
  import::ImportOutcome outcome;
  // Null unless a test sets it; the application then writes no run line and watches no lock waits.
  std::unique_ptr<RunLog> runLog;

  // The registry names the same folder that the environment lets the run enter, so by default the
  // data folder is reached.
  AppRun() {
    registry.put("HKLM\\SOFTWARE\\KVD Software Systems\\TALVORN", "MainPath",
                 "C:\\KVD\\");
    env.enterableFolders.insert("C:\\KVD\\");
  }
  int run() {
    // The services are built inside InitInstance, not here, so they pick up whatever the test set
    // before run().
    CTVNImportApp app([this] {
      AppServices s;
      s.env = &env;
      s.desktop = &desktop;
      s.registry = &registry;
      s.engine = &engine;
      s.beginRun = [this] { desktop.events.push_back("begin"); };
      // Two distinct events: as saw() compares whole strings, "end" is not found when the run
      // reported damage.
      s.endRun = [this](bool damaged) { desktop.events.push_back(damaged ? "end damaged" : "end"); };
      s.claimExport = [this](const std::string& path) {
        desktop.events.push_back("claim " + path);
        return claimGranted;
      };
      for (int i = 0; i < 5; ++i) defs[i].fileName = names[i];
      s.defs.patient = &defs[0];
      s.defs.patientCase = &defs[1];
      s.defs.condition = &defs[2];
      s.defs.alert = &defs[3];
      s.defs.edocument = &defs[4];
      s.importFile = [this](const std::string& path, const std::string& givenPath,
                            const import::ImportDatabase& db) {
        imported.push_back(path + " (" + givenPath + ") key " + std::to_string(db.patientIdKey));
        desktop.events.push_back("import");
        // Deletes through the given spelling, the one the application afterwards passes to
        // pathExists to decide between export=deleted and export=kept.
        if (outcome.deleteTried) env.deleteFile(givenPath);
        return outcome;
      };
      s.runLog = runLog.get();
      return s;
    });
    return runApplication(app);
  }
  bool saw(const std::string& e) const {
    return std::find(desktop.events.begin(), desktop.events.end(), e) != desktop.events.end();
  }
};

// With no command line set the run is in registration mode, which returns before the claim, the
// run marks and the engine are reached.
TEST(TVNImportAppTest, RegistrationModeRegistersAndExits33) {
  AppRun r;
  EXPECT_EQ(r.run(), 33);
  EXPECT_TRUE(r.saw("assoc"));
  EXPECT_FALSE(r.saw("instreg"));
  EXPECT_FALSE(r.saw("begin"));
  EXPECT_FALSE(r.saw("end"));
  EXPECT_EQ(r.env.currentDirectory, "C:\\KVD\\");
  EXPECT_EQ(r.desktop.events.front(), "controls");
  EXPECT_EQ(r.desktop.events.back(), "ole-");
  EXPECT_TRUE(r.desktop.messages.empty());
}

TEST(TVNImportAppTest, ImportModeOpensImportsAndClosesInOrder) {
  AppRun r;
  r.env.line = "\"C:\\KVD\\TVNImport.exe\" \"d:\\in\\form 1.zlv\"";
  EXPECT_EQ(r.run(), 33);
  EXPECT_EQ(r.imported,
            std::vector<std::string>{"D:\\IN\\FORM 1.ZLV (d:\\in\\form 1.zlv) key 1"});
  std::vector<std::string> engineAndImport;
  // Opens, claim and desktop events are filtered out. "assoc" is let through although it is not
  // expected, so an import that also registered the file type would fail the comparison.
  for (const std::string& e : r.desktop.events) {
    if (e == "begin" || e == "end" || e == "instreg" || e == "init" || e == "import" || e == "close" ||
        e == "unreg" || e == "assoc")
      engineAndImport.push_back(e);
  }
  EXPECT_EQ(engineAndImport, (std::vector<std::string>{
                                 "begin", "instreg", "init", "import", "close", "unreg", "end"}));
  EXPECT_TRUE(r.saw("claim d:\\in\\form 1.zlv"));
  // A missing "begin" would make the second search return end() and pass; the sequence compared
  // above rules that out.
  EXPECT_LT(std::find(r.desktop.events.begin(), r.desktop.events.end(), "claim d:\\in\\form 1.zlv"),
            std::find(r.desktop.events.begin(), r.desktop.events.end(), "begin"));
}

// A second run on a file that another run holds says so and ends before it
// repairs, marks or opens anything.
TEST(TVNImportAppTest, FileClaimedByAnotherRunIsLeftAlone) {
  AppRun r;
  r.claimGranted = false;
  r.env.line = "\"C:\\KVD\\TVNImport.exe\" \"d:\\in\\form 1.zlv\"";
  EXPECT_EQ(r.run(), 33);
  EXPECT_TRUE(r.imported.empty());
  for (const char* e : {"begin", "instreg", "init", "import", "end"}) EXPECT_FALSE(r.saw(e)) << e;
  ASSERT_EQ(r.desktop.messages.size(), 1u);
  EXPECT_EQ(r.desktop.messages[0].text,
            "The export file is being imported already: D:\\IN\\FORM 1.ZLV");
  EXPECT_TRUE(r.env.deleted.empty());
}

TEST(TVNImportAppTest, FailedOpenSkipsTheImportButStillClosesAndExits33) {
  AppRun r;
  r.env.line = "\"C:\\KVD\\TVNImport.exe\" \"d:\\x.zlv\"";
  r.engine.failPatient = true;
  EXPECT_EQ(r.run(), 33);
  EXPECT_TRUE(r.imported.empty());
  EXPECT_TRUE(r.saw("close"));
  EXPECT_TRUE(r.saw("unreg"));
  // Plain "end" means endRun got false: a set that cannot be found is not reported as damaged.
  EXPECT_TRUE(r.saw("end"));
  EXPECT_EQ(r.desktop.texts(), (std::vector<std::string>{
                                   "Unable to open patient database",
                                   "Unable to open TALVORN database"}));
}

// Since OLE never started, ExitInstance must not end it: no "ole-" follows "ole+". The unchanged
// current directory shows that the run stopped before the data folder.
TEST(TVNImportAppTest, OleFailureEndsSilentlyWithExitCode33) {
  AppRun r;
  r.desktop.oleWorks = false;
  r.env.line = "\"C:\\KVD\\TVNImport.exe\" \"d:\\x.zlv\"";
  EXPECT_EQ(r.run(), 33);
  EXPECT_EQ(r.desktop.events, (std::vector<std::string>{"controls", "ole+"}));
  EXPECT_EQ(r.env.currentDirectory, "C:\\START");
}

TEST(TVNImportAppTest, DataFolderThatCannotBeEnteredDoesNotStopTheRun) {
  AppRun r;
  r.env.enterableFolders.clear();
  EXPECT_EQ(r.run(), 33);
  ASSERT_FALSE(r.desktop.messages.empty());
  EXPECT_EQ(r.desktop.messages[0].text,
            " Unable to change path to open files: C:\\KVD\\");
  EXPECT_TRUE(r.saw("assoc"));
}

// The run log gets one line per run, with what the run did; the log itself
// is a real file in the test's scratch folder.
TEST(TVNImportAppTest, EveryRunLeavesItsLineInTheRunLog) {
  std::string tmp;
  ASSERT_TRUE(platform::Env::Default()->getEnv("TVN_TEST_TMP", &tmp));
  const std::string path = tmp + "/TVNImportAppTest.log";
  // As the command line gives it: read, deleted and looked for so.
  const std::string exportFile = "d:\\in\\form.zlv";
  import::ImportOutcome clean;
  clean.loaded = true;
  clean.added = 3;
  clean.deleteTried = true;
  const import::ImportOutcome none;
  import::ImportOutcome notLoaded;
  notLoaded.loadProblem = "<file_error msg=\"gone\" n=\"2\"/>";
  import::ImportOutcome incomplete;
  incomplete.loaded = true;
  incomplete.added = 1;
  incomplete.incomplete = 2;
  incomplete.alreadyImported = 4;
  incomplete.suspected = 1;
  const struct {
    const char* name;
    bool import;
    bool failPatient;
    bool enterFolder;
    import::ImportOutcome outcome;
    std::string fields;  // after pid=; empty: no line
  } cases[] = {
      {"registration", false, false, true, none, "mode=register\tresult=ok"},
      {"clean import", true, false, true, clean,
       "mode=import\tfile=D:\\IN\\FORM.ZLV\tadded=3\tincomplete=0\talready=0\tduplicates=0\t"
       "export=deleted\tresult=ok"},
      {"incomplete patients", true, false, true, incomplete,
       "mode=import\tfile=D:\\IN\\FORM.ZLV\tadded=1\tincomplete=2\talready=4\tduplicates=1\t"
       "export=kept\t"
       "result=incomplete"},
      {"load failure", true, false, true, notLoaded,
       "mode=import\tfile=D:\\IN\\FORM.ZLV\texport=kept\tresult=failed\t"
       "cause=Unable to load D:\\IN\\FORM.ZLV: <file_error msg=\"gone\" n=\"2\"/>"},
      {"open failure", true, true, true, none,
       "mode=import\tfile=D:\\IN\\FORM.ZLV\texport=kept\tresult=failed\t"
       "cause=Unable to open patient database (error 12)"},
      // No data folder, no log: nothing is written anywhere else.
      {"data folder not entered", true, false, false, clean, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the previous case's log, so a line found below can only come from this run.
    platform::Env::Default()->deleteFile(path);
    AppRun r;
    r.runLog.reset(new RunLog(platform::Env::Default(), path));
    if (c.import) r.env.line = "\"C:\\KVD\\TVNImport.exe\" \"d:\\in\\form.zlv\"";
    // The file has to exist in the fake environment, or the cases that keep it would be reported
    // as deleted.
    r.env.existingFiles.insert(exportFile);
    r.engine.failPatient = c.failPatient;
    // The log object is still handed over; the application ignores it when the data folder was not
    // entered.
    if (!c.enterFolder) r.env.enterableFolders.clear();
    r.outcome = c.outcome;
    EXPECT_EQ(r.run(), 33);
    std::string content;
    bool written = platform::readWholeFile(platform::Env::Default(), path, &content);
    if (c.fields.empty()) {
      EXPECT_FALSE(written) << content;
      continue;
    }
    ASSERT_TRUE(written);
    ASSERT_GE(content.size(), 2u);
    EXPECT_EQ(content.find("\r\n"), content.size() - 2) << content;  // one line
    EXPECT_NE(content.find("\tpid="), std::string::npos);
    const size_t mode = content.find("\tmode=");
    ASSERT_NE(mode, std::string::npos);
    // Drops the tab before "mode=" and the closing CR LF, three characters in all. With a size of
    // 40 and the tab at 20, it takes 17 characters, positions 21 to 37.
    EXPECT_EQ(content.substr(mode + 1, content.size() - mode - 3), c.fields);
  }
  platform::Env::Default()->deleteFile(path);
}

}  // namespace
}  // namespace app
}  // namespace tvn
