#include "import/import_driver.h"

#include <memory>
#include <new>
#include <string_view>

#include "import/damage.h"
#include "xml/xml_text_doc.h"

namespace tvn {
namespace import {

const char kPatientElement[] = "Patient";
const char kFieldNameElement[] = "FieldName";
const char kFieldValueElement[] = "FieldValue";

namespace {

// MB_OK | MB_ICONINFORMATION | MB_SYSTEMMODAL
constexpr unsigned kSummaryFlags =
    platform::kMbOk | platform::kMbIconInformation | platform::kMbSystemModal;

}  // namespace

void walkExport(xml::XmlTextDoc* doc, PatientSink* sink) {
  // Names are compared in the text and values expanded into two buffers
  // reused from one element to the next: the walk allocates nothing per
  // element once they have grown to the longest value.
  std::string name;
  std::string value;
  doc->rewindPositions();
  for (;;) {
    if (doc->seekChild()) {
      doc->descend();
      const std::string_view tag = doc->mainTagView();
      if (tag == kPatientElement) {
        sink->commit();
      } else if (tag == kFieldNameElement) {
        doc->mainTextTo(&name);
      } else if (tag == kFieldValueElement) {
        doc->mainTextTo(&value);
        sink->map(name, value);
      }
      continue;
    }
    if (!doc->ascend()) break;
  }
  sink->commit();
}

std::string importSummary(int added, int incomplete, int alreadyImported, int suspected) {
  std::string text = std::to_string(added) + " patient(s) added to TALVORN...";
  if (suspected > 0) {
    text += "\n" + std::to_string(suspected) +
            " of them may already be registered; see the alerts.";
  }
  if (incomplete > 0) {
    text += "\n" + std::to_string(incomplete) +
            " patient(s) could not be added completely; the export file was "
            "kept.";
  }
  if (alreadyImported > 0) {
    text += "\n" + std::to_string(alreadyImported) +
            " patient(s) of this file were already imported.";
  }
  return text;
}

ImportOutcome importFile(const std::string& path, PatientSink& sink,
                         platform::Env* env, platform::Desktop* desktop) {
  return importFile(path, path, sink, env, desktop);
}

ImportOutcome importFile(const std::string& path, const std::string& filePath,
                         PatientSink& sink, platform::Env* env,
                         platform::Desktop* desktop) {
  ImportOutcome outcome;
  // The document is large (the whole file and its element table): keep it
  // off the stack, and destroy it only after the last use of its text.
  std::unique_ptr<xml::XmlTextDoc> doc;
  bool loaded = false;
  try {
    doc.reset(new xml::XmlTextDoc());
    loaded = doc->loadFile(filePath) && doc->buildIndex();
  } catch (const std::bad_alloc&) {
    // A file too large for the memory there is: it cannot be loaded, and
    // what it took is given back before the message is shown.
    loaded = false;
    outcome.loadProblem = "out of memory";
  }
  if (!loaded) {
    if (outcome.loadProblem.empty() && doc != nullptr) {
      const std::string& log = doc->resultLog();
      const size_t end = log.find("/>");
      outcome.loadProblem = log.substr(0, end == std::string::npos ? log.size() : end + 2);
    }
    doc.reset();
    platform::frameworkMessageBox(desktop, env, "Unable to load " + path);
    return outcome;
  }
  outcome.loaded = true;

  sink.reset();
  walkExport(doc.get(), &sink);  // with the commit of the file's last patient

  outcome.added = sink.added();
  outcome.incomplete = sink.incomplete();
  outcome.alreadyImported = sink.alreadyImported();
  outcome.suspected = sink.suspected();
  outcome.damagedFileSet = sink.damagedFileSet();
  if (!outcome.damagedFileSet.empty()) {
    platform::frameworkMessageBox(desktop, env, damagedDatabaseMessage(outcome.damagedFileSet));
  }
  if (outcome.incomplete == 0) {
    env->deleteFile(filePath);  // a failure is not reported
    outcome.deleteTried = true;
  }
  platform::frameworkMessageBox(
      desktop, env,
      importSummary(outcome.added, outcome.incomplete, outcome.alreadyImported, outcome.suspected),
      kSummaryFlags);
  return outcome;
}

}  // namespace import
}  // namespace tvn
