// The engine's per-thread state at its lowest level: the error words of the
// calling thread, the engine settings, the status log and the fatal
// internal-error path. Everything else of the engine reports through this
// module; it knows nothing of files, indexes or the dispatch.
//
// The error words belong to the thread's instance (isam/instance.h); the
// dispatch selects them for the running call, so setUerr and friends always
// write the caller's words. Outside a call with an instance they write
// nothing and only return the code.

#ifndef TVN_ISAM_ENGINE_STATE_H_
#define TVN_ISAM_ENGINE_STATE_H_

#include <cstdint>
#include <string>

#include "isam/btree/errors.h"

namespace tvn {
namespace isam {

// The error words of one instance.
struct ErrorWords {
  int16_t uerr_cod = 0;     // error of the last low-level operation
  int16_t isam_code = 0;    // error of the last ISAM-level operation
  int32_t isamFileNo = -1;  // ... and the file number it concerns
  int16_t sysiocod = 0;     // last operating-system error code
};

// The words of the running call (null outside a call without an instance).
ErrorWords* currentErrorWords();
void selectErrorWords(ErrorWords* words);

// Sets uerr_cod of the current instance; returns code.
ErrorNumber setUerr(ErrorNumber code);
// Sets isam_code and its file number (and uerr_cod when code is not 0);
// returns code.
ErrorNumber setIsam(ErrorNumber code, int fileNo);
// Stores an operating-system code in sysiocod.
void setSysio(uint32_t osCode);

// The status log, in the current directory.
constexpr const char* kStatusLogName = "CTSTATUS.FCS";
// logStatus codes with a special meaning.
constexpr int kLogMessageOnly = 30987;  // message alone, no time or number
constexpr int kLogCreateOnly = 30988;   // only create the file
constexpr int kLogNumberBias = -199;    // code <= -199: number is -code - 199

// Engine settings that tests shorten; the defaults are the product's.
struct EngineSettings {
  int lockRetries = 150001;       // retries of a blocking one-byte lock
  int headerRetries = 5;          // torn-write re-reads of a header
  bool silenceWriteErrLog = false;
  // Index nodes of files opened exclusively wait in the node cache until
  // evicted, flushed or closed (btree/node_cache.h); false writes each
  // change at once, as in shared mode.
  bool writeBackExclusive = true;
  std::string statusLogPath = kStatusLogName;  // relative: current directory
};
EngineSettings& engineSettings();

// Appends an entry to the status log: the asctime-style time line, then a
// tab, the message (at most 450 characters) and ": number" when the number
// is not 0. Returns the code, or 10 when the log cannot be opened. When the
// open fails for want of handles, the log asks the handle reclaimer (the
// file layer's virtual close, installed when the engine is registered) to
// free one and tries again, up to 11 times.
int logStatus(const std::string& message, int code);
using HandleReclaimer = bool (*)();
void setHandleReclaimer(HandleReclaimer reclaim);

// Logs "Unexpected internal ISAM engine error #%d (uerr_cod=%d)" and ends
// the process with `number` as its exit code.
[[noreturn]] void internalError(int number);

}  // namespace isam
}  // namespace tvn

#endif  // TVN_ISAM_ENGINE_STATE_H_
