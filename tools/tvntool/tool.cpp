/*
 * Takes a command line to the command it names and gives back the exit status. Command::add()
 * fills a registry, in which dispatch() looks up the first argument after answering the top-level
 * options itself. runCommand() then builds the Options and the Context that the command works
 * with; the Context's methods print messages to err and return a status that the command can
 * return in turn. At the end runTool() flushes the output, and a failed write overrides the
 * command's status.
 */
#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "app/options.h"
#include "schema/file_defs.h"
#include "tools/tvntool/command.h"

namespace tvn {
namespace tool {
namespace {

// A static inside a function is built on first use, so add() works even from a static initializer
// in another source file, whatever order those run in.
std::vector<const Command*>& registry() {
  static std::vector<const Command*> commands;
  return commands;
}

const Command* findCommand(const std::string& name) {
  for (const Command* c : registry()) {
    if (name == c->name) return c;
  }
  return nullptr;
}

void printCommands(FILE* out) {
  std::fprintf(out,
               "usage: tvntool COMMAND [OPTIONS] [ARGS]\n"
               "\n"
               "The admin tool for TALVORN databases and export files.\n"
               "\n"
               "commands:\n");
  // A copy is sorted for display; the registry keeps its order of registration, which can depend
  // on linking.
  std::vector<const Command*> sorted = registry();
  std::sort(sorted.begin(), sorted.end(),
            [](const Command* a, const Command* b) { return std::strcmp(a->name, b->name) < 0; });
  for (const Command* c : sorted) std::fprintf(out, "  %-10s %s\n", c->name, c->summary);
  std::fprintf(out,
               "\n"
               "tvntool COMMAND --help (or tvntool help COMMAND) shows what a command takes.\n"
               "-h, --help: this list; --version: the version.\n"
               "Exit status: 0 success, 1 failure, 2 usage error.\n");
}

int topUsageError(FILE* err, const std::string& message) {
  std::fprintf(err, "tvntool: %s\n", message.c_str());
  printCommands(err);
  return app::kUsageExit;
}

int runCommand(const Command& command, const Args& args, FILE* out, FILE* err) {
  app::Options options(std::string("tvntool ") + command.name, command.summary);
  Context c;
  c.out = out;
  c.err = err;
  c.env = platform::Env::Default();
  c.options = &options;
  return command.invoke(options, args, c);
}

int dispatch(const Args& args, FILE* out, FILE* err) {
  if (args.empty()) return topUsageError(err, "no command given");
  const std::string& first = args[0];
  if (first == "-h" || first == "--help" || (first == "help" && args.size() == 1)) {
    printCommands(out);
    return 0;
  }
  if (first == "--version") {
    std::fprintf(out, "tvntool %s\n", app::programVersion());
    return 0;
  }
  if (first == "help") {
    // args[1] exists, because "help" alone was answered above.
    const Command* command = findCommand(args[1]);
    if (command == nullptr || args.size() > 2) {
      // Too many arguments are reported before an unknown name: "help nosuch x" says that help
      // takes one command.
      return topUsageError(err, args.size() > 2 ? "help takes one command"
                                                : "unknown command '" + args[1] + "'");
    }
    // "help dump" runs as "dump --help", so both print the same text.
    return runCommand(*command, {"--help"}, out, err);
  }
  // An empty first argument has no first character to test and ends below as an unknown command.
  if (!first.empty() && first[0] == '-') return topUsageError(err, "unknown option '" + first + "'");
  const Command* command = findCommand(first);
  if (command == nullptr) return topUsageError(err, "unknown command '" + first + "'");
  return runCommand(*command, Args(args.begin() + 1, args.end()), out, err);
}

// Whether an errno value is one that a failed write gives. Others, such as ENOENT from a file
// lookup, may be left over from unrelated calls.
bool writeError(int e) {
  switch (e) {
    case ENOSPC:
    case EIO:
    case EPIPE:
    case EFBIG:
    case EBADF:
      return true;
    default:
      return false;
  }
}

}  // namespace

void Command::add(const Command* command) { registry().push_back(command); }

const std::vector<const Command*>& commands() { return registry(); }

// Returns 1, so a command can print and fail in one statement. It works without options, unlike
// usageError(), which needs them.
int Context::error(const char* format, ...) const {
  std::fprintf(err, "%s: ", options != nullptr ? options->program().c_str() : "tvntool");
  va_list list;
  va_start(list, format);
  std::vfprintf(err, format, list);
  va_end(list);
  std::fputc('\n', err);
  return 1;
}

int Context::usageError(const std::string& message) const {
  return options->usageError(err, message);
}

// Returns 0 when dir is a folder, else prints the reason and returns the failure status.
int Context::checkFolder(const std::string& dir) const {
  if (!env->pathExists(dir)) return error("%s: no such folder", dir.c_str());
  if (!env->isDirectory(dir)) return error("%s is not a folder", dir.c_str());
  return 0;
}

int Context::unknownFileSet(const std::string& name) const {
  std::string names;
  for (int set = 0; set < schema::kFileSetCount; ++set) {
    names += std::string(set ? ", " : "") + schema::fileSetName(set);
  }
  return usageError("unknown file set '" + name + "' (" + names + ")");
}

int runTool(const Args& args, FILE* out, FILE* err) {
  int status = dispatch(args, out, err);
  // What scripts read must have arrived: a full disk or a closed pipe is a
  // failure, not an empty success.
  const int earlier = errno;
  // Cleared so that a value found after the flush comes from the flush.
  errno = 0;
  const bool flushed = std::fflush(out) == 0;
  // ferror() stays set after an earlier failed write, so that failure is caught even when the last
  // flush succeeds.
  if (!flushed || std::ferror(out)) {
    // The reason of a write that failed before the final flush is still in
    // errno, unless a later call replaced it; only a reason that a write
    // gives is taken from there.
    int e = errno;
    if (e == 0 && writeError(earlier)) e = earlier;
    std::fprintf(err, "tvntool: cannot write the output%s%s\n", e != 0 ? ": " : "",
                 e != 0 ? std::strerror(e) : "");
    // Replaces whatever the command returned, a success as well as a usage error.
    status = 1;
  }
  return status;
}

}  // namespace tool
}  // namespace tvn
