// Small helpers shared by the win32 backend's files (not part of the
// platform interface).
//
// Unix paths under Wine. Wine shows the Linux file system as drive Z:
// (Z:\ is "/"). A Windows program never receives a path that starts with a
// single '/', except when it runs under Wine and was handed a Linux path (a
// test's scratch folder, a file given on a Linux shell). Under Wine, and only
// there, the backend therefore reads such a path as Z: followed by the path
// with '/' turned into '\'. On Windows itself such a path keeps its Windows
// meaning (the root of the current drive). A path starting with "//" is a
// UNC path on both and is never mapped.

#ifndef TVN_PLATFORM_WIN32_WIN32_UTIL_H_
#define TVN_PLATFORM_WIN32_WIN32_UTIL_H_

#include <string>

namespace tvn {
namespace platform {
namespace win32 {

// Whether this process runs under Wine (ntdll exports wine_get_version).
bool runningUnderWine();

// The path to hand to the Windows API: `path` itself, or, under Wine, a Unix
// path mapped to drive Z: (see above).
std::string nativePath(const std::string& path);

// The path for the wide file calls (CreateFileW, FindFirstFileW, ...):
// nativePath in UTF-16, and, when it is as long as MAX_PATH less 12 or
// longer, made full and given the long-path prefix (\\?\, or \\?\UNC\ for a
// share), so that a data folder deep in the file system still holds its
// documents.
std::wstring fileApiPath(const std::string& path);

// A Unix path in the form Wine shows it: "Z:" + the path with '\' for '/'.
// Pure text; used by nativePath and by the tests.
std::string unixToDrivePath(const std::string& path);

}  // namespace win32
}  // namespace platform
}  // namespace tvn

#endif  // TVN_PLATFORM_WIN32_WIN32_UTIL_H_
