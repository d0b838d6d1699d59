// Windows code pages through glibc iconv, with Windows' results:
//  - decoding (MultiByteToWideChar without flags) never fails: each invalid
//    or incomplete sequence gives U+FFFD (in UTF-8 one per maximal invalid
//    subsequence; in UTF-16 a surrogate without its partner and a dangling
//    odd byte);
//  - encoding (WideCharToMultiByte without flags, the system default
//    character) turns what has no mapping, and lone surrogates, into '?'
//    and reports it; UTF-8 and the UTF-16/32 forms encode everything (a lone
//    surrogate becomes U+FFFD) and never report a default character.
// Eight-bit code pages run through a 256-entry table built once from iconv
// and corrected where Windows differs (code_page_tables.cpp): where iconv
// leaves a byte undefined, the Windows tables of 874 and 1250..1258 give the
// C1 control of the same value (0x81 -> U+0081), some give private-use
// characters, 20127 drops the high bit; any byte still undefined gives
// U+FFFD. Encoding to an ANSI code page (874, 1250..1258) applies Windows'
// "best fit" replacements (U+0100 becomes 'A' in 1252, not reported as a
// default character). Not emulated: best fit for other code pages, and the
// double-byte code pages' own Windows quirks (they follow iconv).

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
