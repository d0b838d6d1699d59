#include "app/export_claim.h"

namespace tvn {
namespace app {

ExportClaim::Result ExportClaim::take(platform::Env* env, const std::string& path) {
  release();
  const unsigned share = platform::kShareReadWrite | platform::kShareDelete;
  std::unique_ptr<platform::File> f;
  // An exclusive lock needs a handle that may write on Linux; a file that
  // may only be read is claimed through a read handle where that works.
  platform::OsError e = env->openFile(path, platform::kAccessReadWrite, share,
                                      platform::Disposition::kOpenExisting, &f);
  if (e == platform::kErrAccessDenied) {
    e = env->openFile(path, platform::kAccessRead, share, platform::Disposition::kOpenExisting,
                      &f);
  }
  if (e != platform::kOk) return Result::kNotPossible;
  e = f->lock(kExportClaimOffset, 1, platform::LockKind::kExclusive,
              platform::LockWait::kFailAtOnce);
  if (e == platform::kErrLockViolation) return Result::kClaimedElsewhere;
  if (e != platform::kOk) return Result::kNotPossible;
  file_ = std::move(f);
  return Result::kClaimed;
}

void ExportClaim::release() {
  if (file_ == nullptr) return;
  file_->unlock(kExportClaimOffset, 1);
  file_->close();
  file_.reset();
}

std::string claimedElsewhereMessage(const std::string& path) {
  return "The export file is being imported already: " + path;
}

}  // namespace app
}  // namespace tvn
