#include "app/database.h"

#include <cstring>
#include <string>

#include "app/data_location.h"

namespace tvn {
namespace app {

namespace {

const char kCaption[] = "File I/O Error";

void showError(platform::Env* env, const std::string& text) {
  env->messageBox(text, kCaption, platform::kMbOk | platform::kMbIconError);
}

// Ends the wait cursor however the open returns.
class WaitCursor {
 public:
  explicit WaitCursor(platform::Env* env) : env_(env) { env_->beginWaitCursor(); }
  ~WaitCursor() { env_->endWaitCursor(); }
  WaitCursor(const WaitCursor&) = delete;
  WaitCursor& operator=(const WaitCursor&) = delete;

 private:
  platform::Env* env_;
};

// Copies the bare name into the definition's buffer (at most 259
// characters and the zero byte) and opens the file set.
bool openFileSet(platform::Env* env, EngineCalls* engine,
                 isam::IsamFileDef* def, const char* name,
                 const char* failureText) {
  bool ok = false;
  if (def != nullptr && def->fileName != nullptr) {
    size_t n = std::strlen(name);
    if (n > FileSetDefs::kNameBuffer - 1) n = FileSetDefs::kNameBuffer - 1;
    std::memcpy(def->fileName, name, n);
    def->fileName[n] = '\0';
    ok = engine->isamopen(def) == 0;
  }
  if (!ok) showError(env, failureText);
  return ok;
}

}  // namespace

bool openDatabase(platform::Env* env, platform::Registry* registry,
                  EngineCalls* engine, const FileSetDefs& defs,
                  import::ImportDatabase* database) {
  WaitCursor wait(env);
  *database = import::ImportDatabase();

  if (engine->instreg(0, 3) != 0) return false;
  isam::ErrorNumber init = engine->isaminit(50, 500, 64);
  if (init != 0) {
    showError(env, "ISAM initialization error: " + std::to_string(init));
    return false;
  }

  bool ok = true;
  if (openFileSet(env, engine, defs.patient, "Patient",
                  "Unable to open patient database")) {
    database->patientFile = defs.patient->assignedFileNumber;
    database->patientIdKey =
        static_cast<int16_t>(defs.patient->assignedFileNumber + 1);
  } else {
    ok = false;
  }
  if (openFileSet(env, engine, defs.patientCase, "PatientCase",
                  "Unable to open case database")) {
    database->caseFile = defs.patientCase->assignedFileNumber;
  } else {
    ok = false;
  }
  if (openFileSet(env, engine, defs.condition, "Condition",
                  "Unable to open condition database")) {
    database->conditionFile = defs.condition->assignedFileNumber;
  } else {
    ok = false;
  }
  if (openFileSet(env, engine, defs.alert, "Alert",
                  "Unable to open alert database")) {
    database->alertFile = defs.alert->assignedFileNumber;
  } else {
    ok = false;
  }

  std::string current;
  env->getCurrentDirectory(&current);
  database->edocumentsFolder = current + "\\EDocuments\\";
  mainPath(env, registry);

  if (openFileSet(env, engine, defs.edocument, "EDocument",
                  "Unable to open EDocuments database")) {
    database->edocumentFile = defs.edocument->assignedFileNumber;
  } else {
    ok = false;
  }

  if (!ok) showError(env, "Unable to open TALVORN database");
  return ok;
}

void closeDatabase(EngineCalls* engine) {
  engine->isamclose();
  engine->instunreg();
}

}  // namespace app
}  // namespace tvn
