/*
 * Runs an export file through the regular importer, but with a store that keeps added records in
 * memory, and hands the result back patient by patient. Given a database, RecordingStore passes
 * lookups on to the engine's store, so numbers and suspected duplicates reflect the registered
 * patients; adds stay in memory. FormCapture sits between the export walk and the importer and
 * notes what the records do not hold. previewExportFile then joins these lists by position, which
 * works only while each list gains its entries in commit order.
 */
#include "import/preview.h"

#include <cstring>

#include "import/import_driver.h"
#include "import/patient_importer.h"
#include "schema/record_layouts.h"
#include "xml/xml_text_doc.h"

namespace tvn {
namespace import {

// Recorded patients come first, because the importer numbers them above the highest one in the
// database. If the reader's highest is 1042, the first patient becomes 1043 and the next call
// finds that record here, giving 1044. With neither records nor a reader the answer is kNoKey, as
// for an empty file.
isam::ErrorNumber RecordingStore::lastKey(int16_t keyNumber, void* record) {
  if (keyNumber != database_.patientIdKey) return isam::error::kBadKeyNumber;
  const std::vector<uint8_t>* best = nullptr;
  for (const auto& r : records_[database_.patientFile]) {
    if (best == nullptr || schema::getNumber(r.data(), schema::patient::kNumber) >
                               schema::getNumber(best->data(), schema::patient::kNumber)) {
      best = &r;
    }
  }
  if (best == nullptr) {
    if (reader_) return reader_->lastKey(keyNumber, record);
    return isam::error::kNoKey;
  }
  // Copies a whole Patient record, so the caller's buffer must have room for the full layout
  // length.
  std::memcpy(record, best->data(), best->size());
  return 0;
}

isam::ErrorNumber RecordingStore::targetKey(int16_t keyNumber, const void* fields, int segments,
                                            int lastSegmentBytes, void* target,
                                            int* significant) {
  if (!reader_) return RecordStore::targetKey(keyNumber, fields, segments, lastSegmentBytes,
                                              target, significant);
  return reader_->targetKey(keyNumber, fields, segments, lastSegmentBytes, target, significant);
}

isam::ErrorNumber RecordingStore::findRecords(int16_t keyNumber, const uint8_t* target,
                                              int significant, int recordLength,
                                              const RecordVisitor& visit) {
  // Without a database there is nothing to compare with: success and no visit. Patients recorded
  // during this preview are not searched in either case.
  if (!reader_) return 0;
  return reader_->findRecords(keyNumber, target, significant, recordLength, visit);
}

isam::ErrorNumber RecordingStore::addRecord(int16_t file, void* record) {
  const schema::RecordLayout* layout = nullptr;
  if (file == database_.patientFile) layout = &schema::kPatientLayout;
  if (file == database_.caseFile) layout = &schema::kPatientCaseLayout;
  if (file == database_.conditionFile) layout = &schema::kConditionLayout;
  if (file == database_.alertFile) layout = &schema::kAlertLayout;
  if (file == database_.edocumentFile) layout = &schema::kEDocumentLayout;
  if (layout == nullptr) return isam::error::kBadFileNumber;  // not an open file
  uint8_t* rec = static_cast<uint8_t*>(record);
  if (file == database_.edocumentFile) {
    // The document number is the file's serial number.
    schema::setNumber(rec, schema::edocument::kDocumentNumber, ++serial_);
  }
  // Takes a copy of the layout's length; the buffer must be at least that long and can be reused
  // for the next patient.
  records_[file].emplace_back(rec, rec + layout->length);
  return 0;
}

namespace {

// Passes everything on to the importer and keeps the form text of each
// patient that has a last name, as it stands when the patient is committed,
// and the duplicates suspected for it.
class FormCapture : public PatientSink {
 public:
  explicit FormCapture(PatientImporter* importer) : importer_(importer) {}
  void reset() override { importer_->reset(); }
  void map(const std::string& name, const std::string& value) override {
    importer_->map(name, value);
  }
  // The order matters. The importer's commit ends in a reset, so last name and form text must be
  // read before it, while the suspects are known only after it. Unnamed patients are skipped as
  // the importer skips them, and a named one gets an entry even without suspects, which keeps the
  // indexes in step with the recorded patients.
  void commit() override {
    const PatientRecords& r = importer_->records();
    const bool named = !schema::getText(r.patient, schema::patient::kLastName).empty();
    if (named) forms.push_back(r.formText);
    importer_->commit();
    if (named) suspects.push_back(importer_->lastSuspects());
  }
  int added() const override { return importer_->added(); }
  int incomplete() const override { return importer_->incomplete(); }
  int suspected() const override { return importer_->suspected(); }

  std::vector<std::string> forms;
  std::vector<std::vector<Suspect>> suspects;

 private:
  PatientImporter* importer_;
};

}  // namespace

void previewExportFile(platform::Env* env, platform::Desktop* desktop, const std::string& path,
                       PreviewResult* out, const ImportDatabase* database) {
  ImportDatabase db;
  if (database) {
    db = *database;
  } else {
    // With no database these numbers only tell the files apart inside the recording store, so they
    // must differ from one another.
    db.patientFile = 0;
    db.patientIdKey = 1;
    db.caseFile = 12;
    db.conditionFile = 15;
    db.alertFile = 17;
    db.edocumentFile = 24;
  }
  out->patients.clear();

  xml::XmlTextDoc doc;
  out->loaded = doc.loadFile(path) && doc.buildIndex();
  // Taken before the early return, so that a failed load still delivers its log.
  out->log = doc.resultLog();
  if (!out->loaded) return;

  RecordingStore store(db, database ? engineRecordStore() : nullptr);
  PatientImporter importer(db, env, desktop, &store);
  // Must be set before the walk, since patients are committed during it.
  importer.setStoreDocuments(false);
  FormCapture capture(&importer);
  capture.reset();
  walkExport(&doc, &capture);

  const auto& patients = store.added(db.patientFile);
  const auto& cases = store.added(db.caseFile);
  const auto& conditions = store.added(db.conditionFile);
  const auto& alerts = store.added(db.alertFile);
  const auto& documents = store.added(db.edocumentFile);
  // Alerts need a running index because their number per patient varies. If the first patient has
  // two suspects, it takes alerts 0, 1 and 2, and the second patient starts at 3.
  size_t nextAlert = 0;
  for (size_t i = 0; i < patients.size(); ++i) {
    // The recording store refuses nothing, so every patient has one record
    // of each kind, in the same order, and its own alert is followed by one
    // per suspected duplicate.
    PreviewPatient p;
    p.patient = patients[i];
    if (i < cases.size()) p.patientCase = cases[i];
    if (i < conditions.size()) p.condition = conditions[i];
    if (nextAlert < alerts.size()) p.alert = alerts[nextAlert++];
    if (i < capture.suspects.size()) p.suspects = capture.suspects[i];
    for (size_t k = 0; k < p.suspects.size() && nextAlert < alerts.size(); ++k) {
      p.duplicateAlerts.push_back(alerts[nextAlert++]);
    }
    if (i < documents.size()) p.edocument = documents[i];
    if (i < capture.forms.size()) p.formText = capture.forms[i];
    out->patients.push_back(std::move(p));
  }
}

}  // namespace import
}  // namespace tvn
