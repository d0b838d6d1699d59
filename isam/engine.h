// The per-thread engine instance (EngineGlobals), the process-wide registry
// of instances, the serialised dispatch of API calls, error words, the
// status log and the fatal internal-error path.
//
// Every API call takes the engine mutex, selects the calling thread's
// instance as current, runs its handler and releases the mutex; a call from
// inside a call ends the process (internal error 1101). Handlers therefore
// use currentInstance() without further locking.

#ifndef TVN_ISAM_ENGINE_H_
#define TVN_ISAM_ENGINE_H_

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "isam/fcb.h"
#include "isam/file_io.h"
#include "isam/file_set.h"
#include "isam/isam.h"

namespace tvn {
namespace isam {

// The node buffer cache of the B-tree layer (isam/btree/node_cache.h). The
// instance owns it; the B-tree layer creates it on first use from
// nodeBufferCount and nodeSizeLimit.
class NodeCache;

// Function numbers of the dispatch (low byte: handler index; 0x100 ISAM
// level: result isam_code, or uerr_cod when isam_code is 0).
constexpr int kFnAddRecord = 296;
constexpr int kFnLastKey = 2349;
constexpr int kFnIsamClose = 8457;
constexpr int kFnIsamOpen = 8545;
constexpr int kFnIsamInit = 12655;
constexpr int kFnSerialBracket = 187;
constexpr int kFnIsamLevel = 0x100;

// The status log, in the current directory.
constexpr const char* kStatusLogName = "CTSTATUS.FCS";
// logStatus codes with a special meaning.
constexpr int kLogMessageOnly = 30987;  // message alone, no time or number
constexpr int kLogCreateOnly = 30988;   // only create the file
constexpr int kLogNumberBias = -199;    // code <= -199: number is -code - 199

// One record lock held by this program.
struct RecordLock {
  int16_t fileNo = -1;
  uint64_t position = 0;
  ByteLock kind = ByteLock::kNonBlocking;
  unsigned flags = 0;
};
constexpr int kRecordLockChains = 16;
// A chain of the record-lock table, in position order (then file number).
// Records stay locked until their file is closed, so a long run of adds
// holds one entry per record added: lookup, insertion and removal are
// logarithmic in the chain's length.
using RecordLockKey = std::pair<uint64_t, int16_t>;  // position, file number
using RecordLockChain = std::map<RecordLockKey, RecordLock>;

// Run flags (EngineGlobals::runFlags).
constexpr unsigned kRunAddInProgress = 0x01;

struct EngineGlobals {
  char instanceName[32] = {};  // thread identifier in decimal
  EngineGlobals* next = nullptr;  // ring of instances
  uint32_t threadId = 0;
  uint16_t userProfile = 0;

  int16_t uerr_cod = 0;        // error of the last low-level operation
  int16_t isam_code = 0;       // error of the last ISAM-level operation
  int32_t isamFileNo = -1;     // ... and the file number it concerns
  int16_t sysiocod = 0;        // last operating-system error code

  unsigned options = 0;
  unsigned runFlags = 0;
  uint64_t currentRecord = 0;  // the record being added or updated

  // File table: files + 3 entries; the three highest numbers are the
  // engine's own.
  std::vector<std::unique_ptr<FCB>> fileTable;
  int filesRequested = 0;
  bool initialised = false;

  // ISAM tables, one entry per file number (same size as fileTable).
  std::vector<IsamEntry> isamTable;

  // Node buffers (B-tree layer) and data buffers.
  int nodeBufferCount = 0;
  int dataBufferCount = 0;
  uint32_t nodeSizeLimit = 0;  // sectors * 128
  std::shared_ptr<NodeCache> nodeCache;

  std::string dataExtension = ".dat";
  std::string indexExtension = ".idx";
  std::string memberSeparator = "!";

  std::array<RecordLockChain, kRecordLockChains> recordLocks;
  uint64_t lastSerial = 0;     // serial number of the last allocation

  // Input and output counters.
  uint64_t reads = 0;
  uint64_t writes = 0;
  uint64_t bytesRead = 0;
  uint64_t bytesWritten = 0;

  uint32_t supportedDefMask = kSupportedDefMask;
};

// Engine settings that tests shorten; the defaults are the product's.
struct EngineSettings {
  int lockRetries = 150001;       // retries of a blocking one-byte lock
  int headerRetries = 5;          // torn-write re-reads of a header
  bool silenceWriteErrLog = false;
  std::string statusLogPath = kStatusLogName;  // relative: current directory
};
EngineSettings& engineSettings();

// The instance the running call uses (null outside a call without one).
EngineGlobals* currentInstance();

// Sets uerr_cod of the current instance; returns code.
ErrorNumber setUerr(ErrorNumber code);
// Sets isam_code and its file number (and uerr_cod when code is not 0);
// returns code.
ErrorNumber setIsam(ErrorNumber code, int fileNo);
// Stores an operating-system code in sysiocod.
void setSysio(uint32_t osCode);

// Appends an entry to the status log: the asctime-style time line, then a
// tab, the message (at most 450 characters) and ": number" when the number
// is not 0. Returns the code, or 10 when the log cannot be opened.
int logStatus(const std::string& message, int code);

// Logs "Unexpected internal ISAM engine error #%d (uerr_cod=%d)" and ends
// the process with `number` as its exit code.
[[noreturn]] void internalError(int number);

// The file table's size of the current instance (0 without one), and the
// table growth used when numbers run out (by 128, up to 1024 + 3).
int fileTableSize();
bool growFileTable(int minimumSize);

// Runs `body` as API function `fn` through the serialised entry: the engine
// mutex, selection of the calling thread's instance (129 when it has none,
// unless `needsInstance` is false), the nesting check, and the result rule
// (ISAM-level numbers: isam_code, or uerr_cod when isam_code is 0).
ErrorNumber dispatchCall(int fn, bool needsInstance, ErrorNumber (*body)(void*),
                         void* context);

}  // namespace isam
}  // namespace tvn

#endif  // TVN_ISAM_ENGINE_H_
