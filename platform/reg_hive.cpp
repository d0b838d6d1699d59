/*
 * Keeps a registry hive in memory as text-parsed keys and values, and answers handle-based
 * registry calls on top of it. RegHive holds keys in a map indexed by lowercased path, each entry
 * remembering the spelling to write back. HiveRegistry keeps only a table of handles (hive, path,
 * write right). A query reads the hive from the store anew, and a change goes to the store's
 * update as a callback, so what other processes wrote is seen and the store decides about locking
 * and writing. The handle table is guarded by a mutex.
 */
#include "platform/reg_hive.h"

#include <utility>

namespace tvn {
namespace platform {
namespace {

// Folds ASCII letters only, so the result does not depend on the locale, and the length stays the
// same, which parseLines relies on when it cuts the hive name off a path.
std::string fold(const std::string& s) {
  std::string out = s;
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string parentOf(const std::string& path) {
  size_t slash = path.rfind('\\');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// Line ends must be escaped because parseLines splits the text at '\n' before it looks at quotes:
// a value of a, newline, b is written as "a\nb" on one line.
std::string quote(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      default: out += c;
    }
  }
  return out + "\"";
}

// Parses a quoted string at text[*pos] (which is '"'); *pos ends after the
// closing quote.
bool unquote(const std::string& text, size_t* pos, std::string* out) {
  out->clear();
  size_t i = *pos + 1;
  while (i < text.size()) {
    char c = text[i];
    if (c == '"') {
      *pos = i + 1;
      return true;
    }
    if (c == '\\') {
      // A backslash as the last character has nothing to escape: the line was cut short.
      if (i + 1 >= text.size()) return false;
      char e = text[i + 1];
      if (e == '\\' || e == '"') {
        *out += e;
      } else if (e == 'n') {
        *out += '\n';
      } else if (e == 'r') {
        *out += '\r';
      } else {
        // Only the four escapes that quote writes are known; another one makes the whole line bad.
        return false;
      }
      i += 2;
      continue;
    }
    *out += c;
    ++i;
  }
  return false;
}

}  // namespace

std::string RegHive::normalizePath(const std::string& path) {
  std::string out;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('\\', i);
    if (j == std::string::npos) j = path.size();
    if (j > i) {
      if (!out.empty()) out += '\\';
      out += path.substr(i, j - i);
    }
    i = j + 1;
  }
  return out;
}

bool RegHive::hasKey(const std::string& path) const {
  return keys_.count(fold(normalizePath(path))) != 0;
}

// Returns true only when a key was added; FileHiveStore skips rewriting the file on false. With
// SOFTWARE stored, a call for software\New adds SOFTWARE\New.
bool RegHive::createKey(const std::string& rawPath) {
  std::string path = normalizePath(rawPath);
  bool added = false;
  if (keys_.count(std::string()) == 0) {
    keys_[std::string()].path.clear();
    added = true;
  }
  // Walk down from the root; existing keys keep their stored case, new ones
  // take the case given.
  std::string stored;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('\\', i);
    if (j == std::string::npos) j = path.size();
    std::string next = stored.empty() ? path.substr(i, j - i) : stored + "\\" + path.substr(i, j - i);
    auto it = keys_.find(fold(next));
    if (it == keys_.end()) {
      keys_[fold(next)].path = next;
      added = true;
      stored = next;
    } else {
      // Going on from the stored spelling keeps the ancestors' case the same in the paths of new
      // keys below them.
      stored = it->second.path;
    }
    i = j + 1;
  }
  return added;
}

const RegHive::Value* RegHive::findValue(const std::string& path, const std::string& name) const {
  auto key = keys_.find(fold(normalizePath(path)));
  if (key == keys_.end()) return nullptr;
  auto value = key->second.values.find(fold(name));
  return value == key->second.values.end() ? nullptr : &value->second;
}

// Creates the key when it is missing. An existing value keeps the case of its first name, and a
// raw value turns into a string.
void RegHive::setString(const std::string& path, const std::string& name, const std::string& data) {
  createKey(path);
  Key& key = keys_[fold(normalizePath(path))];
  auto it = key.values.find(fold(name));
  if (it == key.values.end()) {
    Value v;
    v.name = name;
    it = key.values.emplace(fold(name), v).first;
  }
  it->second.isString = true;
  it->second.data = data;
}

// The map order puts a parent before its children, since its folded path is a prefix of theirs.
// Raw data goes out unquoted, exactly as parseLines stored it, continuation lines included.
std::string RegHive::serialize(const std::string& hiveName) const {
  std::string out = "REGEDIT4\n";
  for (const auto& entry : keys_) {
    const Key& key = entry.second;
    out += "\n[" + hiveName + (key.path.empty() ? "" : "\\" + key.path) + "]\n";
    for (const auto& v : key.values) {
      const Value& value = v.second;
      out += value.name.empty() ? std::string("@") : quote(value.name);
      out += "=";
      out += value.isString ? quote(value.data) : value.data;
      out += "\n";
    }
  }
  return out;
}

bool RegHive::parse(const std::string& hiveName, const std::string& text, int* badLine) {
  return parseLines(hiveName, text, badLine, nullptr);
}

bool RegHive::parseSkipping(const std::string& hiveName, const std::string& text,
                            std::vector<int>* skipped) {
  skipped->clear();
  return parseLines(hiveName, text, nullptr, skipped);
}

// One pass over the lines, building a separate map. With skipped null, the first bad line ends the
// parse; otherwise its number is collected and the parse goes on. The pointers current and
// continued stay valid while keys are added, because std::map does not move its nodes.
bool RegHive::parseLines(const std::string& hiveName, const std::string& text, int* badLine,
                         std::vector<int>* skipped) {
  std::map<std::string, Key> keys;
  Key* current = nullptr;
  bool header = false;
  bool inBadKey = false;  // skipping: the values below a key line that was skipped
  int lineNumber = 0;
  size_t pos = 0;
  Value* continued = nullptr;
  // A bad line ends the parse, or, when skipping, is noted and passed over.
  auto fail = [&](int n) {
    if (badLine != nullptr) *badLine = n;
    return false;
  };
  auto bad = [&](int n) {
    if (skipped == nullptr) return fail(n);
    skipped->push_back(n);
    return true;
  };
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(pos, end - pos);
    pos = end + 1;
    ++lineNumber;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // Comes before the tests for blank lines and comments: after a trailing backslash the next
    // line belongs to the value, whatever it holds. Its indent is replaced by two spaces, so
    // writing and reading again gives the same data.
    if (continued != nullptr) {
      size_t first = line.find_first_not_of(" \t");
      std::string part = first == std::string::npos ? std::string() : line.substr(first);
      bool more = !part.empty() && part.back() == '\\';
      continued->data += "\n  " + part;
      if (!more) continued = nullptr;
      continue;
    }
    if (line.empty() || line[0] == ';') continue;
    if (!header) {
      // Calls fail, not bad: a wrong header refuses the text even when skipping.
      if (line != "REGEDIT4") return fail(lineNumber);
      header = true;
      continue;
    }
    if (line[0] == '[') {
      inBadKey = false;
      std::string path = line.substr(1, line.size() - 2);
      std::string f = fold(path), h = fold(hiveName);
      std::string rest;
      if (line.back() != ']') {
        f.clear();  // not a key line
      }
      if (!f.empty() && f == h) {
        // The separator is part of the comparison, so a longer name that merely starts with the
        // hive's name does not match.
        rest.clear();
      } else if (!f.empty() && f.compare(0, h.size() + 1, h + "\\") == 0) {
        rest = normalizePath(path.substr(h.size() + 1));
      } else {
        if (!bad(lineNumber)) return false;
        inBadKey = true;
        continue;
      }
      // Every ancestor exists too.
      std::string p = rest;
      while (true) {
        // A file may list only the deepest key: for a\b\c this also adds a\b, a and the root. An
        // ancestor already named keeps its spelling.
        Key& k = keys[fold(p)];
        if (k.path.empty()) k.path = p;
        if (p.empty()) break;
        p = parentOf(p);
      }
      current = &keys[fold(rest)];
      current->path = rest;
      continue;
    }
    if (inBadKey) continue;  // said with its key line
    if (current == nullptr) {
      if (!bad(lineNumber)) return false;
      continue;
    }
    Value value;
    size_t i = 0;
    bool ok = true;
    if (line[0] == '@') {
      i = 1;
    } else if (line[0] == '"') {
      // An empty quoted name is bad, because the unnamed value is spelled @.
      ok = unquote(line, &i, &value.name) && !value.name.empty();
    } else {
      ok = false;
    }
    ok = ok && i < line.size() && line[i] == '=';
    ++i;
    if (ok && i < line.size() && line[i] == '"') {
      // The closing quote must end the line; "a" b is bad.
      ok = unquote(line, &i, &value.data) && i == line.size();
    } else if (ok) {
      std::string raw = line.substr(i);
      size_t colon = raw.find(':');
      // Raw data needs a type before the colon: hex:00 passes, :00 does not.
      ok = !raw.empty() && colon != std::string::npos && colon != 0;
      value.isString = false;
      value.data = raw;
    }
    if (!ok) {
      if (!bad(lineNumber)) return false;
      continue;
    }
    std::string f = fold(value.name);
    // Of two values whose names differ only in case, the later line wins, name and data.
    current->values.erase(f);
    Value& stored = current->values.emplace(f, value).first->second;
    if (!stored.isString && stored.data.back() == '\\') continued = &stored;
  }
  if (!header && !text.empty()) {
    // Only empty lines: an empty hive file counts as an empty hive.
    for (char c : text) {
      if (c != '\n' && c != '\r' && c != ' ' && c != '\t') return fail(1);
    }
  }
  // A raw value whose continuation the file does not hold: cut short.
  if (continued != nullptr) {
    if (!bad(lineNumber)) return false;
    // The value is found by its address, the only thing kept of it. The half-read data must not
    // stay as if it were whole.
    for (auto& k : keys) {
      for (auto v = k.second.values.begin(); v != k.second.values.end(); ++v) {
        if (&v->second == continued) {
          k.second.values.erase(v);
          break;
        }
      }
    }
  }
  // Reached only on success, so a refused text leaves the earlier content in place.
  keys_ = std::move(keys);
  return true;
}

// ---------------------------------------------------------------------------

namespace {
// These names also reach the store, where FileHiveStore names the file after them and matches key
// lines against them.
constexpr const char* kMachine = "HKEY_LOCAL_MACHINE";
constexpr const char* kUser = "HKEY_CURRENT_USER";
constexpr long kRegOk = 0;
constexpr long kRegNotFound = 2;
constexpr long kRegAccessDenied = 5;
constexpr long kRegBadHandle = 6;
constexpr long kRegInvalidData = 13;
constexpr long kRegMoreData = 234;

// Expects a to be normalized already, as handle paths are; only b is cleaned.
std::string joinKeyPath(const std::string& a, const std::string& b) {
  std::string nb = RegHive::normalizePath(b);
  if (a.empty()) return nb;
  if (nb.empty()) return a;
  return a + "\\" + nb;
}
}  // namespace

HiveRegistry::HiveRegistry(std::unique_ptr<HiveStore> store) : store_(std::move(store)) {}

// Predefined keys are answered without the table. Other handles are copied out under the lock, so
// the caller can go on while another thread closes the key.
bool HiveRegistry::lookup(RegKey key, Handle* out) {
  if (key == kHKeyLocalMachine) {
    *out = Handle{kMachine, "", true};
    return true;
  }
  if (key == kHKeyCurrentUser) {
    *out = Handle{kUser, "", true};
    return true;
  }
  if (key == kHKeyClassesRoot) {
    *out = Handle{kMachine, "SOFTWARE\\Classes", true};
    return true;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = handles_.find(key);
  if (it == handles_.end()) return false;
  *out = it->second;
  return true;
}

// Closing a key does not give its number back for the next one.
RegKey HiveRegistry::addHandle(const Handle& handle) {
  std::lock_guard<std::mutex> lock(mutex_);
  RegKey key = next_;
  next_ += 4;
  handles_[key] = handle;
  return key;
}

// An empty subKey gives a new handle to the parent's own key without reading the store, so it
// succeeds even when the hive is unreadable. The write right comes from this call, not from the
// parent.
long HiveRegistry::openKey(RegKey parent, const std::string& subKey, bool write, RegKey* out) {
  *out = 0;
  Handle base;
  if (!lookup(parent, &base)) return kRegBadHandle;
  std::string path = joinKeyPath(base.path, subKey);
  bool isRoot = RegHive::normalizePath(subKey).empty();
  if (!isRoot) {
    RegHive hive;
    long e = store_->read(base.hive, &hive);
    if (e != kRegOk) return e;
    if (!hive.hasKey(path)) return kRegNotFound;
  }
  *out = addHandle(Handle{base.hive, path, write});
  return kRegOk;
}

// Needs a writable parent even if the key exists already. The new handle is writable.
long HiveRegistry::createKey(RegKey parent, const std::string& subKey, RegKey* out) {
  *out = 0;
  Handle base;
  if (!lookup(parent, &base)) return kRegBadHandle;
  if (!base.write) return kRegAccessDenied;
  std::string path = joinKeyPath(base.path, subKey);
  long e = store_->update(base.hive, [&](RegHive* hive) { return hive->createKey(path); });
  if (e != kRegOk) return e;
  *out = addHandle(Handle{base.hive, path, true});
  return kRegOk;
}

// The size counts the terminating zero: with 260, a text of 259 bytes fits and one of 260 answers
// kRegMoreData. On failure out is left empty.
long HiveRegistry::queryString(RegKey key, const std::string& name, uint32_t bufferSize,
                               std::string* out) {
  out->clear();
  Handle h;
  if (!lookup(key, &h)) return kRegBadHandle;
  RegHive hive;
  long e = store_->read(h.hive, &hive);
  if (e != kRegOk) return e;
  const RegHive::Value* value = hive.findValue(h.path, name);
  if (value == nullptr) return kRegNotFound;
  if (!value->isString) return kRegInvalidData;
  // The buffer must hold the text and its terminating zero.
  if (static_cast<uint64_t>(value->data.size()) + 1 > bufferSize) return kRegMoreData;
  *out = value->data;
  return kRegOk;
}

// The callback returns true even for unchanged data, so the store writes each time. A key that
// vanished since it was opened is created again.
long HiveRegistry::setString(RegKey key, const std::string& name, const std::string& value) {
  Handle h;
  if (!lookup(key, &h)) return kRegBadHandle;
  if (!h.write) return kRegAccessDenied;
  return store_->update(h.hive, [&](RegHive* hive) {
    hive->setString(h.path, name, value);
    return true;
  });
}

// Predefined keys have no table entry, so closing them succeeds and changes nothing; closing
// another handle twice answers kRegBadHandle.
long HiveRegistry::closeKey(RegKey key) {
  if (key == kHKeyLocalMachine || key == kHKeyCurrentUser || key == kHKeyClassesRoot) return kRegOk;
  std::lock_guard<std::mutex> lock(mutex_);
  return handles_.erase(key) != 0 ? kRegOk : kRegBadHandle;
}

// Unlike kHKeyCurrentUser, this handle takes a table entry, which stays until closeKey.
long HiveRegistry::openCurrentUser(RegKey* out) {
  *out = addHandle(Handle{kUser, "", true});
  return kRegOk;
}

}  // namespace platform
}  // namespace tvn
