#include "app/command_line.h"

namespace tvn {
namespace app {

namespace {

// The C run-time's isspace in the "C" locale.
bool isBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' ||
         c == '\r';
}

}  // namespace

CommandLineMode parseCommandLine(const std::string& commandLine) {
  // Upper-casing changes no length, so the indices found in the upper-cased
  // line hold for the given one as well.
  std::string given = commandLine;
  size_t end = given.size();
  while (end > 0 && isBlank(given[end - 1])) --end;
  size_t begin = 0;
  while (begin < end && isBlank(given[begin])) ++begin;
  given = given.substr(begin, end - begin);
  std::string line = given;
  for (char& c : line) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }

  CommandLineMode mode;
  size_t q = line.rfind('"');
  if (q == std::string::npos || q == 0) return mode;
  size_t i = q - 1;
  while (i > 0 && line[i] != '"') --i;
  if (i == 0) return mode;

  mode.import = true;
  for (size_t k = i; k < line.size(); ++k) {
    if (line[k] == '"') continue;
    mode.importPath += line[k];
    mode.givenPath += given[k];
  }
  return mode;
}

}  // namespace app
}  // namespace tvn
