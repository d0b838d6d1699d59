#include "platform/posix/path_map.h"

#include "platform/posix/command_line.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <map>
#include <mutex>
#include <unordered_set>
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

struct FoldedHash {
  size_t operator()(const std::string& s) const {
    uint64_t h = 1469598103934665603ull;  // FNV-1a over the folded bytes
    for (char c : s) h = (h ^ static_cast<unsigned char>(lowerAscii(c))) * 1099511628211ull;
    return static_cast<size_t>(h);
  }
};
struct FoldedEqual {
  bool operator()(const std::string& a, const std::string& b) const {
    return equalsIgnoringCase(a, b);
  }
};

// The entry of a listing matching `name` by the rule of path_map.h: the one
// name equal to it ignoring case; none when there is none or several (which
// of them the program meant cannot be told).
template <typename Names>
std::string onlyMatchOf(const Names& names, const std::string& name) {
  auto range = names.equal_range(name);
  if (range.first == range.second || std::next(range.first) != range.second) return std::string();
  return *range.first;
}

// Listings of folders kept up to date by inotify, for the look-ups of names
// that do not exist as given (every new file the program creates): without
// them each such look-up reads the whole folder, and the folder of the
// stored documents grows by one file per imported patient.
//
// Soundness: a folder is listed after its watch is set on the very inode
// that is listed (through /proc/self/fd), so every change after the listing
// is an event, and every event of a change is queued before the changing
// call returns. Before a listing is used, the events queued so far are
// applied to it, so a name that another handle or process created or
// renamed before the look-up began is found. A listing belongs to the
// folder's inode (device and inode number from a stat made by the look-up
// itself), not to its path, so a renamed or replaced folder is never
// answered from another folder's listing; a folder that is removed or moved
// drops its listing, and an overflowing event queue drops them all.
// Only local file systems are cached (changes on a network share made by
// other machines raise no events); anything else, or a failure to set up a
// watch, falls back to reading the folder.
class FolderNames {
 public:
  static FolderNames& instance() {
    static FolderNames* names = new FolderNames;  // never destroyed: used until exit
    return *names;
  }

  // The entry of `folder` (which `st` describes) matching `name`, or an
  // empty string.
  std::string find(const std::string& folder, const struct stat& st, const std::string& name) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (forked_) resetAfterFork();
      if (ready()) {
        drainEvents();
        Listing* listing = listingOf(st);
        if (listing == nullptr) listing = watchAndList(folder, st);
        if (listing != nullptr) {
          listing->lastUse = ++useClock_;
          return onlyMatchOf(listing->names, name);
        }
      }
    }
    return findByReading(folder, name);
  }

 private:
  using Names = std::unordered_multiset<std::string, FoldedHash, FoldedEqual>;
  struct Listing {
    dev_t dev;
    ino_t ino;
    Names names;
    uint64_t lastUse;
  };

  static constexpr size_t kMaxFolders = 64;
  static constexpr size_t kMaxNames = 1000000;  // a larger folder is read each time
  static constexpr uint32_t kEvents = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                      IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

  FolderNames() {
    ::pthread_atfork([] { instance().mutex_.lock(); }, [] { instance().mutex_.unlock(); },
                     [] {
                       instance().forked_ = true;
                       instance().mutex_.unlock();
                     });
  }

  // A child made by fork() shares the inotify descriptor with its parent;
  // reading events there would take them from the parent.
  void resetAfterFork() {
    forked_ = false;
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    tried_ = false;
    listings_.clear();
  }

  bool ready() {
    if (!tried_) {
      tried_ = true;
      fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    }
    return fd_ >= 0;
  }

  void dropAll() {
    ::close(fd_);
    fd_ = -1;
    tried_ = false;  // a fresh queue on the next look-up
    listings_.clear();
  }

  void drainEvents() {
    alignas(struct inotify_event) char buffer[16384];
    while (fd_ >= 0) {
      ssize_t n = ::read(fd_, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        if (n < 0 && errno != EAGAIN) dropAll();
        return;
      }
      for (ssize_t at = 0; at < n;) {
        const struct inotify_event* e = reinterpret_cast<const struct inotify_event*>(buffer + at);
        at += static_cast<ssize_t>(sizeof(struct inotify_event) + e->len);
        apply(*e);
        if (fd_ < 0) return;
      }
      // A read returns every queued event that fits; room left for one
      // more of the largest means the queue was empty at that moment, and
      // what is queued later stems from changes made during this look-up.
      if (static_cast<size_t>(n) + sizeof(struct inotify_event) + NAME_MAX + 1 <= sizeof buffer) return;
    }
  }

  void apply(const struct inotify_event& e) {
    if (e.mask & IN_Q_OVERFLOW) {
      dropAll();
      return;
    }
    auto it = listings_.find(e.wd);
    if (it == listings_.end()) return;
    if (e.mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT)) {
      if (!(e.mask & IN_IGNORED)) ::inotify_rm_watch(fd_, e.wd);
      listings_.erase(it);
      return;
    }
    if (e.len == 0) return;
    std::string entry(e.name);  // NUL-padded to e.len
    Names& names = it->second.names;
    if (e.mask & (IN_CREATE | IN_MOVED_TO)) {
      if (!containsExactly(names, entry)) names.insert(entry);
    } else if (e.mask & (IN_DELETE | IN_MOVED_FROM)) {
      auto range = names.equal_range(entry);
      for (auto n = range.first; n != range.second; ++n) {
        if (*n == entry) {
          names.erase(n);
          break;
        }
      }
    }
    if (names.size() > kMaxNames) {
      ::inotify_rm_watch(fd_, it->first);
      listings_.erase(it);
    }
  }

  static bool containsExactly(const Names& names, const std::string& entry) {
    auto range = names.equal_range(entry);
    for (auto n = range.first; n != range.second; ++n) {
      if (*n == entry) return true;
    }
    return false;
  }

  Listing* listingOf(const struct stat& st) {
    for (auto& entry : listings_) {
      if (entry.second.dev == st.st_dev && entry.second.ino == st.st_ino) return &entry.second;
    }
    return nullptr;
  }

  static bool isLocalFileSystem(int fd) {
    struct statfs fs;
    if (::fstatfs(fd, &fs) != 0) return false;
    switch (static_cast<unsigned long>(fs.f_type)) {
      case 0xEF53ul:      // ext2, ext3, ext4
      case 0x01021994ul:  // tmpfs
      case 0x58465342ul:  // xfs
      case 0x9123683Eul:  // btrfs
      case 0xF2F52010ul:  // f2fs
        return true;
      default:
        return false;
    }
  }

  Listing* watchAndList(const std::string& folder, const struct stat& st) {
    int dirFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd < 0) return nullptr;
    struct stat opened;
    if (::fstat(dirFd, &opened) != 0 || opened.st_dev != st.st_dev ||
        opened.st_ino != st.st_ino || !isLocalFileSystem(dirFd)) {
      ::close(dirFd);
      return nullptr;
    }
    if (listings_.size() >= kMaxFolders) evictOldest();
    char self[64];
    std::snprintf(self, sizeof self, "/proc/self/fd/%d", dirFd);
    int wd = ::inotify_add_watch(fd_, self, kEvents);
    if (wd < 0 || listings_.count(wd) != 0) {
      // No watch, or one that another listing already holds (its inode
      // changed identity); read this folder directly.
      if (wd >= 0 && listings_.count(wd) == 0) ::inotify_rm_watch(fd_, wd);
      ::close(dirFd);
      return nullptr;
    }
    DIR* dir = ::fdopendir(dirFd);
    if (dir == nullptr) {
      ::close(dirFd);
      ::inotify_rm_watch(fd_, wd);
      return nullptr;
    }
    Listing listing{opened.st_dev, opened.st_ino, Names(), 0};
    bool complete = true;
    errno = 0;
    while (struct dirent* e = ::readdir(dir)) {
      listing.names.insert(e->d_name);
      if (listing.names.size() > kMaxNames) {
        complete = false;
        break;
      }
    }
    if (errno != 0) complete = false;
    ::closedir(dir);
    if (!complete) {
      ::inotify_rm_watch(fd_, wd);
      return nullptr;
    }
    return &(listings_[wd] = std::move(listing));
  }

  void evictOldest() {
    auto oldest = listings_.begin();
    for (auto it = listings_.begin(); it != listings_.end(); ++it) {
      if (it->second.lastUse < oldest->second.lastUse) oldest = it;
    }
    if (oldest == listings_.end()) return;
    ::inotify_rm_watch(fd_, oldest->first);
    listings_.erase(oldest);
  }

  static std::string findByReading(const std::string& folder, const std::string& name) {
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) return std::string();
    std::string match;
    int matches = 0;
    while (struct dirent* e = ::readdir(dir)) {
      if (!equalsIgnoringCase(e->d_name, name)) continue;
      if (++matches == 1) match = e->d_name;
    }
    ::closedir(dir);
    return matches == 1 ? match : std::string();
  }

  std::mutex mutex_;
  int fd_ = -1;
  bool tried_ = false;
  bool forked_ = false;
  uint64_t useClock_ = 0;
  std::map<int, Listing> listings_;  // by watch descriptor
};

// The entry of `folder` matching `name` by the rule of path_map.h, or an
// empty string when there is none or the match is ambiguous.
std::string findIgnoringCase(const std::string& folder, const std::string& name) {
  const std::string dir = folder.empty() ? "." : folder;
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::string();
  return FolderNames::instance().find(dir, st, name);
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

std::string joined(const std::string& base, const std::string& part) {
  return base.empty() ? part : (base.back() == '/' ? base + part : base + "/" + part);
}

// Appends `parts` to `base`, resolving letter case component by component.
// The usual cases take a fixed number of system calls: a path that exists
// as given is one lstat (every component then exists as given), and a new
// name in a folder that exists as given is a stat of the folder and a look
// into its kept listing. Only a path whose folders differ in case from the
// disk is walked component by component.
// Windows drops the blanks and periods at the end of a path that does not
// end in a separator ("C:\KVD\ " is "C:\KVD\", "form.zlv." is "form.zlv");
// a last component of blanks only goes altogether. A last component that
// exists as given keeps them. True when anything changed; *trailingSlash
// is set when the last component went.
bool dropTrailingBlanks(const std::string& base, std::vector<std::string>* parts,
                        bool* trailingSlash) {
  if (parts->empty() || *trailingSlash) return false;
  std::string& last = parts->back();
  if (last == "." || last == "..") return false;
  size_t end = last.size();
  while (end > 0 && (last[end - 1] == ' ' || last[end - 1] == '.')) --end;
  if (end == last.size()) return false;
  std::string folder = base;
  for (size_t i = 0; i + 1 < parts->size(); ++i) folder = joined(folder, (*parts)[i]);
  if (entryExists(joined(folder, last))) return false;
  if (end == 0) {
    if (last.find_first_not_of(' ') != std::string::npos) return false;  // periods: leave
    parts->pop_back();
    *trailingSlash = true;
    return true;
  }
  last.resize(end);
  return true;
}

std::string resolve(std::string base, std::vector<std::string> parts, bool trailingSlash) {
  auto finish = [&](std::string path) {
    if (trailingSlash && !path.empty() && path.back() != '/') path += '/';
    return path;
  };
  if (!parts.empty()) {
    std::string full;
    size_t parentLength = 0;
    auto join = [&] {
      full = base;
      for (const std::string& part : parts) {
        parentLength = full.size();
        if (!full.empty() && full.back() != '/') full += '/';
        full += part;
      }
    };
    join();
    if (entryExists(full)) return finish(std::move(full));
    // Not there as given: the name as Windows would take it.
    if (dropTrailingBlanks(base, &parts, &trailingSlash)) {
      if (parts.empty()) return finish(base.empty() ? std::string(".") : base);
      join();
      if (entryExists(full)) return finish(std::move(full));
    }
    const std::string& last = parts.back();
    std::string folder = parentLength == 0 ? std::string(".") : full.substr(0, parentLength);
    struct stat st;
    if (last != "." && last != ".." && ::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      std::string match = FolderNames::instance().find(folder, st, last);
      if (!match.empty()) full.replace(full.size() - last.size(), last.size(), match);
      return finish(std::move(full));
    }
  }
  bool searching = true;
  for (const std::string& part : parts) {
    std::string next = joined(base, part);
    if (searching && part != "." && part != ".." && !entryExists(next)) {
      std::string match = findIgnoringCase(base, part);
      if (match.empty()) {
        searching = false;
      } else {
        next = joined(base, match);
      }
    }
    base = next;
  }
  return finish(base);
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
