// Tables where Windows' code pages differ from glibc iconv's (generated;
// see code_page_tables.cpp).

#ifndef TVN_PLATFORM_POSIX_CODE_PAGE_TABLES_H_
#define TVN_PLATFORM_POSIX_CODE_PAGE_TABLES_H_

#include <cstddef>
#include <cstdint>

namespace tvn {
namespace platform {
namespace posix {

struct ByteOverride {
  uint16_t codePage;
  uint8_t byte;
  uint16_t unit;
};
extern const ByteOverride kDecodeOverrides[];
extern const size_t kDecodeOverrideCount;

struct BestFit {
  uint16_t unit;
  uint8_t byte;
};
struct BestFitTable {
  uint16_t codePage;
  const BestFit* entries;
  size_t count;
};
extern const BestFitTable kBestFit[];
extern const size_t kBestFitCount;

}  // namespace posix
}  // namespace platform
}  // namespace tvn

#endif  // TVN_PLATFORM_POSIX_CODE_PAGE_TABLES_H_
