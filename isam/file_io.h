// The engine's only contact with operating-system files: open, close,
// positioned read and write, flush, size, and the one-byte locks through
// which the product's programs coordinate on shared files.
//
// Lock protocol. DO NOT CHANGE: the other programs of the product take the
// same locks. Every lock is one byte at
//
//     offset = kLockBase - value        (64-bit arithmetic)
//
//   what is locked                        value
//   record of a fixed-length data file    position / reclng
//   header of a data file                 header position / reclng (0)
//   node of an index at position P        P / node size + 128
//   header of an index (host or member)   mbrnum (0 for the host)
//
// A lock offset must lie beyond the file's numrec (error 653).
//
// A file opened exclusively (none of the mode bits 0x01 shared, 0x08
// read-only, 0x40 write-through) is open through one handle that shares
// nothing: no other handle, of this program or another, can open it while
// it is open, so nobody can take or test its locks. Its one-byte locks are
// granted in-process, without a system call: the same checks (653), the
// same lock counts and the same answers as the handle would give (a byte
// this file already holds is refused with 33 at once, since no one could
// ever release it while a blocking lock waits; releasing a byte not held
// is 158). Shared and read-only files take every lock from the system.
// Examples: the record at 256 of a reclng-256 file locks 0x7FFFFFFF_FFF7FFFE,
// that file's header 0x7FFFFFFF_FFF7FFFF; the node at 16384 of an index with
// 8192-byte nodes locks kLockBase - 130.

#ifndef TVN_ISAM_FILE_IO_H_
#define TVN_ISAM_FILE_IO_H_

#include <cstdint>
#include <memory>
#include <string>

#include "isam/fcb.h"
#include "isam/isam.h"

namespace tvn {
namespace isam {

constexpr uint64_t kLockBase = 0x7FFFFFFFFFF7FFFFull;
constexpr uint64_t kNodeLockBias = 128;

enum class ByteLock : uint8_t {
  kBlocking,     // retry for engineSettings().lockRetries milliseconds, backing off
  kNonBlocking,  // one attempt
  kRelease,
};

// The wait before retry `attempt` (0, 1, ...) of a refused blocking lock:
// 16 microseconds, doubling up to a millisecond. The retries go on until
// lockRetries milliseconds have passed since the first refusal, the total
// of the protocol's millisecond retries, and then fail as they did.
uint32_t lockBackoffMicros(int attempt);

uint64_t recordLockOffset(const FCB& fcb, uint64_t position);
uint64_t nodeLockOffset(const FCB& index, uint64_t position);
uint64_t headerLockOffset(const FCB& fcb);

// Operating-system open of fcb.osFile() slot: access and sharing from the
// mode (shared: read/write sharing both; read-only: read sharing read;
// else read/write, no sharing); the file must exist. Sets fcb.name,
// fcb.mode, fcb.rangeLocked. 0, or 12 (system code 2, 3 or not positive)
// or 920 (other system codes); the system code is in sysiocod.
ErrorNumber openFile(FCB& fcb, const std::string& name, unsigned mode);
// Virtual close: the least recently used open file without the permanent
// bit and without locks has its handle closed; it is reopened on its next
// read, write or size query. false when no file could be closed (the
// "vtclose failure" line is logged).
bool virtualCloseOne();

// Closes the handle. 0 or 24.
ErrorNumber closeFile(FCB& fcb);

// Positioned transfer of `length` bytes in one call, range-locked when the
// file is marked so, retried once under a range lock on system code 33.
// read: 0, 35, 36 (short), 38 (reopen failed). write: 0, 35, 37, 38.
ErrorNumber readAt(FCB& fcb, uint64_t position, void* buffer, uint32_t length,
                   uint32_t* transferred = nullptr);
ErrorNumber writeAt(FCB& fcb, uint64_t position, const void* buffer,
                    uint32_t length, uint32_t* transferred = nullptr);

// Writes the file's buffers to disk. (A file opened with the system's
// write-through attribute would be flushed only when forced; the engine
// opens none that way.)
// 0 or 49 (with the status-log line).
ErrorNumber flushFile(FCB& fcb, bool force = false);
// Tell the write observer (isam.h) of a slot taken, and of a flush to come.
void tellSlotTaken(int dataNo, uint64_t position);
void tellBeforeFlush();

// 64-bit size, or all ones on failure.
uint64_t fileSize(FCB& fcb);

// [position, position + length) of an exclusive file (nobody else can write
// it) mapped for reading, for whole-file passes; null when the file is not
// exclusive, the range does not lie within it, or the system cannot map it
// (the caller then reads). Not counted as reads.
std::unique_ptr<platform::MappedBytes> mapForReading(FCB& fcb, uint64_t position, uint64_t length);

// One-byte lock at `offset` through the FCB's file (in-process for an
// exclusive file, see above). 0 or the operating-system code (also in
// sysiocod). Granted locks count in the host's lockCount; a release
// decrements it.
platform::OsError lockByte(FCB& fcb, uint64_t offset, ByteLock kind);

// Record and node locks with the offset rule and the caller's error
// numbers: record 0, 653, 42 (refused), 41 (release failed); node 0, 653,
// 50 (refused), 51 (release failed).
ErrorNumber lockRecordByte(FCB& data, uint64_t position, ByteLock kind);
ErrorNumber lockNodeByte(FCB& index, uint64_t position, ByteLock kind);

}  // namespace isam
}  // namespace tvn

#endif  // TVN_ISAM_FILE_IO_H_
