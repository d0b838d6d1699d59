// tvntool: the admin tool for TALVORN databases and export files.

#include <cstdio>

#include "tools/tvntool/command.h"

int main(int argc, char** argv) {
  return tvn::tool::runTool(tvn::tool::Args(argv + 1, argv + argc), stdout, stderr);
}
