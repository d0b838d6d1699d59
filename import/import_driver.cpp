#include "import/import_driver.h"

#include <memory>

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

// Visits every element below the root, depth first, a parent before its
// children.
void walk(xml::XmlTextDoc& doc, PatientSink& sink) {
  std::string fieldName;
  std::string fieldValue;
  doc.rewindPositions();
  if (!doc.seekChild()) return;  // no element below the root
  for (;;) {
    doc.descend();
    const std::string tag = doc.mainTagName();
    if (tag == kPatientElement) {
      sink.commit();
    } else if (tag == kFieldNameElement) {
      fieldName = doc.mainText();
    } else if (tag == kFieldValueElement) {
      fieldValue = doc.mainText();
      sink.map(fieldName, fieldValue);
    }
    while (!doc.seekChild()) {
      if (!doc.ascend()) return;
    }
  }
}

}  // namespace

std::string importSummary(int added, int incomplete) {
  std::string text = std::to_string(added) + " patient(s) added to TALVORN...";
  if (incomplete > 0) {
    text += "\n" + std::to_string(incomplete) +
            " patient(s) could not be added completely; the export file was "
            "kept.";
  }
  return text;
}

ImportOutcome importFile(const std::string& path, PatientSink& sink,
                         platform::Env* env) {
  ImportOutcome outcome;
  // The document is large (the whole file and its element table): keep it
  // off the stack, and destroy it only after the last use of its text.
  std::unique_ptr<xml::XmlTextDoc> doc(new xml::XmlTextDoc());
  if (!doc->loadFile(path) || !doc->buildIndex()) {
    platform::frameworkMessageBox(env, "Unable to load " + path);
    return outcome;
  }
  outcome.loaded = true;

  sink.reset();
  walk(*doc, sink);
  sink.commit();  // the last patient of the file

  outcome.added = sink.added();
  outcome.incomplete = sink.incomplete();
  if (outcome.incomplete == 0) {
    env->deleteFile(path);  // a failure is not reported
    outcome.deleteTried = true;
  }
  platform::frameworkMessageBox(
      env, importSummary(outcome.added, outcome.incomplete), kSummaryFlags);
  return outcome;
}

}  // namespace import
}  // namespace tvn
