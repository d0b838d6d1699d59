// The registry model shared by the posix registry store and the in-memory
// test registry: hives of keys holding values, kept and exchanged as text in
// the regedit REGEDIT4 format, and a Registry implementation on top of a
// store of such hives.
//
// A hive file looks like this:
//
//   REGEDIT4
//
//   [HKEY_LOCAL_MACHINE\SOFTWARE\Classes\.zlv]
//   @="TVNImport.Wendelfarix"
//   "Content Type"="text/xml"
//
// - The first non-empty line is "REGEDIT4". Lines end in LF or CR LF. Empty
//   lines and lines starting with ';' are ignored.
// - "[PATH]" starts a key; PATH is the hive's name, then '\' and the key's
//   path. Every key is written, also keys without values, so that a created
//   key stays.
// - A value line is "NAME"=DATA, or @=DATA for the key's unnamed value.
//   String data is "TEXT". In NAME and TEXT, '\' escapes '\' and '"'; this
//   store also writes a line feed as \n and a carriage return as \r, so
//   that any text fits on one line. Other data (dword:..., hex...:...) is
//   kept verbatim and written back unchanged; a line ending in '\' continues
//   such data on the next line.
// - Key and value names compare ignoring ASCII letter case; a name keeps the
//   case it was first created with.
// - Anything else (a value before the first key, a key of another hive, a
//   bad escape, text after the closing quote, a line cut short) is a bad
//   line. Read strictly (parse), a bad line makes the whole hive damaged:
//   it is refused, never changed, written back in part or emptied. Read for
//   its values (parseSkipping), a bad line is passed over and noted: a bad
//   value line alone, a bad key line with the values below it, so that one
//   bad line does not hide the rest of the hive.
// Keys are written in byte order of their lower-cased paths, values in byte
// order of their lower-cased names, so equal hives give equal text. Names
// and values are 8-bit text in the ANSI code page, as in regedit's REGEDIT4
// files.

#ifndef TVN_PLATFORM_REG_HIVE_H_
#define TVN_PLATFORM_REG_HIVE_H_

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace tvn {
namespace platform {

// ERROR_REGISTRY_CORRUPT: a hive that cannot be parsed.
constexpr long kErrRegistryCorrupt = 1015;

class RegHive {
 public:
  struct Value {
    std::string name;  // empty = the unnamed value
    bool isString = true;
    std::string data;  // the text of a string; else the raw data after '='
  };

  // Paths are relative to the hive's root ("" = the root), '\'-separated.
  bool hasKey(const std::string& path) const;
  // Creates the key and every missing ancestor; true when anything was new.
  bool createKey(const std::string& path);
  // Null when the key or the value does not exist.
  const Value* findValue(const std::string& path, const std::string& name) const;
  // Sets a string value, creating the key when needed.
  void setString(const std::string& path, const std::string& name, const std::string& data);

  std::string serialize(const std::string& hiveName) const;
  // Replaces the content with the parsed text. On damage, false with
  // *badLine (1-based) set; the hive is then left unchanged.
  bool parse(const std::string& hiveName, const std::string& text, int* badLine = nullptr);
  // Replaces the content with what the text holds, passing over bad lines;
  // *skipped receives their numbers (1-based). False only for a text that
  // is no hive at all (no "REGEDIT4" first).
  bool parseSkipping(const std::string& hiveName, const std::string& text,
                     std::vector<int>* skipped);

  // "" -> ""; "\A\\b\" -> "A\b": empty components dropped.
  static std::string normalizePath(const std::string& path);

 private:
  struct Key {
    std::string path;
    std::map<std::string, Value> values;  // by lower-cased name
  };
  bool parseLines(const std::string& hiveName, const std::string& text, int* badLine,
                  std::vector<int>* skipped);
  std::map<std::string, Key> keys_;  // by lower-cased path
};

// Where hives live. Hive names are "HKEY_LOCAL_MACHINE" and
// "HKEY_CURRENT_USER".
class HiveStore {
 public:
  virtual ~HiveStore() = default;
  // The current content of a hive (an absent hive is empty); registry
  // results (0, 5, kErrRegistryCorrupt, ...).
  virtual long read(const std::string& hive, RegHive* out) = 0;
  // Reads the hive afresh under the store's write lock, applies `change`,
  // and stores the hive when `change` returns true; all as one step that no
  // other writer (thread or process) can interleave with.
  virtual long update(const std::string& hive, const std::function<bool(RegHive*)>& change) = 0;
};

// A Registry over a HiveStore, with Windows' answers. HKEY_CLASSES_ROOT is
// HKEY_LOCAL_MACHINE\SOFTWARE\Classes; openCurrentUser gives the
// HKEY_CURRENT_USER hive's root.
class HiveRegistry : public Registry {
 public:
  explicit HiveRegistry(std::unique_ptr<HiveStore> store);

  long openKey(RegKey parent, const std::string& subKey, bool write, RegKey* out) override;
  long createKey(RegKey parent, const std::string& subKey, RegKey* out) override;
  long queryString(RegKey key, const std::string& name, uint32_t bufferSize,
                   std::string* out) override;
  long setString(RegKey key, const std::string& name, const std::string& value) override;
  long closeKey(RegKey key) override;
  long openCurrentUser(RegKey* out) override;

 protected:
  HiveStore* store() const { return store_.get(); }

 private:
  struct Handle {
    std::string hive;
    std::string path;
    bool write;
  };
  bool lookup(RegKey key, Handle* out);
  RegKey addHandle(const Handle& handle);

  std::unique_ptr<HiveStore> store_;
  std::mutex mutex_;
  std::map<RegKey, Handle> handles_;
  RegKey next_ = 0x1000;
};

}  // namespace platform
}  // namespace tvn

#endif  // TVN_PLATFORM_REG_HIVE_H_
