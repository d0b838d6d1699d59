// Data records and space management of fixed-length data files.
//
// The slots, the deleted-slot mark and the delete stack are described in
// slot_layout.h.

#ifndef TVN_ISAM_RECORD_SPACE_H_
#define TVN_ISAM_RECORD_SPACE_H_

#include <cstdint>

#include "isam/fcb.h"
#include "isam/file_io.h"
#include "isam/isam.h"
#include "isam/slot_layout.h"

namespace tvn {
namespace isam {

// The 0xFF filler of a file extension is written in pieces of
// kFillBufferSize bytes, each a range-locked transfer, where other programs
// share the file; a file opened exclusively takes them kExclusiveFillSize
// bytes at a time (the same bytes in a 32nd of the calls).
constexpr uint32_t kFillBufferSize = 2048;
constexpr uint32_t kExclusiveFillSize = 65536;

// Takes a slot for a new record: the delete-stack top when its record lock
// is granted at once, else appended. The slot stays locked by this program;
// sernbr and actcnt are incremented and the serial number is kept in the
// instance (EngineGlobals::lastSerial). Returns the position, or 0 with the
// error in uerr_cod (22/26 not open, 54, 48, 42, 31, 44, 39, 667, 49, 653).
uint64_t allocateRecord(int dataNo);

// Writes reclng bytes at the position. 0 or 54, 48, 29, 30, 33, I/O errors.
ErrorNumber writeRecord(int dataNo, uint64_t position, const void* buffer);
// Reads reclng bytes at the position (same position checks).
ErrorNumber readRecord(int dataNo, uint64_t position, void* buffer);

// Puts the slot on the delete stack (countIt: actcnt decremented) and
// releases this program's lock on it. 0 or 29, 30, 32, 48, I/O errors.
ErrorNumber releaseRecord(int dataNo, uint64_t position, bool countIt);

// Position of `length` new bytes at the logical end of the file; grows
// phyrec by extension sizes with 0xFF filler and a forced flush (an
// exclusive file's flush waits for its close or next flush). The
// caller holds the header lock. 0 on failure (uerr_cod: 13 for a header
// with numrec beyond phyrec, 39, 667, 49, write errors).
uint64_t extendFile(FCB& fcb, uint64_t length);

// Flushes the data file and each of its index files (not members).
ErrorNumber flushFileSet(int dataNo);

// The record lock table (per instance, 16 chains by file number and
// position). lockRecord takes the one-byte lock and enters it; 0 or 653,
// 42. unlockRecord: 0 (also when not held) or 41.
ErrorNumber lockRecord(int dataNo, uint64_t position, ByteLock kind);
ErrorNumber unlockRecord(int dataNo, uint64_t position);
bool holdsRecordLock(int dataNo, uint64_t position);
// Forgets (and releases) every record lock of a file, at its close.
void releaseRecordLocks(int dataNo);

}  // namespace isam
}  // namespace tvn

#endif  // TVN_ISAM_RECORD_SPACE_H_
