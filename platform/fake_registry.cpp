/*
 * Holds the hives in a map in memory and hands HiveRegistry whole copies of them through Store.
 * The methods for tests reach the same Store directly and take its mutex themselves. A denied hive
 * or a loaded one therefore takes effect from the next read or update.
 */
#include "platform/fake_registry.h"

#include <map>
#include <mutex>
#include <set>

namespace tvn {
namespace platform {

class MemoryRegistry::Store final : public HiveStore {
 public:
  long read(const std::string& hive, RegHive* out) override {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = hives_.find(hive);
    *out = it == hives_.end() ? RegHive() : it->second;
    return 0;
  }
  long update(const std::string& hive, const std::function<bool(RegHive*)>& change) override {
    // The mutex is not recursive and stays held while change runs, so change must not call back
    // into this registry.
    std::lock_guard<std::mutex> lock(mutex_);
    if (denied_.count(hive) != 0) return 5;
    // Since change edits a copy, returning false discards its edits.
    RegHive copy = hives_[hive];
    if (change(&copy)) hives_[hive] = copy;
    return 0;
  }

  std::mutex mutex_;
  std::map<std::string, RegHive> hives_;
  std::set<std::string> denied_;
};

MemoryRegistry::MemoryRegistry() : HiveRegistry(std::unique_ptr<HiveStore>(new Store)) {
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
  if (!parsed.parse(hive, regedit4)) return false;
  // denied_ is not consulted, so a denied hive can still be loaded.
  std::lock_guard<std::mutex> lock(store_->mutex_);
  store_->hives_[hive] = parsed;
  return true;
}

std::string MemoryRegistry::dump() const {
  std::lock_guard<std::mutex> lock(store_->mutex_);
  std::string out;
  for (const auto& hive : store_->hives_) {
    std::string text = hive.second.serialize(hive.first);
    // Skips entries that hold only the header, such as one update created by lookup.
    if (text == "REGEDIT4\n") continue;
    out += text;
  }
  return out;
}

}  // namespace platform
}  // namespace tvn
