#include "app/tvn_import_app.h"

#include <utility>

#include "app/command_line.h"
#include "app/data_location.h"
#include "app/export_claim.h"
#include "app/registration.h"
#include "isam/engine_state.h"
#include "isam/isam.h"

namespace tvn {
namespace app {

namespace {

void logNote(const std::string& note) { isam::logStatus(note, 0); }

// Hears the engine's waits for locks that another program holds while the
// run lasts: the start of each is logged at once, its end is noted in the
// run's report.
class LockWaitWatch {
 public:
  LockWaitWatch(RunLog* log, RunReport* report) : log_(log), report_(report) {
    if (log_ != nullptr) isam::setLockWaitObserver(&LockWaitWatch::heard, this);
  }
  ~LockWaitWatch() { stop(); }
  LockWaitWatch(const LockWaitWatch&) = delete;
  LockWaitWatch& operator=(const LockWaitWatch&) = delete;

  void stop() {
    if (log_ == nullptr) return;
    isam::setLockWaitObserver(nullptr, nullptr);
    log_ = nullptr;
  }

 private:
  static void heard(const isam::LockWaitEvent& event, void* context) {
    auto* self = static_cast<LockWaitWatch*>(context);
    if (self->log_ == nullptr) return;
    if (!event.ended) {
      self->log_->writeLockWaitStarted(self->report_->mode, self->report_->exportFile,
                                       event.fileName);
      return;
    }
    LockWaitNote note;
    note.file = event.fileName;
    note.waitedMs = event.waitedMs;
    note.granted = event.granted;
    self->report_->lockWaits.push_back(note);
  }

  RunLog* log_;
  RunReport* report_;
};

}  // namespace

CTVNImportApp::CTVNImportApp(std::function<AppServices()> services)
    : CWinAppEx(/*resourceSmartUpdate=*/true),
      makeServices_(std::move(services)) {}

bool CTVNImportApp::InitInstance() {
  services_ = makeServices_();
  platform::Env* env = services_.env;
  platform::Desktop* desktop = services_.desktop;
  platform::Registry* registry = services_.registry;

  desktop->initCommonControls();
  CWinAppEx::InitInstance();
  if (!desktop->initOle()) return false;
  oleStarted_ = true;

  const bool inDataFolder = enterDataFolder(env, desktop, registry);
  // What the platform noted so far (a registry line it skipped while
  // looking for the data folder) and from now on goes to the status log of
  // the data folder.
  platform::setNoteSink(&logNote);

  CommandLineMode mode = parseCommandLine(env->commandLine());
  RunReport report;
  report.mode = mode.import ? "import" : "register";
  report.exportFile = mode.importPath;
  RunLog* runLog = inDataFolder ? services_.runLog : nullptr;
  if (!mode.import) {
    registerFileType(env, desktop, registry);
    if (runLog != nullptr) runLog->writeRun(report);
    return false;
  }
  LockWaitWatch watch(runLog, &report);

  if (services_.claimExport && !services_.claimExport(mode.givenPath)) {
    platform::frameworkMessageBox(desktop, env, claimedElsewhereMessage(mode.importPath));
    if (runLog != nullptr) {
      report.cause = claimedElsewhereMessage(mode.importPath);
      report.exportFate = ExportFate::kKept;
      watch.stop();
      runLog->writeRun(report);
    }
    return false;
  }

  // An index found damaged is marked so that every program refuses it,
  // and a run stopped from outside may have left one damaged unnoticed;
  // left so, the import could not run again. Rebuilding an index from its
  // data file needs the set to itself, so it happens before anything is
  // opened.
  if (services_.beginRun) {
    desktop->beginWaitCursor();
    services_.beginRun();
    desktop->endWaitCursor();
  }

  import::ImportDatabase database;
  bool damaged = false;
  if (openDatabase(env, desktop, registry, services_.engine, services_.defs,
                   &database, &report.cause)) {
    import::ImportOutcome outcome =
        services_.importFile(mode.importPath, mode.givenPath, database);
    damaged = !outcome.damagedFileSet.empty();
    report.counted = outcome.loaded;
    report.counts = runCounts(outcome);
    if (!outcome.loaded) {
      report.cause = "Unable to load " + mode.importPath;
      if (!outcome.loadProblem.empty()) report.cause += ": " + outcome.loadProblem;
    }
  }
  damaged = damaged || !database.damagedFileSet.empty();
  closeDatabase(services_.engine);
  if (services_.endRun) services_.endRun(damaged);
  if (runLog != nullptr) {
    // What became of the file, as it is now: deleted only when it is gone.
    report.exportFate = env->pathExists(mode.givenPath) ? ExportFate::kKept
                                                        : ExportFate::kDeleted;
    watch.stop();
    runLog->writeRun(report);
  }
  return false;
}

RunCounts runCounts(const import::ImportOutcome& outcome) {
  RunCounts counts;
  counts.added = outcome.added;
  counts.incomplete = outcome.incomplete;
  counts.alreadyImported = outcome.alreadyImported;
  counts.possibleDuplicates = outcome.suspected;
  return counts;
}

int CTVNImportApp::ExitInstance() {
  if (oleStarted_) {
    services_.desktop->uninitOle();
    oleStarted_ = false;
  }
  CWinAppEx::ExitInstance();
  return kExitCode;
}

}  // namespace app
}  // namespace tvn
