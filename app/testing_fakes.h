// Small in-memory stand-ins for the operating system, for the application
// shell's unit tests: an environment that records message boxes and a
// registry held in a map.

#ifndef TVN_APP_TESTING_FAKES_H_
#define TVN_APP_TESTING_FAKES_H_

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace tvn {
namespace app {
namespace testing {

// Lets the shell's code run without touching the machine, and keeps what it did for a test to
// inspect. RecordingEnv answers from public fields that a test sets beforehand and appends each
// message box, deletion and event to lists. MapRegistry keeps keys under case-folded paths and
// hands out numbered handles that map back to those paths. Its calls first resolve a handle to a
// path, then look the path up. Failures are returned as Win32 error numbers, and put() and dump()
// let a test fill and read the store without handles.
struct Message {
  std::string text;
  std::string caption;
  unsigned flags;
  bool operator==(const Message& o) const {
    return text == o.text && caption == o.caption && flags == o.flags;
  }
};

// Only the calls the shell makes are answered; the rest would forward to a
// null target and must not be reached.
class RecordingEnv : public platform::EnvWrapper {
 public:
  RecordingEnv() : EnvWrapper(nullptr) {}

  std::map<std::string, std::string> variables;
  std::vector<Message> messages;
  std::string currentDirectory = "C:\\START";
  std::set<std::string> enterableFolders;  // exact names setCurrentDirectory accepts
  // Paths in the order of the calls; no file is touched.
  std::vector<std::string> deleted;
  // Common controls, OLE and message boxes are entered here too. One shared list lets a test check
  // order across kinds, for example that "wait-" comes before a "message:" entry.
  std::vector<std::string> events;  // wait cursor and shell notification
  std::string executable = "C:\\KVD\\TVNImport.exe";
  std::string line = "\"C:\\KVD\\TVNImport.exe\"";
  bool oleWorks = true;

  std::string commandLine() override { return line; }
  bool initCommonControls() override {
    events.push_back("controls");
    return true;
  }
  bool initOle() override {
    // Recorded before the outcome is known, so a failed start with oleWorks false also leaves
    // "ole+".
    events.push_back("ole+");
    return oleWorks;
  }
  void uninitOle() override { events.push_back("ole-"); }

  bool getEnv(const std::string& name, std::string* value) override {
    auto it = variables.find(name);
    // A variable set to an empty string counts as not set, and *value is then left alone.
    if (it == variables.end() || it->second.empty()) return false;
    *value = it->second;
    return true;
  }
  std::string executablePath() override { return executable; }
  int messageBox(const std::string& text, const std::string& caption,
                 unsigned flags) override {
    // Kept twice: in full here, and as text alone in events, where its place among the other calls
    // shows.
    messages.push_back({text, caption, flags});
    events.push_back("message:" + text);
    return 1;
  }
  platform::OsError setCurrentDirectory(const std::string& path) override {
    // The comparison is exact, including letter case, and a refused folder leaves currentDirectory
    // as it was.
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
    return platform::kOk;
  }
  void beginWaitCursor() override { events.push_back("wait+"); }
  void endWaitCursor() override { events.push_back("wait-"); }
  void notifyAssociationsChanged() override { events.push_back("assoc"); }

  std::vector<std::string> texts() const {
    std::vector<std::string> out;
    for (const Message& m : messages) out.push_back(m.text);
    return out;
  }
};

// A registry in memory. Roots are "HKCR", "HKCU", "HKLM"; names compare
// without regard to ASCII letter case and keep the case first written.
// Writes below a root listed in readOnlyRoots fail with 5.
class MapRegistry : public platform::Registry {
 public:
  // Root names as resolve() spells them, such as "HKLM"; this comparison does not fold case.
  std::set<std::string> readOnlyRoots;
  bool currentUserFails = false;

  long openKey(platform::RegKey parent, const std::string& subKey, bool write,
               platform::RegKey* out) override {
    std::string path;
    if (!resolve(parent, &path)) return 6;
    path = join(path, subKey);
    // Existence is checked before write access, so a missing key below a read-only root gives 2,
    // not 5. An empty subKey opens the parent again under a new handle.
    if (keys_.count(fold(path)) == 0) return 2;
    if (write && isReadOnly(path)) return 5;
    *out = handle(path);
    return 0;
  }
  long createKey(platform::RegKey parent, const std::string& subKey,
                 platform::RegKey* out) override {
    std::string path;
    if (!resolve(parent, &path)) return 6;
    // Refused even when the key already exists, because creating always asks for write access.
    if (isReadOnly(path)) return 5;
    size_t start = 0;
    // Creates every level on the way: "A\B" below HKLM adds HKLM\A and then HKLM\A\B. Empty parts
    // are skipped, so an empty subKey just yields a handle to the parent.
    while (start <= subKey.size()) {
      size_t end = subKey.find('\\', start);
      if (end == std::string::npos) end = subKey.size();
      std::string part = subKey.substr(start, end - start);
      if (!part.empty()) {
        path = join(path, part);
        // emplace leaves an existing key alone, with its values and its first spelling.
        keys_.emplace(fold(path), Key{path, {}});
      }
      start = end + 1;
    }
    *out = handle(path);
    return 0;
  }
  long queryString(platform::RegKey key, const std::string& name,
                   uint32_t bufferSize, std::string* out) override {
    std::string path;
    if (!resolve(key, &path)) return 6;
    auto k = keys_.find(fold(path));
    if (k == keys_.end()) return 2;
    auto v = k->second.values.find(fold(name));
    if (v == k->second.values.end()) return 2;
    // The buffer must also hold the terminating null: "abc" needs a size of 4, and with 3 the call
    // gives 234 and leaves *out unchanged.
    if (v->second.second.size() + 1 > bufferSize) return 234;
    *out = v->second.second;
    return 0;
  }
  long setString(platform::RegKey key, const std::string& name,
                 const std::string& value) override {
    std::string path;
    if (!resolve(key, &path)) return 6;
    if (isReadOnly(path)) return 5;
    auto k = keys_.find(fold(path));
    if (k == keys_.end()) return 6;
    auto& slot = k->second.values[fold(name)];
    // Later writes change the value but keep the first spelling of the name. The unnamed value
    // keeps an empty name, which dump() shows as "(default)".
    if (slot.first.empty()) slot.first = name;
    slot.second = value;
    return 0;
  }
  long closeKey(platform::RegKey key) override {
    // Only handles given out by handle() are in open_, so closing a predefined root or closing a
    // handle twice gives 6.
    if (open_.erase(key) == 0) return 6;
    return 0;
  }
  // Gives out a counted handle that must be closed, unlike the predefined kHKeyCurrentUser.
  long openCurrentUser(platform::RegKey* out) override {
    if (currentUserFails) return 5;
    *out = handle("HKCU");
    return 0;
  }

  // Test set-up: writes a value, creating its key, even below a read-only
  // root.
  void put(const std::string& keyPath, const std::string& name,
           const std::string& value) {
    std::string path;
    size_t start = 0;
    while (start <= keyPath.size()) {
      size_t end = keyPath.find('\\', start);
      if (end == std::string::npos) end = keyPath.size();
      path = path.empty() ? keyPath.substr(0, end)
                          : join(path, keyPath.substr(start, end - start));
      keys_.emplace(fold(path), Key{path, {}});
      start = end + 1;
    }
    // Goes to the maps directly, without isReadOnly(). Unlike setString(), it also replaces the
    // spelling of the value's name.
    auto& slot = keys_[fold(path)].values[fold(name)];
    slot.first = name;
    slot.second = value;
  }

  // The whole store, one line per key ("HKLM\A\B") and per value
  // ("HKLM\A\B|name=value", "(default)" for the unnamed value), sorted.
  std::vector<std::string> dump() const {
    std::vector<std::string> out;
    for (const auto& k : keys_) {
      // resolve() adds a root as soon as it is used, so listing roots would make the dump depend
      // on mere reads.
      if (k.second.path.find('\\') == std::string::npos) continue;  // roots
      out.push_back(k.second.path);
      for (const auto& v : k.second.values) {
        std::string name = v.second.first.empty() ? "(default)" : v.second.first;
        out.push_back(k.second.path + "|" + name + "=" + v.second.second);
      }
    }
    // The map is ordered by folded paths, while the lines carry the original spelling, so they
    // need a sort of their own.
    std::sort(out.begin(), out.end());
    return out;
  }
  // Zero after a test means that every handle given out was closed.
  size_t openHandles() const { return open_.size(); }

 private:
  // path is the spelling first written. values maps the folded name to a pair of the name as
  // written and its value.
  struct Key {
    std::string path;
    std::map<std::string, std::pair<std::string, std::string>> values;
  };

  static std::string fold(std::string s) {
    for (char& c : s) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return s;
  }
  static std::string join(const std::string& a, const std::string& b) {
    return b.empty() ? a : a + "\\" + b;
  }
  bool isReadOnly(const std::string& path) const {
    // For a bare root find() gives npos, and substr() then takes the whole path.
    return readOnlyRoots.count(path.substr(0, path.find('\\'))) != 0;
  }
  bool resolve(platform::RegKey key, std::string* path) {
    switch (key) {
      case platform::kHKeyClassesRoot: *path = "HKCR"; break;
      case platform::kHKeyCurrentUser: *path = "HKCU"; break;
      case platform::kHKeyLocalMachine: *path = "HKLM"; break;
      default: {
        auto it = open_.find(key);
        if (it == open_.end()) return false;
        *path = it->second;
      }
    }
    // Makes a predefined root exist on first use, even in an empty registry. For a handle from
    // open_ this changes nothing, as handle() already made sure of its key.
    keys_.emplace(fold(*path), Key{path->substr(0, path->find('\\')), {}});
    return true;
  }
  platform::RegKey handle(const std::string& path) {
    // Every call gives a new number, even for the same key, so each open needs its own closeKey().
    // Numbers are not reused, and a closed handle stays unknown.
    platform::RegKey h = next_++;
    // emplace returns the existing entry if there is one, so the handle carries the key's first
    // spelling whatever case the caller used.
    open_[h] = keys_.emplace(fold(path), Key{path, {}}).first->second.path;
    return h;
  }

  std::map<std::string, Key> keys_;
  std::map<platform::RegKey, std::string> open_;
  platform::RegKey next_ = 0x1000;
};

}  // namespace testing
}  // namespace app
}  // namespace tvn

#endif  // TVN_APP_TESTING_FAKES_H_
