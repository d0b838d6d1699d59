// Windows code pages through glibc iconv, with Windows' results:
//  - decoding (MultiByteToWideChar without flags) never fails: each invalid
//    or incomplete sequence gives U+FFFD (in UTF-8 one per maximal invalid
//    subsequence; in UTF-16 a surrogate without its partner and a dangling
//    odd byte);
//  - encoding (WideCharToMultiByte without flags, the system default
//    character) turns what has no mapping, and lone surrogates, into '?'
//    and reports it; UTF-8 and the UTF-16/32 forms encode everything (a lone
//    surrogate becomes U+FFFD) and never report a default character.
// Eight-bit code pages run through a 256-entry table built once: Windows'
// own decoding of every byte where the tables of
// platform/code_page_windows_tables.h have the code page (they have every
// one that Windows knows, including those iconv lacks, such as the Mac code
// pages and 720), else iconv's, where an undefined byte gives U+FFFD.
// Double-byte code pages decode their single bytes from the same tables
// and their pairs through iconv, corrected where Windows differs (its
// user-defined areas, and the pair runs of the tables for the Mac code
// pages 10001, 10002, 10003, 10008 and for 20949). Encoding to an ANSI code
// page (874, 1250..1258) applies Windows' "best fit" replacements (U+0100
// becomes 'A' in 1252, not reported as a default character). Not emulated:
// best fit for other code pages, and in encoding to the double-byte code
// pages other than 932, 936, 949 and 950 anything beyond the inverse of the
// decoding (iconv's forms, Windows' pairs where it decodes otherwise).

#ifndef TVN_PLATFORM_POSIX_CODE_PAGE_H_
#define TVN_PLATFORM_POSIX_CODE_PAGE_H_

#include <cstddef>
#include <string>

namespace tvn {
namespace platform {
namespace posix {

// Whether the code page can be converted on this system.
bool codePageSupported(unsigned codePage);

// False only for an unsupported code page (never 0: callers resolve 0 to the
// ANSI code page first).
bool decodeCodePage(unsigned codePage, const char* bytes, size_t length,
                    std::u16string* out);
bool encodeCodePage(unsigned codePage, const char16_t* units, size_t length,
                    std::string* out, bool* usedDefault);

// The lead-byte test of the double-byte code pages 932, 936, 949, 950 and
// 1361; false for every other code page.
bool isLeadByteOf(unsigned codePage, unsigned char byte);

}  // namespace posix
}  // namespace platform
}  // namespace tvn

#endif  // TVN_PLATFORM_POSIX_CODE_PAGE_H_
