#include "import/attach.h"

#include "schema/record_layouts.h"

namespace tvn {
namespace import {

namespace ed = schema::edocument;
using platform::OsError;

namespace {

bool isSeparator(char c) { return c == '\\' || c == '/'; }

std::string lowerCase(std::string s) {
  for (char& c : s) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
  return s;
}

// Whether a failed CREATE_NEW means "this name is taken, try the next one"
// (it exists, or is a folder or a file being deleted) rather than a folder
// that cannot take any name.
bool nameTaken(OsError e) {
  return e == platform::kErrFileExists || e == platform::kErrAlreadyExists ||
         e == platform::kErrAccessDenied || e == platform::kErrSharingViolation;
}

class WaitCursor {
 public:
  explicit WaitCursor(platform::Env* env) : env_(env) { env_->beginWaitCursor(); }
  ~WaitCursor() { env_->endWaitCursor(); }
  WaitCursor(const WaitCursor&) = delete;
  WaitCursor& operator=(const WaitCursor&) = delete;

 private:
  platform::Env* env_;
};

}  // namespace

OsError createUniqueFile(platform::Env* env, const std::string& folder,
                         const std::string& extension,
                         std::unique_ptr<platform::File>* file, std::string* path) {
  std::string base = folder;
  if (base.empty()) {
    OsError e = env->tempPath(&base);
    if (e != platform::kOk) return e;
  }
  const std::string ext = extension.empty() ? std::string(".tmp") : extension;
  const uint32_t start = env->tickCount();
  OsError last = platform::kErrFileExists;
  for (uint32_t i = 0; i < 0x10000u; ++i) {
    // 0 would make the system pick (and create) a name itself; 0x10000 has
    // the same low 16 bits, so tvn0000 is still a candidate.
    uint32_t unique = (start + i) & 0xFFFFu;
    if (unique == 0) unique = 0x10000u;
    std::string name;
    OsError e = env->tempFileName(base, "tvn", unique, &name);
    if (e != platform::kOk) return e;
    // The folder keeps its letter case (it may be a case-sensitive path);
    // the name part is lower case with the requested extension.
    size_t cut = name.find_last_of("\\/");
    cut = cut == std::string::npos ? 0 : cut + 1;
    std::string leaf = lowerCase(name.substr(cut));
    if (leaf.size() >= 4) leaf.resize(leaf.size() - 4);
    std::string candidate = name.substr(0, cut) + leaf + ext;
    std::unique_ptr<platform::File> f;
    e = env->openFile(candidate, platform::kAccessWrite, platform::kShareNone,
                      platform::Disposition::kCreateNew, &f);
    if (e == platform::kOk) {
      *file = std::move(f);
      *path = candidate;
      return platform::kOk;
    }
    if (!nameTaken(e)) return e;
    last = e;
  }
  return last;
}

std::string uniqueFileName(platform::Env* env, const std::string& folder,
                           const std::string& extension, bool keepFolder) {
  std::unique_ptr<platform::File> file;
  std::string path;
  if (createUniqueFile(env, folder, extension, &file, &path) != platform::kOk) {
    return std::string();
  }
  file->close();
  if (keepFolder) return path;
  size_t cut = path.find_last_of("\\/");
  return cut == std::string::npos ? path : path.substr(cut + 1);
}

int32_t documentFolderNumber(uint32_t documentNumber) {
  return static_cast<int32_t>(documentNumber / 2500u * 2500u);
}

std::string documentFolder(const std::string& edocumentsFolder, int32_t folderNumber) {
  std::string folder = edocumentsFolder;
  char sep = '\\';
  if (!folder.empty() && isSeparator(folder.back())) {
    sep = folder.back();
  } else {
    folder += sep;
  }
  if (folderNumber != 0) {
    folder += std::to_string(folderNumber);
    folder += sep;
  }
  return folder;
}

bool attachDocument(platform::Env* env, RecordStore* store,
                    const ImportDatabase& database, PatientRecords* records,
                    int32_t patientNumber, uint16_t caseNumber, bool storeFile) {
  uint8_t* image = records->edocument;
  std::string tempPath;
  if (storeFile) {
    // The form text goes into a temporary file that is new and ours alone,
    // holding exactly the text.
    std::unique_ptr<platform::File> temp;
    if (createUniqueFile(env, std::string(), std::string(), &temp, &tempPath) !=
        platform::kOk) {
      return false;
    }
    uint32_t done = 0;
    OsError e = platform::kOk;
    if (!records->formText.empty()) {
      e = temp->writeAt(0, records->formText.data(),
                        static_cast<uint32_t>(records->formText.size()), &done);
      if (e == platform::kOk && done != records->formText.size()) e = platform::kErrDiskFull;
    }
    OsError closed = temp->close();
    if (e != platform::kOk || closed != platform::kOk) {
      env->deleteFile(tempPath);
      return false;
    }
  }

  WaitCursor wait(env);
  if (!records->formName.empty()) schema::setText(image, ed::kFormName, records->formName);
  schema::setNumber(image, ed::kPatientNumber, patientNumber);
  schema::setNumber(image, ed::kCaseNumber, caseNumber);
  // The document number is given by the engine only when the record is
  // added, so the folder number computed here is that of number 0.
  int32_t folderNumber = documentFolderNumber(
      static_cast<uint32_t>(schema::getNumber(image, ed::kDocumentNumber)));
  schema::setNumber(image, ed::kFolderNumber, folderNumber);
  schema::setNumber(image, ed::kKind, 11);

  if (storeFile) {
    const std::string folder = documentFolder(database.edocumentsFolder, folderNumber);
    std::string bare = folder;
    while (!bare.empty() && isSeparator(bare.back())) bare.pop_back();
    // Another importer may create the folder between the look and the
    // create; a folder that exists afterwards is as good as one made here.
    if (!env->pathExists(bare) && env->createDirectory(bare) != platform::kOk &&
        !env->isDirectory(bare)) {
      platform::frameworkMessageBox(env, "Unable to create new directory path " + folder);
      env->deleteFile(tempPath);
      return false;
    }
    std::string stored = uniqueFileName(env, folder, ".fdf", false);
    if (stored.empty()) {
      env->deleteFile(tempPath);
      return false;
    }
    schema::setText(image, ed::kStoredName, stored);
    const std::string target = folder + stored;
    if (env->copyFile(tempPath, target, false) != platform::kOk) {
      env->deleteFile(target);
      env->deleteFile(tempPath);
      return false;
    }
    env->deleteFile(tempPath);
    if (store->addRecord(database.edocumentFile, image) != 0) {
      // No record points at the file: take it back.
      env->deleteFile(target);
      return false;
    }
    return true;
  }
  return store->addRecord(database.edocumentFile, image) == 0;
}

}  // namespace import
}  // namespace tvn
