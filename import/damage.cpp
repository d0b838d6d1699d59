/*
 * Sorts engine error numbers by one fixed list and builds the message that names the file set to
 * repair.
 */
#include "import/damage.h"

namespace tvn {
namespace import {

bool meansDamage(isam::ErrorNumber error) {
  namespace e = isam::error;
  switch (error) {
    case e::kBadHeader:
    case e::kFileDamaged:
    case e::kFileCompacting:
    case e::kBadMembers:
    case e::kBadRecordPosition:
    case e::kBadDeleteStack:
    case e::kReadFailed:
    case e::kNodeOfOtherMember:
    case e::kRecordLacksKey:
    case e::kUndoFailed:  // an add left half done: the index refused both the key and its undo
    case e::kCorruptIndex:
    case e::kBadRecordStart:
    case e::kBadHeaderVersion:
    case e::kBadHeaderMagic:
    case e::kHeaderInconsistent:
      return true;
    // An error not listed above counts as no damage, so a new engine error that means damage must
    // be added to the list.
    default:
      return false;
  }
}

// The name goes in three times as given, so pass the bare set name without folder or extension.
std::string damagedDatabaseMessage(const std::string& fileSet) {
  return "The TALVORN database is damaged: the " + fileSet + " files (" + fileSet + ".dat, " +
         fileSet + ".idx). Run \"tvntool verify\" on the data folder and \"tvntool rebuild\" for "
         "that file set before the next import.";
}

}  // namespace import
}  // namespace tvn
