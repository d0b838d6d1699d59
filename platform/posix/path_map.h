// Windows paths on a POSIX file system.
//
// The program works with Windows-form paths: backslashes, drive letters,
// \\server\share\..., and names in any letter case (the application even
// upper-cases whole paths). PathMap turns such a path into a POSIX path:
//
//  1. Every '\' becomes '/'.
//  2. Root:
//     - "//server/share/rest" (a UNC path) is looked up below the drive map
//       as "<map>/unc/server/share/rest";
//     - "X:/rest" and "X:rest" (a drive letter, any case) become
//       "<map>/x:/rest"; the map entry "x:" is normally a symlink to the
//       folder that stands for the drive. When the map has no entry for the
//       letter, "c:" and "z:" stand for "/" (as Wine's drive Z: shows the
//       whole POSIX file system); any other letter stays below the map and
//       so is a missing path (error 3);
//     - a path starting with '/' is a POSIX path and is used as it is;
//     - anything else is relative to the current directory.
//     The drive map is the folder named by TVN_DOSDEVICES, by default
//     $XDG_CONFIG_HOME/tvnimport/dosdevices, else
//     $HOME/.config/tvnimport/dosdevices (a relative folder counts from the
//     directory the process started in).
//  3. Letter case: each component after the root is first taken as it is.
//     When no entry of exactly that name exists, the folder is searched for
//     names equal to it ignoring ASCII letter case. One match: that entry.
//     Several (batch.zlv and Batch.zlv for BATCH.ZLV): none of them, since
//     which one was meant cannot be told and taking either could import or
//     delete the wrong file; the name then does not exist. No match, or
//     several: the component and all after it are kept as given, so new
//     files and folders are created with exactly the name the program asked
//     for. "." and ".." are kept as they are.
//     A path that exists as given costs one lstat; a new name in a folder
//     that exists as given costs a stat of the folder and a look into a
//     listing of it that inotify keeps current (path_map.cpp, FolderNames),
//     so creating files in a large folder does not read it every time.
//
// Trailing blanks: as Windows does, the blanks and periods at the end of a
// path that does not end in a separator are dropped, unless the name exists
// with them: "C:\KVD\ " is "C:\KVD\" and "batch.zlv " is "batch.zlv" (a
// blank inside a path, "C:\KVD \x", stays, as it does on Windows).
//
// Only ASCII letters fold: bytes from 0x80 up compare exactly, since the
// names are in the ANSI code page and the file system does not know it.
//
// A path is on the network (isNetwork) when it is a UNC path, when it lies
// below "<map>/unc/" (including a drive letter whose entry points there), or
// when its file system is NFS, SMB or CIFS.

#ifndef TVN_PLATFORM_POSIX_PATH_MAP_H_
#define TVN_PLATFORM_POSIX_PATH_MAP_H_

#include <string>

namespace tvn {
namespace platform {
namespace posix {

class PathMap {
 public:
  // `driveMap` is the folder of drive entries (no trailing '/').
  explicit PathMap(std::string driveMap) : driveMap_(std::move(driveMap)) {}

  // The drive map folder from the environment (TVN_DOSDEVICES and the
  // defaults above).
  static std::string defaultDriveMap();

  // The POSIX path for `path` (relative paths stay relative).
  std::string map(const std::string& path) const;
  bool isNetwork(const std::string& path) const;

  const std::string& driveMap() const { return driveMap_; }

 private:
  std::string driveMap_;
};

// Lexically normalised absolute form of a POSIX path against `base`
// (an absolute folder): removes ".", "..", and doubled '/'.
std::string absolutePosixPath(const std::string& path, const std::string& base);

}  // namespace posix
}  // namespace platform
}  // namespace tvn

#endif  // TVN_PLATFORM_POSIX_PATH_MAP_H_
