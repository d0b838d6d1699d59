// The test binary doubles as the helper processes of the scenarios: started
// with TVN_REL_CHILD=<action>, it runs the action before any test and ends
// with its result as exit code. Fields
// are separated by '|' (paths may hold ':'):
//
//   hold|FILE|OFFSET|DIR
//       a hostile peer: opens FILE shared, locks the byte at OFFSET
//       (hexadecimal) exclusively, creates DIR/locked, waits for
//       DIR/release (at most two minutes), unlocks and ends.
//   import|PATH|RETRIES
//       the import program as built, run in this process with the engine's
//       blocking-lock retries set to RETRIES: the shortened retry limit
//       exists only in this test binary, never in the program itself.
//   rss|REPORT|PROGRAM|ARG[|LIMITKB]
//       (Linux) runs PROGRAM ARG, waits for it and writes "EXITCODE PEAKKB"
//       to REPORT: the peak resident memory of this helper's only child.
//       With LIMITKB the child's address space is limited to that many
//       kilobytes (RLIMIT_AS), so that its allocations fail beyond it.

#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#if defined(__linux__)
#include <sys/resource.h>
#endif

#include "app/isam_engine.h"
#include "app/tvn_import_app.h"
#include "import/import_driver.h"
#include "import/patient_importer.h"
#include "isam/instance.h"
#include "platform/desktop.h"
#include "platform/platform.h"
#include "schema/file_defs.h"
#include "tests/reliability/child_mode_test_util.h"
#include "tests/support/wrappers_test_util.h"

namespace tvn {
namespace rel {
namespace {

std::vector<std::string> splitFields(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    const size_t bar = s.find('|', start);
    out.push_back(s.substr(start, bar == std::string::npos ? std::string::npos : bar - start));
    if (bar == std::string::npos) return out;
    start = bar + 1;
  }
}

int hold(const std::vector<std::string>& f) {
  if (f.size() != 4) return 90;
  Env* env = Env::Default();
  const uint64_t offset = std::strtoull(f[2].c_str(), nullptr, 16);
  std::unique_ptr<platform::File> file;
  if (env->openFile(f[1], platform::kAccessReadWrite, platform::kShareReadWrite,
                    platform::Disposition::kOpenExisting, &file) != platform::kOk) {
    return 91;
  }
  if (file->lock(offset, 1, platform::LockKind::kExclusive, platform::LockWait::kFailAtOnce) !=
      platform::kOk) {
    return 92;
  }
  touchFile(join(f[3], "locked"));
  const bool released = waitForFile(join(f[3], "release"), 120000);
  file->unlock(offset, 1);
  return released ? 0 : 93;
}

// The program's environment with the command line of an import of `path`.
class ImportCommandLine : public support::EnvWrapper {
 public:
  ImportCommandLine(Env* target, std::string path)
      : EnvWrapper(target), path_(std::move(path)) {}
  std::string commandLine() override {
    return "\"" + target()->executablePath() + "\" \"" + path_ + "\"";
  }

 private:
  std::string path_;
};

int importInProcess(const std::vector<std::string>& f) {
  if (f.size() != 3) return 90;
  isam::engineSettings().lockRetries = std::atoi(f[2].c_str());
  static ImportCommandLine env(Env::Default(), f[1]);
  Env::installDefault(&env);
  static app::IsamEngine engine;
  app::CTVNImportApp theApp([]() {
    app::AppServices s;
    s.env = &env;
    s.desktop = platform::Desktop::Default();
    s.registry = platform::Registry::Default();
    s.engine = &engine;
    s.defs.patient = &schema::patientDef();
    s.defs.patientCase = &schema::patientCaseDef();
    s.defs.condition = &schema::conditionDef();
    s.defs.alert = &schema::alertDef();
    s.defs.edocument = &schema::eDocumentDef();
    s.importFile = [](const std::string& path, const std::string& givenPath,
                      const import::ImportDatabase& database) {
      platform::Desktop* desktop = platform::Desktop::Default();
      import::PatientImporter importer(database, &env, desktop);
      return import::importFile(path, givenPath, importer, &env, desktop);
    };
    return s;
  });
  const int code = app::runApplication(theApp);
  Env::installDefault(nullptr);
  return code;
}

int peakMemory(const std::vector<std::string>& f) {
#if defined(__linux__)
  if (f.size() != 4 && f.size() != 5) return 90;
  Env* env = Env::Default();
  if (f.size() == 5) {
    // Inherited by the child; this helper allocates nothing large itself.
    const rlim_t limit = static_cast<rlim_t>(std::strtoull(f[4].c_str(), nullptr, 10)) * 1024;
    struct rlimit as = {limit, limit};
    if (setrlimit(RLIMIT_AS, &as) != 0) return 94;
  }
  std::unique_ptr<platform::Process> program;
  if (env->startProcess({f[2], f[3]}, {}, &program) != platform::kOk) return 91;
  uint32_t code = 0xFFFFFFFF;
  if (program->wait(&code) != platform::kOk) return 92;
  struct rusage usage = {};
  getrusage(RUSAGE_CHILDREN, &usage);
  const std::string report = std::to_string(code) + " " + std::to_string(usage.ru_maxrss) + "\n";
  return platform::writeWholeFile(env, f[1], report) == platform::kOk ? 0 : 93;
#else
  (void)f;
  return 90;
#endif
}

// The action runs from a GoogleTest environment's set-up, when main has
// started: every static object of the libraries (the parser's character
// tables among them) is constructed by then, which is not certain in a
// global constructor of this file.
class ChildAction : public ::testing::Environment {
 public:
  explicit ChildAction(std::vector<std::string> fields) : fields_(std::move(fields)) {}
  void SetUp() override {
    int code = 99;
    if (fields_[0] == "hold") {
      code = hold(fields_);
    } else if (fields_[0] == "import") {
      code = importInProcess(fields_);
    } else if (fields_[0] == "rss") {
      code = peakMemory(fields_);
    }
    std::exit(code);
  }

 private:
  std::vector<std::string> fields_;
};

struct ChildMode {
  ChildMode() {
    std::string action;
    if (!Env::Default()->getEnv(kChildVariable, &action)) return;
    ::testing::AddGlobalTestEnvironment(new ChildAction(splitFields(action)));
  }
};

const ChildMode childMode;

}  // namespace
}  // namespace rel
}  // namespace tvn
