// One repair of a data folder at a time.
//
// Several imports that start together each find the same damaged index and
// would each make it anew, in each other's way. Every repair of the file
// sets (a rebuild, the finishing of an index swap, the start-up check after
// a stopped run) is therefore done under a claim on the data folder: an
// exclusive lock of byte 0 of the file "TVNImport.repair" there, made when
// missing and never removed (a removal could let two programs lock two
// files of the same name). The lock is the handle's, so it ends with the
// program that held it, however that program ends. Who finds it held waits
// for it, polling, for a bounded time, and then looks at the files again:
// what the holder mended is mended.

#ifndef TVN_ISAM_REPAIR_CLAIM_H_
#define TVN_ISAM_REPAIR_CLAIM_H_

#include <cstdint>
#include <memory>
#include <string>

#include "platform/platform.h"

namespace tvn {
namespace isam {

extern const char kRepairClaimName[];  // "TVNImport.repair"

// How long a repair waits for another's: a rebuild of a large index takes
// minutes.
constexpr uint32_t kRepairWaitMs = 600000;

class RepairClaim {
 public:
  RepairClaim() = default;
  ~RepairClaim() { release(); }
  RepairClaim(const RepairClaim&) = delete;
  RepairClaim& operator=(const RepairClaim&) = delete;

  // Takes the claim of the data folder `dir` ("" is the current directory),
  // waiting up to `waitMs` while another program holds it. 0 when held
  // (*waited: whether another held it first), else the system error (33:
  // still held when the time was up).
  platform::OsError take(const std::string& dir, uint32_t waitMs, bool* waited);
  void release();
  bool held() const { return file_ != nullptr; }

 private:
  std::unique_ptr<platform::File> file_;
};

}  // namespace isam
}  // namespace tvn

#endif  // TVN_ISAM_REPAIR_CLAIM_H_
