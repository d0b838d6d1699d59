#include "platform/posix/posix_error.h"

#include <sys/stat.h>

#include <cerrno>

namespace tvn {
namespace platform {
namespace posix {

OsError fromErrno(int err) {
  switch (err) {
    case 0: return kOk;
    case ENOENT: return kErrFileNotFound;
    case ENOTDIR: return kErrPathNotFound;
    case EMFILE:
    case ENFILE: return kErrTooManyOpenFiles;
    case EACCES:
    case EPERM:
    case EROFS:
    case EISDIR:
    case ETXTBSY: return kErrAccessDenied;
    case EBADF: return kErrInvalidHandle;
    case ENOMEM: return kErrNotEnoughMemory;
    case EEXIST: return kErrFileExists;
    case ENOTEMPTY: return kErrDirNotEmpty;
    case ENOSPC:
    case EDQUOT: return kErrDiskFull;
    case ENAMETOOLONG: return kErrFilenameTooLong;
    case EINVAL:
    case EOVERFLOW:
    case EFBIG: return kErrInvalidParameter;
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
    case EDEADLK: return kErrLockViolation;
    case EPIPE: return kErrBrokenPipe;
    case ENOTSUP:
#if EOPNOTSUPP != ENOTSUP
    case EOPNOTSUPP:
#endif
    case ENOSYS: return kErrNotSupported;
    case EXDEV: return 17;  // ERROR_NOT_SAME_DEVICE
    case EIO: return kErrGenFailure;
    case ETIMEDOUT: return kErrTimeout;
    default: return kErrGenFailure;
  }
}

OsError errorForPath(int err, const std::string& path) {
  if (err != ENOENT && err != ENOTDIR) return fromErrno(err);
  if (path.empty()) return kErrPathNotFound;  // as CreateFileA("")
  std::string parent = path;
  while (parent.size() > 1 && parent.back() == '/') parent.pop_back();
  size_t slash = parent.rfind('/');
  if (slash == std::string::npos) {
    parent = ".";
  } else {
    parent.resize(slash == 0 ? 1 : slash);
  }
  struct stat st;
  if (::stat(parent.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    return err == ENOENT ? kErrFileNotFound : kErrPathNotFound;
  }
  return kErrPathNotFound;
}

}  // namespace posix
}  // namespace platform
}  // namespace tvn
