// The program as a whole: tvnimport (TVNImport.exe under Wine) started as a
// child process, its exit code, the registry it writes and the messages it
// shows (through TVN_MESSAGE_LOG).

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "isam/create.h"
#include "platform/platform.h"
#include "schema/file_defs.h"

namespace tvn {
namespace {

using platform::Env;
using platform::Registry;

#ifdef _WIN32
const char kSep[] = "\\";
const char kProgram[] = "TVNImport.exe";
#else
const char kSep[] = "/";
const char kProgram[] = "tvnimport";
#endif

std::string fromEnvironment(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

// Removes a folder and everything below it.
void removeTree(Env* env, const std::string& path) {
  std::vector<std::string> names;
  if (env->listDirectory(path, &names) == platform::kOk) {
    for (const std::string& n : names) {
      std::string inner = path + kSep + n;
      if (env->isDirectory(inner)) {
        removeTree(env, inner);
      } else {
        env->deleteFile(inner);
      }
    }
  }
  env->removeDirectory(path);
}

// A scratch folder of its own for each test, empty.
std::string freshFolder(const std::string& name) {
  Env* env = Env::Default();
  std::string folder = fromEnvironment("TVN_TEST_TMP") + kSep + name;
  removeTree(env, folder);
  env->createDirectory(folder);
  return folder;
}

struct ProgramRun {
  uint32_t exitCode = 0xFFFFFFFF;
  std::vector<std::string> messages;  // lines of the message log
};

class ProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_ = Env::Default();
    ASSERT_FALSE(fromEnvironment("TVN_TEST_BIN_DIR").empty());
    program_ = fromEnvironment("TVN_TEST_BIN_DIR") + kSep + kProgram;
    ASSERT_TRUE(env_->pathExists(program_)) << program_;
    std::string name =
        ::testing::UnitTest::GetInstance()->current_test_info()->name();
    folder_ = freshFolder(name);
    dataFolder_ = folder_ + kSep + "KVD";
    ASSERT_EQ(env_->createDirectory(dataFolder_), platform::kOk);
    messageLog_ = folder_ + kSep + "messages.jsonl";
#ifndef _WIN32
    // The store of the registry, for the child and for this process's view
    // of it; Wine keeps its registry in the prefix of the build folder.
    registryDir_ = folder_ + kSep + "registry";
    savedRegistryDir_ = fromEnvironment("TVN_REGISTRY_DIR");
    ASSERT_EQ(env_->setEnv("TVN_REGISTRY_DIR", registryDir_), platform::kOk);
#endif
  }

  void TearDown() override {
    // Other tests of this executable see the registry they started with
    // (an empty value means the default store).
    if (!registryDir_.empty()) env_->setEnv("TVN_REGISTRY_DIR", savedRegistryDir_);
  }

  // Writes MainPath, the data folder the program enters.
  void setMainPath(const std::string& value) {
    Registry* r = Registry::Default();
    platform::RegKey key = 0;
    ASSERT_EQ(r->createKey(platform::kHKeyLocalMachine,
                           "SOFTWARE\\KVD Software Systems\\TALVORN", &key),
              0);
    ASSERT_EQ(r->setString(key, "MainPath", value), 0);
    r->closeKey(key);
  }

  ProgramRun run(const std::vector<std::string>& arguments) {
    ProgramRun result;
    std::vector<std::string> args = {program_};
    args.insert(args.end(), arguments.begin(), arguments.end());
    std::vector<std::string> extra = {"TVN_MESSAGE_LOG=" + messageLog_};
    if (!registryDir_.empty()) extra.push_back("TVN_REGISTRY_DIR=" + registryDir_);
    // Neither variable may point the program away from MainPath.
    extra.push_back("TALVORNPATH=");
    extra.push_back("TALVORNREMOTEDRIVE=");
    env_->deleteFile(messageLog_);
    std::unique_ptr<platform::Process> process;
    EXPECT_EQ(env_->startProcess(args, extra, &process), platform::kOk);
    if (process == nullptr) return result;
    EXPECT_EQ(process->wait(&result.exitCode), platform::kOk);
    std::string log;
    if (platform::readWholeFile(env_, messageLog_, &log)) {
      size_t start = 0;
      while (start < log.size()) {
        size_t end = log.find('\n', start);
        if (end == std::string::npos) end = log.size();
        result.messages.push_back(log.substr(start, end - start));
        start = end + 1;
      }
    }
    return result;
  }

  std::string value(platform::RegKey root, const std::string& path,
                    const std::string& name) {
    Registry* r = Registry::Default();
    platform::RegKey key = 0;
    if (r->openKey(root, path, false, &key) != 0) return "<no key " + path + ">";
    std::string out;
    long e = r->queryString(key, name, 1024, &out);
    r->closeKey(key);
    return e == 0 ? out : "<no value " + name + ">";
  }

  // Creates empty TALVORN file sets in the data folder, all but `skip`
  // (a schema::FileSet, or -1), and the EDocuments folder.
  void createDatabase(int skip) {
    for (int set = 0; set < schema::kFileSetCount; ++set) {
      if (set == skip) continue;
      isam::IsamFileDef def = schema::fileSetDef(set);
      std::string path = dataFolder_ + kSep + schema::fileSetName(set);
      std::vector<char> name(path.begin(), path.end());
      name.push_back('\0');
      def.fileName = name.data();
      isam::CreateOptions options;
      if (set == schema::kPatientSet) {
        // The Patient files have 64-bit record positions.
        options.dataForm = isam::HeaderForm::kHuge;
        options.indexForm = isam::HeaderForm::kHuge;
      }
      platform::OsError os = 0;
      ASSERT_EQ(isam::createFileSet(def, options, &os), 0)
          << schema::fileSetName(set) << " " << os;
    }
    ASSERT_EQ(env_->createDirectory(dataFolder_ + kSep + "EDocuments"),
              platform::kOk);
  }

  static std::string fileIoError(const std::string& text) {
    return "{\"caption\":\"File I/O Error\",\"text\":" + platform::jsonQuote(text) +
           ",\"flags\":16}";
  }

  Env* env_ = nullptr;
  std::string program_;
  std::string folder_;
  std::string dataFolder_;
  std::string messageLog_;
  std::string registryDir_;
  std::string savedRegistryDir_;
};

TEST_F(ProgramTest, WithoutArgumentRegistersTheFileTypeAndExits33) {
  const std::string mainPath = dataFolder_ + kSep;
  setMainPath(mainPath);
  ProgramRun r = run({});
  EXPECT_EQ(r.exitCode, 33u);
  EXPECT_TRUE(r.messages.empty()) << r.messages[0];

  const std::string command = "\"" + mainPath + "TVNImport.exe\" \"%1\"";
  const std::string exts =
      "Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\FileExts\\.zlv";
  using platform::kHKeyClassesRoot;
  using platform::kHKeyCurrentUser;
  using platform::kHKeyLocalMachine;
  EXPECT_EQ(value(kHKeyLocalMachine, "SOFTWARE\\Classes\\.zlv", ""),
            "TVNImport.Wendelfarix");
  EXPECT_EQ(value(kHKeyLocalMachine, "SOFTWARE\\Classes\\.zlv\\OpenWithProgids", ""),
            "TVNImport.Wendelfarix");
  EXPECT_EQ(value(kHKeyLocalMachine, "SOFTWARE\\Classes\\TVNImport.Wendelfarix", ""),
            command);
  EXPECT_EQ(value(kHKeyClassesRoot, ".zlv", ""), "TVNImport.Wendelfarix");
  EXPECT_EQ(value(kHKeyClassesRoot, "Applications\\TVNImport.exe", "DefaultIcon"),
            mainPath + "TVNImport.exe,0");
  EXPECT_EQ(value(kHKeyClassesRoot,
                  "Applications\\TVnImport.exe\\shell\\open\\command", ""),
            command);
  EXPECT_EQ(value(kHKeyCurrentUser, exts, ""), "TVNImport.Wendelfarix");
  EXPECT_EQ(value(kHKeyCurrentUser, exts, "Application"), "TVNImport.exe");
  EXPECT_EQ(value(kHKeyCurrentUser, exts + "\\OpenWithProgids", ""),
            "TVNImport.Wendelfarix");
  EXPECT_EQ(value(kHKeyCurrentUser, exts + "\\UserChoice", "Progid"),
            "Applications\\TVNImport.exe");

  // A second run leaves the same values.
  EXPECT_EQ(run({}).exitCode, 33u);
  EXPECT_EQ(value(kHKeyClassesRoot,
                  "Applications\\TVnImport.exe\\shell\\open\\command", ""),
            command);
}

TEST_F(ProgramTest, FailedOpenShowsEveryMessageKeepsTheFileAndExits33) {
  // An empty data folder: no file set can be opened.
  setMainPath(dataFolder_ + kSep);
  const std::string exportFile = dataFolder_ + kSep + "form.zlv";
  ASSERT_EQ(platform::writeWholeFile(env_, exportFile, "<Export><Patient/></Export>"),
            platform::kOk);
  ProgramRun r = run({exportFile});
  EXPECT_EQ(r.exitCode, 33u);
  EXPECT_EQ(r.messages, (std::vector<std::string>{
                            fileIoError("Unable to open patient database"),
                            fileIoError("Unable to open case database"),
                            fileIoError("Unable to open condition database"),
                            fileIoError("Unable to open alert database"),
                            fileIoError("Unable to open EDocuments database"),
                            fileIoError("Unable to open TALVORN database")}));
  EXPECT_TRUE(env_->pathExists(exportFile));
}

TEST_F(ProgramTest, MissingPatientFilesAreReportedAndTheFileIsKept) {
  createDatabase(schema::kPatientSet);
  setMainPath(dataFolder_ + kSep);
  const std::string exportFile = dataFolder_ + kSep + "form.zlv";
  ASSERT_EQ(platform::writeWholeFile(env_, exportFile, "<Export><Patient/></Export>"),
            platform::kOk);
  ProgramRun r = run({exportFile});
  EXPECT_EQ(r.exitCode, 33u);
  EXPECT_EQ(r.messages, (std::vector<std::string>{
                            fileIoError("Unable to open patient database"),
                            fileIoError("Unable to open TALVORN database")}));
  EXPECT_TRUE(env_->pathExists(exportFile));
}

TEST_F(ProgramTest, ImportAddsThePatientsDeletesTheFileAndExits33) {
  createDatabase(-1);
  setMainPath(dataFolder_ + kSep);
  const std::string exportFile = dataFolder_ + kSep + "form.zlv";
  ASSERT_EQ(platform::writeWholeFile(
                env_, exportFile,
                "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Export>\n"
                "<Patient><FieldName>Patient_LastName</FieldName>"
                "<FieldValue>Doe</FieldValue>"
                "<FieldName>Patient_FirstName</FieldName>"
                "<FieldValue>Jane</FieldValue></Patient>\n"
                "<Patient><FieldName>Patient_LastName</FieldName>"
                "<FieldValue>Roe</FieldValue></Patient>\n"
                "<Patient><FieldName>Patient_FirstName</FieldName>"
                "<FieldValue>Nameless</FieldValue></Patient>\n"
                "</Export>\n"),
            platform::kOk);
  ProgramRun r = run({exportFile});
  EXPECT_EQ(r.exitCode, 33u);
  // The framework's caption is the program's name; information icon,
  // system-modal.
  const std::string caption = program_.substr(program_.find_last_of("/\\") + 1)
                                  .substr(0, std::string(kProgram).find('.'));
  EXPECT_EQ(r.messages,
            std::vector<std::string>{"{\"caption\":\"" + caption +
                                     "\",\"text\":\"2 patient(s) added to "
                                     "TALVORN...\",\"flags\":4160}"});
  EXPECT_FALSE(env_->pathExists(exportFile));

  // A file that is not well-formed is reported, kept, and still exits 33.
  ASSERT_EQ(platform::writeWholeFile(env_, exportFile, "<a></b>"), platform::kOk);
  r = run({exportFile});
  EXPECT_EQ(r.exitCode, 33u);
  ASSERT_EQ(r.messages.size(), 1u);
  // The path comes from the command line, upper-cased.
  std::string upper = exportFile;
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  EXPECT_EQ(r.messages[0], "{\"caption\":\"" + caption + "\",\"text\":" +
                               platform::jsonQuote("Unable to load " + upper) +
                               ",\"flags\":48}");
  EXPECT_TRUE(env_->pathExists(exportFile));
}

TEST_F(ProgramTest, DataFolderThatCannotBeEnteredIsReported) {
  const std::string missing = folder_ + kSep + "nowhere" + kSep;
  setMainPath(missing);
  ProgramRun r = run({});
  EXPECT_EQ(r.exitCode, 33u);
  ASSERT_EQ(r.messages.size(), 1u);
  EXPECT_EQ(r.messages[0],
            fileIoError(" Unable to change path to open files: " + missing));
}

#ifndef _WIN32
TEST_F(ProgramTest, HelpAndVersionAloneExitZeroOnLinux) {
  for (const char* option : {"--help", "--version"}) {
    SCOPED_TRACE(option);
    ProgramRun r = run({option});
    EXPECT_EQ(r.exitCode, 0u);
    EXPECT_TRUE(r.messages.empty());
  }
  // Anything else is the program's own command line: "--help" with another
  // argument is an import.
  setMainPath(dataFolder_ + kSep);
  ProgramRun r = run({"--help", "x"});
  EXPECT_EQ(r.exitCode, 33u);
}
#endif

}  // namespace
}  // namespace tvn
