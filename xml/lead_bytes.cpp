/*
 * Builds a per-thread snapshot of the ANSI code page, asking the platform about all 256 byte
 * values on a refill and about the code page number alone otherwise.
 */
#include "xml/lead_bytes.h"

#include "platform/platform.h"

namespace tvn {
namespace xml {
namespace {

struct CharsetCache {
  platform::Env* env = nullptr;
  bool valid = false;
  AnsiCharset charset;
};

}  // namespace

const AnsiCharset& currentAnsiCharset() {
  thread_local CharsetCache cache;
  platform::Env* env = platform::Env::Default();
  const unsigned cp = env->ansiCodePage();
  // A refill overwrites the same object, so references and table pointers handed out earlier on
  // this thread then show the new code page.
  if (!cache.valid || cache.env != env || cache.charset.codePage != cp) {
    AnsiCharset& c = cache.charset;
    c.codePage = cp;
    c.asciiCompatible = isAsciiCompatible(cp);
    // Cleared first because the previous code page may have left it true, and leadTable() would
    // then return a table instead of nullptr.
    c.hasLeadBytes = false;
    for (int b = 0; b < 256; ++b) {
      c.lead[b] = env->isLeadByte(static_cast<uint8_t>(b));
      if (c.lead[b]) c.hasLeadBytes = true;
    }
    cache.env = env;
    cache.valid = true;
  }
  return cache.charset;
}

const bool* leadByteTable() { return currentAnsiCharset().leadTable(); }

bool isAsciiCompatible(unsigned cp) {
  switch (cp) {
    case 437: case 850: case 852: case 855: case 857: case 858: case 860:
    case 861: case 862: case 863: case 864: case 865: case 866: case 869:
    case 874: case 932: case 936: case 949: case 950: case 1250: case 1251:
    case 1252: case 1253: case 1254: case 1255: case 1256: case 1257:
    case 1258: case 20127: case 20866: case 21866: case 28591: case 28592:
    case 28593: case 28594: case 28595: case 28596: case 28597: case 28598:
    case 28599: case 28603: case 28605: case 51932: case 51936: case 51949:
    case 54936: case 65001:
      return true;
    // Unlisted code pages, 1200 for example, count as incompatible.
    default:
      return false;
  }
}

}  // namespace xml
}  // namespace tvn
