// Two imports into one database at the same time: two tvnimport processes
// (TVNImport.exe under Wine), each with an export file of its own, both
// numbering their patients after the highest number in the shared Patient
// file. Whatever the interleaving, no patient may be lost or numbered twice,
// and each keeps its case, condition, alert and stored form.
// The same export file opened twice at once is imported by one run only.

#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/platform.h"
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

using Record = std::vector<uint8_t>;

constexpr int kPatientsPerFile = 200;
const char kFormUrl[] = "https://forms.zelvora.example/clinic/4711/general_patient_form.pdf";

std::string lastName(char file, int i) {
  return std::string("Racer") + file + std::to_string(1000 + i).substr(1);
}

std::string firstName(int i) { return "Pat" + std::to_string(i); }

// The form of one patient as it comes in the export file (before markup
// escaping) and as the import stores it.
std::string form(char file, int i, bool stored) {
  return std::string("%FDF-1.2\n1 0 obj\n<< /FDF << /F (") +
         (stored ? "general_patient_form.pdf" : kFormUrl) + ")\n/Fields [\n<< /T (who) /V (" +
         lastName(file, i) + ") >>\n] >> >>\nendobj\ntrailer\n<< /Root 1 0 R >>\n%%EOF\n";
}

std::string escape(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '<') {
      out += "&lt;";
    } else if (c == '>') {
      out += "&gt;";
    } else if (c == '&') {
      out += "&amp;";
    } else {
      out += c;
    }
  }
  return out;
}

std::string exportFile(char file) {
  std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ZelvoraExport>\n";
  auto field = [&xml](const std::string& name, const std::string& value) {
    xml += "  <Field><FieldName>" + name + "</FieldName><FieldValue>" + escape(value) +
           "</FieldValue></Field>\n";
  };
  for (int i = 0; i < kPatientsPerFile; ++i) {
    xml += " <Patient>\n";
    field("Patient_LastName", lastName(file, i));
    field("Patient_FirstName", firstName(i));
    field("Patient_InjuryDate", "12/01/2026");
    field("zelvora_fdf", form(file, i, false));
    xml += " </Patient>\n";
  }
  return xml + "</ZelvoraExport>\n";
}

int32_t num(const Record& r, const schema::RecordField& f) {
  return static_cast<int32_t>(schema::getNumber(r.data(), f));
}

// A folder of the test's own with the programs and an empty database in
// its KVD folder, which MainPath names.
class RaceEndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(env->pathExists(Programs::path(kImportProgram)));
    const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
    folder = freshFolder(std::string("race_") + info->name());
    programs.reset(new Programs(folder));
    db = join(folder, "KVD");
    temp = join(folder, "temp");
    ASSERT_EQ(env->createDirectory(temp), platform::kOk);
    ASSERT_EQ(programs->run(kToolProgram, {"create", db}, join(folder, "create.jsonl"), temp), 0u);
    ASSERT_TRUE(Programs::setMainPath(db + kSep));
  }

  Env* env = Env::Default();
  std::string folder, db, temp;
  std::unique_ptr<Programs> programs;
};

TEST_F(RaceEndToEndTest, TwoImportsAtOnceLoseNoPatient) {

  const char files[2] = {'A', 'B'};
  std::string paths[2];
  for (int k = 0; k < 2; ++k) {
    paths[k] = join(folder, std::string("batch") + files[k] + ".zlv");
    ASSERT_EQ(platform::writeWholeFile(env, paths[k], exportFile(files[k])), platform::kOk);
  }
  // Each process has its own temporary folder and message log.
  Child children[2];
  for (int k = 0; k < 2; ++k) {
    const std::string own = join(temp, std::string(1, files[k]));
    ASSERT_EQ(env->createDirectory(own), platform::kOk);
    children[k] = programs->start(kImportProgram, {paths[k]},
                                 join(folder, std::string("messages") + files[k] + ".jsonl"), own);
  }
  for (int k = 0; k < 2; ++k) {
    SCOPED_TRACE(files[k]);
    EXPECT_EQ(Programs::wait(&children[k]), 33u);
    EXPECT_EQ(fileLines(children[k].messageLog),
              std::vector<std::string>{messageLine(
                  importCaption(), std::to_string(kPatientsPerFile) + " patient(s) added to TALVORN...",
                  0x1040)});
    EXPECT_FALSE(env->pathExists(paths[k]));
    EXPECT_TRUE(listFolder(join(temp, std::string(1, files[k]))).empty());
  }

  // Every patient once, numbered 1 to 400 between them; within one file
  // the numbers rise in the file's order.
  const std::vector<Record> patients = readRecords(db, schema::kPatientLayout);
  EXPECT_EQ(patients.size(), 2u * kPatientsPerFile);
  std::map<int32_t, std::string> nameOf;  // patient number -> "last, first"
  std::map<std::string, int32_t> numberOf;
  for (const Record& r : patients) {
    const int32_t n = num(r, p::kNumber);
    const std::string name =
        schema::getText(r.data(), p::kLastName) + ", " + schema::getText(r.data(), p::kFirstName);
    EXPECT_TRUE(nameOf.emplace(n, name).second) << "number " << n << " twice";
    EXPECT_TRUE(numberOf.emplace(name, n).second) << name << " twice";
  }
  std::string order;  // the files in the order of the numbers, for the log
  for (int32_t n = 1; n <= 2 * kPatientsPerFile; ++n) {
    auto it = nameOf.find(n);
    EXPECT_TRUE(it != nameOf.end()) << "no patient numbered " << n;
    if (it != nameOf.end()) order += it->second[5];
  }
  for (char file : files) {
    int32_t previous = 0;
    for (int i = 0; i < kPatientsPerFile; ++i) {
      auto it = numberOf.find(lastName(file, i) + ", " + firstName(i));
      if (it == numberOf.end()) {
        ADD_FAILURE() << lastName(file, i) << " was lost";
        continue;
      }
      EXPECT_GT(it->second, previous) << lastName(file, i);
      previous = it->second;
    }
  }
  int switches = 0;
  for (size_t i = 1; i < order.size(); ++i) switches += order[i] != order[i - 1];
  std::printf("race: the two imports alternated %d times in the numbering\n", switches);

  // One case, one condition, one alert naming it and one document per
  // patient number.
  std::map<int32_t, int> cases, conditions;
  for (const Record& r : readRecords(db, schema::kPatientCaseLayout)) {
    EXPECT_EQ(num(r, pc::kCaseNumber), 1);
    ++cases[num(r, pc::kPatientNumber)];
  }
  for (const Record& r : readRecords(db, schema::kConditionLayout)) {
    EXPECT_EQ(num(r, cd::kCaseNumber), 1);
    EXPECT_EQ(num(r, cd::kConditionNumber), 1);
    ++conditions[num(r, cd::kPatientNumber)];
  }
  std::map<std::string, int> alerts;
  for (const Record& r : readRecords(db, schema::kAlertLayout)) {
    ++alerts[schema::getText(r.data(), al::kText)];
  }
  std::map<int32_t, std::string> storedNameOf;
  std::set<uint32_t> documentNumbers;
  std::set<std::string> storedNames;
  for (const Record& r : readRecords(db, schema::kEDocumentLayout)) {
    const int32_t n = num(r, ed::kPatientNumber);
    const std::string stored = schema::getText(r.data(), ed::kStoredName);
    EXPECT_TRUE(storedNameOf.emplace(n, stored).second) << "two documents for " << n;
    EXPECT_TRUE(documentNumbers.insert(static_cast<uint32_t>(num(r, ed::kDocumentNumber))).second)
        << "document number " << num(r, ed::kDocumentNumber) << " twice";
    EXPECT_TRUE(storedNames.insert(stored).second) << stored << " twice";
    EXPECT_TRUE(isStoredDocumentName(stored)) << stored;
  }
  EXPECT_EQ(listFolder(join(db, "EDocuments")).size(), 2u * kPatientsPerFile);
  for (const auto& entry : nameOf) {
    const int32_t n = entry.first;
    SCOPED_TRACE(entry.second);
    EXPECT_EQ(cases[n], 1);
    EXPECT_EQ(conditions[n], 1);
    EXPECT_EQ(alerts[entry.second + " ID# " + std::to_string(n) + " imported via intake form"], 1);
    auto doc = storedNameOf.find(n);
    if (doc == storedNameOf.end()) {
      ADD_FAILURE() << "no document";
      continue;
    }
    // The form of exactly this patient.
    const char file = entry.second[5];
    const int i = std::stoi(entry.second.substr(6, 3));
    std::string content;
    EXPECT_TRUE(platform::readWholeFile(env, join(join(db, "EDocuments"), doc->second), &content));
    EXPECT_EQ(content, form(file, i, true)) << doc->second;
  }
  EXPECT_EQ(cases.size(), 2u * kPatientsPerFile);
  EXPECT_EQ(conditions.size(), 2u * kPatientsPerFile);
  EXPECT_EQ(alerts.size(), 2u * kPatientsPerFile);

  EXPECT_EQ(programs->run(kToolProgram, {"verify", db}, join(folder, "verify.jsonl"), temp), 0u);
}

// The same export file opened twice, 50 ms apart (a user double-clicks
// again because nothing seems to happen): the first run imports it, the
// second says the file is being imported already (or, when the first was
// done before it started, that the file is gone); every patient once.
TEST_F(RaceEndToEndTest, SameFileOpenedTwiceIsImportedOnce) {
  const std::string path = join(folder, "batch.zlv");
  ASSERT_EQ(platform::writeWholeFile(env, path, exportFile('A')), platform::kOk);

  Child children[2];
  for (int k = 0; k < 2; ++k) {
    const std::string own = join(temp, std::to_string(k));
    ASSERT_EQ(env->createDirectory(own), platform::kOk);
    if (k == 1) env->sleepMs(50);
    children[k] = programs->start(kImportProgram, {path},
                                 join(folder, "messages" + std::to_string(k) + ".jsonl"), own);
  }
  int imported = 0, refused = 0, gone = 0;
  for (Child& child : children) {
    EXPECT_EQ(Programs::wait(&child), 33u);
    const std::vector<std::string> lines = fileLines(child.messageLog);
    ASSERT_EQ(lines.size(), 1u);
    if (lines[0] == messageLine(importCaption(),
                                std::to_string(kPatientsPerFile) + " patient(s) added to TALVORN...",
                                0x1040)) {
      ++imported;
    } else if (lines[0].find("The export file is being imported already: ") != std::string::npos) {
      ++refused;
    } else if (lines[0].find("Unable to load ") != std::string::npos) {
      ++gone;
    } else {
      ADD_FAILURE() << lines[0];
    }
  }
  EXPECT_EQ(imported, 1);
  EXPECT_EQ(refused + gone, 1);
  std::printf("race: the second run on the same file %s\n",
              refused ? "was told it is being imported already" : "found it gone");
  EXPECT_FALSE(env->pathExists(path));
  EXPECT_EQ(readRecords(db, schema::kPatientLayout).size(), static_cast<size_t>(kPatientsPerFile));
  EXPECT_EQ(readRecords(db, schema::kAlertLayout).size(), static_cast<size_t>(kPatientsPerFile));
  EXPECT_EQ(programs->run(kToolProgram, {"verify", db}, join(folder, "verify.jsonl"), temp), 0u);
}

}  // namespace
}  // namespace e2e
}  // namespace tvn
