#include "xml/entities.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "platform/platform.h"
#include "xml/lead_bytes.h"
#include "tests/support/wrappers_test_util.h"

namespace tvn {
namespace xml {
namespace {

// These cases assume a Western European ANSI code page (1252), the default
// of both the test machines and Wine.
TEST(EntitiesTest, ExpandReferences) {
  ASSERT_EQ(platform::Env::Default()->ansiCodePage(), 1252u);
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"a &amp; b &lt;c&gt;", "a & b <c>"},
      {"&apos;&quot;", "'\""},
      {"&eacute;&Eacute;&EACUTE;&eAcute;", "\xE9\xC9\xC9\xC9"},
      {"&AMP;&Amp;", "&&"},
      {"&thorn;&THORN;&Thorn;", "\xFE\xDE\xDE"},
      {"&nbsp;&copy;&yuml;&Yuml;", "\xA0\xA9\xFF\x9F"},
      {"&euro;&ndash;&hellip;&trade;", "\x80\x96\x85\x99"},
      {"&#65;&#x41;&#X41;&#65abc;&#x0041;", "AAAAA"},
      {"&# 65;&#+65;&#x0x41;", "AAA"},
      {"&#0;&#x;&bogus;& x&toolongname;", "&#0;&#x;&bogus;& x&toolongname;"},
      {"&amp", "&amp"},
      {"&;&#;", "&;&#;"},
      {"&#x4E2D;&hearts;&#x3042;&#-1;", "&#x4E2D;&hearts;&#x3042;&#-1;"},  // not in 1252
      {"&#233;&#xE9;", "\xE9\xE9"},
      {"x&\xE9;", "x&\xE9;"},
      {"&a b;&ab cd;", "&a b;&ab cd;"},
      {"&lt;&lt&gt;", "<&lt>"},
      // The five XML references with and without eight bytes behind them,
      // and names that only begin like them.
      {"&lt;&gt;&amp;&quot;&apos;........", "<>&\"'........"},
      {"&lt;&gt;&amp;&quot;&apos;", "<>&\"'"},
      {"&lt &gt &amp &quot &apos ........", "&lt &gt &amp &quot &apos ........"},
      {"&lta;&gta;&ampa;&quota;&aposa;....", "&lta;&gta;&ampa;&quota;&aposa;...."},
      {"&LT;&Gt;&QUOT;&quo;&apo;&am;.......", "<>\"&quo;&apo;&am;......."},
      {"&lt;&", "<&"},
      // A numeric reference whose digits end before an '&' inside its name.
      {"&#38&;&#x26&amp;", "&&"},
      {"", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(expandReferences(c.in, -1), c.out) << c.in;
  }
  // Long texts are read 16 bytes at a time, short ones byte by byte: each
  // case at every place relative to those blocks, with and without a long
  // plain run behind it, gives what it gives alone. Each text is in a
  // buffer of its own exact size, so that the sanitizers see a read past it.
  for (const Case& c : cases) {
    for (size_t before = 0; before <= 40; ++before) {
      for (size_t after : {0, 7, 30, 40}) {
        const std::string in = std::string(before, 'x') + c.in + std::string(after, 'y');
        const std::string out = std::string(before, 'x') + c.out + std::string(after, 'y');
        std::unique_ptr<char[]> exact(new char[in.size()]);
        std::memcpy(exact.get(), in.data(), in.size());
        const std::string got = expandReferences(exact.get(), static_cast<long long>(in.size()));
        ASSERT_EQ(got, out) << before << " " << after << " " << c.in;
      }
    }
  }
  // Dense references, several to a block, some running past its end.
  std::string dense;
  std::string denseOut;
  for (int i = 0; i < 200; ++i) {
    dense += i % 3 == 0 ? "&lt;&lt; /V (&amp;" : i % 3 == 1 ? "&#233;&quot;&bogus;" : "&eacute;a&#x26&amp;";
    denseOut += i % 3 == 0 ? "<< /V (&" : i % 3 == 1 ? "\xE9\"&bogus;" : "\xE9" "a&";
  }
  EXPECT_EQ(expandReferences(dense.c_str(), -1), denseOut);
  // An explicit length stops the walk, also inside a reference.
  EXPECT_EQ(expandReferences("&amp;&amp;", 5), "&");
  EXPECT_EQ(expandReferences("&amp;&amp;", 8), "&&am");
  const std::string withNul("a\0&lt;", 6);
  EXPECT_EQ(expandReferences(withNul.data(), 6), std::string("a\0<", 3));
}

// expandAt writes over a reused buffer from an offset: what stood there
// before, longer or shorter, never shows through.
TEST(EntitiesTest, ExpandAtOverwritesFromItsOffset) {
  const AnsiCharset& charset = currentAnsiCharset();
  std::string buffer(100, 'z');
  expandAt(&buffer, 0, "a&amp;b", 7, charset);
  EXPECT_EQ(buffer, "a&b");
  expandAt(&buffer, 2, "&lt;&gt;", 8, charset);
  EXPECT_EQ(buffer, "a&<>");
  expandAt(&buffer, 1, "plain", 5, charset);
  EXPECT_EQ(buffer, "aplain");
  const std::string longer = std::string(50, 'q') + "&quot;" + std::string(50, 'r');
  expandAt(&buffer, 0, longer.data(), longer.size(), charset);
  EXPECT_EQ(buffer, std::string(50, 'q') + "\"" + std::string(50, 'r'));
  expandAt(&buffer, 0, "", 0, charset);
  EXPECT_EQ(buffer, "");
}

TEST(EntitiesTest, NamedTable) {
  EXPECT_EQ(namedReferenceCount(), 253u);
  EXPECT_EQ(namedReferencePairCount(), 64u);
  struct Case {
    const char* name;
    uint32_t codePoint;
  } cases[] = {
      {"quot", 34},   {"amp", 38},      {"apos", 39},     {"lt", 60},      {"gt", 62},
      {"nbsp", 160},  {"Agrave", 192},  {"agrave", 224},  {"AGRAVE", 192}, {"times", 215},
      {"divide", 247}, {"yuml", 255},   {"Yuml", 376},    {"YUML", 376},   {"OElig", 338},
      {"oelig", 339}, {"fnof", 402},    {"Omega", 937},   {"omega", 969},  {"sigmaf", 962},
      {"thetasym", 977}, {"euro", 8364}, {"lArr", 8656},  {"larr", 8592},  {"LARR", 8656},
      {"Dagger", 8225}, {"dagger", 8224}, {"Prime", 8243}, {"prime", 8242}, {"diams", 9830},
      {"rang", 9002}, {"ETH", 208},     {"eth", 240},     {"Eth", 208},    {"COPY", 169},
      {"x", 0},       {"", 0},          {"ampx", 0},      {"am", 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(namedReference(c.name, std::string(c.name).size()), c.codePoint) << c.name;
  }
}

TEST(EntitiesTest, EscapeSpecials) {
  EXPECT_EQ(escapeSpecials("a<b & \"c\" 'd'"), "a&lt;b &amp; &quot;c&quot; &apos;d&apos;");
  EXPECT_EQ(escapeSpecials("<>"), "&lt;&gt;");
  EXPECT_EQ(escapeSpecials(""), "");
  EXPECT_EQ(escapeSpecials("plain \xE9"), "plain \xE9");
  std::string big(5000, '&');
  EXPECT_EQ(escapeSpecials(big.c_str()).size(), 25000u);
}

// An ANSI code page with lead bytes 0x81..0x9F, as in Shift-JIS.
class DoubleByteEnv : public support::EnvWrapper {
 public:
  DoubleByteEnv() : EnvWrapper(platform::Env::Default()) {}
  unsigned ansiCodePage() override { return 932; }
  bool isLeadByte(uint8_t b) override { return b >= 0x81 && b <= 0x9F; }
};

TEST(EntitiesTest, TrailBytesAreNotMarkup) {
  DoubleByteEnv env;
  platform::Env::installDefault(&env);
  // After a lead byte, '&' and '<' are the second byte of a character.
  const std::string expanded = expandReferences("\x81&amp; &amp;", -1);
  const std::string escaped = escapeSpecials("\x81<\x81&<");
  const std::string cut = expandReferences("a\x81", 2);  // a lead byte at the end
  platform::Env::installDefault(nullptr);
  EXPECT_EQ(expanded, "\x81&amp; &");
  EXPECT_EQ(escaped, "\x81<\x81&&lt;");
  EXPECT_EQ(cut, "a\x81");
}

}  // namespace
}  // namespace xml
}  // namespace tvn
