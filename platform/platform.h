// The platform layer: every contact of TVNImport with the operating system.
//
// Code above platform/ is portable; it never includes <windows.h> or POSIX
// headers. It reaches files, locks, directories, the registry, the
// environment, code pages and processes only through the interfaces below,
// and message boxes and the other user-interface services through Desktop
// (platform/desktop.h). The build picks one backend:
//   platform/win32/  the real Windows API (mingw-w64 build);
//   platform/posix/  Linux, behaving as Windows does: the same results and
//                    the same error numbers, so the code above behaves
//                    identically on both.
//
// Error numbers are Windows' own (see OsError below) on both backends.
// Paths are 8-bit strings in the ANSI code page. On POSIX a path may be in
// Windows form (backslashes, drive letters, \\server\share, any letter case),
// mapped as described in platform/posix/path_map.h, or a POSIX path starting
// with '/', used as it is.
//
// Threading: Env, File and Registry objects may be used from any thread; a
// single File must not be used by two threads at once (the engine serialises
// all of its calls anyway).

#ifndef TVN_PLATFORM_PLATFORM_H_
#define TVN_PLATFORM_PLATFORM_H_

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace tvn {
namespace platform {

// Operating-system error numbers, as Windows' GetLastError gives them. The
// posix backend maps errno onto these.
using OsError = uint32_t;
enum : OsError {
  kOk = 0,
  kErrFileNotFound = 2,
  kErrPathNotFound = 3,
  kErrTooManyOpenFiles = 4,
  kErrAccessDenied = 5,
  kErrInvalidHandle = 6,
  kErrNotEnoughMemory = 8,
  kErrNotReady = 21,
  kErrSeek = 25,
  kErrWriteFault = 29,
  kErrReadFault = 30,
  kErrGenFailure = 31,
  kErrSharingViolation = 32,
  kErrLockViolation = 33,
  kErrHandleEof = 38,
  kErrNotSupported = 50,
  kErrFileExists = 80,
  kErrInvalidParameter = 87,
  kErrBrokenPipe = 109,
  kErrDiskFull = 112,
  kErrInvalidName = 123,
  kErrDirNotEmpty = 145,
  kErrAlreadyExists = 183,
  kErrFilenameTooLong = 206,
  kErrMoreData = 234,
  kErrNoMoreItems = 259,
  kErrNotLocked = 158,
  kErrIoPending = 997,
  kErrNoUnicodeTranslation = 1113,
  kErrTimeout = 1460,
};

// ---------------------------------------------------------------------------
// Files

enum Access : unsigned { kAccessRead = 1, kAccessWrite = 2, kAccessReadWrite = 3 };
// kShareDelete (FILE_SHARE_DELETE) lets the file be deleted or renamed while
// the handle is open; the handle reads and locks on as before.
enum Share : unsigned {
  kShareNone = 0,
  kShareRead = 1,
  kShareWrite = 2,
  kShareReadWrite = 3,
  kShareDelete = 4,
};

// As CreateFileA's creation disposition.
enum class Disposition {
  kOpenExisting,  // fails with 2/3 when absent
  kCreateNew,     // fails with 80 when present
  kOpenAlways,    // opens, or creates when absent; never truncates
  kCreateAlways,  // creates, or truncates when present
};

enum class LockKind { kShared, kExclusive };
enum class LockWait { kFailAtOnce, kWait };

// Bytes of a file mapped into memory for reading (File::mapForReading);
// unmapped when destroyed. The bytes are the system's cached pages of the
// file, seen without a copy into a buffer of the caller's.
class MappedBytes {
 public:
  virtual ~MappedBytes() = default;
  // The byte at the offset that was asked for, and the bytes after it.
  virtual const uint8_t* data() const = 0;
  virtual uint64_t size() const = 0;

 protected:
  MappedBytes() = default;
};

// One open operating-system file handle. Destroying it closes the handle and
// drops every lock taken through it (and only those).
//
// Locks belong to the handle, as on Windows: two handles of one process
// conflict with each other exactly as handles of two processes do. Offsets
// may lie anywhere below 2^63, far beyond the end of the data.
class File {
 public:
  virtual ~File() = default;
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  // Positioned transfer of `length` bytes in one system call; `*done`
  // receives the bytes transferred (fewer on end of file or a short write).
  // A read or write overlapping a range that another handle has locked fails
  // with 33 on Windows (mandatory locks); the posix backend's locks are
  // advisory and never fail a transfer.
  virtual OsError readAt(uint64_t position, void* buffer, uint32_t length,
                         uint32_t* done) = 0;
  virtual OsError writeAt(uint64_t position, const void* buffer,
                          uint32_t length, uint32_t* done) = 0;
  virtual OsError size(uint64_t* out) = 0;
  // Asks the system to write the file's buffers to disk.
  virtual OsError flush() = 0;
  // Sets the end of file at `length` (tests and the admin tool only).
  virtual OsError truncate(uint64_t length) = 0;

  // Byte-range lock [offset, offset + length). A refused lock is 33
  // (kErrLockViolation); with kWait the call blocks until granted.
  virtual OsError lock(uint64_t offset, uint64_t length, LockKind kind,
                       LockWait wait) = 0;
  virtual OsError unlock(uint64_t offset, uint64_t length) = 0;

  // Maps [offset, offset + length) of the file, which must lie within it,
  // for reading. Only for a file that no other handle writes while the view
  // lives (the view follows every write, with no lock taken), and which this
  // handle does not cut shorter meanwhile. 50 where files cannot be mapped.
  virtual OsError mapForReading(uint64_t offset, uint64_t length,
                                std::unique_ptr<MappedBytes>* out) {
    (void)offset;
    (void)length;
    out->reset();
    return kErrNotSupported;
  }

  // Closes the handle now; the object then answers every call with 6.
  // The result is the system's answer to the close.
  virtual OsError close() = 0;

  // A number identifying the handle, for log lines only.
  virtual int64_t handleNumber() const = 0;

 protected:
  File() = default;
};

struct LocalTime {
  int year;       // e.g. 2026
  int month;      // 1..12
  int day;        // 1..31
  int hour;       // 0..23
  int minute;
  int second;
  int weekday;    // 0 = Sunday
  int yearDay;    // 0..365
};

// A child process started by Env::startProcess.
class Process {
 public:
  virtual ~Process() = default;
  // Waits for the process to end and gives its exit code.
  virtual OsError wait(uint32_t* exitCode) = 0;
  // Ends the process at once (SIGKILL / TerminateProcess) with `exitCode`.
  virtual OsError kill(uint32_t exitCode) = 0;
  virtual uint32_t id() const = 0;
};

// The operating system, as LevelDB's Env: one object per process
// (Env::Default()), replaceable for tests by a wrapper that counts calls or
// injects faults (EnvWrapper and the others of tests/support/).
class Env {
 public:
  virtual ~Env() = default;

  // The process-wide environment. Tests may install another with
  // installDefault (pass nullptr to restore the real one).
  static Env* Default();
  static void installDefault(Env* env);

  // --- files ---------------------------------------------------------------
  virtual OsError openFile(const std::string& path, unsigned access,
                           unsigned share, Disposition disposition,
                           std::unique_ptr<File>* out) = 0;
  virtual OsError deleteFile(const std::string& path) = 0;
  // CopyFileA: copies the content; with failIfExists false an existing
  // target is replaced.
  virtual OsError copyFile(const std::string& from, const std::string& to,
                           bool failIfExists) = 0;
  virtual OsError renameFile(const std::string& from,
                             const std::string& to) = 0;
  // MoveFileExA with MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH:
  // puts `from` in the place of `to` in one step, whether or not `to`
  // exists; a reader of `to` finds either the old file or the new one,
  // never neither, also after a power cut once the call has returned. 32
  // when either file is open.
  virtual OsError replaceFile(const std::string& from,
                              const std::string& to) = 0;
  // CreateHardLinkW: `newName` becomes a second name of the existing file
  // (the same bytes, not a copy). 50 where the file system has no such
  // names; 183 when `newName` exists.
  virtual OsError linkFile(const std::string& existing, const std::string& newName) {
    (void)existing;
    (void)newName;
    return kErrNotSupported;
  }
  // FindFirstFileA as a question: does a file or folder of this name exist?
  virtual bool pathExists(const std::string& path) = 0;
  virtual bool isDirectory(const std::string& path) = 0;
  virtual OsError createDirectory(const std::string& path) = 0;
  virtual OsError removeDirectory(const std::string& path) = 0;
  // Names (not paths) of the entries of a folder, without "." and "..".
  virtual OsError listDirectory(const std::string& path,
                                std::vector<std::string>* names) = 0;
  // GetCurrentDirectoryA: no trailing separator except for a root.
  virtual OsError getCurrentDirectory(std::string* out) = 0;
  virtual OsError setCurrentDirectory(const std::string& path) = 0;
  // GetTempPathA: the temporary folder, ending in a separator.
  virtual OsError tempPath(std::string* out) = 0;
  // GetTempFileNameA(folder, prefix, unique): `folder` + separator (unless
  // it ends in one) + up to three characters of `prefix` + four upper-case
  // hexadecimal digits of the low 16 bits of `unique` + ".tmp". The file is
  // created (empty) only when `unique` is 0, in which case the value is
  // chosen by the system and the name is guaranteed new. Fails with 3 when
  // the folder does not exist and `unique` is 0; when unique is non-zero the
  // folder is not checked.
  virtual OsError tempFileName(const std::string& folder,
                               const std::string& prefix, uint32_t unique,
                               std::string* out) = 0;
  // Whether the path lies on a local drive (removable, fixed, CD-ROM or RAM
  // disk) rather than on a network drive or a UNC path. Relative paths are
  // judged by the current directory.
  virtual bool isLocalPath(const std::string& path) = 0;
  // The full path of a (possibly relative) path, in the platform's form.
  virtual std::string fullPath(const std::string& path) = 0;

  // --- process and time ----------------------------------------------------
  // GetEnvironmentVariableA: false when absent or empty.
  virtual bool getEnv(const std::string& name, std::string* value) = 0;
  virtual OsError setEnv(const std::string& name, const std::string& value) = 0;
  // GetCommandLineA. On POSIX rebuilt from argv as the Windows shell passes
  // it: the program path, then each argument in double quotes, each made
  // absolute against the start directory when it names an existing path or
  // looks like a relative path (see the posix backend).
  virtual std::string commandLine() = 0;
  // The path of the running executable.
  virtual std::string executablePath() = 0;
  virtual uint32_t tickCount() = 0;          // milliseconds, wraps at 2^32
  virtual int64_t unixTime() = 0;            // seconds since 1970-01-01 UTC
  virtual LocalTime localTime() = 0;
  virtual void sleepMs(uint32_t ms) = 0;     // 0 gives up the CPU
  // A clock that only goes forward, in microseconds (its zero is arbitrary).
  virtual uint64_t monotonicMicros() = 0;
  // Sleeps at least `us` microseconds; below a millisecond, a system that
  // cannot sleep that short gives up the CPU until the time has passed.
  virtual void sleepMicros(uint32_t us) = 0;
  virtual uint32_t threadId() = 0;
  virtual uint32_t processId() = 0;
  // GetComputerNameA (posix: the host name) and GetUserNameA (posix: the
  // login name of the effective user, else its number); empty when the
  // system does not say.
  virtual std::string computerName() = 0;
  virtual std::string userName() = 0;
  [[noreturn]] virtual void exitProcess(uint32_t code) = 0;
  // Starts `args[0]` with the remaining arguments. `extraEnv` entries are
  // "NAME=value" added to (or replacing in) the child's environment.
  virtual OsError startProcess(const std::vector<std::string>& args,
                               const std::vector<std::string>& extraEnv,
                               std::unique_ptr<Process>* out) = 0;
  // FormatMessageA for a system error number, without the line end.
  virtual std::string errorText(OsError code) = 0;

  // --- code pages (Windows' numbers: 1252, 65001 UTF-8, 1200 UTF-16LE,
  //     1201 UTF-16BE, 28591 ISO-8859-1, ...) -----------------------------
  // GetACP. posix: 1252, or the number in TVN_ACP.
  virtual unsigned ansiCodePage() = 0;
  // MultiByteToWideChar, no flags; code page 0 is the ANSI code page.
  // Decoding never fails for a supported code page: invalid input gives
  // U+FFFD. Returns false only for an unsupported code page.
  virtual bool toUtf16(unsigned codePage, const char* bytes, size_t length,
                       std::u16string* out) = 0;
  // WideCharToMultiByte, no flags, the system default character: what has no
  // mapping becomes '?' and sets *usedDefault (when given; UTF-8 targets
  // never set it). Returns false only for an unsupported code page.
  virtual bool fromUtf16(unsigned codePage, const char16_t* units,
                         size_t length, std::string* out,
                         bool* usedDefault) = 0;
  // The C run-time's multibyte lead-byte test for the ANSI code page; false
  // for every byte of a single-byte code page.
  virtual bool isLeadByte(uint8_t byte) = 0;
};

// ---------------------------------------------------------------------------
// Registry

// A key handle, as HKEY. The predefined roots are fixed values; keys opened
// or created are other values, valid until closeKey.
using RegKey = uintptr_t;
constexpr RegKey kHKeyClassesRoot = 0x80000000u;
constexpr RegKey kHKeyCurrentUser = 0x80000001u;
constexpr RegKey kHKeyLocalMachine = 0x80000002u;

// Results are Windows' registry results: 0, 2 (not found), 5 (access
// denied), 6 (bad handle).
class Registry {
 public:
  virtual ~Registry() = default;
  // The registry of this process: win32, the real one; posix, the
  // file-backed store in TVN_REGISTRY_DIR (one REGEDIT4 file per hive).
  static Registry* Default();
  static void installDefault(Registry* registry);

  // RegOpenKeyExA; `write` asks for KEY_ALL_ACCESS, else KEY_READ.
  virtual long openKey(RegKey parent, const std::string& subKey, bool write,
                       RegKey* out) = 0;
  // RegCreateKeyExA, non-volatile, KEY_ALL_ACCESS: opens or creates every
  // missing key of the path.
  virtual long createKey(RegKey parent, const std::string& subKey,
                         RegKey* out) = 0;
  // RegQueryValueExA into a buffer of `bufferSize` bytes; the string read
  // without its terminating zero. 234 when it does not fit. An empty name
  // is the key's unnamed value.
  virtual long queryString(RegKey key, const std::string& name,
                           uint32_t bufferSize, std::string* out) = 0;
  // RegSetValueExA as REG_SZ.
  virtual long setString(RegKey key, const std::string& name,
                         const std::string& value) = 0;
  virtual long closeKey(RegKey key) = 0;
  // RegOpenCurrentUser(KEY_ALL_ACCESS): the current user's own hive.
  virtual long openCurrentUser(RegKey* out) = 0;
};

// ---------------------------------------------------------------------------
// Helpers on top of the interfaces.

// Reads a whole file; false with *error set when it cannot be opened or read.
bool readWholeFile(Env* env, const std::string& path, std::string* content,
                   OsError* error = nullptr);
// Creates or replaces a file with exactly `content`.
OsError writeWholeFile(Env* env, const std::string& path,
                       const std::string& content);

// ANSI code page text to UTF-8 and back, through the Env's conversions.
std::string ansiToUtf8(Env* env, const std::string& ansi);
std::string utf8ToAnsi(Env* env, const std::string& utf8);

// DIR + the platform's separator + name ("" is the current directory; a
// DIR that ends in a separator gets none added).
std::string joinPath(const std::string& dir, const std::string& name);

// A JSON string literal (with quotes) for UTF-8 text.
std::string jsonQuote(const std::string& utf8);

// The program's name: the executable's file name without folder and
// extension ("TVNImport" for C:\KVD\TVNImport.exe).
std::string programName(Env* env);

// A system error in the operating system's own words with its number, for
// the admin tool's messages (errorText stays the program's FormatMessageA):
//   Linux:   "errno 2: No such file or directory" (strerror; the errno
//            behind `code` when it is this thread's last failure, else the
//            usual errno of that code)
//   Windows: "system error 2: The system cannot find the file specified"
std::string systemErrorWords(OsError code);

// What the platform found that an operator should hear of, though the call
// went on (a bad line of a registry hive file, skipped). The program
// installs where such notes go (the engine status log); until then, and
// with none installed, they are kept and handed to the sink when it is
// installed.
using NoteSink = void (*)(const std::string& note);
void setNoteSink(NoteSink sink);
void reportNote(const std::string& note);

// Whether the process's standard error is a terminal (a console window on
// Windows): progress lines are written there only then.
bool standardErrorIsTerminal();

// Makes the heap give every large block (128 KB and more) a mapping of its
// own that goes back to the system when the block is freed. For a process
// whose whole-file work allocates and frees arrays of many megabytes in
// turn (the admin tool's build and check): glibc otherwise raises that
// threshold after the first such free and serves the later arrays from
// its heap, which keeps the pages they held (a rebuild of a million
// patients peaked at 184 MB instead of 137 MB). Windows' heap gives large
// blocks their own mapping already: nothing to do there.
void returnLargeBlocksWhenFreed();

}  // namespace platform
}  // namespace tvn

#endif  // TVN_PLATFORM_PLATFORM_H_
