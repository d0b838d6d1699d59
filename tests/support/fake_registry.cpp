/*
 * Keeps hives in memory behind the HiveStore interface, so that HiveRegistry supplies the key and
 * value logic while the Store here only reads or changes whole hives. The overridden handle calls
 * go to HiveRegistry first and then note which handles are open. Set-up calls (loadHive, put,
 * clear) write to the Store's map directly and so ignore denied writes. One mutex guards the hives
 * and denials, another the handle set, and no method here holds both.
 */
#include "tests/support/fake_registry_test_util.h"

#include <algorithm>
#include <map>

namespace tvn {
namespace support {

using platform::RegHive;
using platform::RegKey;

namespace {

constexpr const char* kMachine = "HKEY_LOCAL_MACHINE";
constexpr const char* kUser = "HKEY_CURRENT_USER";

// A quoted REGEDIT4 string starting at text[*pos] (the quote), with the
// escapes that RegHive writes: \\ \" \n \r.
bool unquote(const std::string& text, size_t* pos, std::string* out) {
  // On success *pos ends just past the closing quote: for "a"="b" it goes from 0 to 3, the equals
  // sign.
  out->clear();
  for (size_t i = *pos + 1; i < text.size(); ++i) {
    char c = text[i];
    if (c == '"') {
      *pos = i + 1;
      return true;
    }
    // A backslash that is the last character has nothing to escape and is kept as it stands.
    if (c == '\\' && i + 1 < text.size()) {
      char e = text[++i];
      *out += e == 'n' ? '\n' : e == 'r' ? '\r' : e;
    } else {
      *out += c;
    }
  }
  // No closing quote: *pos is unchanged and *out holds what was read so far.
  return false;
}

// The short name of a hive's root as the entries write it.
std::string shortRoot(const std::string& hive) { return hive == kMachine ? "HKLM" : "HKCU"; }

}  // namespace

class MemoryRegistry::Store final : public platform::HiveStore {
 public:
  // A hive that was not yet written reads as an empty one. Denial is not looked at, since it
  // covers changes only.
  long read(const std::string& hive, RegHive* out) override {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = hives_.find(hive);
    *out = it == hives_.end() ? RegHive() : it->second;
    return 0;
  }
  // Runs `change` on a copy and stores that only when it returns true, so a change given up
  // halfway leaves the hive as it was. The callback runs under mutex_, which is not recursive, and
  // so must not call back into this store.
  long update(const std::string& hive, const std::function<bool(RegHive*)>& change) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (denied_.count(hive) != 0) return 5;
    // The lookup adds an empty hive when there is none, even if the change is then given up; dump
    // skips such entries.
    RegHive copy = hives_[hive];
    if (change(&copy)) hives_[hive] = copy;
    return 0;
  }

  std::mutex mutex_;
  std::map<std::string, RegHive> hives_;
  std::set<std::string> denied_;
};

MemoryRegistry::MemoryRegistry() : HiveRegistry(std::unique_ptr<platform::HiveStore>(new Store)) {
  // The base class owns the Store. The cast holds because the line above passed it exactly that
  // type.
  store_ = static_cast<Store*>(store());
}

void MemoryRegistry::denyWrites(const std::string& hive, bool deny) {
  std::lock_guard<std::mutex> lock(store_->mutex_);
  if (deny) {
    store_->denied_.insert(hive);
  } else {
    store_->denied_.erase(hive);
  }
}

bool MemoryRegistry::loadHive(const std::string& hive, const std::string& regedit4) {
  RegHive parsed;
  // Parsed into a local first, so damaged text cannot touch the hive in place.
  if (!parsed.parse(hive, regedit4)) return false;
  std::lock_guard<std::mutex> lock(store_->mutex_);
  store_->hives_[hive] = parsed;
  return true;
}

void MemoryRegistry::clear() {
  std::lock_guard<std::mutex> lock(store_->mutex_);
  store_->hives_.clear();
}

std::string MemoryRegistry::dump() const {
  std::lock_guard<std::mutex> lock(store_->mutex_);
  std::string out;
  for (const auto& hive : store_->hives_) {
    std::string text = hive.second.serialize(hive.first);
    // A hive with no keys gives the header alone. Leaving it out keeps a store that was merely
    // touched equal to a fresh one.
    if (text == "REGEDIT4\n") continue;
    out += text;
  }
  return out;
}

void MemoryRegistry::put(const std::string& keyPath, const std::string& name,
                         const std::string& value) {
  const std::string root = keyPath.substr(0, keyPath.find('\\'));
  // A bare root such as "HKCU" has no rest; without the size test substr would start past the end
  // and throw.
  std::string rest = root.size() < keyPath.size() ? keyPath.substr(root.size() + 1) : "";
  std::string hive = kMachine;
  if (root == "HKCU") {
    hive = kUser;
  } else if (root == "HKCR") {
    // "HKCR\.zlv" becomes SOFTWARE\Classes\.zlv in the machine hive, which is also where a root
    // other than HKCU ends up.
    rest = rest.empty() ? "SOFTWARE\\Classes" : "SOFTWARE\\Classes\\" + rest;
  }
  std::lock_guard<std::mutex> lock(store_->mutex_);
  store_->hives_[hive].setString(rest, name, value);
}

std::vector<std::string> MemoryRegistry::entries() const {
  std::vector<std::string> out;
  std::lock_guard<std::mutex> lock(store_->mutex_);
  for (const auto& hive : store_->hives_) {
    // Read back from the hive's REGEDIT4 text, the one form in which a hive
    // shows all it holds.
    const std::string text = hive.second.serialize(hive.first);
    const std::string prefix = "[" + hive.first;
    std::string key;  // the current key's entry; empty for the root
    size_t pos = 0;
    while (pos < text.size()) {
      size_t end = text.find('\n', pos);
      if (end == std::string::npos) end = text.size();
      std::string line = text.substr(pos, end - pos);
      pos = end + 1;
      // Data of another kind than string may go on over further lines.
      while (!line.empty() && line.back() == '\\' && line[0] != '[' && pos < text.size()) {
        end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        // The break stays in the entry: a hex value going on over two lines gives one string with
        // the backslash and newline inside.
        line += "\n" + text.substr(pos, end - pos);
        pos = end + 1;
      }
      if (line.compare(0, prefix.size(), prefix) == 0) {
        // Drops the prefix and the closing bracket: "[HKEY_LOCAL_MACHINE\A]" leaves "\A", which
        // becomes "HKLM\A".
        std::string path = line.substr(prefix.size(), line.size() - prefix.size() - 1);
        key = path.empty() ? std::string() : shortRoot(hive.first) + path;
        if (!key.empty()) out.push_back(key);
        continue;
      }
      // Passes over the header and blank lines; a value starts with @ or a quoted name.
      if (line.empty() || (line[0] != '@' && line[0] != '"')) continue;
      std::string valueName = "(default)";
      // i is to be the place of the equals sign: 1 after @, otherwise where unquote stops.
      size_t i = 1;
      if (line[0] == '"') {
        i = 0;
        unquote(line, &i, &valueName);
      }
      std::string data = line.substr(i + 1);  // after '='
      if (!data.empty() && data[0] == '"') {
        size_t at = i + 1;
        // Decodes from line and not from data, because unquote clears its output before reading.
        unquote(line, &at, &data);
      }
      out.push_back((key.empty() ? shortRoot(hive.first) : key) + "|" + valueName + "=" + data);
    }
  }
  // Plain byte order, in which '\' comes before '|', so a key's subkeys precede its own values.
  std::sort(out.begin(), out.end());
  return out;
}

size_t MemoryRegistry::openHandles() const {
  std::lock_guard<std::mutex> lock(handlesMutex_);
  return handles_.size();
}

// Passes the result through and records the handle on success only, since *out need not be a
// handle after a failure.
long MemoryRegistry::track(long result, RegKey* out) {
  if (result == 0) {
    std::lock_guard<std::mutex> lock(handlesMutex_);
    handles_.insert(*out);
  }
  return result;
}

long MemoryRegistry::openKey(RegKey parent, const std::string& subKey, bool write, RegKey* out) {
  return track(HiveRegistry::openKey(parent, subKey, write, out), out);
}

long MemoryRegistry::createKey(RegKey parent, const std::string& subKey, RegKey* out) {
  return track(HiveRegistry::createKey(parent, subKey, out), out);
}

long MemoryRegistry::openCurrentUser(RegKey* out) {
  // The set failure answers before the base is asked, so *out stays as it was and no handle is
  // counted.
  if (currentUserResult_ != 0) return currentUserResult_;
  return track(HiveRegistry::openCurrentUser(out), out);
}

long MemoryRegistry::closeKey(RegKey key) {
  long result = HiveRegistry::closeKey(key);
  // A close that fails leaves the handle counted as open.
  if (result == 0) {
    std::lock_guard<std::mutex> lock(handlesMutex_);
    handles_.erase(key);
  }
  return result;
}

}  // namespace support
}  // namespace tvn
