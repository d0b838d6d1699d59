/*
 * Turns an engine error number into a short fixed phrase for messages. One switch maps each
 * enumerator of error::ErrorCode to a string literal, and a number without a case leaves the
 * switch and gets the general words after it. The function keeps no state and allocates nothing,
 * so threads may call it at the same time, and it still works while an out-of-memory error is
 * being reported. The order of the cases follows the enum and has no effect on the result.
 */
#include "isam/btree/errors.h"

namespace tvn {
namespace isam {

// The result points to a string literal: it is not null, lives as long as the program and must not
// be freed or written to. A new error needs its enumerator in errors.h and a case here, with words
// no other case uses; the test EveryNumberHasWordsOfItsOwn compares the words of all 16-bit
// numbers and fails on a repeat.
const char* errorName(ErrorNumber number) {
  // No default: the compiler names an enumerator without words here, and two
  // enumerators of the same number would be a duplicate case label.
  switch (static_cast<error::ErrorCode>(number)) {
    // Success has words too, so a status can be printed without testing it for 0 first.
    case error::kNoError: return "no error";
    case error::kDuplicateKey: return "duplicate key";
    // This and the next but one number must read differently: 3 says the key was found under
    // another record, while 4 says there was no such key to delete.
    case error::kKeyOfOtherRecord: return "key of another record";
    case error::kKeyNotFound: return "key not found";
    case error::kOutOfMemory: return "out of memory";
    case error::kBadFileCount: return "bad number of files";
    case error::kFileNotFound: return "file not found";
    case error::kBadHeader: return "damaged header";
    // 14 and 15 both come from the header's update mark; the words keep a file that was not closed
    // cleanly apart from one whose compaction stopped halfway.
    case error::kFileDamaged: return "file needs rebuild";
    case error::kFileCompacting: return "file compaction unfinished";
    case error::kNodeTooSmall: return "node too small";
    case error::kBadFileNumber: return "bad file number";
    case error::kBadMembers: return "bad index members";
    case error::kCloseFailed: return "close failed";
    case error::kNotOpen: return "file not open";
    // Three position errors follow: 28 is a key added with position 0, 29 is position 0 itself,
    // and 30 is a position that is not 0 but names no record slot of the file.
    case error::kZeroKeyPosition: return "key without record position";
    case error::kZeroRecordPosition: return "record position 0";
    case error::kBadRecordPosition: return "bad record position";
    case error::kBadDeleteStack: return "damaged delete stack";
    case error::kAlreadyDeleted: return "record already deleted";
    case error::kNoBuffer: return "no buffer";
    case error::kLeftNeighbourMoved: return "left neighbour keeps moving";
    case error::kSeekFailed: return "seek failed";
    case error::kReadFailed: return "read failed";
    case error::kWriteFailed: return "write failed";
    case error::kReopenFailed: return "reopen failed";
    // The 4 GB limit of a file that is not huge; reaching the file's own maximum size is 667,
    // "file size limit".
    case error::kFileFull: return "file full";
    case error::kNodeTooLarge: return "node too large";
    // Lock errors exist once for data files (41, 42) and once for index files (50, 51). The words
    // name the kind of file, since the two pairs would otherwise read the same.
    case error::kDataUnlockFailed: return "data unlock failed";
    case error::kDataLockRefused: return "data file locked";
    case error::kSerialOverflow: return "serial number overflow";
    case error::kKeyTooLong: return "key too long";
    case error::kFileNumberInUse: return "file number in use";
    case error::kWrongFileKind: return "wrong kind of file";
    case error::kFlushFailed: return "flush failed";
    case error::kIndexLockRefused: return "index file locked";
    case error::kIndexUnlockFailed: return "index unlock failed";
    case error::kBadKeyType: return "bad key type";
    case error::kTransactionFile: return "transaction-controlled file";
    case error::kReadOnly: return "file read-only";
    case error::kNodeOfOtherMember: return "node of another index";
    case error::kBadKeyNumber: return "bad key number";
    case error::kNoInstanceMemory: return "no memory for the instance";
    case error::kNoTableMemory: return "no memory for the file tables";
    case error::kNoKey: return "no key";
    case error::kTooManyFiles: return "too many files";
    case error::kUndoFailed: return "failed add not undone";
    case error::kTooManyIndexes: return "too many indexes";
    case error::kTooManySegments: return "too many key segments";
    case error::kKeyLengthMismatch: return "key length mismatch";
    case error::kBadSegmentMode: return "bad segment mode";
    case error::kMemberCountMismatch: return "member count mismatch";
    case error::kAlreadyRegistered: return "already registered";
    case error::kNoInstance: return "no engine instance";
    case error::kBadFileName: return "bad file name";
    case error::kRecordLacksKey: return "record lacks its key";
    case error::kBadFunction: return "bad function number";
    case error::kNoIndexNameMemory: return "no memory for the index name";
    case error::kNoEngineFiles: return "no room for the engine's files";
    case error::kNoFieldNameMemory: return "no memory for the field names";
    case error::kSegmentOutsideRecord: return "segment outside the record";
    case error::kBadSegmentKind: return "bad segment kind";
    case error::kBadUserProfile: return "bad user profile";
    case error::kInstanceExists: return "instance exists";
    // Insertion also falls back to this number when a step fails without giving one, so it does
    // not always point at one particular damaged node.
    case error::kCorruptIndex: return "corrupt index";
    case error::kSegmentTooShort: return "segment too short";
    case error::kMirroredFile: return "mirrored file";
    case error::kBadRecordStart: return "bad first record bytes";
    case error::kSerialSegmentMismatch: return "serial segment mismatch";
    case error::kBadKeyLength: return "bad key length";
    case error::kNoInstanceSlot: return "no thread slot";
    case error::kUnsupportedHeaderWord: return "unsupported header word";
    case error::kDefinitionMismatch: return "definition does not match the file";
    case error::kNoDataFile: return "data file not open";
    case error::kParentNotFound: return "parent node not found";
    case error::kNegativeRecordLength: return "negative record length";
    case error::kMutexCreateFailed: return "mutex not created";
    case error::kMutexWaitFailed: return "mutex wait failed";
    case error::kMutexReleaseFailed: return "mutex release failed";
    case error::kLockInsideFile: return "lock inside the file";
    case error::kFileSizeLimit: return "file size limit";
    case error::kBadNodeSize: return "bad node size";
    case error::kBadHeaderVersion: return "bad header version";
    case error::kBadHeaderMagic: return "bad header magic";
    case error::kHeaderInconsistent: return "inconsistent header";
    case error::kUnusableSegment: return "unusable segment";
    case error::kSegmentedFile: return "segmented file";
    case error::kUnsupportedFeature: return "unsupported file feature";
    case error::kNotRegistered: return "not registered";
    case error::kUnsupportedDefMask: return "unsupported header features";
    case error::kOpenFailed: return "open failed";
    case error::kUnsupportedFlag: return "unsupported header flag";
    // The numbers drop from 940 back to 207 here because the internal errors, which end the
    // process, are grouped last as in the enum.
    case error::kSearchBoundsCrossed: return "node search lost its bounds";
    case error::kChangedBufferFound: return "changed node buffer left";
    case error::kBadFcbState: return "bad file control block";
    case error::kWrongMemberWritten: return "node written for another index";
    case error::kNestedCall: return "nested engine call";
    case error::kNestedLeave: return "nested engine call at exit";
    case error::kUnbalancedLeave: return "engine exit without entry";
    case error::kBadLockKind: return "bad lock kind";
    case error::kBrokenInstanceRing: return "broken instance ring";
  }
  // Reached by a number such as 999 or -1, and by the tree's internal signals -3 and -5 if one is
  // passed in. The enum has a fixed 16-bit underlying type, so casting such a number to it is well
  // defined.
  return "engine error";
}

}  // namespace isam
}  // namespace tvn
