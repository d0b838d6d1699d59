// The program's entry point. The application object does the whole run in
// its start-up call; the exit code is 33 on every path.
//
// On Linux, "--help" and "--version" given alone print a usage text or the
// version and exit 0; every other command line is the program's own.

#include <cstdio>
#include <cstring>
#include <memory>

#include "app/isam_engine.h"
#include "app/tvn_import_app.h"
#include "import/import_driver.h"
#include "import/patient_importer.h"
#include "platform/platform.h"
#include "schema/file_defs.h"
#include "schema/rebuild.h"

namespace {

tvn::app::AppServices productionServices() {
  static tvn::app::IsamEngine engine;
  tvn::app::AppServices s;
  s.env = tvn::platform::Env::Default();
  s.registry = tvn::platform::Registry::Default();
  s.engine = &engine;
  s.defs.patient = &tvn::schema::patientDef();
  s.defs.patientCase = &tvn::schema::patientCaseDef();
  s.defs.condition = &tvn::schema::conditionDef();
  s.defs.alert = &tvn::schema::alertDef();
  s.defs.edocument = &tvn::schema::eDocumentDef();
  // The data folder is the current directory by then.
  static tvn::schema::RunMark runMark;
  s.beginRun = [] {
    tvn::schema::repairDatabase("");
    runMark.begin("");
  };
  s.endRun = [] { runMark.end(); };
  s.importFile = [](const std::string& path,
                    const tvn::import::ImportDatabase& database) {
    tvn::platform::Env* env = tvn::platform::Env::Default();
    tvn::import::PatientImporter importer(database, env);
    tvn::import::importFile(path, importer, env);
  };
  return s;
}

// The one application object, constructed before main.
tvn::app::CTVNImportApp theApp(&productionServices);

}  // namespace

int main(int argc, char** argv) {
#ifndef _WIN32
  if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
    std::printf(
        "usage: tvnimport [\"EXPORT.zlv\"]\n"
        "\n"
        "With the path of an intake export file, adds its patients to the\n"
        "TALVORN database in the data folder and deletes the file. Without\n"
        "an argument, registers itself as the handler of .zlv files.\n"
        "\n"
        "The data folder is \\\\%%TALVORNPATH%%\\KVD\\, else\n"
        "%%TALVORNREMOTEDRIVE%%:\\KVD\\, else the registry value MainPath.\n"
        "The exit code is 33.\n");
    return 0;
  }
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    std::printf("tvnimport %s\n", TVN_VERSION);
    return 0;
  }
#else
  (void)argc;
  (void)argv;
#endif
  return tvn::app::runCurrentApplication();
}
