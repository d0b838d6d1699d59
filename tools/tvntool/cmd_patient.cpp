// tvntool patient DIR NUMBER [--json]: one patient with the records that
// belong to it: its PatientCase, Condition and EDocument records (found
// through their patient-number keys) and the Alert records whose text names
// it ("... ID# NUMBER ..."). Read through the engine with the files opened
// shared; nothing is written.

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "import/lookup.h"
#include "import/record_dump.h"
#include "isam/isam.h"
#include "platform/platform.h"
#include "schema/file_defs.h"
#include "schema/record_layouts.h"
#include "tools/tvntool/command.h"
#include "tools/tvntool/record_list.h"

namespace tvn {
namespace tool {
namespace {

// The records of `set` whose index `indexName` begins with the patient
// number (the index's first segment).
bool byPatientNumber(const Context& c, const import::DatabaseReader& reader, int set,
                     const char* indexName, const std::string& number,
                     std::vector<ListedRecord>* out) {
  // False means the search itself failed; a patient without such records gives true and an empty
  // `out`, and runPatient treats the two differently.
  platform::Env* env = c.env;
  int index = -1;
  // Two numbers come back: keyno is what the engine calls take, index is the one makeSearchTarget
  // needs.
  const int16_t keyno = reader.keyNumber(set, indexName, &index);
  import::SearchTarget search;
  if (!import::makeSearchTarget(env, set, index, {number}, false, &search).ok()) return false;
  uint8_t target[isam::kLongestKey];
  int significant = 0;
  // `significant` goes to collectRecords with the target, so the search can match on the leading
  // patient number and not on a whole key.
  if (isam::cttargetkey(keyno, search.fields.data(), 1, -1, target, &significant) != 0) {
    return false;
  }
  return collectRecords(c, keyno, target, significant, *schema::kRecordLayouts[set], 0, out);
}

// Whether an alert's text names the patient: "ID# N" not followed by a
// further digit.
bool namesPatient(const std::string& text, const std::string& number) {
  // For number 104 the mark is "ID# 104": "ID# 1043" is refused because a 3 follows, while "ID#
  // 104 " and a text ending right after the mark are accepted.
  const std::string mark = "ID# " + number;
  // The search goes on one character past the start of a refused hit, so a text with "ID# 1043"
  // first and "ID# 104" later still matches.
  for (size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at + 1)) {
    const size_t end = at + mark.size();
    if (end == text.size() || text[end] < '0' || text[end] > '9') return true;
  }
  return false;
}

struct Section {
  const char* key;
  int set;
  const char* indexName;  // null: the alerts, by their text
};
// The order here is the order of the output, and a section's place is also its place in `found`.
// runPatient has the count 4 written out, so another row needs those changed too.
const Section kSections[] = {
    {"cases", schema::kPatientCaseSet, "PatientCaseKey"},
    {"conditions", schema::kConditionSet, "ConditionIDKey"},
    {"documents", schema::kEDocumentSet, "EDocumentPatientIDKey"},
    {"alerts", schema::kAlertSet, nullptr},
};

struct PatientArgs {
  std::string dir, number;
  bool json = false;
};

int runPatient(const PatientArgs& a, Context& c) {
  char* end = nullptr;
  const long long parsed = std::strtoll(a.number.c_str(), &end, 10);
  // strtoll stops at the first character it cannot use, so "12x" fails on *end. Empty text needs
  // its own test because `end` then points at the terminator, and a value too large for long long
  // comes back clamped and falls outside the 32-bit range.
  if (a.number.empty() || *end != '\0' || parsed < INT32_MIN || parsed > INT32_MAX) {
    return c.usageError("'" + a.number + "' is not a patient number");
  }
  // Written anew from the value, so "007" becomes "7"; namesPatient compares text and would miss
  // "ID# 7" otherwise.
  const std::string number = std::to_string(parsed);
  import::DatabaseReader reader;
  if (!openReader(c, a.dir, &reader)) return 1;
  std::vector<ListedRecord> patient;
  if (!byPatientNumber(c, reader, schema::kPatientSet, "PatientIDKey", number, &patient)) {
    return 1;
  }
  if (patient.empty()) return c.error("no patient %s", number.c_str());
  // Everything is collected before the first record is printed, so a failed search leaves no half
  // document.
  std::vector<ListedRecord> found[4];
  for (int i = 0; i < 4; ++i) {
    const Section& s = kSections[i];
    if (s.indexName != nullptr) {
      if (!byPatientNumber(c, reader, s.set, s.indexName, number, &found[i])) return 1;
      continue;
    }
    std::vector<ListedRecord> alerts;
    // The alerts are not looked up by patient number: no target and a length of 0 take the whole
    // index, and the text decides below.
    if (!collectRecords(c, reader.keyNumber(s.set, "AlertDateKey"), nullptr, 0,
                        schema::kAlertLayout, 0, &alerts)) {
      return 1;
    }
    // Inside this loop `a` is an alert and hides the command's arguments.
    for (ListedRecord& a : alerts) {
      if (namesPatient(schema::getText(a.bytes.data(), schema::alert::kText), number)) {
        found[i].push_back(std::move(a));
      }
    }
  }
  platform::Env* env = c.env;
  FILE* out = c.out;
  if (a.json) {
    std::fprintf(out, "{\"patient\":%s",
                import::recordJson(env, schema::kPatientLayout, patient[0].bytes.data(),
                                   static_cast<int64_t>(patient[0].position))
                    .c_str());
    for (int i = 0; i < 4; ++i) {
      // An empty section is still written, as [], so every key is there.
      std::fprintf(out, ",\n\"%s\":[", kSections[i].key);
      const schema::RecordLayout& layout = *schema::kRecordLayouts[kSections[i].set];
      for (size_t j = 0; j < found[i].size(); ++j) {
        std::fprintf(out, "%s\n%s", j == 0 ? "" : ",",
                    import::recordJson(env, layout, found[i][j].bytes.data(),
                                       static_cast<int64_t>(found[i][j].position))
                        .c_str());
      }
      std::fprintf(out, "]");
    }
    std::fprintf(out, "}\n");
    return 0;
  }
  printRecords(out, env, schema::kPatientLayout, patient, OutputFormat::kText, "",
               "patient " + number);
  for (int i = 0; i < 4; ++i) {
    const schema::RecordLayout& layout = *schema::kRecordLayouts[kSections[i].set];
    printRecords(out, env, layout, found[i], OutputFormat::kText, "",
                 std::string(layout.fileSet) + ": " + std::to_string(found[i].size()) +
                     " record(s)");
  }
  return 0;
}

const Command kPatient{"patient", "a patient with its cases, conditions, documents and alerts",
                       [](app::Options& o, PatientArgs& a) {
                         o.positional("DIR", &a.dir, "the database folder");
                         o.positional("NUMBER", &a.number, "the patient number");
                         o.flag("--json", &a.json, "one JSON document");
                       },
                       &runPatient};

}  // namespace
}  // namespace tool
}  // namespace tvn
