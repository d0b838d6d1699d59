// Checking a whole TALVORN database: the data file's counters against its
// slots, every index's tree (isam/btree/verify.h), and the agreement of data
// records with the keys the indexes hold. Used by `tvntool verify`, the
// index rebuild and the tests after every scenario.

#ifndef TVN_ISAM_VERIFY_DB_H_
#define TVN_ISAM_VERIFY_DB_H_

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "isam/isam.h"

namespace tvn {
namespace isam {

// Checks the file sets `sets` (the five TALVORN definitions for the tool;
// their file names without folder are used) in folder `dir`: data-file counters against its slots, every index, actcnt
// against the keys found, and for every active record that each index holds
// exactly the key formed from it, and no key names a deleted or missing
// record. Problems are appended to *problems, one line each. Runs its own
// engine instance on the calling thread (which must have none).
//
// Problem lines (FILE is the data file's path, INDEX an index name):
//   FILE: actcnt N, active records M
//   FILE: N deleted slots are not on the delete stack
//   FILE: INDEX: actcnt N, keys found M
//   FILE: INDEX: record POS has no key
//   FILE: INDEX: the key of record POS points to POS2
//   FILE: INDEX: a key of record POS is not that record's key
//   FILE: INDEX: a key points to deleted|missing record POS
//   FILE: INDEX: N keys for M keyed records
//   IDXFILE member K node POS: ...   (a broken tree invariant)
// A program stopped in the middle of an add can leave one of each kind
// behind for that add: a counted slot not yet written or keyed (data actcnt
// one above the active records), a record with only some of its keys, or
// a key whose count was not yet added (index actcnt one below the keys).
// progress (if given) is called after each index checked, with the
// indexes checked and the indexes of all sets.
using VerifyProgress = std::function<void(uint64_t done, uint64_t total)>;
bool verifyDatabase(const std::string& dir, const std::vector<const IsamFileDef*>& sets,
                    std::vector<std::string>* problems, const VerifyProgress& progress = nullptr);

// "engine error 13: damaged header": an engine error in words with its
// number.
std::string engineErrorWords(ErrorNumber e);

// What a finding concerns, and so what can mend it.
enum class FindingKind {
  kFolder,    // the folder: missing, not a folder, holds no database
  kOpen,      // a file of the set cannot be opened (missing, not a TALVORN file, in use)
  kDataFile,  // the data file's counters, slots or delete stack
  kIndex,     // an index: its tree, its key count, keys and records that disagree,
              // or the index file marked damaged
};

struct Finding {
  FindingKind kind;
  std::string fileSet;  // "Patient"; empty for the folder
  std::string text;     // one problem line, as verifyDatabase gives them
};

struct CheckOptions {
  // How often a set is read before it counts as changing under the check.
  int attempts = 6;
  // Milliseconds between two readings of a set that changed.
  uint32_t pauseMs = 100;
  // Called as verifyDatabase's progress is, once per index however often
  // its set is read.
  VerifyProgress progress;
  // The memory the keys of the indexes checked in one reading of a data
  // file's records may take: the indexes of a set are checked in groups of
  // about this many bytes of keys (K + 17 per record), one sequential read
  // of the records per group, so that memory stays bounded whatever the
  // size of the set. An index whose keys alone take more is a group of its
  // own. The findings do not depend on it.
  uint64_t keyBytesPerPass = uint64_t{128} << 20;
  // Open the sets sharing nothing, as no other program may have them open:
  // for files that no other program knows of yet (a compaction's new set).
  // Their records are then seen where they lie in the file, not copied.
  bool exclusive = false;
};

struct CheckReport {
  std::vector<Finding> findings;
  // The sets that kept changing while they were read: other programs were
  // writing. Their findings are not reported.
  std::vector<std::string> changedSets;
  // The sets that could only be opened read-only (a copy on read-only
  // media, read-only files): checked without any lock, nothing written.
  std::vector<std::string> readOnlySets;
  bool clean() const { return findings.empty() && changedSets.empty(); }
};

// verifyDatabase for a database that other programs may be writing: each
// set is read until two readings agree. A reading counts only when no
// header of the set (data file and every index member) changed while it
// was taken; a reading without findings is taken at once, one with
// findings only when the next reading finds the same, so that a change
// that leaves the headers alone (a record rewritten in place) is not taken
// for damage; nor one with findings about a record whose lock another
// program holds (a program keeps the records it adds locked, so a record
// whose keys are still being added is among them). The pauses between
// readings grow (pauseMs, 2 pauseMs, ...), for a writer that stalls
// between two steps of an add. A set that does not agree within `attempts` readings is
// reported in changedSets. A set whose files cannot be opened for writing
// is opened read-only instead (the files cannot change then).
CheckReport checkDatabase(const std::string& dir, const std::vector<const IsamFileDef*>& sets,
                          const CheckOptions& options = CheckOptions());

}  // namespace isam
}  // namespace tvn

#endif  // TVN_ISAM_VERIFY_DB_H_
