/*
 * Turns errno values into the numeric OsError codes and, later, a code back into words. Both
 * public converters pass their result through a per-thread record of the last failure, which
 * systemErrorWords consults to name the actual errno. That record holds one failure, so words
 * asked for after a different failure fall back to the code's usual errno.
 */
#include "platform/posix/posix_error.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

namespace tvn {
namespace platform {
namespace posix {
namespace {

// This thread's last failure: the errno and the code it became.
struct LastFailure {
  int err = 0;
  OsError code = 0;
};
thread_local LastFailure t_last;

OsError remember(int err, OsError code) {
  // An err of 0 leaves the earlier failure on record, so a success in between does not erase it.
  if (err != 0) t_last = LastFailure{err, code};
  return code;
}

// The errno that a code usually comes from.
int usualErrno(OsError code) {
  // Not an exact inverse of translate: EPERM and EROFS also become kErrAccessDenied, yet only
  // EACCES comes back. 0 means no errno is known.
  switch (code) {
    case kErrFileNotFound:
    case kErrPathNotFound: return ENOENT;
    case kErrTooManyOpenFiles: return EMFILE;
    case kErrAccessDenied: return EACCES;
    case kErrInvalidHandle: return EBADF;
    case kErrNotEnoughMemory: return ENOMEM;
    case kErrFileExists:
    case kErrAlreadyExists: return EEXIST;
    case kErrDirNotEmpty: return ENOTEMPTY;
    case kErrDiskFull: return ENOSPC;
    case kErrFilenameTooLong: return ENAMETOOLONG;
    case kErrInvalidParameter: return EINVAL;
    case kErrLockViolation: return EAGAIN;
    case kErrBrokenPipe: return EPIPE;
    case kErrNotSupported: return ENOTSUP;
    case kErrGenFailure:
    case kErrReadFault:
    case kErrWriteFault: return EIO;
    case kErrTimeout: return ETIMEDOUT;
    case kErrSharingViolation: return EBUSY;
    default: return 0;
  }
}

OsError translate(int err) {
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
    // Compiled only where the two values differ, since equal case labels in one switch are an
    // error.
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

// ENOENT alone does not tell a missing file from a missing folder, so the parent is checked: with
// /tmp present, "/tmp/x" gives kErrFileNotFound, while "/nodir/x" gives kErrPathNotFound.
OsError pathError(int err, const std::string& path) {
  if (err != ENOENT && err != ENOTDIR) return translate(err);
  if (path.empty()) return kErrPathNotFound;  // as CreateFileA("")
  std::string parent = path;
  while (parent.size() > 1 && parent.back() == '/') parent.pop_back();
  size_t slash = parent.rfind('/');
  if (slash == std::string::npos) {
    parent = ".";
  } else {
    // "/x" has its slash at 0 and keeps "/" as parent; "/a/b" is cut to "/a".
    parent.resize(slash == 0 ? 1 : slash);
  }
  struct stat st;
  if (::stat(parent.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    return err == ENOENT ? kErrFileNotFound : kErrPathNotFound;
  }
  return kErrPathNotFound;
}

}  // namespace

OsError fromErrno(int err) { return remember(err, translate(err)); }

OsError errorForPath(int err, const std::string& path) {
  return remember(err, pathError(err, path));
}

}  // namespace posix

std::string systemErrorWords(OsError code) {
  // The record counts only if it produced this same code.
  int err = posix::t_last.code == code ? posix::t_last.err : 0;
  if (err == 0) err = posix::usualErrno(code);
  if (err == 0) return "system error " + std::to_string(code);
  return "errno " + std::to_string(err) + ": " + std::strerror(err);
}

}  // namespace platform
}  // namespace tvn
