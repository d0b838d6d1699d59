#include "app/registration.h"

#include <string>
#include <vector>

#include "app/data_location.h"

namespace tvn {
namespace app {

namespace {

// ---- Names the shell and the other programs depend on: do not change. ----
const char kProgId[] = "TVNImport.Wendelfarix";
const char kExtension[] = ".zlv";
const char kProgramFile[] = "TVNImport.exe";
// The letter case of this key differs from kUserChoice; registry names
// ignore case, and this is how it has always been written.
const char kApplicationKey[] = "Applications\\TVnImport.exe";
const char kUserChoice[] = "Applications\\TVNImport.exe";
const char kClasses[] = "SOFTWARE\\Classes";
const char kUserClasses[] = "Software\\Classes";
const char kFileExts[] =
    "Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\FileExts";
// ---------------------------------------------------------------------------

// A value's data is at most 259 characters (the zero byte is not written).
constexpr size_t kMaxValueChars = 259;

// One block: a chain of keys, each opened below another of the block (or the
// block's root), that stops at the first failure and closes what it opened.
class Block {
 public:
  Block(platform::Registry* registry, platform::RegKey root)
      : registry_(registry), ok_(true) {
    keys_.push_back(root);
  }
  ~Block() {
    // keys_[0] is the root, which the block does not own.
    for (size_t i = keys_.size(); i > 1; --i) registry_->closeKey(keys_[i - 1]);
  }
  Block(const Block&) = delete;
  Block& operator=(const Block&) = delete;

  // Creates `subKey` below the key with index `parent` (0 = root); returns
  // the new key's index, or -1 once the block has failed.
  int create(int parent, const char* subKey) {
    if (!ok_ || parent < 0) return fail();
    platform::RegKey key = 0;
    if (registry_->createKey(keys_[parent], subKey, &key) != 0) return fail();
    keys_.push_back(key);
    return static_cast<int>(keys_.size() - 1);
  }
  // Writes a REG_SZ value ("" = the unnamed value) into the key `index`.
  void set(int index, const char* name, std::string value) {
    if (!ok_ || index < 0) return;
    if (value.size() > kMaxValueChars) value.resize(kMaxValueChars);
    if (registry_->setString(keys_[index], name, value) != 0) fail();
  }

 private:
  int fail() {
    ok_ = false;
    return -1;
  }
  platform::Registry* registry_;
  bool ok_;
  std::vector<platform::RegKey> keys_;
};

// Blocks F and G: the per-user association below `root`.
void writeUserFileExts(platform::Registry* registry, platform::RegKey root,
                       bool withApplication) {
  Block b(registry, root);
  int exts = b.create(0, kFileExts);
  int zlv = b.create(exts, kExtension);
  if (withApplication) b.set(zlv, "Application", kProgramFile);
  b.set(zlv, "", kProgId);
  b.set(b.create(zlv, "OpenWithProgids"), "", kProgId);
  b.set(b.create(zlv, "UserChoice"), "Progid", kUserChoice);
}

// Blocks H and I: the program identifier's class below `classes` (a Classes
// key of `root`), as the shell looks it up: `.zlv` names the identifier,
// and the identifier's shell\open\command holds the command line. The
// command comes first, so that a DefaultIcon that cannot be written leaves
// a working association.
void writeProgIdClass(platform::Registry* registry, platform::RegKey root,
                      const char* classes, bool withExtension,
                      const std::string& command, const std::string& icon) {
  Block b(registry, root);
  int classesKey = b.create(0, classes);
  int progId = b.create(classesKey, kProgId);
  int key = b.create(progId, "shell");
  key = b.create(key, "open");
  key = b.create(key, "command");
  b.set(key, "", command);
  b.set(b.create(progId, "DefaultIcon"), "", icon);
  if (withExtension) b.set(b.create(classesKey, kExtension), "", kProgId);
}

}  // namespace

void registerFileType(platform::Env* env, platform::Desktop* desktop,
                      platform::Registry* registry) {
  // The program path is quoted: unquoted, a MainPath with a blank in it
  // ("C:\Program Files\KVD\") would make the shell run whatever program
  // is found at the part before the blank ("C:\Program.exe").
  const std::string command =
      "\"" + mainPath(env, desktop, registry) + kProgramFile + "\" \"%1\"";
  const std::string icon = mainPath(env, desktop, registry) + kProgramFile + ",0";

  {  // A
    Block b(registry, platform::kHKeyLocalMachine);
    int zlv = b.create(b.create(0, kClasses), kExtension);
    b.set(zlv, "", kProgId);
    b.set(b.create(zlv, "OpenWithProgids"), "", kProgId);
  }
  {  // B
    Block b(registry, platform::kHKeyLocalMachine);
    b.set(b.create(b.create(0, kClasses), kProgId), "", command);
  }
  {  // C
    Block b(registry, platform::kHKeyClassesRoot);
    int zlv = b.create(0, kExtension);
    b.set(zlv, "", kProgId);
    b.set(b.create(zlv, "OpenWithProgids"), "", kProgId);
  }
  {  // D
    Block b(registry, platform::kHKeyClassesRoot);
    b.set(b.create(0, kApplicationKey), "DefaultIcon", icon);
  }
  {  // E
    Block b(registry, platform::kHKeyClassesRoot);
    int key = b.create(0, kApplicationKey);
    key = b.create(key, "shell");
    key = b.create(key, "open");
    key = b.create(key, "command");
    b.set(key, "", command);
  }
  // F
  writeUserFileExts(registry, platform::kHKeyCurrentUser, false);
  // G
  platform::RegKey user = 0;
  if (registry->openCurrentUser(&user) == 0) {
    writeUserFileExts(registry, user, true);
    registry->closeKey(user);
  }
  // H
  writeProgIdClass(registry, platform::kHKeyLocalMachine, kClasses, false,
                   command, icon);
  // I
  writeProgIdClass(registry, platform::kHKeyCurrentUser, kUserClasses, true,
                   command, icon);

  desktop->notifyAssociationsChanged();
}

}  // namespace app
}  // namespace tvn
