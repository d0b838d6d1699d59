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
  std::string line = commandLine;
  for (char& c : line) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  size_t end = line.size();
  while (end > 0 && isBlank(line[end - 1])) --end;
  size_t begin = 0;
  while (begin < end && isBlank(line[begin])) ++begin;
  line = line.substr(begin, end - begin);

  CommandLineMode mode;
  size_t q = line.rfind('"');
  if (q == std::string::npos || q == 0) return mode;
  size_t i = q - 1;
  while (i > 0 && line[i] != '"') --i;
  if (i == 0) return mode;

  mode.import = true;
  for (size_t k = i; k < line.size(); ++k) {
    if (line[k] != '"') mode.importPath += line[k];
  }
  return mode;
}

}  // namespace app
}  // namespace tvn
