// The engine's error numbers. The tree is the engine's lowest layer and the
// first to raise them, so they are defined here, below everything else of
// the engine; the public interface (isam/isam.h) passes them on unchanged.

#ifndef TVN_ISAM_BTREE_ERRORS_H_
#define TVN_ISAM_BTREE_ERRORS_H_

#include <cstdint>

namespace tvn {
namespace isam {

// A 16-bit error number, 0 meaning success.
using ErrorNumber = int16_t;

// Every number the engine returns, keeps in uerr_cod or isam_code, or ends
// the process with (the internal errors at the end).
//
// DO NOT CHANGE THE NUMBERS: the status log, the messages of the program and
// the product's other programs show them and act on them.
namespace error {
// An unscoped enum in its own namespace: the names stay behind `error::`,
// and the values still compare with and convert to the ErrorNumber words.
enum ErrorCode : ErrorNumber {
  kNoError = 0,                   // success
  kDuplicateKey = 2,              // the key value is already in an index without duplicates
  kKeyOfOtherRecord = 3,          // the key to delete belongs to another record
  kKeyNotFound = 4,               // the key to delete is not in the index
  kOutOfMemory = 10,              // memory ran out (registration, buffers); also: no status log
  kBadFileCount = 11,             // ctisaminit: a negative number of files
  kFileNotFound = 12,             // the file or its folder does not exist
  kBadHeader = 13,                // a header that is damaged or does not describe this file
  kFileDamaged = 14,              // the header's update mark: not closed cleanly, rebuild it
  kFileCompacting = 15,           // the header's update mark: a compaction did not finish
  kNodeTooSmall = 20,             // fewer than three entries fit in a node
  kBadFileNumber = 22,            // a file number outside the file table
  kBadMembers = 23,               // an index header's member count or number is wrong
  kCloseFailed = 24,              // the system could not close the file
  kNotOpen = 26,                  // no file is open under this number
  kZeroKeyPosition = 28,          // a key added with record position 0
  kZeroRecordPosition = 29,       // record position 0
  kBadRecordPosition = 30,        // not a record slot of the file, or beyond its end
  kBadDeleteStack = 31,           // the delete stack names no deleted record slot
  kAlreadyDeleted = 32,           // the record is already on the delete stack
  kNoBuffer = 33,                 // no record buffer was given
  kLeftNeighbourMoved = 34,       // stepping back: the left neighbour kept splitting
  kSeekFailed = 35,               // the file position cannot be set
  kReadFailed = 36,               // a read returned less than asked
  kWriteFailed = 37,              // a write stored less than asked
  kReopenFailed = 38,             // a virtually closed file cannot be opened again
  kFileFull = 39,                 // the file would grow past 4 GB (not a huge file)
  kNodeTooLarge = 40,             // the node size exceeds the engine's node buffers
  kDataUnlockFailed = 41,         // a lock of a data file cannot be released
  kDataLockRefused = 42,          // a lock of a data file is held by another program
  kSerialOverflow = 44,           // the serial number ran over to 0
  kKeyTooLong = 45,               // a key longer than 1024 bytes
  kFileNumberInUse = 46,          // the file numbers asked for are taken, or none are free
  kWrongFileKind = 48,            // not the kind of file the call needs (data, index, fixed)
  kFlushFailed = 49,              // the system could not write the file's buffers to disk
  kIndexLockRefused = 50,         // a lock of an index file is held by another program
  kIndexUnlockFailed = 51,        // a lock of an index file cannot be released
  kBadKeyType = 52,               // key type bits 0x01 or 0x02
  kTransactionFile = 53,          // the file is kept under transaction control
  kReadOnly = 54,                 // the file is open read-only
  kNodeOfOtherMember = 69,        // a node read three times carries another index's number
  kBadKeyNumber = 80,             // the number is not an open index
  kNoInstanceMemory = 82,         // no memory for the thread's instance
  kNoTableMemory = 83,            // no memory for the file tables
  kNoKey = 101,                   // there is no key to read: the index is empty
  kTooManyFiles = 104,            // ctisaminit: more than 1024 files
  kUndoFailed = 105,              // a failed add could not take back one of its keys
  kTooManyIndexes = 107,          // more than 64 indexes, or their list is missing
  kTooManySegments = 109,         // more than 16 key segments, or their list is missing
  kKeyLengthMismatch = 115,       // the key length is not the sum of its segments
  kBadSegmentMode = 116,          // a segment mode with bit 0x200
  kMemberCountMismatch = 124,     // the index file has another number of members
  kAlreadyRegistered = 125,       // the process, or the thread's instance, is set up already
  kNoInstance = 129,              // the calling thread has no instance
  kBadFileName = 130,             // the file name is empty or too long
  kRecordLacksKey = 160,          // the record a key points at is deleted or lacks that key
  kBadFunction = 170,             // an unknown function number
  kNoIndexNameMemory = 181,       // no memory for an index name
  kNoEngineFiles = 182,           // ctisaminit: no room left for the engine's own files
  kNoFieldNameMemory = 195,       // no memory for the field names
  kSegmentOutsideRecord = 445,    // a key segment lies outside the record
  kBadSegmentKind = 446,          // a key segment of an unknown kind
  kBadUserProfile = 454,          // a user profile with bit 0x800
  kInstanceExists = 518,          // the thread has an instance already
  kCorruptIndex = 527,            // an index node breaks the node format or the tree
  kSegmentTooShort = 528,         // a length-prefixed segment shorter than 3 bytes
  kMirroredFile = 550,            // a mirrored file opened for writing
  kBadRecordStart = 553,          // a record starting 0xFF or 0xFE 0xFE
  kSerialSegmentMismatch = 554,   // a second serial-number segment of another place
  kBadKeyLength = 582,            // a negative key, or one shorter than its record position
  kNoInstanceSlot = 600,          // every thread slot is taken and their number is fixed
  kUnsupportedHeaderWord = 606,   // the header word at offset 116 is not 0
  kDefinitionMismatch = 608,      // the definition does not match the file's header
  kNoDataFile = 614,              // the index's data file is not open
  kParentNotFound = 617,          // the way down to a split node's parent cannot be found
  kNegativeRecordLength = 634,    // a negative record length
  kMutexCreateFailed = 635,       // the engine mutex cannot be created
  kMutexWaitFailed = 636,         // waiting for the engine mutex failed
  kMutexReleaseFailed = 637,      // releasing the engine mutex failed
  kLockInsideFile = 653,          // a lock offset not beyond the file's logical end
  kFileSizeLimit = 667,           // the file would grow past its maximum size
  kBadNodeSize = 668,             // a node size of 64 KB or more not a multiple of 16 KB
  kBadHeaderVersion = 672,        // the header version does not match its form
  kBadHeaderMagic = 673,          // an extended header without its magic number
  kHeaderInconsistent = 689,      // header words that contradict each other
  kUnusableSegment = 694,         // a segment mode with bit 0x80
  kSegmentedFile = 696,           // a segment of a segmented file
  kUnsupportedFeature = 728,      // xflags2 bits of a file this engine cannot use
  kNotRegistered = 738,           // ctinstreg was not called
  kUnsupportedDefMask = 744,      // defmask bits this engine does not support
  kOpenFailed = 920,              // the system refused to open the file, or to create one
  kUnsupportedFlag = 940,         // the header word at offset 228 has bit 0x200

  // Internal errors: the status log gets "Unexpected internal ISAM engine
  // error #N" and the process ends with N as its exit code.
  kSearchBoundsCrossed = 207,     // the binary search of a node lost its bounds
  kChangedBufferFound = 208,      // a node buffer left changed between two writes
  kBadFcbState = 222,             // a file control block in an unknown state
  kWrongMemberWritten = 230,      // a node written under another index's number
  kNestedCall = 1101,             // an engine call made from inside an engine call
  kNestedLeave = 1102,            // leaving a call with calls still nested
  kUnbalancedLeave = 1103,        // leaving a call that was never entered
  kBadLockKind = 1105,            // an unknown kind of lock
  kBrokenInstanceRing = 7300,     // the ring of instances does not close
};
}  // namespace error

// Words for messages: "duplicate key", "damaged header", ...; "engine error"
// for a number that is none of the above.
const char* errorName(ErrorNumber number);

}  // namespace isam
}  // namespace tvn

#endif  // TVN_ISAM_BTREE_ERRORS_H_
