// The per-thread engine instance (EngineGlobals): the error words, the file
// table and ISAM tables, the node cache, the record locks and the counters
// of one thread. The dispatch (isam/dispatch.h) selects the calling
// thread's instance for the duration of each API call; the code below the
// dispatch reaches it through currentInstance() or is handed it.

#ifndef TVN_ISAM_INSTANCE_H_
#define TVN_ISAM_INSTANCE_H_

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "isam/engine_state.h"
#include "isam/fcb.h"
#include "isam/file_io.h"
#include "isam/file_set.h"
#include "isam/isam.h"

namespace tvn {
namespace isam {

// The node buffer cache of the B-tree layer (isam/fcb_tree_file.h). The
// instance owns it; the tree adapter creates it on first use from
// nodeBufferCount and nodeSizeLimit.
class NodeCache;

// One record lock held by this program.
struct RecordLock {
  int16_t fileNo = -1;
  uint64_t position = 0;
  ByteLock kind = ByteLock::kNonBlocking;
  unsigned flags = 0;
};
constexpr int kRecordLockChains = 16;
// A chain of the record-lock table: a hash table of one file's locks (and
// of the files whose numbers share the chain). Records stay locked until
// their file is closed, so a long run of adds holds one entry per record
// added: lookup, insertion and removal take constant time on average, and
// closing a file walks its own chain only.
using RecordLockKey = std::pair<uint64_t, int16_t>;  // position, file number
struct RecordLockKeyHash {
  size_t operator()(const RecordLockKey& k) const {
    const uint64_t file = static_cast<uint16_t>(k.second);
    const uint64_t mixed = (k.first ^ (file << 48)) * 0x9E3779B97F4A7C15ull;
    return static_cast<size_t>(mixed ^ (mixed >> 32));
  }
};
using RecordLockChain = std::unordered_map<RecordLockKey, RecordLock, RecordLockKeyHash>;

// Run flags (EngineGlobals::runFlags).
constexpr unsigned kRunAddInProgress = 0x01;

// The file table's bounds: at most 1024 files of the caller, and three
// numbers above them for the engine's own.
constexpr int kMaxFiles = 1024;
constexpr int kEngineFiles = 3;

struct EngineGlobals : ErrorWords {
  char instanceName[32] = {};  // thread identifier in decimal
  EngineGlobals* next = nullptr;  // ring of instances
  uint32_t threadId = 0;
  uint16_t userProfile = 0;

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

// The instance the running call uses (null outside a call without one).
EngineGlobals* currentInstance();
// Makes `inst` (or none) the current instance and its error words the ones
// the error setters write.
void selectInstance(EngineGlobals* inst);

// The file table's size of the current instance (0 without one), and the
// table growth used when numbers run out (by 128, up to 1024 + 3).
int fileTableSize();
bool growFileTable(int minimumSize);

}  // namespace isam
}  // namespace tvn

#endif  // TVN_ISAM_INSTANCE_H_
