// What the Windows code page service (MultiByteToWideChar without flags)
// answers for the code pages of export files' encoding names, as data
// (generated: scripts/code_page_tables.py). The posix backend decodes with
// these tables (code_page.cpp); the tests hold both backends to them.
//  - kWindowsHighBytes: the character of each byte 0x80..0xFF decoded alone,
//    for the eight-bit code pages and the double-byte ones (where a lead
//    byte alone gives the code page's character for "no character": U+30FB
//    in the Japanese ones, '?' in the others);
//  - kWindowsLowBytes: the bytes below 0x80 that do not decode as ASCII;
//  - kWindowsLeadRanges: the lead bytes of the double-byte code pages that
//    the backend knows only from these tables;
//  - kWindowsPairRuns: for those code pages, the pairs (lead byte, trail
//    bytes from..to) where Windows differs from iconv's decoding of the code
//    set the backend names for them; a run stands for consecutive characters
//    from `unit`, or, with unit 0, for pairs without a character.

#ifndef TVN_PLATFORM_CODE_PAGE_WINDOWS_TABLES_H_
#define TVN_PLATFORM_CODE_PAGE_WINDOWS_TABLES_H_

#include <cstddef>
#include <cstdint>

namespace tvn {
namespace platform {

struct WindowsHighBytes {
  uint16_t codePage;
  uint16_t units[128];  // bytes 0x80..0xFF
};
extern const WindowsHighBytes kWindowsHighBytes[];
extern const size_t kWindowsHighBytesCount;

struct WindowsLowByte {
  uint16_t codePage;
  uint8_t byte;
  uint16_t unit;
};
extern const WindowsLowByte kWindowsLowBytes[];
extern const size_t kWindowsLowByteCount;

struct WindowsLeadRange {
  uint16_t codePage;
  uint8_t from;
  uint8_t to;
};
extern const WindowsLeadRange kWindowsLeadRanges[];
extern const size_t kWindowsLeadRangeCount;

struct WindowsPairRun {
  uint16_t codePage;
  uint8_t lead;
  uint8_t trailFrom;
  uint8_t trailTo;
  uint16_t unit;  // the character of (lead, trailFrom); 0: no character
};
extern const WindowsPairRun kWindowsPairRuns[];
extern const size_t kWindowsPairRunCount;

}  // namespace platform
}  // namespace tvn

#endif  // TVN_PLATFORM_CODE_PAGE_WINDOWS_TABLES_H_
