// Encoding names, code pages and conversion into the ANSI code page.
//
// Code pages are Windows' numbers (1252, 65001 UTF-8, 1200 UTF-16LE, 1201
// UTF-16BE, 28591 ISO-8859-1, ...). Code page 0, and the empty encoding
// name, stand for the system's ANSI code page. All conversions go through
// the platform layer (platform::Env), so the same code runs on Windows (the
// system's code pages) and on POSIX (the backend's equivalents).

#ifndef TVN_XML_CODE_PAGES_H_
#define TVN_XML_CODE_PAGES_H_

#include <cstddef>
#include <string>
#include <vector>

namespace tvn {
namespace xml {

// A marker for UTF-32 declared as "UTF-32..." (written in capitals): no
// conversion into the ANSI code page accepts it, so its data convert to
// nothing.
constexpr int kUtf32Marker = 65005;

// The code page of an encoding name: 0 for the empty name (the ANSI code
// page), kUtf32Marker for a name beginning with "UTF-32", -1 for a name of
// 100 bytes or more or one not in the alias table. The table is looked up
// after lowering ASCII capitals.
int codePageForName(const std::string& name);

// Whether two encoding names denote different code pages. False when either
// is unknown (no conversion is attempted for an unknown name); the empty
// name is compared as the ANSI code page.
bool codePagesDiffer(const std::string& a, const std::string& b);

// The alias table's size, for tests: 365 aliases of 110 code pages; and
// those code pages, in ascending order.
size_t aliasCount();
size_t aliasCodePageCount();
std::vector<int> aliasCodePages();

// Converts a whole text into an ASCII-compatible target code page within
// its own buffer, as TextConverter converts it but without a second copy:
// the result is written over the front of *text as the input is read, and
// only from a character whose bytes would overtake the input not yet read
// (a target with longer forms than the source's) is the rest built apart.
// `sourcePage` is 65001 (UTF-8 bytes) or 1200 (UTF-16 units, two bytes
// each, little-endian; a last odd byte is dropped). *lossy is set as
// TextConverter::lossy. The capacity of *text is kept. False, with *text
// and *lossy untouched, for another source, for UTF-8 into UTF-8, and for a
// target that is not ASCII-compatible or that the platform refuses; the
// caller then converts with TextConverter.
//
// The input is text[from..): the bytes before it (a byte order mark) are
// dropped in the same pass. For UTF-8, text[from..asciiEnd) (when asciiEnd
// is beyond from) is known to be ASCII, a scan having looked at every byte
// already, and is taken as it is.
bool convertInPlace(std::string* text, int sourcePage, const std::string& target, bool* lossy,
                    size_t from = 0, size_t asciiEnd = 0);

// UTF-8 converted into an ASCII-compatible target code page block by
// block, as the blocks of a file are read: the result appended to a text is
// what convertInPlace makes of all the blocks put together (a character
// split between two blocks is converted when its last byte comes; from the
// first ill-formed sequence on, the rest is kept and converted whole at the
// end). The output of a block is made in a buffer of the converter's own,
// so the input is read where it lies, once.
//
//   Utf8BlockConverter converter;
//   if (converter.start("")) {
//     while (...) converter.put(block, n, &text);
//     converter.finish(&text);   // converter.lossy()
//   }
class Utf8BlockConverter {
 public:
  Utf8BlockConverter();
  ~Utf8BlockConverter();
  Utf8BlockConverter(const Utf8BlockConverter&) = delete;
  Utf8BlockConverter& operator=(const Utf8BlockConverter&) = delete;

  // False for a target convertInPlace refuses for UTF-8 (nothing may be
  // put then).
  bool start(const std::string& target);
  // Converts `n` bytes (holding no NUL), appending to *text. `ascii`: the
  // bytes are known to be below 0x80.
  void put(const char* bytes, size_t n, bool ascii, std::string* text);
  // Converts what is left (a cut-off character, the rest after an
  // ill-formed sequence) and appends it.
  void finish(std::string* text);
  bool lossy() const { return lossy_; }

 private:
  void flush(char* w, std::string* text);

  unsigned target_ = 0;
  bool lossy_ = false;
  bool spilled_ = false;  // an ill-formed sequence was met: collecting `rest_`
  std::string rest_;
  char carry_[4];         // the first bytes of a character cut by a block end
  size_t carried_ = 0;
  char* out_;             // the output buffer, kOutBytes and slack
};

// Converts text of a source encoding to a target encoding (normally the
// empty name, the ANSI code page).
//
//   TextConverter converter("ISO-8859-1", bytes, count);
//   int needed = converter.convert(nullptr, "");   // counting pass
//   std::string text;
//   text.reserve(needed + needed / 100);
//   converter.convert(&text, "");                  // converting pass
//
// A UTF-16 source (units, native values) is encoded into the target
// directly; any other source is decoded into UTF-16 first. What the target
// cannot represent becomes the system's default character and sets the lossy
// mark. An unknown name counts as the ANSI code page. Data of UTF-32 (12000,
// 12001 and the marker) convert to nothing, as the system's multibyte
// decoder does not accept them; neither does a code page the platform does
// not support.
class TextConverter {
 public:
  TextConverter(const std::string& sourceEncoding, const char* bytes, size_t count);
  TextConverter(const std::string& sourceEncoding, const char16_t* units, size_t count);

  // Without output: the number of bytes the conversion needs. With output:
  // replaces *output by the converted text and returns its length. The
  // platform converts whole strings, so the counting pass keeps its result
  // for the converting pass of the same target.
  int convert(std::string* output, const std::string& target);

  bool lossy() const { return lossy_; }

  // Whether converting the bytes into `target` would give them back as they
  // are (8-bit ASCII text between two code pages that encode ASCII as
  // itself), so that the caller may keep its buffer instead.
  bool unchanged(const std::string& target) const;

 private:
  void run(const std::string& target);

  std::string source_;
  const char* bytes_ = nullptr;
  const char16_t* units_ = nullptr;
  size_t count_;
  std::string target_;
  size_t capacity_ = 0;
  bool lossy_ = false;
  bool done_ = false;
  std::string result_;
};

}  // namespace xml
}  // namespace tvn

#endif  // TVN_XML_CODE_PAGES_H_
