// The win32 backend of Registry: the real registry, Windows' own results.
//
// The interface names the predefined roots by their 32-bit values
// (0x80000000...). A 64-bit HKEY holds them sign-extended
// (0xFFFFFFFF80000000...), so they are translated here in both directions;
// every other RegKey is an HKEY the system gave us.

#include <windows.h>

#include <atomic>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace tvn {
namespace platform {
namespace win32 {
namespace {

HKEY toHkey(RegKey key) {
  switch (key) {
    case kHKeyClassesRoot: return HKEY_CLASSES_ROOT;
    case kHKeyCurrentUser: return HKEY_CURRENT_USER;
    case kHKeyLocalMachine: return HKEY_LOCAL_MACHINE;
    default: return reinterpret_cast<HKEY>(key);
  }
}

RegKey fromHkey(HKEY key) { return reinterpret_cast<RegKey>(key); }

const char* valueName(const std::string& name) {
  return name.empty() ? nullptr : name.c_str();
}

class Win32Registry final : public Registry {
 public:
  long openKey(RegKey parent, const std::string& subKey, bool write, RegKey* out) override {
    HKEY key = nullptr;
    LONG r = RegOpenKeyExA(toHkey(parent), subKey.c_str(), 0, write ? KEY_ALL_ACCESS : KEY_READ,
                           &key);
    *out = r == ERROR_SUCCESS ? fromHkey(key) : 0;
    return r;
  }

  long createKey(RegKey parent, const std::string& subKey, RegKey* out) override {
    HKEY key = nullptr;
    DWORD disposition = 0;
    LONG r = RegCreateKeyExA(toHkey(parent), subKey.c_str(), 0, nullptr,
                             REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, &key,
                             &disposition);
    *out = r == ERROR_SUCCESS ? fromHkey(key) : 0;
    return r;
  }

  long queryString(RegKey key, const std::string& name, uint32_t bufferSize,
                   std::string* out) override {
    out->clear();
    std::vector<BYTE> buffer(bufferSize + 1u, 0);
    DWORD size = bufferSize;
    DWORD type = 0;
    LONG r = RegQueryValueExA(toHkey(key), valueName(name), nullptr, &type,
                              bufferSize > 0 ? buffer.data() : nullptr, &size);
    if (r == ERROR_SUCCESS && bufferSize == 0 && size > 0) r = ERROR_MORE_DATA;
    if (r != ERROR_SUCCESS) return r;
    // The type is not looked at; the text ends at the first zero byte, or at
    // the end of the data when it was stored without one.
    if (size > bufferSize) size = bufferSize;
    size_t length = 0;
    while (length < size && buffer[length] != 0) ++length;
    out->assign(reinterpret_cast<const char*>(buffer.data()), length);
    return ERROR_SUCCESS;
  }

  long setString(RegKey key, const std::string& name, const std::string& value) override {
    // REG_SZ data includes its terminating zero byte, so that every reader
    // finds a terminated string.
    return RegSetValueExA(toHkey(key), valueName(name), 0, REG_SZ,
                          reinterpret_cast<const BYTE*>(value.c_str()),
                          static_cast<DWORD>(value.size() + 1));
  }

  long closeKey(RegKey key) override { return RegCloseKey(toHkey(key)); }

  long openCurrentUser(RegKey* out) override {
    HKEY key = nullptr;
    LONG r = RegOpenCurrentUser(KEY_ALL_ACCESS, &key);
    *out = r == ERROR_SUCCESS ? fromHkey(key) : 0;
    return r;
  }
};

std::atomic<Registry*> g_installedRegistry{nullptr};

}  // namespace
}  // namespace win32

Registry* Registry::Default() {
  static win32::Win32Registry* real = new win32::Win32Registry();  // never destroyed
  Registry* installed = win32::g_installedRegistry.load();
  return installed != nullptr ? installed : real;
}

void Registry::installDefault(Registry* registry) { win32::g_installedRegistry.store(registry); }

}  // namespace platform
}  // namespace tvn
