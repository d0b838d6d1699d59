// tvntool preview FILE.zlv [--json]: the patients an import of that export
// file would add, with their mapped fields, without opening any database.
// Numbers are those an empty database would give (1, 2, ...); the import
// continues from the database's highest patient number instead. No file is
// written: the form documents are shown, not stored.

#include <cstdio>
#include <string>

#include "import/preview.h"
#include "import/record_dump.h"
#include "platform/platform.h"
#include "schema/record_layouts.h"
#include "tools/tvntool/command.h"

namespace tvn {
namespace tool {
namespace {

int runPreview(const Args& args);

const Command kPreview{"preview", "FILE.zlv [--json]",
                       "the patients an import of the file would add", &runPreview};

struct Part {
  const char* key;
  const schema::RecordLayout* layout;
  const std::vector<uint8_t> import::PreviewPatient::*bytes;
};

const Part kParts[] = {
    {"patient", &schema::kPatientLayout, &import::PreviewPatient::patient},
    {"patientCase", &schema::kPatientCaseLayout, &import::PreviewPatient::patientCase},
    {"condition", &schema::kConditionLayout, &import::PreviewPatient::condition},
    {"alert", &schema::kAlertLayout, &import::PreviewPatient::alert},
    {"edocument", &schema::kEDocumentLayout, &import::PreviewPatient::edocument},
};

int runPreview(const Args& args) {
  bool json = false;
  Args positional;
  for (const std::string& a : args) {
    if (a == "--json") {
      json = true;
    } else if (!a.empty() && a[0] == '-' && a.size() > 1) {
      return usageError(kPreview);
    } else {
      positional.push_back(a);
    }
  }
  if (positional.size() != 1) return usageError(kPreview);
  platform::Env* env = platform::Env::Default();
  import::PreviewResult result;
  import::previewExportFile(env, positional[0], &result);
  const std::string log = platform::ansiToUtf8(env, result.log);

  if (json) {
    std::printf("{\"file\":%s,\"loaded\":%s,\"log\":%s,\"patients\":[",
                platform::jsonQuote(platform::ansiToUtf8(env, positional[0])).c_str(),
                result.loaded ? "true" : "false", platform::jsonQuote(log).c_str());
    for (size_t i = 0; i < result.patients.size(); ++i) {
      const import::PreviewPatient& p = result.patients[i];
      std::printf("%s\n{", i == 0 ? "" : ",");
      bool first = true;
      for (const Part& part : kParts) {
        const std::vector<uint8_t>& bytes = p.*part.bytes;
        if (bytes.empty()) continue;
        std::printf("%s\"%s\":%s", first ? "" : ",", part.key,
                    import::recordJson(env, *part.layout, bytes.data(), -1).c_str());
        first = false;
      }
      std::printf(",\"formText\":%s}",
                  platform::jsonQuote(platform::ansiToUtf8(env, p.formText)).c_str());
    }
    std::printf("\n]}\n");
  } else if (result.loaded) {
    std::printf("%s: %zu patient(s) would be added\n", positional[0].c_str(),
                result.patients.size());
    for (const import::PreviewPatient& p : result.patients) {
      std::printf("\npatient %lld\n",
                  static_cast<long long>(schema::getNumber(p.patient.data(),
                                                           schema::patient::kNumber)));
      for (const Part& part : kParts) {
        const std::vector<uint8_t>& bytes = p.*part.bytes;
        if (bytes.empty()) continue;
        std::printf("  %-12s %s\n", part.layout->fileSet,
                    import::recordText(env, *part.layout, bytes.data()).c_str());
      }
      std::printf("  %-12s %zu byte(s)\n", "form", p.formText.size());
    }
  }
  if (!result.loaded) {
    std::fprintf(stderr, "tvntool preview: Unable to load %s\n%s\n", positional[0].c_str(),
                 log.c_str());
    return 1;
  }
  return 0;
}

}  // namespace
}  // namespace tool
}  // namespace tvn
