#include "isam/btree/errors.h"

#include <map>
#include <string>

#include <gtest/gtest.h>

namespace tvn {
namespace isam {
namespace {

TEST(ErrorName, WordsOfKnownAndUnknownNumbers) {
  struct Case {
    ErrorNumber number;
    const char* words;
  };
  const Case cases[] = {
      {error::kNoError, "no error"},
      {error::kDuplicateKey, "duplicate key"},
      {error::kFileNotFound, "file not found"},
      {error::kBadHeader, "damaged header"},
      {error::kNotOpen, "file not open"},
      {error::kCorruptIndex, "corrupt index"},
      {error::kOpenFailed, "open failed"},
      {error::kNestedCall, "nested engine call"},
      // Numbers the engine never gives.
      {1, "engine error"},
      {-1, "engine error"},
      {999, "engine error"},
      {32767, "engine error"},
      {-32768, "engine error"},
  };
  for (const Case& c : cases) {
    EXPECT_STREQ(c.words, errorName(c.number)) << c.number;
  }
}

// Two enumerators of one number cannot be built: errorName's switch would
// have a duplicate case label, and it has to name every enumerator (-Wswitch
// with -Werror). What is left to check is the other side of the table: over
// all 16-bit numbers, no two share their words, so a message always tells
// which error it was.
TEST(ErrorName, EveryNumberHasWordsOfItsOwn) {
  const std::string unknown = errorName(999);
  std::map<std::string, int> numberOf;
  for (int n = -32768; n <= 32767; ++n) {
    const std::string words = errorName(static_cast<ErrorNumber>(n));
    if (words == unknown) continue;
    EXPECT_FALSE(words.empty()) << n;
    const auto inserted = numberOf.emplace(words, n);
    EXPECT_TRUE(inserted.second) << "\"" << words << "\" for " << inserted.first->second
                                 << " and " << n;
  }
  EXPECT_EQ(1u, numberOf.count("duplicate key"));
  EXPECT_EQ(error::kBrokenInstanceRing, numberOf.at("broken instance ring"));
}

}  // namespace
}  // namespace isam
}  // namespace tvn
