// Loading a text file into a document's 8-bit text, whatever its encoding.
//
// loadFileText recognises a byte order mark, looks for an encoding declared
// in the first kilobyte (an XML declaration or an HTML meta charset), takes
// a file that begins with '<' as UTF-8, and otherwise tests the bytes for
// UTF-8. It removes NUL characters (so the text never contains one), swaps
// big-endian UTF-16, converts the result into the ANSI code page and records
// each step in the result log:
//
//   key              written when                               attributes
//   file_error       opening, reading or closing failed         msg, n
//   bom              a byte order mark was found                -
//   read             a block was read                           encoding, length
//   nulls_removed    NUL units were removed                     count
//   endian_swap      big-endian UTF-16 was swapped              -
//   converted_to     the text was converted to the ANSI page    encoding (""), length
//   conversion_loss  a character had no mapping                 -
//   utf8_detection   no encoding was known before the UTF-8 test -
//
// "length" of read counts units (bytes, or 16-bit units for UTF-16) before
// NUL removal; that of converted_to counts bytes. For example a UTF-16BE
// file with a mark logs
//   <bom/><read encoding="UTF-16BE" length="12"/><endian_swap/>
//   <converted_to encoding="" length="11"/>
//
// All file access goes through platform::Env::Default().

#ifndef TVN_XML_FILE_LOADING_H_
#define TVN_XML_FILE_LOADING_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/platform.h"
#include "platform/status.h"
#include "xml/code_pages.h"

namespace tvn {
namespace xml {

// Encoding bits of a document and a reader. DO NOT CHANGE: stored in
// XmlTextDoc::docFlags, which callers test.
enum DocFlags : uint32_t {
  kUtf16Le = 0x01,
  kUtf8Bom = 0x04,
  kUtf16Be = 0x80,
  kReadOption = 0x10,  // set on a reader during loadFileText
};

// The file is read this many bytes at a time (the first block also serves
// the mark and the declaration); a block and the conversion's output stay
// in the processor's second-level cache.
constexpr size_t kLoadBlockBytes = 128 * 1024;

// Reads the file at `path` into `*text` (replaced; empty on failure) in the
// ANSI code page. `flags` (optional, in/out): on input the document's flags,
// on output the encoding bits found. `log` (optional): replaced by the
// entries of opening the file, then the entries of reading it are appended.
// A failure to open, read or size the file is a failed status with the
// system error as its code, the path as where, and the system's words.
platform::Status loadFileText(const std::string& path, std::string* text, uint32_t* flags,
                              std::string* log);

// The encoding declared in the given first bytes of a file (taken as text up
// to the first NUL): the encoding attribute of an XML declaration at offset
// 0, or the charset of an HTML <meta http-equiv="Content-Type"
// content="...; charset=..."> inside the head of a document whose first
// start tag is <html>. Empty when none. Names compare without regard to
// ASCII case; the value is returned as written.
std::string sniffCharset(const std::string& bytes);

// Whether the bytes could be UTF-8, examined until `count` bytes or a NUL:
// a byte of 0x80 or above starts a sequence (counted in *nonAscii) that
// needs 1 further byte (0x80-0x9F, 0xC0-0xDF), 2 (0xA0-0xAF, 0xE0-0xEF) or
// 3 (0xB0-0xB7, 0xF0-0xF7), each 0x80 or above and within the count;
// 0xB8-0xBF and 0xF8-0xFF fail.
bool looksLikeUtf8(const char* bytes, size_t count, size_t* nonAscii);

// The state of one read of a text file (used by loadFileText).
class TextFileReader {
 public:
  // Starts with the given flags; everything else empty.
  explicit TextFileReader(uint32_t flags) : flags_(flags) {}

  // Opens the file, finds its size, its byte order mark or declared
  // encoding. Replaces the reader's log by the entries of opening.
  bool open(const std::string& path);
  // Reads the rest of the file into *text in the ANSI code page. Replaces
  // the reader's log by the entries of reading.
  bool readAll(std::string* text);
  // Closes the file; a failure adds file_error to the log.
  void close();

  uint32_t flags() const { return flags_; }
  void clearFlags(uint32_t bits) { flags_ &= ~bits; }
  void setBytesToRead(uint64_t n) { bytesToRead_ = n; }
  const std::string& log() const { return log_; }
  const std::string& encoding() const { return encoding_; }
  uint64_t fileSize() const { return fileSize_; }
  uint64_t position() const { return position_; }
  // The system error of the last file_error logged (0: none).
  platform::OsError error() const { return error_; }

 private:
  // The next block of the bytesToRead bytes at the position: the rest of
  // the block open read, then blocks read one after another into the same
  // buffer. False at the end, and on a read error (kept in readError_).
  bool nextBlock(char** bytes, size_t* n);
  // All the bytes into *text (after any mark), NUL units removed; for 8-bit
  // data each block is converted on the way when `converter` is given,
  // and *asciiEnd is the offset in *text of the first byte of 0x80 or
  // above (its size when there is none). Logs read and nulls_removed.
  bool readText(std::string* text, Utf8BlockConverter* converter, size_t* asciiEnd);
  // Adds file_error to the log and keeps `code` as the reader's error.
  void logFileError(platform::OsError code);
  void logConversion(bool lossy, size_t length);

  // The fields of a read, in this order.
  std::unique_ptr<platform::File> file_;
  uint32_t flags_;
  uint64_t bytesToRead_ = 0;
  uint64_t fileSize_ = 0;
  uint64_t position_ = 0;
  unsigned unitSize_ = 1;
  std::string log_;
  std::string encoding_;
  // The file is read in blocks into this buffer, which is never
  // initialised: the kernel's copy lands in it, the NUL search and the
  // conversion read it while it is in the cache, and only their result is
  // written into the text. The first block is read by open (for the mark
  // and the declaration).
  std::unique_ptr<char[]> block_;
  size_t blockStart_ = 0;  // the part of block_ not yet handed out
  size_t blockEnd_ = 0;
  uint64_t readOffset_ = 0;  // of the next block in the file
  platform::OsError readError_ = platform::kOk;
  platform::OsError error_ = platform::kOk;
};

}  // namespace xml
}  // namespace tvn

#endif  // TVN_XML_FILE_LOADING_H_
