// tvntool: the admin tool for TALVORN databases and export files.

#include <cstdio>

#include "platform/platform.h"
#include "tools/tvntool/command.h"

int main(int argc, char** argv) {
  // Its rebuilds, compactions and checks free arrays of many megabytes in
  // turn: their pages go back to the system as each is freed.
  tvn::platform::returnLargeBlocksWhenFreed();
  return tvn::tool::runTool(tvn::tool::Args(argv + 1, argv + argc), stdout, stderr);
}
