// tvntool find, dump --index and patient, run in-process on a database the
// test builds, their --json output parsed back.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "import/lookup.h"
#include "isam/engine_test_util.h"
#include "platform/platform.h"
#include "schema/day_number.h"
#include "schema/file_defs.h"
#include "schema/record_layouts.h"
#include "tests/support/json_test_util.h"
#include "tools/tvntool/command.h"
#include "tools/tvntool/tool_test_util.h"

namespace tvn {
namespace tool {
namespace {

namespace p = schema::patient;
using support::Json;

// One patient row for SetUp(). The names are UTF-8 here and are converted to ANSI when stored;
// birthDate is a day number from schema::dayNumber, or 0 for the row without a date.
struct Person {
  int number;
  const char* last;   // UTF-8
  const char* first;
  uint32_t birthDate;
};

// Fixture that builds a small database through the engine and then runs tvntool on it. The tests
// check exact record orders and counts, so a change to the rows in SetUp() changes what nearly
// every test here expects.
class ToolFindTest : public isam::testing::EngineTest {
 protected:
  // Set in the constructor so that it already holds when EngineTest::SetUp() runs.
  ToolFindTest() { initEngine_ = false; }
  void SetUp() override {
    EngineTest::SetUp();
    db_ = dir_ + "/db";
    ASSERT_EQ(isam::testing::env()->createDirectory(db_), 0u);
    ASSERT_EQ(schema::createDatabase(db_), 0);
    import::DatabaseReader reader;
    // The reader is local to SetUp(), so it is destroyed before a test calls run(), where the tool
    // opens the same folder for itself.
    ASSERT_TRUE(reader.open(db_).ok());
    platform::Env* env = platform::Env::Default();
    // Patient 4 is added after 10 on purpose of order: a dump by number must give 1, 2, 3, 4, 10,
    // which is not the order of adding. Rows 1 and 2 differ in the case of the last name, and rows
    // 1 and 3 share a birth date.
    const Person people[] = {
        {1, "Müller", "Jürgen", schema::dayNumber(4, 23, 1971)},
        {2, "müller", "Anna", schema::dayNumber(1, 2, 1980)},
        {3, "Mueller", "Hans", schema::dayNumber(4, 23, 1971)},
        {10, "Mülheim", "Zoe", schema::dayNumber(7, 7, 1990)},
        {4, "Adams", "Ann", 0},
    };
    for (const Person& person : people) {
      // The buffer starts zeroed and has the full record length, so fields not set below are
      // stored as zeros.
      std::vector<uint8_t> rec(schema::kPatientLength, 0);
      schema::setNumber(rec.data(), p::kNumber, person.number);
      // The key orders expected below are those of the ANSI bytes, where ü is the single byte
      // 0xFC.
      schema::setText(rec.data(), p::kLastName, platform::utf8ToAnsi(env, person.last));
      schema::setText(rec.data(), p::kFirstName, platform::utf8ToAnsi(env, person.first));
      schema::setNumber(rec.data(), p::kBirthDate, person.birthDate);
      ASSERT_EQ(isam::ctaddrec(reader.dataFile(schema::kPatientSet), rec.data()), 0);
    }
    // Patient 1's case, condition and document; alerts naming 1 and 10.
    auto add = [&](int set, const schema::RecordField& field, int number) {
      // A record with nothing but its patient number set is enough to link it to a patient. The
      // engine's result is returned because ASSERT macros cannot be used in a lambda that returns
      // a value.
      std::vector<uint8_t> rec(schema::kRecordLayouts[set]->length, 0);
      schema::setNumber(rec.data(), field, number);
      return isam::ctaddrec(reader.dataFile(set), rec.data());
    };
    ASSERT_EQ(add(schema::kPatientCaseSet, schema::patient_case::kPatientNumber, 1), 0);
    ASSERT_EQ(add(schema::kConditionSet, schema::condition::kPatientNumber, 1), 0);
    ASSERT_EQ(add(schema::kEDocumentSet, schema::edocument::kPatientNumber, 1), 0);
    // Patient 3 gets a case but no alert, which gives the text output one section with a record
    // and one without.
    ASSERT_EQ(add(schema::kPatientCaseSet, schema::patient_case::kPatientNumber, 3), 0);
    // These alerts name their patients in the text alone. "ID# 10" contains "ID# 1", so a plain
    // substring search would wrongly give patient 1 the first alert.
    for (const char* text : {"Mülheim, Zoe ID# 10 imported via intake form",
                             "Müller, Jürgen ID# 1 imported via intake form",
                             "Possible duplicate: Mülheim, Zoe ID# 10 and ID# 1 (same e-mail "
                             "address)"}) {
      std::vector<uint8_t> rec(schema::kAlertLength, 0);
      schema::setText(rec.data(), schema::alert::kText, platform::utf8ToAnsi(env, text));
      ASSERT_EQ(isam::ctaddrec(reader.dataFile(schema::kAlertSet), rec.data()), 0);
    }
  }

  // Runs `tvntool ARGS` in this process; its exit status and standard output.
  int run(const Args& args, std::string* out = nullptr) {
    // Opened for update so that the output can be read back through the same stream; "w" also
    // empties what an earlier run left.
    FILE* o = std::fopen((dir_ + "/out.txt").c_str(), "w+b");
    FILE* e = std::fopen((dir_ + "/err.txt").c_str(), "w+b");
    // EXPECT and not ASSERT, because run() returns a value.
    EXPECT_TRUE(o != nullptr && e != nullptr);
    const int status = runTool(args, o, e);
    const std::string printed = readBack(o);
    std::fclose(e);
    if (out) *out = printed;
    return status;
  }
  // Runs a command that must succeed and print valid JSON. A failure is recorded but does not stop
  // the test, which goes on with whatever was parsed.
  Json json(const Args& args) {
    std::string out;
    EXPECT_EQ(run(args, &out), 0);
    bool ok = false;
    Json v = support::parseJson(out, &ok);
    EXPECT_TRUE(ok) << out;
    return v;
  }
  // The patient numbers of a record list, in order.
  static std::vector<long long> numbers(const Json& records, const char* field = "number") {
    std::vector<long long> out;
    // Child records carry "patientNumber" in place of "number", hence the choice of field.
    for (const Json& r : records.items) out.push_back(r[field].integer());
    return out;
  }

  std::string db_;
};

TEST_F(ToolFindTest, FindsByNameDateAndNumberInKeyOrder) {
  using V = std::vector<long long>;
  // "müller" folds to the key of "Müller"; Anna comes before Jürgen.
  Json found = json({"find", db_, "Patient", "PatientLNameKey", "Müller", "--json"});
  EXPECT_EQ(found["fileSet"].text, "Patient");
  EXPECT_EQ(found["index"].text, "PatientLNameKey");
  EXPECT_EQ(numbers(found["records"]), (V{2, 1}));
  EXPECT_EQ(found["records"][1]["lastName"].text, "Müller");
  EXPECT_EQ(found["records"][1]["firstName"].text, "Jürgen");
  EXPECT_EQ(found["records"][1]["birthDate"].text, "1971-04-23");
  // The file set and index names are accepted in lower case: an unknown name would exit with 2,
  // and json() expects 0.
  EXPECT_EQ(numbers(json({"find", db_, "patient", "patientlnamekey", "MÜL", "--prefix",
                          "--json"})["records"]),
            (V{}));  // Ü is not folded: no key starts with it
  EXPECT_EQ(numbers(json({"find", db_, "Patient", "PatientLNameKey", "Mül", "--prefix",
                          "--json"})["records"]),
            (V{10, 2, 1}));  // MüLH before MüLL
  // Four last names start with m, in the order 3, 10, 2, 1; the limit keeps the first two.
  EXPECT_EQ(numbers(json({"find", db_, "Patient", "PatientLNameKey", "m", "--prefix",
                          "--limit", "2", "--json"})["records"]),
            (V{3, 10}));  // MUE before Mü (0xFC)
  // A second value goes on to the first name, here in other case, and leaves only one of the two
  // Müllers.
  EXPECT_EQ(numbers(json({"find", db_, "Patient", "PatientLNameKey", "Müller", "jürgen",
                          "--json"})["records"]),
            (V{1}));
  EXPECT_EQ(numbers(json({"find", db_, "Patient", "PatientDOBKey", "1971-04-23",
                          "--json"})["records"]),
            (V{1, 3}));
  EXPECT_EQ(numbers(json({"find", db_, "Patient", "PatientIDKey", "10", "--json"})["records"]),
            (V{10}));
  // A search without a match is a success with an empty list, since json() expects exit 0.
  EXPECT_EQ(numbers(json({"find", db_, "Patient", "PatientIDKey", "5", "--json"})["records"]),
            (V{}));
  std::string csv;
  ASSERT_EQ(run({"find", db_, "Patient", "PatientDOBKey", "1971-04-23", "--csv"}, &csv), 0);
  EXPECT_EQ(csv.substr(0, 16), "position,number,");
  // One header line and the two patients born on that day make three line ends.
  EXPECT_EQ(std::count(csv.begin(), csv.end(), '\n'), 3);
}

// Exit 2 means that the command line itself is wrong; exit 1 means that it was understood but the
// work could not be done.
TEST_F(ToolFindTest, BadArgumentsAreUsageErrorsAndAMissingDatabaseFails) {
  EXPECT_EQ(run({"find", db_, "Patient", "PatientLNameKey"}), 2);
  EXPECT_EQ(run({"find", db_, "Nobody", "PatientLNameKey", "x"}), 2);
  EXPECT_EQ(run({"find", db_, "Patient", "NoSuchKey", "x"}), 2);
  // Well formed, but February has no day 30.
  EXPECT_EQ(run({"find", db_, "Patient", "PatientDOBKey", "1971-02-30"}), 2);
  EXPECT_EQ(run({"find", db_, "Patient", "PatientIDKey", "12x"}), 2);
  // A prefix is refused for the patient number index.
  EXPECT_EQ(run({"find", db_, "Patient", "PatientIDKey", "1", "--prefix"}), 2);
  EXPECT_EQ(run({"find", db_, "Patient", "PatientLNameKey", "a", "b", "c", "d"}), 2);
  // A limit of 0 is refused on the command line, although collectRecords() takes 0 as no limit.
  EXPECT_EQ(run({"find", db_, "Patient", "PatientIDKey", "1", "--limit", "0"}), 2);
  EXPECT_EQ(run({"find", dir_ + "/none", "Patient", "PatientIDKey", "1"}), 1);
  EXPECT_EQ(run({"dump", db_, "Patient", "--index", "NoSuchKey"}), 2);
  EXPECT_EQ(run({"patient", db_, "x1"}), 2);
  // 77 is a proper number that no patient has, so unlike "x1" it fails with 1.
  EXPECT_EQ(run({"patient", db_, "77"}), 1);
}

TEST_F(ToolFindTest, DumpInIndexOrder) {
  using V = std::vector<long long>;
  Json all = json({"dump", db_, "Patient", "--index", "PatientLNameKey", "--json"});
  EXPECT_EQ(all["index"].text, "PatientLNameKey");
  // Adams, Mueller, Mülheim, then Müller twice with Anna before Jürgen.
  EXPECT_EQ(numbers(all["records"]), (V{4, 3, 10, 2, 1}));
  EXPECT_EQ(all["activeCount"].integer(), 5);
  EXPECT_EQ(numbers(json({"dump", db_, "Patient", "--index", "PatientIDKey", "--json"})
                        ["records"]),
            (V{1, 2, 3, 4, 10}));
  // The same records as the slot-by-slot dump.
  Json slots = json({"dump", db_, "Patient", "--json"});
  // Only the count is compared, as the order of the slots is not that of an index.
  EXPECT_EQ(slots["records"].size(), 5u);
}

TEST_F(ToolFindTest, PatientWithItsRecordsAndAlerts) {
  Json one = json({"patient", db_, "1", "--json"});
  EXPECT_EQ(one["patient"]["number"].integer(), 1);
  EXPECT_EQ(one["patient"]["firstName"].text, "Jürgen");
  EXPECT_EQ(numbers(one["cases"], "patientNumber"), std::vector<long long>{1});
  EXPECT_EQ(numbers(one["conditions"], "patientNumber"), std::vector<long long>{1});
  EXPECT_EQ(numbers(one["documents"], "patientNumber"), std::vector<long long>{1});
  // "ID# 10" does not name patient 1; the duplicate alert names both.
  ASSERT_EQ(one["alerts"].size(), 2u);
  // The alerts come in the order they were added: the second and third of SetUp().
  EXPECT_EQ(one["alerts"][0]["text"].text, "Müller, Jürgen ID# 1 imported via intake form");
  EXPECT_EQ(one["alerts"][1]["text"].text.substr(0, 19), "Possible duplicate:");
  Json ten = json({"patient", db_, "10", "--json"});
  EXPECT_EQ(ten["cases"].size(), 0u);
  // The intake alert that names 10 and the duplicate alert.
  EXPECT_EQ(ten["alerts"].size(), 2u);
  std::string text;
  ASSERT_EQ(run({"patient", db_, "3"}, &text), 0);
  EXPECT_NE(text.find("PatientCase: 1 record(s)"), std::string::npos) << text;
  EXPECT_NE(text.find("Alert: 0 record(s)"), std::string::npos) << text;
}

TEST_F(ToolFindTest, PreviewWithTheDatabaseShowsWhomEachPatientMayBe) {
  std::string src;
  // The sample file is found through this environment variable, so the test fails at once when it
  // is not set.
  ASSERT_TRUE(platform::Env::Default()->getEnv("TVN_TEST_SOURCE_DIR", &src));
  const std::string sample = src + "/samples/intake.zlv";
  Json preview = json({"preview", sample, "--db", db_, "--json"});
  ASSERT_EQ(preview["patients"].size(), 3u);
  const Json& first = preview["patients"][0];
  EXPECT_EQ(first["patient"]["number"].integer(), 11);  // after the highest, 10
  // Patient 1 is the only suspect: patient 2 shares just the last name, and patient 3 just the
  // birth date, as "Mueller" does not count as "Müller" here.
  ASSERT_EQ(first["suspects"].size(), 1u);
  EXPECT_EQ(first["suspects"][0]["number"].integer(), 1);
  EXPECT_EQ(first["suspects"][0]["lastName"].text, "Müller");
  ASSERT_EQ(first["suspects"][0]["reasons"].size(), 1u);
  EXPECT_EQ(first["suspects"][0]["reasons"][0].text, "same name and birth date");
  ASSERT_EQ(first["duplicateAlerts"].size(), 1u);
  EXPECT_EQ(first["duplicateAlerts"][0]["text"].text,
            "Possible duplicate: Müller, Jürgen ID# 11 and ID# 1 (same name and birth date)");
  EXPECT_EQ(preview["patients"][1]["suspects"].size(), 0u);
  // Without the database: numbered from 1, nothing suspected.
  Json alone = json({"preview", sample, "--json"});
  EXPECT_EQ(alone["patients"][0]["patient"]["number"].integer(), 1);
  EXPECT_EQ(alone["patients"][0]["suspects"].size(), 0u);
  // Nothing was written.
  EXPECT_EQ(json({"dump", db_, "Alert", "--json"})["records"].size(), 3u);
}

}  // namespace
}  // namespace tool
}  // namespace tvn
