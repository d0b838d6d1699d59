// A small stand-in for the parts of the Windows application framework that
// TVNImport uses: one application object, constructed as a static object
// before start-up, whose InitInstance does the whole run and whose
// ExitInstance gives the process exit code.
//
// The entry point (runApplication) calls InitInstance and then ExitInstance,
// whatever InitInstance returned: this program never has a main window, so
// it never enters a message loop.

#ifndef TVN_APP_FRAMEWORK_H_
#define TVN_APP_FRAMEWORK_H_

namespace tvn {
namespace app {

class CWinAppEx {
 public:
  // `resourceSmartUpdate` is the framework's resource smart-update option;
  // it has no effect in a program without windows and is only kept.
  explicit CWinAppEx(bool resourceSmartUpdate = false);
  virtual ~CWinAppEx();
  CWinAppEx(const CWinAppEx&) = delete;
  CWinAppEx& operator=(const CWinAppEx&) = delete;

  // Start-up. The base does nothing and returns true; a false result means
  // "no message loop", which is all this stand-in knows anyway.
  virtual bool InitInstance();
  // Shutdown; the result is the process exit code. The base returns 0.
  virtual int ExitInstance();

  bool resourceSmartUpdate() const { return resourceSmartUpdate_; }

  // The one application object of the process (the last one constructed
  // and not yet destroyed), or null.
  static CWinAppEx* current();

 private:
  bool resourceSmartUpdate_;
  CWinAppEx* previous_;
};

// Runs `app`: InitInstance, then ExitInstance; returns the exit code.
int runApplication(CWinAppEx& app);

// Runs the one application object; -1 when there is none.
int runCurrentApplication();

}  // namespace app
}  // namespace tvn

#endif  // TVN_APP_FRAMEWORK_H_
