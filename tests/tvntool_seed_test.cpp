// tvntool seed against a database made by tvntool create: the records of
// every set, their numbering (across the tool's reopen batches and after
// patients already present) and a clean verify afterwards.

#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/byte_order.h"
#include "isam/rebuild.h"
#include "schema/file_defs.h"
#include "schema/record_layouts.h"
#include "tests/e2e_test_util.h"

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

const schema::RecordLayout* const kAllLayouts[] = {
    &schema::kPatientLayout, &schema::kPatientCaseLayout, &schema::kConditionLayout,
    &schema::kAlertLayout, &schema::kEDocumentLayout};

// The same patients seeded three ways come out byte for byte the same: into
// a fresh database with the indexes built afterwards (the first 1,500), then
// through the add path with the nodes waiting in the cache (1,200 more),
// against both written through the add path node by node.
TEST_F(SeedTest, WriteBackGivesTheRecordsOfWriteThrough) {
  const std::string other = join(folder_, "KVD2");
  ASSERT_EQ(tool({"create", other}), 0u);
  ASSERT_EQ(tool({"seed", db_, "--patients", "1500"}), 0u);
  ASSERT_EQ(tool({"seed", db_, "--patients", "1200"}), 0u);
  ASSERT_EQ(tool({"seed", other, "--patients", "1500", "--write-through"}), 0u);
  ASSERT_EQ(tool({"seed", other, "--patients", "1200", "--write-through"}), 0u);
  for (const schema::RecordLayout* layout : kAllLayouts) {
    EXPECT_EQ(readRecords(db_, *layout), readRecords(other, *layout));
  }
}

// Into a fresh database the records go to the data files alone and the
// indexes are built from them afterwards: nothing is left marked, no old
// index is kept beside the new one, and a later seed through the add path
// finds every key (the verify at its end). markIndexForRebuild, which the
// seed sets before its first record, makes the engine refuse the set until
// a rebuild has made its index anew.
TEST_F(SeedTest, FreshDatabaseIsBulkBuiltAndAMarkedSetIsMadeAnew) {
  ASSERT_EQ(tool({"seed", db_, "--patients", "2000", "--batch", "700"}), 0u);
  schema::resetFileSetDefs();
  for (int set = 0; set < schema::kFileSetCount; ++set) {
    SCOPED_TRACE(schema::fileSetName(set));
    EXPECT_FALSE(isam::indexMarkedForRebuild(db_, schema::fileSetDef(set)));
    EXPECT_FALSE(Env::Default()->pathExists(
        join(db_, std::string(schema::fileSetName(set)) + ".idx.bad")));
  }
  ASSERT_EQ(tool({"seed", db_, "--patients", "20"}), 0u);  // the add path: patients are there

  const isam::IsamFileDef& alert = schema::fileSetDef(schema::kAlertSet);
  ASSERT_TRUE(isam::markIndexForRebuild(db_, alert).ok());
  EXPECT_TRUE(isam::indexMarkedForRebuild(db_, alert));
  EXPECT_NE(tool({"verify", db_}), 0u);
  ASSERT_EQ(tool({"seed", db_, "--patients", "5"}), 0u);  // repairs, adds, verifies
  EXPECT_FALSE(isam::indexMarkedForRebuild(db_, alert));
  EXPECT_EQ(readRecords(db_, schema::kAlertLayout).size(), 2025u);
  EXPECT_FALSE(isam::markIndexForRebuild(join(folder_, "nothing"), alert).ok());
}

// A seed killed while its changes wait in the cache leaves its sets marked
// (the exclusive writer's update mark); the next exclusive open finds them,
// the index is made anew from the data file (whose counters are mended),
// and the next seed goes on from the highest patient number kept.
TEST_F(SeedTest, KilledExclusiveSeedIsFoundAtTheNextOpenAndMadeAnew) {
  ASSERT_EQ(tool({"seed", db_, "--patients", "300"}), 0u);
  const std::string patients = join(db_, "Patient.dat");
  bool anyMarked = false;
  for (uint32_t wait : {100u, 400u, 900u}) {
    SCOPED_TRACE(wait);
    const uintmax_t before = std::filesystem::file_size(patients);
    const size_t keptBefore = readRecords(db_, schema::kPatientLayout).size();
    Child child = programs_->start(kToolProgram, {"seed", db_, "--patients", "60000", "--no-verify"},
                                   join(folder_, "tool.jsonl"), temp_);
    ASSERT_NE(child.process, nullptr);
    // Until it has written records (the data file grows; on a slow machine
    // that may take seconds), and a while longer. The test does not open the
    // files meanwhile: an open of its own could make the run's exclusive open
    // fail.
    for (int i = 0; i < 6000; ++i) {
      std::error_code error;
      const uintmax_t now = std::filesystem::file_size(patients, error);
      if (!error && now > before) break;
      Env::Default()->sleepMs(10);
    }
    Env::Default()->sleepMs(wait);
    child.process->kill(9);
    Programs::wait(&child);
    schema::resetFileSetDefs();
    bool marked = false;
    for (int set = 0; set < schema::kFileSetCount; ++set) {
      marked = marked || isam::indexMarkedForRebuild(db_, schema::fileSetDef(set));
    }
    const size_t kept = readRecords(db_, schema::kPatientLayout).size();
    // A run that wrote records and was stopped leaves its mark (unless it
    // ended first, having written everything).
    if (kept > keptBefore && kept < keptBefore + 60000) {
      EXPECT_TRUE(marked) << "a stopped exclusive run leaves its mark";
    }
    anyMarked = anyMarked || marked;
    ASSERT_EQ(tool({"seed", db_, "--patients", "10"}), 0u);  // verifies at its end
    EXPECT_EQ(tool({"verify", db_}), 0u);
    // Records beyond the stale header count are kept too once it is mended.
    EXPECT_GE(readRecords(db_, schema::kPatientLayout).size(), kept + 10);
  }
  EXPECT_TRUE(anyMarked) << "no kill met a run that had written";
}

}  // namespace
}  // namespace e2e
}  // namespace tvn
