// Document attachment: the patient's filled-in form (FDF text) is stored as
// one file in the database's EDocuments folder, and an EDocument record
// points at it.
//
// Stored names are "tvn" + four lower-case hexadecimal digits + ".fdf",
// reserved by creating the file exclusively (CREATE_NEW), which also keeps
// other programs writing into the same folder from taking the same name.
// Candidates start at the low 16 bits of the tick count and go on with the
// next values, so all 65536 names are tried before the folder counts as
// full.

#ifndef TVN_IMPORT_ATTACH_H_
#define TVN_IMPORT_ATTACH_H_

#include <cstdint>
#include <memory>
#include <string>

#include "import/field_map.h"
#include "import/patient_sink.h"
#include "import/record_store.h"
#include "platform/platform.h"

namespace tvn {
namespace import {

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
bool attachDocument(platform::Env* env, RecordStore* store,
                    const ImportDatabase& database, PatientRecords* records,
                    int32_t patientNumber, uint16_t caseNumber,
                    bool storeFile = true);

}  // namespace import
}  // namespace tvn

#endif  // TVN_IMPORT_ATTACH_H_
