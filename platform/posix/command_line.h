// The command line as GetCommandLineA would give it, rebuilt from argv.
//
// Windows passes a program one string; the shell that opens a document
// writes it as the quoted program path followed by the quoted full path of
// the document. A POSIX program gets argv instead, so the posix backend
// rebuilds that string:
//   "<program path>" "<argument 1>" "<argument 2>" ...
// Each argument is quoted. An argument is made absolute against the
// directory the process started in, unless it is empty, already absolute
// ('/', '\', or a drive letter and ':'), or an option (starting with '-').
// A "--" ends the options, as the program's option parser reads it: it is
// left out, and every argument after it is a path, even one starting with
// '-'.
// Relative arguments are normalised ("." and ".." removed).
//
// The start directory is captured when the backend is loaded (before main);
// argv is read from /proc/self/cmdline, so the result does not depend on
// what the program did to its own argv array.

#ifndef TVN_PLATFORM_POSIX_COMMAND_LINE_H_
#define TVN_PLATFORM_POSIX_COMMAND_LINE_H_

#include <string>
#include <vector>

namespace tvn {
namespace platform {
namespace posix {

std::string buildCommandLine(const std::string& program,
                             const std::vector<std::string>& arguments,
                             const std::string& startDirectory);

// argv of this process (argv[0] first); false when it cannot be read.
bool readProcessArguments(std::vector<std::string>* argv);

// The directory the process started in (captured before main).
const std::string& startDirectory();

// `path` made absolute against the start directory when it is relative, so
// that settings given as relative paths do not move when the program
// changes its current directory.
std::string absoluteFromStart(const std::string& path);

}  // namespace posix
}  // namespace platform
}  // namespace tvn

#endif  // TVN_PLATFORM_POSIX_COMMAND_LINE_H_
