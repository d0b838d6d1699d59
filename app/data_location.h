// Where the TALVORN data folder is, and the MainPath setting.
//
// The folder is found, in this order:
//   TALVORNPATH=server        \\SERVER\KVD\   (the server's share KVD)
//   TALVORNREMOTEDRIVE=m      M:\KVD\         (a mapped drive)
//   otherwise                 mainPath()
// mainPath() is the string value MainPath of the key
//   SOFTWARE\KVD Software Systems\TALVORN
// under HKEY_LOCAL_MACHINE, or else under HKEY_CURRENT_USER (the subkey is
// looked for only below the root whose company key opened), with the default
// "c:\kvd\" when it cannot be read. The other TALVORN programs write these
// settings; this program only reads them. Paths are at most 259 characters
// of the ANSI code page.
//
// Failures show messages and fall back; none of them stops the run.

#ifndef TVN_APP_DATA_LOCATION_H_
#define TVN_APP_DATA_LOCATION_H_

#include <string>

#include "platform/desktop.h"
#include "platform/platform.h"

namespace tvn {
namespace app {

// The MainPath default when the registry gives none.
extern const char kDefaultMainPath[];  // "c:\kvd\"

// The folder to make current. Reads the registry (and may show its
// messages) only when neither environment variable is set.
std::string dataFolder(platform::Env* env, platform::Desktop* desktop,
                       platform::Registry* registry);

// The MainPath setting, or the default. Shows, with the framework's message
// box, "Failed to set Company registry key" or "Failed to set TALVORN
// registry key" when a key is missing, then "Registry key retrieval for
// 'MainPath' failed" whenever it falls back to the default.
std::string mainPath(platform::Env* env, platform::Desktop* desktop,
                     platform::Registry* registry);

// Makes dataFolder() the current directory. On failure shows
// " Unable to change path to open files: <folder>" (caption "File I/O
// Error", error icon) and leaves the current directory as it was. Returns
// whether the directory was changed.
bool enterDataFolder(platform::Env* env, platform::Desktop* desktop,
                     platform::Registry* registry);

}  // namespace app
}  // namespace tvn

#endif  // TVN_APP_DATA_LOCATION_H_
