// The program's entry point. The application object does the whole run in
// its start-up call, under the last resort (app/last_resort.h); the exit
// code is 33 on every path.
//
// On Linux, -h, --help and --version print the usage or the version and
// exit 0; an unknown option or more than one file is a usage error (exit
// 2); every other command line is the program's own.

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "app/export_claim.h"
#include "app/isam_engine.h"
#include "app/last_resort.h"
#include "app/options.h"
#include "app/run_log.h"
#include "app/run_marks.h"
#include "app/tvn_import_app.h"
#include "import/journal.h"
#include "import/ledger.h"
#include "import/patient_importer.h"
#include "platform/desktop.h"
#include "platform/platform.h"
#include "schema/file_defs.h"

namespace {

// The mark of this run, removed at its end and by the last resort.
tvn::app::RunMark runMark;
// The journal of this run (import/journal.h), beside its mark.
tvn::import::Journal journal;

tvn::app::AppServices productionServices() {
  static tvn::app::IsamEngine engine;
  tvn::app::AppServices s;
  s.env = tvn::platform::Env::Default();
  s.desktop = tvn::platform::Desktop::Default();
  s.registry = tvn::platform::Registry::Default();
  s.engine = &engine;
  s.defs.patient = &tvn::schema::patientDef();
  s.defs.patientCase = &tvn::schema::patientCaseDef();
  s.defs.condition = &tvn::schema::conditionDef();
  s.defs.alert = &tvn::schema::alertDef();
  s.defs.edocument = &tvn::schema::eDocumentDef();
  // The data folder is the current directory by then.
  s.beginRun = [] {
    tvn::app::repairDatabase("");
    if (runMark.begin("")) journal.begin(tvn::platform::Env::Default(), runMark.path());
  };
  static tvn::app::ExportClaim exportClaim;
  s.claimExport = [](const std::string& givenPath) {
    return exportClaim.take(tvn::platform::Env::Default(), givenPath) !=
           tvn::app::ExportClaim::Result::kClaimedElsewhere;
  };
  s.endRun = [](bool damaged) {
    // The database closed: once its files and the ledger are durable the
    // journal has nothing left to tell.
    if (journal.open()) journal.end(tvn::import::flushDatabaseFiles(tvn::platform::Env::Default(), ""));
    if (damaged) {
      runMark.leave();
    } else {
      runMark.end();
    }
    exportClaim.release();
  };
  s.importFile = [](const std::string& path, const std::string& givenPath,
                    const tvn::import::ImportDatabase& database) {
    tvn::platform::Env* env = tvn::platform::Env::Default();
    tvn::platform::Desktop* desktop = tvn::platform::Desktop::Default();
    journal.setDatabase(database);
    tvn::import::JournalStore store(tvn::import::engineRecordStore(), &journal);
    tvn::import::PatientImporter importer(database, env, desktop, &store);
    tvn::import::ImportOutcome outcome;
    if (tvn::import::importThroughLedger(path, givenPath, "", &importer, env, desktop, &outcome,
                                         &journal) == tvn::import::LedgerRun::kClaimedElsewhere) {
      // The same bytes under another name, being imported by another run.
      tvn::platform::frameworkMessageBox(desktop, env, tvn::app::claimedElsewhereMessage(path));
    }
    return outcome;
  };
  // TVNImport.log in the data folder, the current directory by then.
  static tvn::app::RunLog runLog(tvn::platform::Env::Default(), tvn::app::kRunLogName);
  s.runLog = &runLog;
  return s;
}

// The one application object, constructed before main.
tvn::app::CTVNImportApp theApp(&productionServices);

}  // namespace

int main(int argc, char** argv) {
#ifndef _WIN32
  // Linux: the options a command-line user expects, before the program's
  // own rule reads the command line (which then holds the file alone).
  std::string file;
  tvn::app::Options options("tvnimport",
                            "With the path of an intake export file, adds its patients to the\n"
                            "TALVORN database in the data folder and deletes the file. Without\n"
                            "an argument, registers itself as the handler of .zlv files.");
  options.optionalPositional("EXPORT.zlv", &file, "the export file to import");
  options.footer(
      "The data folder is \\\\%TALVORNPATH%\\KVD\\, else %TALVORNREMOTEDRIVE%:\\KVD\\,\n"
      "else the registry value MainPath. The exit code is 33 after a run, 2 after\n"
      "a usage error.");
  const int parsed = options.parse(std::vector<std::string>(argv + 1, argv + argc), stdout, stderr);
  if (parsed >= 0) {
    std::fflush(stdout);
    return std::ferror(stdout) ? 1 : parsed;
  }
#else
  (void)argc;
  (void)argv;
#endif
  return tvn::app::runWithLastResort(&tvn::app::runCurrentApplication, [] { runMark.end(); });
}
