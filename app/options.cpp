/*
 * Wraps a CLI11 parser so that a program declares its arguments first and then calls parse once.
 * The declaring methods bind the caller's variables by reference, so those must outlive the parse,
 * which writes to them. CLI11 reports help, version and errors as exceptions; parse turns them
 * into output and an exit status. Usage errors end in usageError, which takes its usage line from
 * the same help text that --help prints.
 */
#include "app/options.h"

#include <sstream>

#include <CLI/CLI.hpp>

#include "tvn_version.h"

namespace tvn {
namespace app {

const char* programVersion() { return TVN_VERSION; }

namespace {

// The usage line first ("usage: tvntool dump [OPTIONS] DIR FILESET"), then
// the summary, the arguments, the options and the footer.
class UsageFormatter : public CLI::Formatter {
 public:
  UsageFormatter() {
    label("Usage", "usage");
    label("Positionals", "arguments");
    label("OPTIONS", "OPTIONS");
    column_width(24);
  }
  // CLI11's own formatter puts the description ahead of the usage. The usage must stay on top
  // here, because usageLine() cuts the first line out of this text.
  std::string make_help(const CLI::App* app, std::string name,
                        CLI::AppFormatMode mode) const override {
    std::stringstream out;
    out << make_usage(app, name);
    const std::string description = make_description(app);
    if (!description.empty()) out << "\n" << description;
    out << make_positionals(app);
    out << make_groups(app, mode);
    out << make_footer(app);
    return out.str();
  }
};

}  // namespace

struct Options::Impl {
  explicit Impl(const std::string& summary) : app(summary) {}
  CLI::App app;
};

Options::Options(const std::string& program, const std::string& summary)
    : program_(program), impl_(new Impl(summary)) {
  CLI::App& app = impl_->app;
  app.name(program);
  app.formatter(std::make_shared<UsageFormatter>());
  // CLI11 copies these defaults into an option when it is added, so this comes before the first
  // flag.
  app.option_defaults()->group("options");
  app.set_help_flag("-h,--help", "print this usage and exit");
  // Only the first word names the program: "tvntool dump" gives "tvntool", and a name without a
  // space is kept whole.
  app.set_version_flag("--version", program_.substr(0, program_.find(' ')) + " " +
                                        programVersion(),
                       "print the version and exit");
  // The options of a program are its own: no abbreviations, no
  // Windows-style "/x", no configuration file, and every option wherever it
  // stands among the arguments.
  app.allow_windows_style_options(false);
  app.positionals_at_end(false);
}

// Defined here because unique_ptr needs the complete Impl to delete it.
Options::~Options() = default;

void Options::positional(const char* name, std::string* value, const char* help) {
  // A name without leading dashes makes a positional in CLI11. The empty type name keeps a word
  // such as TEXT out of the help.
  impl_->app.add_option(name, *value, help)->required()->type_name("");
}

void Options::optionalPositional(const char* name, std::string* value, const char* help) {
  impl_->app.add_option(name, *value, help)->type_name("");
}

void Options::positionals(const char* name, std::vector<std::string>* values,
                          const char* help) {
  impl_->app.add_option(name, *values, help)->required()->type_name("");
}

void Options::optionalPositionals(const char* name, std::vector<std::string>* values,
                                  const char* help) {
  impl_->app.add_option(name, *values, help)->type_name("");
}

void Options::flag(const char* names, bool* value, const char* help) {
  impl_->app.add_flag(names, *value, help);
}

void Options::text(const char* names, const char* valueName, std::string* value,
                   const char* help, bool required) {
  CLI::Option* o = impl_->app.add_option(names, *value, help)->type_name(valueName);
  if (required) o->required();
}

void Options::number(const char* names, const char* valueName, long long* value, long long min,
                     long long max, const char* help, bool required) {
  // Both bounds are allowed values. The emptied description keeps the range out of the help, which
  // then shows valueName alone.
  CLI::Option* o = impl_->app.add_option(names, *value, help)
                       ->type_name(valueName)
                       ->check(CLI::Range(min, max).description(""));
  if (required) o->required();
}

// The names must have been declared before, since get_option throws for an unknown one. An option
// is not paired with itself, which CLI11 rejects.
void Options::exclusive(std::initializer_list<const char*> names) {
  std::vector<CLI::Option*> options;
  for (const char* n : names) options.push_back(impl_->app.get_option(n));
  for (CLI::Option* a : options) {
    for (CLI::Option* b : options) {
      if (a != b) a->excludes(b);
    }
  }
}

void Options::footer(const std::string& text) { impl_->app.footer("\n" + text); }

int Options::parse(const std::vector<std::string>& args, FILE* out, FILE* err) {
  // CLI11 takes the arguments last first.
  std::vector<std::string> reversed(args.rbegin(), args.rend());
  // The specific exceptions below all derive from ParseError, so its handler must stay last;
  // placed first, it would turn --help into a usage error.
  try {
    impl_->app.parse(reversed);
    // Cannot be mistaken for an exit status, as the other returns are 0 or kUsageExit.
    return -1;
  } catch (const CLI::CallForHelp&) {
    std::fputs(help().c_str(), out);
    return 0;
  } catch (const CLI::CallForAllHelp&) {
    std::fputs(help().c_str(), out);
    return 0;
  } catch (const CLI::CallForVersion& v) {
    std::fprintf(out, "%s\n", v.what());
    return 0;
  } catch (const CLI::ExtrasError&) {
    // Arguments beyond those declared, or options of no declaration.
    std::string list;
    int count = 0;
    for (const std::string& a : impl_->app.remaining()) {
      // The separator is neither listed nor counted: "--" and "x" left over give "unexpected
      // argument: x", in the singular.
      if (a == "--") continue;
      list += (count++ ? " " : "") + a;
    }
    return usageError(err, (count == 1 ? "unexpected argument: " : "unexpected arguments: ") +
                               list);
  } catch (const CLI::ParseError& e) {
    return usageError(err, e.what());
  }
}

std::string Options::help() const { return impl_->app.help(); }

std::string Options::usageLine() const {
  const std::string h = help();
  return h.substr(0, h.find('\n'));
}

// The message is passed as an argument to the format, not as the format, so a percent sign typed
// by the user prints as it is.
int Options::usageError(FILE* err, const std::string& message) const {
  std::fprintf(err, "%s: %s\n%s\nTry '%s --help' for more information.\n", program_.c_str(),
               message.c_str(), usageLine().c_str(), program_.c_str());
  return kUsageExit;
}

}  // namespace app
}  // namespace tvn
