// The user-interface services of the platform layer, apart from the
// operating system's (platform.h): message boxes, the common controls, OLE,
// the wait cursor and the shell's association notice.
//
// Only the application shell (app/) and the import (import/) show anything;
// the engine (isam/) and the XML loader (xml/) see files, locks, time,
// processes and code pages through Env alone and never include this header.
//
// Each backend implements it beside its Env: platform/win32/win32_env.cpp
// makes the real calls; platform/posix/posix_env.cpp writes message boxes to
// the message log or to stderr and does nothing for the rest.
//
// Threading: a Desktop may be used from any thread.

#ifndef TVN_PLATFORM_DESKTOP_H_
#define TVN_PLATFORM_DESKTOP_H_

#include <string>

#include "platform/platform.h"

namespace tvn {
namespace platform {

class Desktop {
 public:
  virtual ~Desktop() = default;

  // The process-wide desktop. Tests may install another with
  // installDefault (pass nullptr to restore the real one). The real
  // one reads TVN_MESSAGE_LOG and converts texts through the process's real
  // Env, never through one that a test installed.
  static Desktop* Default();
  static void installDefault(Desktop* desktop);

  // MessageBoxA without owner. Returns the button pressed (1 = OK).
  // With TVN_MESSAGE_LOG naming a file, every message box appends one JSON
  // line (messageLogLine below) to it and returns 1 at once; otherwise win32
  // shows the box and posix writes "Caption: text" to stderr.
  virtual int messageBox(const std::string& text, const std::string& caption,
                         unsigned flags) = 0;
  // InitCommonControlsEx(size 8, classes 0xFF); OLE initialisation. posix:
  // nothing, success.
  virtual bool initCommonControls() = 0;
  virtual bool initOle() = 0;
  virtual void uninitOle() = 0;
  // The wait (hourglass) cursor: begin/end nest. posix: nothing.
  virtual void beginWaitCursor() = 0;
  virtual void endWaitCursor() = 0;
  // SHChangeNotify(SHCNE_ASSOCCHANGED, SHCNF_IDLIST, 0, 0). posix: nothing.
  virtual void notifyAssociationsChanged() = 0;
};

// Shows the wait cursor for as long as it lives, however the scope is left.
class WaitCursor {
 public:
  explicit WaitCursor(Desktop* desktop) : desktop_(desktop) { desktop_->beginWaitCursor(); }
  ~WaitCursor() { desktop_->endWaitCursor(); }
  WaitCursor(const WaitCursor&) = delete;
  WaitCursor& operator=(const WaitCursor&) = delete;

 private:
  Desktop* desktop_;
};

// Message-box flags, Windows' values.
enum : unsigned {
  kMbOk = 0x0,
  kMbIconError = 0x10,
  kMbIconExclamation = 0x30,
  kMbIconInformation = 0x40,
  kMbSystemModal = 0x1000,
};

// The line a message box appends to the TVN_MESSAGE_LOG file, with its line
// end: {"caption":...,"text":...,"flags":n}, the texts converted from the
// ANSI code page to UTF-8 through `env`. Both backends write exactly this.
std::string messageLogLine(Env* env, const std::string& text,
                           const std::string& caption, unsigned flags);

// The application framework's message box: no owner, caption the program's
// name (programName(env)); a plain OK message that names no icon gets the
// exclamation icon.
int frameworkMessageBox(Desktop* desktop, Env* env, const std::string& text,
                        unsigned flags = kMbOk);

}  // namespace platform
}  // namespace tvn

#endif  // TVN_PLATFORM_DESKTOP_H_
