// The application object: the whole run happens in InitInstance.
//
//   1. common controls; 2. base InitInstance; 3. OLE (failure: end silently)
//   4. enter the data folder
//   5-6. command line -> registration mode or import mode with a path
//   7. registration: register the .zlv file type
//   8. import: claim the export file (a run that holds it already: say so
//      and end); open the database; if it opened, import the file; always
//      ctisamclose and ctinstunreg
// Once the data folder is entered, each run ends with its line in the run
// log (app/run_log.h); a run whose data folder cannot be entered has no
// folder to log in and logs nothing.
// InitInstance always returns false (no window, no message loop);
// ExitInstance returns 33, the process exit code on every path.

#ifndef TVN_APP_TVN_IMPORT_APP_H_
#define TVN_APP_TVN_IMPORT_APP_H_

#include <functional>
#include <string>

#include "app/database.h"
#include "app/framework.h"
#include "app/run_log.h"
#include "import/import_driver.h"
#include "import/patient_sink.h"
#include "platform/desktop.h"
#include "platform/platform.h"

namespace tvn {
namespace app {

// The process exit code of every run. Scripts of the other TALVORN programs
// test for it: do not change.
constexpr int kExitCode = 33;

// What the run works with; the program wires the real ones, tests their own.
struct AppServices {
  platform::Env* env = nullptr;
  platform::Desktop* desktop = nullptr;
  platform::Registry* registry = nullptr;
  EngineCalls* engine = nullptr;
  FileSetDefs defs;
  // Before the database is opened: makes anew each index an earlier run
  // left damaged, and marks this run as in progress (app/run_marks.h).
  // After it is closed: removes the mark, or, when the run found a file set
  // damaged (`damaged`), leaves it as a stopped run's, so that the next
  // run's repair checks the sets first. Either may be empty.
  std::function<void()> beginRun;
  std::function<void(bool damaged)> endRun;
  // In import mode, before anything else: claims the export file for the
  // run (app/export_claim.h), through the spelling the command line gave.
  // False when another run holds it: this run then says so and ends before
  // it touches the database. May be empty.
  std::function<bool(const std::string& givenPath)> claimExport;
  // Imports the export file into the open database: `path` is the one
  // messages show (upper-cased), `givenPath` the spelling the command line
  // gave, through which the file is read and deleted. Its outcome has the
  // counts and, when the import found a file set damaged, that set.
  std::function<import::ImportOutcome(const std::string& path, const std::string& givenPath,
                                      const import::ImportDatabase& database)>
      importFile;
  // The run log of the data folder (app/run_log.h), or null for none. It
  // gets one line per run, and the lines of lock waits as they start.
  RunLog* runLog = nullptr;
};

class CTVNImportApp : public CWinAppEx {
 public:
  // `services` is called once, at the start of InitInstance (the object is
  // constructed before main, when the platform may not be ready yet).
  explicit CTVNImportApp(std::function<AppServices()> services);

  bool InitInstance() override;
  int ExitInstance() override;

 private:
  std::function<AppServices()> makeServices_;
  AppServices services_;
  bool oleStarted_ = false;
};

// The counts of the run log from the import's outcome.
RunCounts runCounts(const import::ImportOutcome& outcome);

}  // namespace app
}  // namespace tvn

#endif  // TVN_APP_TVN_IMPORT_APP_H_
