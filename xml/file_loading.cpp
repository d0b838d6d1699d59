#include "xml/file_loading.h"

#include <algorithm>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "platform/byte_order.h"
#include "xml/tag_scanner.h"

namespace tvn {
namespace xml {
namespace {

using platform::Env;
using platform::OsError;

// The largest file read: offsets in the index are 32-bit words.
constexpr uint64_t kMaxFileSize = 0x7FFFFFFF;
constexpr size_t kSniffBytes = 1024;

struct ByteOrderMark {
  const char* bytes;
  size_t length;
  const char* encoding;
  uint32_t flags;
  unsigned unitSize;
};

// Tested in this order.
const ByteOrderMark kMarks[] = {
    {"\xEF\xBB\xBF", 3, "UTF-8", kUtf8Bom, 1},
    {"\xFF\xFE", 2, "UTF-16LE", kUtf16Le, 2},
    {"\xFE\xFF", 2, "UTF-16BE", kUtf16Be, 2},
};

// Byte offset of the first zero 16-bit unit in p[0..n) (n even), or n.
// Whole files pass through here: eight bytes at a time until a word holds a
// zero unit (the word test tells whether there is one, not which), then
// unit by unit.
size_t firstZeroUnit(const char* p, size_t n) {
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    std::memcpy(&w, p + i, sizeof w);
    if (((w - 0x0001000100010001ull) & ~w & 0x8000800080008000ull) != 0) break;
  }
  for (; i + 1 < n; i += 2) {
    if (p[i] == '\0' && p[i + 1] == '\0') return i;
  }
  return n;
}

// Swaps the two bytes of every 16-bit unit of p[0..n), eight bytes at a
// time; a last odd byte stays.
void swapUnits(char* p, size_t n) {
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    std::memcpy(&w, p + i, sizeof w);
    w = (w & 0x00FF00FF00FF00FFull) << 8 | (w >> 8 & 0x00FF00FF00FF00FFull);
    std::memcpy(p + i, &w, sizeof w);
  }
  for (; i + 1 < n; i += 2) std::swap(p[i], p[i + 1]);
}

// The offset of the first NUL byte of p[0..n) (n when there is none) and,
// when there is none, of the first byte of 0x80 or above (n when the bytes
// are ASCII): both questions the load asks of 8-bit data, answered in one
// pass, sixteen bytes at a time.
struct ByteScan {
  size_t firstNul;
  size_t firstHigh;
};

ByteScan scanBytes(const char* p, size_t n) {
  size_t high = n;
  size_t i = 0;
#if defined(__SSE2__)
  const __m128i zero = _mm_setzero_si128();
  // 64 bytes a step while nothing is found; a step that finds something is
  // looked at again 16 bytes at a time.
  for (; i + 64 <= n; i += 64) {
    const __m128i* q = reinterpret_cast<const __m128i*>(p + i);
    const __m128i v0 = _mm_loadu_si128(q);
    const __m128i v1 = _mm_loadu_si128(q + 1);
    const __m128i v2 = _mm_loadu_si128(q + 2);
    const __m128i v3 = _mm_loadu_si128(q + 3);
    const __m128i least = _mm_min_epu8(_mm_min_epu8(v0, v1), _mm_min_epu8(v2, v3));
    const int nul = _mm_movemask_epi8(_mm_cmpeq_epi8(least, zero));
    const int hi = _mm_movemask_epi8(_mm_or_si128(_mm_or_si128(v0, v1), _mm_or_si128(v2, v3)));
    if (nul == 0 && hi == 0) continue;
    for (size_t k = i; k < i + 64; k += 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + k));
      const int z = _mm_movemask_epi8(_mm_cmpeq_epi8(v, zero));
      const int h = _mm_movemask_epi8(v);
      if (h != 0 && high == n) high = k + static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(h)));
      if (z != 0) return {k + static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(z))), n};
    }
    // The first non-ASCII byte is known: the rest is the NUL search alone,
    // for which the C library's search is the faster.
    const void* z = std::memchr(p + i, '\0', n - i);
    return {z != nullptr ? static_cast<size_t>(static_cast<const char*>(z) - p) : n, high};
  }
  for (; i + 16 <= n; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    const int nul = _mm_movemask_epi8(_mm_cmpeq_epi8(v, zero));
    const int hi = _mm_movemask_epi8(v);
    if (hi != 0 && high == n) high = i + static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(hi)));
    if (nul != 0) return {i + static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(nul))), n};
  }
#endif
  for (; i < n; ++i) {
    const unsigned char c = static_cast<unsigned char>(p[i]);
    if (c == 0) return {i, n};
    if (c >= 0x80 && high == n) high = i;
  }
  return {n, high};
}

}  // namespace

void TextFileReader::logFileError(OsError code) {
  error_ = code;
  // The system's text, as fetched into a buffer of 100 characters (with its
  // line end; nothing when it does not fit), cut at its first line break.
  std::string msg = Env::Default()->errorText(code);
  if (msg.size() + 3 > 100) msg.clear();
  size_t cut = msg.find_first_of("\r\n");
  if (cut != std::string::npos) msg.resize(cut);
  addLogEntry(&log_, "file_error", msg.c_str(), kLogMsg | kLogN, static_cast<long long>(code), -1);
}

bool TextFileReader::open(const std::string& path) {
  log_.clear();
  OsError e = Env::Default()->openFile(path, platform::kAccessRead, platform::kShareReadWrite,
                                       platform::Disposition::kOpenExisting, &file_);
  if (e != platform::kOk) {
    file_.reset();
    logFileError(e);
    return false;
  }
  unitSize_ = 1;
  e = file_->size(&fileSize_);
  if (e == platform::kOk && fileSize_ > kMaxFileSize) e = platform::kErrNotEnoughMemory;
  if (e != platform::kOk) {
    logFileError(e);
    return false;
  }
  position_ = 0;
  // A document reused for another file must not keep the last one's
  // encoding bits, the big-endian one included.
  flags_ &= ~(kUtf16Le | kUtf8Bom | kUtf16Be);
  if (fileSize_ == 0) return true;

  // The first block; the mark and the sniff look at its first kilobyte.
  block_.reset(new char[kLoadBlockBytes]);
  uint32_t done = 0;
  e = file_->readAt(0, block_.get(),
                    static_cast<uint32_t>(std::min<uint64_t>(fileSize_, kLoadBlockBytes)), &done);
  if (e != platform::kOk) {
    block_.reset();
    logFileError(e);
    return false;
  }
  blockStart_ = 0;
  blockEnd_ = done;
  readOffset_ = done;
  const std::string head(block_.get(), std::min<size_t>(done, kSniffBytes));
  size_t markLength = 0;
  for (const ByteOrderMark& m : kMarks) {
    if (head.size() >= m.length && std::memcmp(head.data(), m.bytes, m.length) == 0) {
      flags_ |= m.flags;
      unitSize_ = m.unitSize;
      encoding_ = m.encoding;
      markLength = m.length;
      break;
    }
  }
  if (markLength == 0) {
    encoding_ = sniffCharset(head);
    if (encoding_.empty() && !head.empty() && head[0] == '<') encoding_ = "UTF-8";
  }
  position_ = markLength;
  blockStart_ = markLength;
  if (markLength != 0) addLogEntry(&log_, "bom", nullptr, 0, -1, -1);
  return true;
}

bool TextFileReader::nextBlock(char** bytes, size_t* n) {
  if (bytesToRead_ == 0 || !block_) return false;
  if (blockStart_ == blockEnd_) {
    // The next block; a read that finds nothing is the end of a file that
    // shrank meanwhile.
    if (readOffset_ >= fileSize_) return false;
    uint32_t done = 0;
    const uint64_t want = std::min<uint64_t>(fileSize_ - readOffset_, kLoadBlockBytes);
    const OsError e =
        file_->readAt(readOffset_, block_.get(), static_cast<uint32_t>(want), &done);
    if (e != platform::kOk) {
      readError_ = e;
      return false;
    }
    if (done == 0) return false;
    readOffset_ += done;
    blockStart_ = 0;
    blockEnd_ = done;
  }
  *bytes = block_.get() + blockStart_;
  *n = static_cast<size_t>(std::min<uint64_t>(blockEnd_ - blockStart_, bytesToRead_));
  blockStart_ += *n;
  bytesToRead_ -= *n;
  position_ += *n;
  return true;
}

// Removes the zero units of the 16-bit units p[0..n) (n even) in place,
// keeping the order of the others; returns how many bytes remain.
static size_t removeZeroUnits(char* p, size_t n) {
  size_t kept = firstZeroUnit(p, n);
  for (size_t i = kept; i + 1 < n; i += 2) {
    if (p[i] != '\0' || p[i + 1] != '\0') {
      p[kept++] = p[i];
      p[kept++] = p[i + 1];
    }
  }
  return kept;
}

bool TextFileReader::readText(std::string* text, Utf8BlockConverter* converter,
                              size_t* asciiEnd) {
  text->clear();
  text->reserve(static_cast<size_t>(bytesToRead_));
  uint64_t bytesRead = 0;
  uint64_t removed = 0;  // NUL units
  size_t firstHigh = std::string::npos;
  char* p = nullptr;
  size_t n = 0;
  while (nextBlock(&p, &n)) {
    bytesRead += n;
    if (unitSize_ != 1) {
      text->append(p, n);  // the units' NULs go below, in whole units
      continue;
    }
    // NUL bytes out, in place, keeping the order of the others; the same
    // pass tells whether the block is ASCII.
    ByteScan scan = scanBytes(p, n);
    size_t kept = n;
    if (scan.firstNul < n) {
      kept = scan.firstNul;
      for (size_t i = kept; i < n; ++i) {
        if (p[i] != '\0') p[kept++] = p[i];
      }
      removed += n - kept;
      scan = scanBytes(p, kept);  // a damaged file: look again
    }
    const bool ascii = scan.firstHigh >= kept;
    if (!ascii && firstHigh == std::string::npos) firstHigh = text->size() + scan.firstHigh;
    if (converter != nullptr) {
      converter->put(p, kept, ascii, text);
    } else {
      text->append(p, kept);
    }
  }
  block_.reset();
  if (readError_ != platform::kOk) return false;
  const uint64_t unitsRead = bytesRead / unitSize_;
  if (unitSize_ != 1) {
    text->resize(static_cast<size_t>(unitsRead) * unitSize_);  // a last odd byte is no unit
    const size_t kept = removeZeroUnits(&(*text)[0], text->size());
    removed = (text->size() - kept) / unitSize_;
    text->resize(kept);
  }
  addLogEntry(&log_, "read", encoding_.c_str(), kLogEncoding | kLogLength,
              static_cast<long long>(unitsRead), -1);
  if (removed > 0) {
    addLogEntry(&log_, "nulls_removed", nullptr, kLogCount, static_cast<long long>(removed), -1);
  }
  if (unitSize_ == 2 && (flags_ & kUtf16Be) != 0) {
    swapUnits(&(*text)[0], text->size());
    addLogEntry(&log_, "endian_swap", nullptr, 0, -1, -1);
  }
  *asciiEnd = converter != nullptr || firstHigh == std::string::npos ? text->size() : firstHigh;
  return true;
}

void TextFileReader::logConversion(bool lossy, size_t length) {
  addLogEntry(&log_, "converted_to", "", kLogEncoding | kLogLength,
              static_cast<long long>(length), -1);
  if (lossy) addLogEntry(&log_, "conversion_loss", nullptr, 0, -1, -1);
}

// Runs both passes of a conversion of `count` bytes or units of a source
// encoding into the ANSI code page, into *text.
template <typename Unit>
static bool convertToAnsi(const std::string& encoding, const Unit* source, size_t count,
                          std::string* text) {
  TextConverter converter(encoding, source, count);
  const int needed = converter.convert(nullptr, "");
  text->clear();
  text->reserve(static_cast<size_t>(needed) + static_cast<size_t>(needed) / 100);
  converter.convert(text, "");
  return converter.lossy();
}

// The file's text into the ANSI code page; text[0..asciiEnd) is known to
// be ASCII. UTF-8 and UTF-16 (little-endian units) are converted within the
// buffer they were read into, so that a file never lies in memory twice: a
// whole file loaded this way needs its own size and no more. Other
// encodings go through a converter into a fresh text.
static bool convertTextToAnsi(const std::string& encoding, int sourcePage, std::string* text,
                              size_t asciiEnd) {
  bool lossy = false;
  if (convertInPlace(text, sourcePage, "", &lossy, 0, asciiEnd)) return lossy;
  if (sourcePage == 1200) {
    std::u16string units(text->size() / 2, u'\0');
    const uint8_t* b = reinterpret_cast<const uint8_t*>(text->data());
    for (size_t i = 0; i < units.size(); ++i) units[i] = static_cast<char16_t>(get16le(b + 2 * i));
    return convertToAnsi("UTF-16", units.data(), units.size(), text);
  }
  // Text that converts to itself stays where it is (the ASCII part known
  // already is not looked at again).
  const size_t known = std::min(asciiEnd, text->size());
  if (TextConverter(encoding, text->data() + known, text->size() - known).unchanged("")) {
    return false;
  }
  const std::string raw(std::move(*text));
  return convertToAnsi(encoding, raw.data(), raw.size(), text);
}

bool TextFileReader::readAll(std::string* text) {
  log_.clear();
  text->clear();
  if (bytesToRead_ == 0) {
    block_.reset();
    addLogEntry(&log_, "read", encoding_.c_str(), kLogEncoding | kLogLength, 0, -1);
    return true;
  }
  size_t asciiEnd = 0;
  bool ok = true;
  if ((flags_ & (kUtf16Le | kUtf16Be)) != 0) {
    // The units, little-endian once big-endian data have been swapped.
    ok = readText(text, nullptr, &asciiEnd);
    if (ok) {
      const bool lossy = convertTextToAnsi("UTF-16", 1200, text, 0);
      logConversion(lossy, text->size());
    }
  } else if (codePagesDiffer("", encoding_)) {
    const int page = codePageForName(encoding_);
    Utf8BlockConverter converter;
    if (page == 65001 && converter.start("")) {
      // Each block converted as it is read.
      ok = readText(text, &converter, &asciiEnd);
      if (ok) {
        converter.finish(text);
        logConversion(converter.lossy(), text->size());
      }
    } else {
      ok = readText(text, nullptr, &asciiEnd);
      if (ok) {
        const bool lossy = convertTextToAnsi(encoding_, page, text, asciiEnd);
        logConversion(lossy, text->size());
      }
    }
  } else {
    const bool known = !encoding_.empty();
    ok = readText(text, nullptr, &asciiEnd);
    if (ok && !known) {
      // No encoding known means no mark. The bytes before the first
      // non-ASCII one pass the check whatever they are: it starts there.
      size_t nonAscii = 0;
      const size_t at = std::min(asciiEnd, text->size());
      if (looksLikeUtf8(text->data() + at, text->size() - at, &nonAscii)) {
        encoding_ = "UTF-8";
        addLogEntry(&log_, "read", "UTF-8", kLogEncoding | kLogUpdate, -1, -1);
        if (nonAscii > 0) {
          const bool lossy = convertTextToAnsi("UTF-8", 65001, text, asciiEnd);
          logConversion(lossy, text->size());
        }
      }
      addLogEntry(&log_, "utf8_detection", nullptr, 0, -1, -1);
    }
  }
  if (!ok) {
    // A block past the first could not be read: the load fails as when the
    // first cannot, with that error alone in the log.
    text->clear();
    log_.clear();
    logFileError(readError_);
  }
  return ok;
}

void TextFileReader::close() {
  if (!file_) return;
  OsError e = file_->close();
  file_.reset();
  if (e != platform::kOk) logFileError(e);
}

namespace {

platform::Status fileFailure(const std::string& path, OsError code) {
  return platform::Status::Failed(path + ": " + platform::systemErrorWords(code),
                                  static_cast<int>(code), path);
}

}  // namespace

platform::Status loadFileText(const std::string& path, std::string* text, uint32_t* flags,
                              std::string* log) {
  TextFileReader reader((flags != nullptr ? *flags : 0) | kReadOption);
  const bool opened = reader.open(path);
  if (log != nullptr) *log = reader.log();
  text->clear();
  if (!opened) return fileFailure(path, reader.error());
  reader.setBytesToRead(reader.fileSize() - reader.position());
  if (!reader.readAll(text)) {
    if (log != nullptr) *log = reader.log();
    return fileFailure(path, reader.error());
  }
  reader.close();
  reader.clearFlags(kReadOption | kLogUpdate | kLogMsg);
  if (log != nullptr) log->append(reader.log());
  if (flags != nullptr) *flags = reader.flags();
  return platform::Status::Ok();
}

std::string sniffCharset(const std::string& bytes) {
  const std::string text(bytes.c_str());  // up to the first NUL
  const char* s = text.c_str();
  TagScanner scanner(s, 0, kScanIgnoreCase);
  Token token;
  bool htmlSeen = false;
  for (;;) {
    scanner.readToken(&token);
    const size_t end = scanner.offset();
    switch (token.kind) {
      case kProcessingInstruction:
        if (token.start == 0) {
          TagScanner pi(s, 2, kScanIgnoreCase);
          if (pi.nextWord() && pi.nameIs("xml")) {
            return pi.locateAttribute("encoding") ? pi.name() : std::string();
          }
        }
        break;
      case kEndTag:
        if (scanner.nameIs("head")) return std::string();
        break;
      case kStartTag: {
        if (!htmlSeen) {
          if (!scanner.nameIs("html")) return std::string();
          htmlSeen = true;
          break;
        }
        if (!scanner.nameIs("meta")) break;
        TagScanner meta(s, token.start + 1, kScanIgnoreCase);
        if (!meta.locateAttribute("http-equiv") || !meta.nameIs("Content-Type")) break;
        TagScanner content(s, token.start + 1, kScanIgnoreCase);
        if (!content.locateAttribute("content")) return std::string();
        const size_t valueEnd = content.nameStart() + content.nameLength();
        TagScanner words(s, content.nameStart(), kScanIgnoreCase);
        while (words.offset() < valueEnd && words.nextWord()) {
          if (!words.nameIs("charset")) continue;
          if (!words.nextWord()) break;
          if (words.nameLength() != 1 || s[words.nameStart()] != '=') continue;
          return words.nextWord() ? words.name() : std::string();
        }
        return std::string();
      }
      case kMarkupError:
      case kEndOfText:
        return std::string();
      default:
        break;
    }
    token.log.clear();
    scanner.setOffset(end);
  }
}

bool looksLikeUtf8(const char* bytes, size_t count, size_t* nonAscii) {
  size_t sequences = 0;
  bool ok = true;
  size_t i = 0;
  while (i < count && bytes[i] != '\0') {
    const unsigned char b = static_cast<unsigned char>(bytes[i]);
    if (b < 0x80) {
      ++i;
      continue;
    }
    ++sequences;
    size_t further;
    if (b <= 0x9F || (b >= 0xC0 && b <= 0xDF)) further = 1;
    else if (b <= 0xAF || (b >= 0xE0 && b <= 0xEF)) further = 2;
    else if (b <= 0xB7 || (b >= 0xF0 && b <= 0xF7)) further = 3;
    else {
      ok = false;
      break;
    }
    ++i;
    for (size_t k = 0; k < further; ++k, ++i) {
      if (i >= count || static_cast<unsigned char>(bytes[i]) < 0x80) {
        ok = false;
        break;
      }
    }
    if (!ok) break;
  }
  if (nonAscii != nullptr) *nonAscii = sequences;
  return ok;
}

}  // namespace xml
}  // namespace tvn
