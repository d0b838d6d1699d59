// tvntool create DIR: an empty TALVORN database (the five file sets).

#include <cstdio>
#include <string>

#include "isam/rebuild.h"
#include "isam/verify_db.h"
#include "platform/platform.h"
#include "schema/file_defs.h"
#include "tools/tvntool/command.h"

namespace tvn {
namespace tool {
namespace {

// Makes the folder when needed, refuses one that already holds a database file, and leaves the
// writing of the file sets to schema::createDatabase. The argument callback of kCreate fills this
// struct, which runCreate then reads.
struct CreateArgs {
  std::string dir;
};

int runCreate(const CreateArgs& a, Context& c) {
  platform::Env* env = c.env;
  // Caught here so that a plain file at this path gets its own message instead of the system error
  // of a failed createDirectory.
  if (env->pathExists(a.dir) && !env->isDirectory(a.dir)) {
    return c.error("%s is not a folder", a.dir.c_str());
  }
  if (!env->isDirectory(a.dir)) {
    platform::OsError err = env->createDirectory(a.dir);
    if (err != 0) {
      return c.error("%s: the folder cannot be made (%s)", a.dir.c_str(),
                     platform::systemErrorWords(err).c_str());
    }
  }
  // Existing files are never replaced: a folder that holds any file of the
  // five sets is left alone.
  for (int set = 0; set < schema::kFileSetCount; ++set) {
    // Either half of a set is enough to refuse: a lone Patient.idx without its Patient.dat still
    // stops the run, before createDatabase is called.
    for (const char* extension : {".dat", ".idx"}) {
      const std::string file = platform::joinPath(a.dir, schema::fileSetName(set) + std::string(extension));
      if (env->pathExists(file)) {
        return c.error("%s already holds a database (%s is there)", a.dir.c_str(), file.c_str());
      }
    }
  }
  // Stays 0 unless createDatabase reports a system error; the message below then gives the
  // engine's words alone, without the "; " and second reason.
  platform::OsError os = 0;
  isam::ErrorNumber err = schema::createDatabase(a.dir, &os);
  if (err != 0) {
    return c.error("%s: the database cannot be made (%s%s%s)", a.dir.c_str(),
                   isam::engineErrorWords(err).c_str(), os != 0 ? "; " : "",
                   os != 0 ? platform::systemErrorWords(os).c_str() : "");
  }
  return 0;
}

const Command kCreate{"create", "create an empty TALVORN database (five file sets, 8192-byte nodes)",
                      [](app::Options& o, CreateArgs& a) {
                        o.positional("DIR", &a.dir, "the folder (made when missing)");
                      },
                      &runCreate};

}  // namespace
}  // namespace tool
}  // namespace tvn
