// Helpers of the tool's in-process tests.

#ifndef TVN_TOOLS_TVNTOOL_TOOL_TEST_UTIL_H_
#define TVN_TOOLS_TVNTOOL_TOOL_TEST_UTIL_H_

#include <cstdio>
#include <string>

namespace tvn {
namespace tool {

// Everything written to `f` (opened "w+b"); closes it.
inline std::string readBack(FILE* f) {
  std::string text;
  std::rewind(f);
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) text.append(buffer, n);
  std::fclose(f);
  return text;
}

}  // namespace tool
}  // namespace tvn

#endif  // TVN_TOOLS_TVNTOOL_TOOL_TEST_UTIL_H_
