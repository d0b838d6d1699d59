#include "import/attach.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "import/import_test_util.h"
#include "isam/engine_state.h"
#include "schema/record_layouts.h"
#include "tests/support/fake_desktop_test_util.h"

namespace tvn {
namespace import {
namespace {

namespace ed = schema::edocument;
using testing::MemEnv;
using testing::MemStore;

const char kFolder[] = "D:\\db\\EDocuments\\";

TEST(UniqueFileName, NamesWithinOneTickMoveOn) {
  MemEnv env;
  env.folders.insert("D:\\db\\EDocuments");
  EXPECT_EQ("tvn1a2b.fdf", uniqueFileName(&env, kFolder, ".fdf", false));
  EXPECT_EQ("tvn1a2c.fdf", uniqueFileName(&env, kFolder, ".fdf", false));
  EXPECT_EQ("D:\\db\\EDocuments\\tvn1a2d.fdf", uniqueFileName(&env, kFolder, ".fdf", true));
  // The empty files stay as reservations.
  EXPECT_EQ(3u, env.filesIn("D:\\db\\EDocuments").size());
  EXPECT_EQ("", env.content("D:\\db\\EDocuments\\tvn1a2c.fdf"));

  // The search wraps from ffff to 0000.
  env.tick = 0x7FFFF;
  EXPECT_EQ("tvnffff.fdf", uniqueFileName(&env, kFolder, ".fdf", false));
  EXPECT_EQ("tvn0000.fdf", uniqueFileName(&env, kFolder, ".fdf", false));
  EXPECT_EQ("tvn0001.fdf", uniqueFileName(&env, kFolder, ".fdf", false));
}

TEST(UniqueFileName, EveryNameIsTriedBeforeGivingUp) {
  MemEnv env;
  env.folders.insert("D:\\db\\EDocuments");
  env.tick = 0x5000;
  for (uint32_t u = 0; u < 0x10000; ++u) {
    if (u == 0x4FFF) continue;  // the one free name, just before the tick
    char name[32];
    std::snprintf(name, sizeof name, "D:\\db\\EDocuments\\tvn%04x.fdf", u);
    env.files[name] = std::make_shared<std::string>("taken");
  }
  EXPECT_EQ("tvn4fff.fdf", uniqueFileName(&env, kFolder, ".fdf", false));
  EXPECT_EQ("", uniqueFileName(&env, kFolder, ".fdf", false));
}

// Counts opens, to show that a folder that cannot take any file stops the
// search at once.
class CountingEnv : public MemEnv {
 public:
  int opens = 0;
  platform::OsError openFile(const std::string& path, unsigned a, unsigned s,
                             platform::Disposition d,
                             std::unique_ptr<platform::File>* out) override {
    ++opens;
    return MemEnv::openFile(path, a, s, d, out);
  }
};

TEST(UniqueFileName, MissingFolderStopsAtOnce) {
  CountingEnv env;
  EXPECT_EQ("", uniqueFileName(&env, "D:\\nowhere\\", ".fdf", false));
  EXPECT_EQ(1, env.opens);
}

TEST(DocumentFolder, NumbersAndSeparators) {
  EXPECT_EQ(0, documentFolderNumber(0));
  EXPECT_EQ(0, documentFolderNumber(2499));
  EXPECT_EQ(2500, documentFolderNumber(2500));
  EXPECT_EQ(7500, documentFolderNumber(9999));
  EXPECT_EQ("D:\\db\\EDocuments\\", documentFolder(kFolder, 0));
  EXPECT_EQ("D:\\db\\EDocuments\\2500\\", documentFolder(kFolder, 2500));
  EXPECT_EQ("/srv/db/EDocuments/5000/", documentFolder("/srv/db/EDocuments/", 5000));
  EXPECT_EQ("D:\\db\\EDocuments\\", documentFolder("D:\\db\\EDocuments", 0));
}

class AttachTest : public ::testing::Test {
 protected:
  AttachTest() : db_(testing::testDatabase()), store_(db_) {}

  bool attach(bool storeFile = true) {
    return attachDocument(&env_, &desktop_, &store_, db_, &records_, 42, 1, storeFile);
  }
  const std::vector<std::vector<uint8_t>>& documents() { return store_.of(db_.edocumentFile); }

  MemEnv env_;
  support::RecordingDesktop desktop_;
  ImportDatabase db_;
  MemStore store_;
  PatientRecords records_;
};

TEST_F(AttachTest, MissingFolderIsCreated) {
  records_.formText = "%FDF-1.2\n";
  records_.formName = "general_patient_form.pdf";
  ASSERT_TRUE(attach());
  EXPECT_TRUE(env_.folders.count("D:\\db\\EDocuments"));
  EXPECT_EQ("%FDF-1.2\n", env_.content("D:\\db\\EDocuments\\tvn1a2b.fdf"));
  ASSERT_EQ(1u, documents().size());
  const uint8_t* d = documents()[0].data();
  EXPECT_EQ(42, schema::getNumber(d, ed::kPatientNumber));
  EXPECT_EQ(1, schema::getNumber(d, ed::kCaseNumber));
  EXPECT_EQ(11, schema::getNumber(d, ed::kKind));
  EXPECT_EQ("tvn1a2b.fdf", schema::getText(d, ed::kStoredName));
  EXPECT_EQ("general_patient_form.pdf", schema::getText(d, ed::kFormName));
  EXPECT_TRUE(env_.filesIn("T:\\tmp").empty());
  EXPECT_EQ(0, desktop_.waitCursorDepth);
}

// The message names the folder in the data folder's own form: a POSIX data
// folder's path has no backslash in it.
TEST_F(AttachTest, FolderThatCannotBeCreated) {
  const char* folders[] = {"D:\\db\\EDocuments\\", "/srv/db/EDocuments/"};
  for (const char* folder : folders) {
    db_.edocumentsFolder = folder;
    desktop_.messages.clear();
    env_.failCreateDirectory = true;
    records_.formText = "form";
    EXPECT_FALSE(attach()) << folder;
    ASSERT_EQ(1u, desktop_.messages.size()) << folder;
    EXPECT_EQ(std::string("Unable to create new directory path ") + folder,
              desktop_.messages[0].text);
    EXPECT_EQ("TVNImport", desktop_.messages[0].caption);
    EXPECT_EQ(platform::kMbIconExclamation, desktop_.messages[0].flags);
    EXPECT_TRUE(documents().empty()) << folder;
    EXPECT_TRUE(env_.files.empty()) << folder;  // the temporary file was removed
    EXPECT_EQ(0, desktop_.waitCursorDepth);
  }
}

// Two importers that both find the folder missing: the one that loses the
// race to create it stores its document in the folder the other made.
TEST_F(AttachTest, FolderCreatedMeanwhileByAnotherProgram) {
  env_.folderAppearsOnCreate = true;
  records_.formText = "form";
  ASSERT_TRUE(attach());
  EXPECT_TRUE(desktop_.messages.empty());
  EXPECT_EQ("form", env_.content("D:\\db\\EDocuments\\tvn1a2b.fdf"));
  EXPECT_EQ(1u, documents().size());
}

// A stale file under the temporary name is neither used nor changed: the
// form goes into a new file of its own and the document holds exactly it.
TEST_F(AttachTest, StaleTemporaryFileIsNotUsed) {
  env_.folders.insert("D:\\db\\EDocuments");
  env_.files["T:\\tmp\\tvn1a2b.tmp"] = std::make_shared<std::string>("STALE CONTENT, LONGER");
  records_.formText = "new";
  ASSERT_TRUE(attach());
  EXPECT_EQ("STALE CONTENT, LONGER", env_.content("T:\\tmp\\tvn1a2b.tmp"));
  EXPECT_EQ(1u, env_.filesIn("T:\\tmp").size());
  std::string stored = schema::getText(documents()[0].data(), ed::kStoredName);
  EXPECT_EQ("new", env_.content(std::string(kFolder) + stored));
}

TEST_F(AttachTest, FailedCopyLeavesNothing) {
  env_.folders.insert("D:\\db\\EDocuments");
  env_.failCopy = true;
  records_.formText = "form";
  EXPECT_FALSE(attach());
  EXPECT_TRUE(env_.files.empty());
  EXPECT_TRUE(documents().empty());
  EXPECT_TRUE(desktop_.messages.empty());
}

TEST_F(AttachTest, FullFolderStoresNoRecord) {
  env_.folders.insert("D:\\db\\EDocuments");
  for (uint32_t u = 0; u < 0x10000; ++u) {
    char name[32];
    std::snprintf(name, sizeof name, "D:\\db\\EDocuments\\tvn%04x.fdf", u);
    env_.files[name] = std::make_shared<std::string>();
  }
  EXPECT_FALSE(attach());
  EXPECT_TRUE(documents().empty());
  EXPECT_TRUE(env_.filesIn("T:\\tmp").empty());
}

// A run's names go on from the last one it took, and the names already
// in the folder are found with one listing: 300 documents stored within
// one tick cost one listing of each folder and one create per document
// (and its temporary file), whatever the folder holds.
TEST(DocumentNames, RunGoesOnFromItsLastNameWithOneListing) {
  CountingEnv env;
  env.folders.insert("D:\\db\\EDocuments");
  for (uint32_t u = 0x1A2B; u < 0x1A2B + 500; u += 2) {  // every other name taken
    char name[40];
    std::snprintf(name, sizeof name, "D:\\db\\EDocuments\\TVN%04X.FDF", u);
    env.files[name] = std::make_shared<std::string>("old");
  }
  testing::MemStore store(testing::testDatabase());
  ImportDatabase db = testing::testDatabase();
  support::RecordingDesktop desktop;
  DocumentNames names;
  std::vector<std::string> stored;
  for (int i = 0; i < 300; ++i) {
    PatientRecords records;
    records.formText = "form " + std::to_string(i);
    ASSERT_TRUE(attachDocument(&env, &desktop, &store, db, &records, i + 1, 1, true, &names));
    stored.push_back(schema::getText(store.of(db.edocumentFile).back().data(), ed::kStoredName));
  }
  EXPECT_EQ("tvn1a2c.fdf", stored[0]);
  EXPECT_EQ("tvn1a2e.fdf", stored[1]);
  EXPECT_EQ("tvn1c1e.fdf", stored[249]) << "the last free name among the old ones";
  EXPECT_EQ("tvn1c50.fdf", stored[299]);
  EXPECT_EQ(2, env.listings) << "the EDocuments folder and the temporary folder, once each";
  EXPECT_EQ(600, env.opens) << "one create per document and one per temporary file";
  EXPECT_TRUE(desktop.messages.empty());
}

// A full folder is said once per run, and the patients after it cost
// nothing: no name is tried again.
TEST(DocumentNames, FullFolderIsSaidOnceAndCostsNothingAfter) {
  CountingEnv env;
  env.folders.insert("D:\\db\\EDocuments");
  for (uint32_t u = 0; u < 0x10000; ++u) {
    char name[40];
    std::snprintf(name, sizeof name, "D:\\db\\EDocuments\\tvn%04x.fdf", u);
    env.files[name] = std::make_shared<std::string>();
  }
  const char* tmp = std::getenv("TVN_TEST_TMP");
  const std::string log = std::string(tmp != nullptr ? tmp : ".") + "/full_folder_status.log";
  platform::Env::Default()->deleteFile(log);
  isam::engineSettings().statusLogPath = log;
  testing::MemStore store(testing::testDatabase());
  ImportDatabase db = testing::testDatabase();
  support::RecordingDesktop desktop;
  DocumentNames names;
  PatientRecords records;
  ASSERT_FALSE(attachDocument(&env, &desktop, &store, db, &records, 1, 1, true, &names));
  const int opensForTheFirst = env.opens;
  EXPECT_LE(opensForTheFirst, 2) << "the names were known taken from the listing";
  for (int i = 2; i <= 200; ++i) {
    ASSERT_FALSE(attachDocument(&env, &desktop, &store, db, &records, i, 1, true, &names));
  }
  isam::engineSettings() = isam::EngineSettings();
  EXPECT_EQ(opensForTheFirst, env.opens);
  EXPECT_EQ(3, env.listings) << "the folder twice (once more before giving up), the temporary folder once";
  ASSERT_EQ(1u, desktop.messages.size());
  EXPECT_EQ(kNoFreeDocumentName, desktop.messages[0].text);
  EXPECT_TRUE(store.of(db.edocumentFile).empty());
  EXPECT_TRUE(env.filesIn("T:\\tmp").empty());
  std::string text;
  ASSERT_TRUE(platform::readWholeFile(platform::Env::Default(), log, &text));
  EXPECT_NE(text.find(kNoFreeDocumentName), std::string::npos);
  EXPECT_EQ(text.find(kNoFreeDocumentName), text.rfind(kNoFreeDocumentName)) << "logged once";
}

TEST_F(AttachTest, WithoutFilesOnlyTheRecordIsAdded) {
  records_.formText = "form";
  EXPECT_TRUE(attach(false));
  EXPECT_TRUE(env_.files.empty());
  EXPECT_TRUE(env_.folders.count("D:\\db\\EDocuments") == 0);
  ASSERT_EQ(1u, documents().size());
  EXPECT_EQ("", schema::getText(documents()[0].data(), ed::kStoredName));
  EXPECT_EQ(42, schema::getNumber(documents()[0].data(), ed::kPatientNumber));
}

// The same on the real file system of the platform: a fixed tick count makes
// every reservation collide with the one before, a stale temporary file lies
// under the first temporary name, and the EDocuments folder is missing.
class FixedTickEnv : public support::EnvWrapper {
 public:
  FixedTickEnv(platform::Env* target, std::string temp)
      : EnvWrapper(target), temp_(std::move(temp)) {}
  uint32_t tickCount() override { return 0xBEEF; }
  platform::OsError tempPath(std::string* out) override {
    *out = temp_;
    return platform::kOk;
  }
  platform::LocalTime localTime() override { return target()->localTime(); }

 private:
  std::string temp_;
};

TEST(AttachRealFiles, CollidingNamesAndAStaleTemporaryFile) {
  const char* tmp = std::getenv("TVN_TEST_TMP");
  ASSERT_NE(nullptr, tmp);
  platform::Env* real = platform::Env::Default();
  std::string root = std::string(tmp);
  const char sep = root.find('\\') != std::string::npos ? '\\' : '/';
  root += sep;
  root += "attach_real";
  const std::string temp = root + sep + "temp" + sep;
  const std::string docs = root + sep + "EDocuments";
  // A clean start: remove what an earlier run left.
  for (const std::string& folder : {temp.substr(0, temp.size() - 1), docs}) {
    std::vector<std::string> names;
    if (real->listDirectory(folder, &names) == platform::kOk) {
      for (const std::string& n : names) real->deleteFile(folder + sep + n);
      real->removeDirectory(folder);
    }
  }
  real->createDirectory(root);
  ASSERT_EQ(platform::kOk, real->createDirectory(temp.substr(0, temp.size() - 1)));
  ASSERT_EQ(platform::kOk, platform::writeWholeFile(real, temp + "tvnbeef.tmp", "STALE"));

  FixedTickEnv env(real, temp);
  support::RecordingDesktop desktop;
  ImportDatabase db = testing::testDatabase();
  db.edocumentsFolder = docs + sep;
  MemStore store(db);
  for (const char* form : {"first form", "", "third"}) {
    PatientRecords records;
    records.formText = form;
    ASSERT_TRUE(attachDocument(&env, &desktop, &store, db, &records, 7, 1)) << form;
  }
  ASSERT_EQ(3u, store.of(db.edocumentFile).size());
  const char* expected[][2] = {
      {"tvnbeef.fdf", "first form"}, {"tvnbef0.fdf", ""}, {"tvnbef1.fdf", "third"}};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(expected[i][0], schema::getText(store.of(db.edocumentFile)[i].data(),
                                              ed::kStoredName));
    std::string content;
    ASSERT_TRUE(platform::readWholeFile(real, docs + sep + expected[i][0], &content));
    EXPECT_EQ(expected[i][1], content);
  }
  // Only the stale file is left in the temporary folder, unchanged.
  std::vector<std::string> left;
  ASSERT_EQ(platform::kOk, real->listDirectory(temp.substr(0, temp.size() - 1), &left));
  EXPECT_EQ(std::vector<std::string>{"tvnbeef.tmp"}, left);
  std::string stale;
  ASSERT_TRUE(platform::readWholeFile(real, temp + "tvnbeef.tmp", &stale));
  EXPECT_EQ("STALE", stale);
}

}  // namespace
}  // namespace import
}  // namespace tvn
