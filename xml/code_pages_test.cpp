#include "xml/code_pages.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/platform.h"

namespace tvn {
namespace xml {
namespace {

TEST(CodePagesTest, AliasTable) {
  EXPECT_EQ(aliasCount(), 365u);
  EXPECT_EQ(aliasCodePageCount(), 110u);
  struct Case {
    const char* name;
    int codePage;
  } cases[] = {
      {"", 0},
      {"UTF-8", 65001},
      {"utf8", 65001},
      {"Utf-16", 1200},
      {"UTF-16BE", 1201},
      {"unicodefffe", 1201},
      {"ISO-8859-1", 28591},
      {"latin1", 28591},
      {"iso_8859-15", 28605},
      {"windows-1252", 1252},
      {"Shift_JIS", 932},
      {"shifft_jis", 932},
      {"shifft_jis-ms", 932},
      {"cp500", 775},
      {"ebcdic-cp-be", 775},
      {"csibm500", 775},
      {"cp1256", 1256},
      {"cp1256 ", 1256},
      {"cp1252 ", -1},
      {"gb2312", 936},
      {"ks_c_5601-1987", 949},
      {"big5", 950},
      {"koi8-r", 20866},
      {"us-ascii", 20127},
      {"iso_646.irv:1991", 20127},
      {"_iso-2022-jp$sio", 50222},
      {"pc-multilingual-850+euro", 858},
      {"extended_unix_code_packed_format_for_japanese", 20932},
      {"x-mac-croatian", 10082},
      {"x-iscii-pa", 57011},
      {"utf-7", 65000},
      // UTF-32: the capital spelling is a marker that converts to nothing.
      {"UTF-32", kUtf32Marker},
      {"UTF-32BE", kUtf32Marker},
      {"utf-32", 12000},
      {"Utf-32be", 12001},
      {"x-unknown", -1},
      {"utf", -1},
      {"utf-8 ", -1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(codePageForName(c.name), c.codePage) << "'" << c.name << "'";
  }
  // Names of 100 bytes or more are not looked up.
  EXPECT_EQ(codePageForName(std::string(99, 'a')), -1);
  EXPECT_EQ(codePageForName("UTF-32" + std::string(200, 'x')), kUtf32Marker);
}

TEST(CodePagesTest, Differ) {
  ASSERT_EQ(platform::Env::Default()->ansiCodePage(), 1252u);
  EXPECT_FALSE(codePagesDiffer("", ""));
  EXPECT_FALSE(codePagesDiffer("", "windows-1252"));
  EXPECT_FALSE(codePagesDiffer("CP1252", ""));
  EXPECT_TRUE(codePagesDiffer("", "UTF-8"));
  EXPECT_TRUE(codePagesDiffer("", "ISO-8859-1"));
  EXPECT_FALSE(codePagesDiffer("latin1", "iso-8859-1"));
  EXPECT_FALSE(codePagesDiffer("", "x-unknown"));
  EXPECT_FALSE(codePagesDiffer("x-unknown", "UTF-8"));
  EXPECT_TRUE(codePagesDiffer("", "UTF-32"));
}

TEST(CodePagesTest, Converter) {
  struct Case {
    const char* source;
    std::string bytes;
    std::string out;
    bool lossy;
  } cases[] = {
      {"UTF-8", "caf\xC3\xA9", "caf\xE9", false},
      {"UTF-8", "plain ascii", "plain ascii", false},
      {"UTF-8", "\xE4\xB8\xAD!", "?!", true},
      {"ISO-8859-1", "\xE9\x80", "\xE9?", true},  // U+0080 is not in 1252
      {"windows-1252", "\x80", "\x80", false},
      {"x-unknown", "\xE9", "\xE9", false},        // taken as the ANSI page
      {"UTF-32", "a\0\0\0", "", false},
      {"utf-32", "a\0\0\0", "", false},
      {"UTF-16", std::string("a\0\xE9\0", 4), "a\xE9", false},
      {"UTF-16BE", std::string("\0a\0\xE9", 4), "a\xE9", false},
  };
  for (const Case& c : cases) {
    TextConverter converter(c.source, c.bytes.data(), c.bytes.size());
    const int needed = converter.convert(nullptr, "");
    std::string out;
    EXPECT_EQ(converter.convert(&out, ""), needed) << c.source;
    EXPECT_EQ(out, c.out) << c.source;
    EXPECT_EQ(converter.lossy(), c.lossy) << c.source;
  }
  const std::u16string units = u"x\u00e9\u4e2d";
  TextConverter wide("UTF-16", units.data(), units.size());
  std::string out;
  wide.convert(&out, "");
  EXPECT_EQ(out, "x\xE9?");
  EXPECT_TRUE(wide.lossy());
  TextConverter toUtf8("UTF-16", units.data(), units.size());
  toUtf8.convert(&out, "UTF-8");
  EXPECT_EQ(out, "x\xC3\xA9\xE4\xB8\xAD");
}

// The platform's own conversion of UTF-8 into the ANSI code page.
std::string platformConversion(const std::string& utf8, bool* lossy) {
  platform::Env* env = platform::Env::Default();
  std::u16string wide;
  std::string out;
  *lossy = false;
  EXPECT_TRUE(env->toUtf16(65001, utf8.data(), utf8.size(), &wide));
  EXPECT_TRUE(env->fromUtf16(0, wide.data(), wide.size(), &out, lossy));
  return out;
}

void appendUtf8(uint32_t cp, std::string* s) {
  if (cp < 0x80) {
    *s += static_cast<char>(cp);
  } else if (cp < 0x800) {
    *s += static_cast<char>(0xC0 | cp >> 6);
    *s += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    *s += static_cast<char>(0xE0 | cp >> 12);
    *s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    *s += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    *s += static_cast<char>(0xF0 | cp >> 18);
    *s += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    *s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    *s += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// UTF-8 text is converted character by character through a cache; the
// result must be the platform's conversion of the whole text, for every
// character, and for ill-formed input too.
TEST(CodePagesTest, Utf8ConversionMatchesThePlatform) {
  std::vector<std::string> texts;
  std::string all;
  for (uint32_t cp = 1; cp < 0x10000; ++cp) {
    if (cp >= 0xD800 && cp <= 0xDFFF) continue;
    appendUtf8(cp, &all);
    if (cp % 4096 == 0) {
      texts.push_back(all);
      all.clear();
    }
  }
  texts.push_back(all);
  texts.push_back("caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 \xF4\x8F\xBF\xBF x");
  texts.push_back("only \xC3\xA9 Latin-1 \xC3\xBC");
  // Ill-formed: overlong, surrogate, cut off, stray trail bytes, 0xF5.
  texts.push_back("a\xC0\xAF" "b");
  texts.push_back("a\xED\xA0\x80" "b");
  texts.push_back("\xC3\xA9\xE2\x82");
  texts.push_back("\x80\xBFx\xC3\xA9");
  texts.push_back("\xF5\x80\x80\x80\xC3\xA9");
  for (const std::string& t : texts) {
    bool platformLossy = false;
    const std::string expected = platformConversion(t, &platformLossy);
    TextConverter converter("UTF-8", t.data(), t.size());
    std::string out;
    converter.convert(&out, "");
    EXPECT_EQ(out, expected) << t.substr(0, 40);
    EXPECT_EQ(converter.lossy(), platformLossy) << t.substr(0, 40);
  }
}

}  // namespace
}  // namespace xml
}  // namespace tvn
