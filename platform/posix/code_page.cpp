#include "platform/posix/code_page.h"

#include "platform/byte_order.h"
#include "platform/code_page_windows_tables.h"
#include "platform/posix/code_page_tables.h"

#include <iconv.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <tuple>
#include <utility>
#include <vector>

namespace tvn {
namespace platform {
namespace posix {
namespace {

enum class Kind { kUtf8, kUtf16Le, kUtf16Be, kUtf32Le, kUtf32Be, kSingleByte, kIconv };

struct CodePageInfo {
  unsigned codePage;
  Kind kind;
  const char* names;  // iconv names to try, separated by '|'
};

// Windows code page numbers and the iconv names that provide them. An
// eight-bit code page of the Windows tables (code_page_windows_tables.h)
// decodes from them and needs no iconv name; a double-byte code page with
// pair runs there needs exactly the iconv name the runs were taken against.
const CodePageInfo kCodePages[] = {
    {65001, Kind::kUtf8, ""},
    {1200, Kind::kUtf16Le, ""},
    {1201, Kind::kUtf16Be, ""},
    {12000, Kind::kUtf32Le, ""},
    {12001, Kind::kUtf32Be, ""},
    {154, Kind::kSingleByte, "PT154"},
    {437, Kind::kSingleByte, "CP437|IBM437"},
    {708, Kind::kSingleByte, ""},
    {720, Kind::kSingleByte, ""},
    {737, Kind::kSingleByte, "CP737"},
    {775, Kind::kSingleByte, "CP775|IBM775"},
    {850, Kind::kSingleByte, "CP850|IBM850"},
    {852, Kind::kSingleByte, "CP852|IBM852"},
    {855, Kind::kSingleByte, "CP855|IBM855"},
    {857, Kind::kSingleByte, "CP857|IBM857"},
    {858, Kind::kSingleByte, "CP858|IBM858"},
    {860, Kind::kSingleByte, "CP860|IBM860"},
    {861, Kind::kSingleByte, "CP861|IBM861"},
    {862, Kind::kSingleByte, "CP862|IBM862"},
    {863, Kind::kSingleByte, "CP863|IBM863"},
    {864, Kind::kSingleByte, "CP864|IBM864"},
    {865, Kind::kSingleByte, "CP865|IBM865"},
    {866, Kind::kSingleByte, "CP866|IBM866"},
    {869, Kind::kSingleByte, "CP869|IBM869"},
    {874, Kind::kSingleByte, "CP874|WINDOWS-874"},
    {1125, Kind::kSingleByte, "CP1125"},
    {1133, Kind::kSingleByte, "CP1133|IBM1133"},
    {1250, Kind::kSingleByte, "CP1250"},
    {1251, Kind::kSingleByte, "CP1251"},
    {1252, Kind::kSingleByte, "CP1252"},
    {1253, Kind::kSingleByte, "CP1253"},
    {1254, Kind::kSingleByte, "CP1254"},
    {1255, Kind::kSingleByte, "CP1255"},
    {1256, Kind::kSingleByte, "CP1256"},
    {1257, Kind::kSingleByte, "CP1257"},
    {1258, Kind::kSingleByte, "CP1258"},
    {10000, Kind::kSingleByte, "MACINTOSH|MAC"},
    {10004, Kind::kSingleByte, ""},
    {10005, Kind::kSingleByte, ""},
    {10006, Kind::kSingleByte, ""},
    {10007, Kind::kSingleByte, "MAC-CYRILLIC|MACCYRILLIC"},
    {10010, Kind::kSingleByte, ""},
    {10017, Kind::kSingleByte, ""},
    {10021, Kind::kSingleByte, ""},
    {10029, Kind::kSingleByte, "MAC-CENTRALEUROPE"},
    {10079, Kind::kSingleByte, "MAC-IS"},
    {10081, Kind::kSingleByte, ""},
    {10082, Kind::kSingleByte, ""},
    {20127, Kind::kSingleByte, "ANSI_X3.4-1968|ASCII"},
    {20866, Kind::kSingleByte, "KOI8-R"},
    {21866, Kind::kSingleByte, "KOI8-U"},
    {28591, Kind::kSingleByte, "ISO-8859-1"},
    {28592, Kind::kSingleByte, "ISO-8859-2"},
    {28593, Kind::kSingleByte, "ISO-8859-3"},
    {28594, Kind::kSingleByte, "ISO-8859-4"},
    {28595, Kind::kSingleByte, "ISO-8859-5"},
    {28596, Kind::kSingleByte, "ISO-8859-6"},
    {28597, Kind::kSingleByte, "ISO-8859-7"},
    {28598, Kind::kSingleByte, "ISO-8859-8"},
    {28599, Kind::kSingleByte, "ISO-8859-9"},
    {28603, Kind::kSingleByte, "ISO-8859-13"},
    {28605, Kind::kSingleByte, "ISO-8859-15"},
    {38598, Kind::kSingleByte, "ISO-8859-8"},
    {932, Kind::kIconv, "CP932|WINDOWS-31J"},
    {936, Kind::kIconv, "CP936|GBK"},
    {949, Kind::kIconv, "CP949|UHC"},
    {950, Kind::kIconv, "CP950|BIG5"},
    {10001, Kind::kIconv, "CP932"},
    {10002, Kind::kIconv, "BIG5"},
    {10003, Kind::kIconv, "EUC-KR"},
    {10008, Kind::kIconv, "EUC-CN"},
    {20949, Kind::kIconv, "EUC-KR"},
    {1361, Kind::kIconv, "JOHAB"},
    {20932, Kind::kIconv, "EUC-JP"},
    {50220, Kind::kIconv, "ISO-2022-JP"},
    {50221, Kind::kIconv, "ISO-2022-JP"},
    {50222, Kind::kIconv, "ISO-2022-JP"},
    {50225, Kind::kIconv, "ISO-2022-KR"},
    {51932, Kind::kIconv, "EUC-JP-MS|EUC-JP"},
    {51936, Kind::kIconv, "EUC-CN"},
    {51949, Kind::kIconv, "EUC-KR"},
    {54936, Kind::kIconv, "GB18030"},
    {65000, Kind::kIconv, "UTF-7"},
};

const CodePageInfo* findInfo(unsigned codePage) {
  for (const CodePageInfo& info : kCodePages) {
    if (info.codePage == codePage) return &info;
  }
  return nullptr;
}

constexpr char16_t kReplacement = 0xFFFD;

// An iconv descriptor, closed on scope exit.
class Iconv {
 public:
  Iconv(const char* to, const char* from) : cd_(iconv_open(to, from)) {}
  ~Iconv() {
    if (ok()) iconv_close(cd_);
  }
  Iconv(const Iconv&) = delete;
  Iconv& operator=(const Iconv&) = delete;
  bool ok() const { return cd_ != reinterpret_cast<iconv_t>(-1); }
  iconv_t get() const { return cd_; }

 private:
  iconv_t cd_;
};

// The first of the '|'-separated iconv names that this system knows, for
// conversions between it and UTF-16LE.
std::string iconvName(const CodePageInfo& info) {
  std::string names = info.names;
  size_t start = 0;
  while (start <= names.size()) {
    size_t bar = names.find('|', start);
    if (bar == std::string::npos) bar = names.size();
    std::string name = names.substr(start, bar - start);
    if (!name.empty()) {
      Iconv probe("UTF-16LE", name.c_str());
      if (probe.ok()) return name;
    }
    start = bar + 1;
  }
  return std::string();
}

bool isWindowsC1Table(unsigned codePage) {
  return codePage == 874 || (codePage >= 1250 && codePage <= 1258);
}

// Windows' single bytes of a code page, or null when its tables lack it.
const WindowsHighBytes* windowsBytesOf(unsigned codePage) {
  for (size_t i = 0; i < kWindowsHighBytesCount; ++i) {
    if (kWindowsHighBytes[i].codePage == codePage) return &kWindowsHighBytes[i];
  }
  return nullptr;
}

// The character Windows decodes a byte alone to.
char16_t windowsByte(const WindowsHighBytes& bytes, unsigned char b) {
  if (b >= 0x80) return bytes.units[b - 0x80];
  for (size_t i = 0; i < kWindowsLowByteCount; ++i) {
    if (kWindowsLowBytes[i].codePage == bytes.codePage && kWindowsLowBytes[i].byte == b) {
      return kWindowsLowBytes[i].unit;
    }
  }
  return b;
}

// Decoding and encoding tables of an eight-bit code page.
struct ByteTable {
  char16_t toUnit[256];
  std::map<char16_t, unsigned char> fromUnit;
};

// One code page's conversion facts, computed once.
struct Resolved {
  bool supported = false;
  std::string iconvName;
  std::unique_ptr<ByteTable> table;
};

std::mutex g_mutex;
std::map<unsigned, std::unique_ptr<Resolved>>* g_resolved = nullptr;

// From Windows' tables where they have the code page, else from iconv.
std::unique_ptr<ByteTable> buildByteTable(unsigned codePage, const std::string& name) {
  std::unique_ptr<ByteTable> table(new ByteTable);
  const WindowsHighBytes* windows = windowsBytesOf(codePage);
  for (unsigned b = 0; b < 256; ++b) {
    if (windows != nullptr) {
      table->toUnit[b] = windowsByte(*windows, static_cast<unsigned char>(b));
      continue;
    }
    char16_t unit = kReplacement;
    Iconv cd("UTF-16LE", name.c_str());
    if (cd.ok()) {
      char in[1] = {static_cast<char>(b)};
      char out[16];
      char* inp = in;
      size_t inLeft = 1;
      char* outp = out;
      size_t outLeft = sizeof out;
      size_t r = iconv(cd.get(), &inp, &inLeft, &outp, &outLeft);
      // Flush a character that a combining-aware decoder holds back.
      if (r != static_cast<size_t>(-1)) iconv(cd.get(), nullptr, nullptr, &outp, &outLeft);
      size_t produced = sizeof out - outLeft;
      if (r != static_cast<size_t>(-1) && inLeft == 0 && produced == 2) {
        unit = static_cast<char16_t>(get16le(reinterpret_cast<const uint8_t*>(out)));
      }
    }
    if (unit == kReplacement && b >= 0x80 && b <= 0x9F && isWindowsC1Table(codePage)) {
      unit = static_cast<char16_t>(b);
    }
    table->toUnit[b] = unit;
  }
  for (unsigned b = 0; b < 256; ++b) {
    char16_t unit = table->toUnit[b];
    if (unit != kReplacement && table->fromUnit.count(unit) == 0) {
      table->fromUnit[unit] = static_cast<unsigned char>(b);
    }
  }
  for (size_t t = 0; t < kBestFitCount; ++t) {
    if (kBestFit[t].codePage != codePage) continue;
    for (size_t i = 0; i < kBestFit[t].count; ++i) {
      table->fromUnit.emplace(kBestFit[t].entries[i].unit, kBestFit[t].entries[i].byte);
    }
  }
  return table;
}

const Resolved* resolve(unsigned codePage) {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (g_resolved == nullptr) g_resolved = new std::map<unsigned, std::unique_ptr<Resolved>>;
  auto it = g_resolved->find(codePage);
  if (it != g_resolved->end()) return it->second.get();
  std::unique_ptr<Resolved> r(new Resolved);
  const CodePageInfo* info = findInfo(codePage);
  if (info != nullptr) {
    if (info->kind == Kind::kSingleByte || info->kind == Kind::kIconv) {
      r->iconvName = iconvName(*info);
      r->supported = !r->iconvName.empty() ||
                     (info->kind == Kind::kSingleByte && windowsBytesOf(codePage) != nullptr);
      if (r->supported && info->kind == Kind::kSingleByte) {
        r->table = buildByteTable(codePage, r->iconvName);
      }
    } else {
      r->supported = true;
    }
  }
  const Resolved* result = r.get();
  (*g_resolved)[codePage] = std::move(r);
  return result;
}

void appendCodePoint16(uint32_t cp, std::u16string* out) {
  if (cp >= 0x10000) {
    cp -= 0x10000;
    out->push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
    out->push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
  } else {
    out->push_back(static_cast<char16_t>(cp));
  }
}

// UTF-8 with one U+FFFD for each maximal invalid subsequence.
void decodeUtf8(const unsigned char* s, size_t n, std::u16string* out) {
  size_t i = 0;
  while (i < n) {
    unsigned char c = s[i];
    if (c < 0x80) {
      out->push_back(c);
      ++i;
      continue;
    }
    size_t need;
    uint32_t cp;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      need = 1; cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      need = 2; cp = c & 0x0F;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;  // no encoded surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
      need = 3; cp = c & 0x07;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      out->push_back(kReplacement);
      ++i;
      continue;
    }
    size_t j = 1;
    for (; j <= need; ++j) {
      if (i + j >= n) break;
      unsigned char t = s[i + j];
      if (j == 1 ? (t < lo || t > hi) : (t < 0x80 || t > 0xBF)) break;
      cp = (cp << 6) | (t & 0x3F);
    }
    if (j <= need) {
      out->push_back(kReplacement);
      i += j;
      continue;
    }
    appendCodePoint16(cp, out);
    i += need + 1;
  }
}

void encodeUtf8(const char16_t* u, size_t n, std::string* out) {
  for (size_t i = 0; i < n; ++i) {
    uint32_t cp = u[i];
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < n && u[i + 1] >= 0xDC00 && u[i + 1] <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (u[i + 1] - 0xDC00);
      ++i;
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      cp = kReplacement;
    }
    if (cp < 0x80) {
      out->push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out->push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }
}

void decodeUtf32(const unsigned char* s, size_t n, bool bigEndian, std::u16string* out) {
  size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    uint32_t cp = bigEndian ? get32be(s + i) : get32le(s + i);
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = kReplacement;
    appendCodePoint16(cp, out);
  }
  if (i < n) out->push_back(kReplacement);
}

void encodeUtf32(const char16_t* u, size_t n, bool bigEndian, std::string* out) {
  for (size_t i = 0; i < n; ++i) {
    uint32_t cp = u[i];
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < n && u[i + 1] >= 0xDC00 && u[i + 1] <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (u[i + 1] - 0xDC00);
      ++i;
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      cp = kReplacement;
    }
    for (int k = 0; k < 4; ++k) {
      int shift = bigEndian ? 24 - 8 * k : 8 * k;
      out->push_back(static_cast<char>((cp >> shift) & 0xFF));
    }
  }
}

// UTF-7 (code page 65000) as Windows decodes it, which is more lenient
// than iconv: outside a shift every byte but '+' stands for itself (a byte
// 0x80-0xFF for U+0080-U+00FF); "+-" is '+'; after '+' the base64
// characters give 16 bits a unit, and any other byte ends the shift, the
// bits left over dropped: a '-' is then taken with it, anything else
// stands for itself.
void decodeUtf7(const unsigned char* s, size_t length, std::u16string* out) {
  const auto sextet = [](unsigned char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  size_t i = 0;
  while (i < length) {
    if (s[i] != '+') {
      out->push_back(static_cast<char16_t>(s[i++]));
      continue;
    }
    ++i;
    if (i < length && s[i] == '-') {
      out->push_back(u'+');
      ++i;
      continue;
    }
    uint32_t bits = 0;
    int count = 0;
    for (; i < length && sextet(s[i]) >= 0; ++i) {
      bits = (bits << 6 | static_cast<uint32_t>(sextet(s[i]))) & 0x3FFFFF;
      count += 6;
      if (count >= 16) {
        count -= 16;
        out->push_back(static_cast<char16_t>(bits >> count));
      }
    }
    if (i < length && s[i] == '-') ++i;
  }
}

void decodeWithIconv(const std::string& name, const char* bytes, size_t length,
                     std::u16string* out) {
  Iconv cd("UTF-16LE", name.c_str());
  if (!cd.ok()) {
    out->assign(length, kReplacement);
    return;
  }
  char* in = const_cast<char*>(bytes);
  size_t inLeft = length;
  std::vector<char> buffer(4096);
  auto drain = [&](char* end) {
    for (char* p = buffer.data(); p + 1 < end; p += 2) {
      out->push_back(static_cast<char16_t>(get16le(reinterpret_cast<const uint8_t*>(p))));
    }
  };
  while (true) {
    char* outp = buffer.data();
    size_t outLeft = buffer.size();
    size_t r = inLeft > 0 ? iconv(cd.get(), &in, &inLeft, &outp, &outLeft)
                          : iconv(cd.get(), nullptr, nullptr, &outp, &outLeft);
    int err = r == static_cast<size_t>(-1) ? errno : 0;
    drain(outp);
    if (err == E2BIG) continue;
    if (err == EILSEQ) {
      out->push_back(kReplacement);
      ++in;
      --inLeft;
      continue;
    }
    if (err == EINVAL) {  // an incomplete sequence at the end
      out->push_back(kReplacement);
      inLeft = 0;
      continue;
    }
    if (err != 0) break;
    if (inLeft == 0) {
      // One final flush for stateful decoders, then done.
      char* fp = buffer.data();
      size_t fl = buffer.size();
      iconv(cd.get(), nullptr, nullptr, &fp, &fl);
      drain(fp);
      break;
    }
  }
}

// Windows' own decoding of a pair where it differs from iconv's: true, with
// the character in *unit (0: the pair has none), for a pair of a
// user-defined area or of a pair run of the Windows tables.
bool windowsPairOf(unsigned codePage, unsigned char lead, unsigned char trail, char16_t* unit) {
  for (size_t i = 0; i < kPrivateUseCount; ++i) {
    const PrivateUseRange& r = kPrivateUse[i];
    if (r.codePage == codePage && r.lead == lead && trail >= r.trailFrom && trail <= r.trailTo) {
      *unit = static_cast<char16_t>(r.unit + (trail - r.trailFrom));
      return true;
    }
  }
  // The runs are sorted by code page, lead byte and trail bytes, and the
  // runs of one lead byte do not overlap: the first run of the lead byte
  // that ends at or after the trail byte is the only one that can hold it.
  const WindowsPairRun* end = kWindowsPairRuns + kWindowsPairRunCount;
  const WindowsPairRun* r = std::lower_bound(
      kWindowsPairRuns, end, std::make_tuple(codePage, unsigned{lead}, unsigned{trail}),
      [](const WindowsPairRun& e, const std::tuple<unsigned, unsigned, unsigned>& key) {
        return std::make_tuple(unsigned{e.codePage}, unsigned{e.lead}, unsigned{e.trailTo}) < key;
      });
  if (r != end && r->codePage == codePage && r->lead == lead && trail >= r->trailFrom) {
    *unit = r->unit == 0 ? 0 : static_cast<char16_t>(r->unit + (trail - r->trailFrom));
    return true;
  }
  return false;
}

// The pair that Windows decodes to a character where iconv does not (a
// user-defined area or a pair run); false when there is none.
bool windowsPairFor(unsigned codePage, char16_t unit, unsigned char* lead, unsigned char* trail) {
  for (size_t i = 0; i < kPrivateUseCount; ++i) {
    const PrivateUseRange& r = kPrivateUse[i];
    if (r.codePage == codePage && unit >= r.unit && unit <= r.unit + (r.trailTo - r.trailFrom)) {
      *lead = r.lead;
      *trail = static_cast<unsigned char>(r.trailFrom + (unit - r.unit));
      return true;
    }
  }
  for (size_t i = 0; i < kWindowsPairRunCount; ++i) {
    const WindowsPairRun& r = kWindowsPairRuns[i];
    if (r.codePage == codePage && r.unit != 0 && unit >= r.unit &&
        unit <= r.unit + (r.trailTo - r.trailFrom)) {
      *lead = r.lead;
      *trail = static_cast<unsigned char>(r.trailFrom + (unit - r.unit));
      return true;
    }
  }
  return false;
}

bool hasWindowsLeadBytes(unsigned codePage) {
  for (size_t i = 0; i < kWindowsLeadRangeCount; ++i) {
    if (kWindowsLeadRanges[i].codePage == codePage) return true;
  }
  return false;
}

bool isDoubleByte(unsigned codePage) {
  return codePage == 932 || codePage == 936 || codePage == 949 || codePage == 950 ||
         hasWindowsLeadBytes(codePage);
}

// The double-byte code pages as Windows decodes them: a lead byte always
// takes the next byte as its trail (except a NUL); a pair without a mapping,
// or a lead byte at the end, gives the code page's default character (what
// the lead byte alone decodes to: U+30FB in the Japanese code pages, '?' in
// the others); other bytes decode alone.
void decodeDoubleByte(unsigned codePage, const std::string& name, const char* bytes,
                      size_t length, std::u16string* out) {
  const WindowsHighBytes* windows = windowsBytesOf(codePage);
  auto unmappedOf = [&](unsigned char lead) -> char16_t {
    if (windows != nullptr) return windowsByte(*windows, lead);
    return codePage == 932 ? 0x30FB : u'?';
  };
  Iconv cd("UTF-16LE", name.c_str());
  auto convert = [&](const char* in, size_t n, std::u16string* units) {
    units->clear();
    if (!cd.ok()) return false;
    iconv(cd.get(), nullptr, nullptr, nullptr, nullptr);
    char* inp = const_cast<char*>(in);
    size_t inLeft = n;
    char buffer[16];
    char* outp = buffer;
    size_t outLeft = sizeof buffer;
    if (iconv(cd.get(), &inp, &inLeft, &outp, &outLeft) == static_cast<size_t>(-1) || inLeft != 0) {
      return false;
    }
    for (char* p = buffer; p + 1 < outp; p += 2) {
      units->push_back(static_cast<char16_t>(get16le(reinterpret_cast<const uint8_t*>(p))));
    }
    return !units->empty();
  };
  std::u16string units;
  const unsigned char* s = reinterpret_cast<const unsigned char*>(bytes);
  size_t i = 0;
  while (i < length) {
    unsigned char b = s[i];
    if (isLeadByteOf(codePage, b)) {
      if (i + 1 >= length || s[i + 1] == 0) {
        out->push_back(unmappedOf(b));
        ++i;
        continue;
      }
      char16_t unit = 0;
      if (windowsPairOf(codePage, b, s[i + 1], &unit)) {
        out->push_back(unit != 0 ? unit : unmappedOf(b));
      } else if (convert(bytes + i, 2, &units)) {
        out->append(units);
      } else {
        out->push_back(unmappedOf(b));
      }
      i += 2;
      continue;
    }
    if (windows != nullptr) {
      out->push_back(windowsByte(*windows, b));
    } else {
      if (convert(bytes + i, 1, &units)) {
        out->append(units);
      } else {
        out->push_back(kReplacement);
      }
    }
    ++i;
  }
}

// Encoding to a double-byte code page, one character at a time: Windows'
// own forms first (kDoubleByteEncodings, the user-defined areas), then
// iconv; what has no form becomes '?' and is reported.
void encodeDoubleByte(unsigned codePage, const std::string& name, const char16_t* units,
                      size_t length, std::string* out, bool* usedDefault) {
  Iconv cd(name.c_str(), "UTF-16LE");
  for (size_t i = 0; i < length; ++i) {
    char16_t u = units[i];
    size_t count = 1;
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < length && units[i + 1] >= 0xDC00 &&
        units[i + 1] <= 0xDFFF) {
      count = 2;
    }
    bool done = false;
    if (count == 1) {
      // The table is sorted by code page, then character.
      const DoubleByteEncoding* end = kDoubleByteEncodings + kDoubleByteEncodingCount;
      const DoubleByteEncoding* found = std::lower_bound(
          kDoubleByteEncodings, end, std::make_pair(codePage, u),
          [](const DoubleByteEncoding& e, const std::pair<unsigned, char16_t>& key) {
            return e.codePage != key.first ? e.codePage < key.first : e.unit < key.second;
          });
      if (found != end && found->codePage == codePage && found->unit == u) {
        const DoubleByteEncoding& e = *found;
        if (e.length == 0) {
          out->push_back('?');
          *usedDefault = true;
        } else {
          if (e.length == 2) out->push_back(static_cast<char>(e.bytes >> 8));
          out->push_back(static_cast<char>(e.bytes & 0xFF));
        }
        done = true;
      }
      unsigned char lead = 0, trail = 0;
      if (!done && windowsPairFor(codePage, u, &lead, &trail)) {
        out->push_back(static_cast<char>(lead));
        out->push_back(static_cast<char>(trail));
        done = true;
      }
    }
    if (!done && cd.ok()) {
      char in[4];
      for (size_t k = 0; k < count; ++k) {
        in[2 * k] = static_cast<char>(units[i + k] & 0xFF);
        in[2 * k + 1] = static_cast<char>(units[i + k] >> 8);
      }
      iconv(cd.get(), nullptr, nullptr, nullptr, nullptr);
      char* inp = in;
      size_t inLeft = 2 * count;
      char buffer[16];
      char* outp = buffer;
      size_t outLeft = sizeof buffer;
      char16_t decoded = 0;
      if (iconv(cd.get(), &inp, &inLeft, &outp, &outLeft) != static_cast<size_t>(-1) && inLeft == 0 &&
          // A pair that Windows decodes to no character is no form of it.
          !(outp - buffer == 2 && windowsPairOf(codePage, static_cast<unsigned char>(buffer[0]),
                                                static_cast<unsigned char>(buffer[1]), &decoded) &&
            decoded == 0)) {
        out->append(buffer, static_cast<size_t>(outp - buffer));
        done = true;
      }
    }
    if (!done) {
      out->append(count, '?');  // a default character for each unit of a pair
      *usedDefault = true;
    }
    i += count - 1;
  }
}

void encodeWithIconv(const std::string& name, const char16_t* units, size_t length,
                     std::string* out, bool* usedDefault) {
  Iconv cd(name.c_str(), "UTF-16LE");
  std::string in;
  in.reserve(length * 2);
  for (size_t i = 0; i < length; ++i) {
    in.push_back(static_cast<char>(units[i] & 0xFF));
    in.push_back(static_cast<char>(units[i] >> 8));
  }
  if (!cd.ok()) {
    out->assign(length, '?');
    if (length > 0) *usedDefault = true;
    return;
  }
  char* inp = &in[0];
  size_t inLeft = in.size();
  std::vector<char> buffer(4096);
  while (true) {
    char* outp = buffer.data();
    size_t outLeft = buffer.size();
    size_t r = inLeft > 0 ? iconv(cd.get(), &inp, &inLeft, &outp, &outLeft)
                          : iconv(cd.get(), nullptr, nullptr, &outp, &outLeft);
    int err = r == static_cast<size_t>(-1) ? errno : 0;
    out->append(buffer.data(), static_cast<size_t>(outp - buffer.data()));
    if (err == E2BIG) continue;
    if (err == EILSEQ || err == EINVAL) {
      // The character at `inp` has no mapping (or is a lone surrogate): a
      // default character for each of its units, as the system encodes unit
      // by unit. The shift state is reset first so that the '?' is written
      // in the initial (ASCII) state of a stateful target.
      char* fp = buffer.data();
      size_t fl = buffer.size();
      iconv(cd.get(), nullptr, nullptr, &fp, &fl);
      out->append(buffer.data(), static_cast<size_t>(fp - buffer.data()));
      *usedDefault = true;
      size_t step = 2;
      if (inLeft >= 4) {
        const uint8_t* pair = reinterpret_cast<const uint8_t*>(inp);
        unsigned u0 = get16le(pair);
        unsigned u1 = get16le(pair + 2);
        if (u0 >= 0xD800 && u0 <= 0xDBFF && u1 >= 0xDC00 && u1 <= 0xDFFF) step = 4;
      }
      if (step > inLeft) step = inLeft;
      out->append(step == 4 ? 2 : 1, '?');
      inp += step;
      inLeft -= step;
      continue;
    }
    if (err != 0) break;
    if (inLeft == 0) {
      char* fp = buffer.data();
      size_t fl = buffer.size();
      iconv(cd.get(), nullptr, nullptr, &fp, &fl);
      out->append(buffer.data(), static_cast<size_t>(fp - buffer.data()));
      break;
    }
  }
}

}  // namespace

bool codePageSupported(unsigned codePage) { return resolve(codePage)->supported; }

bool decodeCodePage(unsigned codePage, const char* bytes, size_t length,
                    std::u16string* out) {
  out->clear();
  const CodePageInfo* info = findInfo(codePage);
  const Resolved* r = resolve(codePage);
  if (info == nullptr || !r->supported) return false;
  const unsigned char* s = reinterpret_cast<const unsigned char*>(bytes);
  switch (info->kind) {
    case Kind::kUtf8:
      decodeUtf8(s, length, out);
      break;
    case Kind::kUtf16Le:
    case Kind::kUtf16Be: {
      bool be = info->kind == Kind::kUtf16Be;
      size_t i = 0;
      for (; i + 2 <= length; i += 2) {
        out->push_back(static_cast<char16_t>(be ? get16be(s + i) : get16le(s + i)));
      }
      if (i < length) out->push_back(kReplacement);  // a dangling odd byte
      // A surrogate without its partner is invalid input too.
      for (size_t k = 0; k < out->size(); ++k) {
        char16_t u = (*out)[k];
        if (u >= 0xD800 && u <= 0xDBFF && k + 1 < out->size() && (*out)[k + 1] >= 0xDC00 &&
            (*out)[k + 1] <= 0xDFFF) {
          ++k;
        } else if (u >= 0xD800 && u <= 0xDFFF) {
          (*out)[k] = kReplacement;
        }
      }
      break;
    }
    case Kind::kUtf32Le:
    case Kind::kUtf32Be:
      decodeUtf32(s, length, info->kind == Kind::kUtf32Be, out);
      break;
    case Kind::kSingleByte:
      out->reserve(length);
      for (size_t i = 0; i < length; ++i) out->push_back(r->table->toUnit[s[i]]);
      break;
    case Kind::kIconv:
      if (isDoubleByte(codePage)) {
        decodeDoubleByte(codePage, r->iconvName, bytes, length, out);
      } else if (codePage == 65000) {
        decodeUtf7(s, length, out);
      } else {
        decodeWithIconv(r->iconvName, bytes, length, out);
      }
      break;
  }
  return true;
}

bool encodeCodePage(unsigned codePage, const char16_t* units, size_t length,
                    std::string* out, bool* usedDefault) {
  out->clear();
  bool used = false;
  const CodePageInfo* info = findInfo(codePage);
  const Resolved* r = resolve(codePage);
  if (info == nullptr || !r->supported) {
    if (usedDefault != nullptr) *usedDefault = false;
    return false;
  }
  switch (info->kind) {
    case Kind::kUtf8:
      encodeUtf8(units, length, out);
      break;
    case Kind::kUtf16Le:
    case Kind::kUtf16Be: {
      bool be = info->kind == Kind::kUtf16Be;
      for (size_t i = 0; i < length; ++i) {
        char lo = static_cast<char>(units[i] & 0xFF), hi = static_cast<char>(units[i] >> 8);
        out->push_back(be ? hi : lo);
        out->push_back(be ? lo : hi);
      }
      break;
    }
    case Kind::kUtf32Le:
    case Kind::kUtf32Be:
      encodeUtf32(units, length, info->kind == Kind::kUtf32Be, out);
      break;
    case Kind::kSingleByte:
      out->reserve(length);
      for (size_t i = 0; i < length; ++i) {
        char16_t u = units[i];
        auto it = r->table->fromUnit.find(u);
        if (it != r->table->fromUnit.end()) {
          out->push_back(static_cast<char>(it->second));
          continue;
        }
        // No surrogate is in a table: a pair gives two, as the system,
        // which encodes unit by unit, gives them.
        out->push_back('?');
        used = true;
      }
      break;
    case Kind::kIconv:
      if (isDoubleByte(codePage)) {
        encodeDoubleByte(codePage, r->iconvName, units, length, out, &used);
      } else {
        encodeWithIconv(r->iconvName, units, length, out, &used);
      }
      break;
  }
  if (usedDefault != nullptr) *usedDefault = used;
  return true;
}

bool isLeadByteOf(unsigned codePage, unsigned char b) {
  switch (codePage) {
    case 932: return (b >= 0x81 && b <= 0x9F) || (b >= 0xE0 && b <= 0xFC);
    case 936:
    case 949:
    case 950: return b >= 0x81 && b <= 0xFE;
    case 1361: return (b >= 0x84 && b <= 0xD3) || (b >= 0xD8 && b <= 0xDE) || (b >= 0xE0 && b <= 0xF9);
    default:
      for (size_t i = 0; i < kWindowsLeadRangeCount; ++i) {
        const WindowsLeadRange& r = kWindowsLeadRanges[i];
        if (r.codePage == codePage && b >= r.from && b <= r.to) return true;
      }
      return false;
  }
}

}  // namespace posix
}  // namespace platform
}  // namespace tvn
