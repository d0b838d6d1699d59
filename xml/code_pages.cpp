#include "xml/code_pages.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <set>
#include <unordered_map>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "platform/byte_order.h"
#include "platform/platform.h"
#include "xml/lead_bytes.h"

namespace tvn {
namespace xml {
namespace {

struct Alias {
  const char* name;  // lower case
  int codePage;
};

// Encoding names as they occur in XML declarations and HTML meta elements,
// sorted by name. The entries are kept exactly as files in the field use
// them, including the odd ones: the EBCDIC names cp500, csibm500,
// ebcdic-cp-be and ebcdic-cp-ch give 775, the misspellings shifft_jis and
// shifft_jis-ms give 932, and "cp1256 " with its trailing blank is an alias
// of its own.
const Alias kAliases[] = {
    {"_iso-2022-jp", 50221},
    {"_iso-2022-jp$sio", 50222},
    {"ansi_x3.4-1968", 20127},
    {"ansi_x3.4-1986", 20127},
    {"arabic", 28596},
    {"ascii", 20127},
    {"asmo-708", 708},
    {"big5", 950},
    {"big5-hkscs", 950},
    {"ccsid00858", 858},
    {"chinese", 936},
    {"cn-big5", 950},
    {"cn-gb", 936},
    {"codepage437", 437},
    {"cp-gr", 869},
    {"cp-is", 861},
    {"cp00858", 858},
    {"cp1125", 1125},
    {"cp1133", 1133},
    {"cp1200", 1200},
    {"cp12000", 12000},
    {"cp12001", 12001},
    {"cp1201", 1201},
    {"cp1250", 1250},
    {"cp1251", 1251},
    {"cp1252", 1252},
    {"cp1253", 1253},
    {"cp1254", 1254},
    {"cp1255", 1255},
    {"cp1256", 1256},
    {"cp1256 ", 1256},
    {"cp1257", 1257},
    {"cp1258", 1258},
    {"cp1361", 1361},
    {"cp154", 154},
    {"cp367", 20127},
    {"cp437", 437},
    {"cp500", 775},
    {"cp50221", 50221},
    {"cp51932", 51932},
    {"cp65001", 65001},
    {"cp737", 737},
    {"cp775", 775},
    {"cp819", 28591},
    {"cp850", 850},
    {"cp852", 852},
    {"cp853", 853},
    {"cp855", 855},
    {"cp857", 857},
    {"cp858", 858},
    {"cp860", 860},
    {"cp861", 861},
    {"cp862", 862},
    {"cp863", 863},
    {"cp864", 864},
    {"cp865", 865},
    {"cp866", 866},
    {"cp869", 869},
    {"cp874", 874},
    {"cp932", 932},
    {"cp936", 936},
    {"cp949", 949},
    {"cp950", 950},
    {"csascii", 20127},
    {"csbig5", 950},
    {"cseuckr", 51949},
    {"cseucpkdfmtjapanese", 20932},
    {"csgb2312", 936},
    {"csgb231280", 936},
    {"csibm500", 775},
    {"csibm855", 855},
    {"csibm857", 857},
    {"csibm860", 860},
    {"csibm861", 861},
    {"csibm863", 863},
    {"csibm864", 864},
    {"csibm865", 865},
    {"csibm866", 866},
    {"csibm869", 869},
    {"csiso2022jp", 50221},
    {"csiso2022kr", 50225},
    {"csiso58gb231280", 936},
    {"csisolatin1", 28591},
    {"csisolatin2", 28592},
    {"csisolatin3", 28593},
    {"csisolatin4", 28594},
    {"csisolatin5", 28595},
    {"csisolatinarabic", 28596},
    {"csisolatincyrillic", 28595},
    {"csisolatingreek", 28597},
    {"csisolatinhebrew", 28598},
    {"cskoi8r", 20866},
    {"csksc56011987", 949},
    {"csmacintosh", 10000},
    {"cspc775baltic", 775},
    {"cspc8", 437},
    {"cspc850multilingual", 850},
    {"cspc862latinhebrew", 862},
    {"cspc8codepage437", 437},
    {"cspcp852", 852},
    {"csptcp154", 154},
    {"csshiftjis", 932},
    {"csunicode11utf7", 65000},
    {"cswindows31j", 932},
    {"cyrillic", 28595},
    {"cyrillic-asian", 154},
    {"dos-720", 720},
    {"dos-862", 862},
    {"dos-874", 874},
    {"ebcdic-cp-be", 775},
    {"ebcdic-cp-ch", 775},
    {"ecma-114", 28596},
    {"ecma-118", 28597},
    {"elot_928", 28597},
    {"euc-cn", 51936},
    {"euc-jp", 20932},
    {"euc-kr", 51949},
    {"extended_unix_code_packed_format_for_japanese", 20932},
    {"gb18030", 54936},
    {"gb2312", 936},
    {"gb2312-80", 936},
    {"gb231280", 936},
    {"gb_2312-80", 936},
    {"gbk", 936},
    {"greek", 28597},
    {"greek8", 28597},
    {"hebrew", 28598},
    {"hz-gb-2312", 52936},
    {"ibm-cp1133", 1133},
    {"ibm00858", 858},
    {"ibm367", 20127},
    {"ibm437", 437},
    {"ibm737", 737},
    {"ibm775", 775},
    {"ibm819", 28591},
    {"ibm850", 850},
    {"ibm852", 852},
    {"ibm855", 855},
    {"ibm857", 857},
    {"ibm860", 860},
    {"ibm861", 861},
    {"ibm862", 862},
    {"ibm863", 863},
    {"ibm864", 864},
    {"ibm865", 865},
    {"ibm866", 866},
    {"ibm869", 869},
    {"iso-2022-jp", 50220},
    {"iso-2022-jp-ms", 50221},
    {"iso-2022-kr", 50225},
    {"iso-4873:1986", 54936},
    {"iso-8859-1", 28591},
    {"iso-8859-11", 874},
    {"iso-8859-13", 28603},
    {"iso-8859-15", 28605},
    {"iso-8859-2", 28592},
    {"iso-8859-3", 28593},
    {"iso-8859-4", 28594},
    {"iso-8859-5", 28595},
    {"iso-8859-6", 28596},
    {"iso-8859-7", 28597},
    {"iso-8859-8", 28598},
    {"iso-8859-8-i", 38598},
    {"iso-8859-9", 28599},
    {"iso-ir-100", 28591},
    {"iso-ir-101", 28592},
    {"iso-ir-109", 28593},
    {"iso-ir-110", 28594},
    {"iso-ir-126", 28597},
    {"iso-ir-127", 28596},
    {"iso-ir-138", 28598},
    {"iso-ir-144", 28595},
    {"iso-ir-148", 28599},
    {"iso-ir-149", 949},
    {"iso-ir-58", 936},
    {"iso-ir-6", 20127},
    {"iso-ir-6us", 20127},
    {"iso2022-jp-ms", 50221},
    {"iso2022-kr", 50225},
    {"iso646-us", 20127},
    {"iso8859-1", 28591},
    {"iso8859-13", 28603},
    {"iso8859-15", 28605},
    {"iso8859-2", 28592},
    {"iso8859-3", 28593},
    {"iso8859-4", 28594},
    {"iso8859-5", 28595},
    {"iso8859-6", 28596},
    {"iso8859-7", 28597},
    {"iso8859-8", 28598},
    {"iso8859-8-i", 38598},
    {"iso8859-9", 28599},
    {"iso_646.irv:1991", 20127},
    {"iso_8859-1", 28591},
    {"iso_8859-15", 28605},
    {"iso_8859-1:1987", 28591},
    {"iso_8859-2", 28592},
    {"iso_8859-2:1987", 28592},
    {"iso_8859-3", 28593},
    {"iso_8859-3:1988", 28593},
    {"iso_8859-4", 28594},
    {"iso_8859-4:1988", 28594},
    {"iso_8859-5", 28595},
    {"iso_8859-5:1988", 28595},
    {"iso_8859-6", 28596},
    {"iso_8859-6:1987", 28596},
    {"iso_8859-7", 28597},
    {"iso_8859-7:1987", 28597},
    {"iso_8859-8", 28598},
    {"iso_8859-8:1988", 28598},
    {"iso_8859-9", 28599},
    {"iso_8859-9:1989", 28599},
    {"johab", 1361},
    {"koi", 20866},
    {"koi8", 20866},
    {"koi8-r", 20866},
    {"koi8-ru", 21866},
    {"koi8-u", 21866},
    {"koi8r", 20866},
    {"korean", 949},
    {"ks-c-5601", 949},
    {"ks-c5601", 949},
    {"ks_c_5601", 949},
    {"ks_c_5601-1987", 949},
    {"ks_c_5601-1989", 949},
    {"ks_c_5601_1987", 949},
    {"ksc5601", 949},
    {"ksc_5601", 949},
    {"l1", 28591},
    {"l2", 28592},
    {"l3", 28593},
    {"l4", 28594},
    {"l5", 28599},
    {"l9", 28605},
    {"latin-9", 28605},
    {"latin1", 28591},
    {"latin2", 28592},
    {"latin3", 28593},
    {"latin4", 28594},
    {"latin5", 28599},
    {"latin9", 28605},
    {"logical", 38598},
    {"mac", 10000},
    {"macintosh", 10000},
    {"ms-ansi", 1252},
    {"ms-arab", 1256},
    {"ms-cyrl", 1251},
    {"ms-ee", 1250},
    {"ms-greek", 1253},
    {"ms-hebr", 1255},
    {"ms-turk", 1254},
    {"ms50221", 50221},
    {"ms51932", 51932},
    {"ms932", 932},
    {"ms936", 936},
    {"ms_kanji", 932},
    {"pc-multilingual-850+euro", 858},
    {"pt154", 154},
    {"ptcp154", 154},
    {"shifft_jis", 932},
    {"shifft_jis-ms", 932},
    {"shift-jis", 932},
    {"shift_jis", 932},
    {"sjis", 932},
    {"sjis-ms", 932},
    {"sjis-open", 932},
    {"sjis-win", 932},
    {"tis-620", 874},
    {"ucs-2", 1200},
    {"ucs-2be", 1201},
    {"ucs-2le", 1200},
    {"uhc", 949},
    {"unicode", 1200},
    {"unicode-1-1-utf-7", 65000},
    {"unicode-1-1-utf-8", 65001},
    {"unicode-2-0-utf-8", 65001},
    {"unicodefffe", 1201},
    {"us", 20127},
    {"us-ascii", 20127},
    {"utf-16", 1200},
    {"utf-16be", 1201},
    {"utf-16le", 1200},
    {"utf-32", 12000},
    {"utf-32be", 12001},
    {"utf-32le", 12000},
    {"utf-7", 65000},
    {"utf-8", 65001},
    {"utf16", 1200},
    {"utf16be", 1201},
    {"utf16le", 1200},
    {"utf32", 12000},
    {"utf32be", 12001},
    {"utf32le", 12000},
    {"utf8", 65001},
    {"visual", 28598},
    {"winbaltrim", 1257},
    {"windows-1250", 1250},
    {"windows-1251", 1251},
    {"windows-1252", 1252},
    {"windows-1253", 1253},
    {"windows-1254", 1254},
    {"windows-1255", 1255},
    {"windows-1256", 1256},
    {"windows-1257", 1257},
    {"windows-1258", 1258},
    {"windows-31j", 932},
    {"windows-50221", 50221},
    {"windows-51932", 51932},
    {"windows-874", 874},
    {"windows-932", 932},
    {"windows-936", 936},
    {"x-ansi", 1252},
    {"x-chinese-cns", 20000},
    {"x-chinese-eten", 20002},
    {"x-chinese_cns", 20000},
    {"x-cp1250", 1250},
    {"x-cp1251", 1251},
    {"x-cp20001", 20001},
    {"x-cp20003", 20003},
    {"x-cp20004", 20004},
    {"x-cp20005", 20005},
    {"x-cp20261", 20261},
    {"x-cp20269", 20269},
    {"x-cp20936", 20936},
    {"x-cp20949", 20949},
    {"x-cp50227", 50227},
    {"x-euc", 51932},
    {"x-euc-cn", 51936},
    {"x-euc-jp", 51932},
    {"x-europa", 29001},
    {"x-ia5", 20105},
    {"x-ia5-german", 20106},
    {"x-ia5-norwegian", 20108},
    {"x-ia5-swedish", 20107},
    {"x-iscii-as", 57006},
    {"x-iscii-be", 57003},
    {"x-iscii-de", 57002},
    {"x-iscii-gu", 57010},
    {"x-iscii-ka", 57008},
    {"x-iscii-ma", 57009},
    {"x-iscii-or", 57007},
    {"x-iscii-pa", 57011},
    {"x-iscii-ta", 57004},
    {"x-iscii-te", 57005},
    {"x-mac-arabic", 10004},
    {"x-mac-ce", 10029},
    {"x-mac-chinesesimp", 10008},
    {"x-mac-chinesetrad", 10002},
    {"x-mac-croatian", 10082},
    {"x-mac-cyrillic", 10007},
    {"x-mac-greek", 10006},
    {"x-mac-hebrew", 10005},
    {"x-mac-icelandic", 10079},
    {"x-mac-japanese", 10001},
    {"x-mac-korean", 10003},
    {"x-mac-romanian", 10010},
    {"x-mac-thai", 10021},
    {"x-mac-turkish", 10081},
    {"x-mac-ukrainian", 10017},
    {"x-ms-cp932", 932},
    {"x-sjis", 932},
    {"x-unicode-2-0-utf-7", 65000},
    {"x-unicode-2-0-utf-8", 65001},
    {"x-x-big5", 950},
    {"x_chinese-eten", 20002},
};

constexpr size_t kAliasCount = sizeof kAliases / sizeof kAliases[0];
static_assert(kAliasCount == 365, "the alias table");

bool isAscii(const char* p, size_t n) {
  // Eight bytes at a time: whole files pass through here.
  uint64_t any = 0;
  size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    uint64_t w[4];
    std::memcpy(w, p + i, sizeof w);
    any |= w[0] | w[1] | w[2] | w[3];
    if ((any & 0x8080808080808080ull) != 0) return false;
  }
  for (; i < n; ++i) any |= static_cast<unsigned char>(p[i]);
  return (any & 0x8080808080808080ull) == 0;
}

bool isAscii(const char16_t* p, size_t n) {
  char16_t any = 0;
  for (size_t i = 0; i < n; ++i) any |= p[i];
  return any < 0x80;
}

unsigned resolve(int codePage, platform::Env* env) {
  return codePage <= 0 ? env->ansiCodePage() : static_cast<unsigned>(codePage);
}

// What the platform makes of single characters in one target code page,
// kept per thread. The target code pages met here (the ASCII-compatible
// ones) are not stateful, so the platform converts a text character by
// character and a character's bytes do not depend on its neighbours: a text
// converted one cached character at a time is the platform's conversion of
// the whole text, without converting a whole file twice when only a few of
// its characters are not ASCII.
class CharCache {
 public:
  struct Entry {
    bool known;
    bool lossy;
    uint8_t length;
    char bytes[8];
  };

  // The cache of this thread for the environment and the target (a code
  // page number, resolved); emptied when either changed.
  static CharCache* forTarget(platform::Env* env, unsigned target) {
    thread_local CharCache cache;
    if (cache.env_ != env || cache.target_ != target) {
      cache.env_ = env;
      cache.target_ = target;
      cache.bmp_.clear();
      cache.others_.clear();
      cache.probed_ = false;
    }
    return &cache;
  }

  // Whether the platform converts into the target at all: it refuses a
  // target for every character or for none, so it is asked once.
  bool accepted() {
    if (!probed_) {
      std::string probe;
      const char16_t a = u'a';
      accepted_ = env_->fromUtf16(target_, &a, 1, &probe, nullptr);
      probed_ = true;
    }
    return accepted_;
  }

  // The bytes of a code point; a value in D800..DFFF stands for a lone
  // surrogate unit. Null when the platform refuses the target or gives more
  // than 8 bytes.
  const Entry* lookup(uint32_t cp) {
    if (cp < 0x10000 && bmp_.empty()) bmp_.resize(0x10000);
    Entry& e = cp < 0x10000 ? bmp_[cp] : others_[cp];
    if (e.known) return &e;
    char16_t units[2];
    size_t count = 1;
    if (cp < 0x10000) {
      units[0] = static_cast<char16_t>(cp);
    } else {
      units[0] = static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10));
      units[1] = static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
      count = 2;
    }
    std::string bytes;
    bool usedDefault = false;
    if (!env_->fromUtf16(target_, units, count, &bytes, &usedDefault) || bytes.size() > 8) {
      return nullptr;
    }
    e.known = true;
    e.lossy = usedDefault;
    e.length = static_cast<uint8_t>(bytes.size());
    std::memcpy(e.bytes, bytes.data(), bytes.size());
    return &e;
  }

 private:
  platform::Env* env_ = nullptr;
  unsigned target_ = 0;
  bool probed_ = false;
  bool accepted_ = false;
  std::vector<Entry> bmp_;                       // U+0000..U+FFFF, on demand
  std::unordered_map<uint32_t, Entry> others_;   // the supplementary planes
};

// The code point of the well-formed UTF-8 sequence at s[0..n) (n > 0, s[0]
// at or above 0x80), and its length; 0 when the sequence is ill-formed or
// cut off.
size_t decodeUtf8Sequence(const unsigned char* s, size_t n, uint32_t* cp) {
  const unsigned char b = s[0];
  size_t len;
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  uint32_t c;
  if (b >= 0xC2 && b <= 0xDF) {
    len = 2;
    c = b & 0x1F;
  } else if (b >= 0xE0 && b <= 0xEF) {
    len = 3;
    c = b & 0x0F;
    if (b == 0xE0) lo = 0xA0;
    if (b == 0xED) hi = 0x9F;  // no surrogates
  } else if (b >= 0xF0 && b <= 0xF4) {
    len = 4;
    c = b & 0x07;
    if (b == 0xF0) lo = 0x90;
    if (b == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (len > n) return 0;
  for (size_t k = 1; k < len; ++k) {
    const unsigned char t = s[k];
    if (t < (k == 1 ? lo : 0x80) || t > (k == 1 ? hi : 0xBF)) return 0;
    c = c << 6 | (t & 0x3F);
  }
  *cp = c;
  return len;
}

// Offset of the first byte at or above 0x80 in p[from..n), or n.
size_t skipAscii(const char* p, size_t from, size_t n) {
  size_t i = from;
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    std::memcpy(&w, p + i, sizeof w);
    if ((w & 0x8080808080808080ull) != 0) break;
  }
  while (i < n && static_cast<unsigned char>(p[i]) < 0x80) ++i;
  return i;
}

// The output of a conversion written over its own input: bytes go to the
// front of the buffer as long as they end at or before the input already
// consumed; from the first that would not, everything goes to a separate
// tail, so the input not yet read is never overwritten.
class InPlaceOutput {
 public:
  explicit InPlaceOutput(char* buffer) : p_(buffer) {}
  // Appends, the input having been consumed up to `consumed`.
  void put(const char* bytes, size_t n, size_t consumed) {
    if (tail_.empty() && w_ + n <= consumed) {
      if (p_ + w_ != bytes) std::memmove(p_ + w_, bytes, n);
      w_ += n;
    } else {
      tail_.append(bytes, n);
    }
  }
  void putByte(char b, size_t consumed) {
    if (tail_.empty() && w_ < consumed) p_[w_++] = b;
    else tail_.push_back(b);
  }
  bool spilling() const { return !tail_.empty(); }
  char* front() { return p_ + w_; }
  void advance(size_t n) { w_ += n; }
  // Gives *text its converted content followed by `more`.
  void finish(std::string* text, const std::string& more) {
    text->resize(w_);
    text->append(tail_);
    text->append(more);
  }

 private:
  char* p_;
  size_t w_ = 0;
  std::string tail_;
};

// The UTF-8 bytes from an ill-formed sequence on, converted the usual way,
// whole (their decoding is the platform's to decide), into *rest; a
// refused target converts to nothing.
void convertUtf8Rest(platform::Env* env, unsigned target, const char* p, size_t n,
                     std::string* rest, bool* lossy) {
  std::u16string wide;
  bool used = false;
  if (env->toUtf16(65001, p, n, &wide) &&
      env->fromUtf16(target, wide.data(), wide.size(), rest, &used)) {
    *lossy = *lossy || used;
  } else {
    rest->clear();
  }
}

// The length of the UTF-8 sequence a lead byte begins (0: none), as
// decodeUtf8Sequence reads it.
size_t utf8SequenceLength(unsigned char b) {
  if (b >= 0xC2 && b <= 0xDF) return 2;
  if (b >= 0xE0 && b <= 0xEF) return 3;
  if (b >= 0xF0 && b <= 0xF4) return 4;
  return 0;
}

// UTF-8 into the target within *text. The ASCII runs move down, each
// well-formed character is replaced by its cached bytes; from the first
// ill-formed sequence on (whose decoding is the platform's to decide) the
// rest is converted the usual way, whole.
void utf8InPlace(platform::Env* env, CharCache* cache, unsigned target, std::string* text,
                 size_t from, size_t asciiEnd, bool* lossy) {
  char* p = &(*text)[0];
  const size_t n = text->size();
  const unsigned char* s = reinterpret_cast<const unsigned char*>(p);
  InPlaceOutput out(p);
  bool anyLoss = false;
  std::string rest;
  size_t i = from;
  if (asciiEnd > i) {
    out.put(p + i, asciiEnd - i, asciiEnd);
    i = asciiEnd;
  }
  while (i < n) {
#if defined(__SSE2__)
    // An ASCII run moves down 16 bytes at a time, each block read before it
    // is written: the output never runs ahead of the input read, so no
    // byte is overwritten before it is read.
    if (!out.spilling()) {
      char* w = out.front();
      const char* const start = w;
      while (i + 16 <= n) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
        if (_mm_movemask_epi8(v) != 0) break;
        _mm_storeu_si128(reinterpret_cast<__m128i*>(w), v);
        w += 16;
        i += 16;
      }
      out.advance(static_cast<size_t>(w - start));
    }
#endif
    const size_t run = i;
    i = skipAscii(p, i, n);
    if (i > run) out.put(p + run, i - run, i);
    if (i >= n) break;
    uint32_t cp = 0;
    const size_t len = decodeUtf8Sequence(s + i, n - i, &cp);
    const CharCache::Entry* e = len != 0 ? cache->lookup(cp) : nullptr;
    if (e == nullptr) {
      convertUtf8Rest(env, target, p + i, n - i, &rest, &anyLoss);
      break;
    }
    i += len;
    out.put(e->bytes, e->length, i);
    anyLoss = anyLoss || e->lossy;
  }
  out.finish(text, rest);
  *lossy = anyLoss;
}

// UTF-16 units (two bytes each, little-endian) into the target within
// *text; a last odd byte is not used. A surrogate pair is one character, a
// surrogate without its partner one character of its own.
void utf16InPlace(platform::Env* env, CharCache* cache, unsigned target, std::string* text,
                  size_t from, bool* lossy) {
  char* p = &(*text)[0];
  const size_t n = from + ((text->size() - from) & ~size_t{1});
  const unsigned char* s = reinterpret_cast<const unsigned char*>(p);
  InPlaceOutput out(p);
  bool anyLoss = false;
  std::string rest;
  size_t r = from;
  while (r < n) {
    if (!out.spilling()) {
      // ASCII units, four at a time while they last.
      char* w = out.front();
      const char* const start = w;
      while (r + 8 <= n) {
        uint64_t v;
        std::memcpy(&v, p + r, sizeof v);
        if ((v & 0xFF80FF80FF80FF80ull) != 0) break;
        w[0] = p[r];
        w[1] = p[r + 2];
        w[2] = p[r + 4];
        w[3] = p[r + 6];
        w += 4;
        r += 8;
      }
      out.advance(static_cast<size_t>(w - start));
    }
    if (r >= n) break;
    uint32_t unit = get16le(s + r);
    if (unit < 0x80) {
      r += 2;
      out.putByte(static_cast<char>(unit), r);
      continue;
    }
    size_t step = 2;
    if (unit >= 0xD800 && unit <= 0xDBFF && r + 4 <= n) {
      const uint32_t low = get16le(s + r + 2);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
        step = 4;
      }
    }
    const CharCache::Entry* e = cache->lookup(unit);
    if (e == nullptr) {
      // Not a character the cache can hold: the rest the usual way, whole.
      std::u16string wide((n - r) / 2, u'\0');
      for (size_t k = 0; k < wide.size(); ++k) {
        wide[k] = static_cast<char16_t>(get16le(s + r + 2 * k));
      }
      bool used = false;
      if (env->fromUtf16(target, wide.data(), wide.size(), &rest, &used)) {
        anyLoss = anyLoss || used;
      } else {
        rest.clear();  // a refused target converts to nothing
      }
      break;
    }
    r += step;
    out.put(e->bytes, e->length, r);
    anyLoss = anyLoss || e->lossy;
  }
  out.finish(text, rest);
  *lossy = anyLoss;
}

}  // namespace

int codePageForName(const std::string& name) {
  if (name.empty()) return 0;
  if (name.compare(0, 6, "UTF-32") == 0) return kUtf32Marker;
  if (name.size() >= 100) return -1;
  std::string lower(name);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  const Alias* end = kAliases + kAliasCount;
  const Alias* it = std::lower_bound(kAliases, end, lower, [](const Alias& a, const std::string& key) {
    return std::strcmp(a.name, key.c_str()) < 0;
  });
  if (it == end || lower != it->name) return -1;
  return it->codePage;
}

bool codePagesDiffer(const std::string& a, const std::string& b) {
  int ca = codePageForName(a);
  int cb = codePageForName(b);
  if (ca == -1 || cb == -1) return false;
  if (ca != 0 && cb != 0) return ca != cb;
  const int acp = static_cast<int>(platform::Env::Default()->ansiCodePage());
  return (ca == 0 ? acp : ca) != (cb == 0 ? acp : cb);
}

size_t aliasCount() { return kAliasCount; }

size_t aliasCodePageCount() { return aliasCodePages().size(); }

std::vector<int> aliasCodePages() {
  std::set<int> pages;
  for (const Alias& a : kAliases) pages.insert(a.codePage);
  return std::vector<int>(pages.begin(), pages.end());
}

TextConverter::TextConverter(const std::string& sourceEncoding, const char* bytes, size_t count)
    : source_(sourceEncoding), bytes_(bytes), count_(count) {}

TextConverter::TextConverter(const std::string& sourceEncoding, const char16_t* units,
                             size_t count)
    : source_(sourceEncoding), units_(units), count_(count) {}

void TextConverter::run(const std::string& target) {
  platform::Env* env = platform::Env::Default();
  target_ = target;
  result_.clear();
  lossy_ = false;
  done_ = true;
  int targetPage = codePageForName(target);
  int sourcePage = codePageForName(source_);
  if (targetPage < 0) targetPage = 0;
  if (sourcePage < 0) sourcePage = 0;
  const unsigned out = static_cast<unsigned>(targetPage);
  const bool asciiTarget = isAsciiCompatible(resolve(targetPage, env));

  if (units_ != nullptr) {
    if (asciiTarget && isAscii(units_, count_)) {
      result_.assign(units_, units_ + count_);  // every unit below 0x80
      return;
    }
    if (!env->fromUtf16(out, units_, count_, &result_, &lossy_)) result_.clear();
    return;
  }
  if (sourcePage == kUtf32Marker || sourcePage == 12000 || sourcePage == 12001) return;
  if (sourcePage == 1200 || sourcePage == 1201) {
    // Bytes declared as UTF-16: taken as pairs in the declared byte order.
    std::u16string wide(count_ / 2, u'\0');
    const uint8_t* b = reinterpret_cast<const uint8_t*>(bytes_);
    for (size_t i = 0; i < wide.size(); ++i) {
      wide[i] = static_cast<char16_t>(sourcePage == 1200 ? get16le(b + 2 * i) : get16be(b + 2 * i));
    }
    if (!env->fromUtf16(out, wide.data(), wide.size(), &result_, &lossy_)) result_.clear();
    return;
  }
  if (asciiTarget && isAsciiCompatible(resolve(sourcePage, env)) && isAscii(bytes_, count_)) {
    result_.assign(bytes_, count_);
    return;
  }
  const unsigned targetResolved = resolve(targetPage, env);
  if (sourcePage == 65001 && targetResolved != 65001 && isAsciiCompatible(targetResolved)) {
    result_.assign(bytes_, count_);
    if (convertInPlace(&result_, 65001, target, &lossy_)) return;
  }
  result_.clear();
  lossy_ = false;
  std::u16string wide;
  if (!env->toUtf16(static_cast<unsigned>(sourcePage), bytes_, count_, &wide) ||
      !env->fromUtf16(out, wide.data(), wide.size(), &result_, &lossy_)) {
    result_.clear();
  }
}

bool TextConverter::unchanged(const std::string& target) const {
  if (units_ != nullptr) return false;
  platform::Env* env = platform::Env::Default();
  int targetPage = codePageForName(target);
  int sourcePage = codePageForName(source_);
  if (targetPage < 0) targetPage = 0;
  if (sourcePage < 0) sourcePage = 0;
  if (sourcePage == kUtf32Marker || sourcePage == 12000 || sourcePage == 12001 ||
      sourcePage == 1200 || sourcePage == 1201) {
    return false;
  }
  return isAsciiCompatible(resolve(targetPage, env)) &&
         isAsciiCompatible(resolve(sourcePage, env)) && isAscii(bytes_, count_);
}

namespace {

// The resolved target code page of a conversion from `sourcePage` (65001 or
// 1200) character by character, or 0 when there is none: a target that is
// not ASCII-compatible, UTF-8 into UTF-8, or one the platform refuses. The
// platform is asked before anything is converted, so that a refusal never
// leaves a text half converted.
unsigned inPlaceTarget(platform::Env* env, int sourcePage, const std::string& target) {
  int targetPage = codePageForName(target);
  if (targetPage < 0) targetPage = 0;
  const unsigned out = resolve(targetPage, env);
  if (!isAsciiCompatible(out)) return 0;
  if (sourcePage == 65001 && out == 65001) return 0;
  if (!CharCache::forTarget(env, out)->accepted()) return 0;
  return out;
}

constexpr size_t kOutBytes = 64 * 1024;
// Room behind the buffer's limit: a 16-byte block or a character's 8 bytes
// may start before it.
constexpr size_t kOutSlack = 32;

}  // namespace

Utf8BlockConverter::Utf8BlockConverter() : out_(new char[kOutBytes + kOutSlack]) {}

Utf8BlockConverter::~Utf8BlockConverter() { delete[] out_; }

bool Utf8BlockConverter::start(const std::string& target) {
  target_ = inPlaceTarget(platform::Env::Default(), 65001, target);
  lossy_ = false;
  spilled_ = false;
  rest_.clear();
  carried_ = 0;
  return target_ != 0;
}

void Utf8BlockConverter::flush(char* w, std::string* text) {
  text->append(out_, static_cast<size_t>(w - out_));
}

void Utf8BlockConverter::put(const char* bytes, size_t n, bool ascii, std::string* text) {
  if (spilled_) {
    rest_.append(bytes, n);
    return;
  }
  CharCache* cache = CharCache::forTarget(platform::Env::Default(), target_);
  const char* p = bytes;
  const char* const end = bytes + n;
  if (carried_ > 0) {
    // The character the last block cut: its bytes first.
    const size_t need = utf8SequenceLength(static_cast<unsigned char>(carry_[0]));
    while (carried_ < need && p < end) carry_[carried_++] = *p++;
    if (carried_ < need) return;
    uint32_t cp = 0;
    const CharCache::Entry* e =
        decodeUtf8Sequence(reinterpret_cast<const unsigned char*>(carry_), carried_, &cp) != 0
            ? cache->lookup(cp)
            : nullptr;
    if (e == nullptr) {
      spilled_ = true;
      rest_.assign(carry_, carried_);
      rest_.append(p, static_cast<size_t>(end - p));
      carried_ = 0;
      return;
    }
    text->append(e->bytes, e->length);
    lossy_ = lossy_ || e->lossy;
    carried_ = 0;
  }
  if (ascii) {
    text->append(p, static_cast<size_t>(end - p));
    return;
  }
  char* w = out_;
  char* const limit = out_ + kOutBytes;
  while (p < end) {
    if (w >= limit) {
      flush(w, text);
      w = out_;
    }
#if defined(__SSE2__)
    // ASCII 16 bytes at a time; a block with a character of 0x80 or above
    // is copied whole, the output then advancing only to that character.
    while (end - p >= 16 && w < limit) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(w), v);
      const unsigned high = static_cast<unsigned>(_mm_movemask_epi8(v));
      if (high == 0) {
        p += 16;
        w += 16;
        continue;
      }
      const int k = __builtin_ctz(high);
      p += k;
      w += k;
      break;
    }
#endif
    while (p < end && static_cast<unsigned char>(*p) < 0x80 && w < limit) *w++ = *p++;
    if (p == end) break;
    if (static_cast<unsigned char>(*p) < 0x80) continue;  // the buffer is full
    const size_t left = static_cast<size_t>(end - p);
    const size_t need = utf8SequenceLength(static_cast<unsigned char>(*p));
    if (need > left) {
      std::memcpy(carry_, p, left);  // completed by the next block
      carried_ = left;
      break;
    }
    uint32_t cp = 0;
    const size_t len = decodeUtf8Sequence(reinterpret_cast<const unsigned char*>(p), left, &cp);
    const CharCache::Entry* e = len != 0 ? cache->lookup(cp) : nullptr;
    if (e == nullptr) {
      spilled_ = true;
      rest_.assign(p, left);
      break;
    }
    std::memcpy(w, e->bytes, sizeof e->bytes);
    w += e->length;
    p += len;
    lossy_ = lossy_ || e->lossy;
  }
  flush(w, text);
}

void Utf8BlockConverter::finish(std::string* text) {
  if (carried_ > 0) {
    // A character cut off by the end of the text is ill-formed.
    spilled_ = true;
    rest_.assign(carry_, carried_);
    carried_ = 0;
  }
  if (!spilled_) return;
  std::string converted;
  convertUtf8Rest(platform::Env::Default(), target_, rest_.data(), rest_.size(), &converted,
                  &lossy_);
  text->append(converted);
  rest_ = std::string();
  spilled_ = false;
}

bool convertInPlace(std::string* text, int sourcePage, const std::string& target, bool* lossy,
                    size_t from, size_t asciiEnd) {
  from = std::min(from, text->size());
  platform::Env* env = platform::Env::Default();
  if (sourcePage != 65001 && sourcePage != 1200) return false;
  const unsigned out = inPlaceTarget(env, sourcePage, target);
  if (out == 0) return false;
  CharCache* cache = CharCache::forTarget(env, out);
  if (sourcePage == 1200) utf16InPlace(env, cache, out, text, from, lossy);
  else utf8InPlace(env, cache, out, text, from, std::min(asciiEnd, text->size()), lossy);
  return true;
}

int TextConverter::convert(std::string* output, const std::string& target) {
  if (!done_ || target != target_) run(target);
  if (output == nullptr) {
    capacity_ = result_.size();
    return static_cast<int>(result_.size());
  }
  *output = std::move(result_);
  result_.clear();
  done_ = false;
  return static_cast<int>(output->size());
}

}  // namespace xml
}  // namespace tvn
