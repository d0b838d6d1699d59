// The claim of an import run on its export file.
//
// A user who double-clicks an export file again because nothing seems to
// happen starts a second run on the same file. The run that comes first
// claims the file for its whole length: it holds a handle of the file with
// an exclusive lock of one byte far beyond its end (Windows' locks are
// mandatory, so no read of the file meets it). A later run that finds the
// byte locked says that the file is being imported already and ends before
// it changes anything. The handle shares reading, writing and deletion, so
// that the import reads the file as always and deletes it at its end while
// the claim still holds.

#ifndef TVN_APP_EXPORT_CLAIM_H_
#define TVN_APP_EXPORT_CLAIM_H_

#include <cstdint>
#include <memory>
#include <string>

#include "platform/platform.h"

namespace tvn {
namespace app {

// The byte locked: beyond any export file (offsets stay below 2^63).
constexpr uint64_t kExportClaimOffset = 0x7FFFFFFFFFFFFFFEull;

class ExportClaim {
 public:
  enum class Result {
    kClaimed,         // this run holds the file
    kClaimedElsewhere,  // another run holds it
    kNotPossible,     // the file cannot be opened or locked: the import's own
                      // load reports what is wrong, or it goes on unclaimed
  };

  ExportClaim() = default;
  ~ExportClaim() { release(); }
  ExportClaim(const ExportClaim&) = delete;
  ExportClaim& operator=(const ExportClaim&) = delete;

  Result take(platform::Env* env, const std::string& path);
  // Drops the lock and the handle (also when the file was deleted).
  void release();

 private:
  std::unique_ptr<platform::File> file_;
};

// "The export file is being imported already: PATH"
std::string claimedElsewhereMessage(const std::string& path);

}  // namespace app
}  // namespace tvn

#endif  // TVN_APP_EXPORT_CLAIM_H_
