/*
 * Keeps a file system in two containers: `files` maps a path to shared bytes, `folders` holds the
 * paths that count as directories. openFile hands out a MemFile with the same shared pointer as
 * the map, so an open handle keeps its bytes even after the path is deleted or replaced. Calls
 * that add a file need its parent in `folders`, and the order of their checks decides which error
 * is reported.
 */
#include "tests/support/mem_env_test_util.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <utility>

namespace tvn {
namespace support {

namespace pf = platform;

namespace {

class MemFile : public File {
 public:
  explicit MemFile(std::shared_ptr<std::string> data) : data_(std::move(data)) {}
  OsError readAt(uint64_t pos, void* buf, uint32_t len, uint32_t* done) override {
    if (closed_) return pf::kErrInvalidHandle;
    *done = 0;
    // Reading at or past the end succeeds with *done = 0, so callers see the end by the count, not
    // by an error.
    if (pos >= data_->size()) return 0;
    size_t n = std::min<size_t>(len, data_->size() - pos);
    std::memcpy(buf, data_->data() + pos, n);
    *done = static_cast<uint32_t>(n);
    return 0;
  }
  OsError writeAt(uint64_t pos, const void* buf, uint32_t len, uint32_t* done) override {
    if (closed_) return pf::kErrInvalidHandle;
    // A write past the end fills the gap with zero bytes: 2 bytes at 5 in a 3-byte file give size
    // 7, with bytes 3 and 4 zero.
    if (data_->size() < pos + len) data_->resize(pos + len);
    std::memcpy(&(*data_)[pos], buf, len);
    *done = len;
    return 0;
  }
  OsError size(uint64_t* out) override {
    *out = data_->size();
    return 0;
  }
  OsError flush() override { return 0; }
  OsError truncate(uint64_t n) override {
    data_->resize(n);
    return 0;
  }
  OsError lock(uint64_t, uint64_t, pf::LockKind, pf::LockWait) override { return 0; }
  OsError unlock(uint64_t, uint64_t) override { return 0; }
  OsError close() override {
    closed_ = true;
    return 0;
  }
  int64_t handleNumber() const override { return 1; }

 private:
  std::shared_ptr<std::string> data_;
  bool closed_ = false;
};

}  // namespace

// Stored without a trailing backslash, the form parentOf() returns; with one, opening a new file
// in it would fail.
MemEnv::MemEnv(Env* target) : EnvWrapper(target) { folders.insert("T:\\tmp"); }

std::string MemEnv::parentOf(const std::string& path) {
  size_t cut = path.find_last_of('\\');
  return cut == std::string::npos ? std::string() : path.substr(0, cut);
}

std::string MemEnv::content(const std::string& path) const {
  auto it = files.find(path);
  return it == files.end() ? std::string("<missing>") : *it->second;
}

std::vector<std::string> MemEnv::filesIn(const std::string& folder) const {
  std::vector<std::string> out;
  for (const auto& f : files) {
    if (parentOf(f.first) == folder) out.push_back(f.first.substr(folder.size() + 1));
  }
  return out;
}

OsError MemEnv::openFile(const std::string& path, unsigned, unsigned, Disposition disposition,
                         std::unique_ptr<File>* out) {
  if (folders.count(path)) return pf::kErrAccessDenied;
  auto it = files.find(path);
  using D = Disposition;
  if (it == files.end()) {
    if (disposition == D::kOpenExisting) return pf::kErrFileNotFound;
    if (!folders.count(parentOf(path))) return pf::kErrPathNotFound;
    it = files.emplace(path, std::make_shared<std::string>()).first;
  } else if (disposition == D::kCreateNew) {
    return pf::kErrFileExists;
  } else if (disposition == D::kCreateAlways) {
    // Emptied in place rather than given a new string, so handles already open on the file see it
    // empty too.
    it->second->clear();
  }
  out->reset(new MemFile(it->second));
  return 0;
}

OsError MemEnv::deleteFile(const std::string& path) {
  return files.erase(path) ? pf::kOk : pf::kErrFileNotFound;
}

OsError MemEnv::copyFile(const std::string& from, const std::string& to, bool failIfExists) {
  if (!has(from)) return pf::kErrFileNotFound;
  if (failCopy) return pf::kErrDiskFull;
  if (failIfExists && has(to)) return pf::kErrFileExists;
  if (!folders.count(parentOf(to))) return pf::kErrPathNotFound;
  // A new string, so later writes to one file don't reach the other; handles open on the old
  // target keep the old bytes.
  files[to] = std::make_shared<std::string>(*files[from]);
  return 0;
}

OsError MemEnv::renameFile(const std::string& from, const std::string& to) {
  // The source is tested first so that a missing one is reported by replaceFile as not found, even
  // when the target exists.
  if (has(from) && pathExists(to)) return pf::kErrAlreadyExists;
  return replaceFile(from, to);
}

OsError MemEnv::replaceFile(const std::string& from, const std::string& to) {
  auto it = files.find(from);
  if (it == files.end()) return pf::kErrFileNotFound;
  if (folders.count(to)) return pf::kErrAccessDenied;
  if (!folders.count(parentOf(to))) return pf::kErrPathNotFound;
  // Held here because erase() destroys the map's pointer and invalidates `it`. Moving the pointer,
  // not the bytes, lets open handles follow the file to its new name.
  std::shared_ptr<std::string> data = it->second;
  files.erase(it);
  files[to] = data;
  return 0;
}

bool MemEnv::pathExists(const std::string& p) { return has(p) || folders.count(p); }

bool MemEnv::isDirectory(const std::string& p) { return folders.count(p) != 0; }

OsError MemEnv::createDirectory(const std::string& p) {
  if (folderAppearsOnCreate) {  // another program made it a moment ago
    folders.insert(p);
    return pf::kErrAlreadyExists;
  }
  if (failCreateDirectory) return pf::kErrAccessDenied;
  if (pathExists(p)) return pf::kErrAlreadyExists;
  if (!folders.count(parentOf(p))) return pf::kErrPathNotFound;
  folders.insert(p);
  return 0;
}

OsError MemEnv::listDirectory(const std::string& p, std::vector<std::string>* names) {
  ++listings;
  names->clear();
  std::string folder = p;
  while (!folder.empty() && folder.back() == '\\') folder.pop_back();
  if (!folders.count(folder)) return pf::kErrPathNotFound;
  *names = filesIn(folder);
  // Parents are compared whole, so just direct children are listed: T:\tmp\a\b has the parent
  // T:\tmp\a and stays out of a listing of T:\tmp.
  for (const std::string& f : folders) {
    if (parentOf(f) == folder) names->push_back(f.substr(folder.size() + 1));
  }
  return 0;
}

OsError MemEnv::tempPath(std::string* out) {
  *out = tempFolder;
  return 0;
}

OsError MemEnv::tempFileName(const std::string& folder, const std::string& prefix,
                             uint32_t unique, std::string* out) {
  if (unique == 0) return pf::kErrInvalidParameter;
  char hex[8];
  // Keeps the low 16 bits as four hex digits: 0x12345 gives 2345, the same name part as 0x2345.
  std::snprintf(hex, sizeof hex, "%04X", unique & 0xFFFFu);
  std::string f = folder;
  if (f.empty() || f.back() != '\\') f += '\\';
  *out = f + prefix.substr(0, 3) + hex + ".tmp";
  return 0;
}

}  // namespace support
}  // namespace tvn
