// For the application shell's unit tests: RecordingEnv, an environment that
// answers the shell's calls in memory. The registry is support::MemoryRegistry; message
// boxes and the other desktop calls are recorded by
// support::RecordingDesktop (tests/support/).

#ifndef TVN_APP_APP_TEST_UTIL_H_
#define TVN_APP_APP_TEST_UTIL_H_

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "tests/support/fake_desktop_test_util.h"
#include "tests/support/wrappers_test_util.h"

namespace tvn {
namespace app {
namespace testing {

using Message = support::RecordingDesktop::Message;

// Only the calls the shell makes are answered; the rest would forward to a
// null target and must not be reached.
class RecordingEnv : public support::EnvWrapper {
 public:
  RecordingEnv() : EnvWrapper(nullptr) {}

  std::map<std::string, std::string> variables;
  std::string currentDirectory = "C:\\START";
  std::set<std::string> enterableFolders;  // exact names setCurrentDirectory accepts
  std::vector<std::string> deleted;
  std::set<std::string> existingFiles;  // what pathExists finds
  std::string executable = "C:\\KVD\\TVNImport.exe";
  std::string line = "\"C:\\KVD\\TVNImport.exe\"";

  std::string commandLine() override { return line; }

  bool getEnv(const std::string& name, std::string* value) override {
    auto it = variables.find(name);
    if (it == variables.end() || it->second.empty()) return false;
    *value = it->second;
    return true;
  }
  std::string executablePath() override { return executable; }
  platform::OsError setCurrentDirectory(const std::string& path) override {
    if (enterableFolders.count(path) == 0) return platform::kErrPathNotFound;
    currentDirectory = path;
    return platform::kOk;
  }
  platform::OsError getCurrentDirectory(std::string* out) override {
    *out = currentDirectory;
    return platform::kOk;
  }
  platform::OsError deleteFile(const std::string& path) override {
    deleted.push_back(path);
    existingFiles.erase(path);
    return platform::kOk;
  }
  bool pathExists(const std::string& path) override { return existingFiles.count(path) > 0; }
};

}  // namespace testing
}  // namespace app
}  // namespace tvn

#endif  // TVN_APP_APP_TEST_UTIL_H_
