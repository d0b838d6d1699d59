// Code-page conversions on both backends: round trips, what decoding makes
// of invalid input, and the default-character answer of encoding.

#include <gtest/gtest.h>

#include <string>

#include "platform/code_page_windows_tables.h"
#include "platform/platform.h"

namespace tvn {
namespace platform {
namespace {

std::u16string decode(unsigned cp, const std::string& bytes) {
  std::u16string out;
  EXPECT_TRUE(Env::Default()->toUtf16(cp, bytes.data(), bytes.size(), &out)) << cp;
  return out;
}

std::string encode(unsigned cp, const std::u16string& units, bool* usedDefault) {
  std::string out;
  EXPECT_TRUE(Env::Default()->fromUtf16(cp, units.data(), units.size(), &out, usedDefault)) << cp;
  return out;
}

TEST(CodePageTest, RoundTripsWithoutLoss) {
  struct Case {
    unsigned cp;
    std::string bytes;
    std::u16string units;
  } cases[] = {
      {1252, "Gr\xfc\xdf \x80 \x9f", u"Gr\u00fc\u00df \u20ac \u0178"},
      {28591, "\xe9\x80", u"\u00e9\u0080"},
      {65001, "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", u"\u00e9\u20ac\U0001F600"},
      {1200, std::string("A\0\xac\x20", 4), u"A\u20ac"},
      {1201, std::string("\0A\x20\xac", 4), u"A\u20ac"},
      {850, "\x81\x9a", u"\u00fc\u00dc"},
      {1251, "\xcf\xf0\xe8", u"\u041f\u0440\u0438"},
      {932, "\x93\xfa\x96\x7b", u"\u65e5\u672c"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.units, decode(c.cp, c.bytes)) << c.cp;
    bool used = true;
    EXPECT_EQ(c.bytes, encode(c.cp, c.units, &used)) << c.cp;
    EXPECT_FALSE(used) << c.cp;
  }
}

TEST(CodePageTest, EveryByteOf1252RoundTrips) {
  std::string all;
  for (int b = 1; b < 256; ++b) all += static_cast<char>(b);
  std::u16string units = decode(1252, all);
  ASSERT_EQ(all.size(), units.size());
  bool used = true;
  EXPECT_EQ(all, encode(1252, units, &used));
  EXPECT_FALSE(used);
}

TEST(CodePageTest, UnmappableCharactersBecomeQuestionMarks) {
  bool used = false;
  EXPECT_EQ("a?b", encode(1252, u"a\u4e2db", &used));
  EXPECT_TRUE(used);
  used = false;
  EXPECT_EQ("?", encode(28591, u"\u0416", &used));
  EXPECT_TRUE(used);
  used = false;
  EXPECT_EQ("?", encode(1251, u"\u4e2d", &used));
  EXPECT_TRUE(used);
  // UTF-8 and UTF-16 targets have a form for everything.
  used = true;
  EXPECT_EQ("\xe4\xb8\xad", encode(65001, u"\u4e2d", &used));
  EXPECT_FALSE(used);
}

// The system encodes UTF-16 unit by unit: a character beyond the 16-bit
// range that a code page lacks is two units, each its default character.
TEST(CodePageTest, ACharacterBeyondSixteenBitsIsTwoDefaultCharacters) {
  for (unsigned cp : {1252u, 1251u, 28591u, 850u, 437u, 20127u, 10000u, 932u, 936u, 949u, 950u}) {
    SCOPED_TRACE(cp);
    bool used = false;
    EXPECT_EQ("a??b", encode(cp, u"a\U0001F600b", &used));
    EXPECT_TRUE(used);
  }
}

TEST(CodePageTest, AnsiCodePagesWriteSimilarCharactersWithoutReporting) {
  // Windows' best fit: a character without a byte of its own becomes a
  // similar one, and no default character is reported.
  bool used = true;
  EXPECT_EQ("A-L", encode(1252, u"\u0100\u2212\u0141", &used));
  EXPECT_FALSE(used);
  used = false;
  EXPECT_EQ("L?", encode(1252, u"\u0141\u4e2d", &used));
  EXPECT_TRUE(used);
}

TEST(CodePageTest, UndefinedBytesDecodeAsWindowsDoes) {
  EXPECT_EQ(u"\u0081\u008d\u008f\u0090\u009d", decode(1252, "\x81\x8d\x8f\x90\x9d"));
  EXPECT_EQ(u"\uf8f9", decode(1253, "\xaa"));
  EXPECT_EQ(u"A", decode(20127, "\xc1")) << "US-ASCII drops the high bit";
}

TEST(CodePageTest, DoubleByteCodePagesAnswerAsWindows) {
  // A pair without a mapping is the code page's default character, a lead
  // byte at the end too; a user-defined pair is a private-use character.
  EXPECT_EQ(u"\u30fbA", decode(932, "\x81\x30" "A"));
  EXPECT_EQ(u"A\u30fb", decode(932, "A\x81"));
  EXPECT_EQ(u"\ue000", decode(932, "\xf0\x40"));
  EXPECT_EQ(u"?", decode(936, "\x81\x30"));
  bool used = true;
  EXPECT_EQ("\xf0\x40", encode(932, u"\ue000", &used));
  EXPECT_FALSE(used);
  EXPECT_EQ("A", encode(932, u"\u00c1", &used)) << "best fit";
  EXPECT_FALSE(used);
  EXPECT_EQ("\x84\x47?", encode(932, u"\u0416\u0100", &used));
  EXPECT_TRUE(used);
}

// Every byte 0x80..0xFF alone, and every pair where Windows' decoding
// differs from iconv's, against what Windows answered when the tables were
// made: on Windows that holds the tables to the system, on Linux the posix
// backend to the tables.
TEST(CodePageTest, EveryHighByteDecodesAsOnWindows) {
  ASSERT_GE(kWindowsHighBytesCount, 60u);
  for (size_t t = 0; t < kWindowsHighBytesCount; ++t) {
    const WindowsHighBytes& table = kWindowsHighBytes[t];
    std::u16string expected, actual, units;
    for (unsigned b = 0x80; b <= 0xFF; ++b) {
      expected.push_back(table.units[b - 0x80]);
      ASSERT_TRUE(Env::Default()->toUtf16(table.codePage, reinterpret_cast<const char*>(&b), 1, &units))
          << table.codePage;
      actual += units.size() == 1 ? units : u"<" + units + u">";
    }
    EXPECT_EQ(expected, actual) << "code page " << table.codePage;
  }
  for (size_t i = 0; i < kWindowsLowByteCount; ++i) {
    const WindowsLowByte& low = kWindowsLowBytes[i];
    std::u16string units;
    ASSERT_TRUE(Env::Default()->toUtf16(low.codePage, reinterpret_cast<const char*>(&low.byte), 1,
                                        &units));
    EXPECT_EQ(std::u16string(1, low.unit), units) << low.codePage << " byte " << int(low.byte);
  }
}

// UTF-7 as Windows decodes it (its answers, taken under Wine): bytes
// outside a shift stand for themselves, 0x80-0xFF and NUL too; any byte
// that is not base64 ends a shift, taking a '-' with it; bits left over
// are dropped.
TEST(CodePageTest, Utf7DecodesAsOnWindows) {
  const struct {
    std::string bytes;
    std::u16string units;
  } cases[] = {
      {"+-", u"+"},
      {"+AGE-", u"a"},
      {"+AGEA-", u"a"},
      {"+AGE", u"a"},
      {"+!", u"!"},
      {"+AGE!", u"a!"},
      {"A+ZeVnLIqe-", u"A\u65e5\u672c\u8a9e"},
      {"+2D3cAA-", u"\U0001f400"},
      {"+AG", u""},
      {"+AGE+AGI-", u"a\u3e00"},
      {"~\\", u"~\\"},
      {"+AGEAYgBj", u"abc"},
      {"+-+-", u"++"},
      {"+AG-x", u"x"},
      {"+/v8-", u"\ufeff"},
      {"+AGE-+AGI-", u"ab"},
      {"a-b", u"a-b"},
      {"+ZeVnLIqe +AGE-", u"\u65e5\u672c\u8a9e a"},
      {"A\x80" "B", u"A\u0080B"},
      {"+AGE\x80" "B", u"a\u0080B"},
      {"+A\x80" "B", u"\u0080B"},
      {"+\xe9", u"\u00e9"},
      {std::string("A\0B", 3), std::u16string(u"A\0B", 3)},
      {std::string("+AGE\0-", 6), std::u16string(u"a\0-", 3)},
      {"++", u""},
  };
  for (const auto& c : cases) {
    std::u16string units;
    ASSERT_TRUE(Env::Default()->toUtf16(65000, c.bytes.data(), c.bytes.size(), &units)) << c.bytes;
    EXPECT_EQ(c.units, units) << c.bytes;
  }
}

TEST(CodePageTest, PairsDecodeAsOnWindows) {
  ASSERT_GT(kWindowsPairRunCount, 0u);
  // The posix backend finds a pair's run by a binary search: the runs are
  // in order and those of one lead byte do not overlap.
  for (size_t i = 1; i < kWindowsPairRunCount; ++i) {
    const WindowsPairRun& a = kWindowsPairRuns[i - 1];
    const WindowsPairRun& b = kWindowsPairRuns[i];
    EXPECT_TRUE(a.codePage < b.codePage || (a.codePage == b.codePage && a.lead < b.lead) ||
                (a.codePage == b.codePage && a.lead == b.lead && a.trailTo < b.trailFrom))
        << "run " << i;
  }
  size_t pairs = 0;
  for (size_t i = 0; i < kWindowsPairRunCount; ++i) {
    const WindowsPairRun& run = kWindowsPairRuns[i];
    std::u16string lone;
    ASSERT_TRUE(Env::Default()->toUtf16(run.codePage, reinterpret_cast<const char*>(&run.lead), 1,
                                        &lone));
    for (unsigned trail = run.trailFrom; trail <= run.trailTo; ++trail, ++pairs) {
      const char pair[2] = {static_cast<char>(run.lead), static_cast<char>(trail)};
      std::u16string units;
      ASSERT_TRUE(Env::Default()->toUtf16(run.codePage, pair, 2, &units));
      // A pair without a character decodes as its lead byte alone.
      std::u16string expected =
          run.unit == 0 ? lone : std::u16string(1, static_cast<char16_t>(run.unit + trail - run.trailFrom));
      EXPECT_EQ(expected, units) << run.codePage << " pair " << std::hex << int(run.lead) << " "
                                 << trail;
    }
  }
  EXPECT_GT(pairs, 6000u);
  // A lead byte takes any trail but NUL; at the end it stands alone.
  EXPECT_EQ(u"\u3042", decode(10001, "\x82\xa0"));
  EXPECT_EQ(u"\u30fbA", decode(10001, "\x82\x30" "A"));
  EXPECT_EQ(u"A?", decode(10003, "A\xb0"));
  EXPECT_EQ(std::u16string(u"?\0", 2), decode(20949, std::string("\xb0\0", 2)));
}

TEST(CodePageTest, InvalidInputDecodesToReplacementCharacters) {
  // A lone continuation byte, a truncated sequence, an overlong form.
  std::u16string units = decode(65001, "a\x80" "b\xe2\x82" "c\xc0\xaf");
  ASSERT_GE(units.size(), 5u);
  EXPECT_EQ(u'a', units[0]);
  EXPECT_EQ(u'\ufffd', units[1]);
  EXPECT_EQ(u'b', units[2]);
  EXPECT_EQ(u'\ufffd', units[3]);
  EXPECT_NE(std::u16string::npos, units.find(u'c'));
  EXPECT_EQ(u'\ufffd', units.back());
  // UTF-16: a dangling odd byte and a surrogate without its partner.
  EXPECT_EQ(u"A\ufffd", decode(1200, std::string("A\0\x41", 3)));
  EXPECT_EQ(u"\ufffdA\U0001F600", decode(1201, std::string("\xdc\x00\x00\x41\xd8\x3d\xde\x00", 8)));
  // A lone surrogate has no UTF-8 form: U+FFFD.
  bool used = true;
  EXPECT_EQ("x\xef\xbf\xbd", encode(65001, std::u16string(u"x") + char16_t(0xD800), &used));
}

TEST(CodePageTest, AnsiHelpersUseTheAnsiCodePage) {
  Env* env = Env::Default();
  if (env->ansiCodePage() != 1252) GTEST_SKIP() << "ANSI code page is " << env->ansiCodePage();
  EXPECT_EQ("M\xc3\xbcller \xe2\x82\xac", ansiToUtf8(env, "M\xfcller \x80"));
  EXPECT_EQ("M\xfcller \x80", utf8ToAnsi(env, "M\xc3\xbcller \xe2\x82\xac"));
  EXPECT_EQ("?", utf8ToAnsi(env, "\xe4\xb8\xad"));
  for (int b = 0; b < 256; ++b) EXPECT_FALSE(env->isLeadByte(static_cast<uint8_t>(b)));
  std::u16string viaZero, via1252;
  ASSERT_TRUE(env->toUtf16(0, "\x80", 1, &viaZero));
  ASSERT_TRUE(env->toUtf16(1252, "\x80", 1, &via1252));
  EXPECT_EQ(via1252, viaZero);
}

}  // namespace
}  // namespace platform
}  // namespace tvn
