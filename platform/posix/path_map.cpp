#include "platform/posix/path_map.h"

#include "platform/posix/command_line.h"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace tvn {
namespace platform {
namespace posix {
namespace {

bool entryExists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equalsIgnoringCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (lowerAscii(a[i]) != lowerAscii(b[i])) return false;
  }
  return true;
}

// The entry of `folder` matching `name` by the rule of path_map.h, or an
// empty string when there is none.
std::string findIgnoringCase(const std::string& folder, const std::string& name) {
  DIR* dir = ::opendir(folder.empty() ? "." : folder.c_str());
  if (dir == nullptr) return std::string();
  std::string best;
  bool found = false;
  while (struct dirent* e = ::readdir(dir)) {
    std::string entry = e->d_name;
    if (!equalsIgnoringCase(entry, name)) continue;
    if (!found || entry < best) best = entry;
    found = true;
  }
  ::closedir(dir);
  return best;
}

std::vector<std::string> splitComponents(const std::string& path, size_t from) {
  std::vector<std::string> parts;
  size_t i = from;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    if (j > i) parts.push_back(path.substr(i, j - i));
    i = j + 1;
  }
  return parts;
}

// Appends `parts` to `base`, resolving letter case component by component.
std::string resolve(std::string base, const std::vector<std::string>& parts,
                    bool trailingSlash) {
  bool searching = true;
  for (const std::string& part : parts) {
    std::string next = base.empty() ? part : (base.back() == '/' ? base + part : base + "/" + part);
    if (searching && part != "." && part != ".." && !entryExists(next)) {
      std::string match = findIgnoringCase(base, part);
      if (match.empty()) {
        searching = false;
      } else {
        next = base.empty() ? match : (base.back() == '/' ? base + match : base + "/" + match);
      }
    }
    base = next;
  }
  if (trailingSlash && !base.empty() && base.back() != '/') base += '/';
  return base;
}

}  // namespace

std::string PathMap::defaultDriveMap() {
  const char* set = std::getenv("TVN_DOSDEVICES");
  if (set != nullptr && *set != '\0') return absoluteFromStart(set);
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg != nullptr && *xdg != '\0') return absoluteFromStart(std::string(xdg) + "/tvnimport/dosdevices");
  const char* home = std::getenv("HOME");
  return std::string(home != nullptr ? home : "") + "/.config/tvnimport/dosdevices";
}

std::string PathMap::map(const std::string& windowsPath) const {
  std::string path = windowsPath;
  std::replace(path.begin(), path.end(), '\\', '/');
  bool trailingSlash = !path.empty() && path.back() == '/';
  if (path.size() >= 2 && path[0] == '/' && path[1] == '/') {
    // UNC: //server/share/rest below <map>/unc.
    std::vector<std::string> parts = splitComponents(path, 2);
    return resolve(driveMap_ + "/unc", parts, trailingSlash);
  }
  if (path.size() >= 2 && path[1] == ':' &&
      ((path[0] >= 'a' && path[0] <= 'z') || (path[0] >= 'A' && path[0] <= 'Z'))) {
    std::string drive = std::string(1, lowerAscii(path[0])) + ":";
    std::string root = driveMap_ + "/" + drive;
    if (!entryExists(root)) {
      std::string upper = driveMap_ + "/" + std::string(1, static_cast<char>(drive[0] - 'a' + 'A')) + ":";
      if (entryExists(upper)) {
        root = upper;
      } else if (drive == "c:" || drive == "z:") {
        root = "/";
      }
    }
    std::vector<std::string> parts = splitComponents(path, 2);
    if (parts.empty()) return root == "/" ? root : root + "/";
    return resolve(root, parts, trailingSlash);
  }
  if (!path.empty() && path[0] == '/') {
    return resolve("/", splitComponents(path, 1), trailingSlash);
  }
  return resolve(std::string(), splitComponents(path, 0), trailingSlash);
}

bool PathMap::isNetwork(const std::string& windowsPath) const {
  std::string path = windowsPath;
  std::replace(path.begin(), path.end(), '\\', '/');
  if (path.size() >= 2 && path[0] == '/' && path[1] == '/') return true;
  std::string mapped = map(windowsPath);
  char cwd[4096];
  std::string base = ::getcwd(cwd, sizeof cwd) != nullptr ? cwd : "/";
  std::string absolute = absolutePosixPath(mapped, base);
  std::string uncRoot = absolutePosixPath(driveMap_ + "/unc", base) + "/";
  if (absolute.compare(0, uncRoot.size(), uncRoot) == 0) return true;
  // A drive entry that points into the UNC part of the map.
  if (path.size() >= 2 && path[1] == ':') {
    std::string entry = driveMap_ + "/" + std::string(1, lowerAscii(path[0])) + ":";
    char target[4096];
    ssize_t n = ::readlink(entry.c_str(), target, sizeof target - 1);
    if (n > 0) {
      std::string t(target, static_cast<size_t>(n));
      if (t.compare(0, 4, "unc/") == 0 || t == "unc") return true;
      std::string resolvedTarget = absolutePosixPath(t, absolutePosixPath(driveMap_, base));
      if ((resolvedTarget + "/").compare(0, uncRoot.size(), uncRoot) == 0) return true;
    }
  }
  // The file system of the nearest existing folder.
  std::string probe = absolute;
  while (true) {
    struct statfs fs;
    if (::statfs(probe.c_str(), &fs) == 0) {
      unsigned long type = static_cast<unsigned long>(fs.f_type);
      return type == 0x6969ul /* NFS */ || type == 0x517Bul /* SMB */ ||
             type == 0xFF534D42ul /* CIFS */ || type == 0xFE534D42ul /* SMB2 */;
    }
    size_t slash = probe.rfind('/');
    if (slash == std::string::npos || probe == "/") return false;
    probe.resize(slash == 0 ? 1 : slash);
  }
}

std::string absolutePosixPath(const std::string& path, const std::string& base) {
  std::string full = !path.empty() && path[0] == '/' ? path : base + "/" + path;
  std::vector<std::string> out;
  for (const std::string& part : splitComponents(full, 0)) {
    if (part == ".") continue;
    if (part == "..") {
      if (!out.empty()) out.pop_back();
      continue;
    }
    out.push_back(part);
  }
  std::string result;
  for (const std::string& part : out) result += "/" + part;
  return result.empty() ? "/" : result;
}

}  // namespace posix
}  // namespace platform
}  // namespace tvn
