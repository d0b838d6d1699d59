#include "app/tvn_import_app.h"

#include <algorithm>

#include <gtest/gtest.h>

#include "app/testing_fakes.h"

namespace tvn {
namespace app {
namespace {

using testing::MapRegistry;
using testing::RecordingEnv;

class CountingEngine : public EngineCalls {
 public:
  explicit CountingEngine(RecordingEnv* env) : env_(env) {}
  bool failPatient = false;
  isam::ErrorNumber instreg(int, unsigned) override { return log("instreg"); }
  isam::ErrorNumber isaminit(int, int, int) override { return log("init"); }
  isam::ErrorNumber isamopen(isam::IsamFileDef* def) override {
    log(std::string("open ") + def->fileName);
    if (failPatient && std::string(def->fileName) == "Patient") return 12;
    def->assignedFileNumber = 0;
    return 0;
  }
  isam::ErrorNumber isamclose() override { return log("close"); }
  isam::ErrorNumber instunreg() override { return log("unreg"); }

 private:
  isam::ErrorNumber log(const std::string& e) {
    env_->events.push_back(e);
    return 0;
  }
  RecordingEnv* env_;
};

struct AppRun {
  RecordingEnv env;
  MapRegistry registry;
  CountingEngine engine{&env};
  char names[5][FileSetDefs::kNameBuffer] = {};
  isam::IsamFileDef defs[5] = {};
  std::vector<std::string> imported;

  AppRun() {
    registry.put("HKLM\\SOFTWARE\\KVD Software Systems\\TALVORN", "MainPath",
                 "C:\\KVD\\");
    env.enterableFolders.insert("C:\\KVD\\");
  }
  int run() {
    CTVNImportApp app([this] {
      AppServices s;
      s.env = &env;
      s.registry = &registry;
      s.engine = &engine;
      s.beginRun = [this] { env.events.push_back("begin"); };
      s.endRun = [this] { env.events.push_back("end"); };
      for (int i = 0; i < 5; ++i) defs[i].fileName = names[i];
      s.defs.patient = &defs[0];
      s.defs.patientCase = &defs[1];
      s.defs.condition = &defs[2];
      s.defs.alert = &defs[3];
      s.defs.edocument = &defs[4];
      s.importFile = [this](const std::string& path,
                            const import::ImportDatabase& db) {
        imported.push_back(path + " key " + std::to_string(db.patientIdKey));
        env.events.push_back("import");
      };
      return s;
    });
    return runApplication(app);
  }
  bool saw(const std::string& e) const {
    return std::find(env.events.begin(), env.events.end(), e) != env.events.end();
  }
};

TEST(TVNImportAppTest, RegistrationModeRegistersAndExits33) {
  AppRun r;
  EXPECT_EQ(r.run(), 33);
  EXPECT_TRUE(r.saw("assoc"));
  EXPECT_FALSE(r.saw("instreg"));
  EXPECT_FALSE(r.saw("begin"));
  EXPECT_FALSE(r.saw("end"));
  EXPECT_EQ(r.env.currentDirectory, "C:\\KVD\\");
  EXPECT_EQ(r.env.events.front(), "controls");
  EXPECT_EQ(r.env.events.back(), "ole-");
  EXPECT_TRUE(r.env.messages.empty());
}

TEST(TVNImportAppTest, ImportModeOpensImportsAndClosesInOrder) {
  AppRun r;
  r.env.line = "\"C:\\KVD\\TVNImport.exe\" \"d:\\in\\form 1.zlv\"";
  EXPECT_EQ(r.run(), 33);
  EXPECT_EQ(r.imported, std::vector<std::string>{"D:\\IN\\FORM 1.ZLV key 1"});
  std::vector<std::string> engineAndImport;
  for (const std::string& e : r.env.events) {
    if (e == "begin" || e == "end" || e == "instreg" || e == "init" || e == "import" || e == "close" ||
        e == "unreg" || e == "assoc")
      engineAndImport.push_back(e);
  }
  EXPECT_EQ(engineAndImport, (std::vector<std::string>{
                                 "begin", "instreg", "init", "import", "close", "unreg", "end"}));
}

TEST(TVNImportAppTest, FailedOpenSkipsTheImportButStillClosesAndExits33) {
  AppRun r;
  r.env.line = "\"C:\\KVD\\TVNImport.exe\" \"d:\\x.zlv\"";
  r.engine.failPatient = true;
  EXPECT_EQ(r.run(), 33);
  EXPECT_TRUE(r.imported.empty());
  EXPECT_TRUE(r.saw("close"));
  EXPECT_TRUE(r.saw("unreg"));
  EXPECT_TRUE(r.saw("end"));
  EXPECT_EQ(r.env.texts(), (std::vector<std::string>{
                               "Unable to open patient database",
                               "Unable to open TALVORN database"}));
}

TEST(TVNImportAppTest, OleFailureEndsSilentlyWithExitCode33) {
  AppRun r;
  r.env.oleWorks = false;
  r.env.line = "\"C:\\KVD\\TVNImport.exe\" \"d:\\x.zlv\"";
  EXPECT_EQ(r.run(), 33);
  EXPECT_EQ(r.env.events, (std::vector<std::string>{"controls", "ole+"}));
  EXPECT_EQ(r.env.currentDirectory, "C:\\START");
}

TEST(TVNImportAppTest, DataFolderThatCannotBeEnteredDoesNotStopTheRun) {
  AppRun r;
  r.env.enterableFolders.clear();
  EXPECT_EQ(r.run(), 33);
  ASSERT_FALSE(r.env.messages.empty());
  EXPECT_EQ(r.env.messages[0].text,
            " Unable to change path to open files: C:\\KVD\\");
  EXPECT_TRUE(r.saw("assoc"));
}

}  // namespace
}  // namespace app
}  // namespace tvn
