#include "xml/entities.h"

#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "platform/byte_order.h"
#include "platform/platform.h"
#include "xml/lead_bytes.h"

namespace tvn {
namespace xml {
namespace {

struct NamedEntity {
  const char* name;  // HTML 4.01 spelling
  uint32_t codePoint;
};

// The 252 character entities of HTML 4.01 (Latin-1, symbols, specials) and
// apos, sorted by lower-cased name; two names alike but for case are
// adjacent, the one spelled with a capital first.
const NamedEntity kEntities[] = {
    {"Aacute", 193},
    {"aacute", 225},
    {"Acirc", 194},
    {"acirc", 226},
    {"acute", 180},
    {"AElig", 198},
    {"aelig", 230},
    {"Agrave", 192},
    {"agrave", 224},
    {"alefsym", 8501},
    {"Alpha", 913},
    {"alpha", 945},
    {"amp", 38},
    {"and", 8743},
    {"ang", 8736},
    {"apos", 39},
    {"Aring", 197},
    {"aring", 229},
    {"asymp", 8776},
    {"Atilde", 195},
    {"atilde", 227},
    {"Auml", 196},
    {"auml", 228},
    {"bdquo", 8222},
    {"Beta", 914},
    {"beta", 946},
    {"brvbar", 166},
    {"bull", 8226},
    {"cap", 8745},
    {"Ccedil", 199},
    {"ccedil", 231},
    {"cedil", 184},
    {"cent", 162},
    {"Chi", 935},
    {"chi", 967},
    {"circ", 710},
    {"clubs", 9827},
    {"cong", 8773},
    {"copy", 169},
    {"crarr", 8629},
    {"cup", 8746},
    {"curren", 164},
    {"Dagger", 8225},
    {"dagger", 8224},
    {"dArr", 8659},
    {"darr", 8595},
    {"deg", 176},
    {"Delta", 916},
    {"delta", 948},
    {"diams", 9830},
    {"divide", 247},
    {"Eacute", 201},
    {"eacute", 233},
    {"Ecirc", 202},
    {"ecirc", 234},
    {"Egrave", 200},
    {"egrave", 232},
    {"empty", 8709},
    {"emsp", 8195},
    {"ensp", 8194},
    {"Epsilon", 917},
    {"epsilon", 949},
    {"equiv", 8801},
    {"Eta", 919},
    {"eta", 951},
    {"ETH", 208},
    {"eth", 240},
    {"Euml", 203},
    {"euml", 235},
    {"euro", 8364},
    {"exist", 8707},
    {"fnof", 402},
    {"forall", 8704},
    {"frac12", 189},
    {"frac14", 188},
    {"frac34", 190},
    {"frasl", 8260},
    {"Gamma", 915},
    {"gamma", 947},
    {"ge", 8805},
    {"gt", 62},
    {"hArr", 8660},
    {"harr", 8596},
    {"hearts", 9829},
    {"hellip", 8230},
    {"Iacute", 205},
    {"iacute", 237},
    {"Icirc", 206},
    {"icirc", 238},
    {"iexcl", 161},
    {"Igrave", 204},
    {"igrave", 236},
    {"image", 8465},
    {"infin", 8734},
    {"int", 8747},
    {"Iota", 921},
    {"iota", 953},
    {"iquest", 191},
    {"isin", 8712},
    {"Iuml", 207},
    {"iuml", 239},
    {"Kappa", 922},
    {"kappa", 954},
    {"Lambda", 923},
    {"lambda", 955},
    {"lang", 9001},
    {"laquo", 171},
    {"lArr", 8656},
    {"larr", 8592},
    {"lceil", 8968},
    {"ldquo", 8220},
    {"le", 8804},
    {"lfloor", 8970},
    {"lowast", 8727},
    {"loz", 9674},
    {"lrm", 8206},
    {"lsaquo", 8249},
    {"lsquo", 8216},
    {"lt", 60},
    {"macr", 175},
    {"mdash", 8212},
    {"micro", 181},
    {"middot", 183},
    {"minus", 8722},
    {"Mu", 924},
    {"mu", 956},
    {"nabla", 8711},
    {"nbsp", 160},
    {"ndash", 8211},
    {"ne", 8800},
    {"ni", 8715},
    {"not", 172},
    {"notin", 8713},
    {"nsub", 8836},
    {"Ntilde", 209},
    {"ntilde", 241},
    {"Nu", 925},
    {"nu", 957},
    {"Oacute", 211},
    {"oacute", 243},
    {"Ocirc", 212},
    {"ocirc", 244},
    {"OElig", 338},
    {"oelig", 339},
    {"Ograve", 210},
    {"ograve", 242},
    {"oline", 8254},
    {"Omega", 937},
    {"omega", 969},
    {"Omicron", 927},
    {"omicron", 959},
    {"oplus", 8853},
    {"or", 8744},
    {"ordf", 170},
    {"ordm", 186},
    {"Oslash", 216},
    {"oslash", 248},
    {"Otilde", 213},
    {"otilde", 245},
    {"otimes", 8855},
    {"Ouml", 214},
    {"ouml", 246},
    {"para", 182},
    {"part", 8706},
    {"permil", 8240},
    {"perp", 8869},
    {"Phi", 934},
    {"phi", 966},
    {"Pi", 928},
    {"pi", 960},
    {"piv", 982},
    {"plusmn", 177},
    {"pound", 163},
    {"Prime", 8243},
    {"prime", 8242},
    {"prod", 8719},
    {"prop", 8733},
    {"Psi", 936},
    {"psi", 968},
    {"quot", 34},
    {"radic", 8730},
    {"rang", 9002},
    {"raquo", 187},
    {"rArr", 8658},
    {"rarr", 8594},
    {"rceil", 8969},
    {"rdquo", 8221},
    {"real", 8476},
    {"reg", 174},
    {"rfloor", 8971},
    {"Rho", 929},
    {"rho", 961},
    {"rlm", 8207},
    {"rsaquo", 8250},
    {"rsquo", 8217},
    {"sbquo", 8218},
    {"Scaron", 352},
    {"scaron", 353},
    {"sdot", 8901},
    {"sect", 167},
    {"shy", 173},
    {"Sigma", 931},
    {"sigma", 963},
    {"sigmaf", 962},
    {"sim", 8764},
    {"spades", 9824},
    {"sub", 8834},
    {"sube", 8838},
    {"sum", 8721},
    {"sup", 8835},
    {"sup1", 185},
    {"sup2", 178},
    {"sup3", 179},
    {"supe", 8839},
    {"szlig", 223},
    {"Tau", 932},
    {"tau", 964},
    {"there4", 8756},
    {"Theta", 920},
    {"theta", 952},
    {"thetasym", 977},
    {"thinsp", 8201},
    {"THORN", 222},
    {"thorn", 254},
    {"tilde", 732},
    {"times", 215},
    {"trade", 8482},
    {"Uacute", 218},
    {"uacute", 250},
    {"uArr", 8657},
    {"uarr", 8593},
    {"Ucirc", 219},
    {"ucirc", 251},
    {"Ugrave", 217},
    {"ugrave", 249},
    {"uml", 168},
    {"upsih", 978},
    {"Upsilon", 933},
    {"upsilon", 965},
    {"Uuml", 220},
    {"uuml", 252},
    {"weierp", 8472},
    {"Xi", 926},
    {"xi", 958},
    {"Yacute", 221},
    {"yacute", 253},
    {"yen", 165},
    {"Yuml", 376},
    {"yuml", 255},
    {"Zeta", 918},
    {"zeta", 950},
    {"zwj", 8205},
    {"zwnj", 8204},
};

constexpr size_t kEntityCount = sizeof kEntities / sizeof kEntities[0];
static_assert(kEntityCount == 253, "HTML 4.01 entities plus apos");

inline uint8_t lower(uint8_t b) { return (b >= 'A' && b <= 'Z') ? static_cast<uint8_t>(b + 32) : b; }

// Compares the entity name, lower-cased, with a lower-cased key.
int compareLower(const char* entity, const char* key, size_t keyLength) {
  size_t i = 0;
  for (; entity[i] != '\0' && i < keyLength; ++i) {
    uint8_t a = lower(static_cast<uint8_t>(entity[i]));
    uint8_t b = static_cast<uint8_t>(key[i]);
    if (a != b) return a < b ? -1 : 1;
  }
  if (entity[i] == '\0') return i == keyLength ? 0 : -1;
  return 1;
}

// Converts one code point to the ANSI code page as the system's wide-to-
// multibyte conversion does into a 5-byte buffer: the number of bytes
// produced into `out`, or 0 when it produced nothing or had to use the
// default character.
size_t encodeCodePoint(uint32_t number, const AnsiCharset& charset, char out[5]) {
  if (number < 0x80 && charset.asciiCompatible) {
    out[0] = static_cast<char>(number);
    return 1;
  }
  platform::Env* env = platform::Env::Default();
  // Latin-1 code points recur in field data: remember their conversions.
  struct Cached { bool known; uint8_t length; char bytes[5]; };
  struct Cache { platform::Env* env = nullptr; unsigned cp = 0; Cached e[256] = {}; };
  thread_local Cache cache;
  if (cache.env != env || cache.cp != charset.codePage) {
    cache = Cache();
    cache.env = env;
    cache.cp = charset.codePage;
  }
  if (number < 256 && cache.e[number].known) {
    const Cached& c = cache.e[number];
    std::memcpy(out, c.bytes, c.length);
    return c.length;
  }
  char16_t units[2];
  size_t count = 1;
  if (number < 0x10000) {
    units[0] = static_cast<char16_t>(number);
  } else {
    units[0] = static_cast<char16_t>(0xD800 + (((number - 0x10000) >> 10) & 0x3FF));
    units[1] = static_cast<char16_t>(0xDC00 + (number & 0x3FF));
    count = 2;
  }
  std::string bytes;
  bool usedDefault = false;
  const bool ok = env->fromUtf16(0, units, count, &bytes, &usedDefault) && !usedDefault &&
                  !bytes.empty() && bytes.size() <= 5;
  const size_t length = ok ? bytes.size() : 0;
  if (ok) std::memcpy(out, bytes.data(), length);
  if (number < 256) {
    Cached& c = cache.e[number];
    c.known = true;
    c.length = static_cast<uint8_t>(length);
    std::memcpy(c.bytes, out, length);
  }
  return length;
}

// The five names of XML, which make up nearly all references in practice;
// `lowered` is the lower-cased name. None of them has a twin in other case.
uint32_t xmlName(const char* lowered, size_t n) {
  switch (n) {
    case 2:
      if (lowered[1] != 't') return 0;
      return lowered[0] == 'l' ? 60 : lowered[0] == 'g' ? 62 : 0;
    case 3:
      return std::memcmp(lowered, "amp", 3) == 0 ? 38 : 0;
    case 4:
      if (std::memcmp(lowered, "quot", 4) == 0) return 34;
      return std::memcmp(lowered, "apos", 4) == 0 ? 39 : 0;
    default:
      return 0;
  }
}

// strtol on a short digit string, as the C run-time reads it: leading
// whitespace, a sign, for base 16 an optional 0x; stops at the first
// non-digit; no digits give 0. The inputs here have at most 8 digits, so
// there is no overflow to care about.
long parseNumber(const char* p, const char* end, int base) {
  while (p < end && (*p == ' ' || (*p >= '\t' && *p <= '\r'))) ++p;
  bool negative = false;
  if (p < end && (*p == '+' || *p == '-')) negative = *p++ == '-';
  if (base == 16 && end - p >= 3 && p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
    char h = p[2];
    if ((h >= '0' && h <= '9') || (h >= 'a' && h <= 'f') || (h >= 'A' && h <= 'F')) p += 2;
  }
  long value = 0;
  for (; p < end; ++p) {
    int digit;
    char ch = *p;
    if (ch >= '0' && ch <= '9') digit = ch - '0';
    else if (ch >= 'a' && ch <= 'z') digit = ch - 'a' + 10;
    else if (ch >= 'A' && ch <= 'Z') digit = ch - 'A' + 10;
    else break;
    if (digit >= base) break;
    value = value * base + digit;
  }
  return negative ? -value : value;
}

}  // namespace

uint32_t namedReference(const char* name, size_t length) {
  char key[16];
  if (length == 0 || length > 8) return 0;
  for (size_t i = 0; i < length; ++i) key[i] = static_cast<char>(lower(static_cast<uint8_t>(name[i])));
  size_t lo = 0;
  size_t hi = kEntityCount;
  while (lo < hi) {
    size_t mid = (lo + hi) / 2;
    if (compareLower(kEntities[mid].name, key, length) < 0) lo = mid + 1;
    else hi = mid;
  }
  if (lo == kEntityCount || compareLower(kEntities[lo].name, key, length) != 0) return 0;
  if (lo + 1 < kEntityCount && compareLower(kEntities[lo + 1].name, key, length) == 0 &&
      std::strlen(kEntities[lo + 1].name) == length &&
      std::memcmp(kEntities[lo + 1].name, name, length) == 0) {
    return kEntities[lo + 1].codePoint;  // the exact spelling of the small one
  }
  return kEntities[lo].codePoint;
}

size_t namedReferenceCount() { return kEntityCount; }

size_t namedReferencePairCount() {
  size_t pairs = 0;
  for (size_t i = 0; i + 1 < kEntityCount; ++i) {
    const char* a = kEntities[i].name;
    size_t n = std::strlen(a);
    char key[16];
    for (size_t k = 0; k < n; ++k) key[k] = static_cast<char>(lower(static_cast<uint8_t>(a[k])));
    if (compareLower(kEntities[i + 1].name, key, n) == 0) ++pairs;
  }
  return pairs;
}

std::string expandReferences(const char* text, long long length) {
  const size_t n = length < 0 ? std::strlen(text) : static_cast<size_t>(length);
  return expandReferences(text, n, currentAnsiCharset());
}

std::string expandReferences(const char* text, size_t n, const AnsiCharset& charset) {
  std::string out;
  appendExpanded(&out, text, n, charset);
  return out;
}

namespace {

// The five XML references, as they are written nearly always, found by one
// table look-up and one comparison instead of a branch per kind: text full
// of them (a form document) would otherwise pay a mispredicted branch for
// nearly every one. A reference's two bytes after the '&' select its entry
// (no two of the five share one); the entry holds the reference's bytes
// (the '&' included) and the mask of their length, so that a text matches
// only when it spells that reference exactly. Entries of no reference have
// mask 0 and pattern 1, which nothing matches.
struct XmlReference {
  uint64_t pattern;
  uint64_t mask;
  uint32_t length;
  char value;
};

constexpr unsigned xmlReferenceSlot(uint8_t first, uint8_t second) {
  return (first * 3u + second) & 63u;
}

struct XmlReferenceTable {
  XmlReference slot[64];
  constexpr XmlReferenceTable() : slot() {
    for (XmlReference& e : slot) e = XmlReference{1, 0, 0, 0};
    const struct { const char* name; char value; } kFive[] = {
        {"&lt;", '<'}, {"&gt;", '>'}, {"&amp;", '&'}, {"&quot;", '"'}, {"&apos;", '\''}};
    for (const auto& f : kFive) {
      uint64_t pattern = 0;
      uint32_t length = 0;
      while (f.name[length] != '\0') {
        pattern |= static_cast<uint64_t>(static_cast<uint8_t>(f.name[length])) << (8 * length);
        ++length;
      }
      const uint64_t mask = (uint64_t{1} << (8 * length)) - 1;
      slot[xmlReferenceSlot(static_cast<uint8_t>(f.name[1]), static_cast<uint8_t>(f.name[2]))] =
          XmlReference{pattern, mask, length, f.value};
    }
  }
};

constexpr bool xmlReferenceSlotsDistinct() {
  const unsigned slots[] = {xmlReferenceSlot('l', 't'), xmlReferenceSlot('g', 't'),
                            xmlReferenceSlot('a', 'm'), xmlReferenceSlot('q', 'u'),
                            xmlReferenceSlot('a', 'p')};
  for (unsigned i = 0; i < 5; ++i) {
    for (unsigned k = i + 1; k < 5; ++k) {
      if (slots[i] == slots[k]) return false;
    }
  }
  return true;
}
static_assert(xmlReferenceSlotsDistinct(), "each XML reference has a slot of its own");

constexpr XmlReferenceTable kXmlReferences;

// The XML reference at p (an '&' with 8 bytes readable): its length in
// bytes (0: none of the five) and its character.
inline size_t xmlReference(const char* p, char* c) {
  const uint64_t v = get64le(reinterpret_cast<const uint8_t*>(p));
  const XmlReference& e =
      kXmlReferences.slot[xmlReferenceSlot(static_cast<uint8_t>(p[1]), static_cast<uint8_t>(p[2]))];
  *c = e.value;
  return (v & e.mask) == e.pattern ? e.length : 0;
}

// Any reference at p (an '&'): a name up to ';', at most 9 bytes, all below
// 0x80, read as a decimal or hexadecimal number or looked up by name. The
// bytes it stands for go to `bytes`; their count is returned, 0 when the
// reference is malformed or unknown or its character has no bytes in the
// code page (then the '&' stays as written). *next is set past the ';'.
size_t generalReference(const char* p, const char* end, const AnsiCharset& charset, char bytes[5],
                        const char** next) {
  const char* nameStart = p + 1;
  const char* q = nameStart;
  char lowered[10];
  size_t collected = 0;
  bool complete = false;
  while (q < end) {
    uint8_t b = static_cast<uint8_t>(*q);
    if (b == ';') {
      complete = true;
      break;
    }
    if (b >= 0x80 || collected == 9) break;
    lowered[collected++] = static_cast<char>(lower(b));
    ++q;
  }
  if (!complete) return 0;
  uint32_t number = 0;
  if (collected > 0 && lowered[0] == '#') {
    long v = (collected > 1 && lowered[1] == 'x')
                 ? parseNumber(lowered + 2, lowered + collected, 16)
                 : parseNumber(lowered + 1, lowered + collected, 10);
    number = static_cast<uint32_t>(v);
  } else {
    number = xmlName(lowered, collected);
    if (number == 0) number = namedReference(nameStart, collected);
  }
  *next = q + 1;
  return number != 0 ? encodeCodePoint(number, charset, bytes) : 0;
}

}  // namespace

void appendExpanded(std::string* out, const char* text, size_t n, const AnsiCharset& charset) {
  expandAt(out, out->size(), text, n, charset);
}

void expandAt(std::string* out, size_t at, const char* text, size_t n, const AnsiCharset& charset) {
  if (std::memchr(text, '&', n) == nullptr) {
    out->resize(at);
    out->append(text, n);
    return;
  }
  const char* const end = text + n;
  const bool* lead = charset.leadTable();
  // The output is written behind what *out holds, into room for the input's
  // size, which it never outgrows (every reference is at least as long as
  // its bytes); `room` guards that all the same. 16 bytes of slack let
  // plain runs be copied in whole 16-byte blocks.
  // What *out holds already is overwritten rather than zeroed anew.
  if (out->size() < at + n + 16) out->resize(at + n + 16);
  char* w = &(*out)[at];
  auto room = [&](size_t more) {
    size_t used = static_cast<size_t>(w - out->data());
    if (used + more + 16 > out->size()) {
      out->resize(used + more + 16 + static_cast<size_t>(end - text));
      w = &(*out)[0] + used;
    }
  };
  // The reference at p (an '&'), not one of the five XML ones: its bytes
  // written, or the '&' kept. Returns where reading goes on.
  auto other = [&](const char* p) -> const char* {
    char bytes[5];
    const char* next = p + 1;
    const size_t produced = generalReference(p, end, charset, bytes, &next);
    if (produced == 0) {
      *w++ = '&';
      return p + 1;
    }
    room(produced);
    std::memcpy(w, bytes, produced);
    w += produced;
    return next;
  };
  const char* p = text;
#if defined(__SSE2__)
  if (lead == nullptr && charset.asciiCompatible) {
    // 16 bytes at a time. All the '&' of a block are found at once, so
    // that where the next reference is does not wait for the decoding of
    // the one before: the references of a block are read independently
    // and only the output position is carried from one to the next. The
    // plain run before each is copied as a whole 16-byte block (bytes
    // copied past it are overwritten next). 32 bytes left keep every
    // reference's 8-byte read, and the 16-byte copy from any place in the
    // block, inside the text.
    const __m128i ampersand = _mm_set1_epi8('&');
    while (end - p >= 32) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, ampersand)));
      if (mask == 0) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(w), v);
        p += 16;
        w += 16;
        continue;
      }
      const char* const block = p;
      do {
        const char* a = block + __builtin_ctz(mask);
        mask &= mask - 1;
        if (a < p) continue;  // inside a numeric reference read already
        _mm_storeu_si128(reinterpret_cast<__m128i*>(w),
                         _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
        w += a - p;
        char c;
        const size_t length = xmlReference(a, &c);
        if (length != 0) {
          *w++ = c;
          p = a + length;
        } else {
          p = other(a);
        }
      } while (mask != 0);
    }
  }
#endif
  while (p < end) {
    // The plain run up to the next '&' that begins a character.
    if (lead == nullptr) {
      while (p < end && *p != '&') *w++ = *p++;
    } else {
      while (p < end && *p != '&') {
        const size_t len = (lead[static_cast<uint8_t>(*p)] && p + 1 < end && p[1] != '\0') ? 2 : 1;
        for (size_t k = 0; k < len; ++k) *w++ = *p++;
      }
    }
    if (p == end) break;
    if (charset.asciiCompatible && end - p >= 8) {
      char c;
      const size_t length = xmlReference(p, &c);
      if (length != 0) {
        *w++ = c;
        p += length;
        continue;
      }
    } else if (charset.asciiCompatible && end - p >= 4) {
      const char a = p[1];
      if ((a == 'l' || a == 'g') && p[2] == 't' && p[3] == ';') {
        *w++ = a == 'l' ? '<' : '>';
        p += 4;
        continue;
      }
      if (end - p >= 5 && a == 'a' && p[2] == 'm' && p[3] == 'p' && p[4] == ';') {
        *w++ = '&';
        p += 5;
        continue;
      }
      if (end - p >= 6 && p[5] == ';' &&
          (std::memcmp(p + 1, "quot", 4) == 0 || std::memcmp(p + 1, "apos", 4) == 0)) {
        *w++ = a == 'q' ? '"' : '\'';
        p += 6;
        continue;
      }
    }
    p = other(p);
  }
  out->resize(static_cast<size_t>(w - out->data()));
}

std::string escapeSpecials(const char* text) {
  const size_t n = std::strlen(text);
  const bool* lead = leadByteTable();
  std::string out;
  out.reserve(n + n / 10 + 7);
  for (const char* p = text; *p != '\0';) {
    switch (*p) {
      case '<': out += "&lt;"; ++p; continue;
      case '&': out += "&amp;"; ++p; continue;
      case '>': out += "&gt;"; ++p; continue;
      case '"': out += "&quot;"; ++p; continue;
      case '\'': out += "&apos;"; ++p; continue;
      default: break;
    }
    size_t len = charLength(lead, p);
    out.append(p, len);
    p += len;
  }
  return out;
}

}  // namespace xml
}  // namespace tvn
