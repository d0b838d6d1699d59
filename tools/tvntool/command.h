// tvntool commands. Each cmd_*.cpp file defines one: a struct of what it
// takes, a function that declares those options (app/options.h) and the
// function that runs it, registered by a static Command object:
//
//   struct DumpArgs { std::string dir, fileSet; bool json = false; };
//
//   int runDump(const DumpArgs& a, Context& c);
//
//   const Command kDump{"dump", "print the active records of a file set",
//                       [](app::Options& o, DumpArgs& a) {
//                         o.positional("DIR", &a.dir, "the database folder");
//                         o.positional("FILESET", &a.fileSet, "Patient, ...");
//                         o.flag("--json", &a.json, "one JSON document");
//                       },
//                       &runDump};
//
// The command runs only when its command line parsed; -h, --help,
// --version, "--" and every usage error (exit 2) are handled before. run()
// writes its results to c.out and its messages to c.err (c.error() puts
// "tvntool NAME: " in front) and returns the exit status: 0 success, 1
// failure, 2 usage error (c.usageError() for checks the declaration cannot
// express). Standard output is checked after the command: a failed write
// makes the exit status 1.

#ifndef TVN_TOOLS_TVNTOOL_COMMAND_H_
#define TVN_TOOLS_TVNTOOL_COMMAND_H_

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "app/options.h"
#include "platform/platform.h"

namespace tvn {
namespace tool {

using Args = std::vector<std::string>;

// What a running command writes to.
struct Context {
  FILE* out = stdout;
  FILE* err = stderr;
  platform::Env* env = nullptr;
  const app::Options* options = nullptr;

  // "tvntool NAME: MESSAGE" on err; returns 1.
  int error(const char* format, ...) const
#if defined(__GNUC__)
      __attribute__((format(printf, 2, 3)))
#endif
      ;
  // A usage error found after the parse; returns 2.
  int usageError(const std::string& message) const;
  // 0 when `dir` is a folder; else "DIR: no such folder" or "DIR is not a
  // folder" on err and 1.
  int checkFolder(const std::string& dir) const;
  // The usage error for a FILESET argument that names none of the five.
  int unknownFileSet(const std::string& name) const;
};

template <typename T>
struct NonDeduced {
  using type = T;
};

struct Command {
  template <typename A>
  Command(const char* name, const char* summary,
          typename NonDeduced<void (*)(app::Options&, A&)>::type declare,
          int (*run)(const A&, Context&))
      : name(name),
        summary(summary),
        invoke([declare, run](app::Options& options, const Args& args, Context& c) {
          A a;
          declare(options, a);
          const int parsed = options.parse(args, c.out, c.err);
          if (parsed >= 0) return parsed;
          return run(a, c);
        }) {
    add(this);
  }

  const char* name;
  const char* summary;
  // Declares the options into `options`, parses `args` and runs.
  std::function<int(app::Options& options, const Args& args, Context& c)> invoke;

 private:
  static void add(const Command* command);
};

// Every registered command, in the order of registration.
const std::vector<const Command*>& commands();

// Runs tvntool with `args` (the arguments after the program name): the
// command, or help, or the version. Output to `out`, messages to `err`;
// the exit status, 1 when `out` could not be written.
int runTool(const Args& args, FILE* out, FILE* err);

}  // namespace tool
}  // namespace tvn

#endif  // TVN_TOOLS_TVNTOOL_COMMAND_H_
