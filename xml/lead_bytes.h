// The multibyte lead-byte test of the ANSI code page, as a 256-entry table.
//
// Wherever the parser steps through 8-bit text one character at a time, a
// character is two bytes when its first byte is a lead byte of the ANSI code
// page and the next byte is not NUL, and one byte otherwise. Asking the
// platform for every byte would cost a virtual call per byte, so the answer
// is taken once per thread, environment and code page and kept here.

#ifndef TVN_XML_LEAD_BYTES_H_
#define TVN_XML_LEAD_BYTES_H_

#include <cstddef>
#include <cstdint>

namespace tvn {
namespace xml {

// What the parser needs to know of the ANSI code page, taken from the
// platform environment at once: XmlTextDoc keeps a copy from the time it was
// indexed, so that navigation asks the platform nothing per element.
struct AnsiCharset {
  unsigned codePage = 0;
  bool asciiCompatible = false;  // see isAsciiCompatible
  bool hasLeadBytes = false;
  bool lead[256] = {};
  const bool* leadTable() const { return hasLeadBytes ? lead : nullptr; }
};

// The charset of the current default environment (one call of
// ansiCodePage; the lead bytes are asked again only when the environment or
// its code page changed). Valid on this thread until the next call.
const AnsiCharset& currentAnsiCharset();

// The lead-byte table of the current platform environment's ANSI code page,
// or nullptr when the code page has no lead bytes (every single-byte code
// page): callers then treat every byte as one character and may take fast
// paths. The pointer stays valid on this thread until the default
// environment or its ANSI code page changes.
const bool* leadByteTable();

// Length in bytes of the character at p (p[0] != 0) under `lead`.
inline size_t charLength(const bool* lead, const char* p) {
  return (lead != nullptr && lead[static_cast<uint8_t>(p[0])] && p[1] != 0) ? 2 : 1;
}

// Whether code points below 0x80 are encoded as themselves in this code page
// (true for every Windows ANSI code page and the common 8-bit ones), so that
// ASCII text needs no conversion into or out of it.
bool isAsciiCompatible(unsigned codePage);

}  // namespace xml
}  // namespace tvn

#endif  // TVN_XML_LEAD_BYTES_H_
