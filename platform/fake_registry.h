// An in-memory Registry for tests of the code above the platform layer, on
// both backends. It keeps the same hive model and answers as the posix file
// store (reg_hive.h): HKEY_CLASSES_ROOT is HKEY_LOCAL_MACHINE\SOFTWARE\Classes,
// names ignore ASCII letter case, 2 for what is missing, 5 for a write to a
// read-only handle or a hive whose writes are denied.

#ifndef TVN_PLATFORM_FAKE_REGISTRY_H_
#define TVN_PLATFORM_FAKE_REGISTRY_H_

#include <string>

#include "platform/reg_hive.h"

namespace tvn {
namespace platform {

class MemoryRegistry : public HiveRegistry {
 public:
  MemoryRegistry();

  // Every change of `hive` ("HKEY_LOCAL_MACHINE" or "HKEY_CURRENT_USER")
  // answers 5 while denied; reading still works.
  void denyWrites(const std::string& hive, bool deny = true);

  // Replaces a hive by the REGEDIT4 text; false (nothing changed) when the
  // text is damaged.
  bool loadHive(const std::string& hive, const std::string& regedit4);

  // The whole store as text: each non-empty hive in REGEDIT4 form, the hives
  // in name order. Equal stores give equal dumps.
  std::string dump() const;

 private:
  class Store;
  Store* store_;  // owned by HiveRegistry
};

}  // namespace platform
}  // namespace tvn

#endif  // TVN_PLATFORM_FAKE_REGISTRY_H_
