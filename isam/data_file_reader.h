// Reading the records of a fixed-length data file without the engine: the
// admin tool's and the tests' view of what was written, beside the format
// it reads.
//
// A fixed-length data file is a header (header_layout.h) followed by slots
// of reclng bytes (slot_layout.h). The reader needs only the header's
// numrec (slots end there, or at the end of the file if that comes first),
// reclng (must equal the expected record length), filetype (must be
// fixed-length data), xflags and defmask (the header's size; numrec's high
// half in a huge file) and actcnt. It returns the active slots, leaving out
// deleted slots and engine resources. The file is opened read-only and
// shared, and no lock is taken: a record being written by another program
// at that moment may show half old and half new.

#ifndef TVN_ISAM_DATA_FILE_READER_H_
#define TVN_ISAM_DATA_FILE_READER_H_

#include <cstdint>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/status.h"

namespace tvn {
namespace isam {

struct DataFileRecord {
  uint64_t position;
  std::vector<uint8_t> bytes;
};

struct DataFileContents {
  uint32_t activeCount = 0;  // the header's actcnt
  std::vector<DataFileRecord> records;
};

// Reads the active records of the data file at `path`, whose records must
// be `recordLength` bytes (at least kSlotMarkLength). A failure says in
// words what was found ("cannot open PATH: <system text>", "PATH: shorter
// than a file header", "PATH: not a fixed-length data file (file type 1)",
// "PATH: record length 640, expected 896", "PATH: extended header cut
// short", "PATH: read failed at 4096"), with the engine's number for it
// (kFileNotFound or kOpenFailed, kBadHeader, kWrongFileKind,
// kDefinitionMismatch, kReadFailed) and the path.
platform::Status readDataFile(platform::Env* env, const std::string& path, uint16_t recordLength,
                              DataFileContents* out);

// The data file of a file set in a folder: DIR + separator + name + ".dat",
// with the folder's own kind of separator.
std::string dataFilePath(const std::string& folder, const std::string& fileSet);

}  // namespace isam
}  // namespace tvn

#endif  // TVN_ISAM_DATA_FILE_READER_H_
