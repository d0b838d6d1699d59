// Helpers for the end-to-end tests: the built programs started as child
// processes (tvnimport / TVNImport.exe under Wine, tvntool), the registry
// value that leads them to a data folder, the message log they write, and
// the records of a database read back from its data files.
//
// Header only: the tests folder builds every *_test.cpp into one executable
// and nothing else. Paths follow the form of TVN_TEST_TMP: '/' on Linux,
// "Z:\..." under Wine.

#ifndef TVN_TESTS_E2E_TEST_UTIL_H_
#define TVN_TESTS_E2E_TEST_UTIL_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "import/record_dump.h"
#include "platform/platform.h"
#include "schema/record_layouts.h"

namespace tvn {
namespace e2e {

using platform::Env;

#ifdef _WIN32
constexpr char kSep = '\\';
constexpr const char* kImportProgram = "TVNImport.exe";
constexpr const char* kToolProgram = "tvntool.exe";
#else
constexpr char kSep = '/';
constexpr const char* kImportProgram = "tvnimport";
constexpr const char* kToolProgram = "tvntool";
#endif

inline std::string join(const std::string& dir, const std::string& name) {
  if (!dir.empty() && (dir.back() == '/' || dir.back() == '\\')) return dir + name;
  return dir + kSep + name;
}

inline std::string variable(const char* name) {
  std::string value;
  return Env::Default()->getEnv(name, &value) ? value : std::string();
}

inline std::string upperAscii(std::string s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return s;
}

// Removes everything inside `dir`, to any depth.
inline void emptyFolder(const std::string& dir) {
  Env* env = Env::Default();
  std::vector<std::string> names;
  if (env->listDirectory(dir, &names) != platform::kOk) return;
  for (const std::string& n : names) {
    const std::string path = join(dir, n);
    if (env->isDirectory(path)) {
      emptyFolder(path);
      env->removeDirectory(path);
    } else {
      env->deleteFile(path);
    }
  }
}

// An empty folder `name` in this test executable's scratch folder.
inline std::string freshFolder(const std::string& name) {
  Env* env = Env::Default();
  const std::string dir = join(variable("TVN_TEST_TMP"), name);
  env->createDirectory(dir);
  emptyFolder(dir);
  return dir;
}

inline std::vector<std::string> listFolder(const std::string& dir) {
  std::vector<std::string> names;
  Env::Default()->listDirectory(dir, &names);
  return names;
}

// The lines of a text file (none when it does not exist).
inline std::vector<std::string> fileLines(const std::string& path) {
  std::vector<std::string> lines;
  std::string text;
  if (!platform::readWholeFile(Env::Default(), path, &text)) return lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// One line of the message log as the program writes it for a message box
// (caption and text in UTF-8).
inline std::string messageLine(const std::string& caption, const std::string& utf8Text,
                               unsigned flags) {
  return "{\"caption\":" + platform::jsonQuote(caption) +
         ",\"text\":" + platform::jsonQuote(utf8Text) + ",\"flags\":" + std::to_string(flags) +
         "}";
}

// The caption of the program's framework message boxes: its file name
// without extension.
inline std::string importCaption() {
  const std::string name = kImportProgram;
  return name.substr(0, name.find('.'));
}

// One child process of a built program with its own message log and
// temporary folder; several may run at once.
struct Child {
  std::unique_ptr<platform::Process> process;
  std::string messageLog;
};

// The programs of TVN_TEST_BIN_DIR and the settings every child gets: the
// registry store (Linux; Wine keeps its registry in the prefix) and empty
// TALVORNPATH / TALVORNREMOTEDRIVE, so that MainPath alone names the data
// folder.
class Programs {
 public:
  // `folder` holds the registry store of the children (Linux).
  explicit Programs(const std::string& folder) {
#ifndef _WIN32
    registryDir_ = join(folder, "registry");
    Env::Default()->createDirectory(registryDir_);
    // This process writes MainPath into the same store.
    Env::Default()->setEnv("TVN_REGISTRY_DIR", registryDir_);
#else
    (void)folder;
#endif
  }

  static std::string path(const char* program) {
    return join(variable("TVN_TEST_BIN_DIR"), program);
  }

  // Writes HKLM\SOFTWARE\KVD Software Systems\TALVORN MainPath.
  static bool setMainPath(const std::string& value) {
    platform::Registry* r = platform::Registry::Default();
    platform::RegKey key = 0;
    if (r->createKey(platform::kHKeyLocalMachine, "SOFTWARE\\KVD Software Systems\\TALVORN",
                     &key) != 0) {
      return false;
    }
    bool ok = r->setString(key, "MainPath", value) == 0;
    r->closeKey(key);
    return ok;
  }

  // Starts `program` with `args`; its message boxes go to `messageLog`
  // (emptied first) and its temporary files to `tempDir`.
  Child start(const char* program, const std::vector<std::string>& args,
              const std::string& messageLog, const std::string& tempDir) const {
    Env* env = Env::Default();
    Child child;
    child.messageLog = messageLog;
    env->deleteFile(messageLog);
    std::vector<std::string> argv = {path(program)};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> extra = {"TVN_MESSAGE_LOG=" + messageLog, "TALVORNPATH=",
                                      "TALVORNREMOTEDRIVE=", "TMPDIR=" + tempDir,
                                      "TMP=" + tempDir, "TEMP=" + tempDir};
    if (!registryDir_.empty()) extra.push_back("TVN_REGISTRY_DIR=" + registryDir_);
    EXPECT_EQ(env->startProcess(argv, extra, &child.process), platform::kOk) << argv[0];
    return child;
  }

  // Waits for a child; its exit code (0xFFFFFFFF when it did not start).
  static uint32_t wait(Child* child) {
    uint32_t code = 0xFFFFFFFF;
    if (child->process == nullptr) return code;
    EXPECT_EQ(child->process->wait(&code), platform::kOk);
    child->process.reset();
    return code;
  }

  uint32_t run(const char* program, const std::vector<std::string>& args,
               const std::string& messageLog, const std::string& tempDir) const {
    Child child = start(program, args, messageLog, tempDir);
    return wait(&child);
  }

 private:
  std::string registryDir_;
};

// The whole content of a file (a test failure when it cannot be opened).
inline std::vector<uint8_t> readFile(const std::string& path) {
  std::vector<uint8_t> bytes;
  std::unique_ptr<platform::File> f;
  if (Env::Default()->openFile(path, platform::kAccessRead, platform::kShareReadWrite,
                               platform::Disposition::kOpenExisting, &f) != platform::kOk) {
    ADD_FAILURE() << "cannot open " << path;
    return bytes;
  }
  uint64_t size = 0;
  EXPECT_EQ(f->size(&size), platform::kOk);
  bytes.resize(static_cast<size_t>(size));
  uint32_t done = 0;
  EXPECT_EQ(f->readAt(0, bytes.data(), static_cast<uint32_t>(size), &done), platform::kOk);
  EXPECT_EQ(done, size);
  return bytes;
}

// A test with a folder of its own (named after `name`), the programs, and
// an empty database in folder_/KVD made by `tvntool create`.
class ToolDatabaseTest : public ::testing::Test {
 protected:
  explicit ToolDatabaseTest(const char* name) : name_(name) {}
  void SetUp() override {
    folder_ = freshFolder(name_);
    programs_.reset(new Programs(folder_));
    db_ = join(folder_, "KVD");
    temp_ = join(folder_, "temp");
    ASSERT_EQ(Env::Default()->createDirectory(temp_), platform::kOk);
    ASSERT_EQ(tool({"create", db_}), 0u);
  }
  // Runs `tvntool ARGS`; its exit code.
  uint32_t tool(const std::vector<std::string>& args) {
    return programs_->run(kToolProgram, args, join(folder_, "tool.jsonl"), temp_);
  }

  std::string folder_, db_, temp_;
  std::unique_ptr<Programs> programs_;

 private:
  const char* name_;
};

// The active records of one file set of the database in `dir`, in slot
// order, read from the data file as `tvntool dump` reads it.
inline std::vector<std::vector<uint8_t>> readRecords(const std::string& dir,
                                                     const schema::RecordLayout& layout) {
  std::vector<std::vector<uint8_t>> out;
  import::DataFileContents contents;
  const platform::Status read = import::readDataFile(
      Env::Default(), import::dataFilePath(dir, layout.fileSet), layout, &contents);
  EXPECT_TRUE(read.ok()) << read.message();
  for (import::DataFileRecord& r : contents.records) out.push_back(std::move(r.bytes));
  return out;
}

// A record decoded as `tvntool dump --json` shows it, for failure output.
inline std::string recordJson(const schema::RecordLayout& layout,
                              const std::vector<uint8_t>& record) {
  return import::recordJson(Env::Default(), layout, record.data(), -1);
}

// Whether a stored document name has the form tvnXXXX.fdf, four lower-case
// hexadecimal digits.
inline bool isStoredDocumentName(const std::string& name) {
  if (name.size() != 11 || name.compare(0, 3, "tvn") != 0 || name.compare(7, 4, ".fdf") != 0) {
    return false;
  }
  for (size_t i = 3; i < 7; ++i) {
    const char c = name[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace e2e
}  // namespace tvn

#endif  // TVN_TESTS_E2E_TEST_UTIL_H_
