// Helpers of the reliability scenarios: export files of many generated
// patients, databases created and filled by the built programs, copies of
// a database folder, the checker run in this process, and the patients of
// a database by name.
//
// Header only (the folder builds every *_test.cpp into one executable).
// Builds on tests/e2e_test_util.h for starting the programs.

#ifndef TVN_TESTS_RELIABILITY_REL_TEST_UTIL_H_
#define TVN_TESTS_RELIABILITY_REL_TEST_UTIL_H_

#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "isam/verify_db.h"
#include "platform/platform.h"
#include "schema/file_defs.h"
#include "schema/record_layouts.h"
#include "tests/e2e_test_util.h"

namespace tvn {
namespace rel {

using e2e::Child;
using e2e::join;
using e2e::kImportProgram;
using e2e::kSep;
using e2e::kToolProgram;
using e2e::Programs;
using platform::Env;

// A setting of the scenarios from the environment (runs, sizes), so that a
// longer soak uses the same test: TVN_REL_<name>, else `fallback`.
inline int setting(const char* name, int fallback) {
  const std::string value = e2e::variable((std::string("TVN_REL_") + name).c_str());
  if (value.empty()) return fallback;
  const int n = std::atoi(value.c_str());
  return n > 0 ? n : fallback;
}

inline bool underWine() {
#ifdef _WIN32
  return true;
#else
  return false;
#endif
}

// The last name of generated patient `i` of batch `tag`: unique in a
// database as long as the tags are.
inline std::string lastName(const std::string& tag, int i) {
  return "Rel" + tag + "x" + std::to_string(100000 + i).substr(1);
}

inline std::string firstName(int i) { return "Pat" + std::to_string(i % 997); }

// An export file of `count` patients of batch `tag`, with names, a birth
// date, a social security number, an e-mail and an injury date, and a form
// for every `formEvery`-th patient (0: none).
inline std::string exportXml(const std::string& tag, int count, int formEvery = 0) {
  std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ZelvoraExport>\n";
  auto field = [&xml](const std::string& name, const std::string& value) {
    xml += "  <Field><FieldName>" + name + "</FieldName><FieldValue>" + value +
           "</FieldValue></Field>\n";
  };
  for (int i = 0; i < count; ++i) {
    xml += " <Patient>\n";
    field("Patient_LastName", lastName(tag, i));
    field("Patient_FirstName", firstName(i));
    field("Patient_BirthDate", std::to_string(1 + i % 12) + "/" + std::to_string(1 + i % 28) +
                                   "/19" + std::to_string(40 + i % 60));
    field("Patient_SSN", std::to_string(100000000 + (i * 7919) % 800000000));
    field("Patient_Email", "p" + std::to_string(i) + "@" + tag + ".example.org");
    field("Patient_InjuryDate", "12/01/2026");
    if (formEvery > 0 && i % formEvery == 0) {
      field("zelvora_fdf",
            "%FDF-1.2\n1 0 obj\n&lt;&lt; /FDF &lt;&lt; /F (https://forms.example/x/form.pdf)\n"
            "/Fields [ &lt;&lt; /T (who) /V (" + lastName(tag, i) +
                ") &gt;&gt; ] &gt;&gt; &gt;&gt;\nendobj\ntrailer\n&lt;&lt; /Root 1 0 R "
                "&gt;&gt;\n%%EOF\n");
    }
    xml += " </Patient>\n";
  }
  return xml + "</ZelvoraExport>\n";
}

// Copies the folder `from` into the (existing, empty) folder `to`, to any
// depth.
inline bool copyFolder(const std::string& from, const std::string& to) {
  Env* env = Env::Default();
  std::vector<std::string> names;
  if (env->listDirectory(from, &names) != platform::kOk) return false;
  for (const std::string& n : names) {
    const std::string source = join(from, n);
    const std::string target = join(to, n);
    if (env->isDirectory(source)) {
      if (env->createDirectory(target) != platform::kOk) return false;
      if (!copyFolder(source, target)) return false;
    } else if (env->copyFile(source, target, false) != platform::kOk) {
      return false;
    }
  }
  return true;
}

// The checker's problems for the TALVORN database in `dir` (none: clean).
// Runs its own engine instance on this thread.
inline std::vector<std::string> verifyDb(const std::string& dir) {
  schema::resetFileSetDefs();
  std::vector<const isam::IsamFileDef*> sets;
  for (int set = 0; set < schema::kFileSetCount; ++set) sets.push_back(&schema::fileSetDef(set));
  std::vector<std::string> problems;
  isam::verifyDatabase(dir, sets, &problems);
  return problems;
}

inline std::string joinLines(const std::vector<std::string>& lines, size_t max = 20) {
  std::string out;
  for (size_t i = 0; i < lines.size() && i < max; ++i) out += lines[i] + "\n";
  if (lines.size() > max) out += "... " + std::to_string(lines.size() - max) + " more\n";
  return out;
}

// The patients of the database in `dir`: last name -> number. Names that
// occur twice are counted in *duplicates, numbers that occur twice in
// *numberTwice.
struct PatientTable {
  std::map<std::string, int32_t> numberOf;
  std::map<int32_t, std::string> nameOf;
  int duplicateNames = 0;
  int duplicateNumbers = 0;
  size_t count = 0;
};

inline PatientTable readPatients(const std::string& dir) {
  PatientTable t;
  for (const std::vector<uint8_t>& r : e2e::readRecords(dir, schema::kPatientLayout)) {
    const int32_t n = static_cast<int32_t>(schema::getNumber(r.data(), schema::patient::kNumber));
    const std::string name = schema::getText(r.data(), schema::patient::kLastName);
    if (!t.numberOf.emplace(name, n).second) ++t.duplicateNames;
    if (!t.nameOf.emplace(n, name).second) ++t.duplicateNumbers;
    ++t.count;
  }
  return t;
}

// How many patients of batch `tag` (of `count`) the table holds.
// The patients of the database in `dir` that are there only in part:
// "NUMBER: what is missing" for a Patient record without its case,
// condition, alert (named by its text, "ID# NUMBER") or document record,
// and "SET record of patient NUMBER"
// for a record whose patient is not there. Empty: every patient complete
// or absent.
inline std::vector<std::string> unfinishedPatients(const std::string& dir) {
  std::map<int32_t, unsigned> parts;  // patient number -> the sets that name it
  for (const std::vector<uint8_t>& r : e2e::readRecords(dir, schema::kPatientLayout)) {
    parts[static_cast<int32_t>(schema::getNumber(r.data(), schema::patient::kNumber))] |= 1;
  }
  struct Part {
    const schema::RecordLayout* layout;
    const schema::RecordField* number;
    const char* name;
  };
  const Part others[] = {
      {&schema::kPatientCaseLayout, &schema::patient_case::kPatientNumber, "PatientCase"},
      {&schema::kConditionLayout, &schema::condition::kPatientNumber, "Condition"},
      {&schema::kAlertLayout, &schema::alert::kPatientNumber, "Alert"},
      {&schema::kEDocumentLayout, &schema::edocument::kPatientNumber, "EDocument"}};
  std::vector<std::string> out;
  for (size_t i = 0; i < 4; ++i) {
    for (const std::vector<uint8_t>& r : e2e::readRecords(dir, *others[i].layout)) {
      int32_t n = static_cast<int32_t>(schema::getNumber(r.data(), *others[i].number));
      if (others[i].layout == &schema::kAlertLayout) {
        // An alert names its patient in its text only: "... ID# N ...".
        const std::string text = schema::getText(r.data(), schema::alert::kText);
        const size_t id = text.find("ID# ");
        n = id == std::string::npos ? 0 : static_cast<int32_t>(std::atol(text.c_str() + id + 4));
      }
      auto it = parts.find(n);
      if (it == parts.end() || (it->second & 1) == 0) {
        out.push_back(std::string(others[i].name) + " record of patient " + std::to_string(n));
        continue;
      }
      it->second |= 2u << i;
    }
  }
  for (const auto& p : parts) {
    if (p.second == 31) continue;
    std::string missing;
    for (size_t i = 0; i < 4; ++i) {
      if ((p.second & (2u << i)) == 0) missing += std::string(missing.empty() ? "" : ", ") + others[i].name;
    }
    out.push_back(std::to_string(p.first) + ": without " + missing);
  }
  return out;
}

inline int presentOf(const PatientTable& t, const std::string& tag, int count) {
  int present = 0;
  for (int i = 0; i < count; ++i) present += t.numberOf.count(lastName(tag, i)) ? 1 : 0;
  return present;
}

// The number N of the summary line "N patient(s) added to TALVORN..." in a
// message log, or -1 when there is none.
inline int reportedAdded(const std::vector<std::string>& log) {
  const std::string marker = " patient(s) added to TALVORN...";
  for (const std::string& line : log) {
    const size_t at = line.find(marker);
    if (at == std::string::npos) continue;
    size_t start = line.rfind('"', at);
    if (start == std::string::npos) continue;
    return std::atoi(line.c_str() + start + 1);
  }
  return -1;
}

inline bool logHas(const std::vector<std::string>& log, const std::string& text) {
  for (const std::string& line : log) {
    if (line.find(text) != std::string::npos) return true;
  }
  return false;
}

// A scratch folder of one scenario, with the programs set up to use the
// database folder `db` inside it.
struct Scene {
  explicit Scene(const std::string& name)
      : folder(e2e::freshFolder(name)), programs(folder), db(join(folder, "KVD")),
        temp(join(folder, "temp")) {
    Env::Default()->createDirectory(temp);
  }

  // Creates an empty database in `dir` with `tvntool create`.
  bool create(const std::string& dir) const {
    return programs.run(kToolProgram, {"create", dir}, join(folder, "create.jsonl"), temp) == 0;
  }

  // Points MainPath at `dir`.
  static bool use(const std::string& dir) { return Programs::setMainPath(dir + kSep); }

  // Writes an export file and returns its path.
  std::string writeExport(const std::string& name, const std::string& xml) const {
    const std::string path = join(folder, name);
    EXPECT_EQ(platform::writeWholeFile(Env::Default(), path, xml), platform::kOk) << path;
    return path;
  }

  // Runs one import to its end; its message log lines.
  std::vector<std::string> import(const std::string& path, const std::string& logName) const {
    const std::string log = join(folder, logName);
    EXPECT_EQ(programs.run(kImportProgram, {path}, log, temp), 33u) << path;
    return e2e::fileLines(log);
  }

  std::string folder;
  Programs programs;
  std::string db;
  std::string temp;
};

// Starts `processes` tvnimport children at once, child k importing an
// export file of its own of `perFile` patients tagged PREFIXk (a form every
// 50th), with its own temporary folder and message log (PREFIX in lower
// case + k + ".jsonl"). The export files' paths go to *paths.
inline std::vector<Child> startImporters(const Scene& scene, const std::string& prefix,
                                         int processes, int perFile,
                                         std::vector<std::string>* paths) {
  std::string lower = prefix;
  for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  for (int k = 0; k < processes; ++k) {
    const std::string tag = prefix + std::to_string(k);
    paths->push_back(scene.writeExport("batch" + tag + ".zlv", exportXml(tag, perFile, 50)));
  }
  std::vector<Child> children;
  for (int k = 0; k < processes; ++k) {
    const std::string own = join(scene.temp, std::to_string(k));
    EXPECT_EQ(Env::Default()->createDirectory(own), platform::kOk);
    children.push_back(scene.programs.start(kImportProgram, {(*paths)[k]},
                                            join(scene.folder, lower + std::to_string(k) + ".jsonl"),
                                            own));
  }
  return children;
}

}  // namespace rel
}  // namespace tvn

#endif  // TVN_TESTS_RELIABILITY_REL_TEST_UTIL_H_
