// tvntool preview FILE.zlv [--db DIR] [--json]: the patients an import of
// that export file would add, with their mapped fields and the patients
// each may already be (the duplicate check of the import), without writing
// anything: the form documents are shown, not stored. Without --db no
// database is opened: numbers are those an empty database would give (1, 2,
// ...) and patients are checked against each other only. With --db the
// database in DIR is opened shared and read: numbers continue from its
// highest patient number and its patients are checked too.

#include <cstdio>
#include <string>

#include "import/lookup.h"
#include "import/preview.h"
#include "import/record_dump.h"
#include "platform/desktop.h"
#include "platform/platform.h"
#include "schema/record_layouts.h"
#include "tools/tvntool/command.h"
#include "tools/tvntool/record_list.h"

namespace tvn {
namespace tool {
namespace {

// `bytes` is a pointer to a member, so one constant table serves every PreviewPatient;
// p.*part.bytes picks the record out of the patient at hand.
struct Part {
  const char* key;
  const schema::RecordLayout* layout;
  const std::vector<uint8_t> import::PreviewPatient::*bytes;
};

// Both the JSON and the text output walk this table, so its order is the order of these records in
// either.
const Part kParts[] = {
    {"patient", &schema::kPatientLayout, &import::PreviewPatient::patient},
    {"patientCase", &schema::kPatientCaseLayout, &import::PreviewPatient::patientCase},
    {"condition", &schema::kConditionLayout, &import::PreviewPatient::condition},
    {"alert", &schema::kAlertLayout, &import::PreviewPatient::alert},
    {"edocument", &schema::kEDocumentLayout, &import::PreviewPatient::edocument},
};

struct PreviewArgs {
  std::string file, db;
  bool json = false;
};

// Joins the words for the text output: two reasons come out as "first, second", none as an empty
// string. suspectJson lists the same words as an array instead.
std::string joinedReasons(unsigned reasons) {
  std::string out;
  for (const std::string& w : import::reasonWords(reasons)) out += (out.empty() ? "" : ", ") + w;
  return out;
}

// {"number":N,"lastName":...,"firstName":...,"reasons":[...]}
std::string suspectJson(platform::Env* env, const import::Suspect& s) {
  // The names are turned into UTF-8 before quoting, because the text held in the record is ANSI
  // and JSON is UTF-8.
  std::string out = "{\"number\":" + std::to_string(s.existing.number) + ",\"lastName\":" +
                    platform::jsonQuote(platform::ansiToUtf8(env, s.existing.lastName)) +
                    ",\"firstName\":" +
                    platform::jsonQuote(platform::ansiToUtf8(env, s.existing.firstName)) +
                    ",\"reasons\":[";
  const std::vector<std::string> words = import::reasonWords(s.reasons);
  for (size_t i = 0; i < words.size(); ++i) {
    out += (i == 0 ? "" : ",") + platform::jsonQuote(words[i]);
  }
  return out + "]}";
}

int runPreview(const PreviewArgs& a, Context& c) {
  const bool json = a.json;
  FILE* out = c.out;
  platform::Env* env = c.env;
  import::PreviewResult result;
  import::DatabaseReader reader;
  import::ImportDatabase database;
  // `reader` is declared outside this block so that it lives past the preview, which works on the
  // database obtained from it. Without --db the reader stays unopened and a null pointer is passed
  // instead of `database`.
  if (!a.db.empty()) {
    if (!openReader(c, a.db, &reader)) return 1;
    database = reader.importDatabase();
  }
  import::previewExportFile(env, platform::Desktop::Default(), a.file, &result,
                            a.db.empty() ? nullptr : &database);
  // Converted once here, since both the JSON and the error at the end use it.
  const std::string log = platform::ansiToUtf8(env, result.log);

  // JSON is written even for a file that did not load, with "loaded" false and the log; the text
  // form prints nothing in that case but the error.
  if (json) {
    std::fprintf(out, "{\"file\":%s,\"loaded\":%s,\"log\":%s,\"patients\":[",
                platform::jsonQuote(platform::ansiToUtf8(env, a.file)).c_str(),
                result.loaded ? "true" : "false", platform::jsonQuote(log).c_str());
    for (size_t i = 0; i < result.patients.size(); ++i) {
      const import::PreviewPatient& p = result.patients[i];
      std::fprintf(out, "%s\n{", i == 0 ? "" : ",");
      // Kept apart from the table position because parts can be skipped: if the patient part is
      // empty, the next one written must have no comma before it.
      bool first = true;
      for (const Part& part : kParts) {
        const std::vector<uint8_t>& bytes = p.*part.bytes;
        // No bytes means there is no such record to show for this patient, so the key is left out
        // rather than given as null.
        if (bytes.empty()) continue;
        // -1 stands where runPatient passes a file position: these records are not stored
        // anywhere.
        std::fprintf(out, "%s\"%s\":%s", first ? "" : ",", part.key,
                    import::recordJson(env, *part.layout, bytes.data(), -1).c_str());
        first = false;
      }
      std::fprintf(out, ",\"duplicateAlerts\":[");
      for (size_t k = 0; k < p.duplicateAlerts.size(); ++k) {
        std::fprintf(out, "%s%s", k == 0 ? "" : ",",
                     import::recordJson(env, schema::kAlertLayout, p.duplicateAlerts[k].data(),
                                        -1)
                         .c_str());
      }
      std::fprintf(out, "],\"suspects\":[");
      for (size_t k = 0; k < p.suspects.size(); ++k) {
        std::fprintf(out, "%s%s", k == 0 ? "" : ",", suspectJson(env, p.suspects[k]).c_str());
      }
      std::fprintf(out, "],\"formText\":%s}",
                  platform::jsonQuote(platform::ansiToUtf8(env, p.formText)).c_str());
    }
    std::fprintf(out, "\n]}\n");
  } else if (result.loaded) {
    std::fprintf(out, "%s: %zu patient(s) would be added\n", a.file.c_str(),
                result.patients.size());
    for (const import::PreviewPatient& p : result.patients) {
      std::fprintf(out, "\npatient %lld\n",
                  static_cast<long long>(schema::getNumber(p.patient.data(),
                                                           schema::patient::kNumber)));
      for (const Part& part : kParts) {
        const std::vector<uint8_t>& bytes = p.*part.bytes;
        if (bytes.empty()) continue;
        // Pads the name to 12 columns, so PatientCase with its 11 letters still lines up with the
        // shorter names.
        std::fprintf(out, "  %-12s %s\n", part.layout->fileSet,
                    import::recordText(env, *part.layout, bytes.data()).c_str());
      }
      for (const std::vector<uint8_t>& alert : p.duplicateAlerts) {
        std::fprintf(out, "  %-12s %s\n", "Alert",
                     import::recordText(env, schema::kAlertLayout, alert.data()).c_str());
      }
      // Only the length is shown here, counted before the conversion to UTF-8; the JSON form
      // carries the text itself.
      std::fprintf(out, "  %-12s %zu byte(s)\n", "form", p.formText.size());
      for (const import::Suspect& s : p.suspects) {
        std::fprintf(out, "  %-12s ID# %d %s, %s (%s)\n", "may be", s.existing.number,
                     platform::ansiToUtf8(env, s.existing.lastName).c_str(),
                     platform::ansiToUtf8(env, s.existing.firstName).c_str(),
                     joinedReasons(s.reasons).c_str());
      }
    }
  }
  // Tested after either output, so with --json the document is complete before the error is
  // reported and the exit status still tells of the failure.
  if (!result.loaded) {
    return c.error("Unable to load %s\n%s", a.file.c_str(), log.c_str());
  }
  return 0;
}

const Command kPreview{"preview",
                       "the patients an import of the file would add, and whom each may be",
                       [](app::Options& o, PreviewArgs& a) {
                         o.positional("FILE", &a.file, "the export file (.zlv)");
                         // Left empty when not given, and runPreview takes an empty name as no
                         // database.
                         o.text("--db", "DIR", &a.db,
                                "check against the patients of this database (read only)");
                         o.flag("--json", &a.json, "one JSON document");
                       },
                       &runPreview};

}  // namespace
}  // namespace tool
}  // namespace tvn
