#include "platform/posix/command_line.h"

#include <unistd.h>

#include <cerrno>

#include <cstdio>
#include <vector>

#include "platform/posix/path_map.h"

namespace tvn {
namespace platform {
namespace posix {
namespace {

bool isAbsoluteArgument(const std::string& arg) {
  if (arg.empty()) return true;
  if (arg[0] == '/' || arg[0] == '\\') return true;
  return arg.size() >= 2 && arg[1] == ':' &&
         ((arg[0] >= 'a' && arg[0] <= 'z') || (arg[0] >= 'A' && arg[0] <= 'Z'));
}

std::string currentDirectoryNow() {
  std::vector<char> buffer(4096);
  while (::getcwd(buffer.data(), buffer.size()) == nullptr) {
    if (errno != ERANGE) return "/";
    buffer.resize(buffer.size() * 2);
  }
  return buffer.data();
}

}  // namespace

const std::string& startDirectory() {
  // Captured at the first call; the initialiser below makes that call happen
  // before main at the latest, and any earlier caller (another global
  // constructor) gets the same value.
  static const std::string directory = currentDirectoryNow();
  return directory;
}

namespace {
// This file is linked into every program that uses the posix Env (which
// calls buildCommandLine), so this runs before main.
const bool g_startCaptured = !startDirectory().empty();
}  // namespace

std::string absoluteFromStart(const std::string& path) {
  if (path.empty() || path[0] == '/') return path;
  return absolutePosixPath(path, startDirectory());
}

std::string buildCommandLine(const std::string& program,
                             const std::vector<std::string>& arguments,
                             const std::string& startDirectory) {
  std::string line = "\"" + program + "\"";
  bool options = true;
  for (const std::string& arg : arguments) {
    if (options && arg == "--") {
      options = false;
      continue;
    }
    std::string full = arg;
    if (!isAbsoluteArgument(arg) && (arg[0] != '-' || !options)) {
      full = absolutePosixPath(arg, startDirectory);
    }
    line += " \"" + full + "\"";
  }
  return line;
}

bool readProcessArguments(std::vector<std::string>* argv) {
  argv->clear();
  std::FILE* f = std::fopen("/proc/self/cmdline", "rb");
  if (f == nullptr) return false;
  std::string all;
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) all.append(buffer, n);
  std::fclose(f);
  size_t start = 0;
  while (start < all.size()) {
    size_t end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    argv->push_back(all.substr(start, end - start));
    start = end + 1;
  }
  return !argv->empty();
}

}  // namespace posix
}  // namespace platform
}  // namespace tvn
