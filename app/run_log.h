// The run log: TVNImport.log in the data folder, one line for every run of
// the program, so that whoever looks after the practice's computers can
// see afterwards what an import did, on which PC and for whom, and why it
// failed: the message boxes are gone once clicked, and the engine's status
// log CTSTATUS.FCS holds only the engine's own problems.
//
// A line is fields separated by one tab; the first is the local time
// "YYYY-MM-DD hh:mm:ss", every other one is name=value (a value never holds
// a tab or a line end: they become blanks):
//
//   time  computer=  user=  pid=  mode=import|register  [file=EXPORT PATH]
//   [added=N  incomplete=N  [already=N]  [duplicates=N]]
//   [export=deleted|kept]  [lockwait=FILE waited S.Ss, granted|given up]...
//   result=ok|incomplete|failed  [cause=WORDS]
//
// "already" (patients an earlier import of the same file added) and
// "duplicates" (patients flagged as possibly registered before) appear
// whenever the run counted patients (RunCounts below; -1 leaves them out). A failure's cause is in words, with the
// engine's error number and the system's where there is one, e.g.
//   cause=Unable to open patient database (error 12, system error 2)
// A wait for a lock that another program holds gets a line of its own as
// it starts, so that a run that hangs can be seen while it hangs:
//   time  computer=  user=  pid=  mode=import  file=...  wait=started  lock=FILE
// and the run's line lists it (lockwait=) with how long it lasted.
//
// Writing, shared by every PC that imports into the folder: the log is
// opened (read/write sharing), the byte at kRunLogLockOffset, far beyond
// its end, is locked exclusively (a run waits at most kRunLogLockWaitMs for
// another run's line), and the line is appended at the end of the file.
// When the line would take the file past kRunLogRotateBytes, the content
// is first copied to TVNImport.log.1 (replacing the one before) and the log
// emptied, under the same lock. Whatever goes wrong with the log is not
// reported and changes nothing else of the run.

#ifndef TVN_APP_RUN_LOG_H_
#define TVN_APP_RUN_LOG_H_

#include <cstdint>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace tvn {
namespace app {

extern const char kRunLogName[];         // "TVNImport.log"
extern const char kRunLogOldSuffix[];    // ".1"
constexpr uint64_t kRunLogRotateBytes = 1024 * 1024;
constexpr uint64_t kRunLogLockOffset = 0x7FFFFFFFFFF7FFFFull;
constexpr uint32_t kRunLogLockWaitMs = 5000;

// The counts of one import. The duplicate checks add theirs here; a count
// of -1 is one this build does not make and is left out of the line.
struct RunCounts {
  int added = 0;
  int incomplete = 0;
  int alreadyImported = -1;
  int possibleDuplicates = -1;
};

enum class ExportFate { kNone, kDeleted, kKept };

// A wait for a lock that another program held.
struct LockWaitNote {
  std::string file;
  uint32_t waitedMs = 0;
  bool granted = false;
};

// What one run did.
struct RunReport {
  std::string mode;        // "import" or "register"
  std::string exportFile;  // import: the path from the command line
  bool counted = false;    // the export file was loaded: counts are valid
  RunCounts counts;
  ExportFate exportFate = ExportFate::kNone;
  std::vector<LockWaitNote> lockWaits;
  std::string cause;  // empty: nothing failed
};

class RunLog {
 public:
  // `path` is the log file (relative: the current directory); a run waits
  // at most `lockWaitMs` for another run's line.
  RunLog(platform::Env* env, std::string path, uint32_t lockWaitMs = kRunLogLockWaitMs);

  // Appends the run's line. False when it could not be written (nothing
  // else happens then).
  bool writeRun(const RunReport& report);
  // Appends the line of a lock wait that starts now.
  bool writeLockWaitStarted(const std::string& mode, const std::string& exportFile,
                            const std::string& lockedFile);

  // The fields of a line, without its time (tests and the writers above).
  std::string runFields(const RunReport& report);
  const std::string& path() const { return path_; }

 private:
  std::string prefix(const std::string& mode, const std::string& exportFile);
  bool append(const std::string& fields);

  platform::Env* env_;
  std::string path_;
  uint32_t lockWaitMs_;
};

// The result word of a report: "failed" with a cause, else "incomplete"
// when a patient could not be added completely, else "ok".
const char* runResult(const RunReport& report);

}  // namespace app
}  // namespace tvn

#endif  // TVN_APP_RUN_LOG_H_
