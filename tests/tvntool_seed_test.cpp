// tvntool seed against a database made by tvntool create: the records of
// every set, their numbering (across the tool's reopen batches and after
// patients already present) and a clean verify afterwards.

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "isam/endian.h"
#include "schema/record_layouts.h"
#include "tests/e2e_util.h"

namespace tvn {
namespace e2e {
namespace {

namespace p = schema::patient;
namespace pc = schema::patient_case;
namespace cd = schema::condition;
namespace al = schema::alert;
namespace ed = schema::edocument;

int64_t num(const std::vector<uint8_t>& r, const schema::RecordField& f) {
  return schema::getNumber(r.data(), f);
}

class SeedTest : public ToolDatabaseTest {
 protected:
  SeedTest() : ToolDatabaseTest("seed") {}
};

// 1,100 patients in batches of 400 cross two reopens of the database; 3
// more continue the numbering. Every patient has exactly one record in each set, tied to it
// by number, and the document numbers are the serials 1..N.
TEST_F(SeedTest, FiveRecordsPerPatientNumberedOnAndVerifiedClean) {
  ASSERT_EQ(tool({"seed", db_, "--patients", "1100", "--batch", "400"}), 0u);
  ASSERT_EQ(tool({"seed", db_, "--patients", "3", "--no-verify"}), 0u);
  EXPECT_EQ(tool({"verify", db_}), 0u);
  constexpr int kAll = 1103;

  std::set<int64_t> numbers;
  std::set<std::string> names;
  for (const auto& r : readRecords(db_, schema::kPatientLayout)) {
    numbers.insert(num(r, p::kNumber));
    const std::string last = schema::getText(r.data(), p::kLastName);
    EXPECT_FALSE(last.empty());
    EXPECT_FALSE(schema::getText(r.data(), p::kFirstName).empty());
    EXPECT_NE(num(r, p::kBirthDate), 0);
    EXPECT_NE(schema::getText(r.data(), p::kEmail).find('@'), std::string::npos);
    names.insert(last);
  }
  ASSERT_EQ(numbers.size(), static_cast<size_t>(kAll));
  EXPECT_EQ(*numbers.begin(), 1);
  EXPECT_EQ(*numbers.rbegin(), kAll);
  EXPECT_GT(names.size(), 10u);  // spread over the name keys

  auto patientsOf = [&](const schema::RecordLayout& layout, const schema::RecordField& field) {
    std::multiset<int64_t> seen;
    for (const auto& r : readRecords(db_, layout)) seen.insert(num(r, field));
    return seen;
  };
  for (const auto& seen : {patientsOf(schema::kPatientCaseLayout, pc::kPatientNumber),
                           patientsOf(schema::kConditionLayout, cd::kPatientNumber),
                           patientsOf(schema::kAlertLayout, al::kPatientNumber),
                           patientsOf(schema::kEDocumentLayout, ed::kPatientNumber)}) {
    EXPECT_EQ(seen, std::multiset<int64_t>(numbers.begin(), numbers.end()));
  }
  std::set<int64_t> serials;
  for (const auto& r : readRecords(db_, schema::kEDocumentLayout)) {
    serials.insert(num(r, ed::kDocumentNumber));
  }
  EXPECT_EQ(serials.size(), static_cast<size_t>(kAll));
  EXPECT_EQ(*serials.rbegin(), kAll);
}

TEST_F(SeedTest, BadArgumentsAreUsageErrorsAndAMissingDatabaseFails) {
  EXPECT_EQ(tool({"seed", db_}), 2u);
  EXPECT_EQ(tool({"seed", db_, "--patients", "12x"}), 2u);
  EXPECT_EQ(tool({"seed", db_, "--patients", "-4"}), 2u);
  EXPECT_EQ(tool({"seed", "--patients", "5"}), 2u);
  EXPECT_EQ(tool({"seed", db_, "--patients", "5", "--batch", "0"}), 2u);
  EXPECT_EQ(tool({"seed", join(folder_, "nothing"), "--patients", "5"}), 1u);
  EXPECT_EQ(tool({"verify", db_}), 0u);
}

}  // namespace
}  // namespace e2e
}  // namespace tvn
