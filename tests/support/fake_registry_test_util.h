// An in-memory Registry for tests of the code above the platform layer, on
// both backends. It keeps the same hive model and answers as the posix file
// store (reg_hive.h): HKEY_CLASSES_ROOT is HKEY_LOCAL_MACHINE\SOFTWARE\Classes,
// names ignore ASCII letter case, 2 for what is missing, 5 for a write to a
// read-only handle or a hive whose writes are denied.
//
// For the tests it also counts the handles left open, can refuse the user's
// own hive, and is set up and read back in two forms: REGEDIT4 text per hive
// (loadHive, dump) or one line per key and value (put, entries), with the
// roots written HKLM, HKCU and HKCR.

#ifndef TVN_TESTS_SUPPORT_FAKE_REGISTRY_TEST_UTIL_H_
#define TVN_TESTS_SUPPORT_FAKE_REGISTRY_TEST_UTIL_H_

#include <cstddef>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/reg_hive.h"

namespace tvn {
namespace support {

class MemoryRegistry : public platform::HiveRegistry {
 public:
  MemoryRegistry();

  // Every change of `hive` ("HKEY_LOCAL_MACHINE" or "HKEY_CURRENT_USER")
  // answers 5 while denied; reading still works.
  void denyWrites(const std::string& hive, bool deny = true);

  // Replaces a hive by the REGEDIT4 text; false (nothing changed) when the
  // text is damaged.
  bool loadHive(const std::string& hive, const std::string& regedit4);

  // Empties every hive (handles stay valid; denials stay).
  void clear();

  // The whole store as text: each non-empty hive in REGEDIT4 form, the hives
  // in name order. Equal stores give equal dumps.
  std::string dump() const;

  // Test set-up: sets a string value, creating its key and every missing
  // ancestor, even in a hive whose writes are denied. `keyPath` starts with
  // its root: "HKLM\A\B", "HKCU\A" or "HKCR\.zlv" (which is
  // HKLM\SOFTWARE\Classes\.zlv).
  void put(const std::string& keyPath, const std::string& name,
           const std::string& value);

  // The whole store, sorted: one line per key ("HKLM\A\B"; the roots left
  // out) and one per value ("HKLM\A\B|name=value", "(default)" for the
  // unnamed value; other than string data as written in REGEDIT4).
  std::vector<std::string> entries() const;

  // Handles that openKey, createKey and openCurrentUser gave and closeKey
  // has not yet closed.
  size_t openHandles() const;

  // openCurrentUser answers `result` (0: it works again).
  void failOpenCurrentUser(long result = 5) { currentUserResult_ = result; }

  long openKey(platform::RegKey parent, const std::string& subKey, bool write,
               platform::RegKey* out) override;
  long createKey(platform::RegKey parent, const std::string& subKey,
                 platform::RegKey* out) override;
  long closeKey(platform::RegKey key) override;
  long openCurrentUser(platform::RegKey* out) override;

 private:
  class Store;
  long track(long result, platform::RegKey* out);

  Store* store_;  // owned by HiveRegistry
  mutable std::mutex handlesMutex_;
  std::set<platform::RegKey> handles_;
  long currentUserResult_ = 0;
};

}  // namespace support
}  // namespace tvn

#endif  // TVN_TESTS_SUPPORT_FAKE_REGISTRY_TEST_UTIL_H_
