// Test doubles for the import: an in-memory file system behind the platform
// Env, and an in-memory record store that keeps the unique keys of the
// TALVORN files that the import can collide with.

#ifndef TVN_IMPORT_IMPORT_TEST_UTIL_H_
#define TVN_IMPORT_IMPORT_TEST_UTIL_H_

#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "import/patient_sink.h"
#include "import/record_store.h"
#include "platform/platform.h"
#include "schema/record_layouts.h"

namespace tvn {
namespace import {
namespace testing {

using platform::OsError;

// Files and folders in memory. Paths are compared exactly, as built by the
// code under test; the parent of a path is everything before its last
// backslash.
class MemEnv : public platform::EnvWrapper {
 public:
  MemEnv() : EnvWrapper(nullptr) {
    folders.insert("T:\\tmp");
    folders.insert("D:\\db");
  }

  std::map<std::string, std::shared_ptr<std::string>> files;
  std::set<std::string> folders;
  uint32_t tick = 0x1A2B;
  bool failCopy = false;
  bool failCreateDirectory = false;
  bool folderAppearsOnCreate = false;
  struct Message {
    std::string text, caption;
    unsigned flags;
  };
  std::vector<Message> messages;
  int waitCursorDepth = 0;

  static std::string parentOf(const std::string& path) {
    size_t cut = path.find_last_of('\\');
    return cut == std::string::npos ? std::string() : path.substr(0, cut);
  }
  bool has(const std::string& path) const { return files.count(path) != 0; }
  std::string content(const std::string& path) const {
    auto it = files.find(path);
    return it == files.end() ? std::string("<missing>") : *it->second;
  }
  std::vector<std::string> filesIn(const std::string& folder) const {
    std::vector<std::string> out;
    for (const auto& f : files) {
      if (parentOf(f.first) == folder) out.push_back(f.first.substr(folder.size() + 1));
    }
    return out;
  }

  class MemFile : public platform::File {
   public:
    explicit MemFile(std::shared_ptr<std::string> data) : data_(std::move(data)) {}
    OsError readAt(uint64_t pos, void* buf, uint32_t len, uint32_t* done) override {
      if (closed_) return platform::kErrInvalidHandle;
      *done = 0;
      if (pos >= data_->size()) return 0;
      size_t n = std::min<size_t>(len, data_->size() - pos);
      std::memcpy(buf, data_->data() + pos, n);
      *done = static_cast<uint32_t>(n);
      return 0;
    }
    OsError writeAt(uint64_t pos, const void* buf, uint32_t len, uint32_t* done) override {
      if (closed_) return platform::kErrInvalidHandle;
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
    OsError lock(uint64_t, uint64_t, platform::LockKind, platform::LockWait) override { return 0; }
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

  OsError openFile(const std::string& path, unsigned, unsigned,
                   platform::Disposition disposition,
                   std::unique_ptr<platform::File>* out) override {
    if (folders.count(path)) return platform::kErrAccessDenied;
    auto it = files.find(path);
    using D = platform::Disposition;
    if (it == files.end()) {
      if (disposition == D::kOpenExisting) return platform::kErrFileNotFound;
      if (!folders.count(parentOf(path))) return platform::kErrPathNotFound;
      it = files.emplace(path, std::make_shared<std::string>()).first;
    } else if (disposition == D::kCreateNew) {
      return platform::kErrFileExists;
    } else if (disposition == D::kCreateAlways) {
      it->second->clear();
    }
    out->reset(new MemFile(it->second));
    return 0;
  }
  OsError deleteFile(const std::string& path) override {
    return files.erase(path) ? platform::kOk : platform::kErrFileNotFound;
  }
  OsError copyFile(const std::string& from, const std::string& to, bool failIfExists) override {
    if (!has(from)) return platform::kErrFileNotFound;
    if (failCopy) return platform::kErrDiskFull;
    if (failIfExists && has(to)) return platform::kErrFileExists;
    if (!folders.count(parentOf(to))) return platform::kErrPathNotFound;
    files[to] = std::make_shared<std::string>(*files[from]);
    return 0;
  }
  bool pathExists(const std::string& p) override { return has(p) || folders.count(p); }
  bool isDirectory(const std::string& p) override { return folders.count(p) != 0; }
  OsError createDirectory(const std::string& p) override {
    if (folderAppearsOnCreate) {  // another program made it a moment ago
      folders.insert(p);
      return platform::kErrAlreadyExists;
    }
    if (failCreateDirectory) return platform::kErrAccessDenied;
    if (pathExists(p)) return platform::kErrAlreadyExists;
    if (!folders.count(parentOf(p))) return platform::kErrPathNotFound;
    folders.insert(p);
    return 0;
  }
  OsError tempPath(std::string* out) override {
    *out = "T:\\tmp\\";
    return 0;
  }
  OsError tempFileName(const std::string& folder, const std::string& prefix, uint32_t unique,
                       std::string* out) override {
    if (unique == 0) return platform::kErrInvalidParameter;  // not used by the import
    char hex[8];
    std::snprintf(hex, sizeof hex, "%04X", unique & 0xFFFFu);
    std::string f = folder;
    if (f.empty() || f.back() != '\\') f += '\\';
    *out = f + prefix.substr(0, 3) + hex + ".tmp";
    return 0;
  }
  uint32_t tickCount() override { return tick; }
  platform::LocalTime localTime() override {
    platform::LocalTime t{};
    t.year = 2026;
    t.month = 12;
    t.day = 18;
    return t;
  }
  std::string executablePath() override { return "C:\\KVD\\TVNImport.exe"; }
  int messageBox(const std::string& text, const std::string& caption, unsigned flags) override {
    messages.push_back(Message{text, caption, flags});
    return 1;
  }
  void beginWaitCursor() override { ++waitCursorDepth; }
  void endWaitCursor() override { --waitCursorDepth; }
};

// The five file sets in memory, with the unique keys the import can hit:
// PatientIDKey, PatientCaseKey, ConditionIDKey, and the EDocument serial.
class MemStore : public RecordStore {
 public:
  explicit MemStore(const ImportDatabase& db) : db_(db) {}

  std::map<int16_t, std::vector<std::vector<uint8_t>>> records;
  // Called before every add; a non-zero result is returned instead.
  std::function<isam::ErrorNumber(int16_t file, const uint8_t* record)> beforeAdd;
  int lastKeyCalls = 0;
  uint32_t serial = 0;

  const std::vector<std::vector<uint8_t>>& of(int16_t file) { return records[file]; }

  isam::ErrorNumber lastKey(int16_t keyNumber, void* out) override {
    ++lastKeyCalls;
    if (keyNumber != db_.patientIdKey) return 80;
    const std::vector<uint8_t>* best = nullptr;
    for (const auto& r : records[db_.patientFile]) {
      if (best == nullptr || number(r.data(), 4) > number(best->data(), 4)) best = &r;
    }
    if (best == nullptr) return 101;
    std::memcpy(out, best->data(), best->size());
    return 0;
  }

  isam::ErrorNumber addRecord(int16_t file, void* record) override {
    uint8_t* rec = static_cast<uint8_t*>(record);
    if (beforeAdd) {
      isam::ErrorNumber e = beforeAdd(file, rec);
      if (e != 0) return e;
    }
    size_t length = 0;
    if (file == db_.patientFile) length = schema::kPatientLength;
    if (file == db_.caseFile) length = schema::kPatientCaseLength;
    if (file == db_.conditionFile) length = schema::kConditionLength;
    if (file == db_.alertFile) length = schema::kAlertLength;
    if (file == db_.edocumentFile) length = schema::kEDocumentLength;
    if (length == 0) return 22;
    for (const auto& r : records[file]) {
      bool dup = (file == db_.patientFile && number(r.data(), 4) == number(rec, 4)) ||
                 (file == db_.caseFile && std::memcmp(r.data() + 4, rec + 4, 4) == 0 &&
                  std::memcmp(r.data() + 184, rec + 184, 2) == 0) ||
                 (file == db_.conditionFile && std::memcmp(r.data() + 4, rec + 4, 4) == 0 &&
                  std::memcmp(r.data() + 104, rec + 104, 4) == 0);
      if (dup) return kDuplicateKey;
    }
    if (file == db_.edocumentFile) {
      ++serial;
      for (int i = 0; i < 4; ++i) rec[4 + i] = static_cast<uint8_t>(serial >> (8 * i));
    }
    records[file].emplace_back(rec, rec + length);
    return 0;
  }

  // Adds a Patient record with number n directly (another program).
  void addPatient(int32_t n) {
    std::vector<uint8_t> r(schema::kPatientLength, 0);
    schema::setNumber(r.data(), schema::patient::kNumber, n);
    schema::setText(r.data(), schema::patient::kLastName, "Existing");
    records[db_.patientFile].push_back(r);
  }

  static int32_t number(const uint8_t* r, int offset) {
    return static_cast<int32_t>(static_cast<uint32_t>(r[offset]) |
                                static_cast<uint32_t>(r[offset + 1]) << 8 |
                                static_cast<uint32_t>(r[offset + 2]) << 16 |
                                static_cast<uint32_t>(r[offset + 3]) << 24);
  }

 private:
  ImportDatabase db_;
};

// The file numbers the engine assigns to the five TALVORN sets.
inline ImportDatabase testDatabase() {
  ImportDatabase db;
  db.patientFile = 0;
  db.patientIdKey = 1;
  db.caseFile = 12;
  db.conditionFile = 15;
  db.alertFile = 17;
  db.edocumentFile = 24;
  db.edocumentsFolder = "D:\\db\\EDocuments\\";
  return db;
}

}  // namespace testing
}  // namespace import
}  // namespace tvn

#endif  // TVN_IMPORT_IMPORT_TEST_UTIL_H_
