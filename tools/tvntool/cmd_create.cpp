// tvntool create DIR: an empty TALVORN database (the five file sets).

#include <cstdio>
#include <string>

#include "platform/platform.h"
#include "schema/file_defs.h"
#include "tools/tvntool/command.h"

namespace tvn {
namespace tool {
namespace {

int runCreate(const Args& args);

const Command kCreate{"create", "DIR",
                      "create an empty TALVORN database (five file sets, 8192-byte nodes)",
                      &runCreate};

int runCreate(const Args& args) {
  if (args.size() != 1) return usageError(kCreate);
  platform::Env* env = platform::Env::Default();
  const std::string dir = args[0];
  if (!env->isDirectory(dir)) {
    platform::OsError err = env->createDirectory(dir);
    if (err != 0) {
      std::fprintf(stderr, "tvntool create: cannot create folder %s (system error %u)\n",
                   dir.c_str(), err);
      return 1;
    }
  }
  platform::OsError os = 0;
  isam::ErrorNumber err = schema::createDatabase(dir, &os);
  if (err != 0) {
    std::fprintf(stderr, "tvntool create: %s: error %d (system error %u)\n", dir.c_str(), err, os);
    return 1;
  }
  return 0;
}

}  // namespace
}  // namespace tool
}  // namespace tvn
