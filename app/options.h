// The command-line options of the programs (tvntool's commands and the Linux
// tvnimport), declared once per command and parsed by one parser.
//
// A command declares what it takes, bound to its own variables:
//
//   Options o("tvntool dump", "print the active records of a file set");
//   o.positional("DIR", &dir, "the database folder");
//   o.flag("--json", &json, "one JSON document");
//   o.flag("--csv", &csv, "comma-separated values");
//   o.exclusive({"--json", "--csv"});
//   int rc = o.parse(args, stdout, stderr);   // -1: go on and run
//
// Every program gets the same rules: -h and --help print the usage on
// standard output and exit 0, --version prints "PROGRAM VERSION", "--" ends
// the options (a name after it may start with '-'), and an unknown option,
// a missing or extra argument, a value of the wrong form or two options that
// exclude each other are usage errors: "PROGRAM: what was wrong" and the
// usage on standard error, exit 2. Nothing is done before the parse has
// succeeded, so --help never opens or creates anything.
//
// The parser behind it is CLI11 (header-only); only options.cpp includes it.

#ifndef TVN_APP_OPTIONS_H_
#define TVN_APP_OPTIONS_H_

#include <cstdio>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

namespace tvn {
namespace app {

// The programs' version, the project's version number ("1.0.0").
const char* programVersion();

// The exit status of a usage error.
constexpr int kUsageExit = 2;

class Options {
 public:
  // `program` as it appears in messages and the usage ("tvntool dump");
  // `summary` one line that says what it does.
  Options(const std::string& program, const std::string& summary);
  ~Options();
  Options(const Options&) = delete;
  Options& operator=(const Options&) = delete;

  // A positional argument that must be given.
  void positional(const char* name, std::string* value, const char* help);
  // A positional argument that may be left out (value unchanged then).
  void optionalPositional(const char* name, std::string* value, const char* help);
  // One or more positional arguments, all that remain ("VALUE...").
  void positionals(const char* name, std::vector<std::string>* values, const char* help);
  // Any number of positional arguments, none included, last ("[VALUE...]").
  void optionalPositionals(const char* name, std::vector<std::string>* values,
                           const char* help);
  // A flag; `names` as "--json" or "-n,--dry-run".
  void flag(const char* names, bool* value, const char* help);
  // An option with a text value ("--out FILE").
  void text(const char* names, const char* valueName, std::string* value, const char* help,
            bool required = false);
  // An option with a whole number in [min, max].
  void number(const char* names, const char* valueName, long long* value, long long min,
              long long max, const char* help, bool required = false);
  // At most one of these options (by their long names) may be given.
  void exclusive(std::initializer_list<const char*> names);
  // Text shown after the options in the usage (exit codes, examples).
  void footer(const std::string& text);

  // Parses `args` (the arguments after the program or command name).
  // Returns -1 when the command should run; otherwise the exit status,
  // having printed the usage or the version to `out` (0) or a usage error to
  // `err` (kUsageExit).
  int parse(const std::vector<std::string>& args, FILE* out, FILE* err);

  // The full usage text; the one "usage: ..." line of it.
  std::string help() const;
  std::string usageLine() const;
  const std::string& program() const { return program_; }

  // Prints "PROGRAM: MESSAGE" and the usage to `err`; returns kUsageExit.
  // For checks the declaration cannot express (a file set's name).
  int usageError(FILE* err, const std::string& message) const;

 private:
  struct Impl;
  std::string program_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace app
}  // namespace tvn

#endif  // TVN_APP_OPTIONS_H_
