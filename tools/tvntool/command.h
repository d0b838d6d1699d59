// tvntool subcommands. Each cmd_*.cpp file defines one and registers it with
// a static Command object:
//
//   static const tvn::tool::Command kXml{"xml", "FILE", "load and index an
//       export file as the import does, print JSON", &runXml};
//
// run() receives the arguments after the subcommand name and returns the
// process exit status (0 success, 1 failure, 2 usage error).

#ifndef TVN_TOOLS_TVNTOOL_COMMAND_H_
#define TVN_TOOLS_TVNTOOL_COMMAND_H_

#include <string>
#include <vector>

namespace tvn {
namespace tool {

using Args = std::vector<std::string>;

struct Command {
  Command(const char* name, const char* usage, const char* summary,
          int (*run)(const Args& args));
  const char* name;
  const char* usage;
  const char* summary;
  int (*run)(const Args& args);
};

// Prints "usage: tvntool NAME USAGE" to stderr and returns 2.
int usageError(const Command& command);

}  // namespace tool
}  // namespace tvn

#endif  // TVN_TOOLS_TVNTOOL_COMMAND_H_
