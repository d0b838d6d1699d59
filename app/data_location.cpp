/*
 * Works out which folder holds the TALVORN data and makes it the current directory.
 * enterDataFolder asks dataFolder for the name; dataFolder takes it from the environment and turns
 * to mainPath only when neither variable gives a value. Nothing is remembered between calls, so
 * each call reads the settings again and may show the same messages again.
 */
#include "app/data_location.h"

namespace tvn {
namespace app {

const char kDefaultMainPath[] = "c:\\kvd\\";

namespace {

// The environment variables are read into a buffer of 259 characters; a
// longer value keeps what fits (the zero byte takes the last place).
constexpr size_t kEnvBufferChars = 259;
// The server form is cut to this many characters.
constexpr size_t kServerFolderMax = 258;
// RegQueryValueExA's buffer for MainPath, in bytes.
constexpr uint32_t kMainPathBuffer = 260;

const char kCompanyKey[] = "SOFTWARE\\KVD Software Systems";
const char kTalvornKey[] = "TALVORN";
const char kMainPathValue[] = "MainPath";

std::string upper(std::string s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return s;
}

bool readVariable(platform::Env* env, const char* name, std::string* value) {
  if (!env->getEnv(name, value)) return false;
  if (value->size() > kEnvBufferChars - 1) value->resize(kEnvBufferChars - 1);
  return true;
}

}  // namespace

std::string dataFolder(platform::Env* env, platform::Desktop* desktop,
                       platform::Registry* registry) {
  std::string value;
  if (readVariable(env, "TALVORNPATH", &value)) {
    // The whole name is built before the cut, so a long server name loses its tail: 252 characters
    // make 2 + 252 + 1 + 4 = 259, and the last backslash is dropped.
    std::string folder = upper("\\\\" + value + "\\") + "KVD\\";
    if (folder.size() > kServerFolderMax) folder.resize(kServerFolderMax);
    return folder;
  }
  if (readVariable(env, "TALVORNREMOTEDRIVE", &value)) {
    return upper(value + ":\\KVD\\");
  }
  return mainPath(env, desktop, registry);
}

std::string mainPath(platform::Env* env, platform::Desktop* desktop,
                     platform::Registry* registry) {
  std::string result = kDefaultMainPath;
  platform::RegKey company = 0;
  platform::RegKey talvorn = 0;
  // The || stops at the first root that opens, so at most one company handle is held and the
  // subkey is looked up below that root.
  bool haveCompany =
      registry->openKey(platform::kHKeyLocalMachine, kCompanyKey, false,
                        &company) == 0 ||
      registry->openKey(platform::kHKeyCurrentUser, kCompanyKey, false,
                        &company) == 0;
  if (!haveCompany) {
    platform::frameworkMessageBox(desktop, env, "Failed to set Company registry key");
  } else if (registry->openKey(company, kTalvornKey, false, &talvorn) != 0) {
    // Zero marks the subkey as not open, whatever the failed call left in the variable, so that
    // the clean-up below skips it.
    talvorn = 0;
    platform::frameworkMessageBox(desktop, env, "Failed to set TALVORN registry key");
  } else {
    std::string value;
    // The buffer size counts the zero byte. A failed query shows nothing here; it falls through to
    // the shared clean-up and the retrieval message.
    if (registry->queryString(talvorn, kMainPathValue, kMainPathBuffer,
                              &value) == 0) {
      registry->closeKey(talvorn);
      registry->closeKey(company);
      return value;
    }
  }
  if (talvorn != 0) registry->closeKey(talvorn);
  if (haveCompany) registry->closeKey(company);
  platform::frameworkMessageBox(desktop, env,
                                "Registry key retrieval for 'MainPath' failed");
  return result;
}

bool enterDataFolder(platform::Env* env, platform::Desktop* desktop,
                     platform::Registry* registry) {
  std::string folder = dataFolder(env, desktop, registry);
  if (env->setCurrentDirectory(folder) == platform::kOk) return true;
  desktop->messageBox(" Unable to change path to open files: " + folder,
                      "File I/O Error", platform::kMbOk | platform::kMbIconError);
  return false;
}

}  // namespace app
}  // namespace tvn
