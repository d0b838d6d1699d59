// Files and folders in memory behind the platform Env, for tests.
//
// Paths are compared exactly, as built by the code under test; the parent of
// a path is everything before its last backslash. The temporary folder
// "T:\tmp" exists from the start. Handles share the file's bytes: a write
// through one is seen through every other at once; locks always succeed and
// flushes do nothing (a FaultEnv on top adds what a disk does wrong).
//
// Besides the files, it answers the tick count, the local time and the
// executable's path with set values. Every other call goes to `target`,
// which may be null when the code under test makes no such call.

#ifndef TVN_TESTS_SUPPORT_MEM_ENV_TEST_UTIL_H_
#define TVN_TESTS_SUPPORT_MEM_ENV_TEST_UTIL_H_

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "tests/support/wrappers_test_util.h"

namespace tvn {
namespace support {

class MemEnv : public EnvWrapper {
 public:
  explicit MemEnv(Env* target = nullptr);

  std::map<std::string, std::shared_ptr<std::string>> files;
  std::set<std::string> folders;
  std::string tempFolder = "T:\\tmp\\";  // what tempPath answers
  uint32_t tick = 0x1A2B;
  LocalTime time{2026, 12, 18, 0, 0, 0, 0, 0};
  std::string executable = "C:\\KVD\\TVNImport.exe";
  // Faults: copyFile fails with 112 (disk full); createDirectory with 5; or
  // the folder appears on createDirectory as made by another program a
  // moment ago (the call answers 183, already exists).
  bool failCopy = false;
  bool failCreateDirectory = false;
  bool folderAppearsOnCreate = false;

  static std::string parentOf(const std::string& path);
  bool has(const std::string& path) const { return files.count(path) != 0; }
  // A file's content; "<missing>" when there is no such file.
  std::string content(const std::string& path) const;
  // The names of the files directly in `folder`.
  std::vector<std::string> filesIn(const std::string& folder) const;

  OsError openFile(const std::string& path, unsigned access, unsigned share,
                   Disposition disposition, std::unique_ptr<File>* out) override;
  OsError deleteFile(const std::string& path) override;
  OsError copyFile(const std::string& from, const std::string& to, bool failIfExists) override;
  OsError renameFile(const std::string& from, const std::string& to) override;
  OsError replaceFile(const std::string& from, const std::string& to) override;
  bool pathExists(const std::string& p) override;
  bool isDirectory(const std::string& p) override;
  OsError createDirectory(const std::string& p) override;
  // The files and folders directly in `p` (a trailing backslash is
  // ignored); 3 when there is no such folder. Counted in `listings`.
  OsError listDirectory(const std::string& p, std::vector<std::string>* names) override;
  int listings = 0;
  OsError tempPath(std::string* out) override;
  // Names only (as GetTempFileNameA with a non-zero unique); unique 0 is
  // refused with 87.
  OsError tempFileName(const std::string& folder, const std::string& prefix, uint32_t unique,
                       std::string* out) override;
  uint32_t tickCount() override { return tick; }
  LocalTime localTime() override { return time; }
  std::string executablePath() override { return executable; }
};

}  // namespace support
}  // namespace tvn

#endif  // TVN_TESTS_SUPPORT_MEM_ENV_TEST_UTIL_H_
