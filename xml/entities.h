// Character entities: markup text to plain 8-bit text and back.
//
// expandReferences turns character data as written in a document into its
// value in the ANSI code page: the named references of HTML 4.01 plus
// &apos;, and decimal (&#65;) or hexadecimal (&#x41;) character references.
// A reference that is malformed, unknown or names a character the ANSI code
// page cannot represent stays in the text as written. escapeSpecials writes
// the five XML specials as references (for attribute values of result logs).

#ifndef TVN_XML_ENTITIES_H_
#define TVN_XML_ENTITIES_H_

#include <cstddef>
#include <cstdint>
#include <string>

namespace tvn {
namespace xml {

// Copies `length` bytes of `text` (-1: up to its terminating NUL) with
// references expanded. The result is never longer than the input.
std::string expandReferences(const char* text, long long length);

struct AnsiCharset;
// The same with the ANSI code page facts given (see lead_bytes.h).
std::string expandReferences(const char* text, size_t length, const AnsiCharset& charset);
// The same appended to *out, whose capacity a caller reading many values
// reuses: nothing is allocated once it is large enough.
void appendExpanded(std::string* out, const char* text, size_t length,
                    const AnsiCharset& charset);
// The same written at offset `at` of *out, replacing whatever *out holds
// from there on (its size becomes `at` plus the expansion's). A buffer that
// is large enough already is written over, not cleared and grown again.
void expandAt(std::string* out, size_t at, const char* text, size_t length,
              const AnsiCharset& charset);

// Copies the NUL-terminated `text` with < & > " ' written as &lt; &amp; &gt;
// &quot; &apos;.
std::string escapeSpecials(const char* text);

// The code point of a named reference (the name without & and ;), or 0 when
// unknown. Names compare without regard to ASCII case, except that for the
// 64 names HTML spells in two cases (Eacute/eacute, Alpha/alpha, lArr/larr,
// ...) an exact spelling picks its member, and any other spelling picks the
// one spelled with a capital.
uint32_t namedReference(const char* name, size_t length);

// The number of names in the reference table (253) and of those that come
// as a pair differing in case only (64 pairs); for tests.
size_t namedReferenceCount();
size_t namedReferencePairCount();

}  // namespace xml
}  // namespace tvn

#endif  // TVN_XML_ENTITIES_H_
