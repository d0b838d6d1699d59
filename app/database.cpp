/*
 * Starts the database engine, opens the five file sets and notes their file numbers in the
 * ImportDatabase that the import works from. openDatabase gives up at once if the engine does not
 * start, but a file set that fails only clears the result, and the next one is still tried.
 * openFileSet does the work for one set and passes a failure to addCause for the caller's text and
 * to showError for the user. The database's damagedFileSet is shared by the five opens and decides
 * whether a further message follows.
 */
#include "app/database.h"

#include <cstring>
#include <string>

#include "app/data_location.h"
#include "import/damage.h"

namespace tvn {
namespace app {

namespace {

const char kCaption[] = "File I/O Error";

void showError(platform::Desktop* desktop, const std::string& text) {
  desktop->messageBox(text, kCaption, platform::kMbOk | platform::kMbIconError);
}

// Adds a failure to the cause: the text shown, the engine's error and the
// system's number.
void addCause(std::string* cause, const std::string& text, int error, int systemError) {
  // Callers may leave the cause out; the message boxes do not depend on it.
  if (cause == nullptr) return;
  if (!cause->empty()) *cause += "; ";
  *cause += text + " (error " + std::to_string(error);
  if (systemError != 0) *cause += ", system error " + std::to_string(systemError);
  *cause += ")";
}

// Copies the bare name into the definition's buffer (at most 259
// characters and the zero byte) and opens the file set.
// A set whose open fails for damage becomes *damaged (the first only).
bool openFileSet(platform::Desktop* desktop, EngineCalls* engine,
                 isam::IsamFileDef* def, const char* name,
                 const char* failureText, std::string* damaged, std::string* cause) {
  // Starts as an error so that a missing definition or name buffer is reported like a failed open,
  // without a call to the engine.
  isam::ErrorNumber error = isam::error::kFileNotFound;
  if (def != nullptr && def->fileName != nullptr) {
    size_t n = std::strlen(name);
    // Leaves room for the zero byte: at most 259 characters are copied, and the zero then goes to
    // index 259, the last of the buffer.
    if (n > FileSetDefs::kNameBuffer - 1) n = FileSetDefs::kNameBuffer - 1;
    std::memcpy(def->fileName, name, n);
    def->fileName[n] = '\0';
    error = engine->isamopen(def);
    if (import::meansDamage(error) && damaged->empty()) *damaged = name;
  }
  if (error == 0) return true;
  // The system's number belongs to the last failed call, so it is read before any other engine
  // call is made.
  addCause(cause, failureText, error, engine->systemError());
  showError(desktop, failureText);
  return false;
}

}  // namespace

bool openDatabase(platform::Env* env, platform::Desktop* desktop,
                  platform::Registry* registry, EngineCalls* engine,
                  const FileSetDefs& defs, import::ImportDatabase* database,
                  std::string* cause) {
  // Its destructor restores the cursor, so the early returns below need no step of their own.
  platform::WaitCursor wait(desktop);
  *database = import::ImportDatabase();
  if (cause != nullptr) cause->clear();

  isam::ErrorNumber reg = engine->instreg(0, 3);
  if (reg != 0) {
    addCause(cause, "The database engine could not be started", reg, engine->systemError());
    return false;
  }
  isam::ErrorNumber init = engine->isaminit(50, 500, 64);
  if (init != 0) {
    const std::string text = "ISAM initialization error: " + std::to_string(init);
    addCause(cause, text, init, engine->systemError());
    showError(desktop, text);
    return false;
  }

  // Collects the outcome instead of returning, so that one run reports each file set that does not
  // open.
  bool ok = true;
  if (openFileSet(desktop, engine, defs.patient, "Patient",
                  "Unable to open patient database", &database->damagedFileSet, cause)) {
    database->patientFile = defs.patient->assignedFileNumber;
    // The engine numbers a file set's indexes directly after its data file: with Patient at 0, its
    // first index is 1. This is done only after a successful open, so a failed one keeps the unset
    // value.
    database->patientIdKey =
        static_cast<int16_t>(defs.patient->assignedFileNumber + 1);
  } else {
    ok = false;
  }
  if (openFileSet(desktop, engine, defs.patientCase, "PatientCase",
                  "Unable to open case database", &database->damagedFileSet, cause)) {
    database->caseFile = defs.patientCase->assignedFileNumber;
  } else {
    ok = false;
  }
  if (openFileSet(desktop, engine, defs.condition, "Condition",
                  "Unable to open condition database", &database->damagedFileSet, cause)) {
    database->conditionFile = defs.condition->assignedFileNumber;
  } else {
    ok = false;
  }
  if (openFileSet(desktop, engine, defs.alert, "Alert",
                  "Unable to open alert database", &database->damagedFileSet, cause)) {
    database->alertFile = defs.alert->assignedFileNumber;
  } else {
    ok = false;
  }

  std::string current;
  env->getCurrentDirectory(&current);
  // In the form of the folder's own path: a POSIX path (Linux) takes '/',
  // so that paths built from it, and the messages that show them, do not
  // mix separators.
  const char sep = !current.empty() && current[0] == '/' ? '/' : '\\';
  // A root already ends in the separator: "C:\" would otherwise give two in a row, and "/" becomes
  // empty here and then "/EDocuments/".
  if (!current.empty() && current.back() == sep) current.pop_back();
  database->edocumentsFolder = current + sep + "EDocuments" + sep;
  mainPath(env, desktop, registry);

  if (openFileSet(desktop, engine, defs.edocument, "EDocument",
                  "Unable to open EDocuments database", &database->damagedFileSet, cause)) {
    database->edocumentFile = defs.edocument->assignedFileNumber;
  } else {
    ok = false;
  }

  if (!ok) showError(desktop, "Unable to open TALVORN database");
  // Comes after the summary message, and names only the first damaged set however many there were.
  if (!database->damagedFileSet.empty()) {
    platform::frameworkMessageBox(desktop, env, import::damagedDatabaseMessage(database->damagedFileSet));
  }
  return ok;
}

// The files are closed before the registration made by instreg is given up.
void closeDatabase(EngineCalls* engine) {
  engine->isamclose();
  engine->instunreg();
}

}  // namespace app
}  // namespace tvn
