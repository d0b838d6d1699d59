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

namespace tvn {
namespace isam {

using ErrorNumber = int16_t;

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
// Reads into `recordBuffer` the record with the largest key of index keyno.
ErrorNumber ctlastkey(int16_t keyNumber, void* recordBuffer);

// The calling thread's error words (0 when it has no instance).
int16_t uerrCod();
int16_t isamCode();
int16_t sysioCod();

}  // namespace isam
}  // namespace tvn

#endif  // TVN_ISAM_ISAM_H_
