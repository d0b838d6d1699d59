// The application object: the whole run happens in InitInstance.
//
//   1. common controls; 2. base InitInstance; 3. OLE (failure: end silently)
//   4. enter the data folder
//   5-6. command line -> registration mode or import mode with a path
//   7. registration: register the .zlv file type
//   8. import: open the database; if it opened, import the file; always
//      ctisamclose and ctinstunreg
// InitInstance always returns false (no window, no message loop);
// ExitInstance returns 33, the process exit code on every path.

#ifndef TVN_APP_TVN_IMPORT_APP_H_
#define TVN_APP_TVN_IMPORT_APP_H_

#include <functional>
#include <string>

#include "app/database.h"
#include "app/framework.h"
#include "import/patient_sink.h"
#include "platform/platform.h"

namespace tvn {
namespace app {

// The process exit code of every run. Scripts of the other TALVORN programs
// test for it: do not change.
constexpr int kExitCode = 33;

// What the run works with; the program wires the real ones, tests their own.
struct AppServices {
  platform::Env* env = nullptr;
  platform::Registry* registry = nullptr;
  EngineCalls* engine = nullptr;
  FileSetDefs defs;
  // Before the database is opened: makes anew each index an earlier run
  // left damaged, and marks this run as in progress (schema/rebuild.h).
  // After it is closed: removes the mark. Either may be empty.
  std::function<void()> beginRun;
  std::function<void()> endRun;
  // Imports the export file at `path` into the open database.
  std::function<void(const std::string& path,
                     const import::ImportDatabase& database)>
      importFile;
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

}  // namespace app
}  // namespace tvn

#endif  // TVN_APP_TVN_IMPORT_APP_H_
