/*
 * Holds a folder-wide claim as a byte lock on an open file handle, which take() polls for and
 * stores only once locked, and release() gives up.
 */
#include "isam/repair_claim.h"

#include "isam/rebuild.h"

namespace tvn {
namespace isam {

const char kRepairClaimName[] = "TVNImport.repair";

namespace {
constexpr uint32_t kPollMs = 20;
}  // namespace

platform::OsError RepairClaim::take(const std::string& dir, uint32_t waitMs, bool* waited) {
  // Without this, a claim this object already holds would block its own second handle until the
  // time ran out.
  release();
  *waited = false;
  platform::Env* env = platform::Env::Default();
  std::unique_ptr<platform::File> f;
  platform::OsError e = env->openFile(platform::joinPath(dir, kRepairClaimName), platform::kAccessReadWrite,
                                      platform::kShareReadWrite, platform::Disposition::kOpenAlways,
                                      &f);
  if (e != platform::kOk) return e;
  const uint32_t start = env->tickCount();
  for (;;) {
    e = f->lock(0, 1, platform::LockKind::kExclusive, platform::LockWait::kFailAtOnce);
    if (e != platform::kErrLockViolation) break;
    *waited = true;
    // Checked after a failed try, so a waitMs of 0 still makes one attempt; with 100, tries come
    // about every 20 ms.
    if (env->tickCount() - start >= waitMs) break;
    env->sleepMs(kPollMs);
  }
  // Stored only with the lock held, which is what held() relies on; otherwise the handle goes when
  // f is destroyed.
  if (e == platform::kOk) file_ = std::move(f);
  return e;
}

void RepairClaim::release() {
  if (file_ == nullptr) return;
  file_->unlock(0, 1);
  file_->close();
  file_.reset();
}

}  // namespace isam
}  // namespace tvn
