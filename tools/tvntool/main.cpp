// tvntool: the admin tool for TALVORN databases and export files.

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "tools/tvntool/command.h"

namespace tvn {
namespace tool {
namespace {

std::vector<const Command*>& registry() {
  static std::vector<const Command*> commands;
  return commands;
}

void printUsage(FILE* out) {
  std::fprintf(out, "usage: tvntool COMMAND [ARGS]\n\ncommands:\n");
  std::vector<const Command*> sorted = registry();
  std::sort(sorted.begin(), sorted.end(), [](const Command* a, const Command* b) {
    return std::strcmp(a->name, b->name) < 0;
  });
  for (const Command* c : sorted) {
    std::fprintf(out, "  %-8s %-32s %s\n", c->name, c->usage, c->summary);
  }
}

}  // namespace

Command::Command(const char* n, const char* u, const char* s, int (*r)(const Args&))
    : name(n), usage(u), summary(s), run(r) {
  registry().push_back(this);
}

int usageError(const Command& command) {
  std::fprintf(stderr, "usage: tvntool %s %s\n", command.name, command.usage);
  return 2;
}

}  // namespace tool
}  // namespace tvn

int main(int argc, char** argv) {
  using tvn::tool::registry;
  if (argc < 2 || std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "help") == 0) {
    tvn::tool::printUsage(argc < 2 ? stderr : stdout);
    return argc < 2 ? 2 : 0;
  }
  for (const tvn::tool::Command* c : registry()) {
    if (std::strcmp(c->name, argv[1]) == 0) {
      return c->run(tvn::tool::Args(argv + 2, argv + argc));
    }
  }
  std::fprintf(stderr, "tvntool: unknown command '%s'\n", argv[1]);
  tvn::tool::printUsage(stderr);
  return 2;
}
