// The win32 backend of Env and Desktop: the real Windows API, with Windows'
// own results.
//
// Every operating-system error is the GetLastError value of the failing call,
// unchanged. The few places where this file deviates from a plain call are
// noted where they happen:
//   - a positioned read at or past the end of file is success with 0 bytes
//     (ReadFile with an OVERLAPPED reports ERROR_HANDLE_EOF there), so that
//     both backends answer a read past the end alike;
//   - temporary file names are formed here by GetTempFileNameA's documented
//     rules (Wine's GetTempFileNameA differs from Windows': it writes the
//     digits in lower case without leading zeros, takes a value whose low 16
//     bits are 0 as 0, and checks the folder for a non-zero value);
//   - UTF-16 (code pages 1200 and 1201), which MultiByteToWideChar and
//     WideCharToMultiByte do not offer, is converted here;
//   - under Wine a Unix path is reached through drive Z: (win32_util.h).

#include <windows.h>

#include <commctrl.h>
#include <ole2.h>
#include <shlobj.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

#include "platform/desktop.h"
#include "platform/byte_order.h"
#include "platform/platform.h"
#include "platform/win32/win32_util.h"

namespace tvn {
namespace platform {
namespace win32 {

bool runningUnderWine() {
  static const bool wine = [] {
    HMODULE ntdll = GetModuleHandleA("ntdll.dll");
    return ntdll != nullptr &&
           GetProcAddress(ntdll, "wine_get_version") != nullptr;
  }();
  return wine;
}

std::string unixToDrivePath(const std::string& path) {
  std::string out = "Z:";
  out.reserve(path.size() + 2);
  for (char c : path) out += c == '/' ? '\\' : c;
  return out;
}

std::string nativePath(const std::string& path) {
  if (path.size() >= 1 && path[0] == '/' &&
      (path.size() == 1 || (path[1] != '/' && path[1] != '\\')) &&
      runningUnderWine()) {
    return unixToDrivePath(path);
  }
  return path;
}

std::wstring fileApiPath(const std::string& path) {
  const std::string native = nativePath(path);
  std::wstring wide;
  if (!native.empty()) {
    const int n = MultiByteToWideChar(CP_ACP, 0, native.data(), static_cast<int>(native.size()),
                                      nullptr, 0);
    wide.resize(static_cast<size_t>(n));
    MultiByteToWideChar(CP_ACP, 0, native.data(), static_cast<int>(native.size()), &wide[0], n);
  }
  // CreateDirectory's limit (MAX_PATH less room for an 8.3 name) is the
  // lowest of the calls': below it every path works as it is.
  if (wide.size() < MAX_PATH - 12 || wide.compare(0, 4, L"\\\\?\\") == 0) return wide;
  const DWORD need = GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
  if (need == 0) return wide;
  std::wstring full(need, L'\0');
  const DWORD got = GetFullPathNameW(wide.c_str(), need, &full[0], nullptr);
  if (got == 0 || got >= need) return wide;
  full.resize(got);
  if (full.compare(0, 2, L"\\\\") == 0) return L"\\\\?\\UNC\\" + full.substr(2);
  return L"\\\\?\\" + full;
}

namespace {

// A UTF-16 name from the system in the ANSI code page.
std::string ansiName(const wchar_t* name) {
  const int n = WideCharToMultiByte(CP_ACP, 0, name, -1, nullptr, 0, nullptr, nullptr);
  if (n <= 1) return std::string();
  std::string out(static_cast<size_t>(n - 1), '\0');
  WideCharToMultiByte(CP_ACP, 0, name, -1, &out[0], n, nullptr, nullptr);
  return out;
}

// FormatMessageA's text for a system error, without the line end.
std::string formatMessage(OsError code) {
  char* text = nullptr;
  DWORD n = FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                               FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, code, 0, reinterpret_cast<char*>(&text), 0, nullptr);
  std::string out;
  if (n != 0 && text != nullptr) out.assign(text, n);
  if (text != nullptr) LocalFree(text);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' ')) {
    out.pop_back();
  }
  if (out.empty()) out = "Unknown error " + std::to_string(code);
  return out;
}

OsError lastError() {
  DWORD e = GetLastError();
  return e == 0 ? kErrGenFailure : static_cast<OsError>(e);
}

void setOffset(OVERLAPPED* ov, uint64_t position) {
  ZeroMemory(ov, sizeof *ov);
  ov->Offset = static_cast<DWORD>(position & 0xFFFFFFFFu);
  ov->OffsetHigh = static_cast<DWORD>(position >> 32);
}

// ---------------------------------------------------------------------------
// Files

class Win32MappedBytes final : public MappedBytes {
 public:
  Win32MappedBytes(HANDLE mapping, void* view, size_t skip, uint64_t size)
      : mapping_(mapping), view_(view), skip_(skip), size_(size) {}
  ~Win32MappedBytes() override {
    UnmapViewOfFile(view_);
    CloseHandle(mapping_);
  }
  const uint8_t* data() const override { return static_cast<const uint8_t*>(view_) + skip_; }
  uint64_t size() const override { return size_; }

 private:
  HANDLE mapping_;
  void* view_;
  size_t skip_;  // from the allocation boundary below the offset asked for
  uint64_t size_;
};

class Win32File final : public File {
 public:
  explicit Win32File(HANDLE handle) : handle_(handle) {}
  ~Win32File() override {
    if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
  }

  OsError readAt(uint64_t position, void* buffer, uint32_t length,
                 uint32_t* done) override {
    *done = 0;
    if (handle_ == INVALID_HANDLE_VALUE) return kErrInvalidHandle;
    OVERLAPPED ov;
    setOffset(&ov, position);
    DWORD got = 0;
    if (!ReadFile(handle_, buffer, length, &got, &ov)) {
      DWORD e = GetLastError();
      if (e == ERROR_HANDLE_EOF) return kOk;  // see the top of this file
      return e == 0 ? kErrReadFault : static_cast<OsError>(e);
    }
    *done = got;
    return kOk;
  }

  OsError writeAt(uint64_t position, const void* buffer, uint32_t length,
                  uint32_t* done) override {
    *done = 0;
    if (handle_ == INVALID_HANDLE_VALUE) return kErrInvalidHandle;
    OVERLAPPED ov;
    setOffset(&ov, position);
    DWORD put = 0;
    if (!WriteFile(handle_, buffer, length, &put, &ov)) {
      *done = put;
      return lastError();
    }
    *done = put;
    return kOk;
  }

  OsError size(uint64_t* out) override {
    *out = 0;
    if (handle_ == INVALID_HANDLE_VALUE) return kErrInvalidHandle;
    LARGE_INTEGER size;
    if (!GetFileSizeEx(handle_, &size)) return lastError();
    *out = static_cast<uint64_t>(size.QuadPart);
    return kOk;
  }

  OsError flush() override {
    if (handle_ == INVALID_HANDLE_VALUE) return kErrInvalidHandle;
    return FlushFileBuffers(handle_) ? kOk : lastError();
  }

  OsError truncate(uint64_t length) override {
    if (handle_ == INVALID_HANDLE_VALUE) return kErrInvalidHandle;
    LARGE_INTEGER to;
    to.QuadPart = static_cast<LONGLONG>(length);
    if (!SetFilePointerEx(handle_, to, nullptr, FILE_BEGIN)) return lastError();
    return SetEndOfFile(handle_) ? kOk : lastError();
  }

  OsError lock(uint64_t offset, uint64_t length, LockKind kind,
               LockWait wait) override {
    if (handle_ == INVALID_HANDLE_VALUE) return kErrInvalidHandle;
    OVERLAPPED ov;
    setOffset(&ov, offset);
    DWORD flags = 0;
    if (kind == LockKind::kExclusive) flags |= LOCKFILE_EXCLUSIVE_LOCK;
    if (wait == LockWait::kFailAtOnce) flags |= LOCKFILE_FAIL_IMMEDIATELY;
    if (!LockFileEx(handle_, flags, 0, static_cast<DWORD>(length & 0xFFFFFFFFu),
                    static_cast<DWORD>(length >> 32), &ov)) {
      return lastError();
    }
    return kOk;
  }

  OsError unlock(uint64_t offset, uint64_t length) override {
    if (handle_ == INVALID_HANDLE_VALUE) return kErrInvalidHandle;
    OVERLAPPED ov;
    setOffset(&ov, offset);
    if (!UnlockFileEx(handle_, 0, static_cast<DWORD>(length & 0xFFFFFFFFu),
                      static_cast<DWORD>(length >> 32), &ov)) {
      // Windows answers an unlock of a range this handle has not locked with
      // 158; Wine answers 33. Both mean the same here.
      OsError e = lastError();
      return e == kErrLockViolation ? kErrNotLocked : e;
    }
    return kOk;
  }

  OsError close() override {
    if (handle_ == INVALID_HANDLE_VALUE) return kErrInvalidHandle;
    HANDLE h = handle_;
    handle_ = INVALID_HANDLE_VALUE;
    return CloseHandle(h) ? kOk : lastError();
  }

  int64_t handleNumber() const override {
    return static_cast<int64_t>(reinterpret_cast<intptr_t>(handle_));
  }

  OsError mapForReading(uint64_t offset, uint64_t length,
                        std::unique_ptr<MappedBytes>* out) override {
    out->reset();
    if (handle_ == INVALID_HANDLE_VALUE) return kErrInvalidHandle;
    LARGE_INTEGER size;
    if (!GetFileSizeEx(handle_, &size)) return lastError();
    if (length == 0 || offset + length < offset ||
        offset + length > static_cast<uint64_t>(size.QuadPart)) {
      return kErrInvalidParameter;
    }
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    const uint64_t start = offset - offset % info.dwAllocationGranularity;
    const uint64_t mapped = offset - start + length;
    if (mapped > static_cast<uint64_t>(SIZE_MAX)) return kErrNotSupported;
    HANDLE mapping = CreateFileMappingW(handle_, nullptr, PAGE_READONLY, 0, 0, nullptr);
    if (mapping == nullptr) return lastError();
    void* view = MapViewOfFile(mapping, FILE_MAP_READ, static_cast<DWORD>(start >> 32),
                               static_cast<DWORD>(start & 0xFFFFFFFFu), static_cast<SIZE_T>(mapped));
    if (view == nullptr) {
      const OsError e = lastError();
      CloseHandle(mapping);
      return e;
    }
    out->reset(new Win32MappedBytes(mapping, view, static_cast<size_t>(offset - start), length));
    return kOk;
  }

 private:
  HANDLE handle_;
};

// ---------------------------------------------------------------------------
// Processes

class Win32Process final : public Process {
 public:
  Win32Process(HANDLE process, DWORD id) : process_(process), id_(id) {}
  ~Win32Process() override { CloseHandle(process_); }

  OsError wait(uint32_t* exitCode) override {
    if (WaitForSingleObject(process_, INFINITE) == WAIT_FAILED) return lastError();
    DWORD code = 0;
    if (!GetExitCodeProcess(process_, &code)) return lastError();
    *exitCode = code;
    return kOk;
  }

  OsError kill(uint32_t exitCode) override {
    if (!TerminateProcess(process_, exitCode)) return lastError();
    WaitForSingleObject(process_, INFINITE);
    return kOk;
  }

  uint32_t id() const override { return id_; }

 private:
  HANDLE process_;
  DWORD id_;
};

// One argument as CommandLineToArgvW and the C run-time read it back: in
// double quotes, backslashes doubled only where they precede a quote.
void appendQuoted(const std::string& arg, std::string* line) {
  line->push_back('"');
  size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') line->append(backslashes * 2 + 1, '\\');
    else line->append(backslashes, '\\');
    backslashes = 0;
    line->push_back(c);
  }
  line->append(backslashes * 2, '\\');
  line->push_back('"');
}

bool sameName(const std::string& entry, const std::string& name) {
  // Environment names are case-insensitive on Windows; an entry is NAME=...
  if (entry.size() <= name.size() || entry[name.size()] != '=') return false;
  return CompareStringA(LOCALE_INVARIANT, NORM_IGNORECASE, entry.data(),
                        static_cast<int>(name.size()), name.data(),
                        static_cast<int>(name.size())) == CSTR_EQUAL;
}

// The current environment with `extra` ("NAME=value") added or replacing,
// as the double-zero-terminated block CreateProcessA takes.
std::string environmentBlock(const std::vector<std::string>& extra) {
  std::vector<std::string> entries;
  if (char* block = GetEnvironmentStringsA()) {
    for (const char* p = block; *p != '\0'; p += std::strlen(p) + 1) entries.emplace_back(p);
    FreeEnvironmentStringsA(block);
  }
  for (const std::string& add : extra) {
    // A name may begin with '=' (the per-drive current folders).
    size_t eq = add.find('=', 1);
    std::string name = add.substr(0, eq);
    entries.erase(std::remove_if(entries.begin(), entries.end(),
                                 [&](const std::string& e) { return sameName(e, name); }),
                  entries.end());
    if (eq != std::string::npos) entries.push_back(add);
  }
  std::stable_sort(entries.begin(), entries.end(), [](const std::string& a, const std::string& b) {
    return CompareStringA(LOCALE_INVARIANT, NORM_IGNORECASE, a.data(), static_cast<int>(a.size()),
                          b.data(), static_cast<int>(b.size())) == CSTR_LESS_THAN;
  });
  std::string out;
  for (const std::string& e : entries) {
    out += e;
    out.push_back('\0');
  }
  if (entries.empty()) out.push_back('\0');
  out.push_back('\0');
  return out;
}

// ---------------------------------------------------------------------------
// Code pages

bool isUtf16(unsigned cp) { return cp == 1200 || cp == 1201; }

// Code pages for which WideCharToMultiByte refuses the used-default answer.
bool noDefaultCharAnswer(unsigned cp) {
  return cp == CP_UTF8 || cp == CP_UTF7 || cp == 54936 || cp == 42 ||
         (cp >= 50220 && cp <= 50229) || (cp >= 57002 && cp <= 57011);
}

void decodeUtf16(const char* bytes, size_t length, bool bigEndian, std::u16string* out) {
  out->clear();
  out->reserve(length / 2 + 1);
  const auto* b = reinterpret_cast<const unsigned char*>(bytes);
  size_t units = length / 2;
  for (size_t i = 0; i < units; ++i) {
    char16_t u = static_cast<char16_t>(bigEndian ? get16be(b + 2 * i) : get16le(b + 2 * i));
    out->push_back(u);
  }
  // Unpaired surrogates and a dangling odd byte are invalid input.
  for (size_t i = 0; i < out->size(); ++i) {
    char16_t u = (*out)[i];
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < out->size() &&
        (*out)[i + 1] >= 0xDC00 && (*out)[i + 1] <= 0xDFFF) {
      ++i;
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      (*out)[i] = 0xFFFD;
    }
  }
  if (length % 2 != 0) out->push_back(0xFFFD);
}

void encodeUnit(unsigned u, bool bigEndian, std::string* out) {
  char lo = static_cast<char>(u & 0xFF), hi = static_cast<char>(u >> 8);
  out->push_back(bigEndian ? hi : lo);
  out->push_back(bigEndian ? lo : hi);
}

void encodeUtf16(const char16_t* units, size_t length, bool bigEndian, std::string* out) {
  out->clear();
  out->reserve(length * 2);
  for (size_t i = 0; i < length; ++i) {
    unsigned u = units[i];
    // A lone surrogate is not text: it becomes U+FFFD, as in UTF-8 output.
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < length && units[i + 1] >= 0xDC00 &&
        units[i + 1] <= 0xDFFF) {
      encodeUnit(u, bigEndian, out);
      u = units[++i];
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      u = 0xFFFD;
    }
    encodeUnit(u, bigEndian, out);
  }
}

// ---------------------------------------------------------------------------
// The message log: with TVN_MESSAGE_LOG set every message box becomes one
// JSON line appended to that file.

void appendMessageLog(Env* env, const std::string& path, const std::string& text,
                      const std::string& caption, unsigned flags) {
  std::string line = messageLogLine(env, text, caption, flags);
  // FILE_APPEND_DATA makes each write land at the end, atomically, even when
  // several processes log at once.
  HANDLE h = CreateFileA(nativePath(path).c_str(), FILE_APPEND_DATA,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return;
  DWORD put = 0;
  WriteFile(h, line.data(), static_cast<DWORD>(line.size()), &put, nullptr);
  CloseHandle(h);
}

// ---------------------------------------------------------------------------

class Win32Env final : public Env {
 public:
  OsError openFile(const std::string& path, unsigned access, unsigned share,
                   Disposition disposition, std::unique_ptr<File>* out) override {
    out->reset();
    DWORD desired = 0;
    if (access & kAccessRead) desired |= GENERIC_READ;
    if (access & kAccessWrite) desired |= GENERIC_WRITE;
    DWORD shareMode = 0;
    if (share & kShareRead) shareMode |= FILE_SHARE_READ;
    if (share & kShareWrite) shareMode |= FILE_SHARE_WRITE;
    if (share & kShareDelete) shareMode |= FILE_SHARE_DELETE;
    DWORD how = OPEN_EXISTING;
    switch (disposition) {
      case Disposition::kOpenExisting: how = OPEN_EXISTING; break;
      case Disposition::kCreateNew: how = CREATE_NEW; break;
      case Disposition::kOpenAlways: how = OPEN_ALWAYS; break;
      case Disposition::kCreateAlways: how = CREATE_ALWAYS; break;
    }
    HANDLE h = CreateFileW(fileApiPath(path).c_str(), desired, shareMode, nullptr, how,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return lastError();
    // Only files on a disk: a device (NUL, CON, COM1) or a pipe would hand
    // the reader no data or wait for it for good.
    if (GetFileType(h) != FILE_TYPE_DISK) {
      CloseHandle(h);
      return kErrAccessDenied;
    }
    out->reset(new Win32File(h));
    return kOk;
  }

  OsError deleteFile(const std::string& path) override {
    return DeleteFileW(fileApiPath(path).c_str()) ? kOk : lastError();
  }

  OsError copyFile(const std::string& from, const std::string& to,
                   bool failIfExists) override {
    return CopyFileW(fileApiPath(from).c_str(), fileApiPath(to).c_str(), failIfExists)
               ? kOk : lastError();
  }

  OsError renameFile(const std::string& from, const std::string& to) override {
    // As MoveFileA: an existing target is never replaced (183).
    return MoveFileExW(fileApiPath(from).c_str(), fileApiPath(to).c_str(), MOVEFILE_COPY_ALLOWED)
               ? kOk : lastError();
  }

  OsError replaceFile(const std::string& from, const std::string& to) override {
    return MoveFileExA(nativePath(from).c_str(), nativePath(to).c_str(),
                       MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)
               ? kOk : lastError();
  }

  OsError linkFile(const std::string& existing, const std::string& newName) override {
    return CreateHardLinkW(fileApiPath(newName).c_str(), fileApiPath(existing).c_str(), nullptr)
               ? kOk : lastError();
  }

  bool pathExists(const std::string& path) override {
    WIN32_FIND_DATAW data;
    HANDLE h = FindFirstFileW(fileApiPath(path).c_str(), &data);
    if (h == INVALID_HANDLE_VALUE) return false;
    FindClose(h);
    return true;
  }

  bool isDirectory(const std::string& path) override {
    DWORD a = GetFileAttributesW(fileApiPath(path).c_str());
    return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) != 0;
  }

  OsError createDirectory(const std::string& path) override {
    return CreateDirectoryW(fileApiPath(path).c_str(), nullptr) ? kOk : lastError();
  }

  OsError removeDirectory(const std::string& path) override {
    return RemoveDirectoryW(fileApiPath(path).c_str()) ? kOk : lastError();
  }

  OsError listDirectory(const std::string& path, std::vector<std::string>* names) override {
    names->clear();
    std::wstring pattern = fileApiPath(path);
    if (!pattern.empty() && pattern.back() != L'\\' && pattern.back() != L'/' &&
        pattern.back() != L':') {
      pattern += L'\\';
    }
    pattern += L'*';
    WIN32_FIND_DATAW data;
    HANDLE h = FindFirstFileW(pattern.c_str(), &data);
    if (h == INVALID_HANDLE_VALUE) {
      OsError e = lastError();
      // No entry matched: an empty folder (a root has no "." and "..").
      if (e == ERROR_FILE_NOT_FOUND && isDirectory(path)) return kOk;
      return e;
    }
    do {
      std::string name = ansiName(data.cFileName);
      if (name != "." && name != "..") names->push_back(name);
    } while (FindNextFileW(h, &data));
    OsError e = GetLastError();
    FindClose(h);
    // Sorted by bytes, as the posix backend lists them (the system's order
    // depends on the file system).
    std::sort(names->begin(), names->end());
    return e == ERROR_NO_MORE_FILES ? kOk : e;
  }

  OsError getCurrentDirectory(std::string* out) override {
    out->clear();
    DWORD need = GetCurrentDirectoryA(0, nullptr);
    if (need == 0) return lastError();
    std::string buffer(need, '\0');
    DWORD got = GetCurrentDirectoryA(need, &buffer[0]);
    if (got == 0 || got >= need) return lastError();
    buffer.resize(got);
    *out = buffer;
    return kOk;
  }

  OsError setCurrentDirectory(const std::string& path) override {
    return SetCurrentDirectoryA(nativePath(path).c_str()) ? kOk : lastError();
  }

  OsError tempPath(std::string* out) override {
    out->clear();
    char buffer[MAX_PATH + 2];
    DWORD got = GetTempPathA(sizeof buffer, buffer);
    if (got == 0 || got >= sizeof buffer) return lastError();
    out->assign(buffer, got);
    return kOk;
  }

  OsError tempFileName(const std::string& folder, const std::string& prefix,
                       uint32_t unique, std::string* out) override {
    out->clear();
    std::string base = nativePath(folder);
    // The system's own search (unique 0) takes no longer folder; a name
    // formed for a non-zero value is handed to the file calls, which take
    // long paths.
    if (unique == 0 && base.size() > MAX_PATH - 14) return ERROR_BUFFER_OVERFLOW;
    if (!base.empty() && base.back() != '\\' && base.back() != '/') base += '\\';
    base += prefix.substr(0, 3);
    auto nameFor = [&base](uint32_t value) {
      char digits[8];
      std::snprintf(digits, sizeof digits, "%04X", value & 0xFFFFu);
      return base + digits + ".tmp";
    };
    if (unique != 0) {
      *out = nameFor(unique);  // the name alone; the folder is not looked at
      return kOk;
    }
    // Unique 0: from the tick count on, the first value whose name can be
    // created new; the file is left behind, empty, as the reservation.
    uint32_t value = GetTickCount() & 0xFFFFu;
    for (uint32_t tries = 0; tries < 0xFFFFu; ++tries, value = (value + 1) & 0xFFFFu) {
      if (value == 0) value = 1;
      std::string name = nameFor(value);
      HANDLE h = CreateFileA(name.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
      if (h != INVALID_HANDLE_VALUE) {
        CloseHandle(h);
        *out = name;
        return kOk;
      }
      DWORD e = GetLastError();
      if (e != ERROR_FILE_EXISTS && e != ERROR_ALREADY_EXISTS && e != ERROR_SHARING_VIOLATION) {
        return e == 0 ? kErrGenFailure : static_cast<OsError>(e);
      }
    }
    return ERROR_FILE_EXISTS;
  }

  bool isLocalPath(const std::string& path) override {
    std::string full = fullPath(path);
    if (full.size() < 2 || full[1] != ':') return false;  // UNC, device, ...
    char letter = full[0];
    if (!((letter >= 'A' && letter <= 'Z') || (letter >= 'a' && letter <= 'z'))) return false;
    char root[4] = {letter, ':', '\\', '\0'};
    switch (GetDriveTypeA(root)) {
      case DRIVE_REMOVABLE:
      case DRIVE_FIXED:
      case DRIVE_CDROM:
      case DRIVE_RAMDISK:
        return true;
      default:
        return false;
    }
  }

  std::string fullPath(const std::string& path) override {
    std::string native = nativePath(path);
    DWORD need = GetFullPathNameA(native.c_str(), 0, nullptr, nullptr);
    if (need == 0) return native;
    std::string buffer(need, '\0');
    DWORD got = GetFullPathNameA(native.c_str(), need, &buffer[0], nullptr);
    if (got == 0 || got >= need) return native;
    buffer.resize(got);
    return buffer;
  }

  bool getEnv(const std::string& name, std::string* value) override {
    value->clear();
    DWORD need = GetEnvironmentVariableA(name.c_str(), nullptr, 0);
    if (need <= 1) return false;  // absent, or empty (counts as absent)
    std::string buffer(need, '\0');
    DWORD got = GetEnvironmentVariableA(name.c_str(), &buffer[0], need);
    if (got == 0 || got >= need) return false;
    buffer.resize(got);
    *value = buffer;
    return true;
  }

  OsError setEnv(const std::string& name, const std::string& value) override {
    if (!SetEnvironmentVariableA(name.c_str(), value.c_str())) return lastError();
    // Keep the C run-time's copy (getenv) in step, as setenv does on POSIX.
    _putenv_s(name.c_str(), value.c_str());
    return kOk;
  }

  std::string commandLine() override {
    const char* line = GetCommandLineA();
    return line != nullptr ? line : "";
  }

  std::string executablePath() override {
    std::vector<char> buffer(MAX_PATH);
    for (;;) {
      DWORD got = GetModuleFileNameA(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
      if (got == 0) return std::string();
      if (got < buffer.size()) return std::string(buffer.data(), got);
      buffer.resize(buffer.size() * 2);
    }
  }

  uint32_t tickCount() override { return GetTickCount(); }

  int64_t unixTime() override {
    FILETIME ft;
    GetSystemTimeAsFileTime(&ft);
    uint64_t t = (static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
    // 100 ns units since 1601-01-01; 11644473600 s lie between 1601 and 1970.
    return static_cast<int64_t>(t / 10000000u) - 11644473600LL;
  }

  LocalTime localTime() override {
    SYSTEMTIME st;
    GetLocalTime(&st);
    static const int kDaysBefore[12] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
    int year = st.wYear;
    bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    LocalTime t;
    t.year = year;
    t.month = st.wMonth;
    t.day = st.wDay;
    t.hour = st.wHour;
    t.minute = st.wMinute;
    t.second = st.wSecond;
    t.weekday = st.wDayOfWeek;
    t.yearDay = kDaysBefore[(st.wMonth - 1) % 12] + st.wDay - 1 + (leap && st.wMonth > 2 ? 1 : 0);
    return t;
  }

  void sleepMs(uint32_t ms) override { Sleep(ms); }

  uint64_t monotonicMicros() override {
    static const uint64_t frequency = [] {
      LARGE_INTEGER f;
      QueryPerformanceFrequency(&f);
      return static_cast<uint64_t>(f.QuadPart);
    }();
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    const uint64_t t = static_cast<uint64_t>(now.QuadPart);
    return t / frequency * 1000000u + t % frequency * 1000000u / frequency;
  }

  // Sleep takes whole milliseconds (and often rounds them up to the timer
  // tick); a shorter wait gives up the CPU until its time has passed.
  void sleepMicros(uint32_t us) override {
    if (us >= 1000) {
      Sleep(us / 1000);
      return;
    }
    const uint64_t until = monotonicMicros() + us;
    do {
      if (!SwitchToThread()) Sleep(0);
    } while (monotonicMicros() < until);
  }
  uint32_t threadId() override { return GetCurrentThreadId(); }
  uint32_t processId() override { return GetCurrentProcessId(); }

  std::string computerName() override {
    char name[MAX_COMPUTERNAME_LENGTH + 1];
    DWORD size = sizeof name;
    if (!GetComputerNameA(name, &size)) return std::string();
    return std::string(name, size);
  }

  std::string userName() override {
    char name[257];  // UNLEN + 1
    DWORD size = sizeof name;
    if (!GetUserNameA(name, &size) || size == 0) return std::string();
    return std::string(name, size - 1);  // size counts the zero byte
  }

  [[noreturn]] void exitProcess(uint32_t code) override {
    std::fflush(nullptr);
    ExitProcess(code);
  }

  OsError startProcess(const std::vector<std::string>& args,
                       const std::vector<std::string>& extraEnv,
                       std::unique_ptr<Process>* out) override {
    out->reset();
    if (args.empty()) return kErrInvalidParameter;
    std::string line;
    for (size_t i = 0; i < args.size(); ++i) {
      if (i > 0) line.push_back(' ');
      appendQuoted(i == 0 ? nativePath(args[0]) : args[i], &line);
    }
    std::string block = environmentBlock(extraEnv);
    STARTUPINFOA si;
    ZeroMemory(&si, sizeof si);
    si.cb = sizeof si;
    // The child writes to the same standard streams as this process.
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    si.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
    si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION pi;
    ZeroMemory(&pi, sizeof pi);
    std::fflush(nullptr);
    // ERROR_INTERNAL_ERROR: the new process ended while it was being set
    // up, before any of its own code ran. Wine gives it now and then on a
    // loaded machine (the new process could not map its shared user data
    // page: "c0000018", an address already taken); the start is tried
    // again, twice at most, as nothing has happened yet.
    for (int attempt = 0;; ++attempt) {
      if (CreateProcessA(nullptr, &line[0], nullptr, nullptr, TRUE, 0, &block[0], nullptr, &si,
                         &pi)) {
        break;
      }
      const OsError e = lastError();
      if (e != ERROR_INTERNAL_ERROR || attempt == 2) return e;
      Sleep(50);
    }
    CloseHandle(pi.hThread);
    out->reset(new Win32Process(pi.hProcess, pi.dwProcessId));
    return kOk;
  }

  std::string errorText(OsError code) override { return formatMessage(code); }

  unsigned ansiCodePage() override { return GetACP(); }

  bool toUtf16(unsigned codePage, const char* bytes, size_t length,
               std::u16string* out) override {
    out->clear();
    if (codePage == 0) codePage = GetACP();
    if (isUtf16(codePage)) {
      decodeUtf16(bytes, length, codePage == 1201, out);
      return true;
    }
    if (length == 0) return IsValidCodePage(codePage) != 0;
    if (length > 0x7FFFFFFF) return false;
    int n = MultiByteToWideChar(codePage, 0, bytes, static_cast<int>(length), nullptr, 0);
    // Bytes that stand for no character at all (UTF-7's "+AG") give 0 as
    // a failure does: the answer is then no characters.
    if (n <= 0) return IsValidCodePage(codePage) != 0;
    std::wstring wide(static_cast<size_t>(n), L'\0');
    n = MultiByteToWideChar(codePage, 0, bytes, static_cast<int>(length), &wide[0], n);
    if (n <= 0) return false;
    out->assign(wide.begin(), wide.begin() + n);
    return true;
  }

  bool fromUtf16(unsigned codePage, const char16_t* units, size_t length, std::string* out,
                 bool* usedDefault) override {
    out->clear();
    if (usedDefault != nullptr) *usedDefault = false;
    if (codePage == 0) codePage = GetACP();
    if (isUtf16(codePage)) {
      encodeUtf16(units, length, codePage == 1201, out);
      return true;
    }
    if (length == 0) return IsValidCodePage(codePage) != 0;
    if (length > 0x7FFFFFFF) return false;
    const auto* wide = reinterpret_cast<const wchar_t*>(units);
    int len = static_cast<int>(length);
    BOOL used = FALSE;
    BOOL* usedPtr = noDefaultCharAnswer(codePage) ? nullptr : &used;
    int n = WideCharToMultiByte(codePage, 0, wide, len, nullptr, 0, nullptr, usedPtr);
    if (n <= 0 && usedPtr != nullptr && GetLastError() == ERROR_INVALID_PARAMETER) {
      usedPtr = nullptr;  // a code page that gives no such answer
      n = WideCharToMultiByte(codePage, 0, wide, len, nullptr, 0, nullptr, nullptr);
    }
    if (n <= 0) return false;
    out->assign(static_cast<size_t>(n), '\0');
    n = WideCharToMultiByte(codePage, 0, wide, len, &(*out)[0], n, nullptr, usedPtr);
    if (n <= 0) {
      out->clear();
      return false;
    }
    out->resize(static_cast<size_t>(n));
    if (usedDefault != nullptr) *usedDefault = usedPtr != nullptr && used;
    return true;
  }

  bool isLeadByte(uint8_t byte) override { return IsDBCSLeadByte(byte) != 0; }
};

Win32Env* realEnv() {
  static Win32Env* env = new Win32Env();  // never destroyed
  return env;
}

// ---------------------------------------------------------------------------
// The desktop: the real user-interface calls. The message log's variable and
// the texts' conversions are the real environment's, as the program sees
// them.

class Win32Desktop final : public Desktop {
 public:
  int messageBox(const std::string& text, const std::string& caption,
                 unsigned flags) override {
    Env* env = realEnv();
    std::string log;
    if (env->getEnv("TVN_MESSAGE_LOG", &log)) {
      appendMessageLog(env, log, text, caption, flags);
      return IDOK;
    }
    return MessageBoxA(nullptr, text.c_str(), caption.c_str(), flags);
  }

  bool initCommonControls() override {
    INITCOMMONCONTROLSEX icc;
    icc.dwSize = 8;  // sizeof(INITCOMMONCONTROLSEX)
    icc.dwICC = 0xFF;
    return InitCommonControlsEx(&icc) != FALSE;
  }

  bool initOle() override { return SUCCEEDED(OleInitialize(nullptr)); }
  void uninitOle() override { OleUninitialize(); }

  void beginWaitCursor() override {
    std::lock_guard<std::mutex> hold(cursorMutex_);
    if (waitDepth_++ == 0) savedCursor_ = SetCursor(LoadCursor(nullptr, IDC_WAIT));
  }

  void endWaitCursor() override {
    std::lock_guard<std::mutex> hold(cursorMutex_);
    if (waitDepth_ == 0) return;
    if (--waitDepth_ == 0) SetCursor(savedCursor_);
  }

  void notifyAssociationsChanged() override {
    SHChangeNotify(SHCNE_ASSOCCHANGED, SHCNF_IDLIST, nullptr, nullptr);
  }

 private:
  std::mutex cursorMutex_;
  int waitDepth_ = 0;
  HCURSOR savedCursor_ = nullptr;
};

std::atomic<Env*> g_installedEnv{nullptr};
std::atomic<Desktop*> g_installedDesktop{nullptr};

}  // namespace
}  // namespace win32

Env* Env::Default() {
  Env* real = win32::realEnv();
  Env* installed = win32::g_installedEnv.load();
  return installed != nullptr ? installed : real;
}

void Env::installDefault(Env* env) { win32::g_installedEnv.store(env); }

Desktop* Desktop::Default() {
  static win32::Win32Desktop* real = new win32::Win32Desktop();  // never destroyed
  Desktop* installed = win32::g_installedDesktop.load();
  return installed != nullptr ? installed : real;
}

void Desktop::installDefault(Desktop* desktop) { win32::g_installedDesktop.store(desktop); }

std::string systemErrorWords(OsError code) {
  std::string text = win32::formatMessage(code);
  if (!text.empty() && text.back() == '.') text.pop_back();
  return "system error " + std::to_string(code) + ": " + text;
}

}  // namespace platform
}  // namespace tvn

namespace tvn {
namespace platform {

bool standardErrorIsTerminal() {
  DWORD mode = 0;
  return GetConsoleMode(GetStdHandle(STD_ERROR_HANDLE), &mode) != 0;
}

void returnLargeBlocksWhenFreed() {}

}  // namespace platform
}  // namespace tvn
