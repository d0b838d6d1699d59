/*
 * Chains the live application objects through previous_ with g_current at the head, and runs the
 * head object.
 */
#include "app/framework.h"

namespace tvn {
namespace app {

namespace {
// Constant-initialised, so it is already null when the constructor of a static application object
// reads it during start-up.
CWinAppEx* g_current = nullptr;
}  // namespace

CWinAppEx::CWinAppEx(bool resourceSmartUpdate)
    : resourceSmartUpdate_(resourceSmartUpdate), previous_(g_current) {
  g_current = this;
}

CWinAppEx::~CWinAppEx() {
  if (g_current == this) g_current = previous_;
}

bool CWinAppEx::InitInstance() { return true; }

int CWinAppEx::ExitInstance() { return 0; }

CWinAppEx* CWinAppEx::current() { return g_current; }

int runApplication(CWinAppEx& app) {
  app.InitInstance();
  return app.ExitInstance();
}

int runCurrentApplication() {
  CWinAppEx* app = CWinAppEx::current();
  if (app == nullptr) return -1;
  return runApplication(*app);
}

}  // namespace app
}  // namespace tvn
