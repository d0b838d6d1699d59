// Registers TVNImport as the handler of ".zlv" export files, for the machine
// and for the current user, so that opening such a file starts
//   "<MainPath>TVNImport.exe" "%1"
//
// Nine blocks, each a chain of keys created in turn (RegCreateKeyExA,
// KEY_ALL_ACCESS, each below the one before) and REG_SZ values. A block stops
// silently at its first failure and the next block runs; the keys a block
// opened are closed at its end. "(default)" is the key's unnamed value.
//
//  A  HKLM  SOFTWARE\Classes > .zlv                 (default) = progid
//                 > .zlv > OpenWithProgids          (default) = progid
//  B  HKLM  SOFTWARE\Classes > TVNImport.Wendelfarix (default) = command
//  C  HKCR  .zlv                                    (default) = progid
//                 > OpenWithProgids                 (default) = progid
//  D  HKCR  Applications\TVnImport.exe              DefaultIcon = icon
//  E  HKCR  Applications\TVnImport.exe > shell > open > command
//                                                   (default) = command
//  F  HKCU  Software\Microsoft\Windows\CurrentVersion\Explorer\FileExts
//           > .zlv                                  (default) = progid
//           > .zlv > OpenWithProgids                (default) = progid
//           > .zlv > UserChoice                     Progid = user choice
//  G  RegOpenCurrentUser (skipped when it fails), the same path as F
//           > .zlv                                  Application = app name,
//                                                   (default) = progid
//           > .zlv > OpenWithProgids                (default) = progid
//           > .zlv > UserChoice                     Progid = user choice
//  H  HKLM  SOFTWARE\Classes > TVNImport.Wendelfarix > shell > open > command
//                                                   (default) = command
//                 > TVNImport.Wendelfarix > DefaultIcon (default) = icon
//  I  HKCU  Software\Classes, the same keys as H, and
//                 > .zlv                            (default) = progid
//
// The shell opens a file through HKCR\.zlv's program identifier and that
// identifier's shell\open\command; block B's unnamed value alone opens
// nothing, and since Windows 8 a UserChoice written by a program is ignored.
// H gives the machine a working association; I gives it to a user who may
// not write the machine's keys (HKCR merges HKCU\Software\Classes over
// HKLM\SOFTWARE\Classes).
//
// progid "TVNImport.Wendelfarix"; command '"' + mainPath() + 'TVNImport.exe"'
// + ' "%1"' (the program path quoted, so that blanks in it are safe); icon
// mainPath() + "TVNImport.exe,0"; user choice
// "Applications\TVNImport.exe"; app name "TVNImport.exe". These names are
// what the shell and the other TALVORN programs look up: do not change them.
// Then the shell is told that associations changed.

#ifndef TVN_APP_REGISTRATION_H_
#define TVN_APP_REGISTRATION_H_

#include "platform/desktop.h"
#include "platform/platform.h"

namespace tvn {
namespace app {

// Writes the association. Calls mainPath() twice (for the command and for
// the icon), so its messages may appear twice; shows nothing else.
void registerFileType(platform::Env* env, platform::Desktop* desktop,
                      platform::Registry* registry);

}  // namespace app
}  // namespace tvn

#endif  // TVN_APP_REGISTRATION_H_
