#include "import/preview.h"

#include <cstring>

#include "import/patient_importer.h"
#include "schema/record_layouts.h"
#include "xml/xml_text_doc.h"

namespace tvn {
namespace import {

isam::ErrorNumber RecordingStore::lastKey(int16_t keyNumber, void* record) {
  if (keyNumber != database_.patientIdKey) return 80;
  const std::vector<uint8_t>* best = nullptr;
  for (const auto& r : records_[database_.patientFile]) {
    if (best == nullptr || schema::getNumber(r.data(), schema::patient::kNumber) >
                               schema::getNumber(best->data(), schema::patient::kNumber)) {
      best = &r;
    }
  }
  if (best == nullptr) return 101;
  std::memcpy(record, best->data(), best->size());
  return 0;
}

isam::ErrorNumber RecordingStore::addRecord(int16_t file, void* record) {
  const schema::RecordLayout* layout = nullptr;
  if (file == database_.patientFile) layout = &schema::kPatientLayout;
  if (file == database_.caseFile) layout = &schema::kPatientCaseLayout;
  if (file == database_.conditionFile) layout = &schema::kConditionLayout;
  if (file == database_.alertFile) layout = &schema::kAlertLayout;
  if (file == database_.edocumentFile) layout = &schema::kEDocumentLayout;
  if (layout == nullptr) return 22;  // not an open file
  uint8_t* rec = static_cast<uint8_t*>(record);
  if (file == database_.edocumentFile) {
    // The document number is the file's serial number.
    schema::setNumber(rec, schema::edocument::kDocumentNumber, ++serial_);
  }
  records_[file].emplace_back(rec, rec + layout->length);
  return 0;
}

void walkExport(xml::XmlTextDoc* doc, PatientSink* sink) {
  std::string name;
  doc->rewindPositions();
  for (;;) {
    if (doc->seekChild()) {
      doc->descend();
      const std::string tag = doc->mainTagName();
      if (tag == "Patient") {
        sink->commit();
      } else if (tag == "FieldName") {
        name = doc->mainText();
      } else if (tag == "FieldValue") {
        sink->map(name, doc->mainText());
      }
      continue;
    }
    if (!doc->ascend()) break;
  }
  sink->commit();
}

namespace {

// Passes everything on to the importer and keeps the form text of each
// patient that has a last name, as it stands when the patient is committed.
class FormCapture : public PatientSink {
 public:
  explicit FormCapture(PatientImporter* importer) : importer_(importer) {}
  void reset() override { importer_->reset(); }
  void map(const std::string& name, const std::string& value) override {
    importer_->map(name, value);
  }
  void commit() override {
    const PatientRecords& r = importer_->records();
    if (!schema::getText(r.patient, schema::patient::kLastName).empty()) {
      forms.push_back(r.formText);
    }
    importer_->commit();
  }
  int added() const override { return importer_->added(); }
  int incomplete() const override { return importer_->incomplete(); }

  std::vector<std::string> forms;

 private:
  PatientImporter* importer_;
};

}  // namespace

void previewExportFile(platform::Env* env, const std::string& path, PreviewResult* out) {
  ImportDatabase db;
  db.patientFile = 0;
  db.patientIdKey = 1;
  db.caseFile = 12;
  db.conditionFile = 15;
  db.alertFile = 17;
  db.edocumentFile = 24;
  out->patients.clear();

  xml::XmlTextDoc doc;
  out->loaded = doc.loadFile(path) && doc.buildIndex();
  out->log = doc.resultLog();
  if (!out->loaded) return;

  RecordingStore store(db);
  PatientImporter importer(db, env, &store);
  importer.setStoreDocuments(false);
  FormCapture capture(&importer);
  capture.reset();
  walkExport(&doc, &capture);

  const auto& patients = store.added(db.patientFile);
  const auto& cases = store.added(db.caseFile);
  const auto& conditions = store.added(db.conditionFile);
  const auto& alerts = store.added(db.alertFile);
  const auto& documents = store.added(db.edocumentFile);
  for (size_t i = 0; i < patients.size(); ++i) {
    // The recording store refuses nothing, so every patient has one record
    // of each kind, in the same order.
    PreviewPatient p;
    p.patient = patients[i];
    if (i < cases.size()) p.patientCase = cases[i];
    if (i < conditions.size()) p.condition = conditions[i];
    if (i < alerts.size()) p.alert = alerts[i];
    if (i < documents.size()) p.edocument = documents[i];
    if (i < capture.forms.size()) p.formText = capture.forms[i];
    out->patients.push_back(std::move(p));
  }
}

}  // namespace import
}  // namespace tvn
