/*
 * Writes files into a scratch folder, loads them and compares the text, the result log and the
 * flags with exact expected values. The bytes of each file are put together by hand, so that
 * marks, NULs, cut characters and block edges fall where a case wants them. Read and close faults
 * come from an environment wrapper that is made the default just around a load and taken out again
 * right after it. The sniff and the UTF-8 check are also called directly on byte strings, with no
 * file between. Expected accents are bytes of code page 1252.
 */
#include "xml/file_loading.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "platform/platform.h"
#include "tests/support/wrappers_test_util.h"
#include "xml/xml_text_doc.h"

namespace tvn {
namespace xml {
namespace {

using platform::Env;

// A scratch folder for the files these tests write.
std::string scratchPath(const std::string& name) {
  // The folder is the environment variable's value, or the system's temporary path when that is
  // not set. Its own text decides the separator: a backslash anywhere in it means a Windows path,
  // otherwise '/' is used. A separator is added when the folder does not end in one; an empty
  // folder leaves the name relative.
  std::string dir;
  if (!Env::Default()->getEnv("TVN_TEST_TMP", &dir)) Env::Default()->tempPath(&dir);
  const char sep = dir.find('\\') != std::string::npos ? '\\' : '/';
  if (!dir.empty() && dir.back() != sep) dir += sep;
  return dir + "xml_load_" + name;
}

// A failed write is reported with EXPECT because the ASSERT macros return without a value, which a
// function that returns a string cannot do. The path is returned in either case.
std::string writeFile(const std::string& name, const std::string& content) {
  std::string path = scratchPath(name);
  EXPECT_EQ(platform::writeWholeFile(Env::Default(), path, content), platform::kOk) << path;
  return path;
}

// Low byte first: U+20AC becomes the bytes AC 20. No mark is added; a case puts FF FE in front
// itself, or leaves it out to test UTF-16 without a mark.
std::string utf16le(const std::u16string& s) {
  std::string out;
  for (char16_t u : s) {
    out += static_cast<char>(u & 0xFF);
    out += static_cast<char>(u >> 8);
  }
  return out;
}

// High byte first: U+20AC becomes 20 AC, which the loader has to swap to AC 20 before it converts.
// The mark FE FF is again left to the caller.
std::string utf16be(const std::u16string& s) {
  std::string out;
  for (char16_t u : s) {
    out += static_cast<char>(u >> 8);
    out += static_cast<char>(u & 0xFF);
  }
  return out;
}

// Same text and log on Linux and under Wine: both use code page 1252.
TEST(FileLoadingTest, EncodingCases) {
  // The expected texts hold this page's bytes, such as E9 for e acute and 80 for the euro sign.
  // Under another page the rows would not apply, so the test ends here.
  ASSERT_EQ(Env::Default()->ansiCodePage(), 1252u);
  const std::string decl = "<?xml version=\"1.0\" encoding=\"";
  // The read length counts units after the mark and before NUL removal. In utf16le_nobom 8
  // characters make 16 bytes; the sniff sees just '<' before the first NUL, so the file is taken
  // as UTF-8, 8 NULs go and 8 bytes stay. In utf16_odd 9 bytes follow the mark: 4 units, and the
  // odd byte is dropped. In latin1 the declaration is 43 bytes and the element 8, together 51.
  struct Case {
    const char* name;
    std::string content;
    std::string text;
    std::string log;
    uint32_t flags;
  } cases[] = {
      {"empty", "", "", "<read encoding=\"\" length=\"0\"/>", 0},
      {"utf8_bom", "\xEF\xBB\xBF<r>caf\xC3\xA9</r>", "<r>caf\xE9</r>",
       "<bom/><read encoding=\"UTF-8\" length=\"12\"/><converted_to encoding=\"\" length=\"11\"/>",
       kUtf8Bom},
      {"utf8_lt", "<r>caf\xC3\xA9</r>", "<r>caf\xE9</r>",
       "<read encoding=\"UTF-8\" length=\"12\"/><converted_to encoding=\"\" length=\"11\"/>", 0},
      {"utf16le_bom", "\xFF\xFE" + utf16le(u"<r>\u00e9</r>"), "<r>\xE9</r>",
       "<bom/><read encoding=\"UTF-16LE\" length=\"8\"/><converted_to encoding=\"\" length=\"8\"/>",
       kUtf16Le},
      {"utf16be_bom", "\xFE\xFF" + utf16be(u"<r>\u00e9</r>"), "<r>\xE9</r>",
       "<bom/><read encoding=\"UTF-16BE\" length=\"8\"/><endian_swap/>"
       "<converted_to encoding=\"\" length=\"8\"/>",
       kUtf16Be},
      // Characters beyond the ANSI code page become its default character,
      // in either byte order, the rest around them kept in order.
      {"utf16le_loss", "\xFF\xFE" + utf16le(u"<r>\u00fc\u4e2dx\u20ac</r>"), "<r>\xFC?x\x80</r>",
       "<bom/><read encoding=\"UTF-16LE\" length=\"11\"/><converted_to encoding=\"\" length=\"11\"/>"
       "<conversion_loss/>",
       kUtf16Le},
      {"utf16be_loss", "\xFE\xFF" + utf16be(u"<r>\u00fc\u4e2dx\u20ac</r>"), "<r>\xFC?x\x80</r>",
       "<bom/><read encoding=\"UTF-16BE\" length=\"11\"/><endian_swap/>"
       "<converted_to encoding=\"\" length=\"11\"/><conversion_loss/>",
       kUtf16Be},
      // Without a mark, UTF-16 of ASCII is eight-bit text with NULs in it.
      {"utf16le_nobom", utf16le(u"<r>x</r>"), "<r>x</r>",
       "<read encoding=\"UTF-8\" length=\"16\"/><nulls_removed count=\"8\"/>"
       "<converted_to encoding=\"\" length=\"8\"/>",
       0},
      {"utf16_nul_unit", "\xFF\xFE" + utf16le(std::u16string(u"<r>a\0b</r>", 10)), "<r>ab</r>",
       "<bom/><read encoding=\"UTF-16LE\" length=\"10\"/><nulls_removed count=\"1\"/>"
       "<converted_to encoding=\"\" length=\"9\"/>",
       kUtf16Le},
      // Zero units past the first words, in a row and beside 0x0001 and
      // 0x4E01 units, in both byte orders.
      {"utf16le_nuls", "\xFF\xFE" + utf16le(std::u16string(u"<r>0123456789\0\x01\x4e01\0\0y</r>", 23)),
       "<r>0123456789\x01?y</r>",
       "<bom/><read encoding=\"UTF-16LE\" length=\"23\"/><nulls_removed count=\"3\"/>"
       "<converted_to encoding=\"\" length=\"20\"/><conversion_loss/>",
       kUtf16Le},
      {"utf16be_nuls", "\xFE\xFF" + utf16be(std::u16string(u"<r>0123456789\0\x01\x4e01\0\0y</r>", 23)),
       "<r>0123456789\x01?y</r>",
       "<bom/><read encoding=\"UTF-16BE\" length=\"23\"/><nulls_removed count=\"3\"/><endian_swap/>"
       "<converted_to encoding=\"\" length=\"20\"/><conversion_loss/>",
       kUtf16Be},
      {"utf16_odd", "\xFF\xFE" + utf16le(u"<r/>") + "x", "<r/>",
       "<bom/><read encoding=\"UTF-16LE\" length=\"4\"/><converted_to encoding=\"\" length=\"4\"/>",
       kUtf16Le},
      {"latin1", decl + "ISO-8859-1\"?><r>\xE9</r>", decl + "ISO-8859-1\"?><r>\xE9</r>",
       "<read encoding=\"ISO-8859-1\" length=\"51\"/><converted_to encoding=\"\" length=\"51\"/>", 0},
      {"unknown", decl + "x-unknown\"?><r>\xC3\xA9</r>", decl + "x-unknown\"?><r>\xC3\xA9</r>",
       "<read encoding=\"x-unknown\" length=\"51\"/>", 0},
      {"utf32", decl + "UTF-32\"?><r/>", "",
       "<read encoding=\"UTF-32\" length=\"43\"/><converted_to encoding=\"\" length=\"0\"/>", 0},
      {"html_meta",
       "<html><head><meta http-equiv=\"content-type\" content=\"text/html; charset=utf-8\">"
       "</head><body>\xC3\xA9</body></html>",
       "<html><head><meta http-equiv=\"content-type\" content=\"text/html; charset=utf-8\">"
       "</head><body>\xE9</body></html>",
       "<read encoding=\"utf-8\" length=\"108\"/><converted_to encoding=\"\" length=\"107\"/>", 0},
      // A meta element after </head> is not looked at: '<' makes it UTF-8.
      {"html_late_meta",
       "<html><head></head><meta http-equiv=\"Content-Type\" content=\"charset=koi8-r\">",
       "<html><head></head><meta http-equiv=\"Content-Type\" content=\"charset=koi8-r\">",
       "<read encoding=\"UTF-8\" length=\"76\"/><converted_to encoding=\"\" length=\"76\"/>", 0},
      {"detect_utf8", " \n<r>caf\xC3\xA9</r>", " \n<r>caf\xE9</r>",
       "<read encoding=\"UTF-8\" length=\"14\"/><converted_to encoding=\"\" length=\"13\"/>"
       "<utf8_detection/>",
       0},
      {"detect_ascii", " <r/>", " <r/>", "<read encoding=\"UTF-8\" length=\"5\"/><utf8_detection/>", 0},
      {"detect_fails", " \xE9t\xE9", " \xE9t\xE9", "<read encoding=\"\" length=\"4\"/><utf8_detection/>", 0},
      {"loss", "\xEF\xBB\xBF<r>\xE4\xB8\xAD</r>", "<r>?</r>",
       "<bom/><read encoding=\"UTF-8\" length=\"10\"/><converted_to encoding=\"\" length=\"8\"/>"
       "<conversion_loss/>",
       kUtf8Bom},
      {"nuls", std::string("<r>a\0b\0</r>", 11), "<r>ab</r>",
       "<read encoding=\"UTF-8\" length=\"11\"/><nulls_removed count=\"2\"/>"
       "<converted_to encoding=\"\" length=\"9\"/>",
       0},
  };
  for (const Case& c : cases) {
    const std::string path = writeFile(c.name, c.content);
    // Text and log start with old content, so a loader that appended to them instead of replacing
    // them would fail, even on the empty file.
    std::string text = "old";
    std::string log = "old";
    uint32_t flags = kUtf16Be | kUtf8Bom;  // a document reused after another file
    EXPECT_TRUE(loadFileText(path, &text, &flags, &log).ok()) << c.name;
    EXPECT_EQ(text, c.text) << c.name;
    EXPECT_EQ(log, c.log) << c.name;
    // The whole word is compared. The stale bits passed in must be gone unless the file's own mark
    // sets them again, and kReadOption, which loadFileText sets on its reader, must not come out.
    EXPECT_EQ(flags, c.flags) << c.name;
    Env::Default()->deleteFile(path);
  }
}

TEST(FileLoadingTest, MissingFile) {
  std::string text = "old";
  std::string log = "old";
  // The value of kUtf16Be. A load that opens the file clears this bit first, so finding it
  // unchanged below shows that the early return leaves the caller's flags alone.
  uint32_t flags = 0x80;
  const std::string missing = scratchPath("does_not_exist.zlv");
  const platform::Status loaded = loadFileText(missing, &text, &flags, &log);
  EXPECT_FALSE(loaded.ok());
  EXPECT_EQ(static_cast<int>(platform::kErrFileNotFound), loaded.code());
  EXPECT_EQ(missing, loaded.where());
  EXPECT_EQ(missing + ": " + platform::systemErrorWords(platform::kErrFileNotFound),
            loaded.message());
  EXPECT_EQ(text, "");
  std::string msg = Env::Default()->errorText(platform::kErrFileNotFound);
  // The same limit as in logFileError, needed because the message's length depends on the system:
  // 97 characters plus 3 still fit into 100, while 98 give an empty msg.
  if (msg.size() + 3 > 100) msg.clear();
  EXPECT_EQ(log, "<file_error msg=\"" + msg + "\" n=\"2\"/>");
  EXPECT_EQ(flags, 0x80u);  // not touched when the open fails
  // Optional arguments may be left out.
  EXPECT_FALSE(loadFileText(missing, &text, nullptr, nullptr).ok());
}

TEST(FileLoadingTest, DocumentLoadsAsTheImportDoes) {
  // 52 characters, of which one is not ASCII. Each has a single byte in code page 1252, so the
  // units read and the bytes converted are both 52 in the log below.
  const std::string path =
      writeFile("doc_be", "\xFE\xFF" + utf16be(u"<root><Patient/><FieldValue>Jos\u00e9</FieldValue></root>"));
  XmlTextDoc doc;
  ASSERT_TRUE(doc.loadFile(path));
  EXPECT_TRUE(doc.buildIndex());
  EXPECT_EQ(doc.docFlags(), kUtf16Be);
  // Checked after buildIndex: an index built without an error has added nothing to the entries of
  // the load.
  EXPECT_EQ(doc.resultLog(),
            "<bom/><read encoding=\"UTF-16BE\" length=\"52\"/><endian_swap/>"
            "<converted_to encoding=\"\" length=\"52\"/>");
  ASSERT_TRUE(doc.seekChild("FieldValue"));
  ASSERT_TRUE(doc.descend());
  EXPECT_EQ(doc.mainText(), "Jos\xE9");
  // Index entries follow the load entries.
  const std::string bad = writeFile("doc_bad", "<a><b></a>");
  // The same document takes a second file, one without a mark. Its flags must fall back to 0 and
  // its log must start afresh, with neither the bom nor the swap entry of the first file.
  ASSERT_TRUE(doc.loadFile(bad));
  EXPECT_FALSE(doc.buildIndex());
  EXPECT_EQ(doc.docFlags(), 0u);
  // In <a><b></a> offset 3 is the '<' of <b>, the element left open, and offset2 7 is the '/' of
  // </a>, the end tag that does not match it.
  EXPECT_EQ(doc.resultLog(),
            "<read encoding=\"UTF-8\" length=\"10\"/><converted_to encoding=\"\" length=\"10\"/>"
            "<unended_start_tag tagname=\"b\" offset=\"3\" offset2=\"7\"/>");
  Env::Default()->deleteFile(path);
  Env::Default()->deleteFile(bad);
}

// Fails reads or closes of the files it opens.
class FailingEnv : public support::EnvWrapper {
 public:
  // Reads are counted from 1 for each opened file. The first is the one TextFileReader::open makes
  // for the mark and the declaration; the second comes from nextBlock, and so only for a file
  // longer than one block. kClose lets the reads through.
  enum Fault { kNone, kFirstRead, kSecondRead, kClose };
  explicit FailingEnv(Fault fault) : EnvWrapper(Env::Default()), fault_(fault) {}

  platform::OsError openFile(const std::string& path, unsigned access, unsigned share,
                             platform::Disposition disposition,
                             std::unique_ptr<platform::File>* out) override {
    std::unique_ptr<platform::File> real;
    // Goes to the environment wrapped at construction. Asking Env::Default() here would return
    // this very object while it is installed, and the call would never end.
    platform::OsError e = target()->openFile(path, access, share, disposition, &real);
    // The wrapper takes over the real file and is handed out in its place. After a failed open
    // there is nothing to wrap, and *out is left as it was.
    if (e == platform::kOk) out->reset(new FailingFile(std::move(real), fault_));
    return e;
  }

 private:
  // Owns the real file and keeps its own read count, so a second file opened through the same
  // environment starts counting again.
  class FailingFile : public support::FileWrapper {
   public:
    FailingFile(std::unique_ptr<platform::File> real, Fault fault)
        : FileWrapper(std::move(real)), fault_(fault) {}
    platform::OsError readAt(uint64_t p, void* b, uint32_t n, uint32_t* done) override {
      // Counted before the test, so that the first call is number 1. A failing call reports 0
      // bytes and does not reach the real file; calls before and after it pass through.
      ++reads_;
      if ((fault_ == kFirstRead && reads_ == 1) || (fault_ == kSecondRead && reads_ == 2)) {
        *done = 0;
        return platform::kErrReadFault;
      }
      return FileWrapper::readAt(p, b, n, done);
    }
    platform::OsError close() override {
      // The real close comes first and only its result is replaced. The file is then truly closed,
      // and the test can delete it even where an open file cannot be deleted.
      platform::OsError e = FileWrapper::close();
      return fault_ == kClose ? platform::kErrInvalidHandle : e;
    }

   private:
    Fault fault_;
    int reads_ = 0;
  };

  Fault fault_;
};

// The NUL bytes and the first non-ASCII byte are found in one pass, 64 and
// 16 bytes at a time: a NUL and an accented letter at every place around
// those steps, alone and in either order, give the text and the log of a
// byte by byte reading. (The file begins with '<', so it is read as UTF-8.)
TEST(FileLoadingTest, NulsAndAccentsAtEveryOffset) {
  ASSERT_EQ(Env::Default()->ansiCodePage(), 1252u);
  // 157 characters: room for two steps of 64 bytes, a step of 16 and a tail that is scanned byte
  // by byte.
  const std::string plain = "<r>" + std::string(150, 'a') + "</r>";
  const size_t none = std::string::npos;
  int checked = 0;
  // Starts at 1 so that '<' stays the first byte, which is what makes the file UTF-8. Steps of 3
  // still reach every position within a 16-byte group, since 3 and 16 share no factor. The last
  // value, 157, puts the NUL at the very end.
  for (size_t nul = 1; nul <= plain.size() + 1; nul += 3) {
    for (size_t accent : {none, size_t{1}, size_t{15}, size_t{16}, size_t{63}, size_t{64},
                          size_t{100}, plain.size()}) {
      for (bool withNul : {false, true}) {
        // With neither a NUL nor an accent there is nothing to look for.
        if (!withNul && accent == none) continue;
        // Inserted into the plain text at those offsets, the later first.
        std::string bytes = plain;
        std::string expected = plain;
        const size_t n = withNul ? std::min(nul, plain.size()) : none;
        // Offsets refer to the plain text, and inserting at the later one first keeps the earlier
        // one valid. With accent 63 and NUL 64 the NUL goes in first, and the two accent bytes
        // then push it to byte 66. At equal offsets the NUL ends up before the accent, never
        // between its two bytes. The expected text gets the accent as one byte and no NUL.
        if (accent != none && (n == none || accent >= n)) {
          bytes.insert(accent, "\xC3\xA9");  // UTF-8 e acute
          expected.insert(accent, "\xE9");
        }
        if (n != none) bytes.insert(n, std::string(1, '\0'));
        if (accent != none && n != none && accent < n) {
          bytes.insert(accent, "\xC3\xA9");
          expected.insert(accent, "\xE9");
        }
        const std::string path = writeFile("scan", bytes);
        std::string text;
        std::string log;
        ASSERT_TRUE(loadFileText(path, &text, nullptr, &log).ok());
        const std::string where = std::to_string(n) + " " + std::to_string(accent);
        EXPECT_EQ(text, expected) << where;
        // A converted_to entry is expected even for pure ASCII, because the encoding is known to
        // be UTF-8 before the bytes are scanned. With a NUL and an accent both at 1, the file has
        // 157 + 1 + 2 = 160 bytes and the text 158.
        EXPECT_EQ(log, "<read encoding=\"UTF-8\" length=\"" + std::to_string(bytes.size()) + "\"/>" +
                           (withNul ? "<nulls_removed count=\"1\"/>" : "") +
                           "<converted_to encoding=\"\" length=\"" +
                           std::to_string(expected.size()) + "\"/>")
            << where;
        ++checked;
      }
    }
  }
  // Guards against loops that silently skip their work. There are 53 NUL offsets, each with 8
  // accents with a NUL and 7 without: 795 loads.
  EXPECT_GT(checked, 400);
}

// Files of several blocks: what a block's end cuts (a character of two,
// three or four bytes, a NUL inside a character, a block of NULs, an
// ill-formed sequence, a character cut off by the end of the file) loads
// as the whole file's bytes converted at once by TextConverter, with the
// log such a load writes.
TEST(FileLoadingTest, BlockEdges) {
  ASSERT_EQ(Env::Default()->ansiCodePage(), 1252u);
  // Blocks are cut at multiples of this from the start of the file, with any mark and declaration
  // counted in. A character placed at edge - 1 therefore has its first byte at the end of the
  // first block and the rest in the second.
  const size_t edge = kLoadBlockBytes;
  const std::string declared = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><r>";
  const std::string nul(1, '\0');
  // In accents_across 42 bytes start at edge - 41, so just the last byte of the last accent falls
  // into the second block. In nul_block_inside the lead byte ends the first block, the second
  // block is nothing but NULs, and the third has 10 more before the byte that completes the
  // character: the converter has to carry the lead byte across a block that gives it no bytes at
  // all.
  struct Case {
    const char* name;
    std::string head;     // the file's first bytes: a mark, a declaration, or neither
    std::string encoding; // as the log names it ("" when found by the UTF-8 test)
    size_t at;            // where `bytes` go, from the start of the file
    std::string bytes;
  } cases[] = {
      {"two_bytes_cut_1_1", declared, "UTF-8", edge - 1, "\xC3\xA9"},
      {"three_bytes_cut_1_2", declared, "UTF-8", edge - 1, "\xE2\x82\xAC"},
      {"three_bytes_cut_2_1", declared, "UTF-8", edge - 2, "\xE2\x82\xAC"},
      {"four_bytes_cut_1_3", declared, "UTF-8", edge - 1, "\xF0\x9F\x98\x80"},
      {"four_bytes_cut_2_2", declared, "UTF-8", edge - 2, "\xF0\x9F\x98\x80"},
      {"four_bytes_cut_3_1", declared, "UTF-8", edge - 3, "\xF0\x9F\x98\x80"},
      {"second_edge", declared, "UTF-8", 2 * edge - 1, "\xC3\xA9"},
      {"accents_across", declared, "UTF-8", edge - 41,
       "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9"
       "\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC\xC3\xA9\xC3\xA9"},
      {"nul_inside_cut", declared, "UTF-8", edge - 1, "\xC3" + nul + "\xA9"},
      {"nul_block_inside", declared, "UTF-8", edge - 1,
       "\xC3" + std::string(edge + 10, '\0') + "\xA9"},
      {"ill_formed_cut", declared, "UTF-8", edge - 1, "\xC3" "A\xC3\xA9\xE2\x82\xAC"},
      {"ill_formed_lead", declared, "UTF-8", edge, "\xFF\xC3\xA9"},
      {"ill_formed_before", declared, "UTF-8", edge - 1, "\xFF\xC3\xA9"},
      {"cut_off_at_end", declared, "UTF-8", std::string::npos, "\xE2\x82"},
      {"mark_cut_1_1", "\xEF\xBB\xBF<r>", "UTF-8", edge - 1, "\xC3\xA9"},
      {"undeclared_accent_late", "\n<r>", "UTF-8", 2 * edge + 7, "\xC3\xA9"},
      {"latin1_accent_late", "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><r>", "ISO-8859-1",
       edge + 3, "\xE9" + nul + "\x80"},
  };
  for (const Case& c : cases) {
    std::string bytes = c.head + std::string(2 * edge + 100, 'a');
    // An offset of npos is brought down to the file's size, which appends the bytes. That is how
    // cut_off_at_end leaves a character unfinished at the end of the file.
    bytes.insert(std::min(c.at, bytes.size()), c.bytes);
    // More than two full blocks means a third read, so both edges lie inside the file.
    ASSERT_GT(bytes.size(), 2 * edge) << c.name;
    const std::string path = writeFile("blocks", bytes);
    std::string text;
    std::string log;
    uint32_t flags = 0;
    ASSERT_TRUE(loadFileText(path, &text, &flags, &log).ok()) << c.name;
    Env::Default()->deleteFile(path);

    // The whole file at once: the mark off, the NULs out, converted.
    const bool mark = c.head.compare(0, 3, "\xEF\xBB\xBF") == 0;
    // The mark is not text and is not counted in the read length, while NULs are. That is why
    // content, not nulFree, gives the length below.
    const std::string content = bytes.substr(mark ? 3 : 0);
    std::string nulFree;
    for (char b : content) {
      if (b != '\0') nulFree += b;
    }
    // The reference is the converter itself, given all the bytes in one piece. This test thus
    // shows that cutting into blocks changes nothing; that the mapping is right is shown by the
    // literal bytes in EncodingCases.
    TextConverter whole(c.encoding, nulFree.data(), nulFree.size());
    std::string expected;
    whole.convert(&expected, "");
    std::string expectedLog = mark ? "<bom/>" : "";
    expectedLog += "<read encoding=\"" + c.encoding + "\" length=\"" +
                   std::to_string(content.size()) + "\"/>";
    if (nulFree.size() != content.size()) {
      expectedLog +=
          "<nulls_removed count=\"" + std::to_string(content.size() - nulFree.size()) + "\"/>";
    }
    expectedLog +=
        "<converted_to encoding=\"\" length=\"" + std::to_string(expected.size()) + "\"/>";
    if (whole.lossy()) expectedLog += "<conversion_loss/>";
    // A line feed in front marks the one case with neither mark nor declaration. Its read entry
    // names UTF-8 too, because the detection updates that entry, and its own entry comes last,
    // after the conversion.
    if (c.head[0] == '\n') expectedLog += "<utf8_detection/>";
    // Compared inside EXPECT_TRUE so that a failure prints two sizes and not two texts of more
    // than 256 KB.
    EXPECT_TRUE(text == expected) << c.name << ": " << text.size() << " bytes, " << expected.size()
                                  << " expected";
    EXPECT_EQ(log, expectedLog) << c.name;
    EXPECT_EQ(flags, mark ? kUtf8Bom : 0u) << c.name;
  }
}

TEST(FileLoadingTest, ReadAndCloseFailures) {
  const std::string path = writeFile("faults", "<r>x</r>");
  // Builds the entry for a code by the same length rule as logFileError, since the system's
  // wording is not fixed.
  auto errorEntry = [](platform::OsError code) {
    std::string msg = Env::Default()->errorText(code);
    if (msg.size() + 3 > 100) msg.clear();
    return "<file_error msg=\"" + msg + "\" n=\"" + std::to_string(code) + "\"/>";
  };
  struct Case {
    FailingEnv::Fault fault;
    bool result;
    std::string log;
  } cases[] = {
      {FailingEnv::kFirstRead, false, errorEntry(platform::kErrReadFault)},
      // A file within one block is read in one call: a fault waiting for a
      // second read never comes.
      {FailingEnv::kSecondRead, true,
       "<read encoding=\"UTF-8\" length=\"8\"/><converted_to encoding=\"\" length=\"8\"/>"},
      {FailingEnv::kClose, true,
       "<read encoding=\"UTF-8\" length=\"8\"/><converted_to encoding=\"\" length=\"8\"/>" +
           errorEntry(platform::kErrInvalidHandle)},
  };
  for (const Case& c : cases) {
    FailingEnv env(c.fault);
    // The default now points to a local object. It must be reset before env goes out of scope, so
    // the lines up to the reset use no ASSERT, which could return early and leave the pointer
    // behind. The result is kept and checked afterwards.
    Env::installDefault(&env);
    std::string text;
    std::string log;
    bool ok = loadFileText(path, &text, nullptr, &log).ok();
    Env::installDefault(nullptr);
    // A failed close does not fail the load: the text is complete by then, and the error shows
    // only as the log's last entry.
    EXPECT_EQ(ok, c.result) << c.fault;
    // The expected log is compared as a prefix of the real one.
    EXPECT_EQ(log.compare(0, c.log.size(), c.log), 0) << c.fault << ": " << log;
  }
  Env::Default()->deleteFile(path);

  // A block past the first that cannot be read fails the load as the first
  // does: no text, that error alone in the log, the flags as they were.
  const std::string big =
      writeFile("faults_big", "\xEF\xBB\xBF<r>" + std::string(kLoadBlockBytes, 'x'));
  // The file is 6 bytes longer than a block (a mark of 3 and "<r>" of 3), so open succeeds and
  // finds the mark, and the fault hits the read of the last 6 bytes.
  FailingEnv env(FailingEnv::kSecondRead);
  Env::installDefault(&env);
  std::string text = "old";
  std::string log;
  uint32_t flags = kUtf16Be;
  const platform::Status loaded = loadFileText(big, &text, &flags, &log);
  Env::installDefault(nullptr);
  EXPECT_FALSE(loaded.ok());
  EXPECT_EQ(static_cast<int>(platform::kErrReadFault), loaded.code());
  EXPECT_EQ(big, loaded.where());
  EXPECT_EQ(text, "");
  // No bom entry, although the mark was found: the log of the failed reading replaces the one of
  // opening.
  EXPECT_EQ(log, errorEntry(platform::kErrReadFault));
  // Flags are written back only on success, so neither is the old bit cleared nor kUtf8Bom set.
  EXPECT_EQ(flags, kUtf16Be);
  Env::Default()->deleteFile(big);
}

TEST(SniffTest, DeclaredEncodings) {
  // An empty encoding means that nothing was declared where the sniff looks. In the koi8-r row the
  // value is read word by word, as CHARSET, '=' and the name, which is why spaces around '=' do no
  // harm. A comment before <html> is passed over, but a first start tag other than <html> ends the
  // search.
  struct Case {
    const char* head;
    const char* encoding;
  } cases[] = {
      {"<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><r/>", "ISO-8859-1"},
      {"<?XML version='1.0' Encoding='utf-16'?>", "utf-16"},
      {"<?xml version=\"1.0\"?><r/>", ""},
      {"<?xml encoding=\"latin1\"?>", ""},  // the first item is passed over
      {" <?xml version=\"1.0\" encoding=\"latin1\"?>", ""},  // not at offset 0
      {"<?xmlx version=\"1.0\" encoding=\"latin1\"?>", ""},
      {"<html><head><meta http-equiv=\"Content-Type\" content=\"text/html; charset=windows-1251\">",
       "windows-1251"},
      {"<HTML><HEAD><META HTTP-EQUIV='content-type' CONTENT='text/html;CHARSET = koi8-r'>",
       "koi8-r"},
      {"<html><head><meta name=\"x\"><meta http-equiv=\"content-type\" content=\"charset=a\">", "a"},
      {"<html><head><meta http-equiv=\"content-type\" content=\"text/html\"><meta http-equiv="
       "\"content-type\" content=\"charset=a\">",
       ""},  // the first such meta ends the sniff
      {"<html><head><meta http-equiv=\"content-type\"><meta content=\"charset=a\">", ""},
      {"<html><head></head><meta http-equiv=\"content-type\" content=\"charset=a\">", ""},
      {"<body><meta http-equiv=\"content-type\" content=\"charset=a\">", ""},
      {"<!-- c --><html><meta http-equiv=\"content-type\" content=\"charset=a\">", "a"},
      {"<html><1><meta http-equiv=\"content-type\" content=\"charset=a\">", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sniffCharset(c.head), c.encoding) << c.head;
  }
  // The length of 40 is given because the literal holds a NUL after 19 characters, where a plain
  // conversion would stop. The sniff must stop there too and not see the encoding behind it.
  EXPECT_EQ(sniffCharset(std::string("<?xml version=\"1.0\"\0 encoding=\"latin1\"?>", 40)), "");
}

TEST(SniffTest, LooksLikeUtf8) {
  // A sequence is counted at its first byte, before the bytes that should follow are tested, so a
  // row that fails still counts the sequence it failed in: a lone C3 gives false and 1.
  struct Case {
    std::string bytes;
    bool ok;
    size_t sequences;
  } cases[] = {
      {"plain", true, 0},
      {"caf\xC3\xA9 \xE2\x82\xAC", true, 2},
      {"\xF0\x9F\x98\x80", true, 1},
      {"\x80\x80", true, 1},  // lenient: 0x80..0x9F take one more byte
      {"\xB0\x80\x80\x80", true, 1},
      {"\xB8\x80", false, 1},
      {"\xF8\x80\x80\x80\x80", false, 1},
      {"\xC3", false, 1},
      {"\xC3x", false, 1},
      {"\xE2\x82", false, 1},
      {std::string("a\0\xC3", 3), true, 0},  // the check stops at NUL
  };
  for (const Case& c : cases) {
    // Starts at a value no row expects, which shows that the count is written on failure and when
    // it is 0.
    size_t n = 99;
    EXPECT_EQ(looksLikeUtf8(c.bytes.data(), c.bytes.size(), &n), c.ok) << c.bytes;
    EXPECT_EQ(n, c.sequences) << c.bytes;
  }
  size_t n = 0;
  // The second byte is there in memory but lies outside the count of 1, so it must not be used to
  // complete the sequence.
  EXPECT_FALSE(looksLikeUtf8("\xC3\xA9", 1, &n));  // the count cuts the sequence
}

}  // namespace
}  // namespace xml
}  // namespace tvn
