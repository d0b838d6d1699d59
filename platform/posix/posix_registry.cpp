// The posix registry: one REGEDIT4 file per hive (format in reg_hive.h) in
// the folder named by TVN_REGISTRY_DIR, by default
// $XDG_CONFIG_HOME/tvnimport/registry, else $HOME/.config/tvnimport/registry
// (a relative folder counts from the directory the process started in):
//   HKEY_LOCAL_MACHINE.reg   (HKEY_CLASSES_ROOT is its SOFTWARE\Classes)
//   HKEY_CURRENT_USER.reg
//
// Reading takes the file as it is: a change always replaces the whole file
// by rename, so a reader sees either the old or the new hive.
// Changing takes flock(LOCK_EX) on "<hive>.reg.lock" beside it, reads the
// hive afresh, applies the change, writes "<hive>.reg.<pid>.<tid>.tmp",
// syncs it and renames it over the hive; so two processes never lose each
// other's changes. A hive that cannot be written (the folder or the file
// refuses it, or the hive's name is taken by a folder) answers 5. A hive
// file with a bad line (reg_hive.h) is read with that line passed over and
// the file and line reported as a note (platform.h, for the status log);
// a change of such a hive answers kErrRegistryCorrupt and leaves the file
// as it is.

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/posix/command_line.h"
#include "platform/posix/posix_error.h"
#include "platform/reg_hive.h"

namespace tvn {
namespace platform {
namespace posix {
namespace {

constexpr long kRegAccessDenied = 5;

std::string registryDir() {
  const char* set = std::getenv("TVN_REGISTRY_DIR");
  if (set != nullptr && *set != '\0') return absoluteFromStart(set);
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg != nullptr && *xdg != '\0') return absoluteFromStart(std::string(xdg) + "/tvnimport/registry");
  const char* home = std::getenv("HOME");
  return std::string(home != nullptr ? home : "") + "/.config/tvnimport/registry";
}

// mkdir -p; false when a folder cannot be made.
bool makeFolders(const std::string& dir) {
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
  size_t slash = dir.rfind('/');
  if (slash != std::string::npos && slash > 0 && !makeFolders(dir.substr(0, slash))) return false;
  return ::mkdir(dir.c_str(), 0777) == 0 || errno == EEXIST;
}

// Registry answers for a failed write: whatever refuses it is access denied,
// except a full disk.
long writeError(int err) {
  if (err == ENOSPC || err == EDQUOT) return kErrDiskFull;
  return kRegAccessDenied;
}

class FileHiveStore final : public HiveStore {
 public:
  // For the values: a bad line is passed over, and said once per process
  // (file and line) as a note for the status log.
  long read(const std::string& hive, RegHive* out) override {
    std::string text, path;
    long e = readText(hive, &text, &path);
    if (e != 0) return e;
    std::vector<int> skipped;
    if (!out->parseSkipping(hive, text, &skipped)) return kErrRegistryCorrupt;
    for (int line : skipped) {
      const std::string note = "Registry file " + path + ": line " + std::to_string(line) +
                               " cannot be read and was skipped";
      // Said again only when the file has changed since.
      const std::string key = note + '\n' + std::to_string(std::hash<std::string>()(text));
      std::lock_guard<std::mutex> lock(mutex_);
      if (said_.insert(key).second) reportNote(note);
    }
    return 0;
  }

 private:
  // The hive file's text ("" when there is none yet).
  long readText(const std::string& hive, std::string* text, std::string* pathOut) {
    text->clear();
    std::string path = registryDir() + "/" + hive + ".reg";
    *pathOut = path;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      if (errno == ENOENT || errno == ENOTDIR) return 0;  // no hive yet: empty
      return fromErrno(errno);
    }
    char buffer[65536];
    while (true) {
      ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        int err = errno;
        ::close(fd);
        return err == EISDIR ? kRegAccessDenied : static_cast<long>(fromErrno(err));
      }
      if (n == 0) break;
      text->append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    return 0;
  }

 public:
  long update(const std::string& hive, const std::function<bool(RegHive*)>& change) override {
    std::string dir = registryDir();
    if (!makeFolders(dir)) return writeError(errno);
    std::string path = dir + "/" + hive + ".reg";
    std::string lockPath = path + ".lock";
    int lockFd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (lockFd < 0) return writeError(errno);
    while (::flock(lockFd, LOCK_EX) != 0) {
      if (errno != EINTR) {
        int err = errno;
        ::close(lockFd);
        return writeError(err);
      }
    }
    long result = apply(hive, path, change);
    ::close(lockFd);  // drops the flock
    return result;
  }

 private:
  // A change reads the hive strictly: a hive with a bad line is never
  // written, so nothing of it is lost.
  long apply(const std::string& hive, const std::string& path,
             const std::function<bool(RegHive*)>& change) {
    RegHive content;
    std::string old, ignored;
    long e = readText(hive, &old, &ignored);
    if (e != 0) return e;
    if (!content.parse(hive, old)) return kErrRegistryCorrupt;
    // A hive whose name is taken by a folder can be read as empty by no one
    // and written by no one.
    struct stat st;
    if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) return kRegAccessDenied;
    if (!change(&content)) return 0;
    std::string text = content.serialize(hive);
    std::string temp = path + "." + std::to_string(::getpid()) + "." +
                       std::to_string(static_cast<long>(::syscall(SYS_gettid))) + ".tmp";
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return writeError(errno);
    size_t written = 0;
    int err = 0;
    while (written < text.size()) {
      ssize_t n = ::write(fd, text.data() + written, text.size() - written);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        err = n < 0 ? errno : ENOSPC;
        break;
      }
      written += static_cast<size_t>(n);
    }
    if (err == 0 && ::fsync(fd) != 0) err = errno;
    if (::close(fd) != 0 && err == 0) err = errno;
    if (err == 0 && ::rename(temp.c_str(), path.c_str()) != 0) err = errno;
    if (err != 0) {
      ::unlink(temp.c_str());
      return writeError(err);
    }
    // The rename itself reaches the disk with the folder.
    int dirFd = ::open(registryDir().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd >= 0) {
      ::fsync(dirFd);
      ::close(dirFd);
    }
    return 0;
  }

  std::mutex mutex_;
  std::set<std::string> said_;
};

std::atomic<Registry*> g_installedRegistry{nullptr};

}  // namespace
}  // namespace posix

Registry* Registry::Default() {
  Registry* installed = posix::g_installedRegistry.load();
  if (installed != nullptr) return installed;
  static Registry* registry =
      new HiveRegistry(std::unique_ptr<HiveStore>(new posix::FileHiveStore));
  return registry;
}

void Registry::installDefault(Registry* registry) { posix::g_installedRegistry.store(registry); }

}  // namespace platform
}  // namespace tvn
