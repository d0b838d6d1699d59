// The ISAM engine's public interface: the calls the program makes, and the
// static file-set definitions it passes to ctisamopen.
//
// Every operation returns a 16-bit error number, 0 meaning success; no
// exception crosses this interface. The error also stays in the calling
// thread's instance (uerr_cod, isam_code) until its next engine call.
//
// All calls of a process are serialised by one engine mutex and run against
// the calling thread's instance (EngineGlobals).

#ifndef TVN_ISAM_ISAM_H_
#define TVN_ISAM_ISAM_H_

#include <cstdint>

#include "isam/btree/errors.h"

namespace tvn {
namespace isam {

// The longest key an index may have (key buffers of this size always do).
constexpr int kLongestKey = 1024;

// One key segment: `length` bytes at `offset` of the record, transformed by
// `mode` (1 unsigned integer, 2 upper-cased text, 3 serial number, 8 signed
// integer, ...).
struct IsamSegmentDef {
  int16_t offset;
  int16_t length;
  int16_t mode;
};

struct IsamIndexDef {
  int16_t keyLength;     // must equal the index header's keylng
  int16_t keyType;       // bit 0x80 must equal bit 0x80 of keyform
  int16_t duplicates;    // 0 unique, 1 duplicates (key ends with recpos)
  int16_t nullKeyMode;   // 1: do not store a key of all emptyChar bytes
  int16_t emptyChar;
  int16_t segmentCount;  // at most 16
  const IsamSegmentDef* segments;
  const char* indexName;
  const char* indexFileName;  // null: "<fileName>.idx" or a member of it
  const void* collation;      // null in this system
  const void* padBytePtr;     // null in this system
};

struct IsamFileDef {
  char* fileName;             // path of the data file without extension
  int16_t fileNumber;         // -1: the engine chooses
  uint16_t recordLength;
  uint16_t dataExtendSize;
  int16_t dataFileMode;       // 3 = shared and permanent
  int16_t indexCount;         // at most 64
  uint16_t indexExtendSize;
  int16_t indexFileMode;
  const IsamIndexDef* indexes;
  const char* firstFieldName;
  const char* lastFieldName;
  int16_t assignedFileNumber; // output: data file number, -1 on failure
};

// Registers the process for up to maxThreads threads (values below 1 mean
// 1); option bit 0x01 reserves the slots now. 0, 125 registered, 10 memory.
ErrorNumber ctinstreg(int maxThreads, unsigned options);
// 0; 738 when ctinstreg was not called.
ErrorNumber ctinstunreg();
// Creates and initialises the calling thread's instance.
ErrorNumber ctisaminit(int nodeBuffers, int files, int sectors);
// Opens one data file with all of its indexes.
ErrorNumber ctisamopen(IsamFileDef* def);
// Closes every file opened by ctisamopen and ends the thread's instance.
ErrorNumber ctisamclose();
// Adds a fixed-length record with all of its keys. A serial-number segment
// of the file is filled into `record` by the engine.
ErrorNumber ctaddrec(int16_t dataFileNumber, void* record);

// Reading records by key. Each call reads into `recordBuffer` (the data
// file's record length) the record of the key it chooses in index
// `keyNumber`, makes that key the index's current key, from which
// ctnextkey and ctprevkey step, and copies it into `keyOut` (keylng bytes)
// when one is given. The record is read again while it no longer holds the
// key found (another program changed it meanwhile), up to 10 times; it is
// never returned with a key it does not hold. In shared mode the index
// header and every node are read afresh, and no lock stays held.
//
// The comparing reads take a `target` of keylng bytes (see cttargetkey). In
// an index with duplicates the target's last 4 bytes (8 in huge files), the
// record position, are not compared: equal and greater-or-equal give the
// first record of a value, less-or-equal the last, greater the first record
// of a greater value, less the last record of a smaller one.
//
// 0; 101 when no key qualifies (an empty index, the end of the index, no
// such value); 160 when the record kept lacking its key; 33 no buffer; 22,
// 26, 48 when keyNumber is not an open index; 614 its data file is not
// open; the engine's read and index errors.
ErrorNumber ctfirstkey(int16_t keyNumber, void* recordBuffer, void* keyOut = nullptr);
ErrorNumber ctlastkey(int16_t keyNumber, void* recordBuffer, void* keyOut = nullptr);
ErrorNumber ctequalkey(int16_t keyNumber, const void* target, void* recordBuffer,
                       void* keyOut = nullptr);
ErrorNumber ctgreaterkey(int16_t keyNumber, const void* target, void* recordBuffer,
                         void* keyOut = nullptr);
ErrorNumber ctgreatereqkey(int16_t keyNumber, const void* target, void* recordBuffer,
                           void* keyOut = nullptr);
ErrorNumber ctlesskey(int16_t keyNumber, const void* target, void* recordBuffer,
                      void* keyOut = nullptr);
ErrorNumber ctlesseqkey(int16_t keyNumber, const void* target, void* recordBuffer,
                        void* keyOut = nullptr);
// The key after (before) the current key; 101 at the end (start) of the
// index, the current key then stays where it was. A current key that
// another program removed meanwhile is found again by comparison.
ErrorNumber ctnextkey(int16_t keyNumber, void* recordBuffer, void* keyOut = nullptr);
ErrorNumber ctprevkey(int16_t keyNumber, void* recordBuffer, void* keyOut = nullptr);

// Forms a search target for index keyNumber from field values: `fields` is
// a record image (the data file's record length) holding the values at the
// fields' places; the first `segments` segments of the index are formed as
// the engine forms keys (upper-cased text, big-endian numbers, ...) into
// `target` (keylng bytes), the rest of which becomes zero. *significant
// gets the number of leading target bytes that a matching key must share:
// all of the segments formed, or, with lastSegmentBytes >= 0, only that
// many bytes of the last one (a leading part of a text). 0; 109 when
// segments is not 1 to the index's segment count; 33; 80; 26; the key
// formation errors (445, 446, ...).
ErrorNumber cttargetkey(int16_t keyNumber, const void* fields, int segments,
                        int lastSegmentBytes, void* target, int* significant);

// Creating a file set's files (the admin tool and tests; the import never
// creates files): the header forms and node size they get.
enum class HeaderForm : uint8_t {
  kStandard,  // 128-byte header, 32-bit positions
  kExtended,  // 512-byte header, 32-bit positions
  kHuge,      // 512-byte header, 64-bit positions
};

struct CreateOptions {
  HeaderForm dataForm = HeaderForm::kStandard;
  HeaderForm indexForm = HeaderForm::kStandard;
  uint32_t nodeSize = 8192;
};

// Creates `def.fileName` + ".dat" and its index files (grouped as
// ctisamopen groups them). Existing files are never replaced. 0, an
// indexCapacity error, 107 (more than 64 indexes), 130 (empty name), or 920
// when a file cannot be created or written (the system code in *osError).
ErrorNumber createFileSet(const IsamFileDef& def, const CreateOptions& options,
                          uint32_t* osError = nullptr);

// A one-byte lock that another program holds is retried every millisecond,
// engineSettings().lockRetries times (about 150 seconds). The observer, when
// set, hears of such a wait as it starts (ended false, waitedMs 0) and as it
// ends (granted or given up, with the milliseconds waited), so that a
// program can tell its operator what it is waiting for. It runs inside the
// engine call that waits, on that call's thread, under the engine mutex: it
// must not call the engine. fileName is the file's path as opened.
struct LockWaitEvent {
  const char* fileName;
  uint64_t offset;
  bool ended;
  bool granted;
  uint32_t waitedMs;
};
using LockWaitObserver = void (*)(const LockWaitEvent& event, void* context);
// Sets the observer of this process (null: none).
void setLockWaitObserver(LockWaitObserver observer, void* context);

// What the engine tells a program's journal of its writes (import/journal.h).
// slotTaken hears the slot of each record ctaddrec adds, once it is chosen
// and before the header write that takes it reaches the file, so that a
// journal can name the slot before the file does; beforeFlush hears every
// flush of a data or index file before it is made, so that a journal can
// be made durable first. Both run inside the engine call, under the engine
// mutex: they must not call the engine.
struct WriteObserver {
  void (*slotTaken)(int16_t dataFileNumber, uint64_t position, void* context) = nullptr;
  void (*beforeFlush)(void* context) = nullptr;
  void* context = nullptr;
};
// Sets the observer of this process (null: none); `observer` must outlive
// its use.
void setWriteObserver(const WriteObserver* observer);

// A record this program meant to add at `position` of data file
// `dataFileNumber`, with the bytes `image` (recordLength; a serial segment
// is not compared), as the slot shows it now:
enum class AddedRecord : uint8_t {
  kNotThere,     // the slot is free (beyond the file's end, on the delete
                 // stack), holds another record, or is held by another program
  kSlotOnly,     // the slot was taken (counted, off the delete stack) but
                 // never written
  kWrittenInPart,  // the slot holds the record's first bytes, as a write
                   // stopped between two pages leaves it (no key of it)
  kPartlyKeyed,  // the record is there, some of its keys are not
  kComplete,     // the record is there with every key
};
// *state for that record; *strayKeys counts keys formed from `image` at
// `position` that an index holds while the slot does not hold the record.
// The record lock of the slot is taken for the look (a slot that another
// program holds counts as not there). 0 or the engine's error.
ErrorNumber ctaddedrecord(int16_t dataFileNumber, uint64_t position, const void* image,
                          AddedRecord* state, int* strayKeys = nullptr);
// Takes back such a record: each of its keys found at `position` is
// deleted (a key that is also the key of another record in the slot is
// left), and a slot that holds the record (whole or written in part) or
// was taken and never written returns to the delete stack with actcnt one lower. Nothing of another
// record is changed. *lastKey (when given) gets the key number of the last
// index, in definition order, that held a key of it (-1: none): an add
// stopped between a key's insertion and the index header's count leaves
// that index's count one low. 0 or the engine's error.
ErrorNumber cttakeback(int16_t dataFileNumber, uint64_t position, const void* image,
                       int16_t* lastKey = nullptr);
// Counts the keys of index keyNumber and sets the index header's count to
// that number; *change (when given) gets the difference made. Only for an
// index that no other program has open: keys another program adds during
// the count may be counted twice. 0 or the engine's error.
ErrorNumber ctrecountkeys(int16_t keyNumber, int64_t* change = nullptr);

// The calling thread's error words (0 when it has no instance).
int16_t uerrCod();
int16_t isamCode();
int16_t sysioCod();
// The position of the record the thread's last successful read or add
// concerned (0 when there was none).
uint64_t currentRecordPosition();

}  // namespace isam
}  // namespace tvn

#endif  // TVN_ISAM_ISAM_H_
