// SHA-256 (FIPS 180-4), for the identity of an export file: the hash of its
// bytes names the file in the import ledger, whatever its name or folder.

#ifndef TVN_IMPORT_SHA256_H_
#define TVN_IMPORT_SHA256_H_

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/platform.h"

namespace tvn {
namespace import {

class Sha256 {
 public:
  Sha256();
  void update(const void* data, size_t length);
  // The digest as 64 lower-case hexadecimal digits; the object is spent.
  std::string hexDigest();

 private:
  void block(const uint8_t* p);
  uint32_t h_[8];
  uint8_t buffer_[64];
  size_t buffered_ = 0;
  uint64_t length_ = 0;
};

// The SHA-256 of the whole file at `path`, read in pieces; false (with
// *error) when it cannot be opened or read.
bool hashFile(platform::Env* env, const std::string& path, std::string* hex,
              platform::OsError* error = nullptr);

}  // namespace import
}  // namespace tvn

#endif  // TVN_IMPORT_SHA256_H_
