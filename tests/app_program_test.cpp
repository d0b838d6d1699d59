// The program as a whole: tvnimport (TVNImport.exe under Wine) started as a
// child process, its exit code, the registry it writes and the messages it
// shows (through TVN_MESSAGE_LOG).

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include "isam/create.h"
#include "isam/file_io.h"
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

// The path as the command-line rule gives it to the messages.
std::string upperCased(std::string path) {
  for (char& c : path) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return path;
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

  // An export file of `patients` patients (last names P0, P1, ...) in the
  // test's folder; its path.
  // Patients P<first>, P<first + 1>, ...: files of other patients have
  // other bytes, which the import ledger tells apart.
  std::string writeExport(int patients, int first = 0) {
    std::string xml = "<Export>";
    for (int i = first; i < first + patients; ++i) {
      xml += "<Patient><FieldName>Patient_LastName</FieldName><FieldValue>P" +
             std::to_string(i) + "</FieldValue></Patient>";
    }
    const std::string path = folder_ + kSep + "form.zlv";
    EXPECT_EQ(platform::writeWholeFile(env_, path, xml + "</Export>"), platform::kOk);
    return path;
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
  // The program identifier's own command and icon, for the machine and for
  // the user: what the shell follows when a .zlv file is opened.
  const std::string icon = mainPath + "TVNImport.exe,0";
  const struct {
    platform::RegKey root;
    const char* classes;
  } kClasses[] = {{kHKeyLocalMachine, "SOFTWARE\\Classes"},
                  {kHKeyCurrentUser, "Software\\Classes"}};
  for (const auto& c : kClasses) {
    const std::string progId = std::string(c.classes) + "\\TVNImport.Wendelfarix";
    SCOPED_TRACE(progId);
    EXPECT_EQ(value(c.root, progId + "\\shell\\open\\command", ""), command);
    EXPECT_EQ(value(c.root, progId + "\\DefaultIcon", ""), icon);
  }
  EXPECT_EQ(value(kHKeyCurrentUser, "Software\\Classes\\.zlv", ""),
            "TVNImport.Wendelfarix");
  EXPECT_EQ(value(kHKeyClassesRoot, "TVNImport.Wendelfarix\\shell\\open\\command", ""),
            command);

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
  // The run log says why, with the engine's number for each file set.
  std::string runLog;
  ASSERT_TRUE(platform::readWholeFile(env_, dataFolder_ + kSep + "TVNImport.log", &runLog));
  EXPECT_NE(runLog.find("\texport=kept\tresult=failed\tcause=Unable to open patient "
                        "database (error 12, system error 2); Unable to open case database "
                        "(error 12"),
            std::string::npos)
      << runLog;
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
  // The run log in the data folder has the run's line.
  std::string upperPath = exportFile;
  for (char& c : upperPath) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  std::string runLog;
  ASSERT_TRUE(platform::readWholeFile(env_, dataFolder_ + kSep + "TVNImport.log", &runLog));
  EXPECT_NE(runLog.find("\tcomputer=" + env_->computerName() + "\tuser=" + env_->userName() +
                        "\tpid="),
            std::string::npos)
      << runLog;
  EXPECT_NE(runLog.find("\tmode=import\tfile=" + upperPath +
                        "\tadded=2\tincomplete=0\talready=0\tduplicates=0\texport=deleted\tresult=ok\r\n"),
            std::string::npos)
      << runLog;

  // A file that is not well-formed is reported, kept, and still exits 33.
  ASSERT_EQ(platform::writeWholeFile(env_, exportFile, "<a></b>"), platform::kOk);
  r = run({exportFile});
  EXPECT_EQ(r.exitCode, 33u);
  ASSERT_EQ(r.messages.size(), 1u);
  // The path comes from the command line, upper-cased.
  const std::string upper = upperCased(exportFile);
  EXPECT_EQ(r.messages[0], "{\"caption\":\"" + caption + "\",\"text\":" +
                               platform::jsonQuote("Unable to load " + upper) +
                               ",\"flags\":48}");
  EXPECT_TRUE(env_->pathExists(exportFile));
}

// Another program holds the Patient data file's header lock: the run log
// shows the wait as it starts, while the import still waits, and the run's
// line says how long it waited once the lock was let go.
TEST_F(ProgramTest, AWaitForALockHeldElsewhereIsLoggedAsItStarts) {
  createDatabase(-1);
  setMainPath(dataFolder_ + kSep);
  const std::string exportFile = writeExport(1);
  std::unique_ptr<platform::File> holder;
  ASSERT_EQ(env_->openFile(dataFolder_ + kSep + "Patient.dat", platform::kAccessReadWrite,
                           platform::kShareReadWrite, platform::Disposition::kOpenExisting,
                           &holder),
            platform::kOk);
  // The header of a data file locks the byte kLockBase - 0.
  ASSERT_EQ(holder->lock(isam::kLockBase, 1, platform::LockKind::kExclusive,
                         platform::LockWait::kFailAtOnce),
            platform::kOk);

  std::vector<std::string> extra = {"TVN_MESSAGE_LOG=" + messageLog_, "TALVORNPATH=",
                                    "TALVORNREMOTEDRIVE="};
  if (!registryDir_.empty()) extra.push_back("TVN_REGISTRY_DIR=" + registryDir_);
  std::unique_ptr<platform::Process> process;
  ASSERT_EQ(env_->startProcess({program_, exportFile}, extra, &process), platform::kOk);
  const std::string logPath = dataFolder_ + kSep + "TVNImport.log";
  std::string runLog;
  for (int i = 0; i < 600 && runLog.find("\twait=started\tlock=Patient.dat") == std::string::npos;
       ++i) {
    env_->sleepMs(100);
    platform::readWholeFile(env_, logPath, &runLog);
  }
  EXPECT_NE(runLog.find("\tmode=import\tfile="), std::string::npos) << runLog;
  EXPECT_NE(runLog.find("\twait=started\tlock=Patient.dat\r\n"), std::string::npos) << runLog;
  // Still waiting: no line of the run's end yet.
  EXPECT_EQ(runLog.find("result="), std::string::npos) << runLog;
  env_->sleepMs(1000);
  ASSERT_EQ(holder->unlock(isam::kLockBase, 1), platform::kOk);

  uint32_t exitCode = 0;
  ASSERT_EQ(process->wait(&exitCode), platform::kOk);
  EXPECT_EQ(exitCode, 33u);
  ASSERT_TRUE(platform::readWholeFile(env_, logPath, &runLog));
  const std::string waited = "\tlockwait=Patient.dat waited ";
  const size_t wait = runLog.find(waited);
  ASSERT_NE(wait, std::string::npos) << runLog;
  const double seconds = std::atof(runLog.c_str() + wait + waited.size());
  EXPECT_GE(seconds, 1.0) << runLog;
  EXPECT_NE(runLog.find("s, granted\tresult=ok\r\n", wait), std::string::npos) << runLog;
  EXPECT_NE(runLog.find("\tadded=1\tincomplete=0\talready=0\tduplicates=0\texport=deleted\t"), std::string::npos)
      << runLog;
  EXPECT_FALSE(env_->pathExists(exportFile));
}

// A run log that cannot be written (a folder stands where it should be)
// changes nothing of the import.
TEST_F(ProgramTest, UnwritableRunLogChangesNothingElse) {
  createDatabase(-1);
  setMainPath(dataFolder_ + kSep);
  ASSERT_EQ(env_->createDirectory(dataFolder_ + kSep + "TVNImport.log"), platform::kOk);
  const std::string exportFile = writeExport(1);
  ProgramRun r = run({exportFile});
  EXPECT_EQ(r.exitCode, 33u);
  ASSERT_EQ(r.messages.size(), 1u);
  EXPECT_NE(r.messages[0].find("\"1 patient(s) added to TALVORN...\""), std::string::npos)
      << r.messages[0];
  EXPECT_FALSE(env_->pathExists(exportFile));
  EXPECT_TRUE(env_->isDirectory(dataFolder_ + kSep + "TVNImport.log"));
  env_->removeDirectory(dataFolder_ + kSep + "TVNImport.log");
}

// A damaged file set is said once, by name, with the next steps, and never
// made worse: an index cut to half (met while adding), then a data file cut
// short (met at the open, which writes nothing). The run's mark is left, so
// the next import checks the sets first, and that import mends the index
// and goes through.
TEST_F(ProgramTest, DamagedFileSetIsSaidOnceAndNotMadeWorse) {
  createDatabase(-1);
  setMainPath(dataFolder_ + kSep);
  const std::string exportFile = folder_ + kSep + "form.zlv";
  auto runMarks = [&] {
    std::vector<std::string> names, marks;
    env_->listDirectory(dataFolder_, &names);
    for (const std::string& n : names) {
      if (n.size() > 4 && n.compare(n.size() - 4, 4, ".run") == 0) marks.push_back(n);
    }
    return marks;
  };
  auto damageSaid = [](const ProgramRun& r, const std::string& set) {
    int said = 0;
    for (const std::string& m : r.messages) {
      if (m.find("The TALVORN database is damaged: the " + set + " files") != std::string::npos &&
          m.find("tvntool verify") != std::string::npos && m.find("tvntool rebuild") != std::string::npos) {
        ++said;
      }
    }
    return said;
  };
  writeExport(40);
  ProgramRun r = run({exportFile});
  ASSERT_EQ(r.messages.size(), 1u);
  ASSERT_NE(r.messages[0].find("40 patient(s) added"), std::string::npos) << r.messages[0];

  // The index cut to half.
  const std::string idx = dataFolder_ + kSep + "Patient.idx";
  std::string content;
  ASSERT_TRUE(platform::readWholeFile(env_, idx, &content));
  ASSERT_EQ(platform::writeWholeFile(env_, idx, content.substr(0, content.size() / 2)), platform::kOk);
  writeExport(5);
  r = run({exportFile});
  EXPECT_EQ(r.exitCode, 33u);
  EXPECT_EQ(damageSaid(r, "Patient"), 1) << r.messages.size() << " " << r.messages.back();
  EXPECT_TRUE(env_->pathExists(exportFile));
  EXPECT_EQ(runMarks().size(), 1u) << "left for the next run's check";

  // The next import checks the sets, makes the index anew and goes through.
  r = run({exportFile});
  ASSERT_FALSE(r.messages.empty());
  EXPECT_NE(r.messages.back().find("5 patient(s) added"), std::string::npos) << r.messages.back();
  EXPECT_EQ(damageSaid(r, "Patient"), 0);
  EXPECT_TRUE(runMarks().empty());

  // The data file cut short: refused at the open, not written to.
  const std::string dat = dataFolder_ + kSep + "Patient.dat";
  ASSERT_TRUE(platform::readWholeFile(env_, dat, &content));
  ASSERT_GT(content.size(), 2000u);
  ASSERT_EQ(platform::writeWholeFile(env_, dat, content.substr(0, 2000)), platform::kOk);
  writeExport(5);
  r = run({exportFile});
  EXPECT_EQ(r.exitCode, 33u);
  EXPECT_EQ(damageSaid(r, "Patient"), 1);
  ASSERT_GE(r.messages.size(), 3u);
  EXPECT_EQ(r.messages[0], fileIoError("Unable to open patient database"));
  EXPECT_TRUE(env_->pathExists(exportFile));
  std::string after;
  ASSERT_TRUE(platform::readWholeFile(env_, dat, &after));
  EXPECT_EQ(after, content.substr(0, 2000)) << "nothing written";
}

// A patient who fills in the form again on a later visit: the second
// file's import is counted and said as a possible duplicate, through the
// whole program (the ledger's sink in front of the importer included).
TEST_F(ProgramTest, ReturningPatientIsSaidAsPossibleDuplicate) {
  createDatabase(-1);
  setMainPath(dataFolder_ + kSep);
  // Files of other bytes: the ledger takes the second for a new file.
  auto exportOf = [&](const char* trailer) {
    const std::string path = folder_ + kSep + "form.zlv";
    EXPECT_EQ(platform::writeWholeFile(
                  env_, path,
                  std::string("<Export><Patient>"
                              "<FieldName>Patient_LastName</FieldName><FieldValue>Doe</FieldValue>"
                              "<FieldName>Patient_FirstName</FieldName><FieldValue>Jane</FieldValue>"
                              "<FieldName>Patient_Email</FieldName><FieldValue>jane@example.org</FieldValue>"
                              "</Patient></Export>") +
                      trailer),
              platform::kOk);
    return path;
  };
  ProgramRun first = run({exportOf("\n")});
  ASSERT_EQ(first.messages.size(), 1u);
  EXPECT_EQ(first.messages[0].find("may already be registered"), std::string::npos)
      << first.messages[0];
  ProgramRun second = run({exportOf("\n\n")});
  ASSERT_EQ(second.messages.size(), 1u);
  EXPECT_NE(second.messages[0].find("1 patient(s) added to TALVORN...\\n1 of them may already be "
                                    "registered; see the alerts."),
            std::string::npos)
      << second.messages[0];
}

// Both builds drop the blanks at the end of a path, as Windows does: a
// MainPath written with a blank after its last separator works.
TEST_F(ProgramTest, MainPathWithTrailingBlanksWorks) {
  createDatabase(-1);
  int first = 0;
  for (const std::string& mainPath : {dataFolder_ + kSep + " ", dataFolder_ + kSep + "  "}) {
    SCOPED_TRACE("[" + mainPath + "]");
    setMainPath(mainPath);
    ProgramRun r = run({writeExport(1, first++)});
    EXPECT_EQ(r.exitCode, 33u);
    ASSERT_EQ(r.messages.size(), 1u);
    EXPECT_NE(r.messages[0].find("1 patient(s) added"), std::string::npos) << r.messages[0];
  }
  std::vector<std::string> names;
  ASSERT_EQ(env_->listDirectory(dataFolder_ + kSep + "EDocuments", &names), platform::kOk);
  EXPECT_EQ(names.size(), 2u) << "the forms in the one EDocuments folder";
}

// A data folder deep in the file system (a MainPath of about 240
// characters): the database opens and the forms are stored below it,
// though the document paths are longer than MAX_PATH.
TEST_F(ProgramTest, DeepDataFolderStoresItsForms) {
  std::string deep = folder_;
  while (deep.size() + 4 < 239) {  // "...\KVD" of 239 characters
    deep += kSep + std::string(std::min<size_t>(40, 239 - 4 - deep.size() - 1), 'k');
    const platform::OsError made = env_->createDirectory(deep);  // left by an earlier run: fine
    ASSERT_TRUE(made == platform::kOk || made == platform::kErrAlreadyExists) << made;
  }
  dataFolder_ = deep + kSep + "KVD";
  ASSERT_EQ(dataFolder_.size(), 239u);
  ASSERT_EQ(env_->createDirectory(dataFolder_), platform::kOk);
  createDatabase(-1);
  setMainPath(dataFolder_ + kSep);
  ProgramRun r = run({writeExport(3)});
  EXPECT_EQ(r.exitCode, 33u);
  ASSERT_EQ(r.messages.size(), 1u);
  EXPECT_NE(r.messages[0].find("3 patient(s) added"), std::string::npos) << r.messages[0];
  std::vector<std::string> names;
  ASSERT_EQ(env_->listDirectory(dataFolder_ + kSep + "EDocuments", &names), platform::kOk);
  EXPECT_EQ(names.size(), 3u);
  EXPECT_GT(dataFolder_.size() + names[0].size() + 12, 260u) << "document paths beyond MAX_PATH";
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
// The Linux program's options: help and version exit 0, usage errors 2,
// and neither shows a message nor touches the data folder's registry.
TEST_F(ProgramTest, OptionsOnLinux) {
  struct Case {
    std::vector<std::string> args;
    uint32_t exitCode;
  };
  const Case cases[] = {
      {{"--help"}, 0},          {{"-h"}, 0},           {{"--version"}, 0},
      {{"--help", "x.zlv"}, 0}, {{"--bogus"}, 2},      {{"-x", "a.zlv"}, 2},
      {{"a.zlv", "b.zlv"}, 2},  {{"--", "a", "b"}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    ProgramRun r = run(c.args);
    EXPECT_EQ(r.exitCode, c.exitCode);
    EXPECT_TRUE(r.messages.empty());
  }
  // "--" ends the options: after it "-x.zlv" is a file to import (the
  // empty data folder has no database: the open fails and says so), and
  // "--" alone is the registration run, which shows nothing.
  setMainPath(dataFolder_ + kSep);
  ProgramRun r = run({"--", "-x.zlv"});
  EXPECT_EQ(r.exitCode, 33u);
  ASSERT_FALSE(r.messages.empty());
  EXPECT_NE(r.messages[0].find("Unable to open patient database"), std::string::npos)
      << r.messages[0];
  r = run({"--"});
  EXPECT_EQ(r.exitCode, 33u);
  EXPECT_TRUE(r.messages.empty());
}

// An export "file" that is not a regular file (a FIFO with no writer, a
// folder, a device) is "Unable to load" at once and stays where it is.
TEST_F(ProgramTest, WhatIsNotARegularFileIsUnableToLoadAtOnce) {
  createDatabase(-1);
  setMainPath(dataFolder_ + kSep);
  const std::string fifo = folder_ + kSep + "pipe.zlv";
  const std::string folder = folder_ + kSep + "folder.zlv";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0666), 0);
  ASSERT_EQ(env_->createDirectory(folder), platform::kOk);
  for (const std::string& path : {fifo, folder, std::string("/dev/null")}) {
    SCOPED_TRACE(path);
    ProgramRun r = run({path});
    EXPECT_EQ(r.exitCode, 33u);
    const std::string upper = upperCased(path);
    ASSERT_EQ(r.messages.size(), 1u);
    EXPECT_NE(r.messages[0].find(platform::jsonQuote("Unable to load " + upper)),
              std::string::npos)
        << r.messages[0];
    EXPECT_TRUE(env_->pathExists(path));
  }
}

// A bad line in the registry store (a value cut short below TALVORN's key)
// hides nothing else: MainPath is found, the import runs, and the status
// log of the data folder names the file and the line.
TEST_F(ProgramTest, BadRegistryLineIsSkippedAndLogged) {
  createDatabase(-1);
  setMainPath(dataFolder_ + kSep);
  const std::string hiveFile = registryDir_ + kSep + "HKEY_LOCAL_MACHINE.reg";
  std::string hive;
  ASSERT_TRUE(platform::readWholeFile(env_, hiveFile, &hive));
  const size_t at = hive.find("\"MainPath\"");
  ASSERT_NE(at, std::string::npos) << hive;
  hive.insert(at, "\"Broken\"=\"no closing quote\n");
  ASSERT_EQ(platform::writeWholeFile(env_, hiveFile, hive), platform::kOk);
  int badLine = 1;
  for (size_t i = 0; i < at; ++i) badLine += hive[i] == '\n';
  ProgramRun r = run({writeExport(1)});
  EXPECT_EQ(r.exitCode, 33u);
  ASSERT_EQ(r.messages.size(), 1u);
  EXPECT_NE(r.messages[0].find("1 patient(s) added"), std::string::npos) << r.messages[0];
  std::string log;
  ASSERT_TRUE(platform::readWholeFile(env_, dataFolder_ + kSep + "CTSTATUS.FCS", &log));
  EXPECT_NE(log.find("Registry file " + hiveFile + ": line " + std::to_string(badLine) +
                     " cannot be read and was skipped"),
            std::string::npos)
      << log;
  std::string after;
  ASSERT_TRUE(platform::readWholeFile(env_, hiveFile, &after));
  EXPECT_EQ(after, hive) << "the damaged hive is kept as it is";
}

// Export files whose names differ only in letter case: the file imported
// and deleted is the one the command line names, as it names it; a spelling
// that exists nowhere as given is looked up ignoring case only when just
// one file fits, and otherwise nothing is imported and nothing deleted. The
// messages show the upper-cased path either way.
TEST_F(ProgramTest, FileNamedInTheGivenSpellingIsTheFileImported) {
  createDatabase(-1);
  setMainPath(dataFolder_ + kSep);
  // Each case's files hold patients of their own (other bytes: the import
  // ledger would pass over patients of a file imported before).
  auto exportOf = [](int patients, int file) {
    std::string xml = "<Export>";
    for (int i = 0; i < patients; ++i) {
      xml += "<Patient><FieldName>Patient_LastName</FieldName><FieldValue>P" +
             std::to_string(file) + "_" + std::to_string(i) + "</FieldValue></Patient>";
    }
    return xml + "</Export>";
  };
  struct Case {
    std::vector<std::string> files;  // each holds as many patients as its place + 1
    std::string asked;
    int added;                       // -1: "Unable to load"
    std::vector<std::string> left;
  } cases[] = {
      {{"batch.zlv", "Batch.zlv"}, "batch.zlv", 1, {"Batch.zlv"}},
      {{"batch.zlv", "Batch.zlv"}, "Batch.zlv", 2, {"batch.zlv"}},
      {{"batch.zlv", "Batch.zlv"}, "BATCH.ZLV", -1, {"Batch.zlv", "batch.zlv"}},
      {{"batch.zlv", "Batch.zlv"}, "bAtch.zlv", -1, {"Batch.zlv", "batch.zlv"}},
      {{"batch.zlv"}, "BATCH.ZLV", 1, {}},
      {{"Batch.ZLV"}, "batch.zlv", 1, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.asked);
    const std::string inbox = freshFolder("inbox_" + std::to_string(&c - cases));
    // Written past the Env, whose path map would take the second name for
    // the first file.
    for (size_t i = 0; i < c.files.size(); ++i) {
      std::ofstream(inbox + kSep + c.files[i])
          << exportOf(static_cast<int>(i) + 1, static_cast<int>((&c - cases) * 2 + i));
    }
    ProgramRun r = run({inbox + kSep + c.asked});
    EXPECT_EQ(r.exitCode, 33u);
    ASSERT_EQ(r.messages.size(), 1u);
    const std::string upper = upperCased(inbox + kSep + c.asked);
    const std::string expected =
        c.added < 0 ? "Unable to load " + upper
                    : std::to_string(c.added) + " patient(s) added to TALVORN...";
    EXPECT_NE(r.messages[0].find(platform::jsonQuote(expected)), std::string::npos)
        << r.messages[0];
    std::vector<std::string> left;
    ASSERT_EQ(env_->listDirectory(inbox, &left), platform::kOk);
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, c.left);
  }
}
#endif

}  // namespace
}  // namespace tvn
