// The posix backend of Env and Desktop: Linux behaving as Windows does.
//
// Emulations, each written down where it is done:
//  - paths in Windows form go through PathMap (path_map.h);
//  - the program's strings are in the ANSI code page, the system's in
//    UTF-8: paths, environment, arguments and names are converted where
//    they cross (toNative, fromNative);
//  - share modes: a handle opened without sharing holds flock(LOCK_EX) on
//    its file, every other handle flock(LOCK_SH); a refused flock is a
//    sharing violation (32). This is coarser than Windows' access/share
//    matrix: two handles that both share something never conflict here
//    (on Windows a read-only handle sharing only reading excludes writers).
//    Deleting or renaming a file that a handle holds open is refused with
//    32, as Windows does without FILE_SHARE_DELETE. A handle that shares
//    deletion (kShareDelete) holds no flock at all: the file can be deleted
//    and renamed while it is open, and it takes part in no share check
//    (coarser again: on Windows an open sharing nothing would fail);
//  - byte-range locks are open-file-description locks (F_OFD_SETLK), which
//    belong to the handle as Windows locks do (classic fcntl locks belong to
//    the process and vanish when any descriptor of the file is closed). Each
//    handle also keeps the list of ranges it locked, so that it answers as
//    LockFileEx/UnlockFileEx do: an exclusive lock overlapping the handle's
//    own locks is refused (33), a shared one may overlap them, and only a
//    range locked before can be unlocked (else 158); the POSIX lock of each
//    byte is the strongest the handle still holds there. POSIX locks are
//    advisory: they never fail a read or write;
//  - error numbers are Windows' (posix_error.h).

#include <dirent.h>
#include <fcntl.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <new>
#include <mutex>
#include <string>
#include <vector>

#include "platform/desktop.h"
#include "platform/platform.h"
#include "platform/posix/code_page.h"
#include "platform/posix/command_line.h"
#include "platform/posix/path_map.h"
#include "platform/posix/posix_error.h"

extern char** environ;

namespace tvn {
namespace platform {
namespace posix {
namespace {

constexpr uint64_t kMaxOffset = 0x7FFFFFFFFFFFFFFFull;  // OFF_MAX

std::string currentDirectory() {
  std::vector<char> buffer(4096);
  while (::getcwd(buffer.data(), buffer.size()) == nullptr) {
    if (errno != ERANGE) return "/";
    buffer.resize(buffer.size() * 2);
  }
  return buffer.data();
}

PathMap pathMap() { return PathMap(PathMap::defaultDriveMap()); }
// The ANSI code page: 1252, or the number in TVN_ACP when this backend can
// convert it.
unsigned currentAnsiCodePage() {
  const char* value = std::getenv("TVN_ACP");
  if (value != nullptr && *value != '\0') {
    char* end = nullptr;
    unsigned long cp = std::strtoul(value, &end, 10);
    if (end != value && *end == '\0' && cp > 0 && cp < 65536 &&
        codePageSupported(static_cast<unsigned>(cp))) {
      return static_cast<unsigned>(cp);
    }
  }
  return 1252;
}

bool isAscii(const std::string& s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

// Text crossing the boundary to the system: the program's strings (paths,
// environment, arguments) are in the ANSI code page, as Windows' "A"
// functions take them; Linux names and environment are UTF-8. A name that
// the ANSI code page cannot hold comes back with '?' for what is missing,
// as Windows' "A" functions give it.
std::string toNative(const std::string& ansi) {
  unsigned cp = currentAnsiCodePage();
  if (isAscii(ansi) || cp == 65001) return ansi;
  std::u16string wide;
  std::string out;
  decodeCodePage(cp, ansi.data(), ansi.size(), &wide);
  encodeCodePage(65001, wide.data(), wide.size(), &out, nullptr);
  return out;
}

std::string fromNative(const std::string& utf8) {
  unsigned cp = currentAnsiCodePage();
  if (isAscii(utf8) || cp == 65001) return utf8;
  std::u16string wide;
  std::string out;
  decodeCodePage(65001, utf8.data(), utf8.size(), &wide);
  encodeCodePage(cp, wide.data(), wide.size(), &out, nullptr);
  return out;
}

std::string mapPath(const std::string& path) { return pathMap().map(toNative(path)); }

// ---------------------------------------------------------------------------
// Files

// The end of a lock range as POSIX can hold it: no byte at or past 2^63
// exists for fcntl, so a range reaching further (such as "from here to the
// end of all files", length 2^64 - 1 - offset) stops there.
constexpr uint64_t kLockLimit = kMaxOffset + 1;  // 2^63
uint64_t lockEnd(uint64_t offset, uint64_t length) {
  return length >= kLockLimit - offset ? kLockLimit : offset + length;
}

struct LockRange {
  uint64_t offset;
  uint64_t length;  // as asked: unlock must name the same range
  LockKind kind;
  uint64_t end() const { return lockEnd(offset, length); }
  bool overlaps(uint64_t from, uint64_t to) const { return offset < to && from < end(); }
};

// Blocks of one size for the nodes of a handle's lock maps. A released node
// goes on a free list and the next lock takes it back, so once a handle has
// held as many locks at once as it holds now, a lock or an unlock allocates
// nothing. Blocks return to the system when the pool is destroyed.
class NodePool {
 public:
  static constexpr size_t kBlock = 64;  // a map node of LockRange: 32 + 8 + 24
  static constexpr size_t kAlign = alignof(std::max_align_t);

  NodePool() = default;
  NodePool(const NodePool&) = delete;
  NodePool& operator=(const NodePool&) = delete;
  ~NodePool() {
    for (void* chunk : chunks_) ::operator delete(chunk);
  }

  void* take() {
    if (free_ == nullptr) grow();
    Free* block = free_;
    free_ = block->next;
    return block;
  }
  void give(void* p) {
    Free* block = static_cast<Free*>(p);
    block->next = free_;
    free_ = block;
  }

 private:
  struct Free {
    Free* next;
  };
  static_assert(kBlock % kAlign == 0 && kBlock >= sizeof(Free), "block size");

  void grow() {
    // 32 blocks, doubling per chunk up to 4096.
    const size_t count = size_t{32} << std::min<size_t>(chunks_.size(), 7);
    char* chunk = static_cast<char*>(::operator new(count * kBlock));
    chunks_.push_back(chunk);
    for (size_t i = count; i-- > 0;) give(chunk + i * kBlock);
  }

  Free* free_ = nullptr;
  std::vector<void*> chunks_;
};

template <typename T>
struct PoolAllocator {
  using value_type = T;
  static constexpr bool kPooled = sizeof(T) <= NodePool::kBlock && alignof(T) <= NodePool::kAlign;

  explicit PoolAllocator(NodePool* p) : pool(p) {}
  template <typename U>
  PoolAllocator(const PoolAllocator<U>& other) : pool(other.pool) {}

  T* allocate(size_t n) {
    if (kPooled && n == 1) return static_cast<T*>(pool->take());
    return static_cast<T*>(::operator new(n * sizeof(T)));
  }
  void deallocate(T* p, size_t n) {
    if (kPooled && n == 1) {
      pool->give(p);
    } else {
      ::operator delete(p);
    }
  }
  template <typename U>
  bool operator==(const PoolAllocator<U>& other) const { return pool == other.pool; }
  template <typename U>
  bool operator!=(const PoolAllocator<U>& other) const { return pool != other.pool; }

  NodePool* pool;
};

class PosixMappedBytes final : public MappedBytes {
 public:
  PosixMappedBytes(void* base, size_t mapped, size_t skip, uint64_t size)
      : base_(base), mapped_(mapped), skip_(skip), size_(size) {}
  ~PosixMappedBytes() override { ::munmap(base_, mapped_); }
  const uint8_t* data() const override { return static_cast<const uint8_t*>(base_) + skip_; }
  uint64_t size() const override { return size_; }

 private:
  void* base_;
  size_t mapped_;
  size_t skip_;  // from the page boundary below the offset asked for
  uint64_t size_;
};

class PosixFile final : public File {
 public:
  PosixFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~PosixFile() override {
    if (fd_ >= 0) ::close(fd_);
  }

  OsError readAt(uint64_t position, void* buffer, uint32_t length, uint32_t* done) override {
    *done = 0;
    if (fd_ < 0) return kErrInvalidHandle;
    if (position > kMaxOffset) return kErrInvalidParameter;
    char* p = static_cast<char*>(buffer);
    while (*done < length) {
      ssize_t n = ::pread(fd_, p + *done, length - *done, static_cast<off_t>(position + *done));
      if (n < 0) {
        if (errno == EINTR) continue;
        return errno == EIO ? kErrReadFault : fromErrno(errno);
      }
      if (n == 0) break;  // end of file
      *done += static_cast<uint32_t>(n);
    }
    return kOk;
  }

  OsError writeAt(uint64_t position, const void* buffer, uint32_t length,
                  uint32_t* done) override {
    *done = 0;
    if (fd_ < 0) return kErrInvalidHandle;
    if (position > kMaxOffset || length > kMaxOffset - position) return kErrInvalidParameter;
    const char* p = static_cast<const char*>(buffer);
    while (*done < length) {
      ssize_t n = ::pwrite(fd_, p + *done, length - *done, static_cast<off_t>(position + *done));
      if (n < 0) {
        if (errno == EINTR) continue;
        return errno == EIO ? kErrWriteFault : fromErrno(errno);
      }
      if (n == 0) return kErrDiskFull;
      *done += static_cast<uint32_t>(n);
    }
    return kOk;
  }

  OsError size(uint64_t* out) override {
    *out = 0;
    if (fd_ < 0) return kErrInvalidHandle;
    struct stat st;
    if (::fstat(fd_, &st) != 0) return fromErrno(errno);
    *out = static_cast<uint64_t>(st.st_size);
    return kOk;
  }

  OsError flush() override {
    if (fd_ < 0) return kErrInvalidHandle;
    return ::fsync(fd_) == 0 ? kOk : fromErrno(errno);
  }

  OsError truncate(uint64_t length) override {
    if (fd_ < 0) return kErrInvalidHandle;
    if (length > kMaxOffset) return kErrInvalidParameter;
    return ::ftruncate(fd_, static_cast<off_t>(length)) == 0 ? kOk : fromErrno(errno);
  }

  OsError lock(uint64_t offset, uint64_t length, LockKind kind, LockWait wait) override {
    if (fd_ < 0) return kErrInvalidHandle;
    // Length 0 would mean "to infinity" for fcntl; no byte from 2^63 on can
    // be locked.
    if (length == 0 || offset > kMaxOffset) return kErrInvalidParameter;
    const uint64_t end = lockEnd(offset, length);
    // The handle's own locks, as Windows judges them: an exclusive lock may
    // overlap nothing, not even the handle's own locks (waiting there would
    // never end); a shared lock may overlap the handle's own locks of
    // either kind.
    LockMap& map = mapFor(length);
    LockMap::iterator added;
    bool overlapping;
    if (length == 1) {
      // One look-up finds both what the byte overlaps and where it goes.
      auto at = bytes_.lower_bound(offset);
      overlapping = (at != bytes_.end() && at->first == offset) || rangesOverlap(offset, end);
      if (kind == LockKind::kExclusive && overlapping) return kErrLockViolation;
      // Equal keys must stay in their order of insertion: with another lock
      // of this byte, the new one goes after it.
      added = overlapping ? bytes_.emplace(offset, LockRange{offset, length, kind})
                          : bytes_.emplace_hint(at, offset, LockRange{offset, length, kind});
    } else {
      overlapping = overlapsRecorded(offset, end);
      if (kind == LockKind::kExclusive && overlapping) return kErrLockViolation;
      added = ranges_.emplace(offset, LockRange{offset, length, kind});
      if (length > longestRange_) longestRange_ = length;
    }
    if (!overlapping) {
      // The common case: the handle holds nothing in the range, so its POSIX
      // state there is "unlocked" and one call sets it. A refused call
      // changes nothing.
      OsError e = setLock(kind == LockKind::kExclusive ? F_WRLCK : F_RDLCK, offset,
                          end - offset, wait == LockWait::kWait);
      if (e != kOk) forget(map, added);
      return e;
    }
    OsError e = syncRange(offset, end, wait == LockWait::kWait);
    if (e != kOk) {
      forget(map, added);
      syncRange(offset, end, false);  // back to what the other records ask
    }
    return e;
  }

  OsError unlock(uint64_t offset, uint64_t length) override {
    if (fd_ < 0) return kErrInvalidHandle;
    // The oldest lock of exactly this range (equal keys keep their order of
    // insertion).
    const uint64_t end = lockEnd(offset, length);
    bool overlapping;
    if (length == 1) {
      auto it = bytes_.lower_bound(offset);
      if (it == bytes_.end() || it->first != offset) return kErrNotLocked;
      auto next = std::next(it);
      overlapping = next != bytes_.end() && next->first == offset;
      bytes_.erase(it);
      overlapping = overlapping || rangesOverlap(offset, end);
    } else {
      auto range = ranges_.equal_range(offset);
      auto it = std::find_if(range.first, range.second,
                             [&](const auto& entry) { return entry.second.length == length; });
      if (it == range.second) return kErrNotLocked;
      forget(ranges_, it);
      overlapping = overlapsRecorded(offset, end);
    }
    // Nothing else of the handle's in the range: one call releases it.
    if (!overlapping) return setLock(F_UNLCK, offset, end - offset, false);
    return syncRange(offset, end, false);
  }

  OsError close() override {
    if (fd_ < 0) return kErrInvalidHandle;
    int r = ::close(fd_);
    int err = errno;
    fd_ = -1;
    bytes_.clear();
    ranges_.clear();
    longestRange_ = 0;
    return r == 0 ? kOk : fromErrno(err);
  }

  int64_t handleNumber() const override { return fd_; }

  OsError mapForReading(uint64_t offset, uint64_t length,
                        std::unique_ptr<MappedBytes>* out) override {
    out->reset();
    if (fd_ < 0) return kErrInvalidHandle;
    if (length == 0 || offset > kMaxOffset || length > kMaxOffset - offset) {
      return kErrInvalidParameter;
    }
    // A page beyond the end of the file would fault when touched.
    struct stat st;
    if (::fstat(fd_, &st) != 0) return fromErrno(errno);
    if (offset + length > static_cast<uint64_t>(st.st_size)) return kErrInvalidParameter;
    const uint64_t page = static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
    const uint64_t start = offset - offset % page;
    const size_t mapped = static_cast<size_t>(offset - start + length);
    // The range's pages are entered at once (MAP_POPULATE) rather than at a
    // fault each: the callers map a few megabytes at a time and read them all.
    void* base = ::mmap(nullptr, mapped, PROT_READ, MAP_SHARED | MAP_POPULATE, fd_,
                        static_cast<off_t>(start));
    if (base == MAP_FAILED) return errno == ENODEV ? kErrNotSupported : fromErrno(errno);
    out->reset(new PosixMappedBytes(base, mapped, static_cast<size_t>(offset - start), length));
    return kOk;
  }

 private:
  // The recorded locks of the handle, by offset. One-byte locks (every lock
  // byte of the engine: records, nodes, headers) are kept apart from longer
  // ranges (the range locks around reads and writes, whole-file locks): an
  // engine holds thousands of record locks until it closes the file, but
  // only a few longer ranges at any time, and each is released soon. So a
  // one-byte lock finds what it overlaps by one lookup, and a range by a
  // lookup plus a short walk back over the longer ranges only. The map
  // nodes come from a pool of the handle (NodePool).
  using LockMap = std::multimap<uint64_t, LockRange, std::less<uint64_t>,
                                PoolAllocator<std::pair<const uint64_t, LockRange>>>;

  LockMap& mapFor(uint64_t length) { return length == 1 ? bytes_ : ranges_; }

  void forget(LockMap& map, LockMap::iterator it) {
    map.erase(it);
    if (ranges_.empty()) longestRange_ = 0;
  }

  // Calls f for every recorded lock that overlaps [from, to); stops early
  // when f returns false.
  template <typename F>
  void forEachOverlapping(uint64_t from, uint64_t to, F f) const {
    // The lowest and highest held bytes bound the walk: the range locks
    // around reads and writes lie far below the engine's lock bytes.
    if (!bytes_.empty() && bytes_.begin()->first < to && from <= bytes_.rbegin()->first) {
      for (auto it = bytes_.lower_bound(from); it != bytes_.end() && it->first < to; ++it) {
        if (!f(it->second)) return;
      }
    }
    forEachRangeOverlapping(from, to, f);
  }

  template <typename F>
  void forEachRangeOverlapping(uint64_t from, uint64_t to, F f) const {
    if (ranges_.empty()) return;
    // A longer range starting before `from` starts at most longestRange_
    // bytes before it.
    const uint64_t first = from > longestRange_ ? from - longestRange_ : 0;
    for (auto it = ranges_.lower_bound(first); it != ranges_.end() && it->first < to; ++it) {
      if (it->second.overlaps(from, to) && !f(it->second)) return;
    }
  }

  bool rangesOverlap(uint64_t from, uint64_t to) const {
    bool found = false;
    forEachRangeOverlapping(from, to, [&](const LockRange&) {
      found = true;
      return false;
    });
    return found;
  }

  bool overlapsRecorded(uint64_t from, uint64_t to) const {
    bool found = false;
    forEachOverlapping(from, to, [&](const LockRange&) {
      found = true;
      return false;
    });
    return found;
  }

  // Makes the POSIX lock state of [from, to) what the handle's records ask
  // for: at each byte the strongest recorded kind, or no lock. Only bytes
  // that gain a lock can be refused. Used where the range overlaps other
  // locks of the handle (a shared lock over its own locks, or the release
  // of one of them).
  OsError syncRange(uint64_t from, uint64_t to, bool wait) {
    std::vector<uint64_t> cuts = {from, to};
    std::vector<const LockRange*> near;
    forEachOverlapping(from, to, [&](const LockRange& r) {
      near.push_back(&r);
      if (r.offset > from) cuts.push_back(r.offset);
      if (r.end() < to) cuts.push_back(r.end());
      return true;
    });
    std::sort(cuts.begin(), cuts.end());
    cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
    // Releases first, then the bytes that keep or gain a lock (setting a
    // lock a byte already has, or a downgrade, cannot be refused).
    OsError result = kOk;
    for (int pass = 0; pass < 2; ++pass) {
      for (size_t i = 0; i + 1 < cuts.size(); ++i) {
        uint64_t a = cuts[i], b = cuts[i + 1];
        short want = F_UNLCK;
        for (const LockRange* r : near) {
          if (!r->overlaps(a, b)) continue;
          if (r->kind == LockKind::kExclusive) {
            want = F_WRLCK;
            break;
          }
          want = F_RDLCK;
        }
        bool gaining = want != F_UNLCK;
        if ((pass == 0) == gaining) continue;
        OsError e = setLock(want, a, b - a, wait);
        if (e != kOk && result == kOk) result = e;
        if (e != kOk) return result;
      }
    }
    return result;
  }

  OsError setLock(short type, uint64_t offset, uint64_t length, bool wait) {
    struct flock fl;
    std::memset(&fl, 0, sizeof fl);
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = static_cast<off_t>(offset);
    // l_len 0 is "to the last possible byte", the only way to name a range
    // that ends at 2^63.
    fl.l_len = offset + length >= kLockLimit ? 0 : static_cast<off_t>(length);
    fl.l_pid = 0;  // required for OFD locks
    while (::fcntl(fd_, wait ? F_OFD_SETLKW : F_OFD_SETLK, &fl) != 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EACCES) return kErrLockViolation;
      return fromErrno(errno);
    }
    return kOk;
  }

  int fd_;
  std::string path_;
  NodePool pool_;  // before the maps that use it
  LockMap bytes_{LockMap::allocator_type(&pool_)};   // locks of one byte
  LockMap ranges_{LockMap::allocator_type(&pool_)};  // longer ranges
  uint64_t longestRange_ = 0;  // longest in ranges_ since it was last empty
};

// ---------------------------------------------------------------------------
// Processes

class PosixProcess final : public Process {
 public:
  explicit PosixProcess(pid_t pid) : pid_(pid) {}
  ~PosixProcess() override {
    if (!reaped_) ::waitpid(pid_, nullptr, WNOHANG);
  }
  OsError wait(uint32_t* exitCode) override {
    if (!reaped_) {
      int status = 0;
      while (::waitpid(pid_, &status, 0) < 0) {
        if (errno != EINTR) return fromErrno(errno);
      }
      reaped_ = true;
      if (!killed_) {
        code_ = WIFEXITED(status) ? static_cast<uint32_t>(WEXITSTATUS(status))
                                  : 128u + static_cast<uint32_t>(WTERMSIG(status));
      }
    }
    *exitCode = code_;
    return kOk;
  }
  OsError kill(uint32_t exitCode) override {
    if (reaped_) return kErrAccessDenied;  // as TerminateProcess on an ended process
    if (::kill(pid_, SIGKILL) != 0) return fromErrno(errno);
    killed_ = true;
    code_ = exitCode;
    return kOk;
  }
  uint32_t id() const override { return static_cast<uint32_t>(pid_); }

 private:
  pid_t pid_;
  bool reaped_ = false;
  bool killed_ = false;
  uint32_t code_ = 0;
};

// FormatMessageA's texts for the errors this program meets.
struct ErrorText {
  OsError code;
  const char* text;
};
const ErrorText kErrorTexts[] = {
    {0, "The operation completed successfully."},
    {2, "The system cannot find the file specified."},
    {3, "The system cannot find the path specified."},
    {4, "The system cannot open the file."},
    {5, "Access is denied."},
    {6, "The handle is invalid."},
    {8, "Not enough memory resources are available to process this command."},
    {17, "The system cannot move the file to a different disk drive."},
    {21, "The device is not ready."},
    {25, "The drive cannot locate a specific area or track on the disk."},
    {29, "The system cannot write to the specified device."},
    {30, "The system cannot read from the specified device."},
    {31, "A device attached to the system is not functioning."},
    {32, "The process cannot access the file because it is being used by another process."},
    {33, "The process cannot access the file because another process has locked a portion of the file."},
    {38, "Reached the end of the file."},
    {50, "The request is not supported."},
    {80, "The file exists."},
    {87, "The parameter is incorrect."},
    {109, "The pipe has been ended."},
    {112, "There is not enough space on the disk."},
    {123, "The filename, directory name, or volume label syntax is incorrect."},
    {145, "The directory is not empty."},
    {158, "The segment is already unlocked."},
    {183, "Cannot create a file when that file already exists."},
    {206, "The filename or extension is too long."},
    {234, "More data is available."},
    {259, "No more data is available."},
    {267, "The directory name is invalid."},
    {997, "Overlapped I/O operation is in progress."},
    {1113, "No mapping for the Unicode character exists in the target multi-byte code page."},
    {1460, "This operation returned because the timeout period expired."},
};

bool isDriveOrUncForm(const std::string& path) {
  return path.find('\\') != std::string::npos ||
         (path.size() >= 2 && path[1] == ':');
}

class PosixEnv final : public Env {
 public:
  // --- files ---------------------------------------------------------------
  OsError openFile(const std::string& path, unsigned access, unsigned share,
                   Disposition disposition, std::unique_ptr<File>* out) override {
    out->reset();
    std::string p = mapPath(path);
    int flags = O_CLOEXEC;
    if ((access & kAccessReadWrite) == kAccessReadWrite) {
      flags |= O_RDWR;
    } else if (access & kAccessWrite) {
      flags |= O_WRONLY;
    } else {
      flags |= O_RDONLY;
    }
    switch (disposition) {
      case Disposition::kOpenExisting: break;
      case Disposition::kCreateNew: flags |= O_CREAT | O_EXCL; break;
      case Disposition::kOpenAlways:
      case Disposition::kCreateAlways: flags |= O_CREAT; break;
    }
    // Only regular files are opened, as on a Windows disk: a folder is 5
    // (CreateFileA on a folder) and so is anything else the POSIX file
    // system holds (a FIFO, a socket, a device). O_NONBLOCK keeps the open
    // of a FIFO from waiting for a writer; it is cleared again for a file.
    int fd;
    do {
      fd = ::open(p.c_str(), flags | O_NONBLOCK, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return errno == ENXIO ? kErrAccessDenied : errorForPath(errno, p);
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
      ::close(fd);
      return kErrAccessDenied;
    }
    int mode = (share == kShareNone ? LOCK_EX : LOCK_SH) | LOCK_NB;
    while ((share & kShareDelete) == 0 && ::flock(fd, mode) != 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return err == EWOULDBLOCK ? kErrSharingViolation : fromErrno(err);
    }
    // Truncation only once the sharing check has passed, as on Windows.
    if (disposition == Disposition::kCreateAlways && ::ftruncate(fd, 0) != 0) {
      int err = errno;
      ::close(fd);
      return fromErrno(err);
    }
    out->reset(new PosixFile(fd, p));
    return kOk;
  }

  OsError deleteFile(const std::string& path) override {
    std::string p = mapPath(path);
    if (isOpenHere(p)) return kErrSharingViolation;
    if (::unlink(p.c_str()) == 0) return kOk;
    if (errno == EISDIR) return kErrAccessDenied;
    return errorForPath(errno, p);
  }

  OsError copyFile(const std::string& from, const std::string& to, bool failIfExists) override {
    std::string src = mapPath(from), dst = mapPath(to);
    int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return errorForPath(errno, src);
    struct stat st;
    if (::fstat(in, &st) != 0 || S_ISDIR(st.st_mode)) {
      ::close(in);
      return kErrAccessDenied;
    }
    int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (failIfExists ? O_EXCL : O_TRUNC);
    int outFd = ::open(dst.c_str(), flags, st.st_mode & 0777);
    if (outFd < 0) {
      int err = errno;
      ::close(in);
      return errorForPath(err, dst);
    }
    OsError result = kOk;
    char buffer[65536];
    while (true) {
      ssize_t n = ::read(in, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        result = fromErrno(errno);
        break;
      }
      if (n == 0) break;
      ssize_t written = 0;
      while (written < n) {
        ssize_t w = ::write(outFd, buffer + written, static_cast<size_t>(n - written));
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
          result = w < 0 ? fromErrno(errno) : kErrDiskFull;
          break;
        }
        written += w;
      }
      if (result != kOk) break;
    }
    ::close(in);
    if (::close(outFd) != 0 && result == kOk) result = fromErrno(errno);
    if (result != kOk) ::unlink(dst.c_str());
    return result;
  }

  OsError renameFile(const std::string& from, const std::string& to) override {
    std::string src = mapPath(from), dst = mapPath(to);
    struct stat st;
    if (::lstat(src.c_str(), &st) != 0) return errorForPath(errno, src);
    if (S_ISREG(st.st_mode) && isOpenHere(src)) return kErrSharingViolation;
    // MoveFileA never replaces an existing target.
    if (::renameat2(AT_FDCWD, src.c_str(), AT_FDCWD, dst.c_str(), RENAME_NOREPLACE) == 0) {
      return kOk;
    }
    if (errno == EEXIST) return kErrAlreadyExists;
    return errorForPath(errno, dst);
  }

  OsError replaceFile(const std::string& from, const std::string& to) override {
    std::string src = mapPath(from), dst = mapPath(to);
    struct stat st;
    if (::lstat(src.c_str(), &st) != 0) return errorForPath(errno, src);
    if (S_ISREG(st.st_mode) && (isOpenHere(src) || isOpenHere(dst))) return kErrSharingViolation;
    if (::rename(src.c_str(), dst.c_str()) != 0) return errorForPath(errno, dst);
    // The write-through of the move: the folder's new entry on the disk.
    const size_t slash = dst.find_last_of('/');
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : dst.substr(0, slash);
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return kOk;  // moved; only the folder's flush was not possible
    const int synced = ::fsync(fd);
    const int err = errno;
    ::close(fd);
    return synced == 0 ? kOk : fromErrno(err);
  }

  OsError linkFile(const std::string& existing, const std::string& newName) override {
    const std::string src = mapPath(existing), dst = mapPath(newName);
    if (::link(src.c_str(), dst.c_str()) == 0) return kOk;
    if (errno == EPERM || errno == EXDEV || errno == EOPNOTSUPP || errno == EMLINK) {
      return kErrNotSupported;
    }
    if (errno == EEXIST) return kErrAlreadyExists;
    return errorForPath(errno, src);
  }

  // Whether a handle of this layer (in any process) has the file open: each
  // holds a flock on it. Windows refuses to delete or rename a file that is
  // open without FILE_SHARE_DELETE, which no handle here grants.
  static bool isOpenHere(const std::string& p) {
    int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return false;
    struct stat st;
    bool open = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
                ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    ::close(fd);
    return open;
  }

  bool pathExists(const std::string& path) override {
    struct stat st;
    return ::stat(mapPath(path).c_str(), &st) == 0;
  }

  bool isDirectory(const std::string& path) override {
    struct stat st;
    return ::stat(mapPath(path).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  }

  OsError createDirectory(const std::string& path) override {
    std::string p = mapPath(path);
    if (::mkdir(p.c_str(), 0777) == 0) return kOk;
    if (errno == EEXIST) return kErrAlreadyExists;
    if (errno == ENOENT) return kErrPathNotFound;
    return errorForPath(errno, p);
  }

  OsError removeDirectory(const std::string& path) override {
    std::string p = mapPath(path);
    if (::rmdir(p.c_str()) == 0) return kOk;
    if (errno == ENOTDIR) return 267;  // ERROR_DIRECTORY
    return errorForPath(errno, p);
  }

  OsError listDirectory(const std::string& path, std::vector<std::string>* names) override {
    names->clear();
    std::string p = mapPath(path);
    DIR* dir = ::opendir(p.c_str());
    if (dir == nullptr) {
      if (errno == ENOENT || errno == ENOTDIR) return kErrPathNotFound;
      return fromErrno(errno);
    }
    while (struct dirent* e = ::readdir(dir)) {
      if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
      names->push_back(fromNative(e->d_name));
    }
    ::closedir(dir);
    std::sort(names->begin(), names->end());
    return kOk;
  }

  OsError getCurrentDirectory(std::string* out) override {
    *out = fromNative(currentDirectory());
    return kOk;
  }

  OsError setCurrentDirectory(const std::string& path) override {
    std::string p = mapPath(path);
    if (::chdir(p.c_str()) == 0) return kOk;
    if (errno == ENOTDIR) {
      struct stat st;
      if (::stat(p.c_str(), &st) == 0) return 267;  // a file, not a folder
    }
    return errorForPath(errno, p);
  }

  OsError tempPath(std::string* out) override {
    std::string dir;
    if (!getEnv("TMPDIR", &dir)) dir = "/tmp";
    if (dir.back() != '/') dir += '/';
    *out = dir;
    return kOk;
  }

  OsError tempFileName(const std::string& folder, const std::string& prefix, uint32_t unique,
                       std::string* out) override {
    out->clear();
    std::string base = folder;
    if (base.empty() || (base.back() != '/' && base.back() != '\\')) {
      base += isDriveOrUncForm(folder) ? '\\' : '/';
    }
    base += prefix.substr(0, 3);
    auto nameFor = [&](uint32_t value) {
      char digits[8];
      std::snprintf(digits, sizeof digits, "%04X", static_cast<unsigned>(value & 0xFFFFu));
      return base + digits + ".tmp";
    };
    if (unique != 0) {
      *out = nameFor(unique);
      return kOk;
    }
    if (!isDirectory(folder)) return kErrPathNotFound;
    // As Windows: start from a time-based value and try the following ones
    // until a name is free; that file is created empty.
    uint32_t start = (tickCount() ^ static_cast<uint32_t>(::getpid() * 2654435761u)) & 0xFFFFu;
    for (uint32_t i = 0; i < 0x10000u; ++i) {
      uint32_t value = (start + i) & 0xFFFFu;
      if (value == 0) continue;
      std::string name = nameFor(value);
      std::string p = mapPath(name);
      int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
      if (fd >= 0) {
        ::close(fd);
        *out = name;
        return kOk;
      }
      if (errno != EEXIST) return errorForPath(errno, p);
    }
    return kErrFileExists;
  }

  bool isLocalPath(const std::string& path) override {
    return !pathMap().isNetwork(toNative(path));
  }

  std::string fullPath(const std::string& path) override {
    return fromNative(absolutePosixPath(mapPath(path), currentDirectory()));
  }

  // --- process and time ----------------------------------------------------
  bool getEnv(const std::string& name, std::string* value) override {
    std::lock_guard<std::mutex> lock(envMutex_);
    const char* v = std::getenv(toNative(name).c_str());
    if (v == nullptr || *v == '\0') {
      value->clear();
      return false;
    }
    *value = fromNative(v);
    return true;
  }

  OsError setEnv(const std::string& name, const std::string& value) override {
    std::lock_guard<std::mutex> lock(envMutex_);
    if (name.empty() || name.find('=') != std::string::npos) return kErrInvalidParameter;
    return ::setenv(toNative(name).c_str(), toNative(value).c_str(), 1) == 0 ? kOk
                                                                              : fromErrno(errno);
  }

  std::string commandLine() override {
    std::vector<std::string> argv;
    readProcessArguments(&argv);
    std::vector<std::string> args;
    if (argv.size() > 1) args.assign(argv.begin() + 1, argv.end());
    return fromNative(buildCommandLine(nativeExecutablePath(), args, startDirectory()));
  }

  std::string executablePath() override { return fromNative(nativeExecutablePath()); }

  uint32_t tickCount() override {
    struct timespec ts;
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    uint64_t ms = static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
    return static_cast<uint32_t>(ms);
  }

  int64_t unixTime() override { return static_cast<int64_t>(::time(nullptr)); }

  LocalTime localTime() override {
    time_t now = ::time(nullptr);
    struct tm tm;
    ::localtime_r(&now, &tm);
    return LocalTime{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                     tm.tm_min,         tm.tm_sec,     tm.tm_wday, tm.tm_yday};
  }

  void sleepMs(uint32_t ms) override {
    if (ms == 0) {
      ::sched_yield();
      return;
    }
    struct timespec ts;
    ts.tv_sec = ms / 1000;
    ts.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
    while (::nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
  }

  uint64_t monotonicMicros() override {
    struct timespec ts;
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
  }

  void sleepMicros(uint32_t us) override {
    struct timespec ts;
    ts.tv_sec = us / 1000000u;
    ts.tv_nsec = static_cast<long>(us % 1000000u) * 1000L;
    while (::nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
  }

  uint32_t threadId() override { return static_cast<uint32_t>(::syscall(SYS_gettid)); }
  uint32_t processId() override { return static_cast<uint32_t>(::getpid()); }

  std::string computerName() override {
    char name[256] = {0};
    if (::gethostname(name, sizeof name - 1) != 0) return std::string();
    return name;
  }

  std::string userName() override {
    const uid_t uid = ::geteuid();
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
    struct passwd entry;
    struct passwd* found = nullptr;
    if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 &&
        found != nullptr && found->pw_name != nullptr) {
      return found->pw_name;
    }
    return std::to_string(uid);
  }

  [[noreturn]] void exitProcess(uint32_t code) override {
    std::fflush(nullptr);
    ::_exit(static_cast<int>(code));
  }

  OsError startProcess(const std::vector<std::string>& args, const std::vector<std::string>& extraEnv,
                       std::unique_ptr<Process>* out) override {
    out->reset();
    if (args.empty()) return kErrInvalidParameter;
    std::vector<std::string> environment;
    {
      std::lock_guard<std::mutex> lock(envMutex_);
      for (char** e = environ; *e != nullptr; ++e) environment.push_back(*e);
    }
    for (const std::string& given : extraEnv) {
      std::string extra = toNative(given);
      size_t eq = extra.find('=');
      std::string key = extra.substr(0, eq == std::string::npos ? extra.size() : eq + 1);
      environment.erase(std::remove_if(environment.begin(), environment.end(),
                                       [&](const std::string& s) { return s.compare(0, key.size(), key) == 0; }),
                        environment.end());
      environment.push_back(extra);
    }
    std::string program = args[0];
    bool search = program.find('/') == std::string::npos && program.find('\\') == std::string::npos;
    if (!search) program = mapPath(program);
    std::vector<std::string> nativeArgs;
    for (size_t i = 1; i < args.size(); ++i) nativeArgs.push_back(toNative(args[i]));
    if (search) program = toNative(program);
    std::vector<char*> argv, envp;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (std::string& a : nativeArgs) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    for (std::string& s : environment) envp.push_back(&s[0]);
    envp.push_back(nullptr);
    pid_t pid = 0;
    int r = search ? ::posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv.data(), envp.data())
                   : ::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), envp.data());
    if (r != 0) return search ? fromErrno(r) : errorForPath(r, program);
    out->reset(new PosixProcess(pid));
    return kOk;
  }

  std::string errorText(OsError code) override {
    for (const ErrorText& t : kErrorTexts) {
      if (t.code == code) return t.text;
    }
    return "Unknown error " + std::to_string(code) + ".";
  }

  // --- code pages ------------------------------------------------------------
  unsigned ansiCodePage() override { return currentAnsiCodePage(); }

  bool toUtf16(unsigned codePage, const char* bytes, size_t length, std::u16string* out) override {
    return decodeCodePage(resolveCodePage(codePage), bytes, length, out);
  }

  bool fromUtf16(unsigned codePage, const char16_t* units, size_t length, std::string* out,
                 bool* usedDefault) override {
    return encodeCodePage(resolveCodePage(codePage), units, length, out, usedDefault);
  }

  bool isLeadByte(uint8_t byte) override { return isLeadByteOf(ansiCodePage(), byte); }

 private:
  static std::string nativeExecutablePath() {
    std::vector<char> buffer(4096);
    ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size() - 1);
    if (n <= 0) return std::string();
    return std::string(buffer.data(), static_cast<size_t>(n));
  }

  unsigned resolveCodePage(unsigned codePage) {
    switch (codePage) {
      case 0:   // CP_ACP
      case 3:   // CP_THREAD_ACP
        return ansiCodePage();
      case 1: return 437;    // CP_OEMCP of a Western system
      case 2: return 10000;  // CP_MACCP
      default: return codePage;
    }
  }

  std::mutex envMutex_;
};

PosixEnv* realEnv() {
  static PosixEnv* env = new PosixEnv;  // never destroyed
  return env;
}

// ---------------------------------------------------------------------------
// The desktop: no windows on this backend. A message box goes to the message
// log or to stderr; everything else does nothing and succeeds. The message
// log's variable and the texts' conversions are the real environment's, as
// the program sees them.

class PosixDesktop final : public Desktop {
 public:
  int messageBox(const std::string& text, const std::string& caption, unsigned flags) override {
    Env* env = realEnv();
    std::string logPath;
    if (env->getEnv("TVN_MESSAGE_LOG", &logPath)) {
      std::string line = messageLogLine(env, text, caption, flags);
      int fd = ::open(mapPath(logPath).c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
      if (fd >= 0) {
        // One write: O_APPEND keeps lines of several processes whole.
        ssize_t ignored = ::write(fd, line.data(), line.size());
        static_cast<void>(ignored);
        ::close(fd);
      }
      return 1;
    }
    // Every line names the program, so that the mail of a scheduled run
    // shows who spoke: "tvnimport: File I/O Error: text"; a caption that is
    // the program's name is not said twice.
    const std::string program = programName(env);
    const std::string prefix = program + ": ";
    std::string shown = prefix;
    if (caption != program) shown += ansiToUtf8(env, caption) + ": ";
    const std::string utf8 = ansiToUtf8(env, text);
    for (size_t i = 0; i < utf8.size(); ++i) {
      shown += utf8[i];
      if (utf8[i] == '\n' && i + 1 < utf8.size()) shown += prefix;
    }
    if (shown.back() != '\n') shown += '\n';
    std::fwrite(shown.data(), 1, shown.size(), stderr);
    std::fflush(stderr);
    return 1;
  }

  bool initCommonControls() override { return true; }
  bool initOle() override { return true; }
  void uninitOle() override {}
  void beginWaitCursor() override {}
  void endWaitCursor() override {}
  void notifyAssociationsChanged() override {}
};

std::atomic<Env*> g_installedEnv{nullptr};
std::atomic<Desktop*> g_installedDesktop{nullptr};

}  // namespace
}  // namespace posix

Env* Env::Default() {
  Env* installed = posix::g_installedEnv.load();
  if (installed != nullptr) return installed;
  return posix::realEnv();
}

void Env::installDefault(Env* env) { posix::g_installedEnv.store(env); }

Desktop* Desktop::Default() {
  Desktop* installed = posix::g_installedDesktop.load();
  if (installed != nullptr) return installed;
  static posix::PosixDesktop* desktop = new posix::PosixDesktop;  // never destroyed
  return desktop;
}

void Desktop::installDefault(Desktop* desktop) { posix::g_installedDesktop.store(desktop); }

}  // namespace platform
}  // namespace tvn

namespace tvn {
namespace platform {

bool standardErrorIsTerminal() { return ::isatty(STDERR_FILENO) == 1; }

void returnLargeBlocksWhenFreed() {
#if defined(__GLIBC__)
  // A threshold set by hand is no longer raised by the heap.
  ::mallopt(M_MMAP_THRESHOLD, 128 * 1024);
#endif
}

}  // namespace platform
}  // namespace tvn
