#include "app/tvn_import_app.h"

#include <utility>

#include "app/command_line.h"
#include "app/data_location.h"
#include "app/registration.h"

namespace tvn {
namespace app {

CTVNImportApp::CTVNImportApp(std::function<AppServices()> services)
    : CWinAppEx(/*resourceSmartUpdate=*/true),
      makeServices_(std::move(services)) {}

bool CTVNImportApp::InitInstance() {
  services_ = makeServices_();
  platform::Env* env = services_.env;
  platform::Registry* registry = services_.registry;

  env->initCommonControls();
  CWinAppEx::InitInstance();
  if (!env->initOle()) return false;
  oleStarted_ = true;

  enterDataFolder(env, registry);

  CommandLineMode mode = parseCommandLine(env->commandLine());
  if (!mode.import) {
    registerFileType(env, registry);
    return false;
  }

  // An index found damaged is marked so that every program refuses it,
  // and a run stopped from outside may have left one damaged unnoticed;
  // left so, the import could not run again. Rebuilding an index from its
  // data file needs the set to itself, so it happens before anything is
  // opened.
  if (services_.beginRun) {
    env->beginWaitCursor();
    services_.beginRun();
    env->endWaitCursor();
  }

  import::ImportDatabase database;
  if (openDatabase(env, registry, services_.engine, services_.defs,
                   &database)) {
    services_.importFile(mode.importPath, database);
  }
  closeDatabase(services_.engine);
  if (services_.endRun) services_.endRun();
  return false;
}

int CTVNImportApp::ExitInstance() {
  if (oleStarted_) {
    services_.env->uninitOle();
    oleStarted_ = false;
  }
  CWinAppEx::ExitInstance();
  return kExitCode;
}

}  // namespace app
}  // namespace tvn
