// Tables where Windows' code pages differ from glibc iconv's (generated;
// see code_page_tables.cpp).

#ifndef TVN_PLATFORM_POSIX_CODE_PAGE_TABLES_H_
#define TVN_PLATFORM_POSIX_CODE_PAGE_TABLES_H_

#include <cstddef>
#include <cstdint>

namespace tvn {
namespace platform {
namespace posix {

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

struct PrivateUseRange {
  uint16_t codePage;
  uint8_t lead;
  uint8_t trailFrom;
  uint8_t trailTo;
  uint16_t unit;  // the character of (lead, trailFrom)
};
extern const PrivateUseRange kPrivateUse[];
extern const size_t kPrivateUseCount;

struct DoubleByteEncoding {
  uint16_t codePage;
  uint16_t unit;
  uint16_t bytes;  // one byte, or lead << 8 | trail
  uint8_t length;  // 0: no form, the default character
};
extern const DoubleByteEncoding kDoubleByteEncodings[];
extern const size_t kDoubleByteEncodingCount;

}  // namespace posix
}  // namespace platform
}  // namespace tvn

#endif  // TVN_PLATFORM_POSIX_CODE_PAGE_TABLES_H_
