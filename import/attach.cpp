#include "import/attach.h"

#include "isam/engine_state.h"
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

}  // namespace

const char kNoFreeDocumentName[] =
    "The EDocuments folder holds no free document name; the intake forms were not stored.";

std::string DocumentNames::keyOf(const std::string& base, const std::string& ext) {
  return lowerCase(base) + '\n' + lowerCase(ext);
}

// The values of the names "tvnXXXX<ext>" (any letter case) in the folder.
void DocumentNames::list(platform::Env* env, const std::string& base, const std::string& ext,
                         Folder* f) {
  f->taken.assign(0x10000, false);
  std::vector<std::string> names;
  if (env->listDirectory(base, &names) != platform::kOk) return;
  const std::string tail = lowerCase(ext);
  for (const std::string& n : names) {
    if (n.size() != 7 + tail.size()) continue;
    const std::string name = lowerCase(n);
    if (name.compare(0, 3, "tvn") != 0 || name.compare(7, tail.size(), tail) != 0) continue;
    uint32_t value = 0;
    bool hex = true;
    for (size_t i = 3; i < 7 && hex; ++i) {
      const char c = name[i];
      hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
      value = value * 16 + static_cast<uint32_t>(c <= '9' ? c - '0' : c - 'a' + 10);
    }
    if (hex) f->taken[value] = true;
  }
}

bool DocumentNames::full(const std::string& folder, const std::string& extension) const {
  auto it = folders_.find(keyOf(folder, extension.empty() ? ".tmp" : extension));
  return it != folders_.end() && it->second.full;
}

OsError DocumentNames::create(platform::Env* env, const std::string& folder,
                              const std::string& extension,
                              std::unique_ptr<platform::File>* file, std::string* path) {
  std::string base = folder;
  if (base.empty()) {
    OsError e = env->tempPath(&base);
    if (e != platform::kOk) return e;
  }
  const std::string ext = extension.empty() ? std::string(".tmp") : extension;
  Folder& f = folders_[keyOf(folder, ext)];
  if (f.full) return platform::kErrFileExists;
  if (!f.listed) {
    f.listed = true;
    f.next = env->tickCount() & 0xFFFFu;
    list(env, base, ext, &f);
  }
  for (;;) {
    for (uint32_t i = 0; i < 0x10000u; ++i) {
      const uint32_t value = (f.next + i) & 0xFFFFu;
      if (f.taken[value]) continue;
      // 0 would make the system pick (and create) a name itself; 0x10000
      // has the same low 16 bits, so tvn0000 is still a candidate.
      const uint32_t unique = value == 0 ? 0x10000u : value;
      std::string name;
      OsError e = env->tempFileName(base, "tvn", unique, &name);
      if (e != platform::kOk) return e;
      // The folder keeps its letter case (it may be a case-sensitive path);
      // the name part is lower case with the requested extension.
      size_t cut = name.find_last_of("\\/");
      cut = cut == std::string::npos ? 0 : cut + 1;
      std::string leaf = lowerCase(name.substr(cut));
      if (leaf.size() >= 4) leaf.resize(leaf.size() - 4);
      const std::string candidate = name.substr(0, cut) + leaf + ext;
      std::unique_ptr<platform::File> opened;
      e = env->openFile(candidate, platform::kAccessWrite, platform::kShareNone,
                        platform::Disposition::kCreateNew, &opened);
      f.taken[value] = true;
      if (e == platform::kOk) {
        f.next = (value + 1) & 0xFFFFu;
        *file = std::move(opened);
        *path = candidate;
        return platform::kOk;
      }
      if (!nameTaken(e)) {
        f.taken[value] = false;
        f.listed = false;  // a folder that cannot take a file: look again next time
        return e;
      }
    }
    if (f.relisted) break;
    f.relisted = true;
    list(env, base, ext, &f);
  }
  f.full = true;
  return platform::kErrFileExists;
}

OsError createUniqueFile(platform::Env* env, const std::string& folder,
                         const std::string& extension,
                         std::unique_ptr<platform::File>* file, std::string* path) {
  DocumentNames names;
  return names.create(env, folder, extension, file, path);
}

namespace {

std::string reserveName(platform::Env* env, DocumentNames* names, const std::string& folder,
                        const std::string& extension, bool keepFolder) {
  std::unique_ptr<platform::File> file;
  std::string path;
  if (names->create(env, folder, extension, &file, &path) != platform::kOk) {
    return std::string();
  }
  file->close();
  if (keepFolder) return path;
  size_t cut = path.find_last_of("\\/");
  return cut == std::string::npos ? path : path.substr(cut + 1);
}

}  // namespace

std::string uniqueFileName(platform::Env* env, const std::string& folder,
                           const std::string& extension, bool keepFolder) {
  DocumentNames names;
  return reserveName(env, &names, folder, extension, keepFolder);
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

bool attachDocument(platform::Env* env, platform::Desktop* desktop,
                    RecordStore* store, const ImportDatabase& database,
                    PatientRecords* records, int32_t patientNumber,
                    uint16_t caseNumber, bool storeFile, DocumentNames* names) {
  DocumentNames ownNames;
  if (names == nullptr) names = &ownNames;
  uint8_t* image = records->edocument;
  std::string tempPath;
  if (storeFile) {
    const std::string folder =
        documentFolder(database.edocumentsFolder,
                       documentFolderNumber(static_cast<uint32_t>(
                           schema::getNumber(image, ed::kDocumentNumber))));
    // A full folder was said once; the forms after it are not stored, at
    // no cost.
    if (names->full(folder, ".fdf")) return false;
    // The form text goes into a temporary file that is new and ours alone,
    // holding exactly the text.
    std::unique_ptr<platform::File> temp;
    if (names->create(env, std::string(), std::string(), &temp, &tempPath) != platform::kOk) {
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

  platform::WaitCursor wait(desktop);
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
      platform::frameworkMessageBox(desktop, env,
                                    "Unable to create new directory path " + folder);
      env->deleteFile(tempPath);
      return false;
    }
    std::string stored = reserveName(env, names, folder, ".fdf", false);
    if (stored.empty()) {
      env->deleteFile(tempPath);
      if (names->full(folder, ".fdf") && !names->fullSaid) {
        names->fullSaid = true;
        platform::frameworkMessageBox(desktop, env, kNoFreeDocumentName);
        isam::logStatus(std::string(kNoFreeDocumentName) + " (" + folder + ")", 0);
      }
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
