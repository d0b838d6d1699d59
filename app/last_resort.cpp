#include "app/last_resort.h"

#include <cstdlib>
#include <exception>
#include <utility>

#include "app/tvn_import_app.h"
#include "isam/engine_state.h"
#include "platform/desktop.h"
#include "platform/platform.h"

namespace tvn {
namespace app {

const char kUnexpectedInternalError[] = "Unexpected internal error";

namespace {

std::function<void()>& cleanUpOfRun() {
  static std::function<void()>* cleanUp = new std::function<void()>;  // used until exit
  return *cleanUp;
}

bool g_ending = false;

}  // namespace

void lastResort() {
  // A failure on the way out (memory still short, a second exception)
  // must not start the way out again.
  if (g_ending) std::_Exit(kExitCode);
  g_ending = true;
  platform::Env* env = platform::Env::Default();
  try {
    if (cleanUpOfRun()) cleanUpOfRun()();
  } catch (...) {
  }
  try {
    isam::logStatus(kUnexpectedInternalError, 0);
  } catch (...) {
  }
  try {
    platform::frameworkMessageBox(platform::Desktop::Default(), env, kUnexpectedInternalError);
  } catch (...) {
  }
  env->exitProcess(kExitCode);
  std::_Exit(kExitCode);  // not reached: a virtual call's [[noreturn]] is not seen
}

int runWithLastResort(const std::function<int()>& run, std::function<void()> cleanUp) {
  cleanUpOfRun() = std::move(cleanUp);
  std::set_terminate(&lastResort);
  try {
    return run();
  } catch (...) {
    lastResort();
  }
}

}  // namespace app
}  // namespace tvn
