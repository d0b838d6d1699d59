// errno to Windows error numbers: the one place where the posix backend
// translates the system's answers, so that code above the platform layer
// sees the numbers GetLastError would give on Windows.

#ifndef TVN_PLATFORM_POSIX_POSIX_ERROR_H_
#define TVN_PLATFORM_POSIX_POSIX_ERROR_H_

#include <string>

#include "platform/platform.h"

namespace tvn {
namespace platform {
namespace posix {

// The Windows error for `err`. ENOENT becomes 2 (file not found); callers
// that know the path use errorForPath, which tells 2 from 3.
OsError fromErrno(int err);

// As fromErrno, but ENOENT and ENOTDIR are judged against `path` (a POSIX
// path): 2 when the folder that should hold the last component exists, 3
// when a folder on the way is missing or is not a folder.
OsError errorForPath(int err, const std::string& path);

}  // namespace posix
}  // namespace platform
}  // namespace tvn

#endif  // TVN_PLATFORM_POSIX_POSIX_ERROR_H_
