// Document attachment: the patient's filled-in form (FDF text) is stored as
// one file in the database's EDocuments folder, and an EDocument record
// points at it.
//
// Stored names are "tvn" + four lower-case hexadecimal digits + ".fdf",
// reserved by creating the file exclusively (CREATE_NEW), which also keeps
// other programs writing into the same folder from taking the same name.
// So one folder holds at most 65536 documents.
//
// A run's names (DocumentNames) start at the low 16 bits of the tick count
// and go on from the last name the run took. The names already taken are
// found with one listing of the folder, on the first name the run needs
// there, so no name is tried that the listing shows taken; a name that
// another program took since is refused by CREATE_NEW and passed over. When
// every name is taken, the folder is listed once more (names may have been
// freed) and then counts as full for the rest of the run: the import says
// so once ("The EDocuments folder holds no free document name; the intake
// forms were not stored.", also in the engine status log) and stores no
// more forms in it, at no cost per patient.

#ifndef TVN_IMPORT_ATTACH_H_
#define TVN_IMPORT_ATTACH_H_

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "import/field_map.h"
#include "import/patient_sink.h"
#include "import/record_store.h"
#include "platform/desktop.h"
#include "platform/platform.h"

namespace tvn {
namespace import {

extern const char kNoFreeDocumentName[];

// The names a run takes, per folder and extension.
class DocumentNames {
 public:
  // createUniqueFile below, going on from this run's last name there.
  platform::OsError create(platform::Env* env, const std::string& folder,
                           const std::string& extension,
                           std::unique_ptr<platform::File>* file, std::string* path);
  // Whether `create` found every name of the folder taken (80).
  bool full(const std::string& folder, const std::string& extension) const;
  // Whether the run has said that a folder is full (said once per run).
  bool fullSaid = false;

 private:
  struct Folder {
    bool listed = false;
    bool relisted = false;
    bool full = false;
    uint32_t next = 0;
    std::vector<bool> taken;  // 65536 entries once listed
  };
  static std::string keyOf(const std::string& base, const std::string& ext);
  static void list(platform::Env* env, const std::string& base, const std::string& ext,
                   Folder* f);
  std::map<std::string, Folder> folders_;
};

// Creates a new file "<folder>tvnXXXX<extension>" exclusively (folder empty:
// the temporary folder; extension empty: ".tmp") and leaves it open in
// *file with write access. *path receives the full name, its file-name part
// in lower case. Returns 0 or the error that stopped the search (80 when
// every name was taken).
platform::OsError createUniqueFile(platform::Env* env, const std::string& folder,
                                   const std::string& extension,
                                   std::unique_ptr<platform::File>* file,
                                   std::string* path);

// Reserves a unique name as createUniqueFile does and closes the (empty)
// file, which stays as the reservation. The result is the full name when
// keepFolder is true, else the bare file name; "" when no name was free.
std::string uniqueFileName(platform::Env* env, const std::string& folder,
                           const std::string& extension, bool keepFolder);

// The folder of a document: `edocumentsFolder` (ending in a separator), and
// for a non-zero folder number the number in decimal and a separator.
int32_t documentFolderNumber(uint32_t documentNumber);
std::string documentFolder(const std::string& edocumentsFolder, int32_t folderNumber);

// Stores the form text of `records` as the patient's document and adds the
// EDocument record (patient n, case c). With storeFile false no file is
// touched (the record is added with an empty stored name): `tvntool preview`.
//
// Returns true when the document file and the EDocument record were both
// stored. On failure nothing of the attempt is left behind: the temporary
// file and an empty reservation are removed. A folder that cannot be
// created shows "Unable to create new directory path " + folder.
//
// `names` carries the run's names from one patient to the next (null: the
// names of this call alone).
bool attachDocument(platform::Env* env, platform::Desktop* desktop,
                    RecordStore* store, const ImportDatabase& database, PatientRecords* records,
                    int32_t patientNumber, uint16_t caseNumber,
                    bool storeFile = true, DocumentNames* names = nullptr);

}  // namespace import
}  // namespace tvn

#endif  // TVN_IMPORT_ATTACH_H_
