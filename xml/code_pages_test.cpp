#include "xml/code_pages.h"

#include <gtest/gtest.h>

#include <set>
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

// Code pages that iconv lacks load on both builds as Windows decodes them:
// the Mac code pages, 720 and 20949 (eight-bit and double-byte), including a
// pair of a user-defined area and a pair Windows has no character for.
TEST(CodePagesTest, CodePagesBeyondIconvConvert) {
  struct Case {
    const char* source;
    std::string bytes;
    std::string utf8;
  } cases[] = {
      {"dos-720", "a\xc0", "a\xe2\x94\x94"},
      {"x-mac-arabic", "\xc0", "\xd9\xad"},
      {"x-mac-hebrew", "\xc0", "\xef\xa0\x9a"},
      {"x-mac-greek", "\xc0", "\xce\xac"},
      {"x-mac-romanian", "\xc3", "\xe2\x88\x9a"},
      {"x-mac-ukrainian", "\xc0", "\xd1\x98"},
      {"x-mac-thai", "\xc0", "\xe0\xb8\xa0"},
      {"x-mac-turkish", "\xc3", "\xe2\x88\x9a"},
      {"x-mac-croatian", "\xc3", "\xe2\x88\x9a"},
      {"x-mac-japanese", "\x9f\xa0", "\xe6\xb3\x9b"},
      {"x-mac-chinesetrad", "\xbf\xc8\x81\x40", "\xe8\xa4\xa5\xee\x80\x80"},
      {"x-mac-korean", "\xd4\xe7\xa2\xe6", "\xe8\xb1\x86?"},
      {"x-mac-chinesesimp", "\xd2\xb4", "\xe6\x8e\x96"},
      {"x-cp20949", "\xd4\xe7", "\xe8\xb1\x86"},
  };
  for (const Case& c : cases) {
    TextConverter converter(c.source, c.bytes.data(), c.bytes.size());
    std::string out;
    converter.convert(&out, "UTF-8");
    EXPECT_EQ(out, c.utf8) << c.source;
    EXPECT_FALSE(converter.lossy()) << c.source;
  }
}

// Every code page of the alias table that Windows converts converts on this
// build too. The exceptions are the code pages that the Windows test system
// (Wine) does not convert; some of them the posix backend does.
TEST(CodePagesTest, AliasCodePagesConvert) {
  const std::set<int> windowsTestSystemLacks = {
      154,   853,   858,   1125,  1133,  20000, 20001, 20002, 20003, 20004, 20005,
      20105, 20106, 20107, 20108, 20261, 20269, 20936, 29001, 38598, 50220, 50221,
      50222, 50225, 50227, 51932, 51936, 51949, 52936, 54936, 57002, 57003, 57004,
      57005, 57006, 57007, 57008, 57009, 57010, 57011};
  std::vector<int> pages = aliasCodePages();
  EXPECT_EQ(pages.size(), aliasCodePageCount());
  int checked = 0;
  for (int page : pages) {
    // UTF-32 never reaches the platform: the loader converts it to nothing.
    if (windowsTestSystemLacks.count(page) != 0 || page == 12000 || page == 12001) continue;
    std::u16string units;
    EXPECT_TRUE(platform::Env::Default()->toUtf16(static_cast<unsigned>(page), "A", 1, &units))
        << page;
    ++checked;
  }
  EXPECT_EQ(checked, 68);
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

// Texts covering every character of the Basic Multilingual Plane (in
// pieces), supplementary characters, and ill-formed UTF-8: overlong,
// surrogate, cut off, stray trail bytes, 0xF5.
std::vector<std::string> sampleUtf8Texts() {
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
  texts.push_back("a\xC0\xAF" "b");
  texts.push_back("a\xED\xA0\x80" "b");
  texts.push_back("\xC3\xA9\xE2\x82");
  texts.push_back("\x80\xBFx\xC3\xA9");
  texts.push_back("\xF5\x80\x80\x80\xC3\xA9");
  texts.push_back("ascii before \xC3\xA9\xC3 and after");
  // ASCII runs of every length up to 40 (moved 16 bytes at a time) between
  // characters of two and three bytes.
  std::string runs;
  for (size_t k = 0; k <= 40; ++k) {
    runs += std::string(k, static_cast<char>('a' + k % 26));
    runs += k % 2 == 0 ? "\xC3\xA9" : "\xE2\x82\xAC";
  }
  texts.push_back(runs + std::string(100, 'z'));
  return texts;
}

// UTF-8 text is converted character by character through a cache; the
// result must be the platform's conversion of the whole text, for every
// character, and for ill-formed input too.
TEST(CodePagesTest, Utf8ConversionMatchesThePlatform) {
  for (const std::string& t : sampleUtf8Texts()) {
    bool platformLossy = false;
    const std::string expected = platformConversion(t, &platformLossy);
    TextConverter converter("UTF-8", t.data(), t.size());
    std::string out;
    converter.convert(&out, "");
    EXPECT_EQ(out, expected) << t.substr(0, 40);
    EXPECT_EQ(converter.lossy(), platformLossy) << t.substr(0, 40);
  }
}

std::string littleEndianBytes(const std::u16string& units) {
  std::string out;
  for (char16_t u : units) {
    out += static_cast<char>(u & 0xFF);
    out += static_cast<char>(u >> 8);
  }
  return out;
}

// Converting within the text's own buffer gives what the platform gives for
// the whole text: from UTF-8 and from UTF-16 (every unit, surrogates alone
// and in pairs), into the ANSI code page, a double-byte code page, and
// UTF-8, whose longer forms overtake the UTF-16 input they are written over.
TEST(CodePagesTest, InPlaceConversionMatchesThePlatform) {
  platform::Env* env = platform::Env::Default();
  std::vector<std::u16string> wideTexts;
  std::u16string all;
  for (uint32_t u = 1; u < 0x10000; ++u) {
    all += static_cast<char16_t>(u);
    if (u % 4096 == 0) {
      wideTexts.push_back(all);
      all.clear();
    }
  }
  wideTexts.push_back(all);
  wideTexts.push_back(u"pair \xD83D\xDE00, lone high \xD800x, lone low \xDC00y, high at end \xDBFF");
  wideTexts.push_back(u"\xDC00\xD800");
  wideTexts.push_back(u"ab\u4e2d\u4e2d\u4e2d\u4e2d\u4e2d\u4e2d\u4e2d\u4e2d\u00e9cd");
  const char* targets[] = {"", "Shift_JIS", "UTF-8"};
  for (const char* target : targets) {
    const unsigned page = static_cast<unsigned>(codePageForName(target));
    for (const std::u16string& w : wideTexts) {
      std::string expected;
      bool expectedLossy = false;
      ASSERT_TRUE(env->fromUtf16(page, w.data(), w.size(), &expected, &expectedLossy));
      std::string text = littleEndianBytes(w);
      bool lossy = !expectedLossy;
      ASSERT_TRUE(convertInPlace(&text, 1200, target, &lossy)) << target;
      EXPECT_EQ(text, expected) << "UTF-16 into '" << target << "', text of " << w.size();
      EXPECT_EQ(lossy, expectedLossy) << "UTF-16 into '" << target << "'";
    }
    if (page == 65001) continue;  // UTF-8 into itself is no conversion
    for (const std::string& t : sampleUtf8Texts()) {
      std::u16string wide;
      std::string expected;
      bool expectedLossy = false;
      ASSERT_TRUE(env->toUtf16(65001, t.data(), t.size(), &wide));
      ASSERT_TRUE(env->fromUtf16(page, wide.data(), wide.size(), &expected, &expectedLossy));
      std::string text = t;
      bool lossy = !expectedLossy;
      ASSERT_TRUE(convertInPlace(&text, 65001, target, &lossy)) << target;
      EXPECT_EQ(text, expected) << "UTF-8 into '" << target << "': " << t.substr(0, 40);
      EXPECT_EQ(lossy, expectedLossy) << "UTF-8 into '" << target << "'";
    }
  }
}

TEST(CodePagesTest, InPlaceConversionKeepsTheBufferAndRefuses) {
  ASSERT_EQ(platform::Env::Default()->ansiCodePage(), 1252u);
  // The result is written over the input: no second buffer.
  std::string text = littleEndianBytes(u"<r>caf\u00e9 \u4e2d</r>") + "x";  // odd byte dropped
  const char* buffer = text.data();
  bool lossy = false;
  ASSERT_TRUE(convertInPlace(&text, 1200, "", &lossy));
  EXPECT_EQ(text, "<r>caf\xE9 ?</r>");
  EXPECT_TRUE(lossy);
  EXPECT_EQ(text.data(), buffer);
  std::string utf8 = "<r>M\xC3\xBCller</r>";
  buffer = utf8.data();
  ASSERT_TRUE(convertInPlace(&utf8, 65001, "", &lossy));
  EXPECT_EQ(utf8, "<r>M\xFCller</r>");
  EXPECT_FALSE(lossy);
  EXPECT_EQ(utf8.data(), buffer);
  // Forms longer than the input: the front in place, the rest behind it.
  std::string wide = littleEndianBytes(u"ab\u4e2d\u4e2d\u4e2d\u4e2d\u4e2d");
  ASSERT_TRUE(convertInPlace(&wide, 1200, "UTF-8", &lossy));
  EXPECT_EQ(wide, "ab\xE4\xB8\xAD\xE4\xB8\xAD\xE4\xB8\xAD\xE4\xB8\xAD\xE4\xB8\xAD");
  // Other sources, UTF-8 into UTF-8 and targets that are not ASCII-based
  // are left to TextConverter, the text untouched.
  struct Refused {
    int source;
    const char* target;
  } refused[] = {{28591, ""}, {1201, ""}, {65001, "UTF-8"}, {1200, "UTF-16"}, {65001, "utf-7"}};
  for (const Refused& r : refused) {
    std::string t = "caf\xC3\xA9";
    bool l = true;
    EXPECT_FALSE(convertInPlace(&t, r.source, r.target, &l)) << r.source << " " << r.target;
    EXPECT_EQ(t, "caf\xC3\xA9");
    EXPECT_TRUE(l);
  }
}

}  // namespace
}  // namespace xml
}  // namespace tvn
