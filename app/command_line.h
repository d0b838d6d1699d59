// The command-line rule of the start-up: which mode the program runs in and,
// in import mode, the path of the export file.
//
// The shell starts the program as `"<program path>" "<export file>"` (the
// association written by the file-type registration). The rule, applied to
// the whole command line:
//   1. convert to upper case (ASCII letters), strip white space from the end,
//      then from the start;
//   2. q = index of the last double quote; none: registration mode;
//   3. scan back from q - 1 while the index is above 0 for another double
//      quote; found at an index i > 0: import mode, the argument being the
//      text from i to the end with every double quote removed; otherwise
//      (the scan reached index 0, or q was 0) registration mode.
// So the quoted program path alone, or an unquoted argument after it, is
// registration mode: a quote at index 0 is never an opening quote.

#ifndef TVN_APP_COMMAND_LINE_H_
#define TVN_APP_COMMAND_LINE_H_

#include <string>

namespace tvn {
namespace app {

struct CommandLineMode {
  bool import = false;     // false: registration mode
  std::string importPath;  // upper case; empty in registration mode
  // The same argument in the spelling the command line gave. Messages show
  // importPath; the file is read and deleted through givenPath, so that on a
  // file system that tells letter case apart (Linux) the file named is the
  // file imported, never another whose name differs only in case. On
  // Windows both name the same file.
  std::string givenPath;
};

CommandLineMode parseCommandLine(const std::string& commandLine);

}  // namespace app
}  // namespace tvn

#endif  // TVN_APP_COMMAND_LINE_H_
